// OrganizationSharing, the end of a prepared share that is not delivered by its rotation run:
// abandonment, retirement, discard, the server cancellation, the settling before an exposed-key
// repair, and the committed test. Interface thread only.

#include "app/core/domain.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/journal_queries.h"
#include "base/clock.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/sharing/grants.h"
#include "app/organization/sharing/prepared_shares.h"
#include "app/organization/sharing/share_mutation.h"

#include <QDateTime>

namespace quorvane {

namespace {

// Keys of the saved trust document and of signed payloads. Changing one of these texts would leave
// the matching field of an already saved job unread.
const QString kShare = QStringLiteral("share");
const QString kOffer = QStringLiteral("offer");
const QString kSigned = QStringLiteral("signed");
const QString kId = QStringLiteral("id");
const QString kResourceId = QStringLiteral("resourceId");
const QString kReason = QStringLiteral("reason");
const QString kAt = QStringLiteral("at");
const QString kRetainedOffers = QStringLiteral("retainedOffers");
const QString kShareAbandonRequired = QStringLiteral("shareAbandonRequired");
const QString kBackgroundPaused = QStringLiteral("backgroundPaused");
const QString kRotation = QStringLiteral("rotation");

// The round trip through text gives a value that shares nothing with its source, so later edits of
// the job cannot reach the copy.
JsonValue deepCopy(const JsonValue& value) { return strictJsonDecode(jsonEncode(value)); }

// Uses the store's clock, converted to UTC with three digits of milliseconds; 14:30 at two hours
// ahead of UTC is written as T12:30:00.000Z.
QString nowText(OrganizationConnections& connections)
{
    const QDateTime utc = connections.store().clock().now().toUTC();
    return utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

// Adds to the offers kept earlier instead of replacing them. A missing or malformed list starts as
// an empty one, and duplicates are not filtered.
void appendRetained(JsonObject& job, const JsonValue& offer)
{
    JsonArray retained = job.value(kRetainedOffers).isList() ? job.value(kRetainedOffers).toList() : JsonArray();
    retained.append(deepCopy(offer));
    job.insert(kRetainedOffers, retained);
}

// Whether the token's payload is a "keys.rotate" that names the share at its root.
bool namesShare(const OrganizationAccess& access, const JsonValue& token, const JsonValue& shareId, const JsonValue& rootId)
{
    if (!token.isText())
        return false;
    try {
        const JsonObject claims = OrganizationSharing::payload(access, token.toText());
        const JsonValue data = claims.value(QStringLiteral("data"));
        return claims.value(QStringLiteral("op")) == JsonValue("keys.rotate") && data[QStringLiteral("shareId")] == shareId
            && data[QStringLiteral("shareRootId")] == rootId;
    } catch (const std::exception&) {
        // A token that cannot be read names no share, so one bad proof does not stop
        // preparedShareCommitted from looking through the remaining resources.
        return false;
    }
}

// The server no longer knows the preparation: nothing is left to cancel.
bool preparationGone(const RemoteFailure& refusal)
{
    // Status and code must both match. A 404 with another code is an ordinary refusal, which
    // cancelSharingPreparation throws on.
    return (refusal.status() == 404 && refusal.code() == QLatin1String("sharing_preparation_not_found"))
        || (refusal.status() == 403 && refusal.code() == QLatin1String("wrong_resource_scope"));
}

bool preparationCompleted(const RemoteFailure& refusal)
{
    return refusal.status() == 409 && refusal.code() == QLatin1String("sharing_already_completed");
}

// Delivered only as far as the verified grant offers show this very share at this root.
bool verifiedDelivery(const OrganizationAccess& access, const QString& shareId, const QString& rootId)
{
    // Without an entry for this share the fields read as null, the comparisons fail and the
    // delivery counts as not shown.
    const JsonValue offer = access.grantOffers.value(shareId);
    const JsonValue data = offer[QStringLiteral("data")];
    return offer[QStringLiteral("op")] == JsonValue("grant.offer") && data[kId] == JsonValue(shareId)
        && data[kResourceId] == JsonValue(rootId);
}

}  // namespace

QCoro::Task<> OrganizationSharing::abandonPreparedShare(OrganizationConnections& connections, OrganizationAccess* access,
                                                        std::optional<QString> code, QString reason)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    JsonObject* job = preparedShareJob(*access);
    // Nothing is left to abandon once the share has been retired or the job set aside, so a
    // repeated call ends quietly.
    if (!job || !job->value(kShare).isObject())
        co_return;
    if (!code) {
        // The mark and the pause are saved before the failure is thrown, so the need for a code is
        // on record when the user returns to the share.
        job->insert(kShareAbandonRequired, JsonObject{{kReason, reason}, {kAt, nowText(connections)}});
        job->insert(kBackgroundPaused, true);
        co_await OrganizationTrust::saveTrust(connections, access);
        guardWorkspace(connections, access, lockGeneration, generation);
        throw StateError(QStringLiteral("The prepared share can no longer be delivered (") + reason
                         + QStringLiteral("). Use \"Cancel pending share\" with a fresh authenticator code; the "
                                          "affected items are repaired afterwards and can be shared again."));
    }
    // Taken as a copy because the cancellation waits on the server and reloads the authorization,
    // after which the job pointer may no longer be valid.
    const JsonObject share = job->value(kShare).toObject();
    const bool delivered = co_await cancelSharingPreparation(connections, access, share.value(kId).textOr(),
                                                             share.value(kResourceId).textOr(), *code);
    guardWorkspace(connections, access, lockGeneration, generation);
    // A delivered share leaves the job running without it, while a cancelled or unknown one ends
    // the job. The reason is recorded only in the second case.
    if (delivered)
        co_await retireDeliveredPreparedShare(connections, access);
    else
        co_await discardPreparedShareJob(connections, access, std::move(reason));
}

QCoro::Task<> OrganizationSharing::retireDeliveredPreparedShare(OrganizationConnections& connections,
                                                                OrganizationAccess* access)
{
    JsonObject* job = preparedShareJob(*access);
    if (!job)
        co_return;
    // Share and signed offer move together under one key, so the record of what was delivered
    // stays complete. With "share" gone, preparedShareCommitted returns false for this job and
    // abandonPreparedShare has nothing to do.
    JsonObject delivered{{kShare, job->value(kShare)}};
    if (job->contains(kOffer))
        delivered.insert(kOffer, job->value(kOffer));
    job->remove(kOffer);
    job->remove(kShare);
    job->insert(QStringLiteral("deliveredShare"), delivered);
    job->remove(kShareAbandonRequired);
    co_await OrganizationTrust::saveTrust(connections, access);
}

QCoro::Task<> OrganizationSharing::discardPreparedShareJob(OrganizationConnections& connections,
                                                           OrganizationAccess* access, QString reason)
{
    JsonObject* found = preparedShareJob(*access);
    if (!found)
        co_return;
    // Edited as a separate copy, since the original disappears with the "rotation" entry further
    // down. The steps up to the save change memory only, so the move from current to interrupted
    // job is stored as one change.
    JsonObject job = deepCopy(*found).toObject();
    if (job.contains(kOffer)) {
        appendRetained(job, job.value(kOffer));
        job.remove(kOffer);
    }
    // Must come before the removal of "share" below, which would otherwise leave the abandoned
    // record without its share.
    job.insert(QStringLiteral("abandonedShare"),
               JsonObject{{kShare, job.value(kShare)}, {kReason, reason}, {kAt, nowText(connections)}});
    job.remove(kShare);
    job.remove(kShareAbandonRequired);
    job.remove(QStringLiteral("pending"));
    JsonObject interrupted = access->trust->value(QStringLiteral("interruptedRotations")).isObject()
        ? access->trust->value(QStringLiteral("interruptedRotations")).toObject()
        : JsonObject();
    // A new id per job keeps rotations that were interrupted earlier from being overwritten.
    interrupted.insert(newId(), job);
    access->trust->insert(QStringLiteral("interruptedRotations"), interrupted);
    access->trust->remove(kRotation);
    co_await OrganizationTrust::saveTrust(connections, access);
}

QCoro::Task<bool> OrganizationSharing::cancelSharingPreparation(OrganizationConnections& connections,
                                                                OrganizationAccess* access, QString shareId,
                                                                QString rootId, QString code)
{
    // Both generations are read before the first wait, so each guard below compares with the
    // session in which the cancellation was started.
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    std::optional<JsonObject> reply;
    std::optional<RemoteFailure> refusal;
    JsonObject data{{QStringLiteral("shareId"), shareId}, {QStringLiteral("rootId"), rootId}};
    const QString path = QStringLiteral("/v1/organizations/sharing-cancel");
    const QString operation = QStringLiteral("organization.sharing-cancel");
    try {
        reply = co_await shareMutation(connections, access, path, operation, std::move(data), code);
    } catch (const RemoteFailure& failure) {
        // The refusal is carried out of the handler because a coroutine cannot co_await inside a
        // catch block, and handling it needs a reload. After the try exactly one of reply and
        // refusal is set; other kinds of failure pass straight through.
        refusal = failure;
    }
    guardWorkspace(connections, access, lockGeneration, generation);
    if (reply) {
        // The reply must both confirm the cancellation and name this share; a confirmation for
        // another id is refused, and the caller then leaves the job as it is.
        if (reply->value(QStringLiteral("cancelled")) != JsonValue(true)
            || reply->value(QStringLiteral("shareId")) != JsonValue(shareId))
            throw StateError(QString::fromLatin1(kCancellationMismatch));
        co_await OrganizationTrust::loadAuthorization(connections, access);
        guardWorkspace(connections, access, lockGeneration, generation);
        co_return false;
    }
    const bool gone = preparationGone(*refusal);
    const bool completed = preparationCompleted(*refusal);
    // Any other refusal, such as a rejected code, says nothing about the preparation's state. It
    // goes to the caller unchanged, without a reload.
    if (!gone && !completed)
        throw *refusal;
    // The reload has to come before verifiedDelivery, which reads the workspace's grant offers and
    // would otherwise judge by the state from before the request.
    co_await OrganizationTrust::loadAuthorization(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    if (gone)
        co_return false;
    // The server's statement that the share was completed is not enough by itself. Unless the
    // verified offers show the same share at the same root, the original 409 is thrown and the job
    // is neither retired nor discarded.
    if (verifiedDelivery(*access, shareId, rootId))
        co_return true;
    throw *refusal;
}

// Acts only on a job that has both a share and a signed offer. It does not save its own changes to
// the job; they are in memory when it returns or throws.
QCoro::Task<> OrganizationSharing::reconcileExposedRotationShare(OrganizationConnections& connections,
                                                                 OrganizationAccess* access)
{
    JsonObject* job = preparedShareJob(*access);
    if (!job || !job->value(kShare).isObject() || !job->value(kOffer).isObject()
        || !job->value(kOffer)[kSigned].isText())
        co_return;
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    co_await OrganizationTrust::loadAuthorization(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    // Fetched again because loading the authorization may have replaced the trust document that
    // the earlier pointer led into.
    job = preparedShareJob(*access);
    if (!job || !job->value(kOffer).isObject())
        co_return;
    // This call may swap the job's offer for an earlier signature that was the one committed, so
    // the copy below has to be taken after it.
    if (preparedShareAccepted(*access, *job)) {
        job->insert(QStringLiteral("deliveredShare"),
                    JsonObject{{kShare, deepCopy(job->value(kShare))}, {kOffer, deepCopy(job->value(kOffer))}});
        job->remove(kShare);
    } else {
        const QString token = job->value(kOffer)[kSigned].toText();
        const JsonObject claims = payload(*access, token);
        const JsonValue revision = claims.value(QStringLiteral("data"))[QStringLiteral("authorityRevision")];
        const qint64 current = OrganizationAuthority::authorityBase(*access).value(QStringLiteral("authorityRevision")).integerOr(-1);
        // The offer may still commit while its revision is not behind the current one and its
        // lifetime has not lapsed. Signed at revision 12 with the authority at 12, it pauses the
        // job; with the authority at 13, or once lapsed, it is set aside. A revision that is not
        // an integer counts as not behind.
        if ((!revision.isInteger() || revision.toInteger() >= current)
            && !signedActionLifetimeLapsed(connections, *access, claims)) {
            job->insert(kBackgroundPaused, true);
            throw StateError(QString::fromLatin1(kSettlementUnresolved));
        }
        // Only the signature is set aside. The share stays in the job and can be offered again
        // after the repair.
        appendRetained(*job, job->value(kOffer));
    }
    // Reached by both outcomes: the offer is by now in "deliveredShare" or among the retained
    // ones, so removing it here loses nothing.
    job->remove(kOffer);
}

// Goes from cheap signs to costly ones: the "prepared" mark, then completed items or an offer, and
// only then the signed proofs of the resources, each of which has to be decoded.
bool OrganizationSharing::preparedShareCommitted(const OrganizationAccess& access, JsonObject& job)
{
    JsonValue* share = job.find(kShare);
    if (!share || !share->isObject())
        return false;
    if (share->toObject().value(QStringLiteral("prepared")) == JsonValue(true))
        return true;
    const JsonValue completed = job.value(QStringLiteral("completed"));
    // An empty "completed" object proves nothing and lets the search go on, while an "offer" entry
    // counts whatever it holds.
    if ((completed.isObject() && !completed.toObject().isEmpty()) || job.contains(kOffer))
        return true;
    const JsonValue shareId = share->toObject().value(kId);
    const JsonValue rootId = share->toObject().value(kResourceId);
    // Looks at both proofs of each resource in a map, since either may be the "keys.rotate" that
    // carries the share's id and root. A map that is absent or not an object holds no match.
    const auto named = [&](const JsonValue& map) {
        if (!map.isObject())
            return false;
        for (const auto& [id, value] : map.toObject()) {
            if (value.isObject()
                && (namesShare(access, value[QStringLiteral("proof")], shareId, rootId)
                    || namesShare(access, value[QStringLiteral("epochProof")], shareId, rootId)))
                return true;
        }
        return false;
    };
    // The job's own copies are searched before the workspace's resources, and the first map with a
    // match ends the search.
    if (named(job.value(QStringLiteral("retrySource"))) || named(job.value(QStringLiteral("retainedResources")))
        || named(access.resources)) {
        // Remembers the finding in the share, so the next call returns at the first check and the
        // answer holds even if these proofs are later replaced.
        job.find(kShare)->toObject().insert(QStringLiteral("prepared"), true);
        return true;
    }
    return false;
}

}  // namespace quorvane
