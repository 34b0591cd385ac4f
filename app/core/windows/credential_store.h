#pragma once
// The Windows credential store, where the secure key store keeps its entries on Windows: generic
// credentials of the signed-in user that stay on this machine and never roam with the profile.
// Plain Win32 (no Qt), so scripts/checks/windows-host links it and its self-check runs it under
// wine. Any thread.

#include <cstdint>
#include <string>

namespace quorvane::windows {

enum class CredentialStatus { Ok, NotFound, Failed };

struct CredentialResult {
    CredentialStatus status = CredentialStatus::Failed;
    // The stored bytes, after a successful read.
    std::string secret;
    // The system's error code when the status is Failed.
    std::uint32_t error = 0;
};

// The largest secret the store keeps (the system's limit on a credential's data).
inline constexpr std::size_t kMaxCredentialSecretBytes = 5 * 512;

// `target` names the entry; writing replaces an entry of the same name.
CredentialResult writeCredential(const std::wstring& target, const std::string& secret);
CredentialResult readCredential(const std::wstring& target);
// Removing a missing entry reports NotFound.
CredentialResult removeCredential(const std::wstring& target);

}  // namespace quorvane::windows
