#include "app/organization/rules/organization_security.h"

#include "app/organization/connection/organization_connections.h"

#include <algorithm>
#include <functional>

namespace quorvane {

bool OrganizationSecurity::recoveryCovers(const OrganizationAccess& access, const QString& boundaryId,
                                          const QString& resourceId)
{
    return coveringBoundaries(access, resourceId).contains(boundaryId);
}

QStringList OrganizationSecurity::coveringBoundaries(const OrganizationAccess& access, const QString& resourceId)
{
    // Up the parents from the resource itself; a restricted resource, a missing creation or parent,
    // or a parent cycle in the evidence ends the walk.
    QStringList chain;
    QString current = resourceId;
    while (!chain.contains(current)) {
        chain.append(current);
        const JsonValue data = access.creations.value(current)[QStringLiteral("data")];
        if (!data.isObject() || data[QStringLiteral("restricted")].boolOr(false))
            break;
        const JsonValue parent = data[QStringLiteral("parentId")];
        if (!parent.isText())
            break;
        current = parent.toText();
    }
    return chain;
}

std::vector<std::pair<QString, const JsonValue*>> OrganizationSecurity::coveringCreations(
    const OrganizationAccess& access, const QString& resourceId)
{
    std::vector<std::pair<QString, const JsonValue*>> found;
    for (const QString& boundary : coveringBoundaries(access, resourceId))
        if (const JsonValue* creation = access.creations.find(boundary))
            found.emplace_back(boundary, creation);
    // The values lie in one array in the object's order, so their addresses give that order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return std::less<>()(a.second, b.second); });
    return found;
}

}  // namespace quorvane
