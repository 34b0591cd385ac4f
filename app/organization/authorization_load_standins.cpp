#include "app/organization/authorization_load_standins.h"

#include "app/organization/organization_connections.h"
#include "base/errors.h"

namespace quorvane {

QCoro::Task<> OrganizationSecurity::validateSecurityGrantRevocation(OrganizationConnections&, OrganizationAccess*,
                                                                    JsonObject)
{
    throw StateError(QStringLiteral("Security revocation evidence is not verified"));
    co_return;
}

QCoro::Task<> OrganizationSecurity::validateRecoveryCustody(OrganizationConnections&, OrganizationAccess*, JsonObject)
{
    co_return;
}

void OrganizationSecurity::validateRecoveryOwnership(OrganizationAccess& access, std::optional<qint64>)
{
    access.rightsCache.clear();
}

}  // namespace quorvane
