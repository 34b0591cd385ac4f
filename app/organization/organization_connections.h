#pragma once
// OrganizationConnections: the registry of organization servers and organizations, with one
// OrganizationAccess per organization and one control connection per server. For now only what
// the vault core needs of it: rebuilding the entries after an unlock, locking and forgetting
// them, and the generation check that keeps organization work out of the sample vault.
// Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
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
    // The signed-in connection of a personal-sharing workspace (not owned; null for organizations).
    PersonalSync* personalSync = nullptr;
    // Set for the user's own personal vault seen as a sharing workspace.
    bool ownPersonalScope = false;

    // The organization session: the access token, a stopwatch started when it was issued, its
    // lifetime, the server's expiry and the offset of the server clock from the local one.
    std::optional<QString> token;
    QElapsedTimer sessionStopwatch;
    qint64 sessionLifetimeSeconds = 0;
    QDateTime sessionExpiry;
    qint64 serverClockOffsetMs = 0;

    // A personal-sharing workspace is open while its connection is signed in and the store is
    // unlocked; an organization while its token is held and its session has not lapsed by either
    // the local stopwatch or the server's expiry.
    bool unlocked(bool storeUnlocked) const;
    bool ownPersonal() const { return ownPersonalScope; }
    bool personalSharing() const { return serverId == QLatin1String("personal-sharing"); }
};

class OrganizationConnections {
public:
    // `store` is not owned and outlives the registry.
    explicit OrganizationConnections(VaultStore& store);
    ~OrganizationConnections();

    // Organization key -> access, in insertion order.
    const std::vector<std::unique_ptr<OrganizationAccess>>& organizations() const { return m_organizations; }
    OrganizationAccess* organization(const QString& key) const;
    // The entry of origin + "/" + organizationId, registered (locked) when it is not there yet.
    OrganizationAccess& registerOrganization(const QString& origin, const QString& organizationId,
                                             const QString& serverId);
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
