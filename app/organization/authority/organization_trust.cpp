// The trust store: loading, saving and packing a workspace's trust document, and pinning
// resource creations in it.
#include "app/organization/authority/organization_trust.h"

#include "app/core/local_database.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "base/errors.h"
#include "base/secure_wipe.h"

#include <QStringDecoder>

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace quorvane {

namespace {

const QString kFormat = QStringLiteral("format");
const QString kData = QStringLiteral("data");

constexpr int kGzipLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // a 15-bit window, with the gzip header and trailer
constexpr int kGzipMemoryLevel = 8;
constexpr qsizetype kChunk = 64 * 1024;

[[noreturn]] void invalidGzip()
{
    throw FormatError(QStringLiteral("Invalid gzip data"));
}

// Feeds zlib at most what its 32-bit counters hold.
uInt chunkOf(qsizetype remaining)
{
    return uInt(std::min<qsizetype>(remaining, std::numeric_limits<uInt>::max()));
}

QByteArray gzip(const QByteArray& bytes)
{
    z_stream stream{};
    if (deflateInit2(&stream, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kGzipMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        throw StateError(QStringLiteral("The trust document could not be compressed"));
    QByteArray out;
    qsizetype consumed = 0;
    int status = Z_OK;
    do {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData() + consumed));
        stream.avail_in = chunkOf(bytes.size() - consumed);
        const qsizetype offered = stream.avail_in;
        const int flush = consumed + offered == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
            const qsizetype start = out.size();
            out.resize(start + kChunk);
            stream.next_out = reinterpret_cast<Bytef*>(out.data() + start);
            stream.avail_out = uInt(kChunk);
            status = deflate(&stream, flush);
            out.resize(start + kChunk - stream.avail_out);
        } while (stream.avail_out == 0);
        consumed += offered - stream.avail_in;
    } while (status != Z_STREAM_END && status != Z_STREAM_ERROR);
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        throw StateError(QStringLiteral("The trust document could not be compressed"));
    return out;
}

// One gzip member, nothing after it.
QByteArray gunzip(const QByteArray& bytes)
{
    z_stream stream{};
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK)
        invalidGzip();
    QByteArray out;
    qsizetype consumed = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData() + consumed));
        stream.avail_in = chunkOf(bytes.size() - consumed);
        const qsizetype offered = stream.avail_in;
        const qsizetype start = out.size();
        out.resize(start + kChunk);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + start);
        stream.avail_out = uInt(kChunk);
        status = inflate(&stream, Z_NO_FLUSH);
        out.resize(start + kChunk - stream.avail_out);
        consumed += offered - stream.avail_in;
        // A stream that needs input it cannot get is cut short.
        const bool stuck = status == Z_BUF_ERROR && consumed == bytes.size() && stream.avail_out != 0;
        if ((status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) || stuck) {
            inflateEnd(&stream);
            wipe(out);
            invalidGzip();
        }
    }
    inflateEnd(&stream);
    if (consumed != bytes.size()) {
        wipe(out);
        invalidGzip();
    }
    return out;
}

QString decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        wipe(text);
        throw FormatError(QStringLiteral("Invalid UTF-8 byte sequence"));
    }
    return text;
}

JsonObject documentObject(const JsonValue& value)
{
    if (!value.isObject())
        throw TypeError(QStringLiteral("The trust document is not a JSON object"));
    return value.toObject();
}

// The stored row's document; an empty one when there is no row.
QCoro::Task<JsonObject> readTrust(OrganizationConnections& connections, OrganizationAccess* access,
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
    JsonObject document;
    if (payload) {
        JsonObject request{{QStringLiteral("op"), QStringLiteral("open")},
                           {QStringLiteral("context"), rowKey},
                           {QStringLiteral("envelope"), strictJsonDecode(*payload)}};
        JsonObject reply = co_await connections.store().security().call(std::move(request));
        WipeOnExit<JsonObject> wipeReply(reply);
        const JsonValue plaintext = reply.value(QStringLiteral("plaintext"));
        if (!plaintext.isText())
            throw TypeError(QStringLiteral("The opened trust document is not text"));
        document = OrganizationTrust::unpackTrust(plaintext.toText());
    }
    guardWorkspace(connections, access, lockGeneration, generation);
    co_return document;
}

}  // namespace

QString OrganizationTrust::trustRowKey(const OrganizationAccess& access)
{
    return QStringLiteral("trust/") + access.key();
}

QString OrganizationTrust::packTrust(const JsonObject& document)
{
    QByteArray json = strictJsonEncodeUtf8(document);
    WipeOnExit<QByteArray> wipeJson(json);
    QByteArray compressed = gzip(json);
    WipeOnExit<QByteArray> wipeCompressed(compressed);
    QByteArray encoded = compressed.toBase64();
    WipeOnExit<QByteArray> wipeEncoded(encoded);
    JsonObject wrapped{{kFormat, QString::fromLatin1(kTrustFormat)}, {kData, QString::fromLatin1(encoded)}};
    WipeOnExit<JsonObject> wipeWrapped(wrapped);
    return jsonEncode(wrapped);
}

JsonObject OrganizationTrust::unpackTrust(const QString& plaintext)
{
    const JsonValue outer = strictJsonDecode(plaintext);
    // Any other object, "format" and all, is a document stored before compression.
    if (!outer.isObject() || outer[kFormat] != JsonValue(QString::fromLatin1(kTrustFormat)))
        return documentObject(outer);
    const JsonValue data = outer[kData];
    if (!data.isText())
        throw TypeError(QStringLiteral("The trust document data is not text"));
    const auto compressed = QByteArray::fromBase64Encoding(
        data.toText().toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!compressed)
        throw FormatError(QStringLiteral("Invalid base64 data"));
    QByteArray bytes = gunzip(*compressed);
    WipeOnExit<QByteArray> wipeBytes(bytes);
    QString text = decodeUtf8(bytes);
    WipeOnExit<QString> wipeText(text);
    return documentObject(strictJsonDecode(text));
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
        JsonObject document = co_await readTrust(connections, access, lockGeneration, generation);
        for (const QString& key : {QStringLiteral("roots"), QStringLiteral("resources"), QStringLiteral("revoked")}) {
            if (!document.contains(key))
                document.insert(key, JsonObject());
        }
        access->trust = std::move(document);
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
    // The stored row already holds this very document: packing, sealing and writing it again
    // would change nothing on disk. Unchanged parts share their storage, so the comparison
    // skips them without looking inside.
    if (access->savedTrust && *access->savedTrust == *access->trust)
        co_return;
    // What is written is the document as it stands now; changes made during the wait below
    // differ from this copy and are written by the next save.
    JsonObject document = *access->trust;
    const QString rowKey = trustRowKey(*access);
    JsonObject request{{QStringLiteral("op"), QStringLiteral("seal")},
                       {QStringLiteral("context"), rowKey},
                       {QStringLiteral("plaintext"), packTrust(document)}};
    const JsonObject sealed = co_await connections.store().security().call(std::move(request));
    guardWorkspace(connections, access, lockGeneration, generation);
    LocalDatabase* database = connections.store().database();
    if (!database)
        throw StateError(QStringLiteral("Identity locked or operation cancelled"));
    database->execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {rowKey, jsonEncode(sealed)});
    access->savedTrust = std::move(document);
}

void OrganizationTrust::rememberResourceCreation(OrganizationAccess& access, const QString& resourceId)
{
    const JsonValue proof = access.creations.value(resourceId)[QStringLiteral("_proof")];
    if (!proof.isText())
        return;
    if (!access.trust)
        throw StateError(QStringLiteral("The trust document is not loaded"));
    const QString pinsKey = QStringLiteral("creationPins");
    JsonValue* pins = access.trust->find(pinsKey);
    if (!pins) {
        access.trust->insert(pinsKey, JsonObject());
        pins = access.trust->find(pinsKey);
    }
    if (!pins->isObject())
        throw TypeError(QStringLiteral("The trust document's creation pins are not a map"));
    pins->toObject().insert(resourceId, authorityProofHash(access, proof.toText()));
}

JsonValue OrganizationTrust::trustValue(const OrganizationAccess& access, const QString& key)
{
    return access.trust ? access.trust->value(key) : JsonValue();
}

JsonArray OrganizationTrust::entriesOf(const JsonValue& collection)
{
    if (collection.isList())
        return collection.toList();
    JsonArray entries;
    if (collection.isObject()) {
        for (const auto& [key, value] : collection.toObject())
            entries.append(value);
    }
    return entries;
}

}  // namespace quorvane
