#pragma once
// Argon2id over the master password. The parameters travel with the identity payload so that an
// unlock always uses what the creation chose. Stateless; any thread (memory-hungry by design).

#include "security/crypto/secret_bytes.h"

#include <QByteArray>

#include <cstdint>

namespace quorvane::crypto {

struct PasswordHashParams {
    std::uint64_t opslimit = 0;  // passes over memory
    std::uint64_t memlimit = 0;  // bytes
};

// What a release build writes: 256 MiB and 3 passes.
PasswordHashParams strongPasswordHashParams();
// What a test build writes so that a test suite can create many identities.
PasswordHashParams lightPasswordHashParams();

// Bounds accepted when reading a stored identity: libsodium's minimums up to 16 passes and
// 1 GiB, so that a damaged or hostile payload cannot make an unlock run for hours or exhaust memory.
bool acceptablePasswordHashParams(const PasswordHashParams& params);

constexpr std::size_t kPasswordSaltBytes = 16;

// The 32-byte Argon2id (version 1.3) hash of the password. Throws StateError when the hash cannot
// run (out of memory, unacceptable parameters).
SecretBytes hashPassword(const SecretBytes& password, const QByteArray& salt, const PasswordHashParams& params);

}  // namespace quorvane::crypto
