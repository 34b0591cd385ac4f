#pragma once
// The platform authenticator behind the host's Windows Hello ceremonies. Plain C++ (no Qt) so the
// Windows implementation builds on its own. The channel host calls everything on the window
// thread except `run`, which blocks on the one ceremony worker thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::host {

using Bytes = std::vector<std::uint8_t>;

// Input limits of a ceremony and the cap on each byte list it returns.
inline constexpr std::size_t kMaxClientDataBytes = 8192;
inline constexpr std::size_t kMaxUserIdBytes = 64;
inline constexpr std::size_t kMaxCredentialIdBytes = 4096;
inline constexpr std::size_t kMaxResultBytes = 1024 * 1024;

enum class CeremonyKind { Create, Get };

// A checked ceremony request: every text is non-empty and every byte list within its limits.
struct CeremonyRequest {
    CeremonyKind kind = CeremonyKind::Create;
    std::u16string rpId;
    Bytes clientData;
    // Registration only.
    Bytes userId;
    std::u16string userName;
    std::u16string displayName;
    std::vector<Bytes> excludeCredentials;
    // Assertion only.
    Bytes credentialId;
};

enum class CeremonyStatus {
    Completed,     // results hold "rawId" and the other byte lists of the ceremony
    NotCompleted,  // the authenticator refused, the user cancelled, it timed out or was cancelled
    Failed,        // a result could not be taken over (over the cap, missing data)
};

struct CeremonyOutcome {
    CeremonyStatus status = CeremonyStatus::Failed;
    std::vector<std::pair<std::string, Bytes>> results;
};

class CeremonyRunner {
public:
    virtual ~CeremonyRunner() = default;

    // Whether the system's authenticator library is there and recent enough.
    virtual bool usable() const = 0;
    // Whether a user-verifying platform authenticator is present (only asked when usable).
    virtual bool platformAuthenticatorAvailable() = 0;
    // Prepares a fresh cancellation handle for the next ceremony; false when none can be had.
    virtual bool beginOperation() = 0;
    // Runs the ceremony and blocks until it ends. Worker thread.
    virtual CeremonyOutcome run(const CeremonyRequest& request) = 0;
    // Asks the system to end the running ceremony; `run` then returns NotCompleted. Window thread,
    // while `run` may be blocked on the worker.
    virtual void cancelOperation() = 0;
};

// No platform authenticator on this system: "available" is false, ceremonies are refused.
class NoCeremonyRunner final : public CeremonyRunner {
public:
    bool usable() const override { return false; }
    bool platformAuthenticatorAvailable() override { return false; }
    bool beginOperation() override { return false; }
    CeremonyOutcome run(const CeremonyRequest&) override { return {CeremonyStatus::NotCompleted, {}}; }
    void cancelOperation() override {}
};

}  // namespace quorvane::host
