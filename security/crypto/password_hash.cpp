#include "security/crypto/password_hash.h"

#include "base/errors.h"
#include "security/crypto/sodium_init.h"

#include <sodium.h>

namespace quorvane::crypto {

namespace {
constexpr std::uint64_t kMaxOpslimit = 16;
constexpr std::uint64_t kMaxMemlimit = 1ULL << 30;
}  // namespace

PasswordHashParams strongPasswordHashParams()
{
    return {3, 256ULL * 1024 * 1024};
}

PasswordHashParams lightPasswordHashParams()
{
    return {1, 1024ULL * 1024};
}

bool acceptablePasswordHashParams(const PasswordHashParams& params)
{
    return params.opslimit >= crypto_pwhash_argon2id_OPSLIMIT_MIN && params.opslimit <= kMaxOpslimit
           && params.memlimit >= crypto_pwhash_argon2id_MEMLIMIT_MIN && params.memlimit <= kMaxMemlimit;
}

SecretBytes hashPassword(const SecretBytes& password, const QByteArray& salt, const PasswordHashParams& params)
{
    ensureSodium();
    if (!acceptablePasswordHashParams(params) || salt.size() != static_cast<qsizetype>(kPasswordSaltBytes))
        throw StateError(QStringLiteral("The identity's password settings are not supported."));
    SecretBytes hash(32);
    const char* passwordChars = password.isEmpty() ? "" : password.chars();
    if (crypto_pwhash(hash.data(), hash.size(), passwordChars, password.size(),
                      reinterpret_cast<const unsigned char*>(salt.constData()), params.opslimit,
                      static_cast<std::size_t>(params.memlimit), crypto_pwhash_ALG_ARGON2ID13)
        != 0) {
        throw StateError(QStringLiteral("There is not enough memory to check the master password."));
    }
    return hash;
}

}  // namespace quorvane::crypto
