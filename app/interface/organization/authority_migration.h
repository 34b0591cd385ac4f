#pragma once
// The founding owner's review of an organization whose authority history predates signed,
// ordered membership changes: who may sign its starting point (the signer rule), the page that
// shows the server's proposal, and the dialog that signs the "organization.authority-checkpoint",
// replays it as a dry run and only then posts it. Functions over the home screen state.
// Interface thread only; an OrganizationAccess passed in is not owned and may be locked or
// dropped while the dialog is open, which the flow checks after each wait.

#include <QCoro/QCoroTask>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;
class VaultHomeState;

namespace OrganizationAdministration {

// Whether this identity may sign the checkpoint of `document`: the pinned authority must be the
// document's authority; the founder always may; another identity only when the proposal makes it
// an owner, the founder's own legacy statements appointed it (transitively), and they show the
// founder contained, or removed with the proposal listing the founder as removed.
bool authorityMigrationSigner(OrganizationConnections& connections, const OrganizationAccess& access,
                              const JsonObject& document);

// The page "Review organization authority" from the stored authorization document.
QWidget* authorityMigrationPage(VaultHomeState& state, OrganizationAccess* access);

// Fetches the document again and, when it still needs migration and this identity may sign,
// opens "Approve organization authority". True when no migration is needed or the upgrade was
// completed; false when dismissed, or when the home screen or the organization went away. Fails
// when this identity may not sign.
QCoro::Task<bool> reviewAuthorityMigration(VaultHomeState& state, OrganizationAccess* access);

}  // namespace OrganizationAdministration

}  // namespace quorvane
