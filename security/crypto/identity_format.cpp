/*
 * Seals a root key into two separate JSON envelopes, one opened by password plus device secret and
 * one by the recovery key, and opens them again. Sealing derives a wrapping key, draws a nonce and
 * encrypts with associated data; opening checks the envelope's exact shape before it derives the
 * same key. A bad shape is reported as damage, a failed decryption as a wrong password or recovery
 * key. The remaining functions convert the recovery key to and from grouped base32 and the device
 * secret to and from base64url.
 */
#include "security/crypto/identity_format.h"

#include "base/errors.h"
#include "security/crypto/aead.h"
#include "security/crypto/encoding.h"
#include "security/crypto/key_schedule.h"
#include "security/crypto/sodium_init.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace quorvane::crypto {

const char* const kWrongPasswordMessage = "The master password is not correct.";
const char* const kDamagedIdentityMessage = "The stored identity is damaged or not in a known format.";
const char* const kWrongRecoveryKeyMessage = "The recovery key is not correct.";
const char* const kInvalidRecoveryKeyMessage = "This is not a valid recovery key. Check it and try again.";
const char* const kDamagedRecoveryMessage = "The identity's recovery data is damaged or not in a known format.";

namespace {

const QString kArgon2Name = QStringLiteral("argon2id13");
// Both labels enter the key derivation as well as the associated data, so changing one makes
// everything sealed under it impossible to open.
constexpr char kIdentityLabel[] = "zr/identity/v1";
constexpr char kRecoveryLabel[] = "zr/recovery/v1";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

[[noreturn]] void fail(const char* message)
{
    throw StateError(QString::fromUtf8(message));
}

// Equal size plus presence of each name rules out extra fields. This holds only while `keys` has
// no repeats: a list of "a" and "a" would accept an object with the fields a and b.
bool hasExactKeys(const JsonObject& object, std::initializer_list<const char*> keys)
{
    if (object.size() != static_cast<qsizetype>(keys.size()))
        return false;
    for (const char* key : keys) {
        if (!object.contains(QString::fromLatin1(key)))
            return false;
    }
    return true;
}

// Missing, non-text, non-canonical and wrongly sized values all give nullopt. A negative `size`
// turns the length check off.
std::optional<QByteArray> binaryField(const JsonObject& object, const char* key, qsizetype size)
{
    const JsonValue* value = object.find(QString::fromLatin1(key));
    if (!value || !value->isText())
        return std::nullopt;
    auto decoded = decodeBase64(value->toText(), Base64::UrlNoPadding);
    if (!decoded || (size >= 0 && static_cast<qsizetype>(decoded->size()) != size))
        return std::nullopt;
    return decoded->toByteArray();
}

// Binds the hash parameters and the salt to the ciphertext, so an envelope whose stored costs were
// changed fails to open. The temporary byte arrays live until associatedData has returned, which
// lets it take views of them.
QByteArray identityAssociatedData(const PasswordHashParams& params, const QByteArray& salt)
{
    return associatedData({kIdentityLabel, kArgon2Name.toLatin1(), QByteArray::number(params.opslimit),
                           QByteArray::number(params.memlimit), salt});
}

// The identity wrapping key: BLAKE2b keyed with the device secret over the password hash, so
// neither the password nor the device secret alone opens the identity.
SecretBytes identityWrapKey(const SecretBytes& password, const SecretBytes& deviceSecret, const QByteArray& salt,
                            const PasswordHashParams& params)
{
    // Tested before the costly password hash, and reported like a wrong password. Sealing takes
    // this path too, so it throws the same sentence for a secret of the wrong length.
    if (deviceSecret.size() != kDeviceSecretBytes)
        fail(kWrongPasswordMessage);
    const SecretBytes passwordHash = hashPassword(password, salt, params);
    // sizeof counts the terminating zero, so the input is 15 label bytes followed by the hash.
    // That zero is part of the format: dropping it would give a different key. recoveryWrapKey
    // leaves its own terminator out.
    SecretBytes input(sizeof kIdentityLabel + passwordHash.size());
    std::copy_n(kIdentityLabel, sizeof kIdentityLabel, input.data());
    std::copy_n(passwordHash.data(), passwordHash.size(), input.data() + sizeof kIdentityLabel);
    SecretBytes key(kAeadKeyBytes);
    crypto_generichash(key.data(), key.size(), input.data(), input.size(), deviceSecret.data(), deviceSecret.size());
    return key;
}

// A single BLAKE2b pass with the recovery key as hash key and the label as message. There is no
// salt, so one recovery key gives the same wrapping key each time and only the nonce differs
// between two seals.
SecretBytes recoveryWrapKey(const SecretBytes& recoveryKey)
{
    ensureSodium();
    SecretBytes key(kAeadKeyBytes);
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(kRecoveryLabel),
                       sizeof kRecoveryLabel - 1, recoveryKey.data(), recoveryKey.size());
    return key;
}

struct ParsedIdentity {
    PasswordHashParams params;
    QByteArray salt;
    QByteArray nonce;
    QByteArray ciphertext;
};

std::optional<ParsedIdentity> parseIdentity(const JsonValue& identity)
{
    if (!identity.isObject())
        return std::nullopt;
    const JsonObject& object = identity.toObject();
    if (!hasExactKeys(object, {"version", "kdf", "nonce", "ciphertext"}) || object.value(QStringLiteral("version")) != JsonValue(1))
        return std::nullopt;
    const JsonValue kdf = object.value(QStringLiteral("kdf"));
    if (!kdf.isObject() || !hasExactKeys(kdf.toObject(), {"algorithm", "opslimit", "memlimit", "salt"})
        || kdf[QStringLiteral("algorithm")] != JsonValue(kArgon2Name) || !kdf[QStringLiteral("opslimit")].isInteger()
        || !kdf[QStringLiteral("memlimit")].isInteger())
        return std::nullopt;
    const qint64 ops = kdf[QStringLiteral("opslimit")].toInteger();
    const qint64 mem = kdf[QStringLiteral("memlimit")].toInteger();
    // Must precede the casts to unsigned below, where -1 would turn into 2^64 - 1.
    if (ops <= 0 || mem <= 0)
        return std::nullopt;
    ParsedIdentity parsed;
    parsed.params = {static_cast<std::uint64_t>(ops), static_cast<std::uint64_t>(mem)};
    // The costs come from stored data, so they are checked before hashPassword is run with them.
    if (!acceptablePasswordHashParams(parsed.params))
        return std::nullopt;
    auto salt = binaryField(kdf.toObject(), "salt", kPasswordSaltBytes);
    auto nonce = binaryField(object, "nonce", kAeadNonceBytes);
    // The fixed length means that a successful decryption yields exactly kRootKeyBytes.
    auto ciphertext = binaryField(object, "ciphertext", kRootKeyBytes + kAeadTagBytes);
    if (!salt || !nonce || !ciphertext)
        return std::nullopt;
    parsed.salt = *salt;
    parsed.nonce = *nonce;
    parsed.ciphertext = *ciphertext;
    return parsed;
}

}  // namespace

// `params` must be values that parseIdentity accepts; they are not checked here, and openIdentity
// would report an identity sealed with others as damaged.
JsonObject sealIdentity(const SecretBytes& rootKey, const SecretBytes& password, const SecretBytes& deviceSecret,
                        const PasswordHashParams& params)
{
    const QByteArray salt = SecretBytes::random(kPasswordSaltBytes).toByteArray();
    const SecretBytes key = identityWrapKey(password, deviceSecret, salt, params);
    const QByteArray nonce = randomNonce();
    const QByteArray ciphertext =
        aeadSeal(key, nonce, rootKey.data(), rootKey.size(), identityAssociatedData(params, salt));
    // parseIdentity demands exactly these field names, so a field added here must be added there
    // as well, or new identities will not open.
    return JsonObject{
        {QStringLiteral("version"), 1},
        {QStringLiteral("kdf"),
         JsonObject{{QStringLiteral("algorithm"), kArgon2Name},
                    {QStringLiteral("opslimit"), static_cast<qint64>(params.opslimit)},
                    {QStringLiteral("memlimit"), static_cast<qint64>(params.memlimit)},
                    {QStringLiteral("salt"), encodeBase64(salt, Base64::UrlNoPadding)}}},
        {QStringLiteral("nonce"), encodeBase64(nonce, Base64::UrlNoPadding)},
        {QStringLiteral("ciphertext"), encodeBase64(ciphertext, Base64::UrlNoPadding)},
    };
}

std::optional<PasswordHashParams> identityPasswordHashParams(const JsonValue& identity)
{
    const auto parsed = parseIdentity(identity);
    if (!parsed)
        return std::nullopt;
    return parsed->params;
}

SecretBytes openIdentity(const JsonValue& identity, const SecretBytes& password, const SecretBytes& deviceSecret)
{
    const auto parsed = parseIdentity(identity);
    if (!parsed)
        fail(kDamagedIdentityMessage);
    const SecretBytes key = identityWrapKey(password, deviceSecret, parsed->salt, parsed->params);
    auto rootKey =
        aeadOpen(key, parsed->nonce, parsed->ciphertext, identityAssociatedData(parsed->params, parsed->salt));
    // Decryption can't tell a wrong password from a wrong device secret or an altered ciphertext,
    // so all three end in this message.
    if (!rootKey)
        fail(kWrongPasswordMessage);
    return std::move(*rootKey);
}

JsonObject sealRecovery(const SecretBytes& rootKey, const SecretBytes& recoveryKey)
{
    const SecretBytes key = recoveryWrapKey(recoveryKey);
    const QByteArray nonce = randomNonce();
    const QByteArray ciphertext =
        aeadSeal(key, nonce, rootKey.data(), rootKey.size(), associatedData({kRecoveryLabel}));
    return JsonObject{
        {QStringLiteral("version"), 1},
        {QStringLiteral("nonce"), encodeBase64(nonce, Base64::UrlNoPadding)},
        {QStringLiteral("ciphertext"), encodeBase64(ciphertext, Base64::UrlNoPadding)},
    };
}

SecretBytes openRecovery(const JsonValue& recovery, const SecretBytes& recoveryKey)
{
    if (!recovery.isObject())
        fail(kDamagedRecoveryMessage);
    const JsonObject& object = recovery.toObject();
    if (!hasExactKeys(object, {"version", "nonce", "ciphertext"}) || object.value(QStringLiteral("version")) != JsonValue(1))
        fail(kDamagedRecoveryMessage);
    auto nonce = binaryField(object, "nonce", kAeadNonceBytes);
    auto ciphertext = binaryField(object, "ciphertext", kRootKeyBytes + kAeadTagBytes);
    if (!nonce || !ciphertext)
        fail(kDamagedRecoveryMessage);
    const SecretBytes key = recoveryWrapKey(recoveryKey);
    auto rootKey = aeadOpen(key, *nonce, *ciphertext, associatedData({kRecoveryLabel}));
    if (!rootKey)
        fail(kWrongRecoveryKeyMessage);
    return std::move(*rootKey);
}

// Writes five bits per symbol, highest first, with a hyphen between groups of four. A key of 32
// bytes gives 52 symbols in 13 groups, 64 characters with the hyphens.
QString recoveryKeyText(const SecretBytes& key)
{
    QString out;
    unsigned int buffer = 0;
    int bits = 0;
    int written = 0;
    auto put = [&](unsigned int index) {
        // Placed before a symbol rather than after one, so the text never ends in a hyphen.
        if (written > 0 && written % 4 == 0)
            out.append(QLatin1Char('-'));
        out.append(QLatin1Char(kBase32Alphabet[index & 31]));
        ++written;
    };
    for (std::size_t i = 0; i < key.size(); ++i) {
        buffer = (buffer << 8) | key.data()[i];
        bits += 8;
        // For a first byte of 0xFF, 255 >> 3 is 31, written as '7', and 3 bits remain. The mask in
        // `put` drops higher bits that were already written.
        while (bits >= 5) {
            put(buffer >> (bits - 5));
            bits -= 5;
        }
        buffer &= (1u << bits) - 1;
    }
    // 32 bytes leave one bit over, which is moved to the top of the last symbol; that symbol is
    // therefore 'A' or 'Q'.
    if (bits > 0)
        put(buffer << (5 - bits));
    buffer = 0;
    return out;
}

std::optional<SecretBytes> parseRecoveryKey(const QString& text)
{
    SecretBytes key(kRecoveryKeyBytes);
    std::size_t filled = 0;
    unsigned int buffer = 0;
    int bits = 0;
    int symbols = 0;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'-' || u == u' ' || u == u'\t' || u == u'\n' || u == u'\r')
            continue;
        const char16_t upper = (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 32) : u;
        // Both range tests matter. strchr would find the terminator for a zero character, and the
        // cast to char would cut U+0141 down to 'A'.
        const char* found = upper < 0x80 && upper != 0 ? std::strchr(kBase32Alphabet, static_cast<char>(upper)) : nullptr;
        if (!found)
            return std::nullopt;
        // Stopping at 52 symbols also keeps `filled` within the 32 bytes of the key.
        if (++symbols > 52)
            return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned int>(found - kBase32Alphabet);
        bits += 5;
        // For "BA" the buffer holds 32 with 10 bits, so the byte 32 >> 2 = 8 is stored and the 2
        // low bits wait for the next symbol.
        if (bits >= 8) {
            key.data()[filled++] = static_cast<unsigned char>(buffer >> (bits - 8));
            bits -= 8;
            buffer &= (1u << bits) - 1;
        }
    }
    // 52 symbols carry 260 bits: 32 bytes and 4 trailing bits that must be zero.
    const bool complete = symbols == 52 && filled == kRecoveryKeyBytes && buffer == 0;
    // Cleared only after `complete` has looked at it: the buffer still holds the trailing bits
    // there, and a last symbol of 'B' leaves 1 and is refused.
    buffer = 0;
    if (!complete)
        return std::nullopt;
    return key;
}

QString deviceSecretText(const SecretBytes& secret)
{
    return encodeBase64(secret, Base64::UrlNoPadding);
}

// Stricter than parseRecoveryKey: spaces and line breaks are refused, and a hyphen is a symbol of
// this alphabet, not a separator.
std::optional<SecretBytes> parseDeviceSecret(const QString& text)
{
    auto secret = decodeBase64(text, Base64::UrlNoPadding);
    if (!secret || secret->size() != kDeviceSecretBytes)
        return std::nullopt;
    return secret;
}

}  // namespace quorvane::crypto
