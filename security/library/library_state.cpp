#include "security/library/library_state.h"

#include "base/errors.h"
#include "security/crypto/key_schedule.h"

#include <utility>

namespace quorvane::security {

const char* const kStaleGenerationMessage = "Unlock cancelled.";
const char* const kLockedMessage = "The identity is locked. Unlock it first.";

namespace {

[[noreturn]] void stale()
{
    throw StateError(QString::fromUtf8(kStaleGenerationMessage));
}

}  // namespace

std::shared_ptr<UnlockedIdentity> unlockedIdentityFrom(crypto::SecretBytes vaultRootKey)
{
    auto identity = std::make_shared<UnlockedIdentity>();
    crypto::IdentityKeys keys = crypto::deriveIdentityKeys(vaultRootKey);
    identity->publicIdentity = crypto::publicIdentityText(keys);
    identity->identityId = crypto::identityIdOf(crypto::publicIdentityBytes(keys));
    identity->signingSecretKey = std::move(keys.signingSecretKey);
    identity->signingPublicKey = keys.signingPublicKey;
    identity->sharingSecretKey = std::move(keys.sharingSecretKey);
    identity->sharingPublicKey = keys.sharingPublicKey;
    identity->treeOwnerKey = crypto::deriveSubkey(vaultRootKey, crypto::kTreeOwnerKeyId, crypto::kRemoteKeyContext);
    identity->shareAccessKey = crypto::deriveSubkey(vaultRootKey, crypto::kShareAccessKeyId, crypto::kRemoteKeyContext);
    identity->vaultRootKey = std::move(vaultRootKey);
    return identity;
}

LibraryState& LibraryState::instance()
{
    static LibraryState state;
    return state;
}

qint64 LibraryState::generation() const
{
    std::lock_guard guard(m_mutex);
    return m_generation;
}

void LibraryState::checkGeneration(qint64 expected) const
{
    if (generation() != expected)
        stale();
}

qint64 LibraryState::lock()
{
    IdentitySnapshot dropped;
    qint64 generation;
    {
        std::lock_guard guard(m_mutex);
        generation = ++m_generation;
        dropped = std::move(m_identity);
    }
    // The keys are wiped here, outside the mutex, unless a running request still holds them.
    return generation;
}

IdentitySnapshot LibraryState::unlocked(qint64 expected) const
{
    IdentitySnapshot identity;
    {
        std::lock_guard guard(m_mutex);
        if (m_generation != expected)
            stale();
        identity = m_identity;
    }
    if (!identity)
        throw StateError(QString::fromUtf8(kLockedMessage));
    return identity;
}

IdentitySnapshot LibraryState::current() const
{
    std::lock_guard guard(m_mutex);
    return m_identity;
}

void LibraryState::install(std::shared_ptr<UnlockedIdentity> identity, qint64 expected)
{
    IdentitySnapshot replaced;
    {
        std::lock_guard guard(m_mutex);
        if (m_generation != expected) {
            identity.reset();
            stale();
        }
        replaced = std::exchange(m_identity, std::move(identity));
    }
}

}  // namespace quorvane::security
