#pragma once
// The one piece of state the security library keeps between requests: the unlocked identity and
// the lock generation. Every request thread reads it; "generation" and "lock" must answer at once
// while another thread is inside a slow request, so the mutex here guards only pointer swaps and
// counter reads and is never held across cryptography.

#include "security/crypto/secret_bytes.h"
#include "security/crypto/trees.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>

namespace quorvane::security {

// The keys of an unlocked identity. Immutable once installed; the key material is wiped when the
// last holder lets go (a lock drops the state's reference at once, a request that is still
// using a snapshot keeps it alive until it ends and then wipes it).
struct UnlockedIdentity {
    crypto::SecretBytes vaultRootKey;  // 32 bytes; only ever used through deriveSubkey
    crypto::SecretBytes signingSecretKey;  // Ed25519 identity root key, libsodium's 64-byte form
    QByteArray signingPublicKey;  // 32 bytes
    crypto::SecretBytes sharingSecretKey;  // X25519, 32 bytes
    QByteArray sharingPublicKey;  // 32 bytes
    QString publicIdentity;  // "publicIdentity" text (88 characters)
    QString identityId;  // 43 characters
    // The key tree keys, derived once at unlock: every item open needs them.
    crypto::SecretBytes treeOwnerKey;  // opens owner wraps naming this identity
    crypto::SecretBytes shareAccessKey;  // opens this identity's accepted share envelopes
    // Group keys this identity has unwrapped in its key trees, so that opening many items under
    // the same groups does not unwrap every level again. Lives and is wiped with the identity.
    mutable crypto::TreeKeyMemo treeKeys;
};

using IdentitySnapshot = std::shared_ptr<const UnlockedIdentity>;

// All keys of an identity from its vault root key.
std::shared_ptr<UnlockedIdentity> unlockedIdentityFrom(crypto::SecretBytes vaultRootKey);

class LibraryState {
public:
    static LibraryState& instance();

    qint64 generation() const;
    // Throws StateError(kStaleGenerationMessage) unless `expected` is the current generation.
    void checkGeneration(qint64 expected) const;
    // Raises the generation and drops the unlocked identity. Returns the new generation.
    qint64 lock();

    // The unlocked identity, provided the generation is still `expected`. Throws the stale
    // sentence or kLockedMessage.
    IdentitySnapshot unlocked(qint64 expected) const;
    // The unlocked identity or null, without a generation check.
    IdentitySnapshot current() const;

    // Makes `identity` the unlocked identity if the generation is still `expected`; otherwise
    // discards it (wiping its keys) and throws the stale sentence.
    void install(std::shared_ptr<UnlockedIdentity> identity, qint64 expected);

private:
    LibraryState() = default;

    mutable std::mutex m_mutex;
    qint64 m_generation = 0;
    IdentitySnapshot m_identity;
};

// A request overtaken by a lock. The interface shows this sentence when a lock interrupts an
// unlock, and every request that a lock overtakes belongs to a session that has just ended.
extern const char* const kStaleGenerationMessage;
extern const char* const kLockedMessage;

}  // namespace quorvane::security
