#pragma once
// The console's "Reviews" section: access reviews that an owner or administrator starts (the
// server captures the access in scope), the assigned reviewers attest item by item, and an owner
// or administrator completes; and when the next organization-wide review is due under the
// security policy's interval. Interface thread only.

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <optional>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationManagementPageState;
struct ManagementSections;

namespace ManagementReviews {

// A review can be due this far ahead at most.
inline constexpr qint64 kMaxReviewLead = 31'622'400;

// The section.
QWidget* reviewsPage(OrganizationManagementPageState& state);

// The sentence saying when the next organization-wide review is due, judged at `now`.
QString reviewCadence(const OrganizationManagementPageState& state, const QDateTime& now);

// The due time of the due-date text `text` (local midnight of a YYYY-MM-DD date), when it is
// later than `now` and not later than `now` plus 366 days; none otherwise.
std::optional<qint64> reviewDueAt(const QString& text, const QDateTime& now);

// "Start access review".
QCoro::Task<> startReview(OrganizationManagementPageState* state);
// "Attest" (with the item) or "Add / update attestation" (without) on `review`.
QCoro::Task<> attestReview(OrganizationManagementPageState* state, JsonObject review,
                           std::optional<JsonObject> item = std::nullopt);
// "Complete review".
QCoro::Task<> closeReview(OrganizationManagementPageState* state, JsonObject review);

void installReviewSections(ManagementSections& sections);

}  // namespace ManagementReviews

}  // namespace quorvane
