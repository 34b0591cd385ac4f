// The sample vault: fixed fictional data in memory, no library, no writes.
#include "tests/store/store_fixture.h"

#include <QCryptographicHash>

namespace quorvane::test {
namespace {

using State = VaultStore::LockState;

QByteArray folderDigest(const QString& path)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QDir dir(path);
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly)) {
            hash.addData(name.toUtf8());
            hash.addData(file.readAll());
        }
    }
    return hash.result();
}

TEST_F(StoreTest, TheSampleVaultOpensWithoutTheLibraryAndWritesNothing)
{
    TempDataDir noLibrary;
    reopen(noLibrary.path());
    const QByteArray before = folderDigest(folder.path());
    nativeOps.clear();

    store->openDemo();
    EXPECT_EQ(store->lockState(), State::Sample);
    EXPECT_EQ(store->identityId(), QStringLiteral("Sample identity"));
    EXPECT_EQ(store->personalHosting.mode, QStringLiteral("hosted"));
    QStringList groupIds, recordIds;
    for (const VaultGroup& g : store->groups)
        groupIds.append(g.id);
    for (const VaultRecord& r : store->records)
        recordIds.append(r.id);
    EXPECT_EQ(groupIds, (QStringList{"engineering", "production", "database", "queues", "staging", "finance", "marketing"}));
    EXPECT_EQ(recordIds, (QStringList{"cloud-root", "dns", "code-hosting", "postgres", "payments", "personal"}));
    EXPECT_EQ(store->servers.size(), 2);
    EXPECT_EQ(store->activity.first().value(QStringLiteral("message")),
              JsonValue(QStringLiteral("Sample vault opened — changes stay in memory")));

    // Edits, favourites and deletions work in memory only.
    run(store->toggleFavorite(QStringLiteral("dns"), QStringLiteral("sample-team")));
    EXPECT_TRUE(store->records.last().favorite);
    run(store->deleteRecord(store->records.first()));
    run(store->persist());
    EXPECT_EQ(store->records.size(), 5);

    run(store->lock());
    EXPECT_EQ(store->lockState(), State::NoIdentity);
    EXPECT_TRUE(store->records.isEmpty());
    EXPECT_TRUE(nativeOps.isEmpty());
    EXPECT_EQ(folderDigest(folder.path()), before);
}

TEST_F(StoreTest, LockingTheSampleVaultReturnsToTheStoredIdentity)
{
    createIdentity();
    run(store->lock());
    store->openDemo();
    nativeOps.clear();
    run(store->lock());
    EXPECT_EQ(store->lockState(), State::Locked);
    EXPECT_TRUE(nativeOps.isEmpty());
    run(store->unlock(kPassword));
    EXPECT_TRUE(store->records.isEmpty());
}

TEST_F(StoreTest, TheSampleVaultCannotOpenOverAnUnlockOrAnOpenVault)
{
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("Real record"));
    run(store->persist());
    EXPECT_FALSE(failureOf([&]() -> QCoro::Task<> { store->openDemo(); co_return; }()).isEmpty());
    EXPECT_EQ(store->lockState(), State::Unlocked);

    run(store->lock());
    QCoro::Task<> unlocking = store->unlock(kPassword);
    ASSERT_TRUE(store->busy());
    EXPECT_THROW(store->openDemo(), StateError);
    EXPECT_FALSE(store->sampleMode());
    run(std::move(unlocking));
    EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Real record")});
    run(store->persist());
    lockAndUnlock();
    EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Real record")});
}

}  // namespace
}  // namespace quorvane::test
