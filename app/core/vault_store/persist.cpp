// Saving the vault: the one save chain (persist) and the writing of one snapshot.
#include "app/core/vault_store.h"

#include "base/errors.h"
#include "app/core/local_database.h"
#include "app/core/security.h"

#include <QSet>

namespace quorvane {

QCoro::Task<> VaultStore::persist(PersistOptions options)
{
    if (m_unlocked && m_sampleMode) {
        refresh();
        co_return;
    }
    if (!m_unlocked)
        throw StateError(QStringLiteral("Identity is locked"));

    // A save belongs to the session it was called in: a lock, a restore or a new identity
    // between the call and the write makes it fail instead of writing into the wrong vault.
    const qint64 generation = m_unlockGeneration;
    const std::shared_ptr<LocalDatabase> database = m_database;
    const std::shared_ptr<JsonObject> identity = m_identity;
    const JsonObject retire = options.retireRemoteStates.value_or(JsonObject{});
    std::function<void()> checkSession = [this, generation, database, identity] {
        if (m_unlockGeneration != generation || !m_unlocked || m_sampleMode || m_database != database
            || m_identity != identity)
            throw StateError(QStringLiteral("Identity changed during save"));
    };

    const std::optional<Completion<>> previous = m_persistTail;
    const Completion<> tail;
    m_persistTail = tail;

    std::exception_ptr failure;
    if (previous)
        co_await *previous;  // completes on success and on failure alike
    try {
        checkSession();
        co_await persistSnapshot(checkSession, options.creatingIdentity, database, retire, options.syncEnvelope,
                                 options.syncOrigin);
    } catch (...) {
        failure = std::current_exception();
    }
    Completion<> finished = tail;
    finished.complete();
    if (m_persistTail && *m_persistTail == tail)
        m_persistTail.reset();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> VaultStore::persistSnapshot(std::function<void()> checkSession, bool creatingIdentity,
                                          std::shared_ptr<LocalDatabase> database, JsonObject retire,
                                          std::optional<QString> syncEnvelope, std::optional<QString> syncOrigin)
{
    // Foreign and quarantined rows are written back exactly as they were read.
    QHash<QString, QString> envelopes;
    for (auto it = m_foreignEnvelopes.cbegin(); it != m_foreignEnvelopes.cend(); ++it)
        envelopes.insert(it.key(), it.value());
    for (auto it = m_quarantinedObjects.cbegin(); it != m_quarantinedObjects.cend(); ++it)
        envelopes.insert(it.key(), it.value());

    QList<std::pair<QString, QString>> plaintexts;
    plaintexts.reserve(records.size() + 1);
    plaintexts.append({QStringLiteral("metadata"), strictJsonEncode(metadataObject())});
    for (const VaultRecord& record : records)
        if (record.server == QLatin1String("local"))
            plaintexts.append({QStringLiteral("local/") + record.id, strictJsonEncode(record.toJson())});

    // Reseal only what changed since the database last held it. (No structured bindings here:
    // GCC 12 loses them across a co_await.)
    for (const auto& entry : plaintexts) {
        const QString rowId = entry.first;
        const QString plaintext = entry.second;
        checkSession();
        const auto storedPlaintext = m_storedPlaintexts.constFind(rowId);
        const auto storedEnvelope = m_storedEnvelopes.constFind(rowId);
        if (storedPlaintext != m_storedPlaintexts.cend() && *storedPlaintext == plaintext
            && storedEnvelope != m_storedEnvelopes.cend()) {
            envelopes.insert(rowId, *storedEnvelope);
            continue;
        }
        JsonObject request{
            {QStringLiteral("op"), QStringLiteral("seal")}, {QStringLiteral("context"), rowId}, {QStringLiteral("plaintext"), plaintext}};
        JsonObject sealed;
        std::exception_ptr sealFailure;
        try {
            sealed = co_await m_security->call(std::move(request));
        } catch (...) {
            sealFailure = std::current_exception();
        }
        // A lock during the seal reads as the save's own sentence, not as the library's refusal.
        checkSession();
        if (sealFailure)
            std::rethrow_exception(sealFailure);
        envelopes.insert(rowId, jsonEncode(sealed));
    }
    checkSession();

    {
        ImmediateTransaction transaction(*database);
        if (creatingIdentity)
            saveIdentity();
        for (const QStringList& row : database->query("SELECT id FROM objects"))
            if (!envelopes.contains(row.value(0)))
                database->execute("DELETE FROM objects WHERE id=?", {row.value(0)});
        for (auto it = envelopes.cbegin(); it != envelopes.cend(); ++it) {
            const auto stored = m_storedEnvelopes.constFind(it.key());
            if (stored == m_storedEnvelopes.cend() || *stored != it.value())
                database->execute("INSERT OR REPLACE INTO objects VALUES (?,?)", {it.key(), it.value()});
        }
        if (syncOrigin && syncEnvelope)
            database->execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {*syncOrigin, *syncEnvelope});
        for (const auto& entry : retire)
            database->execute("DELETE FROM remote_states WHERE origin=? AND payload=?", {entry.first, entry.second.toText()});
        transaction.commit();
    }

    QHash<QString, QString> storedPlaintexts;
    storedPlaintexts.reserve(plaintexts.size());
    for (const auto& entry : plaintexts)
        storedPlaintexts.insert(entry.first, entry.second);
    m_storedPlaintexts = std::move(storedPlaintexts);
    m_storedEnvelopes = std::move(envelopes);
    refresh();
}

}  // namespace quorvane
