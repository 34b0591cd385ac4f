#pragma once
// The members page of one unlocked organization: its verified member directory, with the actions
// the viewer's own role allows (edit names, verify members, invite, change roles), and the owner's
// signed role change with the key rotation that follows a removal. An organization whose
// authority must first be migrated shows the migration review instead. The member list is a
// model and a painting delegate, so an organization of any size costs the same to show; each
// row's actions are painted in the row and answer the mouse and the keyboard. Functions over the
// home screen state; the page keeps nothing between rebuilds but the list's scroll and current
// row. Interface thread only; an OrganizationAccess passed in is not owned and may be locked or
// dropped while a dialog is open, which every flow checks after each wait.

#include <QCoro/QCoroTask>
#include <QString>

#include "app/interface/organization/member_rows.h"
#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;
class OrganizationManagementApi;
class VaultHomeState;

namespace OrganizationAdministration {

// The viewer's own role in `access`: the role of the first active row of this device's identity,
// or empty when there is none.
QString organizationOwnRole(OrganizationConnections& connections, const OrganizationAccess& access);

// The page "members": the organization access page while the current workspace has no unlocked
// organization, the authority migration review while one is required, else the members page.
QWidget* organizationMembersPage(VaultHomeState& state);

// Makes the organization the current workspace on the page "members" (no group, no record), then
// refreshes its members under the busy guard.
void organizationMembers(VaultHomeState& state, OrganizationAccess* access);

// Reloads the verified member directory and notifies the store's listeners. A required authority
// migration is not a failure here: the authorization that says so is stored by then.
QCoro::Task<> refreshOrganizationMembers(VaultHomeState& state, OrganizationAccess* access);

// The dialog "Change organization role" for `row`, then (when saved) the signed membership change
// under the busy guard, the refresh, and after a removal the incident key rotation. Refuses to
// sign when the organization's session is no longer `pageGeneration`.
QCoro::Task<> changeOrganizationRole(VaultHomeState& state, OrganizationAccess* access, JsonObject row,
                                     qint64 pageGeneration);

// A management API over the store's organization connections and `access`.
OrganizationManagementApi managementApi(VaultHomeState& state, OrganizationAccess& access);

}  // namespace OrganizationAdministration

}  // namespace quorvane
