#include "security/crypto/sodium_init.h"

#include "base/errors.h"

#include <sodium.h>

namespace quorvane::crypto {

void ensureSodium()
{
    // sodium_init is itself thread-safe and idempotent; the static only saves the call.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw StateError(QStringLiteral("The security library could not start its random source."));
}

}  // namespace quorvane::crypto
