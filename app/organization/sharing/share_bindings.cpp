// OrganizationSharing, share bindings, shared access and key offers. Interface thread only.

#include "app/organization/sharing/share_bindings.h"

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/server_resources.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/grant_validity.h"
#include "app/organization/sharing/grant_fields.h"
#include "app/organization/sharing/grants.h"

#include <QSet>

#include <algorithm>

namespace quorvane {

using namespace GrantField;

// keyOffer sends this binding when an item's key is wrapped, and sharedAccess rebuilds it from the
// accepted grant when the item is opened, so a field added, dropped or converted here changes both
// sides of the match. Only the rights are checked here; the other values are passed on as they
// stand.
JsonObject OrganizationSharing::shareBinding(const OrganizationAccess& access, const JsonObject& source)
{
    const JsonValue rights = source.value(kRights);
    if (!rights.isList())
        throw TypeError(QStringLiteral("The share's rights are not a list"));
    QStringList sorted;
    for (const JsonValue& right : rights.toList())
        sorted.append(right.toText());
    // Character-code order, so sender and recipient hash the same terms whatever order each holds.
    std::sort(sorted.begin(), sorted.end());
    JsonObject binding{{QStringLiteral("scope"), access.key()},
                       {QStringLiteral("grantId"), source.value(kId)},
                       {kResourceId, source.value(kResourceId)},
                       {kSenderId, source.value(kSenderId)},
                       {kRecipientId, source.value(kRecipientId)},
                       {kEpoch, source.value(kEpoch)},
                       {kRights, JsonArray(sorted.cbegin(), sorted.cend())}};
    // A term that is not set is left out instead of being written as null. A share with an expiry
    // but no team therefore has eight entries: the seven above and expiresAt.
    for (const QString& optional : {kExpiresAt, kTeamId, kTeamRevision}) {
        const JsonValue value = source.value(optional);
        if (!value.isNull())
            binding.insert(optional, value);
    }
    return binding;
}

// Climbs from the item through its parentId links and tries the whole grant list at each node, so
// the nearest covered node wins, and within one node the first match in list order. Example: an
// item at epoch 3 lies in a group at epoch 5; a grant on the group at epoch 4 is passed over, one
// at epoch 5 opens the item.
std::optional<JsonObject> OrganizationSharing::sharedAccess(OrganizationConnections& connections,
                                                            OrganizationAccess& access, const JsonObject& item,
                                                            const JsonObject& items, std::optional<JsonArray> grants)
{
    // A given list replaces the workspace's grants completely, even when it is empty. The recovery
    // test relies on this to try one grant alone.
    const JsonArray& list = grants ? *grants : access.grants;
    const JsonValue self = JsonValue(identityId(connections, access));
    QSet<QString> visited;
    JsonObject node = item;
    while (true) {
        const QString id = node.value(ServerResource::kId).textOr();
        // A parent chain that loops back to a node already tried ends without access; without this
        // check the walk would not terminate.
        if (visited.contains(id))
            return std::nullopt;
        visited.insert(id);
        // The node's own grants are tried before its restriction is looked at, so a share placed
        // directly on a restricted group still covers the group and what lies below it.
        for (const JsonValue& entry : list) {
            if (!entry.isObject())
                continue;
            const JsonObject& grant = entry.toObject();
            // The grant must be on this node at the node's present epoch: a share of an older key
            // epoch of a group opens nothing below it.
            if (grant.value(kState) != JsonValue("accepted") || grant.value(kActive) == JsonValue(false)
                || grant.value(kRecipientId) != self || grant.value(kResourceId) != JsonValue(id)
                || grant.value(kOffer) == JsonValue("") || grant.value(kEpoch) != node.value(ServerResource::kEpoch)
                || !OrganizationSecurity::grantContextActive(connections, access, grant, self.toText()))
                continue;
            // The binding describes the grant that matched, not the item asked for: for inherited
            // access its resourceId and epoch are those of the group.
            return JsonObject{{QStringLiteral("binding"), shareBinding(access, grant)},
                              {QStringLiteral("envelope"), decoded(grant.value(kAcceptedEnvelope).textOr())}};
        }
        // A restricted group cuts inheritance: grants above it reach nothing below it.
        if (node.value(ServerResource::kRestricted) == JsonValue(true))
            return std::nullopt;
        const JsonValue parent = node.value(ServerResource::kParentId);
        // The walk ends at a node without a parent id, and also where the parent is not among the
        // given items, because its epoch and restriction could not be checked.
        if (!parent.isText() || !items.value(parent.toText()).isObject())
            return std::nullopt;
        node = items.value(parent.toText()).toObject();
    }
}

QCoro::Task<QString> OrganizationSharing::keyOffer(OrganizationConnections& connections, OrganizationAccess* access,
                                                   JsonObject grant, JsonObject items, bool offered)
{
    // Held weakly, so it does not prolong the workspace's life; after the verification wait an
    // expired token stops the function before the raw access pointer is used again.
    const std::weak_ptr<const void> alive = access->lifetime();
    // Only an offer that is present as empty text takes this path. Other grants go straight to the
    // context check below.
    if (grant.value(kOffer) == JsonValue("")) {
        co_await verifyGrant(connections, access, grant);
        if (alive.expired())
            throw StateError(QStringLiteral("Organization locked during operation"));
    }
    const QString recipient = grant.value(kRecipientId).textOr();
    // Runs after the verification and before the recipient's directory entry is requested, so a
    // blocked recipient ends here and nothing is wrapped.
    if (!OrganizationSecurity::grantContextActive(connections, *access, grant, recipient, offered))
        throw StateError(QStringLiteral("Sharing is blocked by current recipient access restrictions"));
    const JsonValue item = items.value(grant.value(kResourceId).textOr());
    if (!item.isObject())
        throw StateError(QStringLiteral("The shared item is not loaded"));

    const JsonObject entry = co_await directory(connections, access, recipient);
    if (entry.value(QStringLiteral("profile")).isNull())
        throw StateError(QStringLiteral("The recipient must sign in with an updated app to publish their sharing key"));
    // The library gets the item's envelope and its ancestors to work from. The access entry is
    // null because no shared access is looked up for an offer.
    JsonObject request{{QStringLiteral("op"), QStringLiteral("share_offer")},
                       {QStringLiteral("scope"), access->key()},
                       {QStringLiteral("id"), item[ServerResource::kId]},
                       {QStringLiteral("binding"), shareBinding(*access, grant)},
                       {QStringLiteral("directory"), entry},
                       {QStringLiteral("ancestors"), OrganizationVault::ancestors(items, item.toObject())},
                       {QStringLiteral("envelope"), OrganizationVault::envelope(item.toObject())},
                       {QStringLiteral("access"), JsonValue()}};
    const JsonObject offer = co_await connections.store().security().call(std::move(request));
    co_return encoded(offer);
}

}  // namespace quorvane
