#include "app/organization/authorization_load.h"

#include "app/organization/organization_connections.h"
#include "app/organization/organization_trust.h"
#include "app/organization/workspace_guards.h"

namespace quorvane {

QCoro::Task<> OrganizationTrust::loadAuthorization(OrganizationConnections& connections, OrganizationAccess* access)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    co_await loadTrust(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
}

}  // namespace quorvane
