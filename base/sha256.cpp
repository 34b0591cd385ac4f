#include "base/sha256.h"

#include <sodium.h>

namespace quorvane {

static_assert(sizeof(crypto_hash_sha256_state) <= 128, "the state must fit the room kept for it");

namespace {

crypto_hash_sha256_state* stateOf(unsigned char* room)
{
    return reinterpret_cast<crypto_hash_sha256_state*>(room);
}

}  // namespace

QByteArray sha256(QByteArrayView bytes)
{
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long long>(bytes.size()));
    return digest;
}

Sha256::Sha256()
{
    crypto_hash_sha256_init(stateOf(m_state));
}

void Sha256::add(QByteArrayView bytes)
{
    crypto_hash_sha256_update(stateOf(m_state), reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<unsigned long long>(bytes.size()));
}

QByteArray Sha256::result()
{
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256_final(stateOf(m_state), reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

}  // namespace quorvane
