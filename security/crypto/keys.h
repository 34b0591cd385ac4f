#pragma once
// Key material of the signed formats: Ed25519 signing keys (wiped on destruction) and the public
// identity ("rootKey"), which binds the identity root signing key and the sharing key to the
// Identity ID. Value types; any thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace quorvane::crypto {

constexpr int kSigningPublicKeyBytes = 32;
constexpr int kSeedBytes = 32;
constexpr int kSignatureBytes = 64;
constexpr int kSharingPublicKeyBytes = 32;

// An Ed25519 key pair held in memory that is wiped when the key goes away.
class SigningKey {
public:
    // The key pair of a 32-byte seed, or of libsodium's 64-byte secret key (which starts with
    // its seed). Throws ArgumentError for any other length.
    static SigningKey fromSeed(QByteArrayView seed);
    // A key pair from the operating system's random source.
    static SigningKey generate();

    SigningKey(const SigningKey& other);
    SigningKey& operator=(const SigningKey& other);
    ~SigningKey();

    QByteArray publicKey() const;
    // The 32-byte seed, valid while this key lives: for sealing it, never for showing it.
    QByteArrayView seedView() const;
    QByteArray sign(const QByteArray& message) const;

private:
    SigningKey() = default;
    std::array<unsigned char, 64> m_secret{};  // libsodium's form: seed followed by public key
};

bool verifySignature(const QByteArray& signature, const QByteArray& message, const QByteArray& publicKey);

// The public identity: padded standard base64 (88 characters) of the Ed25519 root public key
// followed by the X25519 sharing public key. Its Identity ID is the unpadded base64url SHA-256
// of those 64 bytes, so whoever knows the ID can check any root key offered for it.
struct PublicIdentity {
    QByteArray rootSigningKey;  // 32 bytes
    QByteArray sharingKey;      // 32 bytes
    QString identityId;
    QString text;               // the canonical "rootKey" text

    static PublicIdentity fromKeys(const QByteArray& rootSigningKey, const QByteArray& sharingKey);
    // nullopt unless `text` is the canonical padded base64 of exactly 64 bytes.
    static std::optional<PublicIdentity> parse(const QString& text);
    QString sharingKeyText() const;  // unpadded base64url of the sharing key
};

// True when `identityId` has the Identity ID form (43 characters of unpadded base64url).
bool isIdentityId(const QString& identityId);

}  // namespace quorvane::crypto
