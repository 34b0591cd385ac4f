#pragma once
// The protected forms of the vault root key that the identity payload carries, and the text forms
// of the device secret and the recovery key. Stateless; any thread.

#include "base/strict_json.h"
#include "security/crypto/password_hash.h"
#include "security/crypto/secret_bytes.h"

#include <QString>

#include <optional>

namespace quorvane::crypto {

constexpr std::size_t kDeviceSecretBytes = 32;
constexpr std::size_t kRecoveryKeyBytes = 32;

// "identity": the root key sealed under a key that needs both the master password (through
// Argon2id with `params`) and the device secret.
JsonObject sealIdentity(const SecretBytes& rootKey, const SecretBytes& password, const SecretBytes& deviceSecret,
                        const PasswordHashParams& params);
// The root key. Throws StateError: the password sentence when the password or the device secret
// does not match, the damaged-identity sentence when the value is not an identity.
SecretBytes openIdentity(const JsonValue& identity, const SecretBytes& password, const SecretBytes& deviceSecret);
// The password-hash parameters recorded in an identity; empty when it is not an identity.
std::optional<PasswordHashParams> identityPasswordHashParams(const JsonValue& identity);

// "recovery": the root key sealed under a key derived from the recovery key alone.
JsonObject sealRecovery(const SecretBytes& rootKey, const SecretBytes& recoveryKey);
SecretBytes openRecovery(const JsonValue& recovery, const SecretBytes& recoveryKey);

// Recovery key text: 52 characters of RFC 4648 base32 (no 0, 1, 8 or 9 to mistake for letters)
// in 13 groups of four joined by hyphens. Reading ignores case, spaces and hyphens.
QString recoveryKeyText(const SecretBytes& key);
std::optional<SecretBytes> parseRecoveryKey(const QString& text);

// Device secret text: unpadded base64url of 32 bytes (43 characters).
QString deviceSecretText(const SecretBytes& secret);
std::optional<SecretBytes> parseDeviceSecret(const QString& text);

// The sentences of these formats, shown to the user unchanged.
extern const char* const kWrongPasswordMessage;
extern const char* const kDamagedIdentityMessage;
extern const char* const kWrongRecoveryKeyMessage;
extern const char* const kInvalidRecoveryKeyMessage;
extern const char* const kDamagedRecoveryMessage;

}  // namespace quorvane::crypto
