// Loading the unlocked vault: every object row is opened into memory; unreadable rows are kept
// sealed and hidden, and the metadata row must open.
#include "app/core/vault_store.h"

#include "base/errors.h"
#include "app/core/local_database.h"
#include "base/secure_wipe.h"
#include "app/core/security.h"
#include "app/core/vault_store/internal.h"
#include "app/core/vault_engines.h"

#include <QScopeGuard>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <utility>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace quorvane {

namespace {

// Opens ahead of the row being applied so the security worker never idles while the interface
// thread decodes; results are still applied one at a time, in row order. The opens are topped up
// in batches, once half of them have come back: one at a time, each would wake the worker anew
// whenever it had caught up, and a loaded machine makes every wake-up wait for a core.
constexpr int kOpensInFlight = 32;
constexpr int kOpensRefillBelow = kOpensInFlight / 2;

struct OpenedRow {
    QString id;
    QString envelope;
    QString plaintext;
    std::exception_ptr failure;
    // The plaintext's digest, taken on the security worker beside the open.
    std::shared_ptr<std::optional<std::array<unsigned char, 16>>> digest;
};

// The request owns its envelope outright, so the bridge can hand it to its worker without a
// copy; room is left for the generation the bridge adds.
JsonObject openRequest(const QString& context, JsonValue envelope)
{
    JsonObject request;
    request.reserve(4);
    request.insert(QStringLiteral("op"), QStringLiteral("open"));
    request.insert(QStringLiteral("context"), context);
    request.insert(QStringLiteral("envelope"), std::move(envelope));
    return request;
}

QCoro::Task<OpenedRow> openRow(SecurityCore* security, QString id, QString envelope,
                               std::shared_ptr<std::optional<std::array<unsigned char, 16>>> digest,
                               SecurityCore::ReplyStep onReply)
{
    OpenedRow row{id, envelope, {}, {}, digest};
    try {
        JsonObject request = openRequest(id, strictJsonDecode(envelope, 64));
        const JsonObject reply = co_await security->call(std::move(request), std::move(onReply));
        row.plaintext = reply.value(QStringLiteral("plaintext")).toText();
    } catch (...) {
        row.failure = std::current_exception();
    }
    co_return row;
}

// Every page the load fills is new to the process, and on a virtual machine each first touch of
// a page can cost tens of microseconds: the thousands of them took a third of the interface
// thread's load. Room for about `bytes` is taken from the heap once, marked for transparent huge
// pages and given straight back, so the records allocated next land in it, 2 MiB per fault. Only
// what the load touches becomes resident, and the room stays in the heap afterwards: the
// allocator's thresholds (set by SecurityCore) map nothing below 32 MiB apart and trim nothing
// below 64 MiB. Linux with glibc only; where the system refuses, the load runs on small pages.
void backWithHugePages(qint64 bytes)
{
#if defined(Q_OS_LINUX) && defined(__GLIBC__) && defined(MADV_HUGEPAGE)
    constexpr qint64 kHugePage = 2 * 1024 * 1024;
    constexpr qint64 kMaxRoom = 31 * 1024 * 1024;
    const qint64 room = std::min(bytes, kMaxRoom);
    if (room < 2 * kHugePage)
        return;
    void* const block = std::malloc(static_cast<std::size_t>(room));
    if (!block)
        return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t pageMask = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
    const std::uintptr_t from = (start + pageMask) & ~pageMask;
    const std::uintptr_t to = (start + static_cast<std::uintptr_t>(room)) & ~pageMask;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    std::free(block);
#else
    Q_UNUSED(bytes);
#endif
}

const QString kUnreadableNotice = QStringLiteral("An unreadable local record was hidden. Its encrypted data is preserved.");

// Rows read per query: the load holds one page of envelope texts besides the opens in flight,
// never the whole table at once.
constexpr int kPageRows = 256;

// The object rows in table order, a page at a time, each row read once: the page's ids come from
// one query, and each envelope through one blob handle moved from row to row, whose size comes
// from the row's header before anything of the envelope is read. A row whose envelope is larger
// than a backup may be is handed out without its envelope (a null text): no stored object of that
// size was written by this program, and reading one would cost the whole of it before it could
// be refused. Nothing stays open between pages, so the load holds no read of the file while it
// waits.
class ObjectRows {
public:
    explicit ObjectRows(LocalDatabase& database)
        : m_database(database),
          m_utf8(m_database.queryText("PRAGMA encoding").value_or(QString()) == QLatin1String("UTF-8")),
          m_cacheSize(m_database.queryText("PRAGMA cache_size").value_or(QString()))
    {
        // Each row is read once, from the page the query has just read, so a cache of a few
        // dozen pages (the tree's upper levels) serves the whole pass; the usual 2 MiB of it
        // would be filled amid the records and keep their heap pages after the lock.
        m_database.execute("PRAGMA cache_size=64");
    }
    ~ObjectRows()
    {
        bool restored = false;
        if (const int size = m_cacheSize.toInt(&restored); restored) {
            try {
                m_database.execute(QStringLiteral("PRAGMA cache_size=%1").arg(size).toUtf8().constData());
            } catch (...) {
                // The size only tunes speed; the connection works on with the smaller cache.
            }
        }
    }
    ObjectRows(const ObjectRows&) = delete;
    ObjectRows& operator=(const ObjectRows&) = delete;

    // The bytes of the envelopes of `rowCount` rows like the first page's readable ones: that page
    // is read now if it was not yet.
    qint64 estimatedEnvelopeBytes(qsizetype rowCount)
    {
        if (!m_pageRead)
            readPage();
        return m_page.isEmpty() ? 0 : m_pageBytes * rowCount / m_page.size();
    }

    // The next row (id, envelope), or none after the last.
    std::optional<std::pair<QString, QString>> next()
    {
        if (m_at == m_page.size()) {
            readPage();
            if (m_page.isEmpty())
                return std::nullopt;
        }
        std::pair<QString, QString>& row = m_page[m_at++];
        return std::move(row);
    }

private:
    void readPage()
    {
        m_page.clear();
        m_at = 0;
        m_pageBytes = 0;
        m_pageRead = true;
        sqlite3* const db = m_database.handle();
        sqlite3_stmt* rows = nullptr;
        sqlite3_blob* blob = nullptr;
        const auto finish = qScopeGuard([&] {
            sqlite3_blob_close(blob);
            sqlite3_finalize(rows);
        });
        int result = sqlite3_prepare_v2(db, "SELECT rowid,id FROM objects WHERE rowid>?1 ORDER BY rowid LIMIT ?2", -1,
                                        &rows, nullptr);
        if (result == SQLITE_OK)
            result = sqlite3_bind_int64(rows, 1, m_after);
        if (result == SQLITE_OK)
            result = sqlite3_bind_int(rows, 2, kPageRows);
        if (result != SQLITE_OK)
            m_database.fail(result);
        int stepped = SQLITE_ROW;
        QByteArray bytes;
        while ((stepped = sqlite3_step(rows)) == SQLITE_ROW) {
            m_after = sqlite3_column_int64(rows, 0);
            const auto* idText = reinterpret_cast<const char*>(sqlite3_column_text(rows, 1));
            // A NULL id reads as a null text, an empty one as an empty but not null one.
            QString id = idText ? QString::fromUtf8(idText, sqlite3_column_bytes(rows, 1)) : QString();
            const int opened = blob ? sqlite3_blob_reopen(blob, m_after)
                                    : sqlite3_blob_open(db, "main", "objects", "envelope", m_after, 0, &blob);
            if (opened != SQLITE_OK) {
                // Not a text or a blob, so small by nature: read as a text, for the load to refuse.
                sqlite3_blob_close(blob);
                blob = nullptr;
                m_page.append({std::move(id), envelopeText(m_after)});
                continue;
            }
            const int size = sqlite3_blob_bytes(blob);
            if (size > kBackupMaxBytes) {
                m_page.append({std::move(id), QString()});
                continue;
            }
            m_pageBytes += size;
            if (!m_utf8) {
                // A file in another text encoding: SQLite converts the text when it is read.
                m_page.append({std::move(id), envelopeText(m_after)});
                continue;
            }
            bytes.resize(size);
            if (const int read = sqlite3_blob_read(blob, bytes.data(), size, 0); read != SQLITE_OK)
                m_database.fail(read);
            m_page.append({std::move(id), QString::fromUtf8(bytes)});
        }
        if (stepped != SQLITE_DONE)
            m_database.fail(stepped);
    }

    // The envelope of one row as SQLite reads it: a null text for NULL (such a row is hidden
    // unread, like an oversize one).
    QString envelopeText(qint64 rowid)
    {
        return m_database.queryText("SELECT envelope FROM objects WHERE rowid=CAST(?1 AS INTEGER)", {QString::number(rowid)})
            .value_or(QString());
    }

    LocalDatabase& m_database;
    const bool m_utf8;
    const QString m_cacheSize;  // the connection's own, set back when the pass ends
    QList<std::pair<QString, QString>> m_page;
    bool m_pageRead = false;
    qint64 m_pageBytes = 0;  // the envelope bytes of the page's rows
    qsizetype m_at = 0;
    qint64 m_after = std::numeric_limits<qint64>::min();
};

}  // namespace

QList<qint64> store_detail::oversizeObjectRows(LocalDatabase& database, qint64* readableBytes)
{
    sqlite3* db = database.handle();
    sqlite3_stmt* rows = nullptr;
    sqlite3_blob* blob = nullptr;
    const auto finish = qScopeGuard([&] {
        sqlite3_blob_close(blob);
        sqlite3_finalize(rows);
    });
    if (const int prepared = sqlite3_prepare_v2(db, "SELECT rowid FROM objects ORDER BY rowid", -1, &rows, nullptr);
        prepared != SQLITE_OK)
        database.fail(prepared);
    QList<qint64> oversize;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(rows)) == SQLITE_ROW) {
        const qint64 rowid = sqlite3_column_int64(rows, 0);
        // One handle moved from row to row. A value it cannot open (not a text or a blob) is small
        // by nature and left to the load to refuse.
        const int opened = blob ? sqlite3_blob_reopen(blob, rowid)
                                : sqlite3_blob_open(db, "main", "objects", "envelope", rowid, 0, &blob);
        if (opened != SQLITE_OK) {
            sqlite3_blob_close(blob);
            blob = nullptr;
            continue;
        }
        const int bytes = sqlite3_blob_bytes(blob);
        if (bytes > kBackupMaxBytes)
            oversize.append(rowid);
        else if (readableBytes)
            *readableBytes += bytes;
    }
    if (stepped != SQLITE_DONE)
        database.fail(stepped);
    return oversize;
}

QCoro::Task<> VaultStore::loadUnlocked(qint64 generation, bool authorizeRecoveryKit)
{
    std::exception_ptr failure;
    std::deque<QCoro::Task<OpenedRow>> inFlight;
    try {
        checkUnlockGeneration(generation);
        personalDeletions.clear();
        m_pendingRecoveryKit.reset();
        m_recoveryKitAuthorized = authorizeRecoveryKit;
        records = {};
        groups = {};
        servers = {};
        activity = {};
        foreignGroups = {};
        m_foreignEnvelopes.clear();
        m_quarantinedObjects.clear();
        m_storedRows.clear();
        m_storedRowsComplete = false;
        forgetDigestedRecords();
        m_loadNotices.clear();

        const qsizetype rowCount = m_database->queryText("SELECT count(*) FROM objects").value_or(QString()).toLongLong();
        // Ends with the pass over the rows, which gives the connection its own cache back.
        std::optional<ObjectRows> rows(std::in_place, *m_database);
        // The records keep about twice their envelopes' bytes: their texts held in UTF-16.
        backWithHugePages(2 * rows->estimatedEnvelopeBytes(rowCount));
        records.reserve(rowCount);
        m_storedRows.reserve(rowCount);
        bool metadataFound = false;
        bool rowsLeft = true;
        // Oversize rows are not opened: they wait here, in row order, for their turn.
        std::deque<QString> oversize;
        auto fill = [&] {
            if (inFlight.size() > kOpensRefillBelow)
                return;
            while (rowsLeft && inFlight.size() < kOpensInFlight && oversize.empty()) {
                std::optional<std::pair<QString, QString>> row = rows->next();
                if (!row) {
                    rowsLeft = false;
                } else if (row->second.isNull()) {
                    oversize.push_back(row->first);
                } else {
                    auto digest = std::make_shared<std::optional<RowDigest>>();
                    inFlight.push_back(openRow(m_security.get(), std::move(row->first), std::move(row->second), digest,
                                               plaintextDigestStep(digest)));
                }
            }
        };
        fill();
        while (!inFlight.empty() || !oversize.empty()) {
            if (inFlight.empty()) {
                const QString id = oversize.front();
                oversize.pop_front();
                // Too large to be a record of this vault: hidden unread and left in its row.
                if (id == QLatin1String("metadata"))
                    throw StateError(QStringLiteral("The local vault metadata is damaged. Restore an encrypted backup."));
                if (!id.isNull())
                    m_quarantinedObjects.insert(id, QString());
                m_loadNotices.append(kUnreadableNotice);
                fill();
                continue;
            }
            OpenedRow row = co_await std::move(inFlight.front());
            inFlight.pop_front();
            // The decrypted text and whatever was read from it that the vault does not keep (a
            // foreign record, the metadata object, a row that failed half-way) are zero-filled
            // here; texts that the vault keeps are shared with it and left to it.
            JsonValue decoded;
            const WipeOnExit<QString> wipePlaintext(row.plaintext);
            const WipeOnExit<JsonValue> wipeDecoded(decoded);
            if (row.id.isNull()) {
                // A row without an id has no context to open under and no key to be written back
                // under: it stays in the table untouched and is hidden like an unreadable row.
                m_loadNotices.append(kUnreadableNotice);
                fill();
                continue;
            }
            try {
                if (row.failure)
                    std::rethrow_exception(row.failure);
                checkUnlockGeneration(generation);
                decoded = storedJsonDecode(row.plaintext);
                if (!decoded.isObject())
                    throw TypeError(QStringLiteral("Stored object is not a JSON object"));
                if (row.id == QLatin1String("metadata")) {
                    validateMetadata(decoded.toObject());
                    applyMetadata(decoded.toObject());
                    metadataFound = true;
                } else {
                    VaultRecord record = VaultRecord::fromJson(std::as_const(decoded).toObject());
                    if (row.id != record.server + QLatin1Char('/') + record.id) {
                        wipe(record);
                        throw FormatError(QStringLiteral("Record object context mismatch"));
                    }
                    if (!row.id.startsWith(QLatin1String("local/"))) {
                        // A record of a server workspace: kept sealed, never used.
                        wipe(record);
                        m_foreignEnvelopes.insert(row.id, row.envelope);
                        fill();
                        continue;
                    }
                    records.append(std::move(record));
                }
                m_storedRows.insert(row.id, StoredRow{*row.digest ? **row.digest : rowDigest(row.plaintext), std::nullopt});
            } catch (...) {
                checkUnlockGeneration(generation);
                if (row.id == QLatin1String("metadata"))
                    throw StateError(QStringLiteral("The local vault metadata is damaged. Restore an encrypted backup."));
                m_quarantinedObjects.insert(row.id, row.envelope);
                m_loadNotices.append(kUnreadableNotice);
            }
            fill();
        }
        rows.reset();
        if (!metadataFound)
            throw StateError(QStringLiteral("The local vault metadata is missing. Restore an encrypted backup."));
        checkUnlockGeneration(generation);

        m_unlocked = true;  // the organization registry requires an unlocked store
        m_sampleMode = false;
        co_await store_detail::cancellable(this, generation, m_engines->restore());
        checkUnlockGeneration(generation);
        co_await restoreWorkspace(generation);
        checkUnlockGeneration(generation);
        m_unlocked = true;
        m_sampleMode = false;
        refresh();
    } catch (...) {
        failure = store_detail::cancelledOr(this, generation, std::current_exception());
    }
    if (failure) {
        co_await lockAfterFailure();
        // Opens sent ahead of the failing row are refused by the lock; each is seen to its end
        // here, so none is left waiting on the worker after the load has failed.
        while (!inFlight.empty()) {
            QCoro::Task<OpenedRow> pending = std::move(inFlight.front());
            inFlight.pop_front();
            co_await std::move(pending);
        }
        std::rethrow_exception(failure);
    }
}

}  // namespace quorvane
