#pragma once
// The Overview section of the management console (health figures, the owner's review of the
// authorization upgrade, the shortcuts into the other sections), and the pending-containment cards
// shown above every section with their retry and withdrawal. Interface thread only.

#include <QCoro/QCoroTask>
#include <QDateTime>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationManagementPageState;
struct ManagementSections;

// The eight figures of the Overview, in the order shown: label and figure text.
QList<std::pair<QString, QString>> overviewFigures(const OrganizationManagementPageState& state, const QDateTime& now);
// Whether an access review is past its due time and not closed.
bool reviewOverdue(const JsonObject& review, const QDateTime& now);

QWidget* overviewPage(OrganizationManagementPageState& state);
QCoro::Task<> reviewAuthorizationUpgrade(OrganizationManagementPageState* state);
// The column of pending-containment cards; null when there is none.
QWidget* pendingExclusions(OrganizationManagementPageState& state);
QCoro::Task<> reviewPendingExclusion(OrganizationManagementPageState* state, JsonObject exclusion, bool withdraw);

void installOverviewSections(ManagementSections& sections);

}  // namespace quorvane
