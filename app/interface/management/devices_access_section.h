#pragma once
// The Devices and Access sections of the management console: the organization's devices and
// sessions with the signed block and end-session changes, and the inspection of server-reported
// effective access with its grant paths, export and signed revocation. The device and session rows
// and `deviceAction` and `inspect` also serve the member detail view. Interface thread only.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationManagementPageState;
struct ManagementSections;

QWidget* devicesPage(OrganizationManagementPageState& state);
QWidget* deviceTile(OrganizationManagementPageState& state, const JsonObject& device);
QWidget* sessionTile(OrganizationManagementPageState& state, const JsonObject& session);
// Asks, then signs and sends one "organization.device-security" change under the console's guard.
// `action`: "block-device" or "end-sessions"; with neither id, every organization session of the
// member ends.
QCoro::Task<> deviceAction(OrganizationManagementPageState* state, QString identityId, QString action,
                           std::optional<QString> deviceId = std::nullopt,
                           std::optional<QString> sessionId = std::nullopt);

QWidget* accessPage(OrganizationManagementPageState& state);
// Shows the Access section for the person and item (empty: no filter) and loads their access rows.
QCoro::Task<> inspect(OrganizationManagementPageState* state, QString identityId, QString resource = {});
// Asks (with the acknowledgement of every grant path), then records the incident rotation, signs
// and sends the revocation, and reloads the access rows of the section's current filters.
QCoro::Task<> revokeAccess(OrganizationManagementPageState* state, JsonObject row);
// The kind of one grant path of an access row: "Recovery custodian", "Direct access" or
// "Inherited access".
QString accessPathKind(const JsonObject& row, const JsonObject& path);
// The column keys of the access export, in order.
QStringList accessExportColumns();

void installDevicesAccessSections(ManagementSections& sections);

}  // namespace quorvane
