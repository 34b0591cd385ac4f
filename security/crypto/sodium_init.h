#pragma once
// libsodium must be initialised once per process before its random source is used. Any thread.

namespace quorvane::crypto {

// Initialises libsodium on first use; throws StateError when it cannot start.
void ensureSodium();

}  // namespace quorvane::crypto
