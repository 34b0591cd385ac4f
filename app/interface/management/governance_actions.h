#pragma once
// What the governance sections of the console (policies, approvals, reviews, teams, templates)
// share: the signing of one statement under the console's guard, the dialog's confirmed
// identities as the signing road wants them, and target data shown as indented JSON. Interface
// thread only.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "app/organization/management/organization_management_api.h"
#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationManagementPageState;

namespace ManagementGovernance {

// Named arguments of signChange.
struct SignOptions {
    ManagementMutation mutation{};
    // Records an incident key rotation before signing and makes the organization's security work
    // due once the statement was sent: the change takes someone's access away.
    bool incidentRotation = false;
};

// Signs and sends `operation` with `data` and `code` under the console's `run` (one action at a
// time, refresh after success, failure in the console's red notice). Completes when it ended.
QCoro::Task<> signChange(OrganizationManagementPageState* console, QString operation, JsonObject data, QString code,
                         SignOptions options = {});

// `buttons` in a row from the left, as a card shows its actions (owned by the row).
QWidget* buttonRow(const QList<QWidget*>& buttons);

// `value` as JSON text indented by two spaces, keys in their order.
QString indentedJson(const JsonValue& value);

}  // namespace ManagementGovernance

}  // namespace quorvane
