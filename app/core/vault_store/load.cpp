// Loading the unlocked vault: every object row is opened into memory; unreadable rows are kept
// sealed and hidden, and the metadata row must open.
#include "app/core/vault_store.h"

#include "base/errors.h"
#include "app/core/local_database.h"
#include "base/secure_wipe.h"
#include "app/core/security.h"
#include "app/core/vault_store/internal.h"
#include "app/core/vault_engines.h"

#include <deque>
#include <utility>

namespace quorvane {

namespace {

// Opens ahead of the row being applied so the security worker never idles while the interface
// thread decodes; results are still applied one at a time, in row order.
constexpr int kOpensInFlight = 32;

struct OpenedRow {
    QString id;
    QString envelope;
    QString plaintext;
    std::exception_ptr failure;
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

QCoro::Task<OpenedRow> openRow(SecurityCore* security, QString id, QString envelope)
{
    OpenedRow row{id, envelope, {}, {}};
    try {
        JsonObject request = openRequest(id, strictJsonDecode(envelope, 64));
        const JsonObject reply = co_await security->call(std::move(request));
        row.plaintext = reply.value(QStringLiteral("plaintext")).toText();
    } catch (...) {
        row.failure = std::current_exception();
    }
    co_return row;
}

const QString kUnreadableNotice = QStringLiteral("An unreadable local record was hidden. Its encrypted data is preserved.");

}  // namespace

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
        m_loadNotices.clear();

        const QList<QStringList> rows = m_database->query("SELECT id,envelope FROM objects");
        records.reserve(rows.size());
        m_storedRows.reserve(rows.size());
        bool metadataFound = false;
        qsizetype next = 0;
        auto fill = [&] {
            while (next < rows.size() && inFlight.size() < kOpensInFlight) {
                inFlight.push_back(openRow(m_security.get(), rows[next].value(0), rows[next].value(1)));
                ++next;
            }
        };
        fill();
        while (!inFlight.empty()) {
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
                m_storedRows.insert(row.id, StoredRow{rowDigest(row.plaintext), std::nullopt});
            } catch (...) {
                checkUnlockGeneration(generation);
                if (row.id == QLatin1String("metadata"))
                    throw StateError(QStringLiteral("The local vault metadata is damaged. Restore an encrypted backup."));
                m_quarantinedObjects.insert(row.id, row.envelope);
                m_loadNotices.append(kUnreadableNotice);
            }
            fill();
        }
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
