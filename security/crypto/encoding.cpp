#include "security/crypto/encoding.h"

#include "security/crypto/sodium_init.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace quorvane::crypto {

qsizetype base64Length(qsizetype size, Base64 variant)
{
    if (variant == Base64::Standard)
        return (size + 2) / 3 * 4;
    return size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

QString encodeBase64(QByteArrayView bytes, Base64 variant)
{
    // Written straight into the text: ciphertexts of several MiB would otherwise pass through a
    // byte array and a Latin-1 conversion.
    static const char standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char urlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* alphabet = variant == Base64::Standard ? standard : urlSafe;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype size = bytes.size();
    QString text(base64Length(size, variant), Qt::Uninitialized);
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
        const bool two = i + 1 < size;
        const quint32 group = (quint32(in[i]) << 16) | (two ? quint32(in[i + 1]) << 8 : 0);
        *out++ = char16_t(alphabet[(group >> 18) & 63]);
        *out++ = char16_t(alphabet[(group >> 12) & 63]);
        if (two)
            *out++ = char16_t(alphabet[(group >> 6) & 63]);
        if (variant == Base64::Standard) {
            if (!two)
                *out++ = u'=';
            *out++ = u'=';
        }
    }
    Q_ASSERT(out == reinterpret_cast<const char16_t*>(text.constData()) + text.size());
    return text;
}

QString encodeBase64(const SecretBytes& bytes, Base64 variant)
{
    return encodeBase64(QByteArrayView(bytes.chars(), static_cast<qsizetype>(bytes.size())), variant);
}

namespace {

// All ones when x < y, else zero; for x and y below 2^16.
inline int lessMask(int x, int y)
{
    return (x - y) >> 31;
}

inline int equalMask(int x, int y)
{
    return lessMask(x ^ y, 1);
}

// The six bits of one symbol, or a value with bit 8 set when it is no symbol of the alphabet.
// Without branches or tables on the symbol, so that decoding a key takes the same time for every
// key.
Q_ALWAYS_INLINE int symbolValue(char16_t symbol, int symbol62, int symbol63)
{
    const int c = symbol;
    const int upper = ~lessMask(c, 'A') & lessMask(c, 'Z' + 1);
    const int lower = ~lessMask(c, 'a') & lessMask(c, 'z' + 1);
    const int digit = ~lessMask(c, '0') & lessMask(c, '9' + 1);
    const int is62 = equalMask(c, symbol62);
    const int is63 = equalMask(c, symbol63);
    const int value =
        (upper & (c - 'A')) | (lower & (c - 'a' + 26)) | (digit & (c - '0' + 52)) | (is62 & 62) | (is63 & 63);
    return value | (~(upper | lower | digit | is62 | is63) & 0x100);
}

}  // namespace

std::optional<SecretBytes> decodeBase64(QStringView text, Base64 variant)
{
    ensureSodium();
    const bool standard = variant == Base64::Standard;
    const int symbol62 = standard ? '+' : '-';
    const int symbol63 = standard ? '/' : '_';
    const char16_t* const in = text.utf16();
    qsizetype symbols = text.size();
    if (standard) {
        // Padded to whole groups of four, with at most two padding symbols.
        if (symbols % 4 != 0)
            return std::nullopt;
        for (int padding = 0; padding < 2 && symbols > 0 && in[symbols - 1] == u'='; ++padding)
            --symbols;
    }
    const qsizetype rest = symbols % 4;
    if (rest == 1)
        return std::nullopt;
    const qsizetype groups = symbols / 4;
    SecretBytes decoded(static_cast<std::size_t>(groups * 3 + (rest ? rest - 1 : 0)));
    unsigned char* out = decoded.data();
    int invalid = 0;
    // The symbol values of a slice first, in a loop the compiler turns into vector code, then
    // the bytes; the values are wiped like the key they may hold.
    constexpr qsizetype kSlice = 256;
    unsigned char values[kSlice];
    for (qsizetype from = 0; from < groups * 4; from += kSlice) {
        const qsizetype count = std::min(kSlice, groups * 4 - from);
        const char16_t* slice = in + from;
        for (qsizetype i = 0; i < count; ++i) {
            const int value = symbolValue(slice[i], symbol62, symbol63);
            invalid |= value;
            values[i] = static_cast<unsigned char>(value);
        }
        for (qsizetype i = 0; i < count; i += 4) {
            const int bits = (values[i] << 18) | (values[i + 1] << 12) | (values[i + 2] << 6) | values[i + 3];
            *out++ = static_cast<unsigned char>(bits >> 16);
            *out++ = static_cast<unsigned char>(bits >> 8);
            *out++ = static_cast<unsigned char>(bits);
        }
    }
    sodium_memzero(values, sizeof values);
    if (rest) {
        // The unused low bits of the last symbol must be zero: one value, one text.
        const char16_t* group = in + 4 * groups;
        const int a = symbolValue(group[0], symbol62, symbol63);
        const int b = symbolValue(group[1], symbol62, symbol63);
        const int c = rest == 3 ? symbolValue(group[2], symbol62, symbol63) : 0;
        invalid |= a | b | c;
        const int bits = (a << 18) | (b << 12) | (c << 6);
        *out++ = static_cast<unsigned char>(bits >> 16);
        if (rest == 3) {
            *out++ = static_cast<unsigned char>(bits >> 8);
            invalid |= (bits & 0xFF) ? 0x100 : 0;
        } else {
            invalid |= (bits & 0xFFFF) ? 0x100 : 0;
        }
    }
    if (invalid & 0x100)
        return std::nullopt;
    return decoded;
}

std::optional<QByteArray> decodePublicBase64(QStringView text)
{
    static constexpr auto digits = [] {
        std::array<qint8, 128> table{};
        table.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<qint8>(i);
        return table;
    }();
    const auto digit = [](char16_t c) { return c < 128 ? int(digits[c]) : -1; };
    // Every envelope a vault opens passes through here: whole groups take one table look-up per
    // character, each table holding its digit already in place; a character outside the alphabet
    // sets bits above the group's 24, so one test refuses the group.
    static constexpr auto placed = [] {
        std::array<std::array<quint32, 128>, 4> tables{};
        for (auto& table : tables)
            table.fill(0xFF000000u);
        for (int c = 0; c < 128; ++c)
            if (digits[c] >= 0)
                for (int k = 0; k < 4; ++k)
                    tables[k][c] = quint32(digits[c]) << (18 - 6 * k);
        return tables;
    }();

    const qsizetype size = text.size();
    if (size % 4 != 0)
        return std::nullopt;
    const char16_t* in = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype padding = size == 0 ? 0 : in[size - 1] != u'=' ? 0 : in[size - 2] == u'=' ? 2 : 1;
    QByteArray out(size / 4 * 3 - padding, Qt::Uninitialized);
    auto* write = reinterpret_cast<unsigned char*>(out.data());
    const qsizetype whole = padding ? size - 4 : size;
    for (qsizetype i = 0; i < whole; i += 4) {
        const char16_t a = in[i];
        const char16_t b = in[i + 1];
        const char16_t c = in[i + 2];
        const char16_t d = in[i + 3];
        if ((a | b | c | d) >= 128)
            return std::nullopt;
        const quint32 group = placed[0][a] | placed[1][b] | placed[2][c] | placed[3][d];
        if (group > 0xFFFFFFu)
            return std::nullopt;
        *write++ = static_cast<unsigned char>(group >> 16);
        *write++ = static_cast<unsigned char>(group >> 8);
        *write++ = static_cast<unsigned char>(group);
    }
    if (padding) {
        // The last group: its padding, and zero bits where the text ends mid-byte.
        const int a = digit(in[whole]);
        const int b = digit(in[whole + 1]);
        const int c = padding == 2 ? 0 : digit(in[whole + 2]);
        if ((a | b | c) < 0 || (padding == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0))
            return std::nullopt;
        const quint32 group = (quint32(a) << 18) | (quint32(b) << 12) | (quint32(c) << 6);
        *write++ = static_cast<unsigned char>(group >> 16);
        if (padding == 1)
            *write++ = static_cast<unsigned char>(group >> 8);
    }
    return out;
}

bool isValidUtf8(const char* data, std::size_t size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII eight bytes at a time.
        while (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= size)
            break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        unsigned int lowest;
        unsigned int cp;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            lowest = 0x80;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            lowest = 0x800;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            lowest = 0x10000;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (size - i <= extra)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

SecretBytes utf8Bytes(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    return SecretBytes::takeFrom(utf8);
}

QByteArray associatedData(std::initializer_list<QByteArrayView> fields)
{
    QByteArray out;
    for (const QByteArrayView& field : fields) {
        const auto n = static_cast<quint32>(field.size());
        const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                static_cast<char>(n)};
        out.append(length, 4);
        out.append(field.data(), field.size());
    }
    return out;
}

void wipeText(QString& text)
{
    // Only a buffer this text owns alone is written: literals live in read-only memory, and a
    // shared buffer still belongs to someone else.
    if (text.isEmpty() || !text.isDetached())
        return;
    sodium_memzero(const_cast<QChar*>(text.constData()), static_cast<std::size_t>(text.size()) * sizeof(QChar));
}

}  // namespace quorvane::crypto
