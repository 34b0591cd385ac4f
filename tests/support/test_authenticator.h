#pragma once
// A platform authenticator for tests: real Ed25519 credentials (COSE alg -8), attestation objects
// in CBOR with "fmt" "none", and assertions signed over the authenticator data and the client
// data hash, as a WebAuthn server verifies them. It stands behind the host's channel where the
// Windows authenticator would. `run` is called on the channel host's ceremony worker; everything
// else on the test's thread; the state is guarded by one mutex.

#include "host/ceremony_runner.h"

#include <QByteArray>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorvane::test {

class TestAuthenticator final : public host::CeremonyRunner {
public:
    // Flag bits put into authenticator data; a test clears kUserVerified to play an
    // authenticator that did not verify the user.
    std::uint8_t assertionFlags = 0x05;  // user present, user verified

    bool usable() const override { return true; }
    bool platformAuthenticatorAvailable() override { return true; }
    bool beginOperation() override;
    host::CeremonyOutcome run(const host::CeremonyRequest& request) override;
    void cancelOperation() override;

    // While held, ceremonies wait for release() or a cancel before they answer.
    void hold();
    void release();
    // Blocks until a ceremony has reached the authenticator while held.
    void waitUntilWaiting();
    // Whether a held ceremony is waiting now.
    bool waiting() const;
    int ceremonies() const;
    int cancels() const;
    std::size_t credentials() const;

private:
    struct Credential {
        QByteArray rpId;
        QByteArray id;
        QByteArray userId;
        QByteArray secretKey;  // Ed25519, 64 bytes
        QByteArray publicKey;
        quint32 signCount = 0;
    };
    host::CeremonyOutcome create(const host::CeremonyRequest& request);
    host::CeremonyOutcome get(const host::CeremonyRequest& request);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_waiting = false;
    bool m_cancelled = false;
    int m_ceremonies = 0;
    int m_cancels = 0;
    std::vector<Credential> m_credentials;
};

}  // namespace quorvane::test
