// Ancestor lists and key envelopes of server resources.
#include "app/organization/connection/organization_vault.h"

#include "app/organization/connection/server_resources.h"
#include "app/organization/connection/signed_actions.h"
#include "base/errors.h"

#include <QSet>

namespace quorvane {

namespace {

// The item and its ancestors together: an item at most 63 groups deep.
constexpr qsizetype kMaxChainIds = 64;

[[noreturn]] void invalidHierarchy()
{
    throw StateError(QStringLiteral("Invalid encrypted group hierarchy"));
}

}  // namespace

JsonObject OrganizationVault::envelope(const JsonObject& resource, const OrganizationAccess* access)
{
    const JsonValue ciphertext = resource.value(ServerResource::kCiphertext);
    if (!ciphertext.isText())
        throw TypeError(QStringLiteral("The resource ciphertext is not text"));
    return access ? OrganizationSharing::decoded(*access, ciphertext.toText())
                  : OrganizationSharing::decoded(ciphertext.toText());
}

JsonArray OrganizationVault::ancestors(const JsonObject& resources, const JsonObject& item,
                                       const OrganizationAccess* access)
{
    using namespace ServerResource;
    const JsonValue scopeId = item.value(kScopeId);
    QSet<QString> seen{item.value(kId).textOr()};
    JsonArray list;
    JsonObject node = item;
    while (true) {
        const JsonValue parentId = node.value(kParentId);
        // A restricted group's key does not come from its parents, so they are not part of it.
        if (!parentId.isText() || node.value(kRestricted) == JsonValue(true) || !resources.contains(parentId.toText()))
            return list;
        const JsonValue parent = resources.value(parentId.toText());
        if (!parent.isObject() || parent[kKind] != JsonValue(kGroup) || parent[kScopeId] != scopeId
            || seen.contains(parentId.toText()))
            invalidHierarchy();
        seen.insert(parentId.toText());
        if (seen.size() > kMaxChainIds)
            invalidHierarchy();
        node = parent.toObject();
        list.prepend(JsonObject{{kId, parentId}, {QStringLiteral("envelope"), envelope(node, access)}});
    }
}

}  // namespace quorvane
