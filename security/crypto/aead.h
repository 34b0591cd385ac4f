#pragma once
// XChaCha20-Poly1305 (IETF) with a 24-byte nonce and caller-chosen associated data. Stateless; any
// thread.

#include "security/crypto/secret_bytes.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace quorvane::crypto {

constexpr std::size_t kAeadKeyBytes = 32;
constexpr std::size_t kAeadNonceBytes = 24;
constexpr std::size_t kAeadTagBytes = 16;

// A fresh random nonce.
QByteArray randomNonce();

// The ciphertext with its 16-byte tag appended. The key must be 32 bytes, the nonce 24.
QByteArray aeadSeal(const SecretBytes& key, QByteArrayView nonce, const unsigned char* plaintext, std::size_t size,
                    QByteArrayView associatedData);

// The plaintext, or empty when the ciphertext, nonce, key or associated data do not match.
std::optional<SecretBytes> aeadOpen(const SecretBytes& key, QByteArrayView nonce, QByteArrayView ciphertext,
                                    QByteArrayView associatedData);

}  // namespace quorvane::crypto
