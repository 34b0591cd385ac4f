// "generation" and "lock" must answer while another thread is inside a slow unlock, and the
// overtaken unlock must then fail and leave the library locked.

#include "security/crypto/encoding.h"
#include "security/crypto/identity_format.h"
#include "tests/security/security_library.h"

#include <gtest/gtest.h>

#include <QFile>

#include <QSet>

#include <atomic>
#include <thread>
#include <vector>

namespace quorvane::test {
namespace {

using crypto::SecretBytes;

// Resident memory of this process in bytes.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : -1;
}

TEST(LockDuringUnlockTest, LockAnswersAndCancelsTheRunningUnlock)
{
    SecurityLibrary library;
    library.lock();

    // An identity whose password hash is slow and memory-hungry: the unlock stays inside the hash
    // for many passes, and the memory it fills shows when it has got there.
    constexpr qint64 kHashMemory = 64LL * 1024 * 1024;
    const QString password = QStringLiteral("a password for a slow identity");
    const SecretBytes rootKey = SecretBytes::random(32);
    const SecretBytes secret = SecretBytes::random(32);
    const JsonObject identity = crypto::sealIdentity(rootKey, crypto::utf8Bytes(password), secret,
                                                     {8, static_cast<std::uint64_t>(kHashMemory)});
    const qint64 generation = library.generation();
    const qint64 baseline = residentBytes();
    ASSERT_GT(baseline, 0);

    std::atomic<int> order{0};
    std::atomic<bool> unlockReturned{false};
    int unlockPosition = -1;
    QString unlockError;
    std::thread unlocking([&] {
        unlockError = library.error({{"op", "unlock"},
                                     {"password", password},
                                     {"secret", crypto::deviceSecretText(secret)},
                                     {"identity", identity},
                                     {"expectedGeneration", generation}});
        unlockPosition = ++order;
        unlockReturned = true;
    });

    // Wait (without sleeping) until the unlock has filled a quarter of its hash memory.
    while (!unlockReturned && residentBytes() - baseline < kHashMemory / 4)
        std::this_thread::yield();
    ASSERT_FALSE(unlockReturned) << "the unlock ended before the test saw it running";

    const qint64 during = library.generation();
    const int generationPosition = ++order;
    const qint64 locked = library.lock();
    const int lockPosition = ++order;
    unlocking.join();

    EXPECT_EQ(during, generation);
    EXPECT_EQ(locked, generation + 1);
    EXPECT_LT(generationPosition, unlockPosition);
    EXPECT_LT(lockPosition, unlockPosition);
    EXPECT_EQ(unlockError, QStringLiteral("Unlock cancelled."));
    EXPECT_EQ(library.generation(), generation + 1);
    EXPECT_EQ(library.error({{"op", "seal"}, {"context", "c"}, {"plaintext", "p"}}),
              QStringLiteral("The identity is locked. Unlock it first."));
}

TEST(LockDuringUnlockTest, UnlockUsesThePasswordHashSettingsTheIdentityRecords)
{
    // Settings other than the ones this build writes: the unlock reads them from the identity.
    SecurityLibrary library;
    library.lock();
    const QString password = QStringLiteral("a password for a slow identity");
    const SecretBytes rootKey = SecretBytes::random(32);
    const SecretBytes secret = SecretBytes::random(32);
    const JsonObject identity =
        crypto::sealIdentity(rootKey, crypto::utf8Bytes(password), secret, {2, 8 * 1024 * 1024});
    library.ok({{"op", "unlock"},
                {"password", password},
                {"secret", crypto::deviceSecretText(secret)},
                {"identity", identity},
                {"expectedGeneration", library.generation()}});
    const JsonObject envelope = library.ok({{"op", "seal"}, {"context", "c"}, {"plaintext", "p"}});
    EXPECT_EQ(library.ok({{"op", "open"}, {"context", "c"}, {"envelope", envelope}}).value("plaintext"), JsonValue("p"));
    library.lock();
}

TEST(LockDuringUnlockTest, LocksAmidSealsAndOpensNeverLeakAResult)
{
    SecurityLibrary library;
    library.lock();
    const QString password = QStringLiteral("correct horse battery staple");
    const JsonObject created = library.ok({{"op", "create"}, {"password", password}});
    const JsonObject unlock{{"op", "unlock"},
                            {"password", password},
                            {"secret", created.value("secret")},
                            {"identity", created.value("identity")}};
    const JsonObject envelope = library.ok({{"op", "seal"}, {"context", "ctx"}, {"plaintext", "the value"}});

    // Workers seal and open without pause while the main thread locks and unlocks. Each reply must
    // be the right result or one of the two refusals; nothing else, and no crash.
    const QSet<QString> refusals{QStringLiteral("Unlock cancelled."), QStringLiteral("The identity is locked. Unlock it first.")};
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            while (!stop) {
                const JsonObject reply = w == 0
                    ? library.call({{"op", "seal"}, {"context", "ctx"}, {"plaintext", "fresh"}})
                    : library.call({{"op", "open"}, {"context", "ctx"}, {"envelope", envelope}});
                if (reply.contains("error")) {
                    if (!refusals.contains(reply.value("error").textOr()))
                        ++unexpected;
                } else if (w != 0) {
                    if (reply.value("ok")["plaintext"] == JsonValue("the value"))
                        ++opened;
                    else
                        ++unexpected;
                }
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        library.lock();
        library.ok(unlock);
    }
    // Keep going until the openers have seen the unlocked library at least once.
    while (opened == 0)
        std::this_thread::yield();
    stop = true;
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(unexpected, 0);
    library.lock();
}

}  // namespace
}  // namespace quorvane::test
