// The local database and the vault's load and save, on a real SQLite file with the real library.
#include "tests/store/store_fixture.h"

#include <QDirIterator>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace quorvane::test {
namespace {

using State = VaultStore::LockState;

TEST_F(StoreTest, FirstStartCreatesTheFourTablesAndTouchesNothingElse)
{
    QStringList tables;
    for (const QStringList& row : db().query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))
        tables.append(row.value(0));
    EXPECT_EQ(tables, (QStringList{"identity", "local_unlock", "objects", "remote_states"}));
    EXPECT_EQ(db().queryText("PRAGMA journal_mode"), QStringLiteral("wal"));
    EXPECT_EQ(store->lockState(), State::NoIdentity);
    EXPECT_EQ(store->identity(), nullptr);
    EXPECT_FALSE(store->localUnlock());
    EXPECT_TRUE(nativeOps.isEmpty());
}

TEST_F(StoreTest, StartWithAnIdentityRowStaysLockedAndDecryptsNothing)
{
    createIdentity();
    restart();
    nativeOps.clear();
    ASSERT_NE(store->identity(), nullptr);
    EXPECT_EQ(store->lockState(), State::Locked);
    EXPECT_TRUE(store->records.isEmpty());
    EXPECT_TRUE(nativeOps.isEmpty());
}

TEST_F(StoreTest, StartUpCreatesMissingFoldersAndNeedsNoSecurityLibrary)
{
    TempDataDir noLibrary;
    const QString nested = folder.file(QStringLiteral("Company/Product"));
    auto bare = openStore(nested, noLibrary.path());
    EXPECT_EQ(bare->lockState(), State::NoIdentity);
    EXPECT_TRUE(QFile::exists(QDir(nested).filePath(QStringLiteral("quorvane.db"))));
}

#ifdef Q_OS_UNIX
// Other users of the machine must not read the vault, its log or its index: the folder is the
// owner's alone, and so is every database file, also one left readable by an earlier version.
TEST_F(StoreTest, TheDataFolderAndTheDatabaseFilesAreTheOwnersAlone)
{
    const QString nested = folder.file(QStringLiteral("Company/Product"));
    ASSERT_TRUE(QDir().mkpath(nested));
    QFile::setPermissions(nested, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ReadOther | QFileDevice::ExeOther);
    store.reset();
    store = openStore(nested);
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("Mail"));
    run(store->persist());

    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Owner, group and others; the "user" bits only repeat the owner's for the current user.
    const auto everyBit = QFileDevice::Permissions(0x7077);
    EXPECT_EQ(QFile::permissions(nested) & everyBit, ownerOnly | QFileDevice::ExeOwner);
    for (const char* name : {"quorvane.db", "quorvane.db-wal", "quorvane.db-shm", "quorvane.lock"}) {
        SCOPED_TRACE(name);
        const QString path = QDir(nested).filePath(QLatin1String(name));
        ASSERT_TRUE(QFile::exists(path));
        EXPECT_EQ(QFile::permissions(path) & everyBit, ownerOnly);
    }
}

// Every folder the start makes is the owner's alone, however open the umask: a parent left
// writable by all would let another user move the vault's folder aside and put their own there.
TEST_F(StoreTest, EveryFolderTheStartMakesIsTheOwnersAloneUnderAnOpenUmask)
{
    const mode_t previous = ::umask(0);
    store.reset();
    const QString nested = folder.file(QStringLiteral("Roaming/Company/Product"));
    try {
        store = openStore(nested);
    } catch (...) {
        ::umask(previous);
        throw;
    }
    ::umask(previous);
    const auto everyBit = QFileDevice::Permissions(0x7077);
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    for (const char* made : {"Roaming", "Roaming/Company", "Roaming/Company/Product"}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(QFile::permissions(folder.file(QLatin1String(made))) & everyBit, ownerOnly);
    }
    EXPECT_EQ(store->lockState(), State::NoIdentity);
}

// A lock file planted as a link is never followed: the start would create and lock a file
// wherever it points, outside the folder that is the owner's alone.
TEST_F(StoreTest, ALockFileThatIsALinkIsRefusedAndNothingIsCreatedWhereItPoints)
{
    const QString planted = folder.file(QStringLiteral("Company/Product"));
    ASSERT_TRUE(QDir().mkpath(planted));
    const QString target = folder.file(QStringLiteral("elsewhere.lock"));
    const QString lockFile = QDir(planted).filePath(QStringLiteral("quorvane.lock"));
    ASSERT_TRUE(QFile::link(target, lockFile));
    try {
        openStore(planted);
        ADD_FAILURE() << "the store opened through the link";
    } catch (const StateError& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("Cannot open the lock file ") + lockFile);
    }
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_FALSE(QFile::exists(QDir(planted).filePath(QStringLiteral("quorvane.db"))));
}

// A data folder path that names a file is refused before the start touches anything: the file
// keeps its mode and its contents.
TEST_F(StoreTest, ADataFolderPathThatIsAFileIsRefusedAndTheFileIsLeftAsItWas)
{
    const QString file = folder.file(QStringLiteral("Product"));
    {
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::WriteOnly));
        written.write("not a folder");
    }
    const auto mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    ASSERT_TRUE(QFile::setPermissions(file, mode));
    const auto everyBit = QFileDevice::Permissions(0x7077);
    try {
        openStore(file);
        ADD_FAILURE() << "the store opened";
    } catch (const StateError& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("Cannot create the data folder ") + file);
    }
    EXPECT_EQ(QFile::permissions(file) & everyBit, mode);
    QFile read(file);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), QByteArray("not a folder"));
}
#endif

TEST_F(StoreTest, CreateLockUnlockBringsTheRecordsBack)
{
    const QString recoveryKey = createIdentity();
    EXPECT_FALSE(recoveryKey.isEmpty());
    EXPECT_EQ(store->pendingRecoveryKit(), recoveryKey);
    EXPECT_TRUE(store->recoveryKitAuthorized());
    EXPECT_TRUE(store->accountSecretStorageKey().startsWith(QStringLiteral("zr.accountSecret.")));
    EXPECT_EQ(store->accountSecretStorageKey().size(), QStringLiteral("zr.accountSecret.").size() + 32);
    EXPECT_FALSE(store->identity()->contains(QStringLiteral("secret")));
    EXPECT_FALSE(store->identity()->contains(QStringLiteral("recoveryKey")));

    addRecord(QStringLiteral("r1"), QStringLiteral("Mail"));
    addRecord(QStringLiteral("r2"), QStringLiteral("Bank"));
    store->name = QStringLiteral("Robin V.");
    store->lockMinutes = 12;
    run(store->persist());

    restart();
    run(store->unlock(kPassword));
    EXPECT_EQ(store->lockState(), State::Unlocked);
    EXPECT_EQ(recordTitles(), (QStringList{"Bank", "Mail"}));
    EXPECT_EQ(store->name, QStringLiteral("Robin V."));
    EXPECT_EQ(store->lockMinutes, 12);
    EXPECT_EQ(store->pendingRecoveryKit(), recoveryKey);  // travels sealed in the metadata
    ASSERT_FALSE(store->servers.isEmpty());
    EXPECT_EQ(store->servers.first().id, QLatin1String(kPublicServerId));
}

TEST_F(StoreTest, LockDropsThePlaintextAndKeepsTheSettings)
{
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("Mail"));
    store->dark = false;
    run(store->persist());
    run(store->lock());
    EXPECT_EQ(store->lockState(), State::Locked);
    EXPECT_TRUE(store->records.isEmpty());
    EXPECT_TRUE(store->servers.isEmpty());
    EXPECT_FALSE(store->pendingRecoveryKit());
    EXPECT_FALSE(store->dark);
    EXPECT_EQ(nativeOps.last(), QStringLiteral("lock"));
}

// Failures of an unlock: each leaves the store locked, without plaintext, with its own sentence.
struct UnlockFailure {
    const char* name;
    QString password;
    std::function<void(StoreTest&)> damage;
    QString message;
};

const QString kDamaged = QStringLiteral("The local vault metadata is damaged. Restore an encrypted backup.");

// Seals `metadata` as the library would for the metadata row and stores it there.
void plantMetadata(StoreTest& t, const JsonObject& metadata);

const UnlockFailure kUnlockFailures[] = {
    {"WrongPassword", kOtherPassword, [](StoreTest&) {}, QStringLiteral("The master password is not correct.")},
    {"DeviceSecretDeleted", kPassword,
     [](StoreTest& t) { run(t.store->keyStore().remove(t.store->accountSecretStorageKey())); },
     QStringLiteral("Device secret is missing. Restore your identity backup with the recovery key.")},
    {"NoMetadataRow", kPassword, [](StoreTest& t) { t.db().execute("DELETE FROM objects WHERE id=?", {"metadata"}); },
     QStringLiteral("The local vault metadata is missing. Restore an encrypted backup.")},
    {"MetadataNotJson", kPassword,
     [](StoreTest& t) { t.db().execute("UPDATE objects SET envelope=? WHERE id=?", {"{not json", "metadata"}); }, kDamaged},
    {"MetadataSealedForAnotherRow", kPassword,
     [](StoreTest& t) {
         t.db().execute("UPDATE objects SET envelope=(SELECT envelope FROM objects WHERE id=?) WHERE id=?",
                        {"local/r1", "metadata"});
     },
     kDamaged},
    {"MetadataLockMinutesZero", kPassword,
     [](StoreTest& t) {
         plantMetadata(t, JsonObject{{"name", "Robin"}, {"groups", JsonArray{}}, {"servers", JsonArray{}}, {"lockMinutes", 0}});
     },
     kDamaged},
    // The identity is judged before the device secret, which the key store still holds here.
    {"IdentityRowAnEmptyObject", kPassword,
     [](StoreTest& t) {
         t.db().execute("UPDATE identity SET payload=? WHERE id=1", {"{}"});
         t.reopen();
         // The key a payload without a key name reads: absent, as on a device that never had it.
         run(t.store->keyStore().remove(t.store->accountSecretStorageKey()));
     },
     QStringLiteral("The stored identity is damaged or not in a known format.")},
    // The public identity is plain text beside the sealed key; one that the key does not derive
    // (here a well-formed one of other keys) must not open, or the devices page would show it.
    {"PublicIdentityNotTheSealedKeys", kPassword,
     [](StoreTest& t) {
         JsonObject identity = *t.store->identity();
         identity.insert(QStringLiteral("publicIdentity"), QString::fromLatin1(QByteArray(64, '\x5a').toBase64()));
         t.db().execute("UPDATE identity SET payload=? WHERE id=1", {jsonEncode(identity)});
         t.reopen();
     },
     QStringLiteral("The stored identity is damaged or not in a known format.")},
    // Too large for any object of this vault: hidden without being read (it would open), which
    // for the metadata makes the vault unloadable.
    {"MetadataLargerThanABackup", kPassword,
     [](StoreTest& t) {
         t.db().execute("UPDATE objects SET envelope=envelope||? WHERE id=?", {QString(kBackupMaxBytes, QLatin1Char(' ')), "metadata"});
     },
     kDamaged},
    {"MetadataDarkNotBoolean", kPassword,
     [](StoreTest& t) {
         plantMetadata(t, JsonObject{{"name", "Robin"}, {"groups", JsonArray{}}, {"servers", JsonArray{}}, {"dark", "yes"}});
     },
     kDamaged},
};

class UnlockFailureTest : public StoreTest, public ::testing::WithParamInterface<UnlockFailure> {};

void plantMetadata(StoreTest& t, const JsonObject& metadata)
{
    // The store is locked here; open a throw-away session of the same identity to seal with.
    run(t.store->unlock(kPassword));
    JsonObject request{{"op", "seal"}, {"context", "metadata"}, {"plaintext", strictJsonEncode(metadata)}};
    const JsonObject sealed = run(t.store->security().call(request));
    run(t.store->lock());
    t.db().execute("UPDATE objects SET envelope=? WHERE id=?", {jsonEncode(sealed), "metadata"});
}

TEST_P(UnlockFailureTest, LeavesTheStoreLockedWithItsSentence)
{
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("Mail"));
    run(store->persist());
    run(store->lock());
    GetParam().damage(*this);

    EXPECT_EQ(failureOf(store->unlock(GetParam().password)), GetParam().message);
    EXPECT_EQ(store->lockState(), State::Locked);
    EXPECT_FALSE(store->busy());
    EXPECT_TRUE(store->records.isEmpty());
    EXPECT_EQ(nativeOps.last(), QStringLiteral("lock"));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnlockFailureTest, ::testing::ValuesIn(kUnlockFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The load opens rows ahead of the one it applies. When the metadata turns out damaged, the opens
// already sent must have ended before the unlock reports its failure: none may be left waiting
// on the worker with a decrypted record in its reply.
TEST_F(StoreTest, FailedLoadSeesEveryOpenItSentToItsEnd)
{
    createIdentity();
    for (int i = 0; i < 40; ++i)
        addRecord(QStringLiteral("r%1").arg(i), QStringLiteral("Record %1").arg(i));
    run(store->persist());
    run(store->lock());
    db().execute("UPDATE objects SET envelope=? WHERE id=?", {"{not json", "metadata"});

    int sent = 0;
    int answered = 0;
    store->security().setRequestHook([&](SecurityCore::NativeStage stage, const QString& op) {
        if (op != QLatin1String("open"))
            return;
        sent += stage == SecurityCore::NativeStage::SentToWorker;
        answered += stage == SecurityCore::NativeStage::WorkerReplied;
    });
    EXPECT_EQ(failureOf(store->unlock(kPassword)), kDamaged);
    EXPECT_GT(sent, 0);
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(store->lockState(), State::Locked);
}

TEST_F(StoreTest, IdentityWithoutStorageKeyReadsTheLegacyKeyStoreEntry)
{
    createIdentity();
    const QString secretKey = store->accountSecretStorageKey();
    const std::optional<QString> secret = run(store->keyStore().read(secretKey));
    ASSERT_TRUE(secret);
    JsonObject identity = *store->identity();
    identity.remove(QStringLiteral("accountSecretStorageKey"));
    run(store->lock());
    db().execute("UPDATE identity SET payload=? WHERE id=1", {jsonEncode(identity)});
    run(store->keyStore().write(QStringLiteral("zr.accountSecret"), *secret));

    reopen();
    EXPECT_EQ(store->accountSecretStorageKey(), QStringLiteral("zr.accountSecret"));
    run(store->unlock(kPassword));
    EXPECT_EQ(store->lockState(), State::Unlocked);
    run(store->keyStore().remove(QStringLiteral("zr.accountSecret")));
}

TEST_F(StoreTest, UnreadableRowsAreQuarantinedAndWrittenBackByteForByte)
{
    createIdentity();
    addRecord(QStringLiteral("good"), QStringLiteral("Readable"));
    addRecord(QStringLiteral("bad"), QStringLiteral("Broken"));
    addRecord(QStringLiteral("moved"), QStringLiteral("Moved"));
    run(store->persist());
    // Rows that open under their own id, sealed as only a holder of the vault key could, but that
    // hold no record of that id: the record "moved", and a list.
    const auto sealedUnder = [&](const QString& rowId, const QString& plaintext) {
        return jsonEncode(run(store->security().call(JsonObject{{"op", "seal"}, {"context", rowId}, {"plaintext", plaintext}})));
    };
    const QString movedRecord = run(store->security().call(JsonObject{{"op", "open"}, {"context", "local/moved"},
                                        {"envelope", strictJsonDecode(objectRows().value(QStringLiteral("local/moved")))}}))
                                    .value(QStringLiteral("plaintext"))
                                    .toText();
    const QString misfiled = sealedUnder(QStringLiteral("local/misfiled"), movedRecord);
    const QString listed = sealedUnder(QStringLiteral("local/listed"), QStringLiteral("[\"Listed\"]"));
    run(store->lock());
    const QString garbage = QStringLiteral("{\"version\":1,\"key\":\"truncated");
    db().execute("UPDATE objects SET envelope=? WHERE id=?", {garbage, "local/bad"});
    // The envelope of another row: the row id is part of what it was sealed under, so it does
    // not open here.
    db().execute("INSERT INTO objects VALUES (?, (SELECT envelope FROM objects WHERE id=?))", {"local/elsewhere", "local/moved"});
    const QString copied = objectRows().value(QStringLiteral("local/elsewhere"));
    db().execute("INSERT INTO objects VALUES (?, ?)", {"local/misfiled", misfiled});
    db().execute("INSERT INTO objects VALUES (?, ?)", {"local/listed", listed});

    run(store->unlock(kPassword));
    EXPECT_EQ(recordTitles(), (QStringList{"Moved", "Readable"}));
    EXPECT_EQ(store->quarantinedObjectCount(), 4);
    EXPECT_EQ(store->loadNotices(), QStringList(4, QStringLiteral("An unreadable local record was hidden. Its encrypted data is preserved.")));

    store->records.first().title = QStringLiteral("Readable, edited");
    run(store->persist());
    const auto rows = objectRows();
    EXPECT_EQ(rows.value(QStringLiteral("local/bad")), garbage);
    EXPECT_EQ(rows.value(QStringLiteral("local/elsewhere")), copied);
    EXPECT_EQ(rows.value(QStringLiteral("local/misfiled")), misfiled);
    EXPECT_EQ(rows.value(QStringLiteral("local/listed")), listed);
}

TEST_F(StoreTest, ARowWithoutAnIdIsHiddenAndLeftAsItIs)
{
    createIdentity();
    addRecord(QStringLiteral("good"), QStringLiteral("Readable"));
    run(store->persist());
    run(store->lock());
    db().execute("INSERT INTO objects VALUES (NULL, (SELECT envelope FROM objects WHERE id=?))", {"local/good"});

    run(store->unlock(kPassword));
    EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Readable")});
    EXPECT_EQ(store->loadNotices().size(), 1);
    store->records.first().title = QStringLiteral("Readable, edited");
    run(store->persist());
    run(store->persist());
    EXPECT_EQ(db().queryText("SELECT COUNT(*) FROM objects WHERE id IS NULL"), QStringLiteral("1"));
    EXPECT_EQ(db().queryText("SELECT COUNT(*) FROM objects WHERE id=''"), QStringLiteral("0"));
}

TEST_F(StoreTest, ARecordRowLargerThanABackupIsHiddenUnreadAndKeptAsItIs)
{
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("Mail"));
    addRecord(QStringLiteral("huge"), QStringLiteral("Padded"));
    run(store->persist());
    run(store->lock());
    // A sealed record that would open, made larger than any backup by white space after it.
    db().execute("UPDATE objects SET envelope=envelope||? WHERE id='local/huge'", {QString(kBackupMaxBytes, QLatin1Char(' '))});
    const QString hugeLength = db().queryText("SELECT length(envelope) FROM objects WHERE id='local/huge'").value_or(QString());
    const qsizetype rows = db().query("SELECT id FROM objects").size();

    nativeOps.clear();
    run(store->unlock(kPassword));
    EXPECT_EQ(recordTitles(), QStringList{"Mail"});
    EXPECT_EQ(store->quarantinedObjectCount(), 1);
    EXPECT_EQ(store->loadNotices().size(), 1);
    EXPECT_EQ(nativeOps.count(QStringLiteral("open")), rows - 1) << "the large row was never sent to be opened";

    addRecord(QStringLiteral("r2"), QStringLiteral("Bank"));
    run(store->persist());
    EXPECT_EQ(db().queryText("SELECT length(envelope) FROM objects WHERE id='local/huge'"), hugeLength);
    EXPECT_EQ(failureOf(store->backup()), QStringLiteral("This backup exceeds the supported 32 MiB limit."));
    lockAndUnlock();
    EXPECT_EQ(recordTitles(), (QStringList{"Bank", "Mail"}));
    EXPECT_EQ(store->quarantinedObjectCount(), 1);
}

TEST_F(StoreTest, AMissingIdentityOrDamagedTablesSaySoInsteadOfBlamingTheDeviceSecret)
{
    // No identity at all: an empty database, or one whose identity row was deleted.
    EXPECT_EQ(failureOf(store->unlock(kPassword)), QStringLiteral("There is no identity on this device."));
    createIdentity();
    run(store->lock());
    const QString secretKey = store->accountSecretStorageKey();
    db().execute("DELETE FROM identity");
    reopen();
    EXPECT_EQ(failureOf(store->unlock(kPassword)), QStringLiteral("There is no identity on this device."));
    EXPECT_TRUE(run(store->keyStore().read(secretKey)).has_value()) << "the device secret was never the fault";

    // Tables renamed into each other: the start-up refuses the file as damaged, in its own words.
    store.reset();
    db().execute("ALTER TABLE objects RENAME TO swapped");
    db().execute("ALTER TABLE remote_states RENAME TO objects");
    db().execute("ALTER TABLE swapped RENAME TO remote_states");
    try {
        openStore();
        ADD_FAILURE() << "a database with swapped tables opened";
    } catch (const QuorvaneError& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("The local database is damaged: its tables are not those of a vault."));
    }
}

// A damaged page can hide the identity row from SQLite's lookup without any error: the start
// must then refuse the file rather than offer to create a new identity over the old vault.
TEST_F(StoreTest, AnIdentityRowHiddenByADamagedPageFailsTheStart)
{
    createIdentity();
    store.reset();
    const int rootPage = db().queryText("SELECT rootpage FROM sqlite_master WHERE name='identity'")->toInt();
    const int pageSize = db().queryText("PRAGMA page_size")->toInt();
    db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_GT(rootPage, 1);
    {
        // The first cell pointer of the table's only page, which follows its eight-byte header,
        // now points past the end of the page.
        QFile file(folder.file(QStringLiteral("quorvane.db")));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(qint64(rootPage - 1) * pageSize + 8));
        ASSERT_EQ(file.write(QByteArray(2, char(0xFF))), 2);
    }
    try {
        openStore();
        ADD_FAILURE() << "the start offered a new identity over a damaged vault";
    } catch (const QuorvaneError& failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("The local database is damaged: its file fails SQLite's own check."));
    }
}

// An identity row that cannot be read is still this device's identity: the start goes on, locked,
// so that the user is told the identity is damaged and can restore it; it never offers to
// create a new identity over it, never blames the device secret and never rewrites the row.
TEST_F(StoreTest, AnUnreadableIdentityRowStartsLockedAndUnlocksToTheDamagedSentence)
{
    struct Case {
        const char* name;
        QString payload;
    };
    const Case cases[] = {
        {"garbage after the brace", QStringLiteral("{1x: garbage")},
        {"cut short", QStringLiteral("{\"publicIdentity\":\"abc")},
        {"a list", QStringLiteral("[]")},
        {"a text", QStringLiteral("\"identity\"")},
        {"nested past the limit", QString(70, QLatin1Char('[')) + QString(70, QLatin1Char(']'))},
    };
    createIdentity();
    run(store->lock());
    const QString secretKey = store->accountSecretStorageKey();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db().execute("UPDATE identity SET payload=? WHERE id=1", {c.payload});
        reopen();
        EXPECT_EQ(store->lockState(), State::Locked);
        EXPECT_FALSE(store->localHelloEnabled());
        nativeOps.clear();
        EXPECT_EQ(failureOf(store->unlock(kPassword)), QStringLiteral("The stored identity is damaged or not in a known format."));
        EXPECT_EQ(nativeOps, QStringList{QStringLiteral("lock")}) << "the password was never sent";
        EXPECT_EQ(failureOf(store->create(QStringLiteral("Robin"), kPassword, PersonalHosting())),
                  QStringLiteral("An identity already exists. Use restore to replace it."));
        EXPECT_EQ(db().queryText("SELECT payload FROM identity WHERE id=1"), c.payload);
        EXPECT_TRUE(run(store->keyStore().read(secretKey)).has_value());
    }
}

// The Windows Hello enrolment only spares the password: a row of it that cannot be read must not
// keep the vault from starting. The password unlocks, Windows Hello is off, and the row stays as
// it is until a new enrolment replaces it.
TEST_F(StoreTest, AnUnreadableLocalUnlockRowStartsWithWindowsHelloOffAndThePasswordUnlocks)
{
    const struct {
        const char* name;
        QString payload;
    } cases[] = {
        {"garbage", QStringLiteral("\u0001\u0002garbage")},
        {"cut short", QStringLiteral("{\"credentialId\":\"0a1b")},
        {"a list", QStringLiteral("[{\"credentialId\":\"0a1b\"}]")},
        {"nested past the limit", QString(70, QLatin1Char('[')) + QString(70, QLatin1Char(']'))},
    };
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("Mail"));
    run(store->persist());
    run(store->lock());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db().execute("INSERT OR REPLACE INTO local_unlock VALUES (1, ?)", {c.payload});
        reopen();
        EXPECT_EQ(store->lockState(), State::Locked);
        EXPECT_FALSE(store->localHelloEnabled());
        run(store->unlock(kPassword));
        EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mail")});
        run(store->lock());
        EXPECT_EQ(db().queryText("SELECT payload FROM local_unlock WHERE id=1"), c.payload);
    }
}

TEST_F(StoreTest, AnIdentityWithoutItsWrappedKeyReadsAsDamaged)
{
    createIdentity();
    run(store->lock());
    JsonObject identity = *store->identity();
    identity.remove(QStringLiteral("identity"));
    db().execute("UPDATE identity SET payload=? WHERE id=1", {jsonEncode(identity)});
    reopen();
    EXPECT_EQ(failureOf(store->unlock(kPassword)), QStringLiteral("The stored identity is damaged or not in a known format."));
    EXPECT_EQ(store->lockState(), State::Locked);
}

TEST_F(StoreTest, ForeignRecordsStaySealedAndSurviveSaves)
{
    createIdentity();
    VaultRecord foreign(QStringLiteral("f1"), QStringLiteral("Team secret"));
    foreign.server = QStringLiteral("https://team.example/org1");
    JsonObject request{{"op", "seal"}, {"context", "https://team.example/org1/f1"}, {"plaintext", strictJsonEncode(foreign.toJson())}};
    const QString envelope = jsonEncode(run(store->security().call(request)));
    db().execute("INSERT INTO objects VALUES (?,?)", {"https://team.example/org1/f1", envelope});
    lockAndUnlock();

    EXPECT_TRUE(store->records.isEmpty());
    EXPECT_EQ(store->foreignEnvelopes().value(QStringLiteral("https://team.example/org1/f1")), envelope);
    EXPECT_EQ(store->quarantinedObjectCount(), 0);
    addRecord(QStringLiteral("r1"), QStringLiteral("Mail"));
    run(store->persist());
    EXPECT_EQ(objectRows().value(QStringLiteral("https://team.example/org1/f1")), envelope);
}

TEST_F(StoreTest, ForeignGroupsAreWrittenBackAfterTheLocalOnes)
{
    createIdentity();
    store->foreignGroups.append(VaultGroup(QStringLiteral("g-team"), QStringLiteral("Team"), QStringLiteral("https://team.example/org1")));
    store->groups.append(VaultGroup(QStringLiteral("g-local"), QStringLiteral("Mine"), QStringLiteral("local")));
    store->groups.append(VaultGroup(QStringLiteral("g-loaded"), QStringLiteral("Loaded org group"), QStringLiteral("https://team.example/org2")));
    run(store->persist());
    lockAndUnlock();
    ASSERT_EQ(store->groups.size(), 1);
    EXPECT_EQ(store->groups.first().id, QStringLiteral("g-local"));
    ASSERT_EQ(store->foreignGroups.size(), 1);
    EXPECT_EQ(store->foreignGroups.first().id, QStringLiteral("g-team"));
}

TEST_F(StoreTest, PersistResealsOnlyWhatChanged)
{
    createIdentity();
    for (int i = 0; i < 5; ++i)
        addRecord(QStringLiteral("r%1").arg(i), QStringLiteral("Record %1").arg(i));
    run(store->persist());
    const auto before = objectRows();

    nativeOps.clear();
    store->records[2].notes = QStringLiteral("changed");
    run(store->persist());
    EXPECT_EQ(nativeOps.count(QStringLiteral("seal")), 1);
    const auto after = objectRows();
    for (const QString& id : before.keys())
        EXPECT_EQ(after.value(id) == before.value(id), id != QLatin1String("local/r2")) << id.toStdString();

    nativeOps.clear();
    run(store->persist());
    EXPECT_EQ(nativeOps.count(QStringLiteral("seal")), 0);
}

// A save encodes only the records that differ from its copy of the last save; whatever member of
// a record changes in place, that record (and no other) is sealed and written, and reads back as
// changed after a reload.
TEST_F(StoreTest, AnyInPlaceChangeOfARecordIsSavedAndReadBack)
{
    const std::vector<std::pair<const char*, std::function<void(VaultRecord&)>>> changes{
        {"password", [](VaultRecord& r) { r.password = QStringLiteral("another-secret"); }},
        {"field value", [](VaultRecord& r) { r.fields[0].value = QStringLiteral("4321"); }},
        {"field role", [](VaultRecord& r) { r.fields[0].role = QStringLiteral("pin"); }},
        {"field added", [](VaultRecord& r) { r.fields.append(CustomField(QStringLiteral("f2"), QStringLiteral("Note"), QStringLiteral("Text"), QStringLiteral("x"))); }},
        {"unknown key", [](VaultRecord& r) { r.extra.insert(QStringLiteral("vendor"), QStringLiteral("kept")); }},
        {"favourite", [](VaultRecord& r) { r.favorite = !r.favorite; }},
        {"notes", [](VaultRecord& r) { r.notes = QStringLiteral("noted"); }},
        {"updated", [](VaultRecord& r) { r.updated = Timestamp::parse(QStringLiteral("2030-01-02T03:04:05.125")); }},
    };
    createIdentity();
    for (int i = 0; i < 3; ++i) {
        VaultRecord& record = addRecord(QStringLiteral("r%1").arg(i), QStringLiteral("Record %1").arg(i));
        record.fields = {CustomField(QStringLiteral("f1"), QStringLiteral("PIN"), QStringLiteral("Password"), QStringLiteral("1234"))};
    }
    run(store->persist());
    auto second = [&]() -> VaultRecord& {
        for (VaultRecord& record : store->records)
            if (record.id == QLatin1String("r1"))
                return record;
        throw StateError(QStringLiteral("r1 is gone"));
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const auto before = objectRows();
        change(second());
        const QString expected = strictJsonEncode(second().toJson());
        nativeOps.clear();
        run(store->persist());
        EXPECT_EQ(nativeOps.count(QStringLiteral("seal")), 1);
        const auto after = objectRows();
        for (const QString& id : before.keys())
            EXPECT_EQ(after.value(id) == before.value(id), id != QLatin1String("local/r1")) << id.toStdString();
        lockAndUnlock();
        EXPECT_EQ(strictJsonEncode(second().toJson()), expected);
        nativeOps.clear();
        run(store->persist());
        EXPECT_EQ(nativeOps.count(QStringLiteral("seal")), 0);
    }
}

// A save that finds the record list untouched since the last one compares no record; whatever
// way the list changes after such a save (as a sync, the editor, an import or a restore change
// it), the next save still writes the change, and it reads back after a reload.
TEST_F(StoreTest, AChangeAfterASaveThatComparedNoRecordIsStillSaved)
{
    const auto titleOf = [](const VaultRecord& record) { return record.title; };
    const std::vector<std::pair<const char*, std::function<void(VaultStore&)>>> changes{
        {"in place",
         [](VaultStore& s) {
             for (VaultRecord& record : s.records)
                 if (record.id == QLatin1String("r1"))
                     record.title = QStringLiteral("Edited");
         }},
        {"appended", [](VaultStore& s) { s.records.append(VaultRecord(QStringLiteral("r9"), QStringLiteral("Edited"))); }},
        {"replaced whole",
         [](VaultStore& s) {
             QList<VaultRecord> copy = s.records;
             copy[1].title = QStringLiteral("Edited");
             s.records = copy;
         }},
        {"removed",
         [](VaultStore& s) { s.records.removeIf([](const VaultRecord& r) { return r.id == QLatin1String("r2"); }); }},
        {"through the editor's save",
         [](VaultStore& s) {
             VaultRecord copy = s.records.at(1);
             copy.title = QStringLiteral("Edited");
             run(s.saveRecord(std::move(copy)));
         }},
    };
    createIdentity();
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        store->records = {};
        for (int i = 0; i < 3; ++i)
            addRecord(QStringLiteral("r%1").arg(i), QStringLiteral("Record %1").arg(i));
        run(store->persist());
        nativeOps.clear();
        run(store->persist());
        ASSERT_EQ(nativeOps.count(QStringLiteral("seal")), 0);

        change(*store);
        QStringList expected;
        std::transform(store->records.cbegin(), store->records.cend(), std::back_inserter(expected), titleOf);
        expected.sort();
        run(store->persist());
        lockAndUnlock();
        EXPECT_EQ(recordTitles(), expected);
    }
}

// After a load the store keeps no plaintext, only what tells a changed row: the record that
// changed is resealed and written, no other; unknown keys of records and fields come back from
// disk exactly where they were, so an unchanged record re-encodes to the very text it was read
// from and costs no seal.
TEST_F(StoreTest, AfterALoadOnlyTheEditedRecordIsResealedAndUnknownKeysSurvive)
{
    const QString source = QString::fromUtf8(
        R"({"vendor":{"tag":"x","n":[1,2.5,null]},"id":"r-odd","notes":"n","title":"Odd",)"
        R"("server":"local","updated":"2024-05-01T09:30:00.125","fields":[{"legacy":true,"id":"f1",)"
        R"("name":"PIN","value":"1234","type":"password","strength":0.5,"role":null,"multiline":false}],)"
        R"("permissions":["owner"],"later":"kept","username":"","password":"","urls":"","group":null,)"
        R"("favorite":false,"recordType":"legacy","templateVersion":1})");
    createIdentity();
    store->records.append(VaultRecord::fromJson(strictJsonDecode(source).toObject()));
    for (int i = 0; i < 4; ++i)
        addRecord(QStringLiteral("r%1").arg(i), QStringLiteral("Record %1").arg(i));
    run(store->persist());
    lockAndUnlock();
    db().execute("CREATE TABLE write_log (id TEXT)");
    db().execute("CREATE TRIGGER log_writes AFTER INSERT ON objects BEGIN INSERT INTO write_log VALUES (NEW.id); END");
    auto writes = [&] {
        QStringList ids;
        for (const QStringList& row : db().query("SELECT id FROM write_log"))
            ids.append(row.value(0));
        db().execute("DELETE FROM write_log");
        return ids;
    };
    auto odd = [&]() -> const VaultRecord& {
        for (const VaultRecord& record : store->records)
            if (record.id == QLatin1String("r-odd"))
                return record;
        throw StateError(QStringLiteral("r-odd is gone"));
    };
    EXPECT_EQ(strictJsonEncode(odd().toJson()), source);

    nativeOps.clear();
    run(store->persist());
    EXPECT_EQ(nativeOps.count(QStringLiteral("seal")), 0);
    EXPECT_EQ(writes(), QStringList());

    for (VaultRecord& record : store->records)
        if (record.id == QLatin1String("r2"))
            record.notes = QStringLiteral("edited");
    run(store->persist());
    EXPECT_EQ(nativeOps.count(QStringLiteral("seal")), 1);
    EXPECT_EQ(writes(), QStringList{QStringLiteral("local/r2")});

    lockAndUnlock();
    EXPECT_EQ(strictJsonEncode(odd().toJson()), source);
    nativeOps.clear();
    run(store->persist());
    EXPECT_EQ(nativeOps.count(QStringLiteral("seal")), 0);
    EXPECT_EQ(writes(), QStringList());
}

TEST_F(StoreTest, DeletedRecordsLoseTheirRows)
{
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("Keep"));
    addRecord(QStringLiteral("r2"), QStringLiteral("Drop"));
    run(store->persist());
    store->records.removeLast();
    run(store->persist());
    // A later save that changes nothing writes from its copies of the records: none of the
    // removed one is left among them to bring its row back.
    run(store->persist());
    const auto rows = objectRows();
    EXPECT_TRUE(rows.contains(QStringLiteral("local/r1")));
    EXPECT_FALSE(rows.contains(QStringLiteral("local/r2")));

    // Saves that keep every row know the table's rows without reading them back; each removal
    // after them, in the same session or after a load, still deletes its row.
    for (const bool reload : {false, true}) {
        addRecord(QStringLiteral("r3"), QStringLiteral("Later"));
        run(store->persist());
        run(store->persist());
        if (reload)
            lockAndUnlock();
        run(store->persist());
        ASSERT_TRUE(objectRows().contains(QStringLiteral("local/r3"))) << "reload " << reload;
        store->records.removeIf([](const VaultRecord& record) { return record.id == QLatin1String("r3"); });
        run(store->persist());
        EXPECT_FALSE(objectRows().contains(QStringLiteral("local/r3"))) << "reload " << reload;
        EXPECT_TRUE(objectRows().contains(QStringLiteral("local/r1"))) << "reload " << reload;
    }
}

TEST_F(StoreTest, TwoQuickSavesAreWrittenInCallOrder)
{
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("First"));
    run(store->persist());
    db().execute("CREATE TABLE write_log (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT, envelope TEXT)");
    db().execute("CREATE TRIGGER log_writes AFTER INSERT ON objects BEGIN "
                 "INSERT INTO write_log (id, envelope) VALUES (NEW.id, NEW.envelope); END");

    store->records.first().title = QStringLiteral("Second");
    QCoro::Task<> first = store->persist();
    store->records.first().title = QStringLiteral("Third");
    QCoro::Task<> second = store->persist();
    run(std::move(second));
    run(std::move(first));

    const QList<QStringList> written = db().query("SELECT envelope FROM write_log WHERE id=? ORDER BY n", {"local/r1"});
    ASSERT_EQ(written.size(), 2);  // one write per save, the second one last
    EXPECT_NE(written[0].value(0), written[1].value(0));
    EXPECT_EQ(written[1].value(0), objectRows().value(QStringLiteral("local/r1")));
    lockAndUnlock();
    EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Third")});
}

TEST_F(StoreTest, SaveQueuedBeforeALockFailsAndWritesNothing)
{
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("Before"));
    run(store->persist());
    const auto before = objectRows();

    store->records.first().title = QStringLiteral("After");
    QCoro::Task<> save = store->persist();
    QCoro::Task<> locking = store->lock();
    EXPECT_EQ(failureOf(std::move(save)), QStringLiteral("Identity changed during save"));
    run(std::move(locking));
    EXPECT_EQ(objectRows(), before);
    EXPECT_EQ(failureOf(store->persist()), QStringLiteral("Identity is locked"));
}

TEST_F(StoreTest, FailingStatementRollsBackAndTheRetryWritesTheSameRows)
{
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("One"));
    run(store->persist());
    const auto before = objectRows();

    db().execute("CREATE TRIGGER full_disk BEFORE INSERT ON objects WHEN NEW.id = 'local/r2' "
                 "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    addRecord(QStringLiteral("r2"), QStringLiteral("Two"));
    store->records.first().title = QStringLiteral("One, edited");
    EXPECT_EQ(failureOf(store->persist()), QStringLiteral("database or disk is full"));
    EXPECT_EQ(objectRows(), before);

    db().execute("DROP TRIGGER full_disk");
    nativeOps.clear();
    run(store->persist());
    EXPECT_EQ(nativeOps.count(QStringLiteral("seal")), 2);  // both records again
    lockAndUnlock();
    EXPECT_EQ(recordTitles(), (QStringList{"One, edited", "Two"}));
}

// A save that failed while sealing had already compared the records: the next one, with nothing
// changed since, still seals and writes the edit instead of taking the rows as the last save left
// them.
TEST_F(StoreTest, AnEditWhoseSealFailedIsWrittenByTheNextSave)
{
    createIdentity();
    addRecord(QStringLiteral("r1"), QStringLiteral("One"));
    addRecord(QStringLiteral("r2"), QStringLiteral("Two"));
    run(store->persist());
    run(store->persist());

    store->records.first().title = QStringLiteral("One, edited");
    store->security().setRequestHook([](SecurityCore::NativeStage stage, const QString& op) {
        if (stage == SecurityCore::NativeStage::WorkerReplied && op == QLatin1String("seal"))
            throw StateError(QStringLiteral("seal refused"));
    });
    EXPECT_EQ(failureOf(store->persist()), QStringLiteral("seal refused"));
    store->security().setRequestHook({});

    run(store->persist());
    run(store->persist());
    lockAndUnlock();
    EXPECT_EQ(recordTitles(), (QStringList{"One, edited", "Two"}));
}

TEST_F(StoreTest, OnlyTheNewestHundredActivityEntriesAreStored)
{
    createIdentity();
    for (int i = 0; i < 150; ++i)
        store->event(QStringLiteral("entry %1").arg(i));
    run(store->persist());
    EXPECT_EQ(store->activity.size(), 150);
    lockAndUnlock();
    ASSERT_EQ(store->activity.size(), 100);
    EXPECT_EQ(store->activity.first().value(QStringLiteral("message")), JsonValue(QStringLiteral("entry 149")));
    EXPECT_EQ(store->activity.last().value(QStringLiteral("message")), JsonValue(QStringLiteral("entry 50")));
}

TEST_F(StoreTest, PersonalDeletionsAreStoredSorted)
{
    createIdentity();
    store->personalDeletions = {QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b")};
    run(store->persist());
    lockAndUnlock();
    EXPECT_EQ(std::vector<QString>(store->personalDeletions.begin(), store->personalDeletions.end()),
              (std::vector<QString>{"a", "b", "c"}));
}

TEST_F(StoreTest, NoPlaintextReachesTheDatabaseFiles)
{
    const QString masterPassword = QStringLiteral("plaintext-hunt master password");
    createIdentity(masterPassword);
    VaultRecord& record = addRecord(QStringLiteral("r1"), QStringLiteral("Plaintext-hunt title"),
                                    QStringLiteral("Plaintext-hunt password value"));
    record.username = QStringLiteral("plaintext-hunt-user@example.com");
    store->name = QStringLiteral("Plaintext-hunt display name");
    store->event(QStringLiteral("Plaintext-hunt activity"));
    run(store->persist());
    const QString recoveryKey = *store->pendingRecoveryKit();
    run(store->rememberWorkspace(QStringLiteral("local")));

    QByteArray bytes;  // the database, its write-ahead log and its index
    QDirIterator files(folder.path(), QDir::Files);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        bytes += file.readAll();
    }
    ASSERT_FALSE(bytes.isEmpty());
    for (const QString& secret : {masterPassword, record.title, record.password, record.username, record.notes,
                                  store->name, QStringLiteral("Plaintext-hunt activity"), recoveryKey}) {
        EXPECT_FALSE(bytes.contains(secret.toUtf8())) << secret.toStdString();
        EXPECT_FALSE(bytes.contains(QByteArray(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2)))
            << secret.toStdString();
    }
    EXPECT_FALSE(bytes.contains("Plaintext-hunt"));
}

// validateMetadata on its own: the rules that decide whether a vault can load.
TEST(ValidateMetadata, AcceptsAndRefusesByTheRules)
{
    const JsonObject minimal{{"name", "Robin"}, {"groups", JsonArray{}}, {"servers", JsonArray{}}};
    auto with = [&](const char* key, JsonValue value) {
        JsonObject metadata = minimal;
        metadata.insert(QString::fromLatin1(key), std::move(value));
        return metadata;
    };
    auto messageOf = [](const JsonObject& metadata) -> QString {
        try {
            VaultStore::validateMetadata(metadata);
            return QStringLiteral("accepted");
        } catch (const QuorvaneError& error) {
            const QString message = error.message();
            return message == QLatin1String("Invalid vault metadata") || message == QLatin1String("Invalid device settings")
                       ? message
                       : QStringLiteral("reader error");
        }
    };
    const JsonObject httpServer{{"id", "s"}, {"name", "S"}, {"url", "http://plain.example"}, {"status", "x"}};
    const struct {
        const char* name;
        JsonObject metadata;
        QString expected;
    } cases[] = {
        {"only the required keys", minimal, "accepted"},
        {"large lock minutes", with("lockMinutes", 100000), "accepted"},
        {"nulls read as defaults", with("showPublicServer", nullptr), "accepted"},
        {"name missing", JsonObject{{"groups", JsonArray{}}, {"servers", JsonArray{}}}, "Invalid vault metadata"},
        {"groups not a list", with("groups", JsonObject{}), "Invalid vault metadata"},
        {"servers not a list", with("servers", JsonObject{}), "Invalid vault metadata"},
        {"recovery kit a number", with("pendingRecoveryKit", 7), "Invalid vault metadata"},
        {"lock minutes zero", with("lockMinutes", 0), "Invalid device settings"},
        {"clipboard seconds zero", with("clipboardSeconds", 0), "Invalid device settings"},
        {"lock minutes a real", with("lockMinutes", 5.0), "Invalid device settings"},
        {"deletion not a text", with("personalDeletions", JsonArray{1}), "reader error"},
        {"show public server a text", with("showPublicServer", "yes"), "reader error"},
        {"unknown hosting mode", with("personalHosting", JsonObject{{"mode", "cloud"}, {"url", ""}}), "reader error"},
        {"server with an http url", with("servers", JsonArray{httpServer}), "reader error"},
        {"group without restricted", with("groups", JsonArray{JsonObject{{"id", "g"}, {"name", "G"}, {"server", "local"}}}), "reader error"},
        {"activity entry not an object", with("activity", JsonArray{"x"}), "reader error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageOf(c.metadata), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvane::test
