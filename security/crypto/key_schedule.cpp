#include "security/crypto/key_schedule.h"

#include "base/errors.h"
#include "security/crypto/encoding.h"
#include "security/crypto/sodium_init.h"

#include <sodium.h>

namespace quorvane::crypto {

SecretBytes deriveSubkey(const SecretBytes& rootKey, std::uint64_t id, const char (&context)[9])
{
    ensureSodium();
    static_assert(crypto_kdf_KEYBYTES == kRootKeyBytes);
    if (rootKey.size() != kRootKeyBytes)
        throw StateError(QStringLiteral("The key material has the wrong size."));
    SecretBytes subkey(32);
    crypto_kdf_derive_from_key(subkey.data(), subkey.size(), id, context, rootKey.data());
    return subkey;
}

IdentityKeys deriveIdentityKeys(const SecretBytes& rootKey)
{
    IdentityKeys keys;
    const SecretBytes seed = deriveSubkey(rootKey, kIdentitySigningSeedId, kIdentityKeyContext);
    keys.signingSecretKey = SecretBytes(crypto_sign_SECRETKEYBYTES);
    keys.signingPublicKey = QByteArray(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(keys.signingPublicKey.data()),
                             keys.signingSecretKey.data(), seed.data());

    keys.sharingSecretKey = deriveSubkey(rootKey, kIdentitySharingKeyId, kIdentityKeyContext);
    keys.sharingPublicKey = QByteArray(crypto_scalarmult_BYTES, '\0');
    crypto_scalarmult_base(reinterpret_cast<unsigned char*>(keys.sharingPublicKey.data()),
                           keys.sharingSecretKey.data());
    return keys;
}

QByteArray publicIdentityBytes(const IdentityKeys& keys)
{
    return keys.signingPublicKey + keys.sharingPublicKey;
}

QString publicIdentityText(const IdentityKeys& keys)
{
    return encodeBase64(publicIdentityBytes(keys), Base64::Standard);
}

QString identityIdOf(const QByteArray& publicIdentityBytes)
{
    ensureSodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(publicIdentityBytes.constData()),
                       static_cast<unsigned long long>(publicIdentityBytes.size()));
    return encodeBase64(QByteArrayView(reinterpret_cast<const char*>(digest), sizeof digest), Base64::UrlNoPadding);
}

}  // namespace quorvane::crypto
