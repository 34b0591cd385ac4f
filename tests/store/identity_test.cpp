// The identity lifecycle: create, unlock, lock (at every moment of an unlock), password change
// and check, the recovery kit and local Windows Hello.
#include "tests/store/store_fixture.h"

#include "app/core/key_store.h"
#include "app/core/local_identity_hello.h"

namespace quorvane::test {
namespace {

using State = VaultStore::LockState;
using Stage = SecurityCore::NativeStage;

TEST_F(StoreTest, CreateWithAnIdentityPresentFailsAndKeepsIt)
{
    createIdentity();
    const QString identityRow = *db().queryText("SELECT payload FROM identity WHERE id=1");
    EXPECT_EQ(failureOf(store->create(QStringLiteral("Other"), kOtherPassword, PersonalHosting())),
              QStringLiteral("An identity already exists. Use restore to replace it."));
    EXPECT_EQ(store->lockState(), State::Locked);
    EXPECT_EQ(db().queryText("SELECT payload FROM identity WHERE id=1"), identityRow);
}

TEST_F(StoreTest, CreateRefusesAnInvalidHostingChoiceBeforeAnythingIsMade)
{
    EXPECT_EQ(failureOf(store->create(QStringLiteral("Robin"), kPassword, PersonalHosting(QStringLiteral("cloud"), {}))),
              QStringLiteral("Unsupported personal hosting mode"));
    EXPECT_EQ(store->lockState(), State::NoIdentity);
    EXPECT_FALSE(nativeOps.contains(QStringLiteral("create")));
}

TEST_F(StoreTest, CreateWhoseFirstSaveFailsForgetsTheIdentityAndItsSecret)
{
    db().execute("CREATE TRIGGER no_identity BEFORE INSERT ON identity BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    QString keyName;
    store->security().setRequestHook([&](Stage stage, const QString& op) {
        if (stage == Stage::SentToWorker && op == QLatin1String("seal"))
            keyName = store->accountSecretStorageKey();
    });
    EXPECT_EQ(failureOf(store->create(QStringLiteral("Robin"), kPassword, PersonalHosting())), QStringLiteral("disk I/O error"));
    EXPECT_EQ(store->lockState(), State::NoIdentity);
    EXPECT_FALSE(db().queryText("SELECT id FROM identity WHERE id=1"));
    ASSERT_FALSE(keyName.isEmpty());
    EXPECT_FALSE(run(store->keyStore().read(keyName)));
}

// A lock that lands anywhere inside an unlock reads "Unlock cancelled.", leaves the store locked
// and lets the next unlock succeed.
struct Interruption {
    const char* name;
    Stage stage;
    const char* op;
};

const Interruption kInterruptions[] = {
    {"WhileTheDeviceSecretIsRead", Stage::InterfaceThread, nullptr},
    {"WhileThePasswordIsChecked", Stage::SentToWorker, "unlock"},
    {"AfterThePasswordWasChecked", Stage::WorkerReplied, "unlock"},
    {"WhileTheFirstObjectOpens", Stage::SentToWorker, "open"},
    {"AfterAnObjectOpened", Stage::WorkerReplied, "open"},
    {"WhileTheWorkspaceMemoryOpens", Stage::SentToWorker, "workspace"},
};

class LockDuringUnlockTest : public StoreTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(LockDuringUnlockTest, ReadsUnlockCancelled)
{
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("Mail"));
    addRecord(QStringLiteral("r2"), QStringLiteral("Bank"));
    run(store->persist());
    run(store->rememberWorkspace(QLatin1String(kPublicServerId)));
    run(store->lock());

    const Interruption& at = GetParam();
    bool fired = false;
    auto lockOnce = [this, &fired] {
        if (fired)
            return;
        fired = true;
        // Right at that step: the lock drops the plaintext and raises the library's generation.
        store->lock();
    };
    int opens = 0;
    store->security().setRequestHook([&](Stage stage, const QString& op) {
        if (at.op == nullptr || stage != at.stage)
            return;
        if (QLatin1String(at.op) == QLatin1String("workspace")) {
            if (op == QLatin1String("open") && ++opens == 4)  // metadata, two records, then the memory row
                lockOnce();
        } else if (op == QLatin1String(at.op)) {
            lockOnce();
        }
    });
    QCoro::Task<> unlocking = store->unlock(kPassword);
    if (at.op == nullptr)
        lockOnce();
    EXPECT_EQ(failureOf(std::move(unlocking)), QStringLiteral("Unlock cancelled."));
    EXPECT_TRUE(fired);
    EXPECT_EQ(store->lockState(), State::Locked);
    EXPECT_FALSE(store->busy());
    EXPECT_TRUE(store->records.isEmpty());

    store->security().setRequestHook({});
    run(store->unlock(kPassword));
    EXPECT_EQ(recordTitles(), (QStringList{"Bank", "Mail"}));
}

INSTANTIATE_TEST_SUITE_P(Moments, LockDuringUnlockTest, ::testing::ValuesIn(kInterruptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, LockDuringCreateLeavesNoIdentity)
{
    store->security().setRequestHook([this](Stage stage, const QString& op) {
        if (stage == Stage::SentToWorker && op == QLatin1String("create"))
            store->lock();
    });
    EXPECT_EQ(failureOf(store->create(QStringLiteral("Robin"), kPassword, PersonalHosting())), QStringLiteral("Unlock cancelled."));
    EXPECT_EQ(store->lockState(), State::NoIdentity);
    EXPECT_FALSE(db().queryText("SELECT id FROM identity WHERE id=1"));
}

TEST_F(StoreTest, LockDuringTheFirstSaveOfCreateLeavesNoIdentityAndNoSecret)
{
    QString keyName;
    store->security().setRequestHook([&](Stage stage, const QString& op) {
        if (stage == Stage::SentToWorker && op == QLatin1String("seal") && keyName.isEmpty()) {
            keyName = store->accountSecretStorageKey();
            store->lock();
        }
    });
    EXPECT_EQ(failureOf(store->create(QStringLiteral("Robin"), kPassword, PersonalHosting())), QStringLiteral("Unlock cancelled."));
    EXPECT_EQ(store->lockState(), State::NoIdentity);
    EXPECT_FALSE(db().queryText("SELECT id FROM identity WHERE id=1"));
    ASSERT_TRUE(keyName.startsWith(QStringLiteral("zr.accountSecret.")));
    EXPECT_FALSE(run(store->keyStore().read(keyName)));
}

// Without the native library even the lock's native request fails. Each way into the vault must
// still end locked, idle and notified, report its own failure, and leave the sample vault usable.
// A screen may still hold the record list when the lock runs. The store must then let its
// buffer go, not keep an empty one as large as the vault for as long as it stays locked.
TEST_F(StoreTest, LockKeepsNoListBufferWhileAScreenStillSharesTheRecords)
{
    createIdentity();
    for (int i = 0; i < 200; ++i)
        addRecord(QStringLiteral("r%1").arg(i), QStringLiteral("Record %1").arg(i));
    store->groups.append(VaultGroup{});
    const QList<VaultRecord> screenRecords = store->records;
    const QList<VaultGroup> screenGroups = store->groups;
    run(store->lock());
    EXPECT_EQ(store->records.capacity(), 0);
    EXPECT_EQ(store->groups.capacity(), 0);
    EXPECT_EQ(screenRecords.size(), 200) << "the screen's copy is its own to release";
}

TEST_F(StoreTest, AFailingNativeLockDoesNotLeaveTheStoreBusy)
{
    // An identity whose device secret is not in the key store, and a local unlock payload for it.
    const QString identity = QStringLiteral("planted-identity");
    db().execute("INSERT INTO identity VALUES (1, ?)",
                 {jsonEncode(JsonObject{{"publicIdentity", identity}, {"identity", JsonObject{}},
                                        {"accountSecretStorageKey", QStringLiteral("zr.accountSecret.") + newId()}})});
    db().execute("INSERT INTO local_unlock VALUES (1, ?)",
                 {jsonEncode(JsonObject{{"credentialId", "c1"}, {"publicIdentity", identity}})});
    TempDataDir noLibrary;
    reopen(noLibrary.path());
    ASSERT_NE(failureOf(store->lock()), QString()) << "the native lock itself must fail here";
    channel.replies.insert(QStringLiteral("windowHandle"), ChannelReply::success(0));

    struct Case {
        const char* name;
        std::function<QString()> attempt;
        QString failure;
    };
    const Case cases[] = {
        {"create", [&] { return failureOf(store->create(QStringLiteral("Robin"), kPassword, PersonalHosting())); },
         QStringLiteral("An identity already exists. Use restore to replace it.")},
        {"unlock", [&] { return failureOf(store->unlock(kPassword)); },
         QStringLiteral("Device secret is missing. Restore your identity backup with the recovery key.")},
        {"Windows Hello unlock", [&] { return failureOf(store->unlockWithHello()); },
         QStringLiteral("Windows Hello requires the desktop app.")},
        {"restore", [&] { return failureOf(store->restore(QStringLiteral("{\"format\":\"other\"}"), QStringLiteral("key"), kPassword)); },
         QStringLiteral("Unsupported backup format")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<std::pair<bool, bool>> notified;  // busy and helloBusy at each notification
        const QMetaObject::Connection watching = QObject::connect(store.get(), &VaultStore::changed, [&] {
            notified.append({store->busy(), store->helloBusy()});
        });
        EXPECT_EQ(c.attempt(), c.failure);
        QObject::disconnect(watching);
        EXPECT_FALSE(store->busy());
        EXPECT_FALSE(store->helloBusy());
        EXPECT_EQ(store->lockState(), State::Locked);
        ASSERT_FALSE(notified.isEmpty());
        EXPECT_EQ(notified.last(), std::make_pair(false, false)) << "the last notification shows the store idle";

        store->openDemo();
        EXPECT_EQ(store->lockState(), State::Sample);
        run(store->lock());  // the sample vault sends no native lock
        EXPECT_EQ(store->lockState(), State::Locked);
    }
}

TEST_F(StoreTest, ChangingTheMasterPasswordKeepsTheRecordsAndRetiresTheOldOne)
{
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("Mail"));
    run(store->persist());
    // A local Windows Hello payload that the change must retire.
    db().execute("INSERT INTO local_unlock VALUES (1, ?)",
                 {jsonEncode(JsonObject{{"credentialId", "c1"}, {"publicIdentity", store->identityId()}})});
    reopen();
    run(store->unlock(kPassword));
    ASSERT_TRUE(store->localHelloEnabled());

    run(store->validateMasterPassword(kPassword));
    run(store->changePassword(kOtherPassword));
    EXPECT_FALSE(store->localUnlock());
    EXPECT_FALSE(db().queryText("SELECT id FROM local_unlock"));

    restart();
    EXPECT_EQ(failureOf(store->unlock(kPassword)), QStringLiteral("The master password is not correct."));
    run(store->unlock(kOtherPassword));
    EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mail")});
}

TEST_F(StoreTest, AChangeThatCannotBeSavedKeepsTheOldPasswordInMemoryAndOnDisk)
{
    createIdentity();
    db().execute("BEGIN IMMEDIATE");  // another writer holds the database
    EXPECT_EQ(failureOf(store->changePassword(kOtherPassword)), QStringLiteral("database is locked"));
    db().execute("ROLLBACK");

    run(store->lock());
    EXPECT_EQ(failureOf(store->unlock(kOtherPassword)), QStringLiteral("The master password is not correct."));
    run(store->unlock(kPassword));
    restart();
    EXPECT_EQ(failureOf(store->unlock(kOtherPassword)), QStringLiteral("The master password is not correct."));
    run(store->unlock(kPassword));
}

TEST_F(StoreTest, PasswordOperationsNeedAnUnlockedIdentity)
{
    const QString unlockFirst = QStringLiteral("Unlock your identity first.");
    EXPECT_EQ(failureOf(store->changePassword(kOtherPassword)), unlockFirst);
    EXPECT_EQ(failureOf(store->validateMasterPassword(kPassword)), unlockFirst);
    EXPECT_EQ(failureOf(store->authorizePendingRecoveryKit(kPassword)), unlockFirst);
    EXPECT_EQ(failureOf(store->enableLocalHello(kPassword)), unlockFirst);
    store->openDemo();
    EXPECT_EQ(failureOf(store->changePassword(kOtherPassword)), unlockFirst);
    EXPECT_EQ(failureOf(store->validateMasterPassword(kPassword)), unlockFirst);
    EXPECT_EQ(failureOf(store->enableLocalHello(kPassword)), unlockFirst);
}

TEST_F(StoreTest, ChangePasswordWithoutTheDeviceSecretFails)
{
    createIdentity();
    run(store->keyStore().remove(store->accountSecretStorageKey()));
    EXPECT_EQ(failureOf(store->changePassword(kOtherPassword)), QStringLiteral("Missing device secret"));
    EXPECT_EQ(failureOf(store->validateMasterPassword(kPassword)),
              QStringLiteral("Identity is locked or its device secret is missing."));
    EXPECT_EQ(store->lockState(), State::Unlocked);
}

TEST_F(StoreTest, RecoveryKitIsShownOnlyWhileAuthorizedAndConfirmedOnlyWithItsKey)
{
    const QString recoveryKey = createIdentity();
    EXPECT_EQ(failureOf(store->acknowledgeRecoveryKit(recoveryKey + QStringLiteral("x"))),
              QStringLiteral("Unlock this identity before confirming its recovery kit."));
    EXPECT_EQ(store->pendingRecoveryKit(), recoveryKey);

    run(store->lock());
    EXPECT_FALSE(store->recoveryKitAuthorized());
    run(store->unlock(kPassword));
    EXPECT_TRUE(store->recoveryKitAuthorized());

    run(store->acknowledgeRecoveryKit(recoveryKey));
    EXPECT_FALSE(store->pendingRecoveryKit());
    lockAndUnlock();
    EXPECT_FALSE(store->pendingRecoveryKit());
}

TEST_F(StoreTest, AuthorizingTheRecoveryKitChecksThePasswordWithoutLocking)
{
    createIdentity();
    lockAndUnlock();
    // Stand in for a Windows Hello unlock, which leaves the kit unauthorized.
    run(store->lock());
    run(store->unlock(kPassword));
    run(store->loadUnlocked(store->unlockGeneration(), false));
    ASSERT_FALSE(store->recoveryKitAuthorized());

    EXPECT_EQ(failureOf(store->authorizePendingRecoveryKit(kOtherPassword)), QStringLiteral("The master password is not correct."));
    EXPECT_FALSE(store->recoveryKitAuthorized());
    EXPECT_EQ(store->lockState(), State::Unlocked);
    run(store->authorizePendingRecoveryKit(kPassword));
    EXPECT_TRUE(store->recoveryKitAuthorized());
}

TEST_F(StoreTest, LocalWindowsHelloNeedsAnEnrolmentForThisIdentity)
{
    createIdentity();
    const QString biometric = QStringLiteral("Biometric unlock is not available for this identity.");
    run(store->lock());
    EXPECT_EQ(failureOf(store->unlockWithHello()), biometric);

    db().execute("INSERT INTO local_unlock VALUES (1, ?)",
                 {jsonEncode(JsonObject{{"credentialId", "c1"}, {"publicIdentity", "someone else"}})});
    reopen();
    EXPECT_TRUE(store->localUnlock());
    EXPECT_FALSE(store->localHelloEnabled());
    EXPECT_EQ(failureOf(store->unlockWithHello()), biometric);
    EXPECT_EQ(store->lockState(), State::Locked);
}

TEST_F(StoreTest, WindowsHelloUnlockWithoutTheDesktopHostFailsAndLocks)
{
    createIdentity();
    const QString identity = store->identityId();
    run(store->lock());
    db().execute("INSERT INTO local_unlock VALUES (1, ?)",
                 {jsonEncode(JsonObject{{"credentialId", "c1"}, {"publicIdentity", identity}, {"protectedKey", "AAAA"}})});
    reopen();
    ASSERT_TRUE(store->localHelloEnabled());
    channel.replies.insert(QStringLiteral("windowHandle"), ChannelReply::success(0));
    nativeOps.clear();
    EXPECT_EQ(failureOf(store->unlockWithHello()), QStringLiteral("Windows Hello requires the desktop app."));
    EXPECT_EQ(store->lockState(), State::Locked);
    EXPECT_FALSE(store->helloBusy());
    EXPECT_EQ(nativeOps, QStringList{QStringLiteral("lock")});  // no native Windows Hello request
}

TEST_F(StoreTest, EnrolmentRefusedByThePlatformStoresNothing)
{
    createIdentity();
    channel.replies.insert(QStringLiteral("windowHandle"), ChannelReply::success(qint64(4242)));
    // This platform has no authenticator: the library refuses the enrolment.
    EXPECT_FALSE(failureOf(store->enableLocalHello(kPassword)).isEmpty());
    EXPECT_FALSE(store->helloBusy());
    EXPECT_FALSE(store->localUnlock());
    EXPECT_FALSE(db().queryText("SELECT id FROM local_unlock"));
    EXPECT_EQ(store->lockState(), State::Unlocked);
    ASSERT_FALSE(channel.calls.isEmpty());
    EXPECT_EQ(channel.calls.first(), QStringLiteral("windowHandle"));
}

TEST_F(StoreTest, DisablingLocalHelloDeletesThePayload)
{
    createIdentity();
    db().execute("INSERT INTO local_unlock VALUES (1, ?)",
                 {jsonEncode(JsonObject{{"credentialId", "c1"}, {"publicIdentity", store->identityId()}})});
    reopen();
    run(store->unlock(kPassword));
    run(store->disableLocalHello());
    EXPECT_FALSE(store->localUnlock());
    EXPECT_FALSE(db().queryText("SELECT id FROM local_unlock"));
    run(store->disableLocalHello());  // nothing left: nothing happens
}

}  // namespace
}  // namespace quorvane::test
