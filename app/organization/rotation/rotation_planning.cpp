/*
 * Plans a forced rotation job for one subtree and answers whether a resource can or must be
 * re-keyed, and to which epoch. `prepareRotation` loads the trust document, stops at an existing
 * job, loads the authorization and hands over to `planRotation`, which checks the subtree, writes
 * the job into the trust document and saves it. Both note the lock and workspace generations
 * before their first wait and check them again before going on with the workspace's data. Pruning
 * and the job's source share one merged view of recorded and loaded resources. The remaining
 * functions are tests that wait for nothing and change no document.
 */
#include "app/organization/rotation/rotation_planning.h"

#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rules/author_rights.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "app/organization/rules/grant_validity.h"
#include "app/organization/rules/organization_security.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/rules/resource_creations.h"
#include "base/errors.h"

#include <QUrl>

namespace quorvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kParentId = QStringLiteral("parentId");
const QString kRestricted = QStringLiteral("restricted");
const QString kDeleted = QStringLiteral("deleted");
const QString kEpoch = QStringLiteral("epoch");
const QString kRevision = QStringLiteral("revision");
const QString kResources = QStringLiteral("resources");

OrganizationRotation::RotationSharingSteps defaultSteps()
{
    OrganizationRotation::RotationSharingSteps steps;
    steps.requireCompletedSharePreparation = [](OrganizationConnections& connections, OrganizationAccess* access,
                                                const JsonObject& resource, const JsonObject& resources,
                                                std::optional<QString> preparingShareId) {
        return OrganizationVault::requireCompletedSharePreparation(connections, access, resource, resources,
                                                                   std::move(preparingShareId));
    };
    steps.reconcileExposedRotationShare = [](OrganizationConnections& connections, OrganizationAccess* access) {
        return OrganizationSharing::reconcileExposedRotationShare(connections, access);
    };
    // The job argument goes unused in this step and in the abandoning one: the sharing operations
    // receive only the workspace. A replacement installed through `setSharingSteps` does get the
    // job.
    steps.finishPreparedShare = [](OrganizationConnections& connections, OrganizationAccess* access, JsonObject,
                                   JsonObject view, std::optional<QString> code) {
        return OrganizationSharing::finishPreparedShare(connections, access, std::move(view), std::move(code));
    };
    steps.abandonPreparedShare = [](OrganizationConnections& connections, OrganizationAccess* access, JsonObject,
                                    std::optional<QString> code, QString reason) {
        return OrganizationSharing::abandonPreparedShare(connections, access, std::move(code), std::move(reason));
    };
    // Both act on the workspace's job itself, which the run hands them: the committed test may
    // mark its share, the accepted test may replace its offer.
    steps.preparedShareCommitted = [](OrganizationConnections&, OrganizationAccess& access, const JsonObject&) {
        // Without a prepared share's job the answer is false, here and in the accepted test.
        JsonObject* job = OrganizationSharing::preparedShareJob(access);
        return job && OrganizationSharing::preparedShareCommitted(access, *job);
    };
    steps.preparedShareAccepted = [](OrganizationConnections&, OrganizationAccess& access) {
        JsonObject* job = OrganizationSharing::preparedShareJob(access);
        return job && OrganizationSharing::preparedShareAccepted(access, *job);
    };
    return steps;
}

// Built on the first call and shared by the whole program. `setSharingSteps` replaces the whole
// set, so a member left empty there becomes a missing step instead of falling back to its default.
OrganizationRotation::RotationSharingSteps& installedSteps()
{
    static OrganizationRotation::RotationSharingSteps steps = defaultSteps();
    return steps;
}

// A copy through the JSON text, so that no storage is shared with the original.
JsonValue deepCopy(const JsonValue& value) { return strictJsonDecode(jsonEncode(value)); }

// The record's map entries that carry an "id", overlaid by the loaded resources.
JsonObject mergedView(const OrganizationAccess& access)
{
    JsonObject view;
    const JsonValue record = access.trust ? access.trust->value(kResources) : JsonValue();
    for (const auto& [id, entry] : record.isObject() ? record.toObject() : JsonObject()) {
        if (entry.isObject() && entry.toObject().contains(kId))
            view.insert(id, entry);
    }
    for (const auto& [id, resource] : access.resources)
        view.insert(id, resource);
    return view;
}

// The wrapping boundary of `id` in `resources`.
QString boundaryOf(const JsonObject& resources, const QString& id)
{
    // The walk climbs while the current resource is unrestricted and its parent is in the map. For
    // an item in a plain folder inside a restricted group, the group is the boundary, and it is
    // its own boundary too. An id that is not in the map is returned as it is. The set of seen ids
    // turns a parent cycle into an error instead of an endless loop.
    QSet<QString> seen;
    QString current = id;
    for (;;) {
        if (seen.contains(current))
            throw StateError(QStringLiteral("Invalid rotation hierarchy"));
        seen.insert(current);
        const JsonValue resource = resources.value(current);
        const JsonValue parent = resource[kParentId];
        if (!resource.isObject() || resource[kRestricted] == JsonValue(true) || !parent.isText()
            || !resources.contains(parent.toText()))
            return current;
        current = parent.toText();
    }
}

// Whether the loaded resource `id` belongs to the subtree of `rootId` as a target.
bool inSubtree(const JsonObject& resources, const QString& id, const QString& rootId)
{
    QSet<QString> seen;
    QString current = id;
    for (;;) {
        // The root is compared before the restricted flag is read, so a restricted root still
        // belongs to its own subtree. A restricted resource below it ends the walk, which leaves
        // out that resource and what inherits through it: with B under restricted A under root R,
        // neither A nor B is a target. Unlike `boundaryOf`, a parent cycle gives false here and
        // does not throw.
        if (current == rootId)
            return true;
        if (seen.contains(current))
            return false;
        seen.insert(current);
        const JsonValue resource = resources.value(current);
        const JsonValue parent = resource[kParentId];
        if (!parent.isText() || resource[kRestricted] == JsonValue(true) || !resources.contains(parent.toText()))
            return false;
        current = parent.toText();
    }
}

// The ids of the resource's ancestor list, root first.
QStringList ancestorIds(const JsonObject& resources, const JsonObject& resource)
{
    QStringList ids;
    for (const JsonValue& ancestor : OrganizationVault::ancestors(resources, resource))
        ids.append(ancestor[kId].textOr());
    return ids;
}

}  // namespace

void OrganizationRotation::setSharingSteps(RotationSharingSteps steps) { installedSteps() = std::move(steps); }

const OrganizationRotation::RotationSharingSteps& OrganizationRotation::sharingSteps() { return installedSteps(); }

QCoro::Task<> OrganizationRotation::prepareRotation(OrganizationConnections& connections, OrganizationAccess* access,
                                                    QString rootId, std::optional<JsonObject> share)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    co_await OrganizationTrust::loadTrust(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    // The job is part of the trust document, so this test can only follow its loading. A job
    // without a share ends the call even when it was planned for another root: `rootId` is not
    // added to it.
    if (const JsonObject* job = rotationJob(*access)) {
        if (job->contains(QStringLiteral("share")))
            throw StateError(
                QStringLiteral("Finish the prepared share before changing access or starting another rotation."));
        co_return;
    }
    co_await OrganizationTrust::loadAuthorization(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    co_await planRotation(connections, access, std::move(rootId), std::move(share));
}

QCoro::Task<> OrganizationRotation::planRotation(OrganizationConnections& connections, OrganizationAccess* access,
                                                 QString rootId, std::optional<JsonObject> share)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    // A copy, because the installed set may be replaced while this coroutine waits.
    const RotationSharingSteps steps = sharingSteps();
    if (!steps.requireCompletedSharePreparation)
        throw StateError(QString::fromLatin1(kSharingStepsMissing));
    // Before the vault is loaded, absence from the loaded resources says nothing about an entry,
    // and pruning could drop entries that are merely not loaded yet.
    if (access->vaultLoaded)
        pruneUnrotatableResources(connections, *access);

    if (share) {
        // A member of the shared subtree that this client cannot see would keep the old key.
        for (const QString& id : access->creations.keys()) {
            const JsonValue recorded = access->trust->value(kResources)[id];
            // Only covered members that are neither loaded nor already recorded as deleted cost a
            // request to the server.
            if (!OrganizationSecurity::recoveryCovers(*access, rootId, id) || access->resources.contains(id)
                || recorded[kDeleted] == JsonValue(true))
                continue;
            // Encoded so that a slash or question mark in an id stays inside this one path
            // segment.
            const QString path = QStringLiteral("/v1/resources/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
            const JsonObject reply = co_await connections.request(access, path);
            guardWorkspace(connections, access, lockGeneration, generation);
            const JsonValue served = reply.value(QStringLiteral("resource"));
            if (!served.isObject())
                throw TypeError(QStringLiteral("The server answered no resource"));
            // Another item's deleted revision, however well signed, says nothing about this one.
            if (served[kId] != JsonValue(id))
                throw StateError(QStringLiteral("Invalid organization revision"));
            // The revision is verified before its deleted mark is read, so an answer that fails
            // verification cannot excuse a hidden member.
            co_await OrganizationVault::verifyResource(connections, access, served.toObject(), true);
            guardWorkspace(connections, access, lockGeneration, generation);
            if (served[kDeleted] != JsonValue(true))
                throw StateError(QStringLiteral(
                    "Load every inheriting item before sharing this group. A hidden item cannot be rotated safely."));
            // Read again after the waits, so that entries recorded meanwhile are kept. The stored
            // deletion also spares the next planning this request, through the recorded test
            // above.
            JsonObject record = access->trust->value(kResources).toObject();
            record.insert(id, served);
            access->trust->insert(kResources, record);
        }
    }

    // Copied first: the loaded resources may be replaced while a check waits.
    const JsonObject loaded = access->resources;
    for (const auto& [id, resource] : loaded) {
        // Membership follows the vault's ancestor list here, not `inSubtree`, which picks the
        // targets further down; the two sets need not be the same.
        if (id != rootId && !ancestorIds(loaded, resource.toObject()).contains(rootId))
            continue;
        // No share id is passed, so no preparation is exempt, not even when this job is planned
        // for a share.
        co_await steps.requireCompletedSharePreparation(connections, access, resource.toObject(), loaded, std::nullopt);
        guardWorkspace(connections, access, lockGeneration, generation);
    }

    // Nothing waits between here and the save, so the targets, the source view and the grants all
    // describe the same moment. Targets are taken from the loaded resources alone.
    JsonArray targets;
    for (const auto& [id, resource] : access->resources) {
        if (inSubtree(access->resources, id, rootId))
            targets.append(id);
    }
    // The source holds the whole merged view, not just the subtree, and is detached together with
    // the grants, so later changes to the loaded data do not alter what the job was planned on.
    JsonObject job{{QStringLiteral("source"), deepCopy(mergedView(*access))},
                   {QStringLiteral("completed"), JsonObject()},
                   {QStringLiteral("sourceGrants"), deepCopy(access->grants)},
                   {QStringLiteral("force"), true}};
    // The member is left out when there is no share, because `prepareRotation` tests for its
    // presence: even a null value would make it refuse.
    if (share)
        job.insert(QStringLiteral("share"), *share);
    job.insert(QStringLiteral("targets"), targets);
    access->trust->insert(kRotation, job);
    co_await OrganizationTrust::saveTrust(connections, access);
}

void OrganizationRotation::pruneUnrotatableResources(OrganizationConnections& connections, OrganizationAccess& access)
{
    if (!access.trust || !access.trust->value(kResources).isObject())
        return;
    // Taken once, before anything is removed, so each entry is judged against the full record and
    // the outcome does not depend on the order of the loop.
    const JsonObject view = mergedView(access);
    JsonObject record = access.trust->value(kResources).toObject();
    for (const QString& id : record.keys()) {
        const JsonValue entry = record.value(id);
        if (!entry.isObject() || !entry.toObject().contains(kId))
            continue;
        const QString resourceId = entry[kId].textOr();
        // An entry goes only when all three tests fail. The two lookups use the entry's own id,
        // while the removal below uses the key it is stored under.
        if (access.resources.contains(resourceId) || access.creations.contains(resourceId)
            || rotationActionable(connections, access, entry.toObject(), view))
            continue;
        record.remove(id);
    }
    access.trust->insert(kResources, record);
}

bool OrganizationRotation::rotationActionable(OrganizationConnections& connections, OrganizationAccess& access,
                                              const JsonObject& resource, const JsonObject& resources,
                                              std::optional<JsonArray> grants)
{
    const QString id = resource.value(kId).textOr();
    // Custody is enough by itself; the grants are searched only when this identity is not the
    // custodian.
    if (OrganizationSecurity::currentCustodian(access, id) == OrganizationSharing::identityId(connections, access))
        return true;
    return OrganizationSecurity::recoveryGrantFor(connections, access, resource, resources, std::move(grants))
        .has_value();
}

bool OrganizationRotation::rotationRequiredNow(OrganizationConnections& connections, OrganizationAccess& access,
                                               const JsonObject& resource)
{
    // An exposed key decides at once. The exceptions below concern only the writer's rights and
    // cannot outweigh it.
    if (OrganizationSecurity::requiresSecurityRotation(connections, access, resource))
        return true;
    const QString id = resource.value(kId).textOr();
    const QString proof = resource.value(QStringLiteral("proof")).textOr();
    JsonObject claims = OrganizationSharing::payload(proof);
    const JsonValue operation = claims.value(QStringLiteral("op"));
    // A base revision of 0 marks the write that created the resource. If its creator no longer has
    // the creation right, this does not yet mean a rotation: the check falls through to the
    // ordinary write right at the end.
    if (operation == JsonValue("resource.write")
        && claims.value(QStringLiteral("data"))[QStringLiteral("baseRevision")] == JsonValue(0)) {
        // The decoded claims do not include the text they came from, so it is added for the
        // creation check.
        claims.insert(QStringLiteral("_proof"), proof);
        if (OrganizationTrust::currentCreationRight(connections, access, claims))
            return false;
    }
    const QString issuer = claims.value(QStringLiteral("iss")).textOr();
    // The custodian is looked up for the resource's own epoch, not for today. If A rotated to
    // epoch 4 and custody has since passed to B, A's rotation at epoch 4 still stands without A
    // having the write right.
    if (operation == JsonValue("keys.rotate")
        && OrganizationSecurity::custodianAtEpoch(access, id, resource.value(kEpoch).integerOr(0)) == issuer)
        return false;
    return !OrganizationTrust::authorRights(connections, access, issuer, id).contains(QStringLiteral("write"));
}

bool OrganizationRotation::rotationRelated(const JsonObject& resources, const QString& first, const QString& second)
{
    // A restricted group and an item that inherits from it share a boundary, so they are related;
    // a restricted child of that group is its own boundary and is not.
    return boundaryOf(resources, first) == boundaryOf(resources, second);
}

qint64 OrganizationRotation::rotationEpoch(const OrganizationAccess& access, const JsonObject& resource)
{
    const qint64 epoch = resource.value(kEpoch).integerOr(0);
    const std::optional<JsonObject> floor =
        OrganizationAuthority::journalEpochFloor(access, resource.value(kId).textOr());
    // With epoch 3 and a floor of 5 the result is 6, with epoch 7 and the same floor it is 8, and
    // with epoch 3 and no floor it is 4. Going by the resource's epoch alone could reuse an epoch
    // the journal already has.
    return (floor ? std::max(epoch, floor->value(kEpoch).toInteger()) : epoch) + 1;
}

bool OrganizationRotation::belowRotationFloor(const OrganizationAccess& access, const JsonObject& resource)
{
    const std::optional<JsonObject> floor =
        OrganizationAuthority::journalEpochFloor(access, resource.value(kId).textOr());
    if (!floor)
        return false;
    const qint64 epoch = resource.value(kEpoch).integerOr(0);
    const qint64 floorEpoch = floor->value(kEpoch).toInteger();
    // The revision counts only when the epochs are equal. Against a floor of epoch 5, revision 9,
    // a resource at epoch 4, revision 20 is below and one at epoch 6, revision 1 is not; a
    // resource exactly at the floor is not below it.
    return epoch < floorEpoch
        || (epoch == floorEpoch && resource.value(kRevision).integerOr(0) < floor->value(kRevision).toInteger());
}

std::function<bool(const JsonObject&)> OrganizationRotation::behindRotationFloor(const OrganizationAccess& access)
{
    // The floor is looked up on each call, so the test follows later changes of the journal, and
    // `access` must outlive the returned function.
    return [&access](const JsonObject& resource) {
        if (resource.value(QStringLiteral("floorRepair")) == JsonValue(true))
            return false;
        const std::optional<JsonObject> floor =
            OrganizationAuthority::journalEpochFloor(access, resource.value(kId).textOr());
        // Epoch and revision are compared independently, unlike in `belowRotationFloor`: a
        // resource at epoch 6, revision 1 is behind a floor of epoch 5, revision 9, because its
        // revision is lower. Without a floor nothing is behind.
        return floor
            && (floor->value(kEpoch).toInteger() > resource.value(kEpoch).integerOr(0)
                || floor->value(kRevision).toInteger() > resource.value(kRevision).integerOr(0));
    };
}

}  // namespace quorvane
