#pragma once
// The organization screens over the home screen: the "Organization access" page, the panel of one
// organization server with a card per organization, the server sign-in and organization creation
// flows, and the organization unlock dialog with the opening of an organization's vault (first
// contact with its founding authority, review of older approval history, the security work's
// start). Signing in to a server never unlocks an organization: each one has a session of its own.
// Functions over the home screen state; they keep nothing between rebuilds. Interface thread only.

#include <QCoro/QCoroTask>

#include <optional>

class QWidget;

namespace quorvane {

class OrganizationAccess;
class OrganizationApprovalHistoryReviewRequired;
class ServerConnection;
class VaultHomeState;

namespace OrganizationUnlockPages {

// The "Organization access" page: its heading, the verified authority position of the active
// organization and the panel of the selected server.
QWidget* organizationWorkspace(VaultHomeState& state);
// The panel of one saved organization server: its buttons and one card per organization.
QWidget* organizationConnectionPanel(VaultHomeState& state, const ServerConnection& server);
// Setup check, connect dialog, preparation, sign-in dialog and recovery codes; then the server's
// organizations are discovered. Failures of the guarded steps are toasted; the flow ends quietly
// once the home screen is gone or the identity locked.
QCoro::Task<> connectOrganizationServer(VaultHomeState& state, ServerConnection server);
// Asks for a name and creates an organization on the server; it appears as a locked card.
QCoro::Task<> createRemoteOrganization(VaultHomeState& state, ServerConnection server);

// The code dialog: unlocks `access` (no `disableHello`), or sets up (false) or disables (true) its
// Windows Hello unlock. "Cancel" locks the organization. After an unlock the vault is opened under
// the busy guard. `access` is not owned; it may be dropped while the dialog is open.
QCoro::Task<> unlockOrganization(VaultHomeState& state, OrganizationAccess* access,
                                 std::optional<bool> disableHello = std::nullopt);
// Makes the organization the current workspace and, when it is unlocked, pins its authority,
// loads its vault, starts the security work and shows the vault. Failures pass on to the
// caller's busy guard.
QCoro::Task<> openOrganizationVault(VaultHomeState& state, OrganizationAccess* access);
// True when the founding authority is pinned (now or earlier); false when the user declined the
// comparison or the organization locked while the question was open.
QCoro::Task<bool> confirmOrganizationAuthority(VaultHomeState& state, OrganizationAccess* access);
// True when the user confirmed the comparison and the reviewed position was recorded.
QCoro::Task<bool> reviewLegacyApprovalHistory(VaultHomeState& state, OrganizationAccess* access,
                                              qint64 revision, qint64 count, QString head);

}  // namespace OrganizationUnlockPages

}  // namespace quorvane
