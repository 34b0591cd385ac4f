#pragma once
// The server side of WebAuthn as the test server needs it: a minimal CBOR reader for attestation
// objects ("fmt" "none") and COSE keys, the authenticator data fields, and Ed25519 (COSE alg -8)
// assertion signatures checked with libsodium. Failures come back as nullopt or false; the
// callers choose the refusal. Stateless; any thread.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zrtest::webauthn {

// One decoded CBOR data item (major types 0-5 and the simple values false, true and null).
struct CborItem {
    enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, False, True, Null };
    Kind kind = Kind::Null;
    qint64 integer = 0;  // the value for Unsigned and Negative
    QByteArray bytes;    // Bytes; UTF-8 for Text
    std::vector<CborItem> items;                           // Array
    std::vector<std::pair<CborItem, CborItem>> entries;    // Map, in encoded order

    // The value under a text key (or an integer key), or nullptr.
    const CborItem* find(const char* textKey) const;
    const CborItem* find(qint64 integerKey) const;
};

// Decodes exactly one item spanning all of `bytes`; nesting and lengths are bounded.
std::optional<CborItem> decodeCbor(const QByteArray& bytes);

// Flag bits of the authenticator data.
inline constexpr std::uint8_t kUserPresent = 0x01;
inline constexpr std::uint8_t kUserVerified = 0x04;
inline constexpr std::uint8_t kAttestedData = 0x40;

struct AuthenticatorData {
    QByteArray rpIdHash;       // 32 bytes
    std::uint8_t flags = 0;
    quint32 signCount = 0;
    // With attested credential data (registration):
    QByteArray credentialId;
    QByteArray publicKey;      // the raw Ed25519 key of the COSE key
};

// Reads the authenticator data; with attested data it must carry an Ed25519 COSE key
// {1: 1, 3: -8, -1: 6, -2: 32 bytes} and nothing after it.
std::optional<AuthenticatorData> readAuthenticatorData(const QByteArray& bytes);

// The authenticator data of an attestation object {"fmt": "none", "attStmt": {}, "authData"}.
std::optional<AuthenticatorData> readNoneAttestation(const QByteArray& attestationObject);

// An Ed25519 signature of `authenticatorData` || SHA-256(`clientDataJson`) by `publicKey`.
bool assertionSignatureValid(const QByteArray& publicKey, const QByteArray& authenticatorData,
                             const QByteArray& clientDataJson, const QByteArray& signature);

// Unpadded base64url; decoding refuses padding and foreign characters.
QString encode(const QByteArray& bytes);
std::optional<QByteArray> decode(const QString& text);

}  // namespace zrtest::webauthn
