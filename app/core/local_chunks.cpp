#include "app/core/local_chunks.h"

#include "base/errors.h"
#include "base/secure_wipe.h"
#include "base/utf16.h"
#include "app/core/identity_id.h"
#include "app/core/security.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

namespace quorvane::local_chunks {

namespace {

const QString kVersion = QStringLiteral("version");
const QString kFormatKey = QStringLiteral("format");
const QString kId = QStringLiteral("id");
const QString kManifest = QStringLiteral("manifest");
const QString kChunks = QStringLiteral("chunks");
const QString kContext = QStringLiteral("context");
const QString kCount = QStringLiteral("count");
const QString kTotalBytes = QStringLiteral("totalBytes");
const QString kSha256 = QStringLiteral("sha256");
const QString kPlaintext = QStringLiteral("plaintext");
const QString kEnvelope = QStringLiteral("envelope");

[[noreturn]] void fail(const char* message)
{
    throw StateError(QString::fromLatin1(message));
}

QString base64Url(QByteArrayView bytes)
{
    return QString::fromLatin1(
        bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString digestBase64Url(crypto_hash_sha256_state& hash)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    return base64Url(QByteArrayView(reinterpret_cast<const char*>(digest), sizeof digest));
}

// 43 characters of the unpadded base64url alphabet: an id or a SHA-256.
bool base64Url43Text(const JsonValue& value)
{
    return value.isText() && isBase64Url43(value.toText());
}

bool hasExactKeys(const JsonObject& object, std::initializer_list<const char*> keys)
{
    if (object.size() != static_cast<qsizetype>(keys.size()))
        return false;
    return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return object.contains(QLatin1String(key)); });
}

bool isNativePart(const JsonValue& value, qsizetype maxCiphertext)
{
    if (!value.isObject() || !hasExactKeys(value.toObject(), {"nonce", "ciphertext"}))
        return false;
    const JsonValue nonce = value[QStringLiteral("nonce")];
    const JsonValue ciphertext = value[QStringLiteral("ciphertext")];
    return nonce.isText() && nonce.toText().size() == 32 && ciphertext.isText() && ciphertext.toText().size() <= maxCiphertext;
}

// Standard padded base64 of a chunk's bytes, written straight into the text the library gets.
QString base64Text(QByteArrayView bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype size = bytes.size();
    QString text((size + 2) / 3 * 4, Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    qsizetype i = 0;
    for (; i + 3 <= size; i += 3) {
        const quint32 group = (quint32(in[i]) << 16) | (quint32(in[i + 1]) << 8) | in[i + 2];
        *out++ = char16_t(alphabet[(group >> 18) & 63]);
        *out++ = char16_t(alphabet[(group >> 12) & 63]);
        *out++ = char16_t(alphabet[(group >> 6) & 63]);
        *out++ = char16_t(alphabet[group & 63]);
    }
    if (i < size) {
        const quint32 group = (quint32(in[i]) << 16) | (i + 1 < size ? quint32(in[i + 1]) << 8 : 0);
        *out++ = char16_t(alphabet[(group >> 18) & 63]);
        *out++ = char16_t(alphabet[(group >> 12) & 63]);
        *out++ = i + 1 < size ? char16_t(alphabet[(group >> 6) & 63]) : u'=';
        *out++ = u'=';
    }
    return text;
}

// The UTF-8 bytes of a text, handed out a chunk at a time into a buffer the caller reuses, so a
// plaintext of hundreds of MiB is never held as UTF-8 in one piece: every page of such a copy
// would be fresh memory. A lone surrogate is written as U+FFFD, as the length count assumes
// (QString::toUtf8 would write '?'), and a surrogate pair is never cut between two reads.
class Utf8Source {
public:
    explicit Utf8Source(const QString& text) : m_text(text) {}

    ~Utf8Source() { std::fill(std::begin(m_pending), std::end(m_pending), '\0'); }

    // Writes the next `size` bytes; the text must hold them.
    void read(char* out, qsizetype size)
    {
        char* const end = out + size;
        while (out < end && m_pendingFrom < m_pendingSize)
            *out++ = m_pending[m_pendingFrom++];
        while (out < end) {
            // Three bytes per code unit at most, so a slice of a third of the room always fits.
            qsizetype units = std::min<qsizetype>((end - out) / 3, m_text.size() - m_position);
            if (units > 0 && m_position + units < m_text.size() && m_text.at(m_position + units - 1).isHighSurrogate()
                && m_text.at(m_position + units).isLowSurrogate())
                --units;
            if (units > 0) {
                out = m_encoder.appendToBuffer(out, QStringView(m_text).mid(m_position, units));
                m_position += units;
                continue;
            }
            // Less room than one code point may need: encode it aside and hand out what fits.
            const qsizetype pointUnits = m_position + 1 < m_text.size() && m_text.at(m_position).isHighSurrogate()
                    && m_text.at(m_position + 1).isLowSurrogate()
                ? 2
                : 1;
            char* const pendingEnd = m_encoder.appendToBuffer(m_pending, QStringView(m_text).mid(m_position, pointUnits));
            m_position += pointUnits;
            m_pendingSize = pendingEnd - m_pending;
            m_pendingFrom = 0;
            while (out < end && m_pendingFrom < m_pendingSize)
                *out++ = m_pending[m_pendingFrom++];
        }
    }

private:
    const QString& m_text;
    QStringEncoder m_encoder{QStringEncoder::Utf8, QStringConverter::Flag::Stateless};
    qsizetype m_position = 0;
    char m_pending[8] = {};
    qsizetype m_pendingSize = 0;
    qsizetype m_pendingFrom = 0;
};

// Length of the longest prefix of `bytes` that ends on a UTF-8 sequence boundary: a sequence cut
// at a chunk's end is completed by the next chunk.
qsizetype wholeSequencesPrefix(QByteArrayView bytes)
{
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= std::min<qsizetype>(3, size); ++back) {
        const auto c = static_cast<unsigned char>(bytes[size - back]);
        if ((c & 0xC0) == 0x80)
            continue;  // a continuation byte: look further back for its lead
        const qsizetype needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return needed > back ? size - back : size;
    }
    return size;
}

// The value of a standard base64 character, or -1.
int base64Digit(char16_t c)
{
    static constexpr auto table = [] {
        std::array<qint8, 128> digits{};
        digits.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            digits[static_cast<unsigned char>(alphabet[i])] = static_cast<qint8>(i);
        return digits;
    }();
    return c < 128 ? table[c] : -1;
}

[[noreturn]] void invalidBase64()
{
    throw FormatError(QStringLiteral("Invalid base64 data"));
}

// The number of bytes that standard padded base64 text holds; FormatError when its length or
// padding is not that of such a text.
qsizetype base64DecodedSize(QStringView text)
{
    if (text.size() % 4 != 0)
        invalidBase64();
    const qsizetype padding = text.endsWith(u"==") ? 2 : text.endsWith(u'=') ? 1 : 0;
    return text.size() / 4 * 3 - padding;
}

// Decodes standard padded base64 into `out`, which holds base64DecodedSize(text) bytes; with no
// `out` it only checks the text. Throws FormatError on any character outside the alphabet.
void decodeBase64(QStringView text, char* out)
{
    const qsizetype size = text.size();
    const char16_t* in = text.utf16();
    for (qsizetype i = 0; i < size; i += 4) {
        const bool last = i + 4 == size;
        const int a = base64Digit(in[i]);
        const int b = base64Digit(in[i + 1]);
        const int c = last && in[i + 2] == u'=' && in[i + 3] == u'=' ? 0 : base64Digit(in[i + 2]);
        const int d = last && in[i + 3] == u'=' ? 0 : base64Digit(in[i + 3]);
        if ((a | b | c | d) < 0)
            invalidBase64();
        const quint32 group = (quint32(a) << 18) | (quint32(b) << 12) | (quint32(c) << 6) | quint32(d);
        if (!out)
            continue;
        *out++ = char(group >> 16);
        if (!last || in[i + 2] != u'=')
            *out++ = char(group >> 8);
        if (!last || in[i + 3] != u'=')
            *out++ = char(group);
    }
}

}  // namespace

namespace {

// Request and envelope builders live outside the coroutines: braced initializer lists inside a
// coroutine body trip a compiler bug.
JsonObject nativeRequest(const char* op, const QString& context, const QString& key, const JsonValue& value)
{
    return JsonObject{{QStringLiteral("op"), op}, {kContext, context}, {key, value}};
}

QString chunkSuffix(qint64 index, const QString& countText)
{
    return QStringLiteral("chunk/") + QString::number(index) + u'/' + countText;
}

JsonObject manifestObject(const QString& context, const QString& id, qint64 count, qint64 totalBytes, const QString& sha256)
{
    return JsonObject{{kFormatKey, QString::fromUtf16(kFormat)}, {kContext, context}, {kId, id}, {kCount, count},
        {kTotalBytes, totalBytes}, {kSha256, sha256}};
}

// The chunk texts of a seal, in order: each chunk's UTF-8 bytes pass through one buffer, which is
// wiped when the seal ends, are hashed for the manifest, and leave as the base64 text the
// library seals.
class ChunkTexts {
public:
    ChunkTexts(const QString& plaintext, qint64 totalBytes)
        : m_source(plaintext), m_totalBytes(totalBytes),
          m_chunk(static_cast<qsizetype>(std::min(kChunkBytes, totalBytes)), Qt::Uninitialized), m_wipeChunk(m_chunk)
    {
        crypto_hash_sha256_init(&m_hash);
    }

    QString next()
    {
        const qsizetype size = static_cast<qsizetype>(std::min(kChunkBytes, m_totalBytes - m_read));
        m_source.read(m_chunk.data(), size);
        m_read += size;
        crypto_hash_sha256_update(&m_hash, reinterpret_cast<const unsigned char*>(m_chunk.constData()),
            static_cast<unsigned long long>(size));
        return base64Text(QByteArrayView(m_chunk.constData(), size));
    }

    QString digest() { return digestBase64Url(m_hash); }

private:
    Utf8Source m_source;
    qint64 m_totalBytes;
    qint64 m_read = 0;
    QByteArray m_chunk;
    WipeOnExit<QByteArray> m_wipeChunk;
    crypto_hash_sha256_state m_hash;
};

// The opened chunks of an open, joined in order: each chunk is decoded into one reused buffer,
// hashed, and converted into the one text the caller gets, so the plaintext is never held as
// UTF-8 in one piece. A UTF-8 sequence cut at a chunk's end is carried to the front of the buffer
// for the next chunk. Both buffers are wiped unless the text is handed out.
class JoinedChunks {
public:
    explicit JoinedChunks(qint64 totalBytes)
        : m_totalBytes(totalBytes),
          m_buffer(static_cast<qsizetype>(std::min(kChunkBytes, totalBytes)) + kCarry, Qt::Uninitialized),
          m_wipeBuffer(m_buffer),
          // UTF-16 never needs more code units than UTF-8 needs bytes; untouched room costs no memory.
          m_text(static_cast<qsizetype>(totalBytes), Qt::Uninitialized), m_wipeText(m_text), m_write(m_text.data())
    {
        crypto_hash_sha256_init(&m_hash);
    }

    // Adds chunk i from the library's reply; every check of a chunk fails here with its sentence.
    void add(qint64 i, JsonObject opened)
    {
        JsonValue chunkValue = opened.value(kPlaintext);
        opened = JsonObject();
        if (!chunkValue.isText() || chunkValue.toText().size() > kMaxChunkPlaintext)
            fail("Local plaintext chunk exceeds limit");
        // Hold the chunk's text alone so that it can be wiped in place.
        QString chunkText = chunkValue.toText();
        chunkValue = JsonValue();
        WipeOnExit wipeChunkText(chunkText);
        const qsizetype size = base64DecodedSize(chunkText);
        if (size != std::min(kChunkBytes, m_totalBytes - i * kChunkBytes)) {
            decodeBase64(chunkText, nullptr);
            fail("Local plaintext chunk length mismatch");
        }
        char* const bytes = m_buffer.data() + m_carried;
        decodeBase64(chunkText, bytes);
        crypto_hash_sha256_update(&m_hash, reinterpret_cast<const unsigned char*>(bytes), static_cast<unsigned long long>(size));
        m_read += size;

        const QByteArrayView pending(m_buffer.constData(), m_carried + size);
        const qsizetype whole = m_read == m_totalBytes ? pending.size() : wholeSequencesPrefix(pending);
        QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
        m_write = decoder.appendToBuffer(m_write, pending.first(whole));
        m_validUtf8 = m_validUtf8 && !decoder.hasError();
        m_carried = pending.size() - whole;
        std::memmove(m_buffer.data(), m_buffer.constData() + whole, static_cast<size_t>(m_carried));
    }

    // The joined text, only when the hash of all the bytes matches and they are UTF-8.
    QString take(const QString& sha256)
    {
        if (m_read != m_totalBytes || digestBase64Url(m_hash) != sha256)
            fail("Local plaintext manifest hash mismatch");
        if (!m_validUtf8)
            throw FormatError(QStringLiteral("Invalid UTF-8 data"));
        m_text.truncate(m_write - m_text.constData());
        return std::exchange(m_text, QString());
    }

private:
    static constexpr qsizetype kCarry = 3;
    qint64 m_totalBytes;
    qint64 m_read = 0;
    QByteArray m_buffer;
    WipeOnExit<QByteArray> m_wipeBuffer;
    QString m_text;
    WipeOnExit<QString> m_wipeText;
    QChar* m_write;
    qsizetype m_carried = 0;
    bool m_validUtf8 = true;
    crypto_hash_sha256_state m_hash;
};

JsonObject chunkedEnvelope(const QString& id, JsonObject manifest, JsonArray chunks)
{
    return JsonObject{{kVersion, 3}, {kFormatKey, QString::fromUtf16(kFormat)}, {kId, id},
        {kManifest, std::move(manifest)}, {kChunks, std::move(chunks)}};
}

}  // namespace

bool isChunkedEnvelope(const JsonValue& envelope)
{
    return envelope.isObject() && envelope[kFormatKey] == JsonValue(QString::fromUtf16(kFormat));
}

qint64 utf8Length(const QString& text, qint64 limit)
{
    const char16_t* data = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype size = text.size();
    // A text of ASCII alone, as every part of a large trust document is (tens of megabytes of
    // base64), is as long in UTF-8 as in characters.
    if (isAscii(text)) {
        if (size > limit)
            fail("Local encrypted value exceeds size limit");
        return size;
    }
    qint64 length = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = data[i];
        if (c < 0x80) {
            length += 1;
        } else if (c < 0x800) {
            length += 2;
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < size && data[i + 1] >= 0xDC00 && data[i + 1] <= 0xDFFF) {
            length += 4;
            ++i;
        } else {
            length += 3;  // includes a lone surrogate, written as U+FFFD
        }
        if (length > limit)
            fail("Local encrypted value exceeds size limit");
    }
    return length;
}

QString localContext(const JsonValue& value)
{
    if (!value.isText())
        fail("Missing local encryption context");
    utf8Length(value.toText(), kMaxContextBytes);
    return value.toText();
}

QString chunkContext(const QString& context, const QString& id, const QString& suffix)
{
    return QStringLiteral("zr/local-chunks/v1/") + base64Url(context.toUtf8()) + u'/' + id + u'/' + suffix;
}

namespace {

bool hasNativeEnvelopeShape(const JsonValue& value, qsizetype maxCiphertext)
{
    return value.isObject() && hasExactKeys(value.toObject(), {"version", "key", "data"}) && value[kVersion] == JsonValue(1)
        && isNativePart(value[QStringLiteral("key")], maxCiphertext) && isNativePart(value[QStringLiteral("data")], maxCiphertext);
}

}  // namespace

void checkNativeEnvelopeShape(const JsonValue& value, qsizetype maxCiphertext)
{
    if (!hasNativeEnvelopeShape(value, maxCiphertext))
        fail("Invalid local chunk envelope");
}

qint64 chunkCount(qint64 bytes)
{
    return (bytes + kChunkBytes - 1) / kChunkBytes;
}

QString decodeUtf8Strict(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        wipe(text);
        throw FormatError(QStringLiteral("Invalid UTF-8 data"));
    }
    return text;
}

}  // namespace quorvane::local_chunks

namespace quorvane {

using namespace local_chunks;

QCoro::Task<JsonObject> SecurityCore::sealChunks(QString path, qint64 generation, QString context, QString plaintext, qint64 totalBytes)
{
    ChunkTexts texts(plaintext, totalBytes);

    QByteArray idBytes(32, Qt::Uninitialized);
    randombytes_buf(idBytes.data(), static_cast<size_t>(idBytes.size()));
    const QString id = base64Url(idBytes);
    const qint64 count = chunkCount(totalBytes);
    const QString countText = QString::number(count);

    JsonArray chunks;
    chunks.reserve(count);
    QString nextText = texts.next();
    WipeOnExit wipeNextText(nextText);
    for (qint64 i = 0; i < count; ++i) {
        QString chunkText = std::exchange(nextText, QString());
        WipeOnExit wipeChunkText(chunkText);
        JsonObject request = nativeRequest("seal", chunkContext(context, id, chunkSuffix(i, countText)), kPlaintext, chunkText);
        QCoro::Task<JsonObject> sealing = nativeCall(path, std::move(request), generation);
        // The next chunk is read and encoded while the worker seals this one; it is sent only
        // once this one is sealed.
        if (i + 1 < count)
            nextText = texts.next();
        chunks.append(co_await std::move(sealing));
    }

    const JsonObject manifest = manifestObject(context, id, count, totalBytes, texts.digest());
    JsonObject manifestRequest = nativeRequest("seal", chunkContext(context, id, QStringLiteral("manifest")), kPlaintext, jsonEncode(manifest));
    JsonObject sealedManifest = co_await nativeCall(path, std::move(manifestRequest), generation);

    checkGeneration(path, generation);
    co_return chunkedEnvelope(id, std::move(sealedManifest), std::move(chunks));
}

QCoro::Task<JsonObject> SecurityCore::openChunks(QString path, qint64 generation, QString context, JsonObject envelope)
{
    const JsonValue chunksValue = envelope.value(kChunks);
    if (envelope.size() != 5 || envelope.value(kVersion) != JsonValue(3) || !base64Url43Text(envelope.value(kId))
        || !chunksValue.isList() || chunksValue.toList().isEmpty() || chunksValue.toList().size() > kMaxChunks)
        fail("Invalid chunked local envelope");
    const QString id = envelope.value(kId).toText();
    const JsonArray& chunks = chunksValue.toList();
    const qint64 count = chunks.size();
    const QString countText = QString::number(count);

    const JsonValue sealedManifest = envelope.value(kManifest);
    checkNativeEnvelopeShape(sealedManifest, kMaxManifestCiphertext);
    JsonObject manifestRequest = nativeRequest("open", chunkContext(context, id, QStringLiteral("manifest")), kEnvelope, sealedManifest);
    const JsonObject openedManifest = co_await nativeCall(path, std::move(manifestRequest), generation);
    const JsonValue manifestText = openedManifest.value(kPlaintext);
    if (!manifestText.isText())
        fail("Invalid authenticated local manifest");
    const JsonValue manifestValue = strictJsonDecode(manifestText.toText());
    if (!manifestValue.isObject())
        fail("Invalid authenticated local manifest");
    const JsonObject& manifest = manifestValue.toObject();
    const JsonValue totalValue = manifest.value(kTotalBytes);
    if (!hasExactKeys(manifest, {"format", "context", "id", "count", "totalBytes", "sha256"})
        || manifest.value(kFormatKey) != JsonValue(QString::fromUtf16(kFormat)) || manifest.value(kContext) != JsonValue(context)
        || manifest.value(kId) != JsonValue(id) || manifest.value(kCount) != JsonValue(count) || !totalValue.isInteger()
        || totalValue.toInteger() <= 0 || totalValue.toInteger() > kMaxPlaintextBytes || !base64Url43Text(manifest.value(kSha256)))
        fail("Invalid authenticated local manifest");
    const qint64 totalBytes = totalValue.toInteger();
    if (chunkCount(totalBytes) != count)
        fail("Local chunk count does not match manifest");

    JoinedChunks joined(totalBytes);
    // The next chunk's open is sent as soon as the previous one is answered, and runs on the
    // worker while that one is checked, decoded and hashed here. A chunk whose shape is wrong is
    // refused when its turn comes, after every earlier chunk's checks.
    const auto startOpen = [&](qint64 i) {
        JsonObject request = nativeRequest("open", chunkContext(context, id, chunkSuffix(i, countText)), kEnvelope, chunks[i]);
        return nativeCall(path, std::move(request), generation);
    };
    std::optional<QCoro::Task<JsonObject>> next;
    std::exception_ptr failure;
    for (qint64 i = 0; i < count; ++i) {
        if (!next) {
            checkNativeEnvelopeShape(chunks[i], kMaxChunkCiphertext);
            next.emplace(startOpen(i));
        }
        QCoro::Task<JsonObject> opening = std::move(*next);
        next.reset();
        JsonObject opened = co_await std::move(opening);
        if (i + 1 < count && hasNativeEnvelopeShape(chunks[i + 1], kMaxChunkCiphertext))
            next.emplace(startOpen(i + 1));
        try {
            joined.add(i, std::move(opened));
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    if (failure) {
        // An open still under way carries a chunk of plaintext: wait for it and wipe it.
        if (next) {
            try {
                QCoro::Task<JsonObject> late = std::move(*next);
                next.reset();
                JsonObject opened = co_await std::move(late);
                QString text = opened.value(kPlaintext).textOr();
                opened = JsonObject();
                wipe(text);
            } catch (...) {
            }
        }
        std::rethrow_exception(failure);
    }
    QString plaintext = joined.take(manifest.value(kSha256).toText());
    checkGeneration(path, generation);
    JsonObject result;
    result.insert(kPlaintext, std::move(plaintext));
    co_return result;
}

}  // namespace quorvane
