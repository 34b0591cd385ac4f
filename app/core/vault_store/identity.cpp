// The identity lifecycle: create, unlock (password or local Windows Hello), lock, password change
// and check, the pending recovery kit, and local Windows Hello enrolment and removal.
#include "app/core/vault_store.h"

#include "base/errors.h"
#include "app/core/key_store.h"
#include "app/core/local_database.h"
#include "app/core/local_identity_hello.h"
#include "base/secure_wipe.h"
#include "app/core/security.h"
#include "app/core/vault_store/internal.h"
#include "app/core/vault_engines.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane {

namespace {

using store_detail::cancellable;
using store_detail::cancelledOr;

const QString kUnlockFirst = QStringLiteral("Unlock your identity first.");

// Hands the pages that the dropped vault occupied back to the system. The allocator otherwise
// keeps freed memory for later use, and a locked program would go on holding the size of the
// largest vault it had open.
void releaseFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// The library's own sentence for an identity it cannot read, so that the store's check and the
// library's refusal read alike.
const QString kIdentityDamaged = QStringLiteral("The stored identity is damaged or not in a known format.");

// The payload's wrapped identity for the library. A payload without one is damaged, and an empty
// object is what the library reads as a damaged identity, with the sentence that says so.
JsonValue wrappedIdentity(const JsonObject& payload)
{
    const JsonValue wrapped = payload.value(QStringLiteral("identity"));
    return wrapped.isNull() ? JsonValue(JsonObject{}) : wrapped;
}

JsonObject request(const char* op, std::initializer_list<JsonObject::Entry> entries)
{
    JsonObject object{{QStringLiteral("op"), QString::fromLatin1(op)}};
    for (const auto& [key, value] : entries)
        object.insert(key, value);
    return object;
}

}  // namespace

QCoro::Task<std::optional<QString>> VaultStore::readDeviceSecret()
{
    co_return co_await m_keyStore->read(accountSecretStorageKey());
}

QCoro::Task<QString> VaultStore::create(QString displayNameArgument, QString passwordArgument,
                                        PersonalHosting hostingArgument)
{
    // GCC 12 destroys a coroutine's by-value parameters twice when an exception leaves it before
    // its first suspension; parameters moved into locals at once are empty by then and harmless.
    const QString displayName = std::move(displayNameArgument);
    const QString password = std::move(passwordArgument);
    const PersonalHosting hosting = std::move(hostingArgument);
    m_busy = true;
    const qint64 generation = m_unlockGeneration;
    std::exception_ptr failure;
    QString recoveryKey;
    try {
        PersonalHosting hostingCopy = PersonalHosting::fromJson(hosting.toJson());
        if (m_identity)
            throw StateError(QStringLiteral("An identity already exists. Use restore to replace it."));
        JsonObject createRequest = request("create", {{QStringLiteral("password"), password}});
        JsonObject reply = co_await cancellable(this, generation, m_security->call(std::move(createRequest)));
        checkUnlockGeneration(generation);

        const QString keyName = QStringLiteral("zr.accountSecret.") + newId();
        QString secret = reply.value(QStringLiteral("secret")).toText();
        reply.remove(QStringLiteral("secret"));
        co_await cancellable(this, generation, m_keyStore->write(keyName, secret));
        wipe(secret);
        checkUnlockGeneration(generation);

        reply.insert(QStringLiteral("accountSecretStorageKey"), keyName);
        recoveryKey = reply.value(QStringLiteral("recoveryKey")).toText();
        reply.remove(QStringLiteral("recoveryKey"));

        m_identity = std::make_shared<JsonObject>(std::move(reply));
        m_pendingRecoveryKit = recoveryKey;
        m_recoveryKitAuthorized = true;
        name = displayName;
        personalHosting = hostingCopy;
        m_unlocked = true;
        m_sampleMode = false;
        records = {};
        groups = {};
        servers = {};
        activity = {};
        applyPublicServerSetting();

        PersistOptions creating;
        creating.creatingIdentity = true;
        std::exception_ptr saveFailure;
        try {
            co_await persist(creating);
        } catch (...) {
            saveFailure = std::current_exception();
        }
        if (saveFailure) {
            // No identity row means the new identity never reached the disk: forget it and the
            // key store entry written for it, so the device is back to "no identity".
            if (!m_database->queryText("SELECT id FROM identity WHERE id=1")) {
                m_identity.reset();
                try {
                    co_await m_keyStore->remove(keyName);
                } catch (...) {
                }
            }
            std::rethrow_exception(saveFailure);
        }
        refresh();
        checkUnlockGeneration(generation);
    } catch (...) {
        failure = cancelledOr(this, generation, std::current_exception());
    }
    if (failure)
        co_await failUnlocking(&m_busy, failure);
    m_busy = false;
    refresh();
    co_return recoveryKey;
}

QCoro::Task<> VaultStore::unlock(QString passwordArgument)
{
    // GCC 12 destroys a coroutine's by-value parameters twice when an exception leaves it before
    // its first suspension, as a refused identity's can; a parameter moved out at once is harmless.
    const QString password = std::move(passwordArgument);
    const qint64 generation = m_unlockGeneration;
    m_busy = true;
    std::exception_ptr failure;
    try {
        // The identity is judged before the device secret: a missing or damaged identity row
        // says so, rather than send the user looking for a secret the key store still holds.
        if (!m_identity)
            throw StateError(QStringLiteral("There is no identity on this device."));
        if (m_databaseDamaged)
            throw StateError(QString::fromLatin1(kDamagedDatabase));
        if (!m_identity->value(QStringLiteral("identity")).isObject()
            || !m_identity->value(QStringLiteral("publicIdentity")).isText())
            throw StateError(kIdentityDamaged);
        std::optional<QString> secret = co_await cancellable(this, generation, readDeviceSecret());
        checkUnlockGeneration(generation);
        if (!secret)
            throw StateError(QStringLiteral("Device secret is missing. Restore your identity backup with the recovery key."));
        JsonObject unlockRequest = request("unlock", {{QStringLiteral("password"), password},
                                                      {QStringLiteral("secret"), *secret},
                                                      {QStringLiteral("identity"), wrappedIdentity(*m_identity)}});
        wipe(*secret);
        const JsonObject reply = co_await cancellable(this, generation, m_security->call(std::move(unlockRequest)));
        checkUnlockGeneration(generation);
        // The stored public identity is plain text beside the sealed key: the devices page shows
        // it, servers are told it and local Windows Hello is bound to it. Only the key the
        // password just unsealed says what it is, so a row whose text differs is damaged (or was
        // altered) and must not open.
        if (reply.value(QStringLiteral("publicIdentity")) != m_identity->value(QStringLiteral("publicIdentity")))
            throw StateError(kIdentityDamaged);
    } catch (...) {
        failure = cancelledOr(this, generation, std::current_exception());
    }
    if (!failure) {
        try {
            co_await loadUnlocked(generation, true);  // already maps a lock to "Unlock cancelled."
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure)
        co_await failUnlocking(&m_busy, failure);
    m_busy = false;
    refresh();
}

QCoro::Task<> VaultStore::unlockWithHello()
{
    if (!localHelloEnabled() || m_helloBusy || m_unlocked)
        throw StateError(QStringLiteral("Biometric unlock is not available for this identity."));
    const qint64 generation = m_unlockGeneration;
    m_helloBusy = true;
    std::exception_ptr failure;
    try {
        JsonObject helloRequest = *m_localUnlock;
        helloRequest.insert(QStringLiteral("publicIdentity"), identityId());
        const JsonObject reply = co_await cancellable(this, generation, localHello().unlock(std::move(helloRequest)));
        if (generation != m_unlockGeneration || reply.value(QStringLiteral("publicIdentity")) != JsonValue(identityId()))
            throw StateError(QStringLiteral("Unlock cancelled."));
    } catch (...) {
        failure = cancelledOr(this, generation, std::current_exception());
    }
    if (!failure) {
        try {
            // The pending recovery kit waits for the master password after a Windows Hello unlock.
            co_await loadUnlocked(generation, false);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure)
        co_await failUnlocking(&m_helloBusy, failure);
    m_helloBusy = false;
    refresh();
}

QCoro::Task<> VaultStore::lockAfterFailure()
{
    try {
        co_await lock();
    } catch (...) {
        // The lock empties the store before its native request; a missing or broken library
        // fails only that request, and the caller's own failure is the one to report.
    }
}

QCoro::Task<> VaultStore::failUnlocking(bool* runningFlag, std::exception_ptr failure)
{
    co_await lockAfterFailure();
    *runningFlag = false;
    refresh();
    std::rethrow_exception(failure);
}

QCoro::Task<> VaultStore::lock()
{
    ++m_unlockGeneration;
    ++m_workspaceGeneration;
    m_workspace = QStringLiteral("local");
    m_savedWorkspace.reset();
    if (m_localHello)
        m_localHello->cancel();  // not waited for; the generation drops any late result
    m_engines->lockAll();
    const bool wasSample = m_sampleMode;

    // Every decrypted text the store alone holds is zero-filled before it is released; a text
    // still shared (an editor's copy of a record) is wiped by that owner. The save's copies let
    // go of theirs first.
    forgetDigestedRecords();
    if (records.isDetached()) {
        for (VaultRecord& record : records)
            wipe(record);
    }
    // Assigning an empty list lets the buffer go; clear() on a list that a screen still shares
    // would allocate a fresh buffer of the full capacity and keep it for as long as we stay locked.
    records = {};
    if (m_pendingRecoveryKit)
        wipe(*m_pendingRecoveryKit);
    m_pendingRecoveryKit.reset();
    m_recoveryKitAuthorized = false;
    personalDeletions.clear();
    m_storedRows.clear();
    m_storedRowsComplete = false;
    m_quarantinedObjects.clear();
    m_loadNotices.clear();
    m_foreignEnvelopes.clear();
    foreignGroups = {};
    groups = {};
    servers.clear();
    activity.clear();
    m_unlocked = false;
    m_sampleMode = false;
    refresh();

    if (!wasSample) {
        JsonObject lockRequest = request("lock", {});
        co_await m_security->call(std::move(lockRequest));
    }
    // By now the screens have let go of their copies too (they rebuild on the notification).
    releaseFreedMemory();
}

QCoro::Task<> VaultStore::changePassword(QString newPassword)
{
    if (!m_unlocked || m_sampleMode)
        throw StateError(kUnlockFirst);
    const qint64 generation = m_unlockGeneration;
    std::optional<QString> secret = co_await cancellable(this, generation, readDeviceSecret());
    checkUnlockGeneration(generation);
    if (!secret)
        throw StateError(QStringLiteral("Missing device secret"));
    JsonObject rewrap = request("rewrap", {{QStringLiteral("password"), newPassword}, {QStringLiteral("secret"), *secret}});
    wipe(*secret);
    const JsonObject wrapped = co_await cancellable(this, generation, m_security->call(std::move(rewrap)));
    checkUnlockGeneration(generation);
    // The enrolled credential wraps the old password's unlock; it cannot survive the change.
    co_await cancellable(this, generation, disableLocalHello());
    checkUnlockGeneration(generation);
    // Memory follows the disk: when the row cannot be written, the old password stays the one
    // that unlocks, now and after a restart.
    JsonObject updated = *m_identity;
    updated.insert(QStringLiteral("identity"), wrapped);
    std::swap(*m_identity, updated);
    try {
        saveIdentity();
    } catch (...) {
        std::swap(*m_identity, updated);
        throw;
    }
}

QCoro::Task<> VaultStore::validateMasterPassword(QString passwordArgument)
{
    // GCC 12 destroys a coroutine's by-value parameters twice when an exception leaves it before
    // its first suspension; parameters moved into locals at once are empty by then and harmless.
    const QString password = std::move(passwordArgument);
    if (!m_unlocked || m_sampleMode)
        throw StateError(kUnlockFirst);
    const qint64 generation = m_unlockGeneration;
    std::optional<QString> secret = co_await cancellable(this, generation, readDeviceSecret());
    checkUnlockGeneration(generation);
    if (!m_unlocked || !secret)
        throw StateError(QStringLiteral("Identity is locked or its device secret is missing."));
    JsonObject check = request("unlock", {{QStringLiteral("password"), password},
                                          {QStringLiteral("secret"), *secret},
                                          {QStringLiteral("identity"), wrappedIdentity(*m_identity)}});
    wipe(*secret);
    co_await cancellable(this, generation, m_security->call(std::move(check)));
    checkUnlockGeneration(generation);
}

QCoro::Task<> VaultStore::authorizePendingRecoveryKit(QString password)
{
    co_await validateMasterPassword(std::move(password));
    m_recoveryKitAuthorized = true;
    refresh();
}

QCoro::Task<> VaultStore::acknowledgeRecoveryKit(QString recoveryKeyArgument)
{
    // GCC 12 destroys a coroutine's by-value parameters twice when an exception leaves it before
    // its first suspension; parameters moved into locals at once are empty by then and harmless.
    QString recoveryKey = std::move(recoveryKeyArgument);
    const WipeOnExit wipeKey(recoveryKey);
    if (!m_unlocked || !m_recoveryKitAuthorized || !m_pendingRecoveryKit || *m_pendingRecoveryKit != recoveryKey)
        throw StateError(QStringLiteral("Unlock this identity before confirming its recovery kit."));
    // The key leaves the store once the kit is confirmed; its copy here is wiped on the way out.
    wipe(*m_pendingRecoveryKit);
    m_pendingRecoveryKit.reset();
    try {
        co_await persist();
    } catch (...) {
        if (m_unlocked)
            m_pendingRecoveryKit = recoveryKey;
        throw;
    }
}

QCoro::Task<> VaultStore::removeLocalCredential(QString credentialId)
{
    co_await localHello().remove(std::move(credentialId));
}

QCoro::Task<> VaultStore::enableLocalHello(QString password)
{
    if (!m_unlocked || m_sampleMode || m_helloBusy)
        throw StateError(kUnlockFirst);
    const qint64 generation = m_unlockGeneration;
    m_helloBusy = true;
    std::optional<JsonObject> enrolled;
    std::exception_ptr failure;
    try {
        std::optional<QString> secret = co_await readDeviceSecret();
        JsonObject enrollRequest{
            {QStringLiteral("credentialId"), newId()},
            {QStringLiteral("password"), password},
            {QStringLiteral("secret"), secret ? JsonValue(*secret) : JsonValue()},
            {QStringLiteral("identity"), wrappedIdentity(*m_identity)},
            {QStringLiteral("publicIdentity"), identityId()},
        };
        if (secret)
            wipe(*secret);
        enrolled = co_await localHello().enroll(std::move(enrollRequest));
        if (generation != m_unlockGeneration || !m_unlocked)
            throw StateError(QStringLiteral("Enrollment cancelled because the identity was locked."));
        const std::optional<JsonObject> previous = m_localUnlock;
        m_database->execute("INSERT OR REPLACE INTO local_unlock VALUES (1, ?)", {jsonEncode(*enrolled)});
        m_localUnlock = enrolled;
        if (previous) {
            try {
                co_await removeLocalCredential(previous->value(QStringLiteral("credentialId")).textOr());
            } catch (...) {
                // The new credential is stored; a stale one left behind is harmless.
            }
        }
    } catch (...) {
        failure = std::current_exception();
        // A lock during the native request reads the same as one noticed after it.
        if (generation != m_unlockGeneration)
            failure = std::make_exception_ptr(StateError(QStringLiteral("Enrollment cancelled because the identity was locked.")));
    }
    if (failure) {
        if (enrolled) {
            try {
                co_await removeLocalCredential(enrolled->value(QStringLiteral("credentialId")).textOr());
            } catch (...) {
            }
        }
        m_helloBusy = false;
        refresh();
        std::rethrow_exception(failure);
    }
    m_helloBusy = false;
    refresh();
}

QCoro::Task<> VaultStore::disableLocalHello()
{
    if (!m_localUnlock)
        co_return;
    co_await removeLocalCredential(m_localUnlock->value(QStringLiteral("credentialId")).textOr());
    m_database->execute("DELETE FROM local_unlock");
    m_localUnlock.reset();
    refresh();
}

}  // namespace quorvane
