#pragma once
// The console's "Teams" and "Templates" sections: named groups of members as the verified
// authority journal holds them (compared with the server's list), and named permission sets that
// the share dialog offers. Each change is one signed statement carrying the whole new state of one
// team or template; removing someone from a team takes their team access away, so it records an
// incident key rotation first and makes the security work due after. Interface thread only.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationManagementPageState;
struct ManagementSections;

namespace ManagementTeams {

QWidget* teamsPage(OrganizationManagementPageState& state);
QWidget* templatesPage(OrganizationManagementPageState& state);

// The rights a template of `kind` ("record" or "group") may hold, in their order.
QStringList templateRights(const QString& kind);

// "Create team" (no row) or "Edit team".
QCoro::Task<> editTeam(OrganizationManagementPageState* state, std::optional<JsonObject> row = std::nullopt);
// "Create permission template" (no row) or "Edit template".
QCoro::Task<> editTemplate(OrganizationManagementPageState* state, std::optional<JsonObject> row = std::nullopt);
// "Delete team" (`kind` "team.update") or "Delete template" ("template.update").
QCoro::Task<> deleteGovernance(OrganizationManagementPageState* state, QString kind, JsonObject row);

void installTeamSections(ManagementSections& sections);

}  // namespace ManagementTeams

}  // namespace quorvane
