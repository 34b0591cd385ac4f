#include "app/organization/rotation_rule_standins.h"

#include "app/organization/organization_connections.h"

namespace quorvane {

bool OrganizationSecurity::authorityActorActiveAt(const OrganizationAccess& access, const JsonObject& claims)
{
    const JsonValue data = claims.value(QStringLiteral("data"));
    const JsonValue revision = data[QStringLiteral("authorityRevision")];
    const JsonValue journal = access.trust ? access.trust->value(QStringLiteral("authorityJournal")) : JsonValue();
    if (!revision.isInteger())
        return false;
    const JsonValue snapshot = journal[QStringLiteral("snapshots")][QString::number(revision.toInteger())];
    if (!snapshot.isObject() || snapshot[QStringLiteral("head")] != data[QStringLiteral("authorityPrevious")])
        return false;
    const JsonValue signer = claims.value(QStringLiteral("iss"));
    const JsonValue suspended = snapshot[QStringLiteral("suspended")];
    if (!signer.isText() || (suspended.isList() && suspended.toList().contains(signer)))
        return false;
    const QString role = snapshot[QStringLiteral("roles")][signer.toText()].textOr();
    return role == QLatin1String("owner") || role == QLatin1String("admin") || role == QLatin1String("member");
}

std::optional<QString> OrganizationTrust::originalCustodian(const OrganizationAccess& access, const QString& resourceId,
                                                            QSet<QString> visited)
{
    if (visited.contains(resourceId))
        return std::nullopt;
    visited.insert(resourceId);
    const JsonValue creation = access.creations.value(resourceId);
    const JsonValue data = creation[QStringLiteral("data")];
    if (!data.isObject())
        return std::nullopt;
    const JsonValue parent = data[QStringLiteral("parentId")];
    if (!parent.isText() || data[QStringLiteral("restricted")] == JsonValue(true)) {
        const JsonValue creator = creation[QStringLiteral("iss")];
        return creator.isText() ? std::optional<QString>(creator.toText()) : std::nullopt;
    }
    return originalCustodian(access, parent.toText(), std::move(visited));
}

}  // namespace quorvane
