// The trust store's rows: loading a workspace's trust document from its head row (and, for a
// large document, its parts) and saving it with only its changed parts sealed, in one transaction.
#include "app/organization/authority/organization_trust.h"
#include "app/organization/authority/organization_trust_packing.h"

#include "app/core/local_database.h"
#include "app/core/off_thread.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "base/errors.h"
#include "base/json_utf8.h"
#include "base/secure_wipe.h"
#include "base/sha256.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace quorvane {

namespace {

const QString kFormat = QStringLiteral("format");
const QString kParts = QStringLiteral("parts");
const QString kRow = QStringLiteral("row");
const QString kDigest = QStringLiteral("digest");
const QString kSize = QStringLiteral("size");
const QString kCrc = QStringLiteral("crc");
const QString kPartPrefix = QStringLiteral("trust-part/");

[[noreturn]] void incomplete()
{
    throw FormatError(QStringLiteral("The stored trust document is incomplete"));
}

QString digestText(const QByteArray& digest)
{
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool isPartId(const QString& id)
{
    if (id.size() != 32)
        return false;
    return std::all_of(id.begin(), id.end(), [](QChar unit) {
        return (unit >= QLatin1Char('0') && unit <= QLatin1Char('9')) || (unit >= QLatin1Char('a') && unit <= QLatin1Char('f'));
    });
}

// A fresh part id: parts are never rewritten in place, so an id names one content for good.
QString newPartId()
{
    QString id;
    for (int word = 0; word < 4; ++word)
        id += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return id;
}

QCoro::Task<JsonObject> sealText(OrganizationConnections& connections, QString context, QString plaintext)
{
    JsonObject request{{QStringLiteral("op"), QStringLiteral("seal")},
                       {QStringLiteral("context"), std::move(context)},
                       {QStringLiteral("plaintext"), std::move(plaintext)}};
    co_return co_await connections.store().security().call(std::move(request));
}

// The same, giving the sealed envelope as the stored row holds it: written out on the security
// library's thread, so the interface thread does not write the tens of megabytes of a large save.
QCoro::Task<QByteArray> sealEncoded(OrganizationConnections& connections, QString context, QString plaintext)
{
    JsonObject request{{QStringLiteral("op"), QStringLiteral("seal")},
                       {QStringLiteral("context"), std::move(context)},
                       {QStringLiteral("plaintext"), std::move(plaintext)}};
    const auto encoded = std::make_shared<QByteArray>();
    SecurityCore::ReplyStep encode = [encoded](JsonObject& reply) { *encoded = jsonEncodeUtf8(reply); };
    co_await connections.store().security().call(std::move(request), std::move(encode));
    co_return std::move(*encoded);
}

// Parts of a large document sealed while it is still being packed, as its stretches are deflated:
// the security library's thread seals the first of them while the rest are written and deflated.
struct EarlySeals {
    struct Sealing {
        QByteArray digest;
        QString id;
        QCoro::Task<QByteArray> envelope;
    };
    // Stays put as it grows: each task is awaited where it was made.
    std::deque<Sealing> sealing;
    QSet<QByteArray> asked;
    QString partKeyPrefix;
    // The save's workspace and generations: once a guard fails, the save will fail with it, and
    // nothing more is sealed for it.
    const OrganizationAccess* access = nullptr;
    qint64 lockGeneration = 0;
    qint64 generation = 0;
    // Cleared once the pack is done: nothing is sealed early after that.
    bool open = true;

    bool guarded(OrganizationConnections& connections) const
    {
        try {
            guardWorkspace(connections, access, lockGeneration, generation);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
};

// A stretch's text on its way to the interface thread, wiped if it never gets there.
struct HeldText {
    QString text;
    explicit HeldText(QString value) : text(std::move(value)) {}
    HeldText(const HeldText&) = delete;
    HeldText& operator=(const HeldText&) = delete;
    ~HeldText() { wipe(text); }
};

QCoro::Task<QString> openText(OrganizationConnections& connections, QString context, QString payload)
{
    JsonObject request{{QStringLiteral("op"), QStringLiteral("open")},
                       {QStringLiteral("context"), std::move(context)},
                       {QStringLiteral("envelope"), strictJsonDecode(payload)}};
    JsonObject reply = co_await connections.store().security().call(std::move(request));
    WipeOnExit<JsonObject> wipeReply(reply);
    const JsonValue plaintext = reply.value(QStringLiteral("plaintext"));
    if (!plaintext.isText())
        throw TypeError(QStringLiteral("The opened trust document is not text"));
    co_return plaintext.toText();
}

// One part named by a head row, as the head names it.
struct PartName {
    QString id;
    QByteArray digest;
    qsizetype size = 0;
    quint32 crc = 0;
};

std::vector<PartName> partNames(const JsonObject& head)
{
    const JsonValue parts = head.value(kParts);
    if (!parts.isList() || parts.toList().isEmpty())
        incomplete();
    std::vector<PartName> names;
    for (const JsonValue& part : parts.toList()) {
        const JsonValue id = part[kRow];
        const JsonValue digest = part[kDigest];
        const JsonValue size = part[kSize];
        const JsonValue crc = part[kCrc];
        if (!id.isText() || !isPartId(id.toText()) || !digest.isText() || !size.isInteger() || size.toInteger() <= 0
            || !crc.isInteger() || crc.toInteger() < 0 || crc.toInteger() > qint64(std::numeric_limits<quint32>::max()))
            incomplete();
        const QByteArray bytes = QByteArray::fromBase64(digest.toText().toLatin1(), QByteArray::Base64UrlEncoding);
        if (bytes.size() != 32)
            incomplete();
        names.push_back({id.toText(), bytes, qsizetype(size.toInteger()), quint32(crc.toInteger())});
    }
    return names;
}

// The rows of a document in parts, read, opened and checked against the head; their stretches.
QCoro::Task<std::vector<TrustEncoding::Stretch>> readParts(OrganizationConnections& connections,
                                                           OrganizationAccess* access, std::vector<PartName> names)
{
    LocalDatabase* database = connections.store().database();
    if (!database)
        throw StateError(QStringLiteral("Identity locked or operation cancelled"));
    // Every part is asked for before the first is awaited: the worker opens them one after another
    // without a round trip between them.
    std::vector<QCoro::Task<QString>> opening;
    opening.reserve(names.size());
    for (const PartName& name : names) {
        const QString rowKey = OrganizationTrust::trustPartKey(*access, name.id);
        const std::optional<QString> payload =
            database->queryText("SELECT payload FROM remote_states WHERE origin=?", {rowKey});
        if (!payload)
            break;
        opening.push_back(openText(connections, rowKey, *payload));
    }
    std::vector<TrustEncoding::Stretch> stretches;
    std::exception_ptr failure;
    qsizetype offset = 0;
    for (size_t index = 0; index < opening.size(); ++index) {
        // Each reply is awaited, even after a failure, so that every plaintext is wiped.
        QString text;
        try {
            text = co_await opening[index];
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
            continue;
        }
        QByteArray latin = text.toLatin1();
        wipe(text);
        const auto deflated = QByteArray::fromBase64Encoding(latin, QByteArray::AbortOnBase64DecodingErrors);
        wipe(latin);
        if (!deflated) {
            if (!failure)
                failure = std::make_exception_ptr(FormatError(QStringLiteral("Invalid base64 data")));
            continue;
        }
        QByteArray bytes = std::move(*deflated);
        // The head names each part's content: a part sealed for this row at another save is not it.
        if (sha256(bytes) != names[index].digest) {
            wipe(bytes);
            if (!failure)
                failure = std::make_exception_ptr(FormatError(QStringLiteral("The stored trust document is incomplete")));
            continue;
        }
        stretches.push_back({offset, names[index].size, std::move(bytes), names[index].crc, names[index].digest, {}});
        offset += names[index].size;
    }
    const auto wipeAll = [&] {
        for (TrustEncoding::Stretch& stretch : stretches)
            wipe(stretch.deflated);
    };
    if (failure) {
        wipeAll();
        std::rethrow_exception(failure);
    }
    if (opening.size() != names.size()) {
        wipeAll();
        incomplete();
    }
    co_return stretches;
}

// A document read from its rows, with what its next save can reuse when it was stored in parts.
struct ReadTrust {
    JsonObject document;
    std::shared_ptr<TrustEncoding> encoding;
};

// The stored rows' document; an empty one when there is no row.
QCoro::Task<ReadTrust> readTrust(OrganizationConnections& connections, OrganizationAccess* access,
                                 qint64 lockGeneration, qint64 generation)
{
    // The database is open only while the identity is unlocked.
    connections.check(lockGeneration);
    LocalDatabase* database = connections.store().database();
    if (!database)
        throw StateError(QStringLiteral("Identity locked or operation cancelled"));
    const QString rowKey = OrganizationTrust::trustRowKey(*access);
    const std::optional<QString> payload =
        database->queryText("SELECT payload FROM remote_states WHERE origin=?", {rowKey});
    ReadTrust read;
    if (payload) {
        QString plaintext = co_await openText(connections, rowKey, *payload);
        WipeOnExit<QString> wipePlaintext(plaintext);
        guardWorkspace(connections, access, lockGeneration, generation);
        const JsonValue outer = strictJsonDecode(plaintext);
        if (outer.isObject() && outer[kFormat] == JsonValue(QString::fromLatin1(kTrustPartsFormat))) {
            const std::vector<PartName> names = partNames(outer.toObject());
            qsizetype jsonSize = 0;
            for (const PartName& name : names)
                jsonSize += name.size;
            std::vector<TrustEncoding::Stretch> stretches = co_await readParts(connections, access, names);
            read.encoding = std::make_shared<TrustEncoding>();
            read.encoding->stretches = std::move(stretches);
            read.document = trust_detail::unpackStretches(read.encoding->stretches, jsonSize, true);
            for (size_t index = 0; index < names.size(); ++index)
                read.encoding->storedParts.insert(names[index].digest, names[index].id);
        } else {
            read.document = OrganizationTrust::unpackTrust(plaintext);
        }
    }
    guardWorkspace(connections, access, lockGeneration, generation);
    co_return read;
}

// Documents this large (by the JSON of the last pack) are packed on a thread of their own; a
// smaller one costs less to pack than the hop to another thread and back.
constexpr qsizetype kOwnThreadBytes = 1024 * 1024;
// A document may have grown since (a vault load remembers every item at once): its members'
// own entries, each of several hundred bytes of JSON, count too.
constexpr qsizetype kOwnThreadEntries = 2048;

bool packOnItsOwnThread(const JsonObject& document, const TrustEncoding& encoding)
{
    if (!encoding.stretches.empty()
        && encoding.stretches.back().offset + encoding.stretches.back().size >= kOwnThreadBytes)
        return true;
    qsizetype entries = 0;
    for (const auto& [key, value] : document) {
        if (value.isObject())
            entries += value.toObject().size();
        else if (value.isList())
            entries += value.toList().size();
    }
    return entries >= kOwnThreadEntries;
}

// The ids of the parts this workspace's rows hold now.
QStringList storedPartIds(LocalDatabase& database, const OrganizationAccess& access)
{
    const QString prefix = OrganizationTrust::trustPartKey(access, QString());
    // Every key under the prefix sorts between the prefix and the prefix with its last "/" raised
    // to "0"; the exact form is checked, so another workspace's key that extends this one is left.
    QString end = prefix;
    end.back() = QLatin1Char('0');
    QStringList ids;
    for (const QStringList& row :
         database.query("SELECT origin FROM remote_states WHERE origin > ?1 AND origin < ?2", {prefix, end})) {
        const QString id = row.value(0).mid(prefix.size());
        if (isPartId(id))
            ids.append(id);
    }
    return ids;
}

}  // namespace

QString OrganizationTrust::trustPartKey(const OrganizationAccess& access, const QString& partId)
{
    return kPartPrefix + access.key() + QLatin1Char('/') + partId;
}

QCoro::Task<> OrganizationTrust::loadTrust(OrganizationConnections& connections, OrganizationAccess* access)
{
    if (access->trust)
        co_return;
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;

    const std::shared_ptr<TrustLoad> running = access->trustLoad;
    if (running && running->lockGeneration == lockGeneration && running->generation == generation) {
        co_await running->done;
        guardWorkspace(connections, access, lockGeneration, generation);
        // Only a lock empties a loaded document, and the guard has just ruled that out; a caller
        // that cleared it on purpose gets a fresh load.
        if (!access->trust)
            co_await loadTrust(connections, access);
        co_return;
    }

    // A load of an older session may still run: it will fail its guard, and is not joined.
    const auto load = std::make_shared<TrustLoad>();
    load->lockGeneration = lockGeneration;
    load->generation = generation;
    access->trustLoad = load;
    try {
        ReadTrust read = co_await readTrust(connections, access, lockGeneration, generation);
        JsonObject document = std::move(read.document);
        for (const QString& key : {QStringLiteral("roots"), QStringLiteral("resources"), QStringLiteral("revoked")}) {
            if (!document.contains(key))
                document.insert(key, JsonObject());
        }
        access->trust = std::move(document);
        // The stored parts as they are now, for the next save to keep what it does not change.
        if (read.encoding)
            access->trustEncoding = std::move(read.encoding);
        access->trustLoad.reset();
        load->done.complete();
    } catch (...) {
        if (holdsWorkspace(connections, access) && access->trustLoad == load)
            access->trustLoad.reset();
        load->done.fail(std::current_exception());
        throw;
    }
}

QCoro::Task<> OrganizationTrust::saveTrust(OrganizationConnections& connections, OrganizationAccess* access)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    if (!access->trust)
        throw StateError(QStringLiteral("The trust document is not loaded"));
    if (!access->trustEncoding)
        access->trustEncoding = std::make_shared<TrustEncoding>();
    // The encoding stays alive through the waits even when a lock drops it from the access.
    const std::shared_ptr<TrustEncoding> encoding = access->trustEncoding;
    // A pack of another save still running on its thread has the encoding: this one packs after it.
    while (encoding->packing && !encoding->packing->isDone()) {
        const Completion<> earlier = *encoding->packing;
        co_await earlier;
        guardWorkspace(connections, access, lockGeneration, generation);
    }
    // The stored rows already hold this very document: packing, sealing and writing it again
    // would change nothing on disk. Unchanged parts share their storage, so the comparison
    // skips them without looking inside.
    if (access->savedTrust && *access->savedTrust == *access->trust)
        co_return;
    // What is written is the document as it stands now; changes made during the waits below
    // differ from this copy and are written by the next save.
    JsonObject document = *access->trust;
    const QString rowKey = trustRowKey(*access);
    trust_detail::TrustPack pack;
    // The parts sealed by this save: digest -> {part id, sealed envelope}.
    struct SealedPart {
        QString id;
        QByteArray envelope;
    };
    QHash<QByteArray, SealedPart> sealedHere;
    if (packOnItsOwnThread(document, *encoding)) {
        // Writing out and deflating tens of megabytes takes the better part of a second: the
        // interface keeps serving events meanwhile. The thread reads its own copy of the document,
        // whose containers the interface copies before it changes any of them, and the encoding,
        // which nothing else uses until the pack is done.
        Completion<> packing;
        encoding->packing = packing;
        // Each stretch deflated is sealed at once, on the interface thread, unless the rows hold it
        // already; the rest are sealed below. The stored parts are only read here: the pack does
        // not touch them.
        const auto early = std::make_shared<EarlySeals>();
        early->partKeyPrefix = trustPartKey(*access, QString());
        early->access = access;
        early->lockGeneration = lockGeneration;
        early->generation = generation;
        OrganizationConnections* const owner = &connections;
        trust_detail::DeflatedStretch onDeflated = [early, owner, encoding](const QByteArray& digest, QString text) {
            const auto held = std::make_shared<HeldText>(std::move(text));
            QCoreApplication* application = QCoreApplication::instance();
            if (!application)
                return;
            QMetaObject::invokeMethod(
                application,
                [early, owner, encoding, digest, held] {
                    if (!early->open || encoding->storedParts.contains(digest) || early->asked.contains(digest)
                        || !early->guarded(*owner))
                        return;
                    early->asked.insert(digest);
                    QString id = newPartId();
                    QString key = early->partKeyPrefix + id;
                    // The request becomes the text's one holder, and wipes it.
                    early->sealing.push_back({digest, std::move(id), sealEncoded(*owner, std::move(key), std::move(held->text))});
                },
                Qt::QueuedConnection);
        };
        // Named, not a temporary of the awaited call: GCC 12 destroys such temporaries twice.
        std::function<std::shared_ptr<trust_detail::TrustPack>()> job = [document, encoding, onDeflated] {
            return std::make_shared<trust_detail::TrustPack>(trust_detail::packForStorage(document, *encoding, onDeflated));
        };
        std::shared_ptr<trust_detail::TrustPack> packed;
        std::exception_ptr packFailure;
        try {
            packed = co_await onWorkerThread(std::move(job));
        } catch (...) {
            packFailure = std::current_exception();
        }
        packing.complete();
        // The pack's thread handed every stretch over before it finished, so each early seal has
        // begun by now.
        early->open = false;
        // Each of them is awaited, even after a failure, so that every request's plaintext is wiped.
        std::exception_ptr sealFailure;
        for (EarlySeals::Sealing& part : early->sealing) {
            try {
                QByteArray envelope = co_await part.envelope;
                sealedHere.insert(part.digest, {part.id, std::move(envelope)});
            } catch (...) {
                if (!sealFailure)
                    sealFailure = std::current_exception();
            }
        }
        if (packFailure)
            std::rethrow_exception(packFailure);
        pack = std::move(*packed);
        guardWorkspace(connections, access, lockGeneration, generation);
        if (sealFailure)
            std::rethrow_exception(sealFailure);
    } else {
        pack = trust_detail::packForStorage(document, *encoding);
    }

    QByteArray head;
    std::vector<QString> partIds;
    // Another save may finish during the waits and drop a part this one meant to keep; the parts
    // are then checked again and the head sealed again, until every part it names is in place.
    for (;;) {
        if (pack.whole) {
            // The request is the text's one holder, and wipes it.
            const JsonObject sealed = co_await sealText(connections, rowKey, std::move(*pack.whole));
            guardWorkspace(connections, access, lockGeneration, generation);
            head = jsonEncodeUtf8(sealed);
            break;
        }
        std::vector<QByteArray> missing;
        QSet<QByteArray> asked;
        for (const TrustEncoding::Stretch& stretch : pack.stretches) {
            if (!encoding->storedParts.contains(stretch.digest) && !sealedHere.contains(stretch.digest)
                && !asked.contains(stretch.digest)) {
                asked.insert(stretch.digest);
                missing.push_back(stretch.digest);
            }
        }
        if (!missing.empty()) {
            // Sealed side by side: the worker takes them one after another without a round trip.
            std::vector<QString> ids;
            std::vector<QCoro::Task<QByteArray>> sealing;
            for (const QByteArray& digest : missing) {
                const auto stretch = std::find_if(pack.stretches.begin(), pack.stretches.end(),
                                                  [&](const TrustEncoding::Stretch& s) { return s.digest == digest; });
                ids.push_back(newPartId());
                QString text;
                QString& made = pack.partTexts[size_t(stretch - pack.stretches.begin())];
                if (!made.isEmpty()) {
                    text = std::move(made);
                } else {
                    QByteArray encoded = stretch->deflated.toBase64();
                    text = QString::fromLatin1(encoded);
                    wipe(encoded);
                }
                sealing.push_back(sealEncoded(connections, trustPartKey(*access, ids.back()), std::move(text)));
            }
            std::exception_ptr failure;
            for (size_t index = 0; index < sealing.size(); ++index) {
                try {
                    QByteArray envelope = co_await sealing[index];
                    sealedHere.insert(missing[index], {ids[index], std::move(envelope)});
                } catch (...) {
                    if (!failure)
                        failure = std::current_exception();
                }
            }
            guardWorkspace(connections, access, lockGeneration, generation);
            if (failure)
                std::rethrow_exception(failure);
        }
        partIds.clear();
        JsonArray parts;
        for (const TrustEncoding::Stretch& stretch : pack.stretches) {
            const auto here = sealedHere.constFind(stretch.digest);
            const QString id = here != sealedHere.cend() ? here->id : encoding->storedParts.value(stretch.digest);
            partIds.push_back(id);
            parts.append(JsonObject{{kRow, id},
                                    {kDigest, digestText(stretch.digest)},
                                    {kSize, qint64(stretch.size)},
                                    {kCrc, qint64(stretch.crc)}});
        }
        const JsonObject headPlaintext{{kFormat, QString::fromLatin1(kTrustPartsFormat)}, {kParts, std::move(parts)}};
        const JsonObject sealed = co_await sealText(connections, rowKey, jsonEncode(headPlaintext));
        guardWorkspace(connections, access, lockGeneration, generation);
        head = jsonEncodeUtf8(sealed);
        const bool inPlace = std::all_of(pack.stretches.begin(), pack.stretches.end(), [&](const TrustEncoding::Stretch& s) {
            return sealedHere.contains(s.digest) || encoding->storedParts.contains(s.digest);
        });
        if (inPlace)
            break;
    }

    LocalDatabase* database = connections.store().database();
    if (!database)
        throw StateError(QStringLiteral("Identity locked or operation cancelled"));
    // One transaction: a failure anywhere in it leaves the rows of the last save as they were.
    const QSet<QString> named(partIds.begin(), partIds.end());
    QHash<QByteArray, QString> stored;
    ImmediateTransaction transaction(*database);
    for (size_t index = 0; index < pack.stretches.size(); ++index) {
        const QByteArray& digest = pack.stretches[index].digest;
        stored.insert(digest, partIds[index]);
        const auto here = sealedHere.constFind(digest);
        if (here != sealedHere.cend() && here->id == partIds[index])
            database->executeUtf8("INSERT OR REPLACE INTO remote_states VALUES (?,?)",
                                  {trustPartKey(*access, here->id).toUtf8(), here->envelope});
    }
    database->executeUtf8("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {rowKey.toUtf8(), head});
    for (const QString& id : storedPartIds(*database, *access)) {
        if (!named.contains(id))
            database->execute("DELETE FROM remote_states WHERE origin=?", {trustPartKey(*access, id)});
    }
    transaction.commit();
    encoding->storedParts = std::move(stored);
    access->savedTrust = std::move(document);
}

}  // namespace quorvane
