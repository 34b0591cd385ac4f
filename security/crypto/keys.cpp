#include "security/crypto/keys.h"

#include "security/crypto/sodium_init.h"
#include "security/crypto/text_forms.h"
#include "base/errors.h"

#include <sodium.h>

#include <cstring>

namespace quorvane::crypto {
namespace {

const unsigned char* bytesOf(const QByteArray& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

}  // namespace

SigningKey SigningKey::fromSeed(QByteArrayView seed)
{
    if (seed.size() != kSeedBytes && seed.size() != 2 * kSeedBytes)
        throw ArgumentError(QStringLiteral("seed"), QStringLiteral("A signing key seed has 32 bytes."));
    ensureSodium();
    SigningKey key;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(publicKey, key.m_secret.data(), reinterpret_cast<const unsigned char*>(seed.data()));
    return key;
}

SigningKey SigningKey::generate()
{
    ensureSodium();
    SigningKey key;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_keypair(publicKey, key.m_secret.data());
    return key;
}

SigningKey::SigningKey(const SigningKey& other) : m_secret(other.m_secret) {}

SigningKey& SigningKey::operator=(const SigningKey& other)
{
    m_secret = other.m_secret;
    return *this;
}

SigningKey::~SigningKey()
{
    sodium_memzero(m_secret.data(), m_secret.size());
}

QByteArray SigningKey::publicKey() const
{
    return QByteArray(reinterpret_cast<const char*>(m_secret.data()) + kSeedBytes, kSigningPublicKeyBytes);
}

QByteArrayView SigningKey::seedView() const
{
    return QByteArrayView(reinterpret_cast<const char*>(m_secret.data()), kSeedBytes);
}

QByteArray SigningKey::sign(const QByteArray& message) const
{
    QByteArray signature(kSignatureBytes, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, bytesOf(message),
                         static_cast<unsigned long long>(message.size()), m_secret.data());
    return signature;
}

bool verifySignature(const QByteArray& signature, const QByteArray& message, const QByteArray& publicKey)
{
    if (signature.size() != kSignatureBytes || publicKey.size() != kSigningPublicKeyBytes)
        return false;
    ensureSodium();
    return crypto_sign_verify_detached(bytesOf(signature), bytesOf(message),
                                       static_cast<unsigned long long>(message.size()), bytesOf(publicKey)) == 0;
}

PublicIdentity PublicIdentity::fromKeys(const QByteArray& rootSigningKey, const QByteArray& sharingKey)
{
    if (rootSigningKey.size() != kSigningPublicKeyBytes || sharingKey.size() != kSharingPublicKeyBytes)
        throw ArgumentError(QStringLiteral("publicIdentity"), QStringLiteral("Identity keys have 32 bytes each."));
    const QByteArray both = rootSigningKey + sharingKey;
    return PublicIdentity{rootSigningKey, sharingKey, base64Url(sha256(both)), base64(both)};
}

std::optional<PublicIdentity> PublicIdentity::parse(const QString& text)
{
    const std::optional<QByteArray> bytes = decodeBase64(text);
    if (!bytes || bytes->size() != kSigningPublicKeyBytes + kSharingPublicKeyBytes)
        return std::nullopt;
    return fromKeys(bytes->first(kSigningPublicKeyBytes), bytes->sliced(kSigningPublicKeyBytes));
}

QString PublicIdentity::sharingKeyText() const
{
    return base64Url(sharingKey);
}

bool isIdentityId(const QString& identityId)
{
    return isHash43(identityId);
}

}  // namespace quorvane::crypto
