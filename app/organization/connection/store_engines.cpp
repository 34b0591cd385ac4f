#include "app/organization/connection/store_engines.h"

#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/sync/personal_sync.h"
#include "app/sync/personal_vault.h"

namespace quorvane {

namespace {

class StoreEngines final : public VaultEngines {
public:
    StoreEngines(VaultStore& store, PersonalVaultFactory personalVault)
        : m_store(store), m_personalVaultFactory(std::move(personalVault))
    {
    }

    PersonalSync& personalSync() override
    {
        if (!m_personalSync) {
            m_personalSync = std::make_unique<PersonalSync>(m_store);
            if (m_personalVaultFactory)
                m_personalSync->setPersonalVault(m_personalVaultFactory(organizationConnections(), *m_personalSync));
        }
        return *m_personalSync;
    }

    OrganizationConnections& organizationConnections() override
    {
        if (!m_organizations)
            m_organizations = std::make_unique<OrganizationConnections>(m_store);
        return *m_organizations;
    }

    void lockAll() override
    {
        if (m_organizations)
            m_organizations->lockAll();
        lockPersonal();
    }

    void lockPersonal() override
    {
        if (m_personalSync)
            m_personalSync->locked();
    }

    QCoro::Task<> restore() override { return organizationConnections().restore(); }

    void forget(const QString& origin) override { organizationConnections().forget(origin); }

    bool hasWorkspace(const QString& key) const override
    {
        return m_organizations && m_organizations->organization(key);
    }

    std::optional<qint64> itemRevision(const QString& key, const QString& itemId) const override
    {
        const OrganizationAccess* access = m_organizations ? m_organizations->organization(key) : nullptr;
        if (!access)
            return std::nullopt;
        const JsonValue revision = access->resources.value(itemId)[QStringLiteral("revision")];
        return revision.isInteger() ? std::optional<qint64>(revision.toInteger()) : std::nullopt;
    }

    QCoro::Task<> loadWorkspace(QString key) override
    {
        OrganizationConnections& connections = organizationConnections();
        OrganizationAccess* access = connections.organization(key);
        if (!access || !access->unlocked())
            throw StateError(QStringLiteral("Unlock this organization first"));
        co_await OrganizationVault::loadVault(connections, access);
    }

    QCoro::Task<> writeItem(QString key, QString kind, JsonObject item, std::optional<qint64> expectedRevision,
                            bool deleted) override
    {
        return OrganizationVault::writeVault(organizationConnections(), std::move(key), std::move(kind),
                                             std::move(item), expectedRevision, deleted);
    }

private:
    VaultStore& m_store;
    PersonalVaultFactory m_personalVaultFactory;
    std::unique_ptr<PersonalSync> m_personalSync;
    std::unique_ptr<OrganizationConnections> m_organizations;
};

}  // namespace

std::unique_ptr<VaultEngines> createStoreEngines(VaultStore& store)
{
    return std::make_unique<StoreEngines>(store, PersonalVaultFactory());
}

std::unique_ptr<VaultEngines> createStoreEnginesWith(VaultStore& store, PersonalVaultFactory personalVault)
{
    return std::make_unique<StoreEngines>(store, std::move(personalVault));
}

}  // namespace quorvane
