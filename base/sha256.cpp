/*
 * Computes SHA-256 digests, in one call or from pieces, over one of two libraries chosen at
 * compile time. A Sha256 object is set up by its constructor, fed by add and finished by one call
 * of result. Its fixed room holds the whole hashing state with libsodium, but only a pointer to a
 * heap context with OpenSSL, which is why just that variant has something to free.
 */
#include "base/sha256.h"

#ifdef QUORVANE_SHA256_OPENSSL
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <new>
#else
#include <sodium.h>
#endif

namespace quorvane {

#ifdef QUORVANE_SHA256_OPENSSL

namespace {

// Fetched once: fetching the algorithm again for every digest costs a look-up under a lock.
const EVP_MD* sha256Method()
{
    // Initialised once even when several threads arrive together. A failed fetch is remembered
    // too: the pointer stays null and each later call throws again.
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!method)
        throw std::bad_alloc();
    return method;
}

EVP_MD_CTX* contextOf(void* room)
{
    // The room's first bytes hold the context's address, not the context itself.
    return *static_cast<EVP_MD_CTX**>(room);
}

}  // namespace

QByteArray sha256(QByteArrayView bytes)
{
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), size_t(bytes.size()),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

Sha256::Sha256()
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, sha256Method(), nullptr) != 1) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // released here. Freeing null does nothing, which covers a failed allocation.
        EVP_MD_CTX_free(context);
        throw std::bad_alloc();
    }
    *reinterpret_cast<EVP_MD_CTX**>(m_state) = context;
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(contextOf(m_state));
}

void Sha256::add(QByteArrayView bytes)
{
    EVP_DigestUpdate(contextOf(m_state), bytes.data(), size_t(bytes.size()));
}

QByteArray Sha256::result()
{
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    EVP_DigestFinal_ex(contextOf(m_state), reinterpret_cast<unsigned char*>(digest.data()), nullptr);
    return digest;
}

#else

// The state is built directly inside the object's 128 bytes; a larger one would overwrite whatever
// lies behind them, so the build stops instead.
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

// The state lies within the object, so there is nothing to release.
Sha256::~Sha256() = default;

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

#endif

}  // namespace quorvane
