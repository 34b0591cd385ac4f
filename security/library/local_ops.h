#pragma once
// Helpers the local operations share with other operation groups. Any thread.

#include "security/crypto/password_hash.h"

namespace quorvane::security {

// The Argon2id parameters a new identity records: strong in a release build, light in a test
// build (chosen at compile time, never by a request).
crypto::PasswordHashParams passwordHashParams();

}  // namespace quorvane::security
