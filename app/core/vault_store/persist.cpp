// Saving the vault: the one save chain (persist) and the writing of one snapshot.
#include "app/core/vault_store.h"

#include "base/errors.h"
#include "app/core/local_database.h"
#include "base/secure_wipe.h"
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
                                 options.syncOrigin, options.syncRows);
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

namespace {

// A row whose plaintext differs from what the database holds: sealed, then written.
struct ChangedRow {
    QString rowId;
    std::array<unsigned char, 16> digest;
    QString plaintext;
};

// Zero-fills the plaintexts still held when the save ends, however it ends.
struct WipeChangedRows {
    QList<ChangedRow>& rows;
    ~WipeChangedRows()
    {
        for (ChangedRow& row : rows)
            wipe(row.plaintext);
    }
};

}  // namespace

void VaultStore::forgetComparedRecords()
{
    if (!m_comparedRecords)
        return;
    // The last owner of a text wipes it: the list's storage is this copy's alone once the
    // records have moved on, and then it may hold earlier versions of their texts.
    if (m_comparedRecords->isDetached()) {
        for (VaultRecord& record : *m_comparedRecords)
            wipe(record);
    }
    m_comparedRecords.reset();
}

void VaultStore::forgetDigestedRecords()
{
    forgetComparedRecords();
    for (DigestedRecord& entry : m_digestedRecords)
        wipe(entry.record);
    m_digestedRecords.clear();
}

QCoro::Task<> VaultStore::persistSnapshot(std::function<void()> checkSession, bool creatingIdentity,
                                          std::shared_ptr<LocalDatabase> database, JsonObject retire,
                                          std::optional<QString> syncEnvelope, std::optional<QString> syncOrigin,
                                          JsonObject syncRows)
{
    // Row id -> the envelope text to write: foreign and quarantined rows exactly as they were
    // read, and every row sealed by this save.
    QHash<QString, QString> envelopes;
    for (auto it = m_foreignEnvelopes.cbegin(); it != m_foreignEnvelopes.cend(); ++it)
        envelopes.insert(it.key(), it.value());
    // Rows the load left unread (a null text: too large to read) stay in the table as they are.
    QSet<QString> unread;
    for (auto it = m_quarantinedObjects.cbegin(); it != m_quarantinedObjects.cend(); ++it) {
        if (it.value().isNull())
            unread.insert(it.key());
        else
            envelopes.insert(it.key(), it.value());
    }

    // The snapshot, taken before the first wait: each row's plaintext is compared with what the
    // database holds by its digest; only a changed one is kept (to be sealed), every other one is
    // wiped at once, so a save never holds the whole vault as text.
    // The rows this save leaves in the table: the rows of m_storedRows it finds unchanged, marked
    // in place with this save's serial, and `fresh`, the rows it seals or writes back unopened
    // (filled after the snapshot, so an entry there overrides a mark). A save of a large vault in
    // which few records changed so touches those few rather than copying every row into a new map.
    const quint64 serial = ++m_saveSerial;
    // Until this save has committed, the table and the copies' digests may differ from what
    // m_storedRows says.
    const bool storedRowsComplete = m_storedRowsComplete && database == m_database;
    m_storedRowsComplete = false;
    // Nothing written to the record list since the last save, which committed: every local
    // record's row stands as that save left it. Those rows are kept without being looked up one
    // by one (at every checkpoint of a long upload that look-up went over the whole vault).
    const bool recordsStand =
        storedRowsComplete && m_comparedRecords && std::as_const(records).isSharedWith(*m_comparedRecords);
    // A local record's row is "local/" followed by the record's id.
    auto recordRow = [&](const QString& rowId) {
        return recordsStand && rowId.startsWith(QLatin1String("local/")) && m_digestedRecords.contains(rowId.mid(6));
    };
    auto keptBySave = [&](QHash<QString, StoredRow>::const_iterator stored) {
        return stored->keptBy == serial || recordRow(stored.key());
    };
    QHash<QString, StoredRow> fresh;
    auto keptStored = [&](const QString& rowId) {
        const auto stored = m_storedRows.constFind(rowId);
        return stored != m_storedRows.cend() && keptBySave(stored);
    };
    auto kept = [&](const QString& rowId) { return fresh.contains(rowId) || keptStored(rowId); };
    // How many rows of m_storedRows the save keeps: all of them when no row is to be deleted.
    qsizetype storedKept = 0;
    auto keep = [&](const QString& rowId, const StoredRow& row, bool stored) {
        if (stored && !kept(rowId))
            ++storedKept;
        fresh.insert(rowId, row);
    };
    QList<ChangedRow> changed;
    const WipeChangedRows wipeChanged{changed};
    // Whether the database holds the row as sealed from a plaintext of this digest: then its
    // envelope stays as it is, and the row is marked kept.
    auto unchanged = [&](const QString& rowId, const RowDigest& digest) {
        const auto stored = m_storedRows.find(rowId);
        if (stored == m_storedRows.end() || stored->plaintext != digest)
            return false;
        if (stored->keptBy != serial && !fresh.contains(rowId))
            ++storedKept;
        stored->keptBy = serial;
        return true;
    };
    auto snapshot = [&](QString rowId, QString plaintext) {
        const RowDigest digest = rowDigest(plaintext);
        if (unchanged(rowId, digest)) {
            wipe(plaintext);
            return digest;
        }
        changed.append({std::move(rowId), digest, std::move(plaintext)});
        return digest;
    };
    snapshot(QStringLiteral("metadata"), strictJsonEncode(metadataObject()));
    // A record equal to its copy from the last save has that save's digest: only the others are
    // encoded. The copies are kept in place (a save at every checkpoint of a long upload would
    // otherwise rebuild them all); those of records that changed or left the vault are wiped.
    // The list is read through const access only: a non-const one would give `records` storage
    // of its own and so end its sharing with m_comparedRecords.
    const QList<VaultRecord>& current = records;
    if (recordsStand) {
        storedKept += m_digestedRecords.size();
    } else if (m_comparedRecords && current.isSharedWith(*m_comparedRecords)) {
        // Every copy still equals its record, and there is a copy for every local record: only a
        // row the database no longer holds as digested is encoded again, from the copy.
        for (DigestedRecord& entry : m_digestedRecords) {
            if (!unchanged(entry.rowId, entry.digest))
                entry.digest = snapshot(entry.rowId, strictJsonEncode(entry.record.toJson()));
        }
    } else {
        qsizetype localRecords = 0;
        for (const VaultRecord& record : current) {
            if (record.server != QLatin1String("local"))
                continue;
            ++localRecords;
            auto known = m_digestedRecords.find(record.id);
            if (known != m_digestedRecords.end() && known->record == record && unchanged(known->rowId, known->digest))
                continue;
            QString rowId = known != m_digestedRecords.end() ? known->rowId : QStringLiteral("local/") + record.id;
            const RowDigest digest = snapshot(rowId, strictJsonEncode(record.toJson()));
            if (known == m_digestedRecords.end()) {
                m_digestedRecords.insert(record.id, DigestedRecord{record, digest, std::move(rowId)});
            } else {
                wipe(known->record);
                *known = DigestedRecord{record, digest, std::move(rowId)};
            }
        }
        // Every local record has its copy; more copies than records means some left the vault.
        if (m_digestedRecords.size() != localRecords) {
            QSet<QString> present;
            for (const VaultRecord& record : current) {
                if (record.server == QLatin1String("local"))
                    present.insert(record.id);
            }
            for (auto entry = m_digestedRecords.begin(); entry != m_digestedRecords.end();) {
                if (present.contains(entry.key())) {
                    ++entry;
                    continue;
                }
                wipe(entry->record);
                entry = m_digestedRecords.erase(entry);
            }
        }
        forgetComparedRecords();
        m_comparedRecords = current;
    }
    // (No structured bindings here: GCC 12 loses them across a co_await.)
    for (ChangedRow& row : changed) {
        checkSession();
        JsonObject request{{QStringLiteral("op"), QStringLiteral("seal")},
                           {QStringLiteral("context"), row.rowId},
                           {QStringLiteral("plaintext"), row.plaintext}};
        JsonObject sealed;
        std::exception_ptr sealFailure;
        try {
            sealed = co_await m_security->call(std::move(request));
        } catch (...) {
            sealFailure = std::current_exception();
        }
        // The bridge has let go of the request: this is the plaintext's last owner.
        wipe(row.plaintext);
        // A lock during the seal reads as the save's own sentence, not as the library's refusal.
        checkSession();
        if (sealFailure)
            std::rethrow_exception(sealFailure);
        // A fresh envelope is always written; a later save keeps it or reseals again, so only
        // the rows written back unopened need their envelope's digest.
        keep(row.rowId, StoredRow{row.digest, std::nullopt}, m_storedRows.contains(row.rowId));
        envelopes.insert(row.rowId, jsonEncode(sealed));
    }
    checkSession();

    for (auto it = envelopes.cbegin(); it != envelopes.cend(); ++it)
        if (!kept(it.key()))
            keep(it.key(), StoredRow{std::nullopt, rowDigest(it.value())}, m_storedRows.contains(it.key()));
    for (const QString& rowId : unread)
        if (!kept(rowId))
            keep(rowId, StoredRow{}, m_storedRows.contains(rowId));

    // The table holds exactly the rows of m_storedRows and this save keeps every one of them:
    // nothing to delete. Otherwise every id is read back and the rows not kept are deleted.
    const bool nothingToDelete = storedRowsComplete && storedKept == m_storedRows.size();
    {
        ImmediateTransaction transaction(*database);
        if (creatingIdentity)
            saveIdentity();
        if (!nothingToDelete) {
            for (const QStringList& row : database->query("SELECT id FROM objects"))
                if (!kept(row.value(0)))
                    database->execute("DELETE FROM objects WHERE id=?", {row.value(0)});
        }
        for (auto it = envelopes.cbegin(); it != envelopes.cend(); ++it) {
            // Written unless it is a row written back unopened that the database already holds.
            const auto stored = m_storedRows.constFind(it.key());
            const auto sealed = fresh.constFind(it.key());
            std::optional<RowDigest> envelope;
            if (sealed != fresh.cend())
                envelope = sealed->envelope;
            else if (stored != m_storedRows.cend() && keptBySave(stored))
                envelope = stored->envelope;
            if (!envelope || stored == m_storedRows.cend() || stored->envelope != envelope)
                database->execute("INSERT OR REPLACE INTO objects VALUES (?,?)", {it.key(), it.value()});
        }
        if (syncOrigin && syncEnvelope)
            database->execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {*syncOrigin, *syncEnvelope});
        for (const auto& row : syncRows) {
            if (row.second.isNull())
                database->execute("DELETE FROM remote_states WHERE origin=?", {row.first});
            else
                database->execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {row.first, row.second.toText()});
        }
        for (const auto& entry : retire)
            database->execute("DELETE FROM remote_states WHERE origin=? AND payload=?", {entry.first, entry.second.toText()});
        transaction.commit();
    }

    // m_storedRows becomes the rows kept: the marked ones and the fresh ones.
    if (storedKept != m_storedRows.size()) {
        for (auto row = m_storedRows.begin(); row != m_storedRows.end();)
            row = keptBySave(row) ? std::next(row) : m_storedRows.erase(row);
    }
    for (auto row = fresh.cbegin(); row != fresh.cend(); ++row)
        m_storedRows.insert(row.key(), row.value());
    m_storedRowsComplete = database == m_database;
    refresh();
}

}  // namespace quorvane
