#pragma once
// The console's Members section: the member list (search, filters, sort, pages of 20, a
// selection to suspend), one member's details, and the member actions that sign a change:
// containment (suspension, or its proposal when another owner must approve), restoration and a
// role change (or its proposal). Every signing step runs inside the console's guard `run`; each
// dialog opens before it. Interface thread only.

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

#include "app/organization/management/organization_management_api.h"
#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationManagementPageState;
struct ManagementSections;

inline constexpr int kMembersPerPage = 20;

// The page of the filtered member list that is shown.
struct MemberListPage {
    int count = 0;     // filtered members, all pages
    int page = 0;      // the shown page: the asked one clamped to 0 … lastPage
    int lastPage = 0;
    QList<JsonObject> rows;  // at most kMembersPerPage
};

// Filters and sorts `members` and cuts out the page `page` asks for.
MemberListPage memberListPage(const QList<JsonObject>& members, const OrganizationMemberFilter& filter,
                              const QDateTime& now, int page);

// Fills the "Members" page and the execution of an approved "member.restore".
void installMembersSection(ManagementSections& sections);

namespace ManagementMembers {

// The open member's details, else the member list.
QWidget* membersPage(OrganizationManagementPageState& state);
QWidget* memberDetails(OrganizationManagementPageState& state, const QString& identityId);

// Contains the selected members one after another (one dialog each); stops at the first that is
// not contained.
QCoro::Task<> containSelected(OrganizationManagementPageState* state);
// Suspends `row` and opens (or reuses `incidentId`) an incident, or proposes that when another
// owner must approve; `kind` is "compromise" or "offboarding". True only when a statement or a
// proposal was sent.
QCoro::Task<bool> contain(OrganizationManagementPageState* state, JsonObject row, QString kind,
                          std::optional<QString> incidentId = std::nullopt);
// Lifts the journaled suspension of `row`; `approvedId` names an approved restoration proposal.
QCoro::Task<> restoreMember(OrganizationManagementPageState* state, JsonObject row,
                            std::optional<QString> approvedId = std::nullopt);
// Changes the role of `row`, or proposes it when an owner's reduction needs approval.
QCoro::Task<> changeRole(OrganizationManagementPageState* state, JsonObject row);

}  // namespace ManagementMembers

}  // namespace quorvane
