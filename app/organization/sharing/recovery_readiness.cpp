#include "app/organization/sharing/recovery_readiness.h"

#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/grant_validity.h"
#include "app/organization/sharing/historical_access.h"
#include "app/organization/sharing/share_bindings.h"
#include "base/errors.h"
#include "base/secure_wipe.h"

#include <memory>

namespace quorvane {

namespace {

const char kAcceptRecoveryKey[] = "Accept the current recovery key first";

bool holdsRecovery(const JsonValue& grant, const QString& self)
{
    if (grant[QStringLiteral("recipientId")] != JsonValue(self))
        return false;
    const JsonValue rights = grant[QStringLiteral("rights")];
    return rights.isList() && rights.toList().contains(JsonValue(QStringLiteral("recovery")));
}

}  // namespace

QCoro::Task<JsonArray> OrganizationSecurity::testRecoveryReadiness(OrganizationConnections& connections,
                                                                   OrganizationAccess* access)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    co_await OrganizationVault::loadVault(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);

    const QString self = OrganizationSharing::identityId(connections, *access);
    const auto resources = std::make_shared<const JsonObject>(access->resources);
    const JsonArray grants = access->grants;
    JsonArray rows;
    for (const JsonValue& grant : grants) {
        if (!grant.isObject() || !holdsRecovery(grant, self))
            continue;
        const QString resourceId = grant[QStringLiteral("resourceId")].textOr();
        JsonObject row{{QStringLiteral("resourceId"), grant[QStringLiteral("resourceId")]},
                       {QStringLiteral("grantId"), grant[QStringLiteral("id")]},
                       {QStringLiteral("epoch"), grant[QStringLiteral("epoch")]}};
        std::optional<QString> error;
        try {
            // A boundary this client does not hold verified has no key to test: what the user can
            // do is the same as for a share not yet accepted.
            const JsonValue resource = resources->value(resourceId);
            if (!resource.isObject())
                throw StateError(QString::fromLatin1(kAcceptRecoveryKey));
            const JsonArray only{grant};
            // Only this share may open the boundary: the owner's own keys would prove nothing. A
            // recovery grant a takeover rotation re-offered stays pending on the server, but the
            // rotation already moved the boundary's custody, and so its key, to this identity:
            // its keys are then exactly what the test must open.
            const bool continued = OrganizationSecurity::continuedRecoveryGrant(connections, *access, grant.toObject(),
                                                                                resource.toObject());
            if (!continued && !OrganizationSharing::sharedAccess(connections, *access, resource.toObject(), *resources, only))
                throw StateError(QString::fromLatin1(kAcceptRecoveryKey));
            JsonObject opened =
                co_await OrganizationHistory::openResourceTree(connections, access, resource.toObject(), resources, only);
            wipe(opened);
        } catch (const std::exception& failure) {
            error = errorText(failure);
        }
        // A lock meanwhile is the test's failure, not the boundary's.
        guardWorkspace(connections, access, lockGeneration, generation);
        row.insert(QStringLiteral("ready"), !error.has_value());
        if (error)
            row.insert(QStringLiteral("error"), *error);
        rows.append(row);
    }
    co_return rows;
}

}  // namespace quorvane
