#include "app/organization/rules/organization_security.h"

#include "app/organization/connection/organization_connections.h"

#include <QSet>

#include <algorithm>
#include <functional>

namespace quorvane {

bool OrganizationSecurity::recoveryCovers(const OrganizationAccess& access, const QString& boundaryId,
                                          const QString& resourceId)
{
    QSet<QString> visited;
    QString current = resourceId;
    while (true) {
        // A parent cycle in the evidence covers nothing.
        if (visited.contains(current))
            return false;
        visited.insert(current);
        if (current == boundaryId)
            return true;
        const JsonValue data = access.creations.value(current)[QStringLiteral("data")];
        if (!data.isObject() || data[QStringLiteral("restricted")].boolOr(false))
            return false;
        const JsonValue parent = data[QStringLiteral("parentId")];
        if (!parent.isText())
            return false;
        current = parent.toText();
    }
}

QStringList OrganizationSecurity::coveringBoundaries(const OrganizationAccess& access, const QString& resourceId)
{
    // The same walk as recoveryCovers: every id it compares with the boundary before it stops.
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
