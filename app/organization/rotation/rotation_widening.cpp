// Widening a scoped job and re-queueing exposed key families.
#include "app/organization/rotation/rotation_planning.h"

#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rotation/rotation_ancestors.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "base/errors.h"
#include "base/json_maps.h"

#include <QUrl>

namespace quorvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kEpoch = QStringLiteral("epoch");
const QString kRevision = QStringLiteral("revision");
const QString kSource = QStringLiteral("source");
const QString kRetrySource = QStringLiteral("retrySource");
const QString kCompleted = QStringLiteral("completed");
const QString kTargets = QStringLiteral("targets");
const QString kShare = QStringLiteral("share");
const QString kItemErrors = QStringLiteral("itemErrors");
const QString kRequestSizeCache = QStringLiteral("requestSizeCache");
const QString kOversizedRequests = QStringLiteral("oversizedRequests");
const QString kPreparedWrites = QStringLiteral("preparedWrites");
const QString kOfferCache = QStringLiteral("offerCache");
const QString kRotationRequired = QStringLiteral("rotationRequired");

// The most resource page items a flag read accepts before it takes the cursor for a loop.
constexpr qint64 kMaxFlagItems = 100'000;

// Takes the resource by value, so the mark goes on a copy and the caller's loaded resource or
// merged entry stays as it was.
JsonObject flagged(JsonObject resource)
{
    resource.insert(kRotationRequired, true);
    return resource;
}

// A value that is not a list gives an empty result and entries that are not text are skipped, so a
// malformed target list names fewer targets instead of failing.
QStringList textsOf(const JsonValue& list)
{
    QStringList texts;
    for (const JsonValue& value : list.isList() ? list.toList() : JsonArray()) {
        if (value.isText())
            texts.append(value.toText());
    }
    return texts;
}

// Whether a widened job must rotate `entry`; a failure while deciding counts as yes.
bool widenedFlag(OrganizationConnections& connections, OrganizationAccess& access, const JsonObject& entry)
{
    const QString id = entry.value(kId).textOr();
    try {
        // The loaded resource is judged in preference to the job's own snapshot; the snapshot is
        // used only when the item is not loaded.
        const JsonValue loaded = access.resources.value(id);
        return OrganizationRotation::rotationRequiredNow(connections, access,
                                                         loaded.isObject() ? loaded.toObject() : entry);
    } catch (const std::exception&) {
        return true;
    }
}

// The prepared share is settled before its committed keys are replaced.
QCoro::Task<> settlePreparedShare(OrganizationConnections& connections, OrganizationAccess* access, bool carriesShare)
{
    // The settling step is looked up through the sharing steps. Without it a job that carries no
    // share goes on, but one that does carry a share fails here, before any of its entries are
    // re-queued.
    const auto settle = OrganizationRotation::sharingSteps().reconcileExposedRotationShare;
    if (settle)
        co_await settle(connections, access);
    else if (carriesShare)
        throw StateError(QString::fromLatin1(OrganizationRotation::kSharingStepsMissing));
}

}  // namespace

// Turns a job limited to targets into one that covers its whole source, then marks the exposed ids
// for rotation. A job without targets skips the first part. The changes are made in memory only;
// saving the trust document is left to the caller.
void OrganizationRotation::widenRotation(OrganizationConnections& connections, OrganizationAccess& access,
                                         JsonObject& job, const QSet<QString>& exposed)
{
    if (job.contains(kTargets)) {
        // Remembered before the share is moved away, because the flags written below depend on it.
        // The moved share stays under "cancelledShare", where offerShare later finds it and
        // reports the cancellation.
        const bool hadShare = job.contains(kShare);
        if (hadShare) {
            job.insert(QStringLiteral("cancelledShare"), job.value(kShare));
            job.remove(kShare);
        }
        const QStringList targets = textsOf(job.value(kTargets));
        for (const QString& member : {kSource, kRetrySource}) {
            JsonValue* entries = job.find(member);
            if (!entries || !entries->isObject())
                continue;
            for (const QString& key : entries->toObject().keys()) {
                JsonValue* entry = entries->toObject().find(key);
                if (!entry->isObject() || !entry->toObject().contains(kId))
                    continue;
                // Without a share the old targets stay required without being judged again, while
                // every other entry is decided by widenedFlag. With targets [A] and source {A, B},
                // A gets true and B gets its own answer. When a share was cancelled, A is judged
                // like B, since it may have been a target only for that share.
                const bool required = (!hadShare && targets.contains(entry->toObject().value(kId).textOr()))
                    || widenedFlag(connections, access, entry->toObject());
                // False is written as well as true, so a flag left from an earlier plan cannot
                // outlive the new decision.
                entry->toObject().insert(kRotationRequired, required);
            }
        }
        // Removing the targets makes this block run once per job: a later call finds the job
        // unscoped. The prepared writes, offers, sizes and errors belong to the narrower plan, so
        // they are emptied together with it.
        job.remove(kTargets);
        job.insert(QStringLiteral("force"), false);
        job.insert(kPreparedWrites, JsonObject());
        job.insert(kOfferCache, JsonObject());
        job.insert(kRequestSizeCache, JsonObject());
        job.remove(kOversizedRequests);
        job.insert(kItemErrors, JsonObject());
    }

    JsonObject& retry = jobMap(job, kRetrySource);
    for (const QString& id : exposed) {
        const JsonValue loaded = access.resources.value(id);
        // Looked up afresh for each id, since an insert into the retry map in an earlier pass
        // could have moved its entries. The retry entry wins over the source entry.
        JsonValue* held = retry.find(id);
        if (!held && job.value(kSource).isObject())
            held = job.find(kSource)->toObject().find(id);
        const bool heldIsMap = held && held->isObject();
        // The held entry is kept only when neither its epoch nor its revision is behind the loaded
        // one; missing numbers count as 0. Held epoch 3, revision 7 against loaded epoch 3,
        // revision 6 is marked in place. Against loaded revision 8, a marked copy of the loaded
        // resource goes into the retry map instead.
        if (loaded.isObject() && heldIsMap && (*held)[kEpoch].integerOr(0) >= loaded[kEpoch].integerOr(0)
            && (*held)[kRevision].integerOr(0) >= loaded[kRevision].integerOr(0))
            held->toObject().insert(kRotationRequired, true);
        else if (loaded.isObject())
            retry.insert(id, flagged(loaded.toObject()));
        else if (heldIsMap)
            held->toObject().insert(kRotationRequired, true);
        // An earlier error for the item is dropped in all cases, even when the item is neither
        // loaded nor held.
        removeJobEntry(job, kItemErrors, id);
    }
}

// Sends completed items back to the retry map when their new keys need replacing again, together
// with the items related to them. Answers true only when entries were re-queued; false means no
// job, nothing exposed, or a job that was gone after the share was settled. It does not save the
// job itself.
QCoro::Task<bool> OrganizationRotation::requeueExposedRotationFamilies(OrganizationConnections& connections,
                                                                       OrganizationAccess* access)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    JsonObject* job = rotationJob(*access);
    if (!job)
        co_return false;
    // A copy, not a reference: the job can change during the waits below while this list is still
    // being read.
    const JsonObject completed = jobMap(*job, kCompleted);
    QSet<QString> serverFlags;
    // The server is asked only for a job that carries a share or has "hostRotationFlags" set to
    // exactly true. Otherwise the set stays empty and the local check alone decides.
    if (job->contains(kShare) || job->value(QStringLiteral("hostRotationFlags")) == JsonValue(true)) {
        const QList<QString> ids = completed.keys();
        serverFlags = co_await serverRotationFlags(connections, access, QSet<QString>(ids.cbegin(), ids.cend()));
        guardWorkspace(connections, access, lockGeneration, generation);
    }
    QSet<QString> exposed;
    for (const auto& [id, resource] : completed) {
        JsonObject copy = resource.isObject() ? resource.toObject() : JsonObject();
        // The stored flag is taken off the copy so that the check judges the item's present state
        // and not a mark left from before it was rotated.
        copy.remove(kRotationRequired);
        if (serverFlags.contains(id) || OrganizationSecurity::requiresSecurityRotation(connections, *access, copy))
            exposed.insert(id);
    }
    if (exposed.isEmpty())
        co_return false;

    co_await settlePreparedShare(connections, access, job->contains(kShare));
    guardWorkspace(connections, access, lockGeneration, generation);
    // Settling the share can remove or replace the job, so the earlier pointer must not be used
    // after the wait.
    job = rotationJob(*access);
    if (!job)
        co_return false;

    // Later members overwrite earlier ones, so each id ends with its newest form: an item at epoch
    // 3 in the source and epoch 4 in the completed map is merged at epoch 4. The relations below
    // are judged on this combined view, because a family can be spread over all three maps.
    JsonObject merged;
    for (const QString& member : {kSource, kRetrySource, kCompleted}) {
        const JsonValue entries = job->value(member);
        for (const auto& [id, entry] : entries.isObject() ? entries.toObject() : JsonObject())
            merged.insert(id, entry);
    }
    JsonObject& retained = jobMap(*job, QStringLiteral("retainedResources"));
    JsonObject& retry = jobMap(*job, kRetrySource);
    jobMap(*job, kPreparedWrites);
    const bool scoped = job->contains(kTargets);
    const QStringList targets = textsOf(job->value(kTargets));
    for (const auto& [id, entry] : merged) {
        const bool related = std::any_of(exposed.cbegin(), exposed.cend(), [&, id = id](const QString& other) {
            return rotationRelated(merged, id, other);
        });
        if (!related)
            continue;
        // Done before the scope check on purpose: a related item outside the targets is not
        // re-queued, but its prepared write and cached size are still dropped because they were
        // made before the family changed.
        removeJobEntry(*job, kPreparedWrites, id);
        removeJobEntry(*job, kRequestSizeCache, id);
        if (scoped && !targets.contains(id))
            continue;
        JsonObject& done = jobMap(*job, kCompleted);
        if (done.contains(id)) {
            // Copied out before the removal, since the value is needed twice afterwards. The
            // replaced result is kept under the hash of its ciphertext, so a second re-queue of
            // the same item with other ciphertext does not overwrite the first.
            const JsonValue resource = done.value(id);
            done.remove(id);
            retained.insert(authorityProofHash(resource[QStringLiteral("ciphertext")].textOr()), resource);
            retry.insert(id, flagged(resource.toObject()));
        } else if (entry[QStringLiteral("deleted")] != JsonValue(true)) {
            // An item not yet completed returns in its merged form. Entries marked deleted are
            // left out, as there is nothing to re-seal.
            retry.insert(id, flagged(entry.toObject()));
        }
        removeJobEntry(*job, kItemErrors, id);
        removeJobEntry(*job, kOversizedRequests, id);
    }
    // The offer cache is emptied as a whole, not per item, and the count is taken again because
    // entries have left the completed map.
    job->insert(kOfferCache, JsonObject());
    job->insert(QStringLiteral("completedCount"), jobMap(*job, kCompleted).size());
    co_return true;
}

bool OrganizationRotation::completedWrappingExposed(OrganizationConnections& connections,
                                                   const OrganizationAccess& access, const JsonObject& job,
                                                   const JsonObject& view, const QStringList& ids)
{
    // Here the re-queue would also use the server's flags, which this check cannot fetch without
    // waiting. It answers true without looking, so the caller does not mistake a local answer for
    // a full one.
    if (job.contains(kShare) || job.value(QStringLiteral("hostRotationFlags")) == JsonValue(true))
        return true;
    const JsonObject& completed = mapIn(job, kCompleted);
    // Items in one batch often share ancestors; each completed ancestor is judged once. For two
    // items under the same group, the second pass finds the group already here and skips it.
    QSet<QString> judged;
    ViewAncestors ancestors(view, &access);
    for (const QString& id : ids) {
        for (const JsonValue& ancestor : ancestors.of(mapIn(view, id))) {
            const QString ancestorId = ancestor[kId].textOr();
            if (!completed.contains(ancestorId) || judged.contains(ancestorId))
                continue;
            judged.insert(ancestorId);
            const JsonValue done = completed.value(ancestorId);
            JsonObject entry = done.isObject() ? done.toObject() : JsonObject();
            entry.remove(kRotationRequired);
            if (OrganizationSecurity::requiresSecurityRotation(connections, access, entry))
                return true;
        }
    }
    return false;
}

// Reads the resource pages from the start and returns those of the asked ids that the server marks
// as needing rotation. An empty set is answered without a request. The result is complete only
// because a bad page sequence throws instead of returning what was read so far.
QCoro::Task<QSet<QString>> OrganizationRotation::serverRotationFlags(OrganizationConnections& connections,
                                                                    OrganizationAccess* access, QSet<QString> ids)
{
    QSet<QString> result;
    if (ids.isEmpty())
        co_return result;
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    QString cursor;
    qint64 read = 0;
    for (;;) {
        const QString path = QStringLiteral("/v1/scopes/") + QString::fromLatin1(QUrl::toPercentEncoding(access->organizationId))
            + QStringLiteral("/resources?after=") + QString::fromLatin1(QUrl::toPercentEncoding(cursor))
            + QStringLiteral("&limit=100");
        const JsonObject page = co_await connections.request(access, path);
        guardWorkspace(connections, access, lockGeneration, generation);
        const JsonValue items = page.value(QStringLiteral("items"));
        const JsonArray list = items.isList() ? items.toList() : JsonArray();
        // Counts what the server sent, not what matched. With full pages of 100, page 1000 reaches
        // exactly 100,000 and is still accepted; one more item on page 1001 ends the read with an
        // error.
        read += list.size();
        for (const JsonValue& item : list) {
            const JsonValue resource = item[QStringLiteral("resource")];
            if (resource.isObject() && ids.contains(resource[kId].textOr())
                && resource[kRotationRequired] == JsonValue(true))
                result.insert(resource[kId].toText());
        }
        if (read > kMaxFlagItems)
            throw StateError(QStringLiteral("SECURITY: Invalid resource page cursor"));
        if (page.value(QStringLiteral("hasMore")) != JsonValue(true))
            co_return result;
        const JsonValue next = page.value(QStringLiteral("cursor"));
        // The cursor must grow strictly from page to page, so a server that repeats or steps back
        // cannot keep the loop going. After "m", both "m" and "k" are refused. This also covers
        // empty pages, which the item limit would not stop.
        if (!next.isText() || next.toText() <= cursor)
            throw StateError(QStringLiteral("SECURITY: Invalid resource page cursor"));
        cursor = next.toText();
    }
}

}  // namespace quorvane
