#pragma once
// OrganizationConnections: the registry of organization servers and organizations, with one
// OrganizationAccess per organization and one control connection per server. For now only what
// the vault core needs of it: rebuilding the entries after an unlock, locking and forgetting
// them, and the generation check that keeps organization work out of the sample vault.
// Interface thread only.

#include "app/core/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorvane {

class PersonalSync;
class VaultStore;

// The state of one organization (or personal-sharing scope) in this client.
struct OrganizationAccess {
    QString key;             // origin + "/" + organizationId
    QString origin;          // server origin
    QString organizationId;  // organization or scope id
    QString serverId;        // id of the saved ServerConnection, "personal-sharing" for sharing scopes
    std::optional<QString> name;
    bool vaultLoaded = false;
    // Item id -> verified server resource of the last vault load (each with an integer "revision").
    JsonObject resources;
    QStringList notices;
    qint64 generation = 0;
    QString lockReason;
};

class OrganizationConnections {
public:
    // `store` is not owned and outlives the registry.
    explicit OrganizationConnections(VaultStore& store);
    ~OrganizationConnections();

    // Organization key -> access, in insertion order.
    const std::vector<std::unique_ptr<OrganizationAccess>>& organizations() const { return m_organizations; }
    OrganizationAccess* organization(const QString& key) const;
    qint64 lockGeneration() const { return m_lockGeneration; }

    // Rebuilds the organization entries of every saved server from its stored control state.
    // A saved server whose address does not parse fails the call.
    QCoro::Task<> restore();
    // Throws "Identity locked or operation cancelled" unless the store is unlocked, not the
    // sample vault, and the lock generation is still `generation`.
    void check(qint64 generation) const;
    // Ends one workspace's session and removes its records and groups from the store.
    void lock(OrganizationAccess& access, QString reason = QStringLiteral("Locked · authenticator code required"));
    void lockAll();
    // Locks and removes every organization of `origin` and its control connection.
    void forget(const QString& origin);

private:
    void dropItems(const QString& key);

    VaultStore& m_store;
    std::vector<std::unique_ptr<OrganizationAccess>> m_organizations;
    std::map<QString, std::unique_ptr<PersonalSync>> m_controls;
    qint64 m_lockGeneration = 0;
};

}  // namespace quorvane
