#include "security/crypto/aead.h"

#include "base/errors.h"
#include "security/crypto/sodium_init.h"

#include <sodium.h>

namespace quorvane::crypto {

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kAeadKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kAeadNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kAeadTagBytes);

namespace {

void requireSizes(const SecretBytes& key, QByteArrayView nonce)
{
    if (key.size() != kAeadKeyBytes || static_cast<std::size_t>(nonce.size()) != kAeadNonceBytes)
        throw StateError(QStringLiteral("The key material has the wrong size."));
}

const unsigned char* bytes(QByteArrayView view)
{
    return reinterpret_cast<const unsigned char*>(view.data());
}

}  // namespace

QByteArray randomNonce()
{
    ensureSodium();
    QByteArray nonce(kAeadNonceBytes, '\0');
    randombytes_buf(nonce.data(), kAeadNonceBytes);
    return nonce;
}

QByteArray aeadSeal(const SecretBytes& key, QByteArrayView nonce, const unsigned char* plaintext, std::size_t size,
                    QByteArrayView associatedData)
{
    ensureSodium();
    requireSizes(key, nonce);
    QByteArray ciphertext(static_cast<qsizetype>(size + kAeadTagBytes), '\0');
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(ciphertext.data()), &written,
                                               size ? plaintext : nullptr, size, bytes(associatedData),
                                               static_cast<unsigned long long>(associatedData.size()), nullptr,
                                               bytes(nonce), key.data());
    ciphertext.truncate(static_cast<qsizetype>(written));
    return ciphertext;
}

std::optional<SecretBytes> aeadOpen(const SecretBytes& key, QByteArrayView nonce, QByteArrayView ciphertext,
                                    QByteArrayView associatedData)
{
    ensureSodium();
    requireSizes(key, nonce);
    if (static_cast<std::size_t>(ciphertext.size()) < kAeadTagBytes)
        return std::nullopt;
    SecretBytes plaintext(static_cast<std::size_t>(ciphertext.size()) - kAeadTagBytes);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, bytes(ciphertext),
                                                   static_cast<unsigned long long>(ciphertext.size()),
                                                   bytes(associatedData),
                                                   static_cast<unsigned long long>(associatedData.size()),
                                                   bytes(nonce), key.data())
        != 0) {
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace quorvane::crypto
