#pragma once
// OrganizationHistory, opening an item's key tree: the current tree first and, when that fails
// and this identity may recover the item, the historical wrapping family (the parent groups as
// each stood when its child's key epoch was set, taken only from signed history) with this
// identity's shared access or a recovery access derived from a recovery grant. Nothing is kept:
// the family and the recovery access live for one open. Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationHistory {

// The "tree_open" reply of `resource` opened through its ancestors in `resources` (item id to
// verified server resource; shared, as a load opens every item against the same map) with this
// identity's shared access (from `grants`, default the workspace's), or through its historical
// family when that fails and the family may be recovered. A first failure that cannot be
// recovered passes on; a lock during the fallback fails with the workspace guard's sentence.
// After a successful first attempt the caller runs its guard. `access` is not owned.
QCoro::Task<JsonObject> openResourceTree(OrganizationConnections& connections, OrganizationAccess* access,
                                         JsonObject resource, std::shared_ptr<const JsonObject> resources,
                                         std::optional<JsonArray> grants = std::nullopt);

// The first attempt of `openResourceTree`, on its own so that a load can send the attempts of
// the next items while it judges this one: the verified epoch envelope (its failure passes on)
// and either the reply of the current tree or the failure the fallback starts from. Reads the
// workspace and writes nothing but the memories of verified statements and, with
// `remembered`, of opened trees (OrganizationAccess::openedTrees).
struct CurrentTreeOpening {
    JsonObject epochEnvelope;
    std::optional<JsonObject> reply;
    std::exception_ptr failure;
};
QCoro::Task<CurrentTreeOpening> openCurrentTree(OrganizationConnections& connections, OrganizationAccess* access,
                                                JsonObject resource, std::shared_ptr<const JsonObject> resources,
                                                std::optional<JsonArray> grants, bool remembered);
// The rest of `openResourceTree` after `first`: its reply, or the historical fallback.
QCoro::Task<JsonObject> finishResourceTree(OrganizationConnections& connections, OrganizationAccess* access,
                                           JsonObject resource, std::shared_ptr<const JsonObject> resources,
                                           std::optional<JsonArray> grants, CurrentTreeOpening first);

// A copy of `resources` in which every parent the resource's key epoch was wrapped under is
// replaced by that parent's revision at the epoch's position: from `resources`, the rotation job
// or the server (a 404 or 410 answer lets the signed descriptor stand for it), verified as
// retained history. Fails with "Invalid recovery wrapping hierarchy" on a repeated parent or more
// than 63 parents, and with "SECURITY: Historical parent does not match its signed epoch" when
// the revision found is not the signed one.
QCoro::Task<JsonObject> historicalWrappingResources(OrganizationConnections& connections, OrganizationAccess* access,
                                                    JsonObject resource, JsonObject resources);

// The recovery access {"binding", "envelope"} that a verified recovery grant of this identity
// gives on `resource` within the historical map `historical`, accepted through the native
// library; none when this identity is no active member or no grant qualifies.
QCoro::Task<std::optional<JsonObject>> historicalRecoveryAccess(OrganizationConnections& connections,
                                                                OrganizationAccess* access, JsonObject resource,
                                                                JsonObject historical);

}  // namespace OrganizationHistory

}  // namespace quorvane
