/*
 * Rotates the encryption keys of an organization's or a person's items: it reseals each affected
 * item under a new key, signs the results in batches, posts them and checks every batch against
 * the server's journal. A run works in passes. Each pass builds a view of the items as they were
 * and as they become, picks what this identity may rotate, then loops over batches until nothing
 * of its own is left. The job record inside the trust document is the shared state, and it keeps
 * signed but unconfirmed work so that a run cut off midway can be resumed. Recoverable refusals
 * lead back to a new batch or a new pass under fixed limits; other failures are written into the
 * job and rethrown.
 */
#include "app/organization/rotation/rotation_run.h"

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/canonical_metadata.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/authority/security_policy.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rotation/rotation_ancestors.h"
#include "app/organization/rotation/rotation_batches.h"
#include "app/organization/rotation/rotation_commit.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/rotation_limits.h"
#include "app/organization/rotation/rotation_planning.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "app/organization/rules/grant_queries.h"
#include "app/organization/rules/grant_validity.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/rules/signing_device.h"
#include "app/organization/sharing/grants.h"
#include "app/organization/sharing/historical_access.h"
#include "app/organization/sharing/share_bindings.h"
#include "base/errors.h"
#include "base/json_maps.h"

#include <QUrl>

#include <algorithm>

namespace quorvane {

namespace {

using namespace OrganizationRotation;

const QString kId = QStringLiteral("id");
const QString kSource = QStringLiteral("source");
const QString kRetrySource = QStringLiteral("retrySource");
// Serves twice: as the job member that maps finished ids to their committed entries, and as the
// state text finish() writes when nothing is paused or waiting.
const QString kCompleted = QStringLiteral("completed");
const QString kPending = QStringLiteral("pending");
const QString kWrites = QStringLiteral("writes");
// Occurs at two levels of a pending batch: the batch holds the request body under this key, and
// that body holds the signed statement under the same key. That is why verify() reads it twice in
// a row.
const QString kSigned = QStringLiteral("signed");
const QString kPreparedWrites = QStringLiteral("preparedWrites");
const QString kRetainedWrites = QStringLiteral("retainedWrites");
const QString kItemErrors = QStringLiteral("itemErrors");
const QString kOfferCache = QStringLiteral("offerCache");
const QString kSourceGrants = QStringLiteral("sourceGrants");
const QString kBackgroundPaused = QStringLiteral("backgroundPaused");
const QString kShare = QStringLiteral("share");
const QString kResources = QStringLiteral("resources");
const QString kResourceId = QStringLiteral("resourceId");
const QString kRevision = QStringLiteral("revision");
const QString kBaseRevision = QStringLiteral("baseRevision");
const QString kCiphertext = QStringLiteral("ciphertext");
const QString kEpoch = QStringLiteral("epoch");
const QString kDeleted = QStringLiteral("deleted");
const QString kUnreachable = QStringLiteral("unreachable");
const QString kRotationRequired = QStringLiteral("rotationRequired");
const QString kFloorRepair = QStringLiteral("floorRepair");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");

// The codes a run recovers from; every other refusal ends it.
const QSet<QString>& retrySet()
{
    // Looked up by refused(). Three of these codes are also thrown by submit() itself before
    // anything is posted: authority_revision_conflict, rotation_recipients_changed and
    // rotation_request_too_large. Taking one of them out would turn that local check into a final
    // stop instead of a rebuild of the batch.
    static const QSet<QString> codes{
        QStringLiteral("expired_or_invalid_assertion"), QStringLiteral("action_clock_ahead"),
        QStringLiteral("authority_revision_conflict"), QStringLiteral("resource_revision_conflict"),
        QStringLiteral("revision_conflict"), QStringLiteral("epoch_rollback"),
        QStringLiteral("rotation_custodian_required"), QStringLiteral("incomplete_recipient_envelopes"),
        QStringLiteral("rotation_recipients_changed"), QStringLiteral("ancestor_key_rotation_required"),
        QStringLiteral("team_membership_changed"), QStringLiteral("rotation_request_too_large")};
    return codes;
}

// A copy through the JSON text, so that no storage is shared with the original.
JsonValue deepCopy(const JsonValue& value) { return strictJsonDecode(jsonEncode(value)); }

// Anything that is not an object reads as an empty one, so callers can loop over or look into a
// missing member without testing for it first.
JsonObject objectOf(const JsonValue& value) { return value.isObject() ? value.toObject() : JsonObject(); }

// A served revision that replaces an item's source entry in the job. It keeps the entry's mark
// that the item must be rotated: the served map has none, and without it a job that is not forced
// would drop the item and finish with its exposed key still in place.
JsonObject retryEntry(const JsonObject& served, const JsonValue& source)
{
    JsonObject entry = served;
    if (source[kRotationRequired] == JsonValue(true))
        entry.insert(kRotationRequired, true);
    return entry;
}

JsonArray listOf(const JsonValue& value) { return value.isList() ? value.toList() : JsonArray(); }

QStringList idsOf(const JsonArray& ancestors)
{
    QStringList ids;
    for (const JsonValue& ancestor : ancestors)
        ids.append(ancestor[kId].textOr());
    return ids;
}

// How a recovery or a batch goes on.
enum class Flow { NextBatch, NewPass, LeaveBatches, EndRun };

// One run over one workspace, good for a single call of run(). The constructor captures the lock
// and access generations, and check() compares against them after the awaits. The object therefore
// has to be created right before it runs; one made earlier would judge itself by outdated
// generations.
class RotationRun {
public:
    RotationRun(OrganizationConnections& connections, OrganizationAccess* access, std::optional<QString> code)
        : c(connections), a(access), code(std::move(code)), lockGeneration(connections.lockGeneration()),
          generation(access->generation)
    {
    }

    QCoro::Task<> run();

private:
    OrganizationConnections& c;
    OrganizationAccess* a;
    // Handed on unchanged to the sharing steps and to the follow-up run; it has nothing to do with
    // the server's refusal codes, which refused() and deliverShare() keep in locals of their own.
    std::optional<QString> code;
    qint64 lockGeneration;
    qint64 generation;

    // Ids whose key family this run gave up on. Such an id has left `own`, and if one remains at
    // the end, finish() keeps the job and lists it as failed. The steps that order a new pass
    // after changing the job clear this list, so the family is tried again.
    QStringList paused;
    // Sentences about items that somebody else has to rotate. A single one is enough to stop a
    // prepared share from being delivered and to end the job as blocked.
    QStringList waiting;
    // Counters for applyLimit(). They run over the whole run, so endless passes are cut off,
    // except for `staleAuthority`, which beginPass() sets back to zero.
    int requeues = 0;
    int widenings = 0;
    int floorRepairs = 0;
    int staleAuthority = 0;
    // Set by abandonShare(). run() then starts a fresh run, but only once this one has released
    // the busy flag and reloaded the vault without a failure.
    bool rerun = false;
    // A verified batch's bookkeeping waits for the next save: the one that signs the next batch
    // writes it before that batch is posted, and until then the stored job still holds the
    // committed batch as pending, which a restart settles from the journal as it would after a
    // cut-off post. Saving it at once would seal the whole document twice per batch.
    bool unsaved = false;
    // Listings loaded after the run's last request that could change them: the authorization a
    // verification loaded after its post, and the authorization and grants a batch began with.
    // Each is used once, by the next step that would list them again, and only when the run sent
    // nothing to the server in between; every other step lists afresh.
    bool committedAuthorization = false;
    bool batchListings = false;
    // The identity whose custody is compared throughout. It is set in entry() after the trust and
    // the vault are loaded, so nothing before that point may use it.
    QString self;

    // The items as they were before rotation: what old ciphertexts are opened from, and the tree
    // by which key families are judged.
    JsonObject sourceView;
    // The same items with prepared and committed writes laid over them. Children are sealed under
    // the ancestors found here, so a parent's new write has to be in it before the child's turn
    // comes.
    JsonObject currentView;
    // The grants as the job recorded them, used to open old content and to find recovery grants.
    // New key offers go by the current grants instead, see keyOffers().
    JsonArray grantSnapshot;
    // Everything this pass has to rotate, ordered with ancestors first. `own` is the part this
    // identity can do itself; it shrinks as items are committed, paused or found to be waiting,
    // and the batches end when it is empty.
    QStringList candidates;
    QStringList own;
    RotationProbeKeys probeKeys;

    // Throws when the workspace is no longer the one this run started on. Other code can run
    // during an await, so the call belongs after it and before the job or the trust is touched
    // again.
    void check() { guardWorkspace(c, a, lockGeneration, generation); }

    // Looks the job up anew on each call and throws if there is none, rather than creating one. A
    // reference from an earlier call should not be relied on once the job may have been replaced
    // or removed.
    JsonObject& job()
    {
        JsonObject* job = rotationJob(*a);
        if (!job)
            throw StateError(QStringLiteral("The rotation job is gone"));
        return *job;
    }

    QString now() const { return rotationTime(c.store().clock().now()); }

    // Stores the whole trust document, so every change made to the job since the last save goes
    // out with it, not just the latest one.
    QCoro::Task<> save()
    {
        unsaved = false;
        co_await OrganizationTrust::saveTrust(c, a);
        check();
    }

    // Saves what a committed batch left unsaved, if anything.
    QCoro::Task<> saveProgress()
    {
        if (unsaved)
            co_await save();
    }

    QCoro::Task<> reloadAuthorization()
    {
        // The flags fall before the load starts. If the load throws, no later step can take the
        // old listings for current ones.
        committedAuthorization = false;
        batchListings = false;
        co_await OrganizationTrust::loadAuthorization(c, a);
        check();
    }

    // The authorization after a post, which holds the batch just committed: its save is left to
    // the save that signs the next batch (see `unsaved`), so each batch seals the document once.
    // A restart before that save finds the batch still pending with the journal before it, and
    // settles it from the server's journal as after a cut-off post.
    QCoro::Task<> reloadCommittedAuthorization()
    {
        committedAuthorization = false;
        batchListings = false;
        unsaved = true;
        co_await OrganizationTrust::loadAuthorization(c, a, AuthorizationSave::ByCaller);
        check();
    }

    QCoro::Task<> reloadGrants()
    {
        committedAuthorization = false;
        batchListings = false;
        co_await OrganizationSharing::loadGrants(c, a);
        check();
    }

    // The authorization, then the grants. An organization's grant load begins with a load of the
    // authorization itself, so there one load serves both.
    QCoro::Task<> reloadAuthorizationAndGrants()
    {
        if (a->personal())
            co_await reloadAuthorization();
        co_await reloadGrants();
    }

    // Where a batch begins: the verification of the batch before loaded the authorization after
    // its post, and the run has sent nothing since, so only the grants are listed again.
    QCoro::Task<> reloadForBatch()
    {
        // Read before it is cleared, because the flag is good for one use: a second batch may not
        // lean on the same listing.
        const bool authorizationCurrent = committedAuthorization;
        committedAuthorization = false;
        batchListings = false;
        if (authorizationCurrent)
            co_await OrganizationSharing::loadGrants(c, a, true);
        else
            co_await reloadAuthorizationAndGrants();
        check();
        // Set only after both the load and the check succeeded, so a batch that began with a
        // failed listing is never counted as built on current data.
        batchListings = true;
    }

    // Before a batch is sent: what the batch was built on was listed where it began, and nothing
    // was sent to the server in between. A pending batch the run did not build here (a resumed
    // one, or one left by a refusal) is judged on fresh listings.
    QCoro::Task<> reloadForSubmit()
    {
        const bool current = batchListings;
        committedAuthorization = false;
        batchListings = false;
        if (!current)
            co_await reloadAuthorizationAndGrants();
    }

    // Whether the journal already holds this batch's statement. The answer is only as recent as
    // the last authorization load, so callers that need to know about a commit reload first.
    bool accepted(const JsonObject& pending) const
    {
        return OrganizationAuthority::authorityStatementAccepted(*a, pendingStatement(pending));
    }

    // Counts one more repetition; past the limit the job waits for the user.
    void applyLimit(int& count, int limit, const char* sentence)
    {
        // With a limit of 2, the calls that bring the count to 1 and 2 return and the third one
        // throws. The pause mark is not saved here; failureEnd() stores it together with the
        // failed state.
        if (++count <= limit)
            return;
        job().insert(kBackgroundPaused, true);
        throw StateError(QString::fromUtf8(sentence));
    }

    void addWaiting(const QString& sentence)
    {
        if (!waiting.contains(sentence))
            waiting.append(sentence);
    }

    // Takes one item out of this run and replaces any earlier sentence for it. finish() shows the
    // sentence as a warning. Nothing is saved here, so the caller's next save carries it.
    void pause(const QString& id, const QString& sentence)
    {
        if (!paused.contains(id))
            paused.append(id);
        jobMap(job(), kItemErrors).insert(id, sentence);
        own.removeAll(id);
    }

    // Judged on the source tree, so a family keeps the same members during a pass whatever has
    // been resealed in the current view.
    bool related(const QString& first, const QString& second) const
    {
        return first == second || rotationRelated(sourceView, first, second);
    }

    // Keeps signed work: each write under the hash of its ciphertext, an earlier entry standing.
    void retainWrites(const JsonArray& writes)
    {
        JsonObject& retained = jobMap(job(), kRetainedWrites);
        for (const JsonValue& write : writes) {
            // Named by ciphertext and not by item id, so several signed versions of one item can
            // be kept side by side.
            const QString hash = authorityProofHash(write[kCiphertext].textOr());
            if (!retained.contains(hash))
                retained.insert(hash, write);
        }
    }

    // Forgets the prepared writes of the key families of `ids`; their items that are not done
    // look as they did at the start of the pass again.
    void dropPreparedFamilies(const QStringList& ids)
    {
        JsonObject& prepared = jobMap(job(), kPreparedWrites);
        const JsonObject completed = objectOf(job().value(kCompleted));
        for (const QString& preparedId : prepared.keys()) {
            const bool inFamily = std::any_of(ids.cbegin(), ids.cend(),
                                              [&](const QString& id) { return related(preparedId, id); });
            if (!inFamily)
                continue;
            prepared.remove(preparedId);
            // A finished item keeps its committed entry in the view, since items still to come may
            // be sealed under it. Only unfinished ones fall back to their source entry.
            if (!completed.contains(preparedId) && sourceView.contains(preparedId))
                currentView.insert(preparedId, sourceView.value(preparedId));
        }
    }

    // Gets one item as the server holds it now, copied so that it shares nothing with the answer.
    // The content is not verified here: floorRepair() and staleAuthorityRecovery() pass it to
    // verifyResource() before they store any of it.
    QCoro::Task<JsonObject> fetch(QString id)
    {
        // The id is percent-encoded so that a character such as a slash stays inside its path
        // segment and does not address another route.
        const JsonObject answer = co_await c.request(
            a, QStringLiteral("/v1/resources/") + QString::fromLatin1(QUrl::toPercentEncoding(id)));
        check();
        const JsonValue resource = answer.value(QStringLiteral("resource"));
        if (!resource.isObject())
            throw TypeError(QStringLiteral("The server's answer holds no resource"));
        co_return deepCopy(resource).toObject();
    }

    QCoro::Task<bool> entry();
    QCoro::Task<bool> requeue();
    QCoro::Task<> beginPass();
    void buildSourceView();
    void buildCurrentView();
    QCoro::Task<Flow> batches();
    QCoro::Task<Flow> exposedAncestors(QSet<QString> exposed);
    QCoro::Task<> floorRepair(QStringList items);
    QCoro::Task<RotationPass> rekey();
    QCoro::Task<> keyOffers(RotationPass* pass);
    QCoro::Task<std::optional<JsonObject>> submit();
    QCoro::Task<std::optional<JsonObject>> refused(RemoteFailure refusal);
    QCoro::Task<> staleAuthorityRecovery(JsonObject pending);
    QCoro::Task<> endedTakeover(JsonObject pending);
    QCoro::Task<> verify(JsonObject result);
    QCoro::Task<Flow> deliverShare();
    QCoro::Task<Flow> abandonShare(QString reason);
    QCoro::Task<> finish();
    QCoro::Task<> failureEnd(std::exception_ptr failure);
};

// Steps before the start: false when there is nothing to rotate.
QCoro::Task<bool> RotationRun::entry()
{
    // run() raises this same flag for its own duration, so the test also turns away a second run
    // on the same workspace while one is working.
    if (a->vaultBusy())
        throw StateError(QStringLiteral("Wait for vault loading to finish"));
    // The authorization comes first because the standing checks below are judged on it. They throw
    // before the trust or the vault is loaded and before any job is created.
    co_await reloadAuthorization();
    OrganizationSecurity::requireAccessProtocol(*a);
    OrganizationAuthority::requireAuthorityStanding(c, *a);
    if (a->authorizationIncomplete())
        throw StateError(QStringLiteral("Resolve invalid revocation evidence before rotating keys."));
    co_await OrganizationTrust::loadTrust(c, a);
    check();
    co_await OrganizationVault::loadVault(c, a);
    check();
    self = OrganizationSharing::identityId(c, *a);

    // An incident job judges its items again by what the vault load verified now.
    if (JsonObject* current = rotationJob(*a); current && current->value(QStringLiteral("incident")) == JsonValue(true)
                                                && !current->contains(kPending)) {
        JsonObject& source = jobMap(*current, kSource);
        for (const auto& [id, resource] : a->resources) {
            // The mark is overwritten both ways. An item that no longer needs rotation loses it,
            // and beginPass() then leaves the item out unless the job is forced.
            if (JsonValue* held = source.find(id); held && held->isObject())
                held->toObject().insert(kRotationRequired, OrganizationSecurity::requiresSecurityRotation(
                                                               c, *a, objectOf(resource)));
        }
        co_await save();
    }

    // A signed batch naming an item the server deleted can never be sent: its work is kept aside.
    if (JsonObject* current = rotationJob(*a); current && current->value(kPending).isObject()) {
        const JsonObject pending = current->value(kPending).toObject();
        const JsonValue remembered = a->trust->value(kResources);
        const JsonArray writes = listOf(pending.value(kWrites));
        const bool deleted = std::any_of(writes.cbegin(), writes.cend(), [&](const JsonValue& write) {
                                             return remembered[write[kId].textOr()][kDeleted] == JsonValue(true);
                                         });
        // A batch the journal already holds did commit, so it stays pending and submit() settles
        // it from the journal. Otherwise the signed writes are retained before the batch is
        // dropped, and the caches built around it are emptied so that the next pass starts from
        // the sources.
        if (deleted && !accepted(pending)) {
            retainWrites(listOf(pending.value(kWrites)));
            current->remove(kPending);
            for (const QString& member : {kPreparedWrites, kOfferCache, QStringLiteral("requestSizeCache"), kItemErrors}) {
                if (current->contains(member))
                    current->insert(member, JsonObject());
            }
            current->remove(kBackgroundPaused);
            co_await save();
        }
    }

    if (!rotationJob(*a)) {
        pruneUnrotatableResources(c, *a);
        // Remembered entries go in first and loaded resources over them, so where both know an
        // item the loaded one counts.
        JsonObject entries;
        for (const auto& [id, entry] : objectOf(a->trust->value(kResources))) {
            if (entry.isObject() && entry.toObject().contains(kId))
                entries.insert(id, entry);
        }
        for (const auto& [id, resource] : a->resources)
            entries.insert(id, resource);
        bool needed = false;
        for (const QString& id : entries.keys()) {
            JsonObject resource = entries.value(id).toObject();
            const bool required = rotationRequiredNow(c, *a, resource);
            resource.insert(kRotationRequired, required);
            entries.insert(id, resource);
            if (JsonValue* loaded = a->resources.find(id); loaded && loaded->isObject())
                loaded->toObject().insert(kRotationRequired, required);
            // Deleted and unreachable items are marked too but are no reason to start a job. If
            // the one marked item is deleted, `needed` stays false and the run ends here without
            // writing a job.
            if (required && resource.value(kDeleted) != JsonValue(true) && resource.value(kUnreachable) != JsonValue(true))
                needed = true;
        }
        if (!needed)
            co_return false;
        // The items and grants are copied deeply because the job must keep the state from before
        // the rotation. Later reloads replace the loaded resources and grants, while old
        // ciphertexts still have to be opened by what is recorded here.
        a->trust->insert(kRotation, JsonObject{{kSource, deepCopy(entries)},
                                               {kCompleted, JsonObject()},
                                               {kSourceGrants, deepCopy(a->grants)},
                                               {QStringLiteral("force"), false}});
        co_await save();
    }
    co_return true;
}

// Moves exposed finished families back into the job; true when it did (counted against the limit).
QCoro::Task<bool> RotationRun::requeue()
{
    const bool moved = co_await requeueExposedRotationFamilies(c, a);
    check();
    if (!moved)
        co_return false;
    // Saved before the limit is applied, so the families are back in the stored job even when the
    // third move stops the run.
    co_await save();
    applyLimit(requeues, 2, kRequeueLimit);
    co_return true;
}

void RotationRun::buildSourceView()
{
    // Three layers, later ones winning: the job's original source, the newer revisions a recovery
    // put into `retrySource`, and last what the trust knows about removal.
    sourceView = objectOf(job().value(kSource));
    for (const auto& [id, entry] : objectOf(job().value(kRetrySource)))
        sourceView.insert(id, entry);
    for (const auto& [id, entry] : objectOf(a->trust->value(kResources))) {
        // Only a deletion or unreachability is taken over from the trust. Other remembered content
        // must not replace the source, since the ciphertext being opened has to be the one the job
        // recorded.
        if (sourceView.contains(id) && (entry[kDeleted] == JsonValue(true) || entry[kUnreachable] == JsonValue(true)))
            sourceView.insert(id, entry);
    }
}

void RotationRun::buildCurrentView()
{
    currentView = sourceView;
    for (const auto& [id, resource] : a->resources) {
        // A candidate keeps its source entry, because it is about to be resealed from that. For
        // other items the loaded version is used unless its epoch is lower: with a source epoch of
        // 4, a loaded 4 or 5 is taken and a loaded 3 is not.
        if (!candidates.contains(id) && resource[kEpoch].integerOr(0) >= sourceView.value(id)[kEpoch].integerOr(0))
            currentView.insert(id, resource);
    }
    for (const auto& [id, prepared] : objectOf(job().value(kPreparedWrites))) {
        // The write's members go over the source entry and the rest stays. The revision therefore
        // remains the old one until the commit, since a write carries only a base revision.
        JsonObject entry = objectOf(sourceView.value(id));
        for (const auto& [key, value] : objectOf(prepared[QStringLiteral("write")]))
            entry.insert(key, value);
        currentView.insert(id, entry);
    }
    // Committed entries are laid on last, so they win over a prepared write for the same item.
    for (const auto& [id, entry] : objectOf(job().value(kCompleted)))
        currentView.insert(id, entry);
}

// Sets up a pass from the job as it stands: moves exposed finished families back, rebuilds both
// views, then picks, orders and divides the candidates. It has to run again whenever a step
// changes the job's source, retry source or completed map, because the views are not kept in step
// with those.
QCoro::Task<> RotationRun::beginPass()
{
    staleAuthority = 0;
    committedAuthorization = false;
    batchListings = false;
    // With a signed batch still pending, finished families are left where they are. The batch has
    // to be settled first, and the check made before the next batch and at the end of the run
    // catches up.
    if (!job().contains(kPending))
        co_await requeue();
    buildSourceView();
    // Called for its effect alone: it makes sure the map is in the job before later steps read or
    // fill it.
    jobMap(job(), kPreparedWrites);
    jobMap(job(), kItemErrors);
    if (!job().contains(kSourceGrants))
        job().insert(kSourceGrants, deepCopy(a->grants));
    grantSnapshot = listOf(deepCopy(job().value(kSourceGrants)));

    const JsonValue targets = job().value(QStringLiteral("targets"));
    const bool forced = job().value(QStringLiteral("force")) == JsonValue(true);
    const JsonObject completed = objectOf(job().value(kCompleted));
    candidates.clear();
    for (const auto& [id, value] : sourceView) {
        const JsonObject entry = objectOf(value);
        if (entry.value(kDeleted) == JsonValue(true) || entry.value(kUnreachable) == JsonValue(true))
            continue;
        // Without a list of targets every item is considered. With one, an item outside it is
        // skipped even if it is marked as needing rotation or the job is forced.
        if (targets.isList() && !targets.toList().contains(JsonValue(id)))
            continue;
        if (!forced && entry.value(kRotationRequired) != JsonValue(true))
            continue;
        if (completed.contains(id))
            continue;
        // An item that is neither loaded nor among the creations has to be shown actionable from
        // the recorded source and grants; otherwise it is left out silently and is not reported as
        // waiting.
        if (a->resources.contains(id) || a->creations.contains(id)
            || rotationActionable(c, *a, entry, sourceView, grantSnapshot))
            candidates.append(id);
    }
    buildCurrentView();

    // A job that prepares a share may not rely on recovery transfers or other custodians. A single
    // candidate held by someone else ends the run here, before anything is sealed.
    if (job().value(kShare).isObject()) {
        for (const QString& id : std::as_const(candidates)) {
            if (OrganizationSecurity::currentCustodian(*a, id) != self)
                throw StateError(QStringLiteral(
                    "Every inheriting item must be rotated by its original key custodian before sharing."));
        }
    }
    // Three candidates and two finished items give a total of 5 with 2 completed. As batches
    // commit, verify() raises only the completed count.
    job().insert(QStringLiteral("totalCount"), qint64(candidates.size() + completed.size()));
    job().insert(QStringLiteral("completedCount"), qint64(completed.size()));

    // The depth is the number of ancestors: 0 for a root, 1 for its child, 2 for a grandchild.
    // Sorting by it puts ancestors first, which rekey() depends on, since a child must be sealed
    // under the parent's new write. The depths are computed once so that the comparisons do not
    // walk the tree again.
    QHash<QString, qsizetype> depth;
    for (const QString& id : std::as_const(candidates))
        depth.insert(id, OrganizationVault::ancestors(sourceView, objectOf(sourceView.value(id)), a).size());
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const QString& first, const QString& second) { return depth.value(first) < depth.value(second); });

    own.clear();
    const bool active = OrganizationSecurity::activeOrganizationMember(*a, self);
    for (const QString& id : std::as_const(candidates)) {
        if (!active) {
            addWaiting(QStringLiteral("Item %1 requires an active, unsuspended custodian.").arg(id));
            continue;
        }
        const JsonObject entry = objectOf(sourceView.value(id));
        // Two ways to qualify: being the current custodian, or holding a recovery grant for an
        // item whose custody needs to be transferred. Either condition of the second alone is not
        // enough.
        if (OrganizationSecurity::currentCustodian(*a, id) == self
            || (OrganizationSecurity::recoveryTransferNeeded(*a, entry)
                && OrganizationSecurity::recoveryGrantFor(c, *a, entry, sourceView, grantSnapshot)))
            own.append(id);
        else
            addWaiting(QStringLiteral("Item %1 is waiting for an accepted recovery custodian with the current key.").arg(id));
    }
    for (const QString& id : QStringList(own)) {
        for (const QString& ancestor : idsOf(OrganizationVault::ancestors(sourceView, objectOf(sourceView.value(id)), a))) {
            // Such an item would be sealed under an ancestor key that is itself about to be
            // replaced, so it waits. Ancestors come first in `own`, so an item dropped here is
            // already missing when its own descendants are examined, and they are dropped too.
            if (candidates.contains(ancestor) && !own.contains(ancestor)) {
                addWaiting(QStringLiteral("Item %1 waits for its ancestor %2 to be rotated by that item's custodian.")
                               .arg(id, ancestor));
                own.removeAll(id);
                break;
            }
        }
    }
}

// Loops over build, sign, submit and verify until `own` is empty or the job's sources change. Work
// that changes only this batch continues the loop; anything that alters what the views are built
// from returns NewPass.
QCoro::Task<Flow> RotationRun::batches()
{
    for (;;) {
        // A job that still has a pending batch skips the building and goes straight to submit().
        // Its fate must be settled before new keys are made for the same items.
        if (!job().contains(kPending)) {
            co_await reloadForBatch();
            // Every completed family was judged where this pass began and is judged again where
            // it ends; between batches only the completed groups the next keys are sealed under.
            if (completedWrappingExposed(c, *a, job(), currentView, own) && co_await requeue()) {
                paused.clear();
                co_return Flow::NewPass;
            }
            if (own.isEmpty())
                co_return Flow::LeaveBatches;
            // Custody is judged again on the grants and authorization just listed: an item taken
            // on for a recovery transfer is given up once its custodian is available again.
            for (const QString& id : QStringList(own)) {
                if (OrganizationSecurity::currentCustodian(*a, id) != self
                    && !OrganizationSecurity::recoveryTransferNeeded(*a, objectOf(sourceView.value(id)))) {
                    addWaiting(QStringLiteral("Item %1 no longer needs a recovery transfer; its custodian is available again.")
                                   .arg(id));
                    own.removeAll(id);
                }
            }
            if (own.isEmpty())
                co_return Flow::LeaveBatches;

            QSet<QString> exposed;
            {
                const JsonObject& completed = mapIn(job(), kCompleted);
                ViewAncestors ancestors(currentView, a);
                for (const QString& id : std::as_const(own)) {
                    for (const QString& ancestor : idsOf(ancestors.of(mapIn(currentView, id)))) {
                        // Looks for ancestors with exposed keys that nobody plans to rotate.
                        // Sealing a child under such a key would be wasted, so the job is widened
                        // to include them first. Ancestors that are candidates are handled by the
                        // order of the pass, finished ones by the check above.
                        if (!candidates.contains(ancestor) && !completed.contains(ancestor)
                            && OrganizationSecurity::requiresSecurityRotation(c, *a, mapIn(currentView, ancestor)))
                            exposed.insert(ancestor);
                    }
                }
            }
            if (!exposed.isEmpty())
                co_return co_await exposedAncestors(std::move(exposed));

            const auto behind = behindRotationFloor(*a);
            QStringList behindItems;
            for (const QString& id : std::as_const(own)) {
                if (behind(mapIn(sourceView, id)))
                    behindItems.append(id);
            }
            if (!behindItems.isEmpty()) {
                // The repair writes its results to `retrySource`, which only buildSourceView()
                // reads. Continuing this loop would go on with the old sources, hence the new
                // pass.
                co_await floorRepair(std::move(behindItems));
                co_return Flow::NewPass;
            }

            RotationPass pass = co_await rekey();
            if (pass.writes.isEmpty()) {
                if (own.isEmpty())
                    co_return Flow::LeaveBatches;
                continue;
            }
            co_await keyOffers(&pass);
            const JsonObject device = co_await OrganizationSecurity::signingDevice(c, a);
            check();
            // One device and one authority base serve both the size probe and the signature, so
            // the request that was measured and the one that is signed rest on the same values.
            const JsonObject base = OrganizationAuthority::authorityBase(*a);
            const QStringList oversized = co_await probeRotationSizes(c, a, device, base, pass, &probeKeys);
            check();
            const QStringList sizePaused = pauseOversizedFamilies(*a, sourceView, own, pass, oversized);
            for (const QString& id : sizePaused) {
                if (!paused.contains(id))
                    paused.append(id);
            }
            if (pass.writes.isEmpty()) {
                // Everything in the pass was paused for its size. The save stores that outcome
                // before the loop looks at what is left in `own`.
                co_await save();
                continue;
            }
            // A batch may hold just part of the pass. Items left over stay in `own`, and the next
            // round meets them again and reuses their prepared writes.
            const RotationPass batch = composeRotationBatch(*a, pass);
            const QStringList signPaused = co_await signRotationBatch(c, a, device, base, batch, sourceView, own);
            check();
            for (const QString& id : signPaused) {
                if (!paused.contains(id))
                    paused.append(id);
                own.removeAll(id);
            }
            if (!job().contains(kPending))
                continue;
        }

        std::optional<JsonObject> result = co_await submit();
        // No result means the pending batch was given up and removed from the job by a recovery,
        // so the next round builds a new one from what remains in `own`.
        if (!result)
            continue;
        co_await verify(std::move(*result));
    }
}

QCoro::Task<Flow> RotationRun::exposedAncestors(QSet<QString> exposed)
{
    // A share that is already committed cannot simply have the rotation widened beneath it, so it
    // is abandoned and a new run takes over. Without the sharing steps that question cannot be
    // answered, and the run stops instead of assuming either way.
    const RotationSharingSteps steps = sharingSteps();
    if (job().contains(kShare)) {
        if (!steps.preparedShareCommitted)
            throw StateError(QString::fromLatin1(kSharingStepsMissing));
        if (steps.preparedShareCommitted(c, *a, job()))
            co_return co_await abandonShare(QStringLiteral("ancestor_key_rotation_required"));
    }
    widenRotation(c, *a, job(), exposed);
    co_await save();
    // Counted after the save, so the added ancestors are stored even when the ninth widening ends
    // the run.
    applyLimit(widenings, 8, kWideningLimit);
    paused.clear();
    co_return Flow::NewPass;
}

// Fetches each item that lies behind the rotation floor and decides which version the next pass
// starts from. Either the server's version is acceptable and becomes the source, or the server has
// fallen back and the job's own content is put above it again.
QCoro::Task<> RotationRun::floorRepair(QStringList items)
{
    jobMap(job(), kRetrySource);
    for (const QString& id : items) {
        const JsonObject served = co_await fetch(id);
        const JsonObject source = objectOf(sourceView.value(id));
        // True when the server shows an older version than the job already holds, and only the
        // server's copy is below the floor.
        const bool repair = belowRotationFloor(*a, served) && !belowRotationFloor(*a, source)
            && served.value(kRevision).integerOr(0) < source.value(kRevision).integerOr(0);
        co_await OrganizationVault::verifyResource(c, a, served, true, repair);
        check();
        if (repair) {
            JsonObject retry = deepCopy(source).toObject();
            // The content stays the job's own and only the revision follows the server. With
            // source revision 7 and served revision 5, the next write carries base revision 5, the
            // one the server knows, while its content comes from revision 7.
            retry.insert(kRevision, served.value(kRevision));
            retry.insert(kFloorRepair, true);
            jobMap(job(), kRetrySource).insert(id, retry);
        } else {
            const qint64 servedRevision = served.value(kRevision).integerOr(0);
            const qint64 sourceRevision = source.value(kRevision).integerOr(0);
            // With a source at revision 7, a served 6 is refused, a served 7 passes only with the
            // same ciphertext, and a served 8 may differ. In each case the epoch may not drop and
            // the item may no longer be behind the floor; anything else counts as a rollback and
            // ends the run.
            const bool taken = servedRevision >= sourceRevision
                && (servedRevision != sourceRevision || served.value(kCiphertext) == source.value(kCiphertext))
                && served.value(kEpoch).integerOr(0) >= source.value(kEpoch).integerOr(0)
                && !behindRotationFloor(*a)(served);
            if (!taken)
                throw StateError(QString::fromLatin1(kRotationRollback));
            jobMap(job(), kRetrySource).insert(id, retryEntry(served, source));
        }
        // The prepared write was sealed from the source that has just been replaced, so it must
        // not be picked up again.
        removeJobEntry(job(), kPreparedWrites, id);
    }
    check();
    co_await save();
    applyLimit(floorRepairs, 8, kFloorRepairLimit);
    paused.clear();
}

// Seals every item of `own` under a new key, ancestors first, laying each write into the current
// view so that later items are wrapped under it. A failure pauses the item's whole family and the
// others go on. Prepared writes are reused, so an item is not sealed again for every batch.
QCoro::Task<RotationPass> RotationRun::rekey()
{
    RotationPass pass;
    const RotationSharingSteps steps = sharingSteps();
    const std::optional<JsonObject> share =
        job().value(kShare).isObject() ? std::optional<JsonObject>(job().value(kShare).toObject()) : std::nullopt;
    // Every opening of the pass reads the same source view: shared once, not copied per item.
    const auto sharedSource = std::make_shared<const JsonObject>(sourceView);
    // Items leave `own` only where a family is paused below; the set follows it there, so that
    // each item is looked up once instead of through the whole list.
    QSet<QString> owned(own.cbegin(), own.cend());
    // Follows the view as each write joins it below.
    ViewAncestors viewAncestors(currentView, a);
    for (const QString& id : QStringList(own)) {
        if (!owned.contains(id))
            continue;
        std::exception_ptr failure;
        try {
            // Opened from the source view but wrapped by the current one: the old key opens the
            // content, the new ancestors protect it.
            const JsonObject item = objectOf(sourceView.value(id));
            // A share preparation elsewhere in the tree holds the item, the job's own share
            // passes; without the guard a job that prepares a share cannot be judged, so it
            // fails closed.
            if (steps.requireCompletedSharePreparation) {
                std::optional<QString> preparing;
                if (share && share->value(kId).isText())
                    preparing = share->value(kId).toText();
                co_await steps.requireCompletedSharePreparation(c, a, item, sourceView, std::move(preparing));
                check();
            } else if (share) {
                throw StateError(QString::fromLatin1(kSharingStepsMissing));
            }
            // Stays unset for the item's own custodian. Its id is recorded with the prepared
            // write, so a write made in one role is not reused in the other.
            std::optional<JsonObject> grant;
            if (OrganizationSecurity::currentCustodian(*a, id) != self)
                grant = OrganizationSecurity::recoveryGrantFor(c, *a, item, sourceView, grantSnapshot);
            const std::pair<JsonArray, QString> walked = viewAncestors.withText(item);
            const JsonArray& ancestors = walked.first;
            const QString& wrapping = walked.second;
            const JsonValue grantId = grant ? grant->value(kId) : JsonValue();
            const JsonValue prepared = job().value(kPreparedWrites)[id];
            JsonObject write;
            // A prepared write is reused only if nothing it was made from has changed: the source
            // ciphertext, the base revision, the ancestors it is wrapped under and the recovery
            // grant. If a parent has been resealed in the meantime, the wrapping text differs and
            // the child is sealed anew.
            if (prepared[QStringLiteral("sourceCiphertext")] == item.value(kCiphertext)
                && prepared[QStringLiteral("write")][kBaseRevision] == item.value(kRevision)
                && prepared[QStringLiteral("wrapping")] == JsonValue(wrapping)
                && prepared[QStringLiteral("recoveryGrantId")] == grantId && prepared[QStringLiteral("write")].isObject()) {
                // Read only from here on; any later change to it copies first.
                write = prepared[QStringLiteral("write")].toObject();
            } else {
                JsonObject opened = co_await OrganizationHistory::openResourceTree(c, a, item, sharedSource, grantSnapshot);
                check();
                JsonObject request{{QStringLiteral("op"), QStringLiteral("tree_seal")},
                                   {QStringLiteral("scope"), a->key()},
                                   {kId, id},
                                   {QStringLiteral("ancestors"), ancestors},
                                   {QStringLiteral("envelope"), OrganizationVault::envelope(item)},
                                   {QStringLiteral("plaintext"), opened.value(QStringLiteral("plaintext"))},
                                   {QStringLiteral("rotate"), true}};
                // The plaintext now travels in the request, which is moved into the call below.
                // Emptying this object keeps a second holder of it from living on across that
                // await.
                opened = JsonObject();
                // Only when the grant names this very item does custody move with the seal. A
                // grant on a group above opens the item but adds neither member to the request.
                if (grant && grant->value(kResourceId) == JsonValue(id)) {
                    const std::optional<JsonObject> shared =
                        OrganizationSharing::sharedAccess(c, *a, item, sourceView, grantSnapshot);
                    request.insert(QStringLiteral("access"), shared ? JsonValue(*shared) : JsonValue());
                    request.insert(QStringLiteral("custodyTransfer"), true);
                }
                const JsonObject sealed = co_await c.store().security().call(std::move(request));
                check();
                // The base revision is the one the item was opened at. verify() accepts the commit
                // only at exactly one above it, so 5 here means 6 afterwards.
                write = JsonObject{{kId, id},
                                   {QStringLiteral("scopeId"), item.value(QStringLiteral("scopeId"))},
                                   {QStringLiteral("kind"), item.value(QStringLiteral("kind"))},
                                   {QStringLiteral("parentId"), item.value(QStringLiteral("parentId"))},
                                   {QStringLiteral("restricted"), item.value(QStringLiteral("restricted"))},
                                   {kDeleted, item.value(kDeleted)},
                                   {kBaseRevision, item.value(kRevision)},
                                   {kEpoch, rotationEpoch(*a, item)},
                                   {kCiphertext, OrganizationSharing::encoded(sealed)}};
                // Recorded with the four values compared above. It reaches the store with the next
                // save, after which a resumed job can send this ciphertext again without sealing
                // anew.
                jobMap(job(), kPreparedWrites)
                    .insert(id, JsonObject{{QStringLiteral("write"), write},
                                           {QStringLiteral("sourceCiphertext"), item.value(kCiphertext)},
                                           {QStringLiteral("wrapping"), wrapping},
                                           {QStringLiteral("recoveryGrantId"), grantId}});
            }
            pass.writes.append(write);
            // Recorded for every item rotated through a recovery grant, also when the grant
            // belongs to a group above it.
            if (grant)
                pass.custodyTransfers.insert(id, grantId);
            // A write the view already shows (a prepared one the view was built with, or the same
            // write met in an earlier batch of this pass) would leave the entry as it is: every batch
            // meets each remaining item again, and rebuilding its entry would only make the ancestor
            // lists of the view be walked again.
            const JsonObject& shown = mapIn(currentView, id);
            const bool laid = std::all_of(write.begin(), write.end(), [&](const JsonObject::Entry& member) {
                const JsonValue* held = shown.find(member.first);
                return held && *held == member.second;
            });
            if (!laid) {
                // Copied first, because `shown` refers into the view that the insert below
                // changes. The ancestor lists must then be told, or children would still be
                // wrapped under the old entry.
                JsonObject current = shown;
                for (const auto& [key, value] : write)
                    current.insert(key, value);
                currentView.insert(id, current);
                viewAncestors.changed(id);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure)
            continue;
        // Runs before the failure is turned into a sentence, so that a lock during the work ends
        // the run and is not recorded as a fault of the item.
        check();
        QString text;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            text = errorText(error);
        }
        QSet<QString> kept;
        // The whole family goes, since its keys build on one another. If parent A was sealed and
        // its child B fails, both are paused and A's write leaves the pass again, while an
        // unrelated C stays in it.
        for (const QString& other : QStringList(own)) {
            if (related(other, id))
                pause(other, QStringLiteral("Key family paused: ") + text);
        }
        owned = QSet<QString>(own.cbegin(), own.cend());
        for (const JsonValue& write : pass.writes) {
            if (own.contains(write[kId].textOr()))
                kept.insert(write[kId].textOr());
        }
        pass = restrictedPass(pass, kept);
    }
    co_return pass;
}

// Prepares the new key for everybody who keeps access: each live grant on an item of the pass gets
// an offer bound to the item's new epoch and ciphertext. It has to follow rekey(), which puts both
// into the current view.
QCoro::Task<> RotationRun::keyOffers(RotationPass* pass)
{
    QSet<QString> kept;
    for (const JsonValue& write : pass->writes)
        kept.insert(write[kId].textOr());
    const JsonObject removed = objectOf(a->trust->value(QStringLiteral("removedMembers")));
    // A copy, because the loop awaits and the loaded list could be replaced meanwhile.
    const JsonArray grants = a->grants;
    for (const JsonValue& value : grants) {
        if (!value.isObject())
            continue;
        const JsonObject& grant = value.toObject();
        const QString resourceId = grant.value(kResourceId).textOr();
        const QString recipient = grant.value(QStringLiteral("recipientId")).textOr();
        if (!liveRotationGrant(grant) || !kept.contains(resourceId))
            continue;
        if (grant.value(QStringLiteral("offer")) == JsonValue(QString()) && !pass->custodyTransfers.contains(resourceId))
            continue;
        const QString grantId = grant.value(kId).textOr();
        // Revoked grants, removed members and grants whose context is no longer active receive no
        // envelope, which is how they are cut off from the new key.
        if (OrganizationTrust::grantRevoked(*a, grantId) || removed.contains(recipient)
            || !OrganizationSecurity::grantContextActive(c, *a, grant, recipient))
            continue;
        JsonObject copy = grant;
        // The grant still names the old epoch. The copy carries the new one, so that the binding
        // and the offer belong to the key being introduced.
        copy.insert(kEpoch, currentView.value(resourceId)[kEpoch]);
        pass->grantRecipients.insert(grantId, rotationRecipientEntry(grant));
        // The cache key covers the binding and the ciphertext. Sealing the item again changes it,
        // so an offer made for an earlier key is not reused.
        const QString key = jsonEncode(OrganizationSecurity::canonicalMetadata(
            JsonObject{{QStringLiteral("binding"), OrganizationSharing::shareBinding(*a, copy)},
                       {kCiphertext, currentView.value(resourceId)[kCiphertext]}}));
        const JsonValue cached = jobMap(job(), kOfferCache).value(grantId);
        QString offer;
        if (cached[QStringLiteral("key")] == JsonValue(key) && cached[QStringLiteral("offer")].isText()) {
            offer = cached[QStringLiteral("offer")].toText();
        } else {
            offer = co_await OrganizationSharing::keyOffer(c, a, copy, currentView);
            check();
            jobMap(job(), kOfferCache).insert(grantId, JsonObject{{QStringLiteral("key"), key}, {QStringLiteral("offer"), offer}});
        }
        pass->envelopes.insert(grantId, offer);
    }
}

// Sends the pending batch, or settles it from the journal; none when the run goes on with the
// next batch instead of a verification.
QCoro::Task<std::optional<JsonObject>> RotationRun::submit()
{
    // A copy, since the recoveries called from here remove the pending batch from the job while
    // its contents are still needed.
    const JsonObject pending = job().value(kPending).toObject();
    std::optional<RemoteFailure> refusal;
    std::optional<JsonObject> result;
    try {
        co_await reloadForSubmit();
        // An earlier post may have reached the server although its answer was lost. If the journal
        // holds the statement, the result is derived from it and nothing is sent a second time.
        if (accepted(pending)) {
            result = rotationCommitResult(c, *a, pending, sourceView);
        } else if (!endedRecoveryTakeovers(c, *a, pending).isEmpty()) {
            co_await endedTakeover(pending);
        } else {
            const JsonObject data = OrganizationSharing::payload(pendingStatement(pending)).value(QStringLiteral("data")).toObject();
            // These checks foresee refusals and raise them under the server's codes, so that
            // refused() handles both alike. A batch signed at authority revision 12 is not sent
            // once the authority stands at 13.
            if (data.value(kAuthorityRevision) != OrganizationAuthority::authorityBase(*a).value(kAuthorityRevision))
                throw RemoteFailure(409, QStringLiteral("authority_revision_conflict"));
            if (!rotationRecipientsCurrent(c, *a, data))
                throw RemoteFailure(409, QStringLiteral("rotation_recipients_changed"));
            if (!rotationRequestFits(*a, pending.value(kSigned).toObject()))
                throw RemoteFailure(409, QStringLiteral("rotation_request_too_large"));
            OrganizationRequestOptions options;
            options.method = QStringLiteral("POST");
            options.body = pending.value(kSigned).toObject();
            options.securityOrganization = a->key();
            result = co_await c.request(a, QStringLiteral("/v1/keys/rotate"), std::move(options));
        }
    } catch (const RemoteFailure& failure) {
        // Kept and handled after the block, because a coroutine cannot await inside a catch
        // handler.
        refusal = failure;
    }
    if (refusal)
        co_return co_await refused(*refusal);
    co_return result;
}

// Decides what becomes of a refused batch. It ends in one of three ways: a result, if the batch
// turns out to be in the journal; none, once the batch has been dropped for rebuilding; or an
// exception that leaves the pending keys in the job.
QCoro::Task<std::optional<JsonObject>> RotationRun::refused(RemoteFailure refusal)
{
    JsonObject pending = job().value(kPending).toObject();
    const JsonArray writes = listOf(pending.value(kWrites));
    const QString code = refusal.code();
    const auto sentenceForEach = [&](const QString& sentence) {
        for (const JsonValue& write : writes)
            jobMap(job(), kItemErrors).insert(write[kId].textOr(), sentence);
    };
    if (!retrySet().contains(code)) {
        // A 4xx answer would come back on each automatic attempt, so the job waits for the user.
        // Other statuses leave background attempts allowed.
        if (refusal.status() >= 400 && refusal.status() <= 499)
            job().insert(kBackgroundPaused, true);
        sentenceForEach(QStringLiteral("Server refused rotation: %1. Resolve this condition, then resume; pending keys "
                                       "are retained.")
                            .arg(code));
        throw refusal;
    }
    const JsonObject payload = OrganizationSharing::payload(pendingStatement(pending));
    const JsonObject data = payload.value(QStringLiteral("data")).toObject();
    // The local check finds the recipients current, so a rebuilt batch would list the same ones
    // and be refused again. The job pauses instead of looping.
    if (code == QLatin1String("incomplete_recipient_envelopes") && rotationRecipientsCurrent(c, *a, data)) {
        job().insert(kBackgroundPaused, true);
        throw StateError(QStringLiteral("The server refused the verified recipient inventory. Refresh and review access "
                                        "before manually resuming. Pending keys are retained."));
    }
    if (code == QLatin1String("ancestor_key_rotation_required")) {
        // Kept in the job and saved, so the count survives a restart; verify() removes it after a
        // commit. The first three refusals go on to the recovery below, the fourth pauses the job.
        const qint64 refusals = job().value(QStringLiteral("ancestorRefusals")).integerOr(0) + 1;
        job().insert(QStringLiteral("ancestorRefusals"), refusals);
        job().insert(QStringLiteral("hostRotationFlags"), true);
        co_await save();
        if (refusals > 3) {
            job().insert(kBackgroundPaused, true);
            sentenceForEach(QStringLiteral("The server refused this item repeatedly: a group above it still needs a key "
                                           "repair. Rotate that group, then resume; pending keys are retained."));
            co_await save();
            throw StateError(QString::fromUtf8(kAncestorRefusalLimit));
        }
    }

    co_await reloadAuthorization();
    std::optional<RemoteFailure> fenceRefusal;
    try {
        // The fence may change the pending batch, so the returned one is used from here on. If the
        // fence itself is refused, the batch stays in the job and background attempts stop.
        pending = co_await fencePendingRotation(c, a, pending);
    } catch (const RemoteFailure& failure) {
        fenceRefusal = failure;
    }
    if (fenceRefusal) {
        job().insert(kBackgroundPaused, true);
        sentenceForEach(QStringLiteral("The rotation could not be fenced (%1). Resume manually; pending keys are retained.")
                            .arg(fenceRefusal->code()));
        co_await save();
        throw *fenceRefusal;
    }
    // Asked again after the reload and the fence, as the refused batch may have been committed in
    // the meantime. Dropping it then would discard keys that are in use.
    if (accepted(pending))
        co_return rotationCommitResult(c, *a, pending, sourceView);
    // The batch may be given up only when the authority has moved past the revision it was signed
    // at. Signed at 12 with the authority still at 12, its outcome is open, so the keys are kept
    // and the run stops; at 13 the recovery goes ahead.
    if (data.value(kAuthorityRevision).integerOr(-1)
        >= OrganizationAuthority::authorityBase(*a).value(kAuthorityRevision).integerOr(-1))
        throw StateError(QStringLiteral("Rotation acknowledgement is unresolved (%1). Pending encryption keys are "
                                        "preserved. Refresh authority and resume.")
                             .arg(code));
    co_await staleAuthorityRecovery(pending);
    co_return std::nullopt;
}

// Drops a batch that can no longer be committed and prepares its items for rebuilding. Every item
// is fetched and verified before the job is changed at all, so a failure among them leaves the
// pending batch untouched.
QCoro::Task<> RotationRun::staleAuthorityRecovery(JsonObject pending)
{
    const JsonArray writes = listOf(pending.value(kWrites));
    JsonObject retries;
    QStringList changed;
    for (const JsonValue& write : writes) {
        const QString id = write[kId].textOr();
        const JsonObject served = co_await fetch(id);
        const JsonValue source = sourceView.value(id);
        const qint64 servedRevision = served.value(kRevision).integerOr(0);
        const qint64 baseRevision = write[kBaseRevision].integerOr(0);
        // The same rule as in floorRepair(), measured against the base revision of the signed
        // write: the server fell back, while the job's own source is still above the floor.
        const bool repair = source.isObject() && belowRotationFloor(*a, served)
            && !belowRotationFloor(*a, source.toObject()) && servedRevision < baseRevision;
        co_await OrganizationVault::verifyResource(c, a, served, true, repair);
        check();
        if (repair) {
            JsonObject retry = deepCopy(source).toObject();
            retry.insert(kRevision, servedRevision);
            retry.insert(kFloorRepair, true);
            retries.insert(id, retry);
            // With base revision 5, a served 4 counts as a rollback unless it is repaired above,
            // and so does a 5 with a different ciphertext. An unchanged 5 needs nothing but a new
            // batch, and a 6 becomes the new source.
            changed.append(id);
        } else if (servedRevision < baseRevision
                   || (servedRevision == baseRevision && served.value(kCiphertext) != source[kCiphertext])) {
            throw StateError(QString::fromLatin1(kRotationRollback));
        } else if (servedRevision > baseRevision) {
            retries.insert(id, retryEntry(served, source));
            changed.append(id);
        }
    }

    // The signed writes are retained before the pending batch is removed, so their ciphertexts
    // stay in the job throughout.
    retainWrites(writes);
    const JsonObject data = OrganizationSharing::payload(pendingStatement(pending)).value(QStringLiteral("data")).toObject();
    dropPreparedFamilies(idsOf(listOf(data.value(kResources))));
    job().insert(kOfferCache, JsonObject());
    job().remove(kPending);
    JsonObject& retrySource = jobMap(job(), kRetrySource);
    for (const auto& [id, entry] : retries)
        retrySource.insert(id, entry);
    for (const QString& id : QStringList(own)) {
        // Changed items must be read from `retrySource`, which this pass has not seen, so their
        // families are paused. Unchanged items of the batch stay in `own` and go into the next
        // one.
        if (std::any_of(changed.cbegin(), changed.cend(), [&](const QString& item) { return related(id, item); }))
            pause(id, QStringLiteral("A revision in this key family changed. The original wrapping keys are retained; "
                                     "resume to rotate the authenticated revision."));
    }
    co_await save();
    applyLimit(staleAuthority, 2, kStaleAuthorityLimit);
    co_await reloadGrants();
}

// Gives up a batch that contains a recovery transfer whose takeover has ended. No family is paused
// and the old sentences are cleared: the next round judges custody again and takes out the items
// that no longer need a transfer.
QCoro::Task<> RotationRun::endedTakeover(JsonObject pending)
{
    const JsonArray writes = listOf(pending.value(kWrites));
    retainWrites(writes);
    QStringList ids;
    for (const JsonValue& write : writes) {
        ids.append(write[kId].textOr());
        removeJobEntry(job(), kItemErrors, write[kId].textOr());
    }
    dropPreparedFamilies(ids);
    job().remove(kPending);
    job().remove(kBackgroundPaused);
    job().insert(kOfferCache, JsonObject());
    co_await save();
}

// Records a batch as committed, but only after the answer matches the signed writes one for one
// and the journal has been consulted. All comparisons come before the first change to the job, so
// a mismatch leaves the batch pending.
QCoro::Task<> RotationRun::verify(JsonObject result)
{
    check();
    const JsonObject pending = job().value(kPending).toObject();
    const JsonArray writes = listOf(pending.value(kWrites));
    JsonObject byId;
    for (const JsonValue& write : writes)
        byId.insert(write[kId].textOr(), write);

    // The answer comes in two forms. One with full resources still needs the journal to confirm
    // the statement; one with references alone is checked and then replaced by a result built from
    // the journal.
    if (!result.contains(QStringLiteral("resourceReferences"))) {
        co_await reloadCommittedAuthorization();
        if (!accepted(pending))
            throw StateError(QString::fromLatin1(kCommitNotJournaled));
    } else {
        const JsonValue references = result.value(QStringLiteral("resourceReferences"));
        if (!references.isList() || references.toList().size() != writes.size())
            throw StateError(QStringLiteral("SECURITY: Incomplete rotation acknowledgement"));
        QSet<QString> seen;
        for (const JsonValue& reference : references.toList()) {
            const JsonValue id = reference[kId];
            // Each written item must be named exactly once, at one revision above its base: a base
            // of 5 demands 6. Together with the equal counts tested above, this rules out missing,
            // doubled and foreign ids.
            if (!id.isText() || seen.contains(id.toText()) || !byId.contains(id.toText())
                || byId.value(id.toText())[kBaseRevision].integerOr(0) + 1 != reference[kRevision].integerOr(-1)
                || !reference[kRevision].isInteger())
                throw StateError(QStringLiteral("SECURITY: Invalid rotation acknowledgement"));
            seen.insert(id.toText());
        }
        co_await reloadCommittedAuthorization();
        result = rotationCommitResult(c, *a, pending, sourceView);
    }

    // Runs for both forms, so a result built from the journal passes the same comparison as one
    // the server sent in full.
    const JsonValue resources = result.value(kResources);
    if (!resources.isList() || resources.toList().size() != writes.size())
        throw StateError(QStringLiteral("SECURITY: Incomplete rotation response"));
    const JsonValue statement = pending.value(kSigned)[kSigned];
    QSet<QString> seen;
    for (const JsonValue& value : resources.toList()) {
        const JsonValue id = value[kId];
        const JsonValue write = id.isText() ? byId.value(id.toText()) : JsonValue();
        if (!write.isObject() || seen.contains(id.toText()) || !value[kRevision].isInteger()
            || value[kRevision].toInteger() != write[kBaseRevision].integerOr(0) + 1
            || value[kCiphertext] != write[kCiphertext])
            throw StateError(QStringLiteral("SECURITY: Rotation batch result mismatch"));
        // Ties each returned item to the very statement this run signed; the right ciphertext
        // under another proof is not accepted.
        if (value[QStringLiteral("proof")] != statement)
            throw StateError(QStringLiteral("SECURITY: Rotation response does not match the signed batch"));
        seen.insert(id.toText());
    }

    JsonObject& completed = jobMap(job(), kCompleted);
    for (const JsonValue& value : resources.toList()) {
        const QString id = value[kId].toText();
        const JsonObject entry = deepCopy(value).toObject();
        completed.insert(id, entry);
        currentView.insert(id, entry);
        // A repaired item sits at a lower revision than the one known before the repair, so the
        // remembered entry is replaced here directly with the committed one.
        if (sourceView.value(id)[kFloorRepair] == JsonValue(true)) {
            JsonObject remembered = objectOf(a->trust->value(kResources));
            remembered.insert(id, entry);
            a->trust->insert(kResources, remembered);
        }
        // A committed item is not re-keyed again unless its family is re-queued, which clears
        // these caches anyway: keeping them would only make every later save larger.
        removeJobEntry(job(), kPreparedWrites, id);
        removeJobEntry(job(), QStringLiteral("requestSizeCache"), id);
        own.removeAll(id);
    }
    // Taken out only after every item is in the completed map. Until the next save the stored job
    // still shows the batch as pending, and a restart settles it from the journal.
    job().remove(kPending);
    job().remove(QStringLiteral("ancestorRefusals"));
    if (JsonValue* share = job().find(kShare); share && share->isObject())
        share->toObject().insert(QStringLiteral("prepared"), true);
    job().insert(QStringLiteral("completedCount"), qint64(jobMap(job(), kCompleted).size()));
    job().insert(QStringLiteral("lastUpdatedAt"), now());
    unsaved = true;
    // The authorization loaded above already holds this commit: the next batch lists only the
    // grants again.
    committedAuthorization = true;
}

// Withdraws the prepared share and ends this run without finish(). Progress is saved first, so the
// committed batches are stored before the sharing step works on the job.
QCoro::Task<Flow> RotationRun::abandonShare(QString reason)
{
    co_await saveProgress();
    const RotationSharingSteps steps = sharingSteps();
    if (!steps.abandonPreparedShare)
        throw StateError(QString::fromLatin1(kSharingStepsMissing));
    co_await steps.abandonPreparedShare(c, a, job(), code, std::move(reason));
    check();
    rerun = true;
    co_return Flow::EndRun;
}

// Delivers the share this rotation was preparing, once all batches are through. Without a share,
// or with a paused family, it does nothing and the run goes on to its end; with items waiting for
// others it throws, because the share would rest on keys that are still to be replaced.
QCoro::Task<Flow> RotationRun::deliverShare()
{
    if (!paused.isEmpty() || !job().value(kShare).isObject())
        co_return Flow::LeaveBatches;
    if (!waiting.isEmpty())
        throw StateError(QStringLiteral("Some items still require key rotation before sharing."));
    const RotationSharingSteps steps = sharingSteps();
    if (!steps.finishPreparedShare)
        throw StateError(QString::fromLatin1(kSharingStepsMissing));
    std::optional<QString> abandonReason;
    std::optional<RemoteFailure> refusal;
    try {
        co_await steps.finishPreparedShare(c, a, job(), currentView, code);
        check();
    } catch (const PreparedShareUndeliverable& undeliverable) {
        // Both outcomes are only noted here and handled below, where awaiting is possible again.
        abandonReason = undeliverable.reason;
    } catch (const RemoteFailure& failure) {
        refusal = failure;
    }
    if (abandonReason)
        co_return co_await abandonShare(*abandonReason);
    if (!refusal)
        co_return Flow::LeaveBatches;
    const QString shareCode = refusal->code();
    // The new pass begins with requeue(), which moves the exposed families back into the job and
    // counts against its limit, so this cannot repeat without end.
    if (shareCode == QLatin1String("rotation_keys_exposed"))
        co_return Flow::NewPass;
    if (shareCode == QLatin1String("share_history_boundary_required")) {
        co_await reloadAuthorization();
        // The refusal may concern a share that went through earlier. The reloaded authorization
        // tells, and if it was accepted the run continues with a new pass.
        if (steps.preparedShareAccepted && steps.preparedShareAccepted(c, *a))
            co_return Flow::NewPass;
        const JsonValue offer = job().value(QStringLiteral("offer"));
        if (offer.isObject() && offer[kSigned].isText()) {
            const JsonValue revision =
                OrganizationSharing::payload(offer[kSigned].toText()).value(QStringLiteral("data"))[kAuthorityRevision];
            // An offer signed at the current authority revision or later was not refused for being
            // outdated, so the share is abandoned. An older offer gets another chance if there are
            // exposed families to rotate again.
            if (revision.isInteger()
                && revision.toInteger() >= OrganizationAuthority::authorityBase(*a).value(kAuthorityRevision).integerOr(-1))
                co_return co_await abandonShare(shareCode);
        }
        if (co_await requeue())
            co_return Flow::NewPass;
        co_return co_await abandonShare(shareCode);
    }
    // Refusals about the grant, its approval or its recipient, which no further key rotation would
    // change. Codes outside this list end the run and keep the share in the job.
    static const QSet<QString> abandoning{QStringLiteral("invalid_grant_expiry"), QStringLiteral("temporary_access_required"),
                                          QStringLiteral("invalid_owner_approval"), QStringLiteral("owner_approval_required"),
                                          QStringLiteral("recipient_not_member"), QStringLiteral("recipient_not_registered")};
    if (abandoning.contains(shareCode))
        co_return co_await abandonShare(shareCode);
    throw *refusal;
}

// Writes the outcome and turns everything left open into warnings. The status is recorded first,
// because the job itself may be removed a few steps later.
QCoro::Task<> RotationRun::finish()
{
    JsonObject& current = job();
    current.insert(QStringLiteral("state"), paused.isEmpty() && waiting.isEmpty() ? kCompleted : kBlocked);
    current.insert(QStringLiteral("lastUpdatedAt"), now());
    recordRotationStatus(*a, current);

    QStringList warnings;
    const JsonValue cancelled = current.value(QStringLiteral("cancelledShare"));
    if (cancelled.isObject())
        warnings.append(QStringLiteral("The prepared share of item %1 was cancelled because a group above it needed a "
                                       "key repair first. Share the item again once this rotation has completed.")
                            .arg(cancelled[kResourceId].textOr()));
    for (const auto& [id, entry] : objectOf(current.value(kRetrySource))) {
        if (entry[kFloorRepair] == JsonValue(true))
            warnings.append(QStringLiteral("Item %1 was stored behind the committed rotation history and has been "
                                           "re-keyed above it. The server served an older version than the journal "
                                           "proves: review that item's content.")
                                .arg(id));
    }
    warnings.append(waiting);
    const JsonObject errors = objectOf(current.value(kItemErrors));
    for (const QString& id : std::as_const(paused)) {
        const JsonValue sentence = errors.value(id);
        warnings.append(sentence.isText()
                            ? sentence.toText()
                            : QStringLiteral("Item %1 could not be rotated. Use a custodian device that authenticated its "
                                             "latest content before the incident, or resolve the conflicting revision. "
                                             "Encrypted recovery state is preserved.")
                                  .arg(id));
    }
    // The job is removed when no family is paused, even if items are waiting for other custodians:
    // those live on as warnings, and entry() makes a new job when rotation is still required. With
    // a paused family the job stays, along with its prepared and retained writes.
    if (paused.isEmpty())
        a->trust->remove(kRotation);
    else
        current.insert(QStringLiteral("failed"), JsonArray(paused.cbegin(), paused.cend()));
    replaceRotationWarnings(*a, warnings);
    co_await save();
}

// Stores the failure in the job, releases the busy flag and rethrows. A job that is already gone,
// for example when the vault load after finish() fails, is not recreated.
QCoro::Task<> RotationRun::failureEnd(std::exception_ptr failure)
{
    // A lock wins: the job keeps the state it had.
    try {
        check();
    } catch (...) {
        // The flag is touched only if this workspace is still the one held, since after a lock it
        // may belong to something else.
        if (holdsWorkspace(c, a))
            a->setVaultBusy(false);
        throw;
    }
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        text = errorText(error);
    } catch (...) {
    }
    std::exception_ptr saveFailure;
    try {
        if (JsonObject* current = rotationJob(*a)) {
            current->insert(QStringLiteral("state"), kFailed);
            current->insert(QStringLiteral("lastError"), text);
            current->insert(QStringLiteral("lastUpdatedAt"), now());
            // Saves directly and not through save(), whose check could replace the failure being
            // reported. An error of the save itself is kept, so the flag is still released, and it
            // is then thrown in place of the first failure.
            co_await OrganizationTrust::saveTrust(c, a);
        }
    } catch (...) {
        saveFailure = std::current_exception();
    }
    if (holdsWorkspace(c, a))
        a->setVaultBusy(false);
    std::rethrow_exception(saveFailure ? saveFailure : failure);
}

QCoro::Task<> RotationRun::run()
{
    // Failures in here go straight to the caller: the busy flag is not yet set and the job is not
    // marked as failed, since no attempt has begun.
    if (!co_await entry())
        co_return;

    a->setVaultBusy(true);
    std::exception_ptr failure;
    try {
        JsonObject& current = job();
        // Starting a run counts as resuming, so an earlier pause is lifted. The counted attempt
        // and the new state are saved before the first pass, and a run cut off later is still on
        // record.
        current.remove(kBackgroundPaused);
        current.insert(QStringLiteral("state"), kRotating);
        current.insert(QStringLiteral("attempts"), current.value(QStringLiteral("attempts")).integerOr(0) + 1);
        const QString started = now();
        current.insert(QStringLiteral("lastStartedAt"), started);
        current.insert(QStringLiteral("lastUpdatedAt"), started);
        current.remove(QStringLiteral("lastError"));
        co_await save();

        bool ended = false;
        for (;;) {
            co_await beginPass();
            Flow flow = co_await batches();
            // The last batch has no successor whose signing would store its bookkeeping, so it is
            // saved here before the run goes on.
            co_await saveProgress();
            if (flow == Flow::NewPass)
                continue;
            if (flow == Flow::EndRun) {
                ended = true;
                break;
            }
            flow = co_await deliverShare();
            if (flow == Flow::NewPass)
                continue;
            if (flow == Flow::EndRun) {
                ended = true;
                break;
            }
            // Families finished early may have been exposed while later ones were being rotated.
            // They are judged once more on a fresh authorization before the job may be closed.
            co_await reloadAuthorization();
            if (co_await requeue()) {
                paused.clear();
                continue;
            }
            break;
        }
        if (!ended)
            co_await finish();

        // Released before the vault is loaded again, which matches entry(), where that load also
        // runs without the flag.
        a->setVaultBusy(false);
        co_await OrganizationVault::loadVault(c, a);
        check();
        // The trust is tested because the awaited load may have left none. The warnings are read
        // from it, not from the job, which finish() may have removed.
        for (const JsonValue& warning : listOf(a->trust ? a->trust->value(kRotationWarnings) : JsonValue())) {
            if (warning.isText())
                a->notices.append(warning.toText());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await failureEnd(failure);
    // A new object is made for the second run, so the generations, counters and waiting list start
    // afresh.
    if (rerun)
        co_await rotateSharedKeys(c, a, code);
}

}  // namespace

// The run object lives in this coroutine's frame for as long as the task does. The connections and
// the access are not copied, so the caller must keep both alive until the task is done.
QCoro::Task<> OrganizationRotation::rotateSharedKeys(OrganizationConnections& connections, OrganizationAccess* access,
                                                     std::optional<QString> code)
{
    RotationRun run(connections, access, std::move(code));
    co_await run.run();
}

}  // namespace quorvane
