// OrganizationSharing, personal-sharing workspaces and the discovery of shared personal scopes.
// Interface thread only.

#include "app/organization/sharing/personal_workspaces.h"

#include "app/core/identity_id.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/sharing/grants.h"
#include "app/sync/personal_sync.h"

#include <QSet>

#include <memory>
#include <vector>

namespace quorvane {

namespace {

// Registers workspaces for personal scopes and walks the signed-in connections to find what was
// shared with this identity. Discovery filters the grants of a connection, hands each scope it
// keeps to personalWorkspace, which finds or adds the registry entry, and then loads trust and
// grants on that entry. The registry in OrganizationConnections is the shared state and may change
// at a co_await, so the lock generation or the workspace's registration is tested again after
// waits. Signed in means an origin and a state whose session is not null; later dereferences of
// the origin rest on this test.
bool signedIn(const PersonalSync& connection)
{
    return connection.origin() && connection.state() && !connection.state()->value(QStringLiteral("session")).isNull();
}

}  // namespace

// The whole remainder after the prefix goes to isBase64Url43, so text appended to the ID is tested
// along with it.
bool OrganizationSharing::isPersonalScope(QStringView scopeId)
{
    const QStringView prefix = u"personal-";
    return scopeId.startsWith(prefix) && isBase64Url43(scopeId.mid(prefix.size()));
}

OrganizationAccess& OrganizationSharing::personalWorkspace(OrganizationConnections& connections,
                                                           PersonalSync& connection, const QString& scopeId)
{
    if (!signedIn(connection))
        throw StateError(QStringLiteral("Sign in to your personal hosting server first"));
    if (!isPersonalScope(scopeId))
        throw StateError(QStringLiteral("Invalid personal sharing scope"));
    const QString origin = *connection.origin();
    // The registry key joins origin and scope, so the same scope on two servers gives two
    // workspaces.
    OrganizationAccess* workspace = connections.organization(origin + QLatin1Char('/') + scopeId);
    if (workspace && !workspace->personal())
        throw StateError(QStringLiteral("An organization cannot be reclassified as a personal vault"));
    if (!workspace)
        workspace = &connections.addOrganization(
            std::make_unique<OrganizationAccess>(origin, scopeId, QStringLiteral("personal-sharing")));
    // Written on every call, not only on creation, so an existing workspace follows the connection
    // passed now.
    workspace->personalSync = &connection;
    workspace->name = scopeId == connection.scope() ? QStringLiteral("Personal vault") : QStringLiteral("Shared personal vault");
    return *workspace;
}

QCoro::Task<> OrganizationSharing::discoverPersonalShares(OrganizationConnections& connections)
{
    const qint64 lockGeneration = connections.lockGeneration();
    // Held for the whole discovery: a control connection may leave the registry meanwhile.
    std::vector<std::shared_ptr<PersonalSync>> controls;
    for (const auto& [origin, control] : connections.controls())
        controls.push_back(control);
    // The store's own connection comes first and so wins over a control connection of the same
    // origin. If it is signed out, its origin is not recorded and the control connection can still
    // serve.
    std::vector<PersonalSync*> candidates{&connections.store().personalSync()};
    for (const std::shared_ptr<PersonalSync>& control : controls)
        candidates.push_back(control.get());

    QSet<QString> origins;
    for (PersonalSync* connection : candidates) {
        if (!signedIn(*connection) || origins.contains(*connection->origin()))
            continue;
        origins.insert(*connection->origin());
        co_await connection->ensureSharingProfile();
        connections.check(lockGeneration);
        const JsonArray grants = co_await connection->readGrants();
        connections.check(lockGeneration);
        // The state may have gone during the waits above, so it is tested again here.
        const JsonValue self = connection->state() ? connection->state()->value(QStringLiteral("device"))[QStringLiteral("identityId")]
                                                   : JsonValue();
        for (const JsonValue& grant : grants) {
            const QString scopeId = grant[QStringLiteral("scopeId")].textOr();
            const JsonValue state = grant[QStringLiteral("state")];
            if (!isPersonalScope(scopeId) || grant[QStringLiteral("offer")] == JsonValue(QString())
                || (state != JsonValue("pending") && state != JsonValue("accepted"))
                || grant[QStringLiteral("recipientId")] != self)
                continue;
            OrganizationAccess* workspace = &personalWorkspace(connections, *connection, scopeId);
            if (!workspace->ownPersonal()) {
                // The offers of another person's scope are verified against that person's
                // journal, whose authority only the authorization load pins.
                co_await OrganizationTrust::loadTrust(connections, workspace);
                // The raw pointer may be used after a wait only once the registry is known to hold
                // it still. A workspace that has left skips its own grant; the others go on.
                if (!holdsWorkspace(connections, workspace))
                    continue;
                if (OrganizationTrust::trustValue(*workspace, QStringLiteral("authority")).isNull()) {
                    const bool authorized = co_await loadSharedAuthorization(connections, workspace);
                    if (!authorized)
                        continue;
                }
            }
            // Covers the wait in loadSharedAuthorization as well, before the grants are loaded.
            if (!holdsWorkspace(connections, workspace))
                continue;
            co_await loadGrants(connections, workspace);
            connections.check(lockGeneration);
        }
    }
    // Reached only when no step threw, once for the whole run.
    connections.refresh();
}

}  // namespace quorvane
