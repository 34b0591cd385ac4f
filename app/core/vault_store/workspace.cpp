// Workspace memory, the built-in public server entry and the removal of a server's local data.
#include "app/core/vault_store.h"

#include "base/errors.h"
#include "app/core/local_database.h"
#include "app/core/security.h"
#include "app/core/vault_engines.h"

namespace quorvane {

namespace {

// Serves both as the row's key in remote_states and as the context for sealing and opening. Saving
// and restoring must use the same value, or the stored row is not found.
const QString kWorkspaceKey = QStringLiteral("ui/workspace");

}  // namespace

// An id counts if it is "local", a listed server, or a workspace the engines know.
bool VaultStore::workspaceAvailable(const QString& id) const
{
    if (id == QLatin1String("local"))
        return true;
    for (const ServerConnection& server : servers)
        if (server.id == id)
            return true;
    return m_engines->hasWorkspace(id);
}

// Falls back to "local" without changing m_workspace, so the remembered selection returns once its
// workspace is available again.
QString VaultStore::lastWorkspace() const
{
    return workspaceAvailable(m_workspace) ? m_workspace : QStringLiteral("local");
}

QCoro::Task<> VaultStore::rememberWorkspace(QString id)
{
    if (!m_unlocked || m_sampleMode)
        co_return;
    if (!workspaceAvailable(id))
        id = QStringLiteral("local");
    // m_workspace is set before the write and m_savedWorkspace after it, so choosing the same
    // workspace again after a failed write tries once more.
    if (m_workspace == id && m_savedWorkspace == id)
        co_return;
    m_workspace = id;
    const qint64 generation = m_unlockGeneration;
    // Raising the counter makes earlier writes still under way stale. If one selection took 5 and
    // the next takes 6, the first finds 5 no longer current when its sealing ends and writes
    // nothing.
    const qint64 workspaceGeneration = ++m_workspaceGeneration;
    const QString identity = identityId();
    // A newer selection, a lock or another identity makes this write stale: drop it quietly.
    auto current = [this, generation, workspaceGeneration, identity] {
        return generation == m_unlockGeneration && workspaceGeneration == m_workspaceGeneration && identity == identityId();
    };
    try {
        const JsonObject plaintext{{QStringLiteral("version"), 1}, {QStringLiteral("workspace"), id}};
        JsonObject request{{QStringLiteral("op"), QStringLiteral("seal")},
                           {QStringLiteral("context"), kWorkspaceKey},
                           {QStringLiteral("plaintext"), strictJsonEncode(plaintext)}};
        const JsonObject sealed = co_await m_security->call(std::move(request));
        // The state may have changed during the await. The flags are tested besides the
        // generations because openDemo() sets sample mode without raising either counter.
        if (current() && m_unlocked && !m_sampleMode) {
            m_database->execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {kWorkspaceKey, jsonEncode(sealed)});
            m_savedWorkspace = id;
        }
    } catch (...) {
        // A failure matters only to the selection still in force; one from a stale write is
        // dropped.
        if (current())
            throw;
    }
}

QCoro::Task<> VaultStore::restoreWorkspace(qint64 generation)
{
    // Stops a write begun before this restore from landing after it.
    ++m_workspaceGeneration;
    // Set before anything can fail, so each early exit leaves "local" selected. With
    // m_savedWorkspace unset, the next selection is written even if it is "local".
    m_workspace = QStringLiteral("local");
    m_savedWorkspace.reset();
    const std::optional<QString> payload = m_database->queryText("SELECT payload FROM remote_states WHERE origin=?", {kWorkspaceKey});
    if (!payload)
        co_return;
    try {
        const JsonValue envelope = strictJsonDecode(*payload, 64);
        JsonObject request{
            {QStringLiteral("op"), QStringLiteral("open")}, {QStringLiteral("context"), kWorkspaceKey}, {QStringLiteral("envelope"), envelope}};
        const JsonObject reply = co_await m_security->call(std::move(request));
        checkUnlockGeneration(generation);
        const JsonValue memory = strictJsonDecode(reply.value(QStringLiteral("plaintext")).toText(), 64);
        const JsonValue workspace = memory[QStringLiteral("workspace")];
        // The servers must already be loaded here: a remembered workspace that is not available
        // now is ignored and the selection stays "local".
        if (memory.isObject() && memory[QStringLiteral("version")] == JsonValue(1) && workspace.isText()
            && workspaceAvailable(workspace.toText())) {
            m_workspace = workspace.toText();
            m_savedWorkspace = workspace.toText();
        }
    } catch (...) {
        // A memory row that does not open leaves the selection at "local".
    }
    // Repeated because the catch above also swallows the cancellation thrown inside the try;
    // without this a cancelled unlock would carry on.
    checkUnlockGeneration(generation);
}

// Can be called repeatedly without adding a second entry. Adding looks at the URL, so a connection
// the user made to the same server suffices; removing looks at the id, so that connection stays
// when the setting is turned off.
void VaultStore::applyPublicServerSetting()
{
    if (showPublicServer) {
        for (const ServerConnection& server : servers)
            if (server.url == QLatin1String(kPublicServerUrl))
                return;
        servers.prepend(ServerConnection(QLatin1String(kPublicServerId), QLatin1String(kPublicServerName),
                                         QLatin1String(kPublicServerUrl), QStringLiteral("Not connected")));
    } else {
        servers.removeIf([](const ServerConnection& server) { return server.id == QLatin1String(kPublicServerId); });
    }
}

// Local data is keyed in two ways: list items and foreign envelopes by connection id, engine state
// and the control row by origin. The lists are changed in memory only, without a call to
// persist().
void VaultStore::removeConnectionData(const QString& connectionId, const QString& origin)
{
    // The slash ends the origin, so one ending in ".com" does not match a workspace whose origin
    // ends in ".company".
    const QString organizationPrefix = origin + QLatin1Char('/');
    if (m_workspace == connectionId || m_workspace.startsWith(organizationPrefix)) {
        // Without this, a rememberWorkspace() still waiting for its seal would put the row back
        // after the delete below.
        ++m_workspaceGeneration;
        m_workspace = QStringLiteral("local");
        m_savedWorkspace.reset();
        if (m_database)
            m_database->execute("DELETE FROM remote_states WHERE origin=?", {kWorkspaceKey});
    }
    m_engines->forget(origin);
    records.removeIf([&](const VaultRecord& record) { return record.server == connectionId; });
    groups.removeIf([&](const VaultGroup& group) { return group.server == connectionId; });
    foreignGroups.removeIf([&](const VaultGroup& group) { return group.server == connectionId; });
    const QString rowPrefix = connectionId + QLatin1Char('/');
    m_foreignEnvelopes.removeIf([&](auto entry) { return entry.key().startsWith(rowPrefix); });
    if (m_database)
        m_database->execute("DELETE FROM remote_states WHERE origin=?", {QStringLiteral("control/") + origin});
}

}  // namespace quorvane
