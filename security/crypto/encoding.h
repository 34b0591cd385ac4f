#pragma once
// Text forms of binary values and the byte-level helpers every wire format shares. Stateless; any
// thread.

#include "security/crypto/secret_bytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <initializer_list>
#include <optional>

namespace quorvane::crypto {

enum class Base64 {
    Standard,  // RFC 4648 section 4, padded
    UrlNoPadding,  // RFC 4648 section 5, without padding
};

QString encodeBase64(QByteArrayView bytes, Base64 variant);
QString encodeBase64(const SecretBytes& bytes, Base64 variant);

// Decodes only the canonical form: the right alphabet, the right padding, zero trailing bits and
// nothing else, so that one value has exactly one text. Empty when the text is not canonical.
std::optional<SecretBytes> decodeBase64(QStringView text, Base64 variant);

// The same canonical decoding for values that are not secret (nonces, ciphertexts): a table
// lookup per character instead of libsodium's constant-time decoder, which is several times
// slower on the MiB-sized ciphertexts of large local values. Never use it for keys or plaintexts.
std::optional<QByteArray> decodePublicBase64(QStringView text);

// The exact number of characters encodeBase64 writes for `size` bytes.
qsizetype base64Length(qsizetype size, Base64 variant);

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const char* data, std::size_t size);

// The UTF-8 bytes of a text in a buffer that wipes itself.
SecretBytes utf8Bytes(const QString& text);

// Associated data from several fields, each preceded by its length (4 bytes, big-endian), so that
// no two different field lists give the same bytes.
QByteArray associatedData(std::initializer_list<QByteArrayView> fields);

// Zero-fills a text's buffer when this text is its only owner (a shared buffer is left alone).
void wipeText(QString& text);

}  // namespace quorvane::crypto
