#pragma once
// PersonalSync: an authenticated connection to one server origin and, without an origin, the
// personal synchronisation engine of the store. For now only what the vault core needs of it:
// its status, the lock hook and the fingerprint of an item's JSON form; the server client and
// the sync engine grow here. Interface thread only.

#include "app/core/domain.h"
#include "base/fingerprint.h"
#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class VaultStore;

class PersonalSync {
public:
    // `store` is not owned and outlives the connection. Without `serverOrigin` this is the
    // store's personal engine, with it the control connection of one organization server.
    explicit PersonalSync(VaultStore& store, std::optional<QString> serverOrigin = std::nullopt);

    const QString& status() const { return m_status; }
    bool syncing() const { return m_syncing; }
    const std::optional<QString>& origin() const { return m_origin; }
    const std::optional<QString>& serverOrigin() const { return m_serverOrigin; }
    qint64 generation() const { return m_generation; }
    // Signed in to the server; false until a sign-in completes and again after `locked`.
    bool connected() const { return m_connected; }

    // Item id -> conflict record, in the order the conflicts arose (a copy; empty with no state).
    JsonObject conflicts() const { return m_conflicts; }
    // Local time of the last completed pass, or none.
    const std::optional<Timestamp>& lastSync() const { return m_lastSync; }
    // One synchronisation pass of the personal connection; failures end up in `status`, never
    // with the caller. Nothing happens for a control connection, while a pass runs, while the
    // store is locked or holds the sample vault, or when the personal vault is local only.
    QCoro::Task<> sync();

    // Never fails: every running operation gives up at its next check; state and caches drop.
    void locked();

    // How many passes were started since this connection was made.
    int passesStarted() const { return m_passesStarted; }

    // Lower-case hex SHA-256 of the JSON text of `value` with keys sorted at every level.
    static QString fingerprint(const JsonObject& value) { return jsonFingerprint(value); }

private:
    // Lets the screen tests put a finished pass's outcome (last sync time, kept conflicts) in place
    // without a server.
    friend struct PersonalSyncTestAccess;

    VaultStore& m_store;
    std::optional<QString> m_serverOrigin;
    std::optional<QString> m_origin;
    QString m_status = QStringLiteral("Not connected");
    bool m_syncing = false;
    bool m_connected = false;
    JsonObject m_conflicts;
    std::optional<Timestamp> m_lastSync;
    qint64 m_generation = 0;
    int m_passesStarted = 0;
};

}  // namespace quorvane
