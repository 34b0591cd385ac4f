// The trust store: loading, saving and packing a workspace's trust document, and pinning
// resource creations in it.
#include "app/organization/authority/organization_trust.h"
#include "app/organization/authority/organization_trust_packing.h"

#include "app/organization/connection/organization_connections.h"
#include "base/errors.h"
#include "base/json_utf8.h"
#include "base/secure_wipe.h"

#include <QCryptographicHash>
#include <QStringDecoder>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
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

// Containers this far below the document are written afresh with their parent: its members,
// their entries (items, journal parts, the rotation job's maps) and those entries' own parts.
constexpr int kReuseDepth = 3;
// Smaller containers are cheaper to write again than to remember.
constexpr qsizetype kReuseBytes = 256;

// Whether every surrogate of the key is paired: the encoder writes such keys unchanged.
bool pairedKey(const QString& key)
{
    for (qsizetype index = 0; index < key.size(); ++index) {
        const QChar unit = key.at(index);
        if (unit.isHighSurrogate() && index + 1 < key.size() && key.at(index + 1).isLowSurrogate())
            ++index;
        else if (unit.isSurrogate())
            return false;
    }
    return true;
}

bool pairedKeys(const JsonObject& object)
{
    return std::all_of(object.begin(), object.end(), [](const JsonObject::Entry& entry) { return pairedKey(entry.first); });
}

// Stretches end after members and entries chosen by their own bytes: each entry ends one with a
// chance of its size in this many bytes, so stretches come to about this size whatever their
// entries hold; none ends before a sixteenth of it and every one by four times it. Chosen by
// their own bytes, the ends stay with the entries when entries before them come or go: a rotation
// job that drops its first prepared writes after each batch leaves the stretches of the rest as
// they were, instead of moving every end after them.
constexpr qsizetype kStretchBytes = 128 * 1024;

// Whether the entry written at out[from, out.size()) ends a stretch: a hash of its first and last
// bytes (an object's entry begins with its key), the same in every run, against its size.
bool endingEntry(const QByteArray& out, qsizetype from)
{
    constexpr qsizetype kEdge = 64;
    const qsizetype size = out.size() - from;
    quint32 hash = 2166136261u;
    const auto mix = [&](qsizetype begin, qsizetype end) {
        for (qsizetype index = begin; index < end; ++index)
            hash = (hash ^ quint8(out.at(index))) * 16777619u;
    };
    mix(from, from + std::min(size, kEdge));
    if (size > kEdge)
        mix(std::max(from + kEdge, out.size() - kEdge), out.size());
    hash ^= hash >> 15;
    hash *= 0x2c1b3c6du;
    hash ^= hash >> 12;
    return qsizetype(hash % quint32(kStretchBytes)) < size;
}

// Smaller documents are compressed whole.
constexpr qsizetype kStretchedFrom = 256 * 1024;

void cutAt(std::vector<qsizetype>& cuts, qsizetype at)
{
    if (at > (cuts.empty() ? 0 : cuts.back()))
        cuts.push_back(at);
}

void appendEncoded(QByteArray& out, const JsonValue& value)
{
    QByteArray encoded = strictJsonEncodeUtf8(value);
    out.append(encoded);
    wipe(encoded);
}

// Whether the two values are written as the very same JSON: the same kinds, keys in the same
// order, texts and integers equal, reals bit for bit (stricter than the writer needs, since it
// writes 0.0 and -0.0 alike as "0.0": such a piece is only written again). Shared storage is the
// same without looking inside.
bool sameJson(const JsonValue& left, const JsonValue& right)
{
    if (left.kind() != right.kind())
        return false;
    switch (left.kind()) {
    case JsonValue::Kind::Real: {
        const double a = left.toReal();
        const double b = right.toReal();
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    case JsonValue::Kind::List: {
        const JsonArray& a = left.toList();
        const JsonArray& b = right.toList();
        if (&a == &b)
            return true;
        if (a.size() != b.size())
            return false;
        for (qsizetype index = 0; index < a.size(); ++index) {
            if (!sameJson(a.at(index), b.at(index)))
                return false;
        }
        return true;
    }
    case JsonValue::Kind::Object: {
        const JsonObject& a = left.toObject();
        const JsonObject& b = right.toObject();
        if (&a == &b)
            return true;
        if (a.size() != b.size())
            return false;
        auto other = b.begin();
        for (const auto& [key, value] : a) {
            if (key != other->first || !sameJson(value, other->second))
                return false;
            ++other;
        }
        return true;
    }
    default:
        return left == right;
    }
}

// The place of a container in the document: the keys and list positions that lead to it.
QString childPath(const QString& path, const QString& key)
{
    return path + QChar(0x1f) + key;
}

// Keeps in `fresh` a piece of `earlier` that the document being written holds again at `at`,
// with every piece inside it: a container taken whole still has its parts at hand for the day it
// changes.
void carryPiece(const TrustEncoding& earlier, TrustEncoding& fresh, const void* storage, const TrustEncoding::Piece& piece,
                qsizetype at)
{
    fresh.pieces.insert(storage, TrustEncoding::Piece{piece.value, {}, at, piece.size, piece.cuts, piece.nested});
    for (const auto& [path, inner] : piece.nested) {
        const auto found = earlier.pieces.constFind(inner);
        if (found == earlier.pieces.cend() || found->json.constData() != piece.json.constData()
            || found->offset < piece.offset || found->offset + found->size > piece.offset + piece.size)
            continue;
        fresh.paths.insert(path, inner);
        if (!fresh.pieces.contains(inner))
            carryPiece(earlier, fresh, inner, *found, at + (found->offset - piece.offset));
    }
}

// Writes what strictJsonEncodeUtf8 writes for `value`, taking the JSON of a container that
// `earlier` holds at the same storage, or at the same place in the document with the same
// content (a part rebuilt by its owner with nothing changed), and keeping in `fresh` where the
// containers written stand in `out` (the caller gives them the finished JSON). Each piece kept is
// named in `nested` of the container written around it. An object with a key to repair is written
// whole by the encoder, since two repaired keys may fall together.
void appendReusing(QByteArray& out, std::vector<qsizetype>& cuts, const JsonValue& value, int depth,
                   const QString& path, const TrustEncoding& earlier, TrustEncoding& fresh,
                   std::vector<std::pair<QString, const void*>>* nested)
{
    if (depth > kReuseDepth || !(value.isObject() || value.isList())
        || (value.isObject() && !pairedKeys(value.toObject()))) {
        appendEncoded(out, value);
        return;
    }
    const void* storage = value.isObject() ? static_cast<const void*>(&value.toObject())
                                           : static_cast<const void*>(&value.toList());
    const auto kept = [&] {
        fresh.paths.insert(path, storage);
        if (nested)
            nested->emplace_back(path, storage);
    };
    // A piece of this very document (the same storage met twice) is read from `out` itself.
    if (const auto found = fresh.pieces.constFind(storage); found != fresh.pieces.cend()) {
        const qsizetype start = out.size();
        const QByteArray again = out.mid(found->offset, found->size);
        out.append(again);
        for (const qsizetype cut : found->cuts)
            cutAt(cuts, start + cut);
        kept();
        return;
    }
    const auto reuse = [&](const TrustEncoding::Piece& piece) {
        const qsizetype start = out.size();
        out.append(QByteArrayView(piece.json.constData() + piece.offset, piece.size));
        for (const qsizetype cut : piece.cuts)
            cutAt(cuts, start + cut);
        carryPiece(earlier, fresh, storage, piece, start);
        fresh.pieces[storage].value = value;
        kept();
    };
    if (const auto found = earlier.pieces.constFind(storage); found != earlier.pieces.cend()) {
        reuse(*found);
        return;
    }
    const auto placed = earlier.paths.constFind(path);
    if (placed != earlier.paths.cend()) {
        const auto found = earlier.pieces.constFind(*placed);
        if (found != earlier.pieces.cend() && sameJson(found->value, value)) {
            reuse(*found);
            return;
        }
    }
    const qsizetype start = out.size();
    const size_t cutsBefore = cuts.size();
    std::vector<std::pair<QString, const void*>> inside;
    // Entries of the members and of their maps and lists may end a stretch.
    const auto entryEnd = [&](qsizetype entryStart) {
        if (depth > 2)
            return;
        const qsizetype grown = out.size() - (cuts.empty() ? 0 : cuts.back());
        if (grown >= 4 * kStretchBytes || (grown >= kStretchBytes / 16 && endingEntry(out, entryStart)))
            cutAt(cuts, out.size());
    };
    bool first = true;
    if (value.isList()) {
        out.append('[');
        qsizetype index = 0;
        for (const JsonValue& element : value.toList()) {
            if (!first)
                out.append(',');
            first = false;
            const qsizetype entryStart = out.size();
            appendReusing(out, cuts, element, depth + 1, childPath(path, QString::number(index++)), earlier, fresh,
                          &inside);
            entryEnd(entryStart);
        }
        out.append(']');
    } else {
        out.append('{');
        for (const auto& [key, element] : value.toObject()) {
            if (!first)
                out.append(',');
            first = false;
            const qsizetype entryStart = out.size();
            appendEncoded(out, JsonValue(key));
            out.append(':');
            appendReusing(out, cuts, element, depth + 1, childPath(path, key), earlier, fresh, &inside);
            entryEnd(entryStart);
        }
        out.append('}');
    }
    if (out.size() - start >= kReuseBytes) {
        TrustEncoding::Piece piece{value, {}, start, out.size() - start, {}, std::move(inside)};
        for (size_t index = cutsBefore; index < cuts.size(); ++index) {
            if (cuts[index] > start && cuts[index] < out.size())
                piece.cuts.push_back(cuts[index] - start);
        }
        fresh.pieces.insert(storage, std::move(piece));
        kept();
    } else if (nested) {
        // Too small to keep itself: what it holds is named by the container around it.
        nested->insert(nested->end(), inside.begin(), inside.end());
    }
}

void appendLittleEndian(QByteArray& out, quint32 value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.append(char((value >> shift) & 0xff));
}

// Finds a stretch of the last document by its length and the bytes at its two ends.
QByteArray stretchKey(const char* bytes, qsizetype size)
{
    const qsizetype edge = std::min<qsizetype>(size, 16);
    QByteArray key(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(bytes, edge);
    key.append(bytes + size - edge, edge);
    return key;
}

// Raw deflate of each of `stretches` whose number `next` hands out, at gzip()'s settings, every
// one on its own and ended by a sync flush (byte aligned, never final); with `bytes` null, the
// empty final block alone. A stretch left empty marks a failure.
void deflateStretches(const QByteArray& json, std::vector<TrustEncoding::Stretch>& stretches,
                      const std::vector<size_t>& pending, std::atomic<size_t>& next)
{
    z_stream stream{};
    if (deflateInit2(&stream, kGzipLevel, Z_DEFLATED, -15, kGzipMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    for (size_t taken = next++; taken < pending.size(); taken = next++) {
        TrustEncoding::Stretch& stretch = stretches[pending[taken]];
        const char* bytes = json.constData() + stretch.offset;
        if (deflateReset(&stream) != Z_OK)
            break;
        QByteArray out;
        qsizetype consumed = 0;
        bool failed = false;
        do {
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes + consumed));
            stream.avail_in = chunkOf(stretch.size - consumed);
            const qsizetype offered = stream.avail_in;
            const int step = consumed + offered == stretch.size ? Z_SYNC_FLUSH : Z_NO_FLUSH;
            int status = Z_OK;
            do {
                const qsizetype start = out.size();
                out.resize(start + kChunk);
                stream.next_out = reinterpret_cast<Bytef*>(out.data() + start);
                stream.avail_out = uInt(kChunk);
                status = deflate(&stream, step);
                out.resize(start + kChunk - stream.avail_out);
            } while (stream.avail_out == 0 && status == Z_OK);
            failed = status != Z_OK && status != Z_BUF_ERROR;
            consumed += offered - stream.avail_in;
        } while (!failed && consumed < stretch.size);
        if (failed) {
            wipe(out);
            continue;
        }
        uLong check = crc32(0L, Z_NULL, 0);
        for (qsizetype done = 0; done < stretch.size; done += chunkOf(stretch.size - done))
            check = crc32(check, reinterpret_cast<const Bytef*>(bytes + done), chunkOf(stretch.size - done));
        stretch.digest = QCryptographicHash::hash(out, QCryptographicHash::Sha256);
        stretch.deflated = std::move(out);
        stretch.crc = quint32(check);
    }
    deflateEnd(&stream);
}

// New stretches this large in all are deflated side by side (a first save of a vault of ten
// thousand items is some 40 MB of JSON, a second of deflate on one core).
constexpr qsizetype kSideBySideBytes = 4 * 1024 * 1024;
constexpr unsigned kMaxDeflateThreads = 4;

// Deflates each stretch of `json` between the cuts on its own, ended by a sync flush. A stretch
// whose bytes equal one of `reuse`'s last stretches takes its deflated form, check value and
// digest; `reuse` keeps this document's stretches and JSON for the next time.
void deflateInStretches(const QByteArray& json, const std::vector<qsizetype>& cuts, TrustEncoding& reuse)
{
    // Several stretches may share a key: entries of one batch hold the same statement and
    // certificate, so their sizes and ends are often alike. Each of them is looked at.
    QMultiHash<QByteArray, qsizetype> known;
    known.reserve(qsizetype(reuse.stretches.size()));
    for (size_t index = 0; index < reuse.stretches.size(); ++index) {
        const TrustEncoding::Stretch& stretch = reuse.stretches[index];
        known.insert(stretchKey(reuse.json.constData() + stretch.offset, stretch.size), qsizetype(index));
    }

    std::vector<TrustEncoding::Stretch> stretches;
    std::vector<size_t> pending;
    qsizetype pendingBytes = 0;
    qsizetype from = 0;
    std::vector<qsizetype> ends = cuts;
    ends.push_back(json.size());
    for (const qsizetype to : ends) {
        const qsizetype size = to - from;
        if (size <= 0)
            continue;
        const char* bytes = json.constData() + from;
        TrustEncoding::Stretch stretch{from, size, {}, 0, {}};
        const TrustEncoding::Stretch* same = nullptr;
        const QByteArray key = stretchKey(bytes, size);
        for (auto earlier = known.constFind(key); earlier != known.cend() && earlier.key() == key; ++earlier) {
            const TrustEncoding::Stretch& candidate = reuse.stretches[size_t(*earlier)];
            if (std::memcmp(reuse.json.constData() + candidate.offset, bytes, size_t(size)) == 0) {
                same = &candidate;
                break;
            }
        }
        if (same) {
            stretch.deflated = same->deflated;
            stretch.crc = same->crc;
            stretch.digest = same->digest;
        } else {
            pending.push_back(stretches.size());
            pendingBytes += size;
        }
        stretches.push_back(std::move(stretch));
        from = to;
    }

    reuse.deflatedBytes += pendingBytes;
    std::atomic<size_t> next = 0;
    std::vector<std::thread> helpers;
    if (pendingBytes >= kSideBySideBytes) {
        const unsigned wanted = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), kMaxDeflateThreads);
        for (unsigned extra = 1; extra < wanted; ++extra) {
            try {
                helpers.emplace_back(deflateStretches, std::cref(json), std::ref(stretches), std::cref(pending), std::ref(next));
            } catch (const std::system_error&) {
                break;  // the stretches are deflated here instead
            }
        }
    }
    deflateStretches(json, stretches, pending, next);
    for (std::thread& helper : helpers)
        helper.join();
    for (const size_t index : pending) {
        if (stretches[index].deflated.isEmpty()) {
            for (TrustEncoding::Stretch& stretch : stretches)
                wipe(stretch.deflated);
            throw StateError(QStringLiteral("The trust document could not be compressed"));
        }
    }
    for (TrustEncoding::Stretch& stretch : reuse.stretches)
        wipe(stretch.deflated);
    reuse.stretches = std::move(stretches);
    wipe(reuse.json);
    reuse.json = json;
}

// Zeroes the buffer of a JSON that nothing reads any more and keeps it, empty but with its
// room, for the next pack to write into. The buffer stays alive, so the zeroing is not dropped.
void keepSpare(QByteArray& previous, TrustEncoding& reuse)
{
    if (previous.size() < kStretchedFrom) {
        wipe(previous);
        return;
    }
    std::memset(previous.data(), 0, size_t(previous.size()));
    previous.resize(0);
    reuse.spare.swap(previous);
}

}  // namespace

QByteArray trust_detail::assembleGzip(const std::vector<TrustEncoding::Stretch>& stretches, qsizetype jsonSize)
{
    // The header zlib writes at this level: no name, no time, no extra flags, a Unix system.
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    const auto failed = [&] {
        wipe(out);
        throw StateError(QStringLiteral("The trust document could not be compressed"));
    };
    uLong crc = crc32(0L, Z_NULL, 0);
    for (const TrustEncoding::Stretch& stretch : stretches) {
        if (stretch.deflated.isEmpty())
            failed();
        out.append(stretch.deflated);
        crc = crc32_combine(crc, stretch.crc, z_off_t(stretch.size));
    }
    // The final block: empty, from a stream of its own.
    z_stream ending{};
    QByteArray last(64, '\0');
    bool ended = deflateInit2(&ending, kGzipLevel, Z_DEFLATED, -15, kGzipMemoryLevel, Z_DEFAULT_STRATEGY) == Z_OK;
    if (ended) {
        ending.next_out = reinterpret_cast<Bytef*>(last.data());
        ending.avail_out = uInt(last.size());
        ended = deflate(&ending, Z_FINISH) == Z_STREAM_END;
        last.resize(last.size() - ending.avail_out);
        deflateEnd(&ending);
    }
    if (!ended)
        failed();
    out.append(last);
    appendLittleEndian(out, quint32(crc));
    appendLittleEndian(out, quint32(quint64(jsonSize) & 0xffffffffU));
    return out;
}

namespace {

// The stored plaintext around the document's compressed JSON.
QString packCompressed(QByteArray compressed)
{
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

JsonObject documentObject(const JsonValue& value)
{
    if (!value.isObject())
        throw TypeError(QStringLiteral("The trust document is not a JSON object"));
    return value.toObject();
}

}  // namespace

QString OrganizationTrust::trustRowKey(const OrganizationAccess& access)
{
    return QStringLiteral("trust/") + access.key();
}

TrustEncoding::~TrustEncoding()
{
    for (Piece& piece : pieces)
        wipe(piece.json);
    for (Stretch& stretch : stretches)
        wipe(stretch.deflated);
    wipe(json);
    wipe(spare);
}

QString OrganizationTrust::packTrust(const JsonObject& document)
{
    QByteArray json = strictJsonEncodeUtf8(document);
    WipeOnExit<QByteArray> wipeJson(json);
    return packCompressed(gzip(json));
}

trust_detail::TrustPack trust_detail::packForStorage(const JsonObject& document, TrustEncoding& reuse)
{
    TrustPack pack;
    if (!pairedKeys(document)) {
        pack.whole = OrganizationTrust::packTrust(document);
        return pack;
    }
    TrustEncoding fresh;
    QByteArray json;
    WipeOnExit<QByteArray> wipeJson(json);
    // Room for a little more than the last document: the buffer is written without moving. The
    // buffer of the document before it is written again when it has that room.
    if (reuse.spare.capacity() >= reuse.json.size() + reuse.json.size() / 16 + 64)
        json.swap(reuse.spare);
    else
        json.reserve(reuse.json.size() + reuse.json.size() / 4 + 64);
    reuse.spare = QByteArray();
    // The JSON packed last: once this pack no longer needs it, its buffer is the next one's.
    QByteArray previous = reuse.json;
    std::vector<qsizetype> cuts;
    json.append('{');
    bool first = true;
    for (const auto& [key, value] : document) {
        if (!first)
            json.append(',');
        first = false;
        appendEncoded(json, JsonValue(key));
        json.append(':');
        // Each member's stretches begin and end with it, whatever the members before it hold.
        cutAt(cuts, json.size());
        appendReusing(json, cuts, value, 1, key, reuse, fresh, nullptr);
        cutAt(cuts, json.size());
    }
    json.append('}');
    // Every piece kept stands in this JSON: they share it instead of holding copies of their own.
    for (TrustEncoding::Piece& piece : fresh.pieces)
        piece.json = json;
    reuse.pieces.swap(fresh.pieces);
    reuse.paths.swap(fresh.paths);
    reuse.packedBytes += json.size();
    if (json.size() < kStretchedFrom) {
        reuse.deflatedBytes += json.size();
        for (TrustEncoding::Stretch& stretch : reuse.stretches)
            wipe(stretch.deflated);
        reuse.stretches.clear();
        wipe(reuse.json);
        pack.whole = packCompressed(gzip(json));
        return pack;
    }
    deflateInStretches(json, cuts, reuse);
    pack.stretches = reuse.stretches;
    pack.jsonSize = json.size();
    // The last document's pieces, which read it, go first.
    fresh.pieces.clear();
    fresh.paths.clear();
    if (previous.isDetached() && previous.constData() != json.constData()) {
        keepSpare(previous, reuse);
    }
    return pack;
}

JsonObject trust_detail::unpackStretches(const std::vector<TrustEncoding::Stretch>& stretches, qsizetype jsonSize,
                                         QByteArray* json)
{
    QByteArray compressed = assembleGzip(stretches, jsonSize);
    WipeOnExit<QByteArray> wipeCompressed(compressed);
    QByteArray bytes = gunzip(compressed);
    WipeOnExit<QByteArray> wipeBytes(bytes);
    QString text = decodeUtf8(bytes);
    WipeOnExit<QString> wipeText(text);
    JsonObject document = documentObject(strictJsonDecode(text));
    if (json)
        *json = bytes;
    return document;
}

QString OrganizationTrust::packTrust(const JsonObject& document, TrustEncoding& reuse)
{
    trust_detail::TrustPack pack = trust_detail::packForStorage(document, reuse);
    if (pack.whole)
        return *pack.whole;
    return packCompressed(trust_detail::assembleGzip(pack.stretches, pack.jsonSize));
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
