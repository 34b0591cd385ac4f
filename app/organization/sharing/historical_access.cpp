// OrganizationHistory, opening an item's key tree with the historical fallback: the parent
// revisions of the wrapping family are looked up locally first (the loaded resources, the
// rotation job) and fetched from the server only when neither holds the signed one, and every
// one is verified before its envelope is used. Interface thread only.

#include "app/organization/sharing/historical_access.h"

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/server_resources.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "app/organization/rules/historical_key_access.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/rules/organization_security.h"
#include "app/organization/sharing/share_bindings.h"

#include "base/secure_wipe.h"

#include <QSet>
#include <QUrl>

namespace quorvane {

namespace {

using namespace ServerResource;

// The resource and its parent groups hold at most this many distinct ids.
constexpr qsizetype kMaxFamily = 64;

// Anything that is not an object reads as an empty map, so callers can loop over it or look up
// keys without a test of their own. A missing field then simply finds nothing.
JsonObject mapOr(const JsonValue& value)
{
    return value.isObject() ? value.toObject() : JsonObject();
}

// Whether `candidate` is exactly the parent revision the signed descriptor names.
bool matches(const JsonValue& candidate, const JsonObject& descriptor)
{
    if (!candidate.isObject())
        return false;
    // Id and revision alone would not do: the ciphertext and proof must be the signed ones too, so
    // a copy with the right number but other content is passed over. A candidate marked deleted
    // fails even when the four fields agree.
    for (const QString& key : {kId, kRevision, kCiphertext, kProof})
        if (candidate[key] != descriptor.value(key))
            return false;
    return candidate[kDeleted] != JsonValue(true);
}

// The matching parent revision the rotation job holds, first match in the job's order.
std::optional<JsonObject> jobRevision(const OrganizationAccess& access, const JsonObject& descriptor)
{
    // Without a trust document there is no rotation job to search, and the caller goes on to the
    // server.
    if (!access.trust)
        return std::nullopt;
    const JsonValue rotation = access.trust->value(QStringLiteral("rotation"));
    // A part of the job that is absent or no object counts as empty. The entry's key is ignored,
    // since matches compares the id inside the candidate.
    for (const char* part : {"source", "retrySource", "completed", "retainedResources"})
        for (const auto& [key, candidate] : mapOr(rotation[QString::fromLatin1(part)]))
            if (matches(candidate, descriptor))
                return candidate.toObject();
    return std::nullopt;
}

// Builds the "tree_open" request and sends it, or answers from the remembered trees when
// `remembered` is set. `resource`, `resources` and `epochEnvelope` are references, so the caller
// must keep them alive until the reply is there; both callers await the call directly.
QCoro::Task<JsonObject> sendTreeOpen(OrganizationConnections& connections, OrganizationAccess* access,
                                     const JsonObject& resource, const JsonObject& resources,
                                     const JsonObject& epochEnvelope, JsonValue shared, bool remembered)
{
    const QString id = resource.value(kId).textOr();
    JsonObject request{{QStringLiteral("op"), QStringLiteral("tree_open")},
                       {QStringLiteral("scope"), access->key()},
                       {kId, resource.value(kId)},
                       {QStringLiteral("ancestors"), OrganizationVault::ancestors(resources, resource, access)},
                       {QStringLiteral("envelope"), OrganizationVault::envelope(resource, access)},
                       {QStringLiteral("epochEnvelope"), epochEnvelope},
                       {QStringLiteral("access"), std::move(shared)}};
    // The library's reply depends on nothing but the request and the identity it holds for the
    // session: the very same request again (same envelope, ancestors, epoch envelope and shared
    // access, compared entry for entry, each text to the last character) opens to the very same
    // plaintext. Anything else is opened afresh. Comparing the requests costs far less than
    // encoding and digesting every one of them.
    if (remembered) {
        const auto known = access->openedTrees.constFind(id);
        if (known != access->openedTrees.cend() && known->request == request)
            co_return known->reply;
    }
    // The request is moved into the call below, so the copy to remember it by has to be taken
    // before. Without `remembered` no copy is made.
    JsonObject sent = remembered ? request : JsonObject();
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    JsonObject reply = co_await connections.store().security().call(std::move(request));
    // The wait may have outlived the workspace or the session. holdsWorkspace comes first because
    // `access` must not be read once the workspace is gone; after that, unchanged generations show
    // that no lock or new session came between. Otherwise the reply is returned but not
    // remembered.
    if (remembered && holdsWorkspace(connections, access) && connections.lockGeneration() == lockGeneration
        && access->generation == generation) {
        auto& entry = access->openedTrees[id];
        // The entry may hold an earlier plaintext for this item. It is wiped before the
        // assignment, which would otherwise release it without clearing.
        wipe(entry.reply);
        entry = OrganizationAccess::OpenedTree{std::move(sent), reply};
    }
    co_return reply;
}

// No access becomes a null value, which is what the request then carries and what
// finishResourceTree tests before it looks for a recovery access.
JsonValue accessValue(const std::optional<JsonObject>& access)
{
    return access ? JsonValue(*access) : JsonValue();
}

}  // namespace

QCoro::Task<JsonObject> OrganizationHistory::openResourceTree(OrganizationConnections& connections,
                                                              OrganizationAccess* access, JsonObject resource,
                                                              std::shared_ptr<const JsonObject> loaded,
                                                              std::optional<JsonArray> grants)
{
    // The first attempt gets copies because the second step needs the same arguments again; that
    // step then takes them by move. Trees opened this way are not remembered.
    CurrentTreeOpening first = co_await openCurrentTree(connections, access, resource, loaded, grants, false);
    co_return co_await finishResourceTree(connections, access, std::move(resource), std::move(loaded),
                                          std::move(grants), std::move(first));
}

QCoro::Task<OrganizationHistory::CurrentTreeOpening>
OrganizationHistory::openCurrentTree(OrganizationConnections& connections, OrganizationAccess* access,
                                     JsonObject resource, std::shared_ptr<const JsonObject> loaded,
                                     std::optional<JsonArray> grants, bool remembered)
{
    // The reference stays valid across the waits because `loaded`, a shared pointer held by value,
    // keeps the map alive.
    const JsonObject& resources = *loaded;
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    CurrentTreeOpening opening;
    // This stands outside the try block on purpose: a failure of the epoch envelope goes straight
    // to the caller and never starts the historical fallback, which reuses the envelope.
    opening.epochEnvelope = co_await OrganizationVault::verifiedEpochEnvelope(connections, access, resource);
    try {
        // The workspace is checked after the wait and before sharedAccess reads it. Being inside
        // the try block, a failure of this guard is stored like a failed opening instead of being
        // thrown here.
        guardWorkspace(connections, access, lockGeneration, generation);
        JsonValue shared = accessValue(OrganizationSharing::sharedAccess(connections, *access, resource, resources, grants));
        opening.reply = co_await sendTreeOpen(connections, access, resource, resources, opening.epochEnvelope,
                                              std::move(shared), remembered);
    } catch (...) {
        // The failure is kept, not judged. finishResourceTree decides later whether the historical
        // family can replace the attempt or the same exception is thrown again.
        opening.failure = std::current_exception();
    }
    co_return opening;
}

QCoro::Task<JsonObject> OrganizationHistory::finishResourceTree(OrganizationConnections& connections,
                                                                OrganizationAccess* access, JsonObject resource,
                                                                std::shared_ptr<const JsonObject> loaded,
                                                                std::optional<JsonArray> grants,
                                                                CurrentTreeOpening first)
{
    // A successful first attempt returns without a guard or another request.
    if (first.reply)
        co_return std::move(*first.reply);
    const JsonObject& resources = *loaded;
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    guardWorkspace(connections, access, lockGeneration, generation);
    // When the family cannot be recovered, the caller sees the original exception, not one about
    // the fallback.
    if (!canRecoverHistoricalFamily(connections, *access, resource, resources))
        std::rethrow_exception(first.failure);
    const JsonObject historical = co_await historicalWrappingResources(connections, access, resource, resources);
    guardWorkspace(connections, access, lockGeneration, generation);
    // The shared access is worked out again, this time against the historical parents, since the
    // first attempt used the current ones. A recovery grant is tried when that gives none.
    JsonValue shared = accessValue(OrganizationSharing::sharedAccess(connections, *access, resource, historical, grants));
    if (shared.isNull()) {
        const std::optional<JsonObject> recovery =
            co_await historicalRecoveryAccess(connections, access, resource, historical);
        guardWorkspace(connections, access, lockGeneration, generation);
        shared = accessValue(recovery);
    }
    // The epoch envelope is the one verified in the first attempt. The reply is not remembered, so
    // a tree opened through historical parents leaves openedTrees untouched.
    JsonObject reply = co_await sendTreeOpen(connections, access, resource, historical, first.epochEnvelope,
                                             std::move(shared), false);
    guardWorkspace(connections, access, lockGeneration, generation);
    co_return reply;
}

// Walks from the resource towards the root. At each step the signed history names the parent
// revision the node's key was wrapped under, that revision is found and verified, and it becomes
// the next node. The following parent is thus derived from the historical revision, not from the
// currently loaded group.
QCoro::Task<JsonObject> OrganizationHistory::historicalWrappingResources(OrganizationConnections& connections,
                                                                         OrganizationAccess* access,
                                                                         JsonObject resource, JsonObject resources)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    JsonObject family = resources;
    // The resource's own id is counted from the start, so a parent chain leading back to the
    // resource is caught as a repeat. It also makes the limit of 64 ids mean 63 parents.
    QSet<QString> seen{resource.value(kId).textOr()};
    JsonObject node = resource;
    // The walk ends at a node without a parent or at a restricted one, whose parents are then left
    // as they were loaded.
    while (!node.value(kParentId).isNull() && node.value(kRestricted) != JsonValue(true)) {
        const JsonObject descriptor = historicalWrappingParent(*access, node);
        const QString parentId = descriptor.value(kId).textOr();
        if (seen.contains(parentId))
            throw StateError(QStringLiteral("Invalid recovery wrapping hierarchy"));
        seen.insert(parentId);
        if (seen.size() > kMaxFamily)
            throw StateError(QStringLiteral("Invalid recovery wrapping hierarchy"));

        JsonObject parent;
        // The cheapest source comes first: the loaded map, then the rotation job, then a request.
        // A loaded parent that has since moved to another revision does not match and falls
        // through to the next source.
        if (matches(family.value(parentId), descriptor)) {
            parent = family.value(parentId).toObject();
        } else if (std::optional<JsonObject> held = jobRevision(*access, descriptor)) {
            parent = std::move(*held);
        } else {
            // The id is percent-encoded because it becomes one segment of the path; a slash inside
            // it would otherwise split the path.
            const QString path = QStringLiteral("/v1/resources/") + QString::fromLatin1(QUrl::toPercentEncoding(parentId))
                + QStringLiteral("/revisions/") + QString::number(descriptor.value(kRevision).toInteger());
            std::optional<int> refusal;
            try {
                const JsonObject answer = co_await connections.request(access, path);
                parent = mapOr(answer.value(QStringLiteral("resource")));
            } catch (const RemoteFailure& failure) {
                // Statuses 404 and 410 mean the revision is not available there, and the walk can
                // go on. Other failures say nothing about the revision and pass through.
                if (failure.status() != 404 && failure.status() != 410)
                    throw;
                refusal = failure.status();
            }
            // The guard runs after an answer and after a tolerated refusal alike, before the
            // workspace is used again.
            guardWorkspace(connections, access, lockGeneration, generation);
            // The revision is gone from the server: the signed descriptor stands for it and is
            // judged like any served revision.
            if (refusal)
                parent = descriptor;
        }
        // This check covers all sources. An answer without a resource object became an empty map
        // and fails here. A descriptor standing in for its revision agrees with itself in the four
        // fields, but is still refused when it is marked deleted.
        if (!matches(parent, descriptor))
            throw StateError(QStringLiteral("SECURITY: Historical parent does not match its signed epoch"));
        co_await OrganizationVault::verifyResource(connections, access, parent, true, true);
        guardWorkspace(connections, access, lockGeneration, generation);
        // The verified revision replaces the loaded one in the copy only; the caller's map keeps
        // its current parents.
        family.insert(parentId, parent);
        node = std::move(parent);
    }
    co_return family;
}

// Searches the grant history for a recovery grant to this identity that covers the resource,
// brings its offer up to the epoch of the historical group, and has the native library accept it.
// The first grant that qualifies in map order wins.
QCoro::Task<std::optional<JsonObject>> OrganizationHistory::historicalRecoveryAccess(OrganizationConnections& connections,
                                                                                     OrganizationAccess* access,
                                                                                     JsonObject resource,
                                                                                     JsonObject historical)
{
    const QString self = OrganizationSharing::identityId(connections, *access);
    if (!OrganizationSecurity::activeOrganizationMember(*access, self) || !access->trust)
        co_return std::nullopt;
    const QString resourceId = resource.value(kId).textOr();
    std::optional<JsonObject> chosen;
    for (const auto& [grantId, offer] : mapOr(access->trust->value(QStringLiteral("grantHistory")))) {
        const JsonObject data = mapOr(offer[QStringLiteral("data")]);
        const JsonValue grantResourceId = data.value(QStringLiteral("resourceId"));
        const JsonValue rights = data.value(QStringLiteral("rights"));
        // The grant must be addressed to this identity, carry the "recovery" right, sit on a
        // resource present in the historical map, and cover the requested item. A malformed entry
        // is skipped and does not end the search.
        if (data.value(QStringLiteral("recipientId")) != JsonValue(self) || !grantResourceId.isText()
            || !historical.value(grantResourceId.toText()).isObject() || !rights.isList()
            || !rights.toList().contains(JsonValue("recovery"))
            || !OrganizationSecurity::recoveryCovers(*access, grantResourceId.toText(), resourceId))
            continue;
        JsonObject grant = data;
        // The signed data does not supply the sender here; it is taken from the issuer of the
        // statement.
        grant.insert(QStringLiteral("senderId"), offer[QStringLiteral("iss")]);
        const JsonObject grantResource = historical.value(grantResourceId.toText()).toObject();
        // Equal epochs mean the offer already fits the historical key and can be used as signed.
        if (grant.value(kEpoch) == grantResource.value(kEpoch)) {
            chosen = std::move(grant);
            break;
        }
        // An older grant counts only when the rotation that set the resource's epoch re-wrapped
        // the key for it.
        const std::optional<JsonObject> action = OrganizationSecurity::resourceEpochAction(*access, grantResource);
        // For a grant from epoch 2 on a group now at epoch 4, the envelope is the one filed under
        // the grant's id in the action that set epoch 4. Without a text there, the search moves on
        // to the next grant.
        const JsonValue envelope =
            action ? action->value(QStringLiteral("data"))[QStringLiteral("envelopes")][grant.value(kId).textOr()] : JsonValue();
        if (!envelope.isText())
            continue;
        grant.insert(QStringLiteral("offer"), envelope);
        // Offer and epoch have to change together, because the binding below is computed from the
        // grant as it then stands.
        grant.insert(kEpoch, grantResource.value(kEpoch));
        chosen = std::move(grant);
        break;
    }
    if (!chosen)
        co_return std::nullopt;
    const JsonObject binding = OrganizationSharing::shareBinding(*access, *chosen);
    JsonObject request{{QStringLiteral("op"), QStringLiteral("share_accept")},
                       {QStringLiteral("binding"), binding},
                       {QStringLiteral("offer"), OrganizationSharing::decoded(chosen->value(QStringLiteral("offer")).textOr())}};
    // The workspace is not read after this wait; finishResourceTree runs the guard before it uses
    // the result.
    const JsonObject envelope = co_await connections.store().security().call(std::move(request));
    co_return JsonObject{{QStringLiteral("binding"), binding}, {QStringLiteral("envelope"), envelope}};
}

}  // namespace quorvane
