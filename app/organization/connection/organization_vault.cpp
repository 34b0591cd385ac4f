/*
 * Guards vault work against locks and decides which key rotations need the authority journal. The
 * guard compares generations that the caller captured before waiting, and the decision reads only
 * claims already verified.
 */
#include "app/organization/connection/organization_vault.h"

#include "base/errors.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"

namespace quorvane {

void OrganizationVault::checkVault(OrganizationConnections& connections, const OrganizationAccess& access,
                                   qint64 lockGeneration, qint64 generation)
{
    // The identity-wide check runs first, so a full lock is reported as such and not as a locked
    // organization.
    connections.check(lockGeneration);
    if (!access.unlocked() || access.generation != generation)
        throw StateError(QStringLiteral("Organization locked during operation"));
}

bool OrganizationVault::rotationRequiresJournal(OrganizationConnections& connections, const OrganizationAccess& access,
                                                const JsonObject& claims)
{
    if (claims.value(QStringLiteral("op")) != JsonValue("keys.rotate"))
        return false;
    const JsonValue data = claims.value(QStringLiteral("data"));
    const bool dataMap = data.isObject();
    if (data[QStringLiteral("accessProtocol")] == JsonValue(2)
        || (dataMap && (data.toObject().contains(QStringLiteral("projection"))
                        || data.toObject().contains(QStringLiteral("originalProofHash")))))
        return true;
    if (!access.personal())
        return false;
    if (!access.ownPersonal())
        return true;
    if (claims.value(QStringLiteral("iss")) != JsonValue(OrganizationSharing::identityId(connections, access)))
        return true;
    // Reached only for the user's own vault and signature. With accessProtocol 1 this gives true,
    // while the same claims in an organization already returned false above.
    return dataMap && data.toObject().contains(QStringLiteral("accessProtocol"));
}

}  // namespace quorvane
