#pragma once
// Member invitations: an owner or administrator invites an identity ID (a random token whose
// hash alone is signed in "invitation.create"; the link with the token is shown once and never
// kept), and an invited person reviews the pending invitations a server lists, each verified
// against its signer before it is shown, and accepts one. Functions over the home screen state.
// Interface thread only; an OrganizationAccess passed in is not owned and may be locked or
// dropped while a dialog is open, which every flow checks after each wait.

#include <QCoro/QCoroTask>
#include <QString>

#include "app/core/domain.h"
#include "base/strict_json.h"

namespace quorvane {

class OrganizationAccess;
class VaultHomeState;

namespace OrganizationAdministration {

// An invitation link's token: 64 lower-case hexadecimal characters (32 secure random bytes).
QString newInvitationToken();

// "Invite organization member", then the creation under the home screen's busy guard and the
// "Invitation created" result with the link and "Copy token". `administratorsAllowed` offers the
// role "admin" (for owners). Completes when both dialogs have closed.
QCoro::Task<> inviteOrganizationMember(VaultHomeState& state, OrganizationAccess* access, bool administratorsAllowed);

// Signs the "invitation.create" `data` (a "code" in it is taken out and sent beside the
// statement) on the freshly loaded authority base with this device and posts it. Answers the
// server's description of the invitation.
QCoro::Task<JsonObject> organizationMutation(VaultHomeState& state, OrganizationAccess* access, JsonObject data);

// Lists the invitations `server` holds for this identity, verifies each against its signer, and
// shows the verified ones with "Accept"; the others are only counted. Failures of the listing and
// of an acceptance are toasted.
QCoro::Task<> reviewOrganizationInvitations(VaultHomeState& state, ServerConnection server);

}  // namespace OrganizationAdministration

}  // namespace quorvane
