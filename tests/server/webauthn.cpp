/*
 * Turns raw WebAuthn bytes into checked values. For a registration, readNoneAttestation decodes
 * the outer CBOR map and passes its authData bytes to readAuthenticatorData, which runs the same
 * decoder over the COSE key at the end. For an assertion, assertionSignatureValid hashes and
 * verifies the bytes as given without parsing them, so a caller that also needs the flags or the
 * counter reads them through readAuthenticatorData. Decoded values are handed back for the caller
 * to compare with what it expects.
 */
#include "tests/server/webauthn.h"

#include <sodium.h>

namespace zrtest::webauthn {

namespace {

// The outermost item has depth 0 and depth 8 still passes, so a number inside eight nested arrays
// decodes and one inside nine is refused.
constexpr int kMaxDepth = 8;
// Limits one byte or text string; arrays and maps have their own limit of 1024 elements or pairs.
constexpr qint64 kMaxLength = 65536;

// A forward-only cursor over the input. A failed read leaves the position wherever it stopped, so
// a reader is of no further use after a nullopt.
class CborReader {
public:
    explicit CborReader(const QByteArray& bytes) : m_bytes(bytes) {}

    std::optional<CborItem> item(int depth)
    {
        if (depth > kMaxDepth || m_at >= m_bytes.size())
            return std::nullopt;
        // The top three bits are the major type and the low five the argument or its size: 0xa4
        // gives major 5 and info 4, a map of four pairs.
        const auto initial = static_cast<std::uint8_t>(m_bytes[m_at++]);
        const int major = initial >> 5;
        const int info = initial & 0x1f;
        CborItem out;
        // Handled before the argument is read, because here info itself names the value: 0xf4 has
        // info 20 and is false. Floats, which share this major type, are refused.
        if (major == 7) {
            if (info == 20)
                out.kind = CborItem::Kind::False;
            else if (info == 21)
                out.kind = CborItem::Kind::True;
            else if (info == 22)
                out.kind = CborItem::Kind::Null;
            else
                return std::nullopt;
            return out;
        }
        const std::optional<quint64> argument = this->argument(info);
        if (!argument)
            return std::nullopt;
        switch (major) {
        case 0:
        case 1:
            // One bound serves both signs: the largest argument allowed, INT64_MAX, becomes
            // INT64_MIN when negative, which still fits.
            if (*argument > static_cast<quint64>(INT64_MAX))
                return std::nullopt;
            out.kind = major == 0 ? CborItem::Kind::Unsigned : CborItem::Kind::Negative;
            // CBOR stores a negative n as -1 - n, so the byte 0x27 (major 1, argument 7) reads as
            // -8.
            out.integer = major == 0 ? static_cast<qint64>(*argument) : -1 - static_cast<qint64>(*argument);
            return out;
        case 2:
        case 3:
            // The length limit is tested first, so the cast and the sum after it cannot overflow.
            if (*argument > static_cast<quint64>(kMaxLength) || m_at + static_cast<qint64>(*argument) > m_bytes.size())
                return std::nullopt;
            out.kind = major == 2 ? CborItem::Kind::Bytes : CborItem::Kind::Text;
            out.bytes = m_bytes.mid(m_at, static_cast<qsizetype>(*argument));
            m_at += static_cast<qsizetype>(*argument);
            return out;
        case 4:
            if (*argument > 1024)
                return std::nullopt;
            out.kind = CborItem::Kind::Array;
            for (quint64 index = 0; index < *argument; ++index) {
                std::optional<CborItem> element = item(depth + 1);
                if (!element)
                    return std::nullopt;
                out.items.push_back(std::move(*element));
            }
            return out;
        case 5:
            if (*argument > 1024)
                return std::nullopt;
            out.kind = CborItem::Kind::Map;
            for (quint64 index = 0; index < *argument; ++index) {
                // Keys may be of any decodable kind and repeated keys are kept; the find methods
                // deal with both.
                std::optional<CborItem> key = item(depth + 1);
                if (!key)
                    return std::nullopt;
                std::optional<CborItem> value = item(depth + 1);
                if (!value)
                    return std::nullopt;
                out.entries.emplace_back(std::move(*key), std::move(*value));
            }
            return out;
        default:
            // Tags (6) are not part of what an authenticator sends here.
            return std::nullopt;
        }
    }

    qsizetype position() const { return m_at; }

private:
    // Definite lengths only: indefinite items (31) and reserved values are refused.
    std::optional<quint64> argument(int info)
    {
        // Values up to 23 sit in the initial byte itself; 24 to 27 announce 1, 2, 4 or 8 following
        // bytes.
        if (info < 24)
            return static_cast<quint64>(info);
        int width = 0;
        if (info == 24)
            width = 1;
        else if (info == 25)
            width = 2;
        else if (info == 26)
            width = 4;
        else if (info == 27)
            width = 8;
        else
            return std::nullopt;
        if (m_at + width > m_bytes.size())
            return std::nullopt;
        quint64 value = 0;
        // Big-endian: 0x19 0x01 0x00 yields 256. Longer encodings than needed are accepted, so
        // 0x18 0x05 is simply 5.
        for (int index = 0; index < width; ++index)
            value = (value << 8) | static_cast<std::uint8_t>(m_bytes[m_at++]);
        return value;
    }

    // Held by reference, so the array must outlive the reader.
    const QByteArray& m_bytes;
    qsizetype m_at = 0;
};

// Accepts null so that the result of find can be passed in directly; a missing key then counts as
// a mismatch.
bool isInteger(const CborItem* item, qint64 value)
{
    return item && (item->kind == CborItem::Kind::Unsigned || item->kind == CborItem::Kind::Negative)
        && item->integer == value;
}

}  // namespace

// With repeated keys the first in encoded order wins. The pointer refers into this item's entries
// and is valid only while they live unchanged; an item without entries gives nullptr.
const CborItem* CborItem::find(const char* textKey) const
{
    for (const auto& [key, value] : entries)
        if (key.kind == Kind::Text && key.bytes == QByteArray(textKey))
            return &value;
    return nullptr;
}

// A literal 0 would be ambiguous with the text overload, so that key needs a cast to qint64.
const CborItem* CborItem::find(qint64 integerKey) const
{
    for (const auto& [key, value] : entries)
        if ((key.kind == Kind::Unsigned || key.kind == Kind::Negative) && key.integer == integerKey)
            return &value;
    return nullptr;
}

std::optional<CborItem> decodeCbor(const QByteArray& bytes)
{
    CborReader reader(bytes);
    std::optional<CborItem> item = reader.item(0);
    // Bytes left over after a complete item make the whole input invalid.
    if (!item || reader.position() != bytes.size())
        return std::nullopt;
    return item;
}

std::optional<AuthenticatorData> readAuthenticatorData(const QByteArray& bytes)
{
    // The fixed part is 32 bytes of hash, one of flags and four of big-endian counter.
    if (bytes.size() < 37)
        return std::nullopt;
    AuthenticatorData data;
    data.rpIdHash = bytes.left(32);
    data.flags = static_cast<std::uint8_t>(bytes[32]);
    for (int index = 33; index < 37; ++index)
        data.signCount = (data.signCount << 8) | static_cast<std::uint8_t>(bytes[index]);
    // Without attested data nothing may follow the fixed part, so 38 bytes with this bit clear are
    // refused.
    if (!(data.flags & kAttestedData))
        return bytes.size() == 37 ? std::optional(data) : std::nullopt;

    // 16 bytes of authenticator model, the credential id's length and id, then the COSE key.
    qsizetype at = 37 + 16;
    if (bytes.size() < at + 2)
        return std::nullopt;
    // Two big-endian bytes: 0x00 0x20 is an id of 32 bytes.
    const int idLength = (static_cast<std::uint8_t>(bytes[at]) << 8) | static_cast<std::uint8_t>(bytes[at + 1]);
    at += 2;
    if (idLength == 0 || bytes.size() < at + idLength)
        return std::nullopt;
    data.credentialId = bytes.mid(at, idLength);
    at += idLength;
    // Everything up to the end goes to the decoder, which insists on a single item; that is what
    // refuses bytes after the key.
    const std::optional<CborItem> key = decodeCbor(bytes.mid(at));
    if (!key || key->kind != CborItem::Kind::Map)
        return std::nullopt;
    const CborItem* x = key->find(-2);
    // All four COSE entries must be present and match; further entries in the map are tolerated.
    if (!isInteger(key->find(1), 1) || !isInteger(key->find(3), -8) || !isInteger(key->find(-1), 6) || !x
        || x->kind != CborItem::Kind::Bytes || x->bytes.size() != crypto_sign_PUBLICKEYBYTES)
        return std::nullopt;
    data.publicKey = x->bytes;
    return data;
}

std::optional<AuthenticatorData> readNoneAttestation(const QByteArray& attestationObject)
{
    const std::optional<CborItem> object = decodeCbor(attestationObject);
    if (!object || object->kind != CborItem::Kind::Map)
        return std::nullopt;
    const CborItem* format = object->find("fmt");
    const CborItem* statement = object->find("attStmt");
    const CborItem* authData = object->find("authData");
    if (!format || format->kind != CborItem::Kind::Text || format->bytes != "none" || !statement
        || statement->kind != CborItem::Kind::Map || !statement->entries.empty() || !authData
        || authData->kind != CborItem::Kind::Bytes)
        return std::nullopt;
    return readAuthenticatorData(authData->bytes);
}

bool assertionSignatureValid(const QByteArray& publicKey, const QByteArray& authenticatorData,
                             const QByteArray& clientDataJson, const QByteArray& signature)
{
    // sodium_init returns 1 when it has already run, so only a negative result is a failure. The
    // sizes must be checked here because libsodium takes bare pointers and reads fixed lengths
    // from them.
    if (sodium_init() < 0 || publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    QByteArray clientHash(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(clientHash.data()),
                       reinterpret_cast<const unsigned char*>(clientDataJson.constData()),
                       static_cast<unsigned long long>(clientDataJson.size()));
    const QByteArray signedBytes = authenticatorData + clientHash;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(signedBytes.constData()),
                                       static_cast<unsigned long long>(signedBytes.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.constData()))
        == 0;
}

QString encode(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> decode(const QString& text)
{
    // The limit of 128 is needed because isLetterOrNumber also accepts letters outside ASCII.
    // Empty text passes and decodes to an empty array.
    for (const QChar c : text)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') && c != QLatin1Char('_'))
            return std::nullopt;
    // A single leftover character carries 6 bits, less than one byte, so a length such as 5 cannot
    // be valid.
    if (text.size() % 4 == 1)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

}  // namespace zrtest::webauthn
