/*
 * Reads and edits the rotation job inside the trust document, and keeps the records around it:
 * jobs set aside, the last status and the warnings. Both forms of `rotationJob` go through
 * `jobIn`, so they agree on what counts as no job and what is an error. The pointers and
 * references handed out lead into the trust document itself, so they must not be kept across a
 * change to it. Edits stay in memory until the caller saves. The functions that write status or
 * warnings need a trust document to be present.
 */
#include "app/organization/rotation/rotation_job.h"

#include "app/core/domain.h"
#include "app/organization/connection/organization_connections.h"
#include "base/errors.h"


namespace quorvane {

namespace {

const QString kTargets = QStringLiteral("targets");

// No trust document, no member and a null member all mean that there is no job. Any other value
// that is not a map raises an error, so that a damaged job is not taken for an absent one.
const JsonObject* jobIn(const std::optional<JsonObject>& trust)
{
    if (!trust)
        return nullptr;
    const JsonValue* job = trust->find(OrganizationRotation::kRotation);
    if (!job || job->isNull())
        return nullptr;
    if (!job->isObject())
        throw TypeError(QStringLiteral("The rotation job is not a map"));
    return &job->toObject();
}

QString textOf(const JsonValue& value) { return value.isText() ? value.toText() : QString(); }

}  // namespace

const JsonObject* OrganizationRotation::rotationJob(const OrganizationAccess& access) { return jobIn(access.trust); }

JsonObject* OrganizationRotation::rotationJob(OrganizationAccess& access)
{
    // The check reads through the const path, so asking for a job that is not there changes
    // nothing. It also ensures that the `find` below has a map to return.
    if (!jobIn(access.trust))
        return nullptr;
    // Through the mutable path, so that the job stops sharing its storage with the copy the last
    // save remembers: an edit made in place must make the next save write.
    return &access.trust->find(kRotation)->toObject();
}

// Creates the map when the member is absent, so callers can insert straight into the result. A
// member that is present but null is not replaced: it raises the error like any other wrong type.
JsonObject& OrganizationRotation::jobMap(JsonObject& job, const QString& key)
{
    JsonValue* member = job.find(key);
    if (!member) {
        job.insert(key, JsonObject());
        member = job.find(key);
    }
    if (!member->isObject())
        throw TypeError(QStringLiteral("Rotation job member \"%1\" is not a map").arg(key));
    return member->toObject();
}

// Unlike `jobMap`, this creates nothing and raises nothing on a missing or malformed member. A map
// that loses its last entry stays in the job, empty.
void OrganizationRotation::removeJobEntry(JsonObject& job, const QString& member, const QString& key)
{
    if (JsonValue* map = job.find(member); map && map->isObject())
        map->toObject().remove(key);
}

QString OrganizationRotation::rotationTime(const QDateTime& moment)
{
    // The literal Z at the end is true only because of this conversion: 14:00:00.250 at +02:00 is
    // written as 12:00:00.250Z.
    const QDateTime utc = moment.toUTC();
    // QDateTime keeps milliseconds only, so the six-digit form never arises here.
    return utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

std::optional<QString> OrganizationRotation::setAsideRotation(OrganizationAccess& access)
{
    const JsonObject* job = rotationJob(access);
    if (!job)
        return std::nullopt;
    const QString id = newId();
    JsonObject interrupted = access.trust->value(kInterruptedRotations).isObject()
        ? access.trust->value(kInterruptedRotations).toObject()
        : JsonObject();
    // `job` points into the trust document, so it is copied before the inserts and the removal
    // change that document, and must not be used after them. The new id keeps jobs set aside
    // earlier from being overwritten.
    interrupted.insert(id, *job);
    access.trust->insert(kInterruptedRotations, interrupted);
    access.trust->remove(kRotation);
    return id;
}

void OrganizationRotation::recordRotationStatus(OrganizationAccess& access, const JsonObject& job)
{
    // A member the job lacks is still written, as a null value. "lastError" is not copied, so
    // `rotationProgress` shows no error once only this summary is left.
    JsonObject status;
    for (const char* member : {"state", "attempts", "lastStartedAt", "lastUpdatedAt", "completedCount", "totalCount",
                               "cancelledShare"})
        status.insert(QString::fromLatin1(member), job.value(QString::fromLatin1(member)));
    access.trust->insert(kLastRotationStatus, status);
}

void OrganizationRotation::replaceRotationWarnings(OrganizationAccess& access, const QStringList& sentences)
{
    access.trust->insert(kRotationWarnings, JsonArray(sentences.cbegin(), sentences.cend()));
}

void OrganizationRotation::appendRotationWarning(OrganizationAccess& access, const QString& sentence)
{
    JsonArray warnings = access.trust->value(kRotationWarnings).isList()
        ? access.trust->value(kRotationWarnings).toList()
        : JsonArray();
    // An exact repeat is dropped, so a sentence raised on every pass appears once.
    if (warnings.contains(JsonValue(sentence)))
        return;
    warnings.append(sentence);
    access.trust->insert(kRotationWarnings, warnings);
}

bool OrganizationRotation::backgroundMayRotate(const JsonObject& job)
{
    // The mere presence of "share" rules the job out, even with a null value, while
    // "backgroundPaused" counts only when it is exactly true.
    return !job.contains(QStringLiteral("share")) && job.value(QStringLiteral("backgroundPaused")) != JsonValue(true);
}

bool OrganizationRotation::rotationHoldsUpload(const OrganizationAccess& access, const QString& itemId,
                                               const QStringList& ancestorIds)
{
    const JsonObject* job = rotationJob(access);
    if (!job)
        return false;
    const JsonValue targets = job->value(kTargets);
    // Without a readable target list it is unknown which items the job touches, so it holds every
    // upload.
    if (!targets.isList())
        return true;
    for (const JsonValue& target : targets.toList()) {
        // A target holds its whole subtree: with a folder as target, an item is held when the
        // folder's id is among its ancestors.
        if (target == JsonValue(itemId) || (target.isText() && ancestorIds.contains(target.toText())))
            return true;
    }
    return false;
}

std::optional<OrganizationRotation::RotationProgress>
OrganizationRotation::rotationProgress(const OrganizationAccess& access)
{
    const JsonObject* job = rotationJob(access);
    const JsonValue summary = access.trust ? access.trust->value(kLastRotationStatus) : JsonValue();
    if (!job && !summary.isObject())
        return std::nullopt;
    // A present job wins over the summary of the last one, which is shown only when there is no
    // job.
    const JsonObject& shown = job ? *job : summary.toObject();
    RotationProgress progress;
    progress.state = shown.value(QStringLiteral("state")).textOr(kQueued);
    progress.completedCount = shown.value(QStringLiteral("completedCount")).integerOr(0);
    // The total stays unset unless it is an integer, so an unknown total can be told from a total
    // of 0.
    if (shown.value(QStringLiteral("totalCount")).isInteger())
        progress.totalCount = shown.value(QStringLiteral("totalCount")).toInteger();
    progress.attempts = shown.value(QStringLiteral("attempts")).integerOr(0);
    progress.lastUpdatedAt = textOf(shown.value(QStringLiteral("lastUpdatedAt")));
    progress.lastError = textOf(shown.value(QStringLiteral("lastError")));
    // The trust document is certainly present here, since the job or the summary was read from it.
    // Entries that are not text are skipped.
    for (const JsonValue& warning : access.trust->value(kRotationWarnings).isList()
             ? access.trust->value(kRotationWarnings).toList()
             : JsonArray()) {
        if (warning.isText())
            progress.warnings.append(warning.toText());
    }
    return progress;
}

}  // namespace quorvane
