/*
 * Holds the registered workspaces and one control connection per server origin in memory, and
 * tears both down on locking or forgetting. Work that suspends notes a generation number first and
 * compares it afterwards; the teardown paths raise these numbers so that stale work can be
 * recognised. Vault records and groups belong to a workspace through its key, so ending a
 * workspace also removes its items from the store.
 */
#include "app/organization/organization_connections.h"

#include "app/core/domain.h"
#include "base/errors.h"
#include "app/core/vault_store.h"
#include "app/sync/personal_sync.h"

namespace quorvane {

OrganizationConnections::OrganizationConnections(VaultStore& store) : m_store(store) {}

OrganizationConnections::~OrganizationConnections() = default;

OrganizationAccess* OrganizationConnections::organization(const QString& key) const
{
    for (const auto& access : m_organizations)
        if (access->key == key)
            return access.get();
    return nullptr;
}

bool OrganizationAccess::unlocked(bool storeUnlocked) const
{
    if (personalSharing())
        return storeUnlocked && personalSync && personalSync->connected();
    if (!token || !sessionStopwatch.isValid() || !sessionExpiry.isValid())
        return false;
    // Division drops the fraction: with a lifetime of 900 seconds the session is open at 899,999
    // ms and closed at 900,000 ms.
    if (sessionStopwatch.elapsed() / 1000 >= sessionLifetimeSeconds)
        return false;
    // Shifts local time to the server's clock before comparing, so a wrong local clock does not
    // move the expiry.
    return QDateTime::currentDateTimeUtc().addMSecs(serverClockOffsetMs) < sessionExpiry;
}

OrganizationAccess& OrganizationConnections::registerOrganization(const QString& origin, const QString& organizationId,
                                                                  const QString& serverId)
{
    const QString key = origin + QLatin1Char('/') + organizationId;
    // An existing entry is returned unchanged; the `serverId` passed in is then ignored.
    if (OrganizationAccess* existing = organization(key))
        return *existing;
    // Held by pointer, so references handed out earlier stay valid when the vector grows.
    auto access = std::make_unique<OrganizationAccess>();
    access->key = key;
    access->origin = origin;
    access->organizationId = organizationId;
    access->serverId = serverId;
    m_organizations.push_back(std::move(access));
    return *m_organizations.back();
}

QCoro::Task<> OrganizationConnections::restore()
{
    const qint64 generation = m_lockGeneration;
    const QList<ServerConnection> servers = m_store.servers;
    for (const ServerConnection& server : servers) {
        const QString origin = parseServerOrigin(server.url);
        // Saved servers with the same origin share one control connection.
        if (!m_controls.count(origin))
            m_controls.emplace(origin, std::make_unique<PersonalSync>(m_store, origin));
        check(generation);
    }
    co_return;
}

void OrganizationConnections::check(qint64 generation) const
{
    if (!m_store.unlocked() || m_store.sampleMode() || generation != m_lockGeneration)
        throw StateError(QStringLiteral("Identity locked or operation cancelled"));
}

void OrganizationConnections::dropItems(const QString& key)
{
    m_store.records.removeIf([&](const VaultRecord& record) { return record.server == key; });
    m_store.groups.removeIf([&](const VaultGroup& group) { return group.server == key; });
}

void OrganizationConnections::lock(OrganizationAccess& access, QString reason)
{
    // Raised before the session is cleared; the entry itself stays registered, unlike in lockAll
    // and forget.
    ++access.generation;
    access.token.reset();
    access.sessionStopwatch.invalidate();
    access.sessionExpiry = {};
    access.vaultLoaded = false;
    access.name.reset();
    access.resources = {};
    access.notices.clear();
    access.lockReason = std::move(reason);
    dropItems(access.key);
    m_store.refresh();
}

void OrganizationConnections::lockAll()
{
    // From here on, check throws for any work holding the earlier generation.
    ++m_lockGeneration;
    for (const auto& access : m_organizations) {
        ++access->generation;
        dropItems(access->key);
    }
    for (auto& [origin, control] : m_controls)
        control->locked();
    m_organizations.clear();
    m_controls.clear();
}

void OrganizationConnections::forget(const QString& origin)
{
    // The slash ends the origin: without it, an origin on port 44 would also match keys on port
    // 443.
    const QString prefix = origin + QLatin1Char('/');
    for (auto it = m_organizations.begin(); it != m_organizations.end();) {
        if ((*it)->origin == origin || (*it)->key.startsWith(prefix)) {
            ++(*it)->generation;
            dropItems((*it)->key);
            // erase returns the next element, so only the other branch advances the iterator.
            it = m_organizations.erase(it);
        } else {
            ++it;
        }
    }
    if (auto control = m_controls.find(origin); control != m_controls.end()) {
        control->second->locked();
        m_controls.erase(control);
    }
}

}  // namespace quorvane
