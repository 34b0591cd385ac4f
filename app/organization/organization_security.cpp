#include "app/organization/organization_security.h"

#include "app/organization/organization_connections.h"

#include <QSet>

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

QCoro::Task<> OrganizationSecurity::rememberSignedExclusion(OrganizationConnections& connections,
                                                            OrganizationAccess* access, QString operation,
                                                            QString token, JsonValue certificate)
{
    Q_UNUSED(connections);
    Q_UNUSED(access);
    Q_UNUSED(token);
    Q_UNUSED(certificate);
    if (operation.isEmpty())
        throw TypeError(QStringLiteral("The signed request has no operation"));
    co_return;
}

}  // namespace quorvane
