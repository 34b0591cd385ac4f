// The trust store: loading, saving and packing a workspace's trust document, and pinning
// resource creations in it.
#include "app/organization/authority/organization_trust.h"
#include "app/organization/authority/organization_trust_packing.h"

#include "app/organization/connection/organization_connections.h"
#include "base/errors.h"
#include "base/json_utf8.h"
#include "base/secure_wipe.h"
#include "base/sha256.h"

#include <QStringDecoder>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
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

// Finds a stretch of the last document by its length and the bytes at its two ends.
QByteArray stretchKey(const char* bytes, qsizetype size)
{
    const qsizetype edge = std::min<qsizetype>(size, 16);
    QByteArray key(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(bytes, edge);
    key.append(bytes + size - edge, edge);
    return key;
}

template <typename Stretches>
void wipeStretches(Stretches& stretches)
{
    for (TrustEncoding::Stretch& stretch : stretches) {
        wipe(stretch.json);
        wipe(stretch.deflated);
    }
}

// Smaller documents are compressed whole.
constexpr qsizetype kStretchedFrom = 256 * 1024;

// Raw deflate of a stretch's JSON at gzip()'s settings, on its own and ended by a sync flush (byte
// aligned, never final), with its check value and digest, and the text it is sealed as in `text`.
// A stretch left without its deflated form marks a failure.
void deflateStretch(z_stream& stream, TrustEncoding::Stretch& stretch, QString& text)
{
    const char* bytes = stretch.json.constData();
    if (deflateReset(&stream) != Z_OK)
        return;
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
        return;
    }
    uLong check = crc32(0L, Z_NULL, 0);
    for (qsizetype done = 0; done < stretch.size; done += chunkOf(stretch.size - done))
        check = crc32(check, reinterpret_cast<const Bytef*>(bytes + done), chunkOf(stretch.size - done));
    // Kept with the encoding: without the room of the last output step (shrunk in place).
    out.squeeze();
    stretch.digest = sha256(out);
    QByteArray encoded = out.toBase64();
    text = QString::fromLatin1(encoded);
    wipe(encoded);
    stretch.deflated = std::move(out);
    stretch.crc = quint32(check);
}

// New stretches this large in all are deflated side by side: a first save of a vault of ten
// thousand items is some 40 MB of JSON, a second of deflate on one core, and a save in a rotation
// run compresses some ten stretches of about 100 KB each, tens of milliseconds the interface
// waits for, against well under one to start a thread. Up to one thread per core: while a first
// save deflates, the opening that made it waits for nothing else, and the stretches are deflated
// each on its own, so their forms are the same however many threads share them.
constexpr qsizetype kSideBySideBytes = 256 * 1024;
constexpr unsigned kMaxDeflateThreads = 8;

// The stretches of a pack that are to be deflated, handed over as the writer ends them. Once they
// come to kSideBySideBytes, helper threads deflate them while the writer goes on writing the rest
// of the document (the writing of a large document is a quarter of its pack); the writer takes
// its share when it is done. The stretches must stay where they are until `finish` or `abandon`
// has returned: the helpers hold them. What they write of a stretch (its deflated form, check
// value and digest) the writer does not read meanwhile.
class DeflateLine {
public:
    explicit DeflateLine(trust_detail::DeflatedStretch onDeflated) : m_onDeflated(std::move(onDeflated)) {}
    DeflateLine(const DeflateLine&) = delete;
    DeflateLine& operator=(const DeflateLine&) = delete;
    ~DeflateLine()
    {
        abandon();
        for (QString& text : m_texts)
            wipe(text);
    }

    void add(TrustEncoding::Stretch& stretch)
    {
        m_bytes += stretch.size;
        {
            std::lock_guard lock(m_mutex);
            m_texts.emplace_back();
            m_jobs.push_back({&stretch, &m_texts.back()});
        }
        if (!m_helpers.empty())
            m_wake.notify_one();
        else if (!m_started && m_bytes >= kSideBySideBytes)
            start();
    }

    // Deflates what is left here and waits for the helpers; the texts, in the order the stretches
    // were added.
    std::vector<QString> finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_wake.notify_all();
        serve();
        join();
        std::vector<QString> texts;
        texts.reserve(m_texts.size());
        for (QString& text : m_texts)
            texts.push_back(std::move(text));
        m_texts.clear();
        return texts;
    }

    // Stops the helpers after the stretches they are deflating, leaving the others as they are.
    void abandon()
    {
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
            m_next = m_jobs.size();
        }
        m_wake.notify_all();
        join();
    }

private:
    struct Job {
        TrustEncoding::Stretch* stretch = nullptr;
        QString* text = nullptr;
    };

    void start()
    {
        m_started = true;
        const unsigned wanted = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), kMaxDeflateThreads);
        for (unsigned extra = 1; extra < wanted; ++extra) {
            try {
                m_helpers.emplace_back(&DeflateLine::serve, this);
            } catch (const std::system_error&) {
                break;  // the stretches are deflated by the others
            }
        }
    }

    // Deflates stretches as they come until the line closes and none is left.
    void serve()
    {
        z_stream stream{};
        if (deflateInit2(&stream, kGzipLevel, Z_DEFLATED, -15, kGzipMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
            return;
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_closing || m_next < m_jobs.size(); });
                if (m_next == m_jobs.size())
                    break;
                job = m_jobs[m_next++];
            }
            deflateStretch(stream, *job.stretch, *job.text);
            if (m_onDeflated && !job.stretch->deflated.isEmpty())
                m_onDeflated(job.stretch->digest, std::exchange(*job.text, QString()));
        }
        deflateEnd(&stream);
    }

    void join()
    {
        for (std::thread& helper : m_helpers)
            helper.join();
        m_helpers.clear();
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Element addresses stay put as these grow.
    std::deque<Job> m_jobs;
    std::deque<QString> m_texts;
    size_t m_next = 0;
    bool m_closing = false;
    bool m_started = false;
    qsizetype m_bytes = 0;
    std::vector<std::thread> m_helpers;
    const trust_detail::DeflatedStretch m_onDeflated;
};

// The JSON of a document being packed, ended into stretches as it is written. Bytes of the last
// document's stretches are referred to rather than copied: a stretch made of exactly one of them
// is that stretch again, with its deflated form, check value and digest, and only a stretch with
// other bytes in it is written out. Text written after such bytes that they go on with is taken as
// part of them, so an object rebuilt around unchanged entries (their keys and commas written
// again) still refers to the last document's stretches. What it drops of its own is wiped.
class StretchWriter {
public:
    StretchWriter(const TrustEncoding& earlier, trust_detail::DeflatedStretch onDeflated)
        : m_earlier(earlier), m_line(std::move(onDeflated))
    {
        for (size_t index = 0; index < earlier.stretches.size(); ++index) {
            const TrustEncoding::Stretch& stretch = earlier.stretches[index];
            // A stretch without its JSON (a load that could not place it) is only compressed again.
            if (stretch.json.size() != stretch.size)
                continue;
            m_earlierBuffers.insert(stretch.json.constData(), index);
            if (stretch.deflated.isEmpty())
                continue;
            // Several stretches may share a key: entries of one batch hold the same statement and
            // certificate, so their sizes and ends are often alike. Each of them is looked at.
            m_earlierKeys.insert(stretchKey(stretch.json.constData(), stretch.size), index);
        }
    }
    ~StretchWriter()
    {
        // The helpers let go of the stretches before they are wiped.
        m_line.abandon();
        for (Segment& segment : m_open) {
            if (segment.own)
                wipe(segment.bytes);
        }
        wipeStretches(m_done);
    }
    StretchWriter(const StretchWriter&) = delete;
    StretchWriter& operator=(const StretchWriter&) = delete;

    qsizetype size() const { return m_size; }
    // Where the stretches written so far begin, after the first.
    const std::vector<qsizetype>& cuts() const { return m_cuts; }
    qsizetype lastCut() const { return m_openStart; }

    void append(char byte) { append(QByteArrayView(&byte, 1)); }
    void append(QByteArrayView bytes)
    {
        const qsizetype count = bytes.size();
        if (count == 0)
            return;
        if (m_open.empty() || !m_open.back().own) {
            // Where the last document's bytes would go on from here.
            const QByteArray* follows = nullptr;
            qsizetype at = 0;
            if (!m_open.empty()) {
                const Segment& last = m_open.back();
                at = last.from + last.size;
                follows = at < last.bytes.size() ? &last.bytes : nextEarlier(last.bytes.constData());
                if (at >= last.bytes.size())
                    at = 0;
            } else if (m_done.empty()) {
                follows = m_size == 0 && !m_earlier.stretches.empty() ? usable(0) : nullptr;
            } else {
                follows = nextEarlier(m_done.back().json.constData());
            }
            if (follows && at + count <= follows->size()
                && std::memcmp(follows->constData() + at, bytes.data(), size_t(count)) == 0) {
                refer(*follows, at, count);
                return;
            }
        }
        m_size += count;
        if (!m_open.empty() && m_open.back().own) {
            m_open.back().bytes.append(bytes);
            m_open.back().size += count;
            return;
        }
        m_open.push_back({QByteArray(bytes.data(), count), 0, count, true});
    }

    // Bytes [offset, offset + size) of the last document.
    void appendEarlier(qsizetype offset, qsizetype size)
    {
        const std::vector<TrustEncoding::Stretch>& stretches = m_earlier.stretches;
        auto stretch = std::upper_bound(stretches.begin(), stretches.end(), offset,
                                        [](qsizetype at, const TrustEncoding::Stretch& s) { return at < s.offset; });
        if (stretch == stretches.begin())
            throw StateError(QStringLiteral("The trust document could not be compressed"));
        --stretch;
        while (size > 0) {
            if (stretch == stretches.end() || stretch->json.size() != stretch->size)
                throw StateError(QStringLiteral("The trust document could not be compressed"));
            const qsizetype from = offset - stretch->offset;
            const qsizetype count = std::min(size, stretch->size - from);
            refer(stretch->json, from, count);
            offset += count;
            size -= count;
            ++stretch;
        }
    }

    // Copies bytes [offset, offset + size) of what has been written.
    void read(qsizetype offset, qsizetype size, char* into) const
    {
        while (size > 0) {
            const char* bytes = nullptr;
            qsizetype count = 0;
            if (offset < m_openStart) {
                auto stretch = std::upper_bound(m_done.begin(), m_done.end(), offset,
                                                [](qsizetype at, const TrustEncoding::Stretch& s) { return at < s.offset; });
                --stretch;
                count = std::min(size, stretch->offset + stretch->size - offset);
                bytes = stretch->json.constData() + (offset - stretch->offset);
            } else {
                qsizetype at = m_openStart;
                for (const Segment& segment : m_open) {
                    if (offset < at + segment.size) {
                        count = std::min(size, at + segment.size - offset);
                        bytes = segment.bytes.constData() + segment.from + (offset - at);
                        break;
                    }
                    at += segment.size;
                }
            }
            std::memcpy(into, bytes, size_t(count));
            into += count;
            offset += count;
            size -= count;
        }
    }

    // Ends the stretch under way here, when it holds anything.
    void cut()
    {
        if (m_size == m_openStart)
            return;
        m_cuts.push_back(m_size);
        close();
    }

    // The stretches written, the last one ended; `pending` gets those that are to be compressed
    // and `written` what was written out afresh of their JSON. With `deflated`, the pending ones
    // are deflated, and `texts` gets what they are sealed as, in the order of `pending`; without,
    // they are left as they are. A stretch that could not be deflated is left without its form.
    std::vector<TrustEncoding::Stretch> take(std::vector<size_t>& pending, qsizetype& written, bool deflated,
                                             std::vector<QString>& texts)
    {
        if (m_size != m_openStart)
            close();
        if (deflated)
            texts = m_line.finish();
        else
            m_line.abandon();
        pending = std::move(m_pending);
        written = m_written;
        std::vector<TrustEncoding::Stretch> done;
        done.reserve(m_done.size());
        for (TrustEncoding::Stretch& stretch : m_done)
            done.push_back(std::move(stretch));
        m_done.clear();
        return done;
    }

private:
    struct Segment {
        QByteArray bytes;
        qsizetype from = 0;
        qsizetype size = 0;
        // Written here (and appended to), not bytes of the last document.
        bool own = false;
    };

    // The JSON of the last document's stretch `index`, when it holds it.
    const QByteArray* usable(size_t index) const
    {
        if (index >= m_earlier.stretches.size())
            return nullptr;
        const TrustEncoding::Stretch& stretch = m_earlier.stretches[index];
        return stretch.json.size() == stretch.size ? &stretch.json : nullptr;
    }

    // The JSON of the last document's stretch after the one whose JSON is at `bytes`.
    const QByteArray* nextEarlier(const char* bytes) const
    {
        const auto found = m_earlierBuffers.constFind(bytes);
        return found == m_earlierBuffers.cend() ? nullptr : usable(*found + 1);
    }

    void refer(const QByteArray& bytes, qsizetype from, qsizetype size)
    {
        if (size <= 0)
            return;
        m_size += size;
        if (!m_open.empty()) {
            Segment& last = m_open.back();
            if (!last.own && last.bytes.constData() == bytes.constData() && last.from + last.size == from) {
                last.size += size;
                return;
            }
        }
        m_open.push_back({bytes, from, size, false});
    }

    void close()
    {
        TrustEncoding::Stretch stretch;
        stretch.offset = m_openStart;
        stretch.size = m_size - m_openStart;
        if (m_open.size() == 1 && !m_open.front().own && m_open.front().from == 0
            && m_open.front().size == m_open.front().bytes.size()) {
            // One whole stretch of the last document: the same bytes, so the same compressed form.
            stretch.json = m_open.front().bytes;
            const auto found = m_earlierBuffers.constFind(stretch.json.constData());
            if (found != m_earlierBuffers.cend() && !m_earlier.stretches[*found].deflated.isEmpty()) {
                const TrustEncoding::Stretch& same = m_earlier.stretches[*found];
                stretch.deflated = same.deflated;
                stretch.crc = same.crc;
                stretch.digest = same.digest;
            }
        } else if (m_open.size() == 1 && m_open.front().own) {
            stretch.json = std::move(m_open.front().bytes);
            // Kept until the next pack: without the room its growth left (shrunk in place).
            stretch.json.squeeze();
            m_written += stretch.size;
        } else {
            stretch.json = QByteArray(stretch.size, Qt::Uninitialized);
            char* into = stretch.json.data();
            for (Segment& segment : m_open) {
                std::memcpy(into, segment.bytes.constData() + segment.from, size_t(segment.size));
                into += segment.size;
                if (segment.own)
                    wipe(segment.bytes);
            }
            m_written += stretch.size;
        }
        m_open.clear();
        if (stretch.deflated.isEmpty()) {
            // Written out again, perhaps with the very bytes of a stretch of the last document.
            const QByteArray key = stretchKey(stretch.json.constData(), stretch.size);
            for (auto earlier = m_earlierKeys.constFind(key); earlier != m_earlierKeys.cend() && earlier.key() == key; ++earlier) {
                const TrustEncoding::Stretch& candidate = m_earlier.stretches[*earlier];
                if (std::memcmp(candidate.json.constData(), stretch.json.constData(), size_t(stretch.size)) == 0) {
                    wipe(stretch.json);
                    stretch.json = candidate.json;
                    stretch.deflated = candidate.deflated;
                    stretch.crc = candidate.crc;
                    stretch.digest = candidate.digest;
                    break;
                }
            }
        }
        const bool pending = stretch.deflated.isEmpty();
        if (pending)
            m_pending.push_back(m_done.size());
        m_done.push_back(std::move(stretch));
        if (pending)
            m_line.add(m_done.back());
        m_openStart = m_size;
    }

    const TrustEncoding& m_earlier;
    QHash<const char*, size_t> m_earlierBuffers;
    QMultiHash<QByteArray, size_t> m_earlierKeys;
    // Stays put as it grows: the line's helpers deflate its pending stretches meanwhile.
    std::deque<TrustEncoding::Stretch> m_done;
    std::vector<size_t> m_pending;
    std::vector<Segment> m_open;
    std::vector<qsizetype> m_cuts;
    qsizetype m_size = 0;
    qsizetype m_openStart = 0;
    qsizetype m_written = 0;
    // Declared last, so that it is gone before the stretches it deflates.
    DeflateLine m_line;
};

// Whether the entry written at [from, out.size()) ends a stretch: a hash of its first and last
// bytes (an object's entry begins with its key), the same in every run, against its size.
bool endingEntry(const StretchWriter& out, qsizetype from)
{
    constexpr qsizetype kEdge = 64;
    const qsizetype size = out.size() - from;
    quint32 hash = 2166136261u;
    QByteArray edge(kEdge, Qt::Uninitialized);
    const auto mix = [&](qsizetype begin, qsizetype end) {
        out.read(begin, end - begin, edge.data());
        for (qsizetype index = 0; index < end - begin; ++index)
            hash = (hash ^ quint8(edge.at(index))) * 16777619u;
    };
    mix(from, from + std::min(size, kEdge));
    if (size > kEdge)
        mix(std::max(from + kEdge, out.size() - kEdge), out.size());
    wipe(edge);
    hash ^= hash >> 15;
    hash *= 0x2c1b3c6du;
    hash ^= hash >> 12;
    return qsizetype(hash % quint32(kStretchBytes)) < size;
}

void appendEncoded(StretchWriter& out, const JsonValue& value)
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
    fresh.pieces.insert(storage, TrustEncoding::Piece{piece.value, at, piece.size, piece.cuts, piece.nested});
    for (const auto& [path, inner] : piece.nested) {
        const auto found = earlier.pieces.constFind(inner);
        if (found == earlier.pieces.cend() || found->offset < piece.offset
            || found->offset + found->size > piece.offset + piece.size)
            continue;
        fresh.paths.insert(path, inner);
        if (!fresh.pieces.contains(inner))
            carryPiece(earlier, fresh, inner, *found, at + (found->offset - piece.offset));
    }
}

// Writes the JSON of a piece of the last document (`again` false) or of this one, ending
// stretches where they ended inside it.
void appendPiece(StretchWriter& out, const TrustEncoding::Piece& piece, bool again)
{
    qsizetype at = 0;
    const auto copy = [&](qsizetype to) {
        if (to <= at)
            return;
        if (again) {
            QByteArray bytes(to - at, Qt::Uninitialized);
            out.read(piece.offset + at, to - at, bytes.data());
            out.append(bytes);
            wipe(bytes);
        } else {
            out.appendEarlier(piece.offset + at, to - at);
        }
        at = to;
    };
    for (const qsizetype cut : piece.cuts) {
        copy(cut);
        out.cut();
    }
    copy(piece.size);
}

// Writes what strictJsonEncodeUtf8 writes for `value`, taking the JSON of a container that
// `earlier` holds at the same storage, or at the same place in the document with the same
// content (a part rebuilt by its owner with nothing changed), and keeping in `fresh` where the
// containers written stand in `out`. Each piece kept is named in `nested` of the container
// written around it. An object with a key to repair is written whole by the encoder, since two
// repaired keys may fall together.
void appendReusing(StretchWriter& out, const JsonValue& value, int depth, const QString& path,
                   const TrustEncoding& earlier, TrustEncoding& fresh, std::vector<std::pair<QString, const void*>>* nested)
{
    if (depth > kReuseDepth || !(value.isObject() || value.isList())) {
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
    // A piece of this very document (the same storage met twice) is read from what is written.
    if (const auto found = fresh.pieces.constFind(storage); found != fresh.pieces.cend()) {
        const TrustEncoding::Piece piece = *found;
        appendPiece(out, piece, true);
        kept();
        return;
    }
    const auto reuse = [&](const TrustEncoding::Piece& piece) {
        const qsizetype start = out.size();
        appendPiece(out, piece, false);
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
    // Only now are the keys looked at: a piece found above was written here before, keys and all,
    // so its keys need no repair; a rebuilt map of thousands of entries is not read again for them.
    if (value.isObject() && !pairedKeys(value.toObject())) {
        appendEncoded(out, value);
        return;
    }
    const qsizetype start = out.size();
    const size_t cutsBefore = out.cuts().size();
    std::vector<std::pair<QString, const void*>> inside;
    // Entries of the members and of their maps and lists may end a stretch.
    const auto entryEnd = [&](qsizetype entryStart) {
        if (depth > 2)
            return;
        const qsizetype grown = out.size() - out.lastCut();
        if (grown >= 4 * kStretchBytes || (grown >= kStretchBytes / 16 && endingEntry(out, entryStart)))
            out.cut();
    };
    bool first = true;
    if (depth == kReuseDepth) {
        // Nothing inside is kept or ends a stretch (entries end them only up to the members' own
        // maps and lists), so the encoder writes it in one go: the very bytes the entries would
        // give one by one, without a path and a call for each of them.
        appendEncoded(out, value);
    } else if (value.isList()) {
        out.append('[');
        qsizetype index = 0;
        for (const JsonValue& element : value.toList()) {
            if (!first)
                out.append(',');
            first = false;
            const qsizetype entryStart = out.size();
            appendReusing(out, element, depth + 1, childPath(path, QString::number(index++)), earlier, fresh, &inside);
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
            appendReusing(out, element, depth + 1, childPath(path, key), earlier, fresh, &inside);
            entryEnd(entryStart);
        }
        out.append('}');
    }
    if (out.size() - start >= kReuseBytes) {
        TrustEncoding::Piece piece{value, start, out.size() - start, {}, std::move(inside)};
        const std::vector<qsizetype>& cuts = out.cuts();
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

// Makes the stretches just packed, and the pieces found in them, the ones the next pack reuses.
void keepPacked(TrustEncoding& reuse, TrustEncoding& fresh, std::vector<TrustEncoding::Stretch>& stretches)
{
    reuse.pieces.swap(fresh.pieces);
    reuse.paths.swap(fresh.paths);
    wipeStretches(reuse.stretches);
    reuse.stretches = std::move(stretches);
}

QByteArray joined(const std::vector<TrustEncoding::Stretch>& stretches)
{
    qsizetype size = 0;
    for (const TrustEncoding::Stretch& stretch : stretches)
        size += stretch.json.size();
    QByteArray json;
    json.reserve(size);
    for (const TrustEncoding::Stretch& stretch : stretches)
        json.append(stretch.json);
    return json;
}

}  // namespace

trust_detail::TrustPack::~TrustPack()
{
    for (QString& text : partTexts)
        wipe(text);
    if (whole)
        wipe(*whole);
}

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
    wipeStretches(stretches);
}

QByteArray TrustEncoding::joinedJson() const
{
    return joined(stretches);
}

QString OrganizationTrust::packTrust(const JsonObject& document)
{
    QByteArray json = strictJsonEncodeUtf8(document);
    WipeOnExit<QByteArray> wipeJson(json);
    return packCompressed(gzip(json));
}

trust_detail::TrustPack trust_detail::packForStorage(const JsonObject& document, TrustEncoding& reuse,
                                                     DeflatedStretch onDeflated)
{
    if (reuse.inUse.exchange(true))
        throw StateError(QStringLiteral("The trust document is being packed by another save"));
    const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> release(
        &reuse.inUse, [](std::atomic<bool>* flag) { flag->store(false); });
    TrustPack pack;
    if (!pairedKeys(document)) {
        pack.whole = OrganizationTrust::packTrust(document);
        return pack;
    }
    TrustEncoding fresh;
    // Most of the last document's pieces come again: room for them from the start.
    fresh.pieces.reserve(reuse.pieces.size());
    fresh.paths.reserve(reuse.paths.size());
    std::vector<TrustEncoding::Stretch> stretches;
    std::vector<size_t> pending;
    std::vector<QString> texts;
    qsizetype jsonSize = 0;
    {
        StretchWriter out(reuse, std::move(onDeflated));
        out.append('{');
        bool first = true;
        for (const auto& [key, value] : document) {
            if (!first)
                out.append(',');
            first = false;
            appendEncoded(out, JsonValue(key));
            out.append(':');
            // Each member's stretches begin and end with it, whatever the members before it hold.
            out.cut();
            appendReusing(out, value, 1, key, reuse, fresh, nullptr);
            out.cut();
        }
        out.append('}');
        jsonSize = out.size();
        qsizetype written = 0;
        stretches = out.take(pending, written, jsonSize >= kStretchedFrom, texts);
        reuse.packedBytes += written;
    }
    try {
        if (jsonSize < kStretchedFrom) {
            reuse.deflatedBytes += jsonSize;
            QByteArray json = joined(stretches);
            WipeOnExit<QByteArray> wipeJson(json);
            pack.whole = packCompressed(gzip(json));
            keepPacked(reuse, fresh, stretches);
            return pack;
        }
        for (const size_t index : pending) {
            if (stretches[index].deflated.isEmpty())
                throw StateError(QStringLiteral("The trust document could not be compressed"));
        }
    } catch (...) {
        for (QString& text : texts)
            wipe(text);
        wipeStretches(stretches);
        throw;
    }
    for (const size_t index : pending)
        reuse.deflatedBytes += stretches[index].size;
    // The pack's stretches go without their JSON: the encoding's are the ones wiped.
    pack.stretches.reserve(stretches.size());
    for (const TrustEncoding::Stretch& stretch : stretches)
        pack.stretches.push_back({stretch.offset, stretch.size, stretch.deflated, stretch.crc, stretch.digest, {}});
    pack.partTexts.resize(stretches.size());
    for (size_t index = 0; index < pending.size(); ++index)
        pack.partTexts[pending[index]] = std::move(texts[index]);
    pack.jsonSize = jsonSize;
    keepPacked(reuse, fresh, stretches);
    return pack;
}

JsonObject trust_detail::unpackStretches(std::vector<TrustEncoding::Stretch>& stretches, qsizetype jsonSize, bool keepJson)
{
    QByteArray compressed = assembleGzip(stretches, jsonSize);
    WipeOnExit<QByteArray> wipeCompressed(compressed);
    QByteArray bytes = gunzip(compressed);
    WipeOnExit<QByteArray> wipeBytes(bytes);
    QString text = decodeUtf8(bytes);
    WipeOnExit<QString> wipeText(text);
    JsonObject document = documentObject(strictJsonDecode(text));
    // Each stretch keeps its own JSON for the next save to refer to, when they account for it all.
    if (keepJson && bytes.size() == jsonSize) {
        for (TrustEncoding::Stretch& stretch : stretches) {
            if (stretch.offset >= 0 && stretch.size > 0 && stretch.offset + stretch.size <= bytes.size())
                stretch.json = QByteArray(bytes.constData() + stretch.offset, stretch.size);
        }
    }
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
