// The trust store: loading, saving and packing a workspace's trust document, and pinning
// resource creations in it.
#include "app/organization/authority/organization_trust.h"

#include "app/core/local_database.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "base/errors.h"
#include "base/json_utf8.h"
#include "base/secure_wipe.h"

#include <QStringDecoder>

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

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

// A document this large is compressed in segments side by side (the rows of a vault of ten
// thousand items make some 40 MB of JSON, a second of deflate on one core); a smaller one in one go.
constexpr qsizetype kSegmentedGzipBytes = 4 * 1024 * 1024;
constexpr qsizetype kMinSegmentBytes = 1024 * 1024;
constexpr unsigned kMaxSegments = 4;
constexpr qsizetype kDeflateWindow = 32 * 1024;

// Raw deflate of one segment, primed with the window that precedes it so that matches reach back
// across the cut as in one stream. A segment before the last ends on a byte boundary (a sync
// flush), the last with the final block, so the segments laid end to end are one deflate stream.
// Empty on failure.
QByteArray deflateSegment(QByteArrayView segment, QByteArrayView window, bool last)
{
    z_stream stream{};
    if (deflateInit2(&stream, kGzipLevel, Z_DEFLATED, -15, kGzipMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    if (!window.isEmpty()
        && deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(window.data()), uInt(window.size())) != Z_OK) {
        deflateEnd(&stream);
        return {};
    }
    QByteArray out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(segment.data()));
    stream.avail_in = uInt(segment.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    int status = Z_OK;
    do {
        const qsizetype start = out.size();
        out.resize(start + kChunk);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + start);
        stream.avail_out = uInt(kChunk);
        status = deflate(&stream, flush);
        out.resize(start + kChunk - stream.avail_out);
    } while (status == Z_OK && (stream.avail_out == 0 || stream.avail_in != 0 || (last && status != Z_STREAM_END)));
    deflateEnd(&stream);
    const bool done = last ? status == Z_STREAM_END : status == Z_OK && stream.avail_in == 0;
    if (!done) {
        wipe(out);
        return {};
    }
    return out;
}

void appendLittleEndian(QByteArray& out, quint32 value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.append(char((value >> shift) & 0xff));
}

// One gzip member like `gzip` makes, its deflate stream compressed in `count` segments on as many
// threads.
QByteArray segmentedGzip(const QByteArray& bytes, unsigned count)
{
    const qsizetype size = bytes.size() / count;
    std::vector<QByteArray> parts(count);
    std::vector<uLong> checksums(count, 0);
    const auto compress = [&](unsigned index) {
        const qsizetype begin = index * size;
        const qsizetype length = index + 1 == count ? bytes.size() - begin : size;
        const QByteArrayView segment(bytes.constData() + begin, length);
        const qsizetype windowStart = std::max<qsizetype>(0, begin - kDeflateWindow);
        const QByteArrayView window(bytes.constData() + windowStart, begin - windowStart);
        try {
            parts[index] = deflateSegment(segment, window, index + 1 == count);
            checksums[index] = crc32(0L, reinterpret_cast<const Bytef*>(segment.data()), uInt(length));
        } catch (...) {
            // An empty part fails the whole compression below.
            parts[index] = QByteArray();
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned index = 1; index < count; ++index) {
        try {
            helpers.emplace_back(compress, index);
        } catch (const std::system_error&) {
            // Without another thread the segment is compressed here.
            compress(index);
        }
    }
    compress(0);
    for (std::thread& helper : helpers)
        helper.join();

    QByteArray out;
    qsizetype total = 18;
    for (const QByteArray& part : parts)
        total += part.size();
    out.reserve(total);
    // ID1 ID2, deflate, no flags, no time, no extra flags, Unix.
    out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    uLong checksum = crc32(0L, Z_NULL, 0);
    bool failed = false;
    for (unsigned index = 0; index < count; ++index) {
        failed = failed || parts[index].isEmpty();
        out.append(parts[index]);
        wipe(parts[index]);
        const qsizetype length = index + 1 == count ? bytes.size() - index * size : size;
        checksum = crc32_combine(checksum, checksums[index], z_off_t(length));
    }
    if (failed) {
        wipe(out);
        throw StateError(QStringLiteral("The trust document could not be compressed"));
    }
    appendLittleEndian(out, quint32(checksum));
    appendLittleEndian(out, quint32(quint64(bytes.size()) & 0xffffffffu));
    return out;
}

QByteArray compressTrust(const QByteArray& bytes)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = unsigned(std::min<qsizetype>({qsizetype(std::min(cores, kMaxSegments)),
                                                         bytes.size() / kMinSegmentBytes}));
    // A segment is fed to zlib in one call, so it must fit its counters.
    if (bytes.size() < kSegmentedGzipBytes || count < 2
        || bytes.size() / count + kChunk >= qsizetype(std::numeric_limits<uInt>::max()))
        return gzip(bytes);
    return segmentedGzip(bytes, count);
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
    QByteArray compressed = compressTrust(json);
    WipeOnExit<QByteArray> wipeCompressed(compressed);
    QByteArray encoded = compressed.toBase64();
    WipeOnExit<QByteArray> wipeEncoded(encoded);
    // {"format": ..., "data": ...} written out directly: base64 and the format tag need no
    // escapes, and the writer would only scan the tens of megabytes of data again to find that.
    const QLatin1String head("{\"format\":\"");
    const QLatin1String middle("\",\"data\":\"");
    const QLatin1String tail("\"}");
    const QLatin1String format(kTrustFormat);
    QString wrapped;
    wrapped.reserve(head.size() + format.size() + middle.size() + encoded.size() + tail.size());
    wrapped.append(head).append(format).append(middle).append(QLatin1String(encoded)).append(tail);
    return wrapped;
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
    database->executeUtf8("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {rowKey.toUtf8(), jsonEncodeUtf8(sealed)});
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
