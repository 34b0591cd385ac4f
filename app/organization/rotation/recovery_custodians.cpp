#include "app/organization/rotation/recovery_custodians.h"

#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rotation/share_offers.h"
#include "base/errors.h"

namespace quorvane {

bool OrganizationSecurity::encryptionBoundary(const JsonValue& resource)
{
    return resource[QStringLiteral("kind")] == JsonValue(QStringLiteral("group")) &&
           resource[QStringLiteral("deleted")] != JsonValue(true) &&
           (resource[QStringLiteral("parentId")].isNull() || resource[QStringLiteral("restricted")] == JsonValue(true));
}

QCoro::Task<> OrganizationSecurity::provisionRecoveryCustodian(OrganizationConnections& connections,
                                                              OrganizationAccess* access, QString resourceId,
                                                              QString recipientId, std::optional<QString> approvalId,
                                                              QString code, bool requireOwnerVerification)
{
    if (access->personal())
        throw StateError(QStringLiteral("Recovery custody is an organization feature"));
    // The boundary is judged on the served items as they stand now: a view listed before a group
    // was moved, restricted or created would refuse a boundary or pass an inner group.
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    co_await OrganizationVault::loadVault(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    // Recovery is held per encryption boundary and covers what inherits its key; an inner item
    // that inherits would give a custody nobody can use on its own.
    if (!encryptionBoundary(access->resources.value(resourceId)))
        throw StateError(QStringLiteral("Choose a root group or a restricted group. Recovery covers its inheriting "
                                        "contents."));
    OrganizationSharing::ShareOptions options;
    options.approvalId = approvalId;
    options.code = code;
    options.requireOwnerVerification = requireOwnerVerification;
    QSet<QString> rights;
    rights.insert(QStringLiteral("read"));
    rights.insert(QStringLiteral("recovery"));
    co_await OrganizationSharing::offerShare(connections, access, resourceId, recipientId, rights, options);
}

}  // namespace quorvane
