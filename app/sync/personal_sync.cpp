#include "app/sync/personal_sync.h"

#include "app/core/vault_store.h"

namespace quorvane {

PersonalSync::PersonalSync(VaultStore& store, std::optional<QString> serverOrigin)
    : m_store(store), m_serverOrigin(std::move(serverOrigin))
{
}

QCoro::Task<> PersonalSync::sync()
{
    ++m_passesStarted;
    if (m_serverOrigin || m_syncing || !m_store.unlocked() || m_store.sampleMode() ||
        m_store.personalHosting.mode == QLatin1String("local"))
        co_return;
    // Without a session there is nothing to pull or upload; the pass ends at its sign-in check.
    if (!m_connected) {
        m_status = QStringLiteral("Sign in required");
        m_store.refresh();
    }
}

void PersonalSync::locked()
{
    ++m_generation;
    m_origin.reset();
    m_syncing = false;
    m_connected = false;
    m_conflicts = JsonObject();
    m_status = QStringLiteral("Locked");
}

}  // namespace quorvane
