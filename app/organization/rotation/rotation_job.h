#pragma once
// OrganizationRotation, the job document: a workspace's resumable rotation job is the member
// "rotation" of its trust document, beside "interruptedRotations" (jobs set aside, a record),
// "lastRotationStatus" (the summary of the last run that reached an end) and "rotationWarnings"
// (that end's sentences). The job is a plain map edited in place by the planning, the size rules
// and the run, and made durable by the trust document's save; this file holds what every one of
// them shares about it, and what the rest of the program reads of it. Interface thread only.

#include "base/strict_json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace quorvane {

class OrganizationAccess;

namespace OrganizationRotation {

// Trust document members.
inline const QString kRotation = QStringLiteral("rotation");
inline const QString kInterruptedRotations = QStringLiteral("interruptedRotations");
inline const QString kLastRotationStatus = QStringLiteral("lastRotationStatus");
inline const QString kRotationWarnings = QStringLiteral("rotationWarnings");

// Job states a run writes; a job without "state" has not been run yet and is shown as queued.
inline const QString kQueued = QStringLiteral("queued");
inline const QString kRotating = QStringLiteral("rotating");
inline const QString kFailed = QStringLiteral("failed");
inline const QString kBlocked = QStringLiteral("blocked");
inline const QString kCompleted = QStringLiteral("completed");

// The workspace's current job, edited in place; null when the trust document is not loaded or
// holds none. A "rotation" that is not a map is a program error: TypeError.
JsonObject* rotationJob(OrganizationAccess& access);
const JsonObject* rotationJob(const OrganizationAccess& access);

// The job's map member `key`, added empty where absent; a TypeError when it holds anything else.
JsonObject& jobMap(JsonObject& job, const QString& key);

// Removes `key` from the job's map `member` where the job holds that map; adds nothing.
void removeJobEntry(JsonObject& job, const QString& member, const QString& key);

// A moment as the job writes it: UTC, milliseconds (microseconds when they are not zero), "Z".
QString rotationTime(const QDateTime& moment);

// Moves the current job under a fresh id into "interruptedRotations", leaving the slot empty;
// returns that id, or none when there was no job. Nothing is saved here.
std::optional<QString> setAsideRotation(OrganizationAccess& access);

// Writes "lastRotationStatus" from the job as it stands: "state", "attempts", "lastStartedAt",
// "lastUpdatedAt", "completedCount", "totalCount" and "cancelledShare", each null when absent.
void recordRotationStatus(OrganizationAccess& access, const JsonObject& job);

// Replaces "rotationWarnings" with the sentences of a run's end.
void replaceRotationWarnings(OrganizationAccess& access, const QStringList& sentences);

// Appends `sentence` to "rotationWarnings" unless it is there already.
void appendRotationWarning(OrganizationAccess& access, const QString& sentence);

// The background security work may run this job: it carries no prepared share and is not paused
// for a run the user starts.
bool backgroundMayRotate(const JsonObject& job);

// The personal sync engine holds back the upload of `itemId` (with the ids of the groups above
// it): a job exists whose "targets" is not a list, or names the item or one of those groups.
bool rotationHoldsUpload(const OrganizationAccess& access, const QString& itemId, const QStringList& ancestorIds);

// What the management console shows: the job, or the last summary when there is none.
struct RotationProgress {
    QString state;                   // "queued" for a job no run has touched
    qint64 completedCount = 0;
    std::optional<qint64> totalCount;  // unknown ("?") until a run has planned
    qint64 attempts = 0;
    QString lastUpdatedAt;
    QString lastError;
    QStringList warnings;
};
// None when the workspace has neither a job nor a summary.
std::optional<RotationProgress> rotationProgress(const OrganizationAccess& access);

}  // namespace OrganizationRotation

}  // namespace quorvane
