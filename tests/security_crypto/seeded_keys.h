#pragma once
// Fixed keys for known-answer tests: the identity root from seed bytes 0x00..0x1f, the sharing
// key from X25519 secret bytes 0x20..0x3f and a device from seed bytes 0x40..0x5f.

#include "security/crypto/keys.h"

#include <sodium.h>

namespace quorvane::crypto::fixtures {

inline QByteArray byteRun(int first, int count = 32)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(char(first + i));
    return bytes;
}

inline QByteArray sharingPublicKey(const QByteArray& secret)
{
    QByteArray key(crypto_scalarmult_BYTES, Qt::Uninitialized);
    crypto_scalarmult_base(reinterpret_cast<unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(secret.constData()));
    return key;
}

struct SeededIdentity {
    SigningKey root;
    PublicIdentity identity;
    SigningKey device;

    // `offset` 0 gives the known-answer identity; other offsets give unrelated identities.
    explicit SeededIdentity(int offset = 0)
        : root(SigningKey::fromSeed(byteRun(0x00 + offset)))
        , identity(PublicIdentity::fromKeys(root.publicKey(), sharingPublicKey(byteRun(0x20 + offset))))
        , device(SigningKey::fromSeed(byteRun(0x40 + offset)))
    {
    }
};

}  // namespace quorvane::crypto::fixtures
