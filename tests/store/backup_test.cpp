// The backup file and the restore with the recovery key.
#include "tests/store/store_fixture.h"

#include "app/core/key_store.h"

#include <string_view>

namespace quorvane::test {
namespace {

using State = VaultStore::LockState;
using Stage = SecurityCore::NativeStage;

// Drives backup and restore end to end against real database files. SetUp builds a small vault,
// spoils one of its rows, exports it once and leaves the store locked, so a test starts from a
// finished backup and a closed vault. The tests then restore that text, or an altered copy, into
// the same folder or into an empty one, and compare the store's state with the rows on disk. Tests
// that tamper with the file close the store first and empty SQLite's write-ahead log, because a
// page still in the log would hide the tampering.
class BackupTest : public StoreTest {
protected:
    // Opens the identity inside the backup during a restore. The vault password is not asked for
    // there: the restore takes a new one.
    QString recoveryKey;
    // Exported after r2 was damaged, so it carries one record that opens and one object that does
    // not.
    QString backupText;

    void SetUp() override
    {
        StoreTest::SetUp();
        recoveryKey = createIdentity();
        // The reference is finished with before the next addRecord, since growing a list can move
        // its elements.
        VaultRecord& mail = addRecord(QStringLiteral("r1"), QStringLiteral("Mail"));
        mail.group = QStringLiteral("g1");
        addRecord(QStringLiteral("r2"), QStringLiteral("Damaged later"));
        store->groups.append(VaultGroup(QStringLiteral("g1"), QStringLiteral("Personal"), QStringLiteral("local")));
        // Values that the restore test looks for again, as proof that settings travel with the
        // records.
        store->lockMinutes = 9;
        store->dark = false;
        run(store->persist());
        run(store->rememberWorkspace(QLatin1String(kPublicServerId)));
        // One object that no longer opens travels in the backup as it is.
        run(store->lock());
        db().execute("UPDATE objects SET envelope=? WHERE id=?", {"unreadable", "local/r2"});
        // The row was changed while the store was locked, so this unlock is the first to meet the
        // bad envelope. It still succeeds, with r2 hidden.
        run(store->unlock(kPassword));
        backupText = run(store->backup());
        // Tests that need the vault open have to unlock it themselves.
        run(store->lock());
    }

    // Closes the store and gives `table`'s root page a page kind that SQLite does not know, which
    // it notices at every read of the table.
    void damageTable(const char* table)
    {
        store.reset();
        // SQLite numbers pages from 1, and rootpage is the page where the table's tree begins.
        const int rootPage = db().queryText("SELECT rootpage FROM sqlite_master WHERE name=?1", {table})->toInt();
        const int pageSize = db().queryText("PRAGMA page_size")->toInt();
        // Moves the committed pages from the log into the main file and empties the log. Otherwise
        // SQLite could read the good page from the log and never see the byte written below.
        db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
        // Page 1 begins with the file header and holds the schema table. Damage there would break
        // the whole file instead of one table.
        ASSERT_GT(rootPage, 1);
        QFile file(folder.file(QStringLiteral("quorvane.db")));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Page n starts at (n - 1) * pageSize: with pages of 4096 bytes, page 5 starts at byte
        // 16384.
        ASSERT_TRUE(file.seek(qint64(rootPage - 1) * pageSize));
        // The first byte of a tree page gives its kind. SQLite knows 2, 5, 10 and 13, so 1 makes
        // the page invalid while the rest of it stays intact.
        ASSERT_EQ(file.write(QByteArray(1, char(0x01))), 1);
    }

    // A fresh profile: another data folder, nothing in it.
    std::unique_ptr<TempDataDir> freshFolder = std::make_unique<TempDataDir>();
};

TEST_F(BackupTest, TheFileHoldsTheIdentityAndEveryRowAsStored)
{
    const JsonValue file = strictJsonDecode(backupText);
    // The whole key list is compared, so an extra top-level key fails as much as a missing one.
    EXPECT_EQ(file.toObject().keys(), (QList<QString>{"format", "identity", "objects"}));
    EXPECT_EQ(file[QStringLiteral("format")], JsonValue("quorvane-local-v1"));
    EXPECT_EQ(file[QStringLiteral("identity")].toObject(), *store->identity());
    const auto rows = objectRows();
    // The loop below only looks up the objects that the file has. Equal counts are what show that
    // no row was left out.
    ASSERT_EQ(file[QStringLiteral("objects")].toList().size(), rows.size());
    for (const JsonValue& object : file[QStringLiteral("objects")].toList())
        EXPECT_EQ(object[QStringLiteral("envelope")].toText(), rows.value(object[QStringLiteral("id")].toText()));
    // The title sits inside a sealed record and must not be legible in the exported text.
    EXPECT_FALSE(backupText.contains(QStringLiteral("Mail")));
}

TEST_F(BackupTest, RestoreIntoAFreshProfileBringsEverythingBack)
{
    store = openStore(freshFolder->path());
    // The blanks and the line break stand for a carelessly pasted key. The restore has to trim
    // them, and the pending kit below must equal the bare key.
    run(store->restore(backupText, QStringLiteral("  ") + recoveryKey + QStringLiteral("\n"), kOtherPassword));
    EXPECT_EQ(store->lockState(), State::Unlocked);
    EXPECT_FALSE(store->busy());
    EXPECT_TRUE(store->recoveryKitAuthorized());
    EXPECT_EQ(store->pendingRecoveryKit(), recoveryKey);
    EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mail")});
    ASSERT_EQ(store->groups.size(), 1);
    EXPECT_EQ(store->groups.first().name, QStringLiteral("Personal"));
    EXPECT_EQ(store->lockMinutes, 9);
    EXPECT_FALSE(store->dark);
    // This is r2: hidden from the records, yet its row is written to the new file unchanged, as
    // the envelope query below shows.
    EXPECT_EQ(store->quarantinedObjectCount(), 1);
    EXPECT_EQ(store->workspace(), QStringLiteral("local"));  // workspace memory does not travel

    LocalDatabase restored(QDir(freshFolder->path()).filePath(QStringLiteral("quorvane.db")));
    EXPECT_TRUE(restored.query("SELECT origin FROM remote_states").isEmpty());
    EXPECT_EQ(restored.queryText("SELECT envelope FROM objects WHERE id=?", {"local/r2"}), QStringLiteral("unreadable"));

    run(store->lock());
    // The password belongs to the device, not to the backup: the one in use when the file was
    // written no longer opens the restored vault.
    EXPECT_FALSE(failureOf(store->unlock(kPassword)).isEmpty());
    run(store->unlock(kOtherPassword));
    EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mail")});
}

// An object that opens under its own id but holds the record of another id does not stop the
// restore: it travels as it is and the load hides it, so the record shows once, under its own row.
TEST_F(BackupTest, ARecordSealedUnderAnotherIdIsRestoredHiddenAndKept)
{
    run(store->unlock(kPassword));
    // An object is sealed with its row id as context, so r1 opens only when that same id is given.
    // The result is the record's plain JSON, which names r1 itself.
    const QString mailRecord = run(store->security().call(JsonObject{{"op", "open"}, {"context", "local/r1"},
                                       {"envelope", strictJsonDecode(objectRows().value(QStringLiteral("local/r1")))}}))
                                   .value(QStringLiteral("plaintext"))
                                   .toText();
    // The same record text is sealed again under a different row id. Opening it succeeds, and only
    // the id inside disagrees with the row.
    const QString misfiled = jsonEncode(
        run(store->security().call(JsonObject{{"op", "seal"}, {"context", "local/misfiled"}, {"plaintext", mailRecord}})));
    run(store->lock());
    JsonObject file = strictJsonDecode(backupText).toObject();
    JsonArray objects = file.value(QStringLiteral("objects")).toList();
    // Added to the decoded backup alone. The source vault never holds this row.
    objects.append(JsonObject{{"id", "local/misfiled"}, {"envelope", misfiled}});
    file.insert(QStringLiteral("objects"), objects);

    store = openStore(freshFolder->path());
    run(store->restore(jsonEncode(file), recoveryKey, kOtherPassword));
    EXPECT_EQ(store->lockState(), State::Unlocked);
    EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mail")});
    // The damaged r2 and the misfiled object.
    EXPECT_EQ(store->quarantinedObjectCount(), 2);
    EXPECT_EQ(store->records.first().id, QStringLiteral("r1"));

    // Saving an edit to r1 must not touch the hidden row, although that row holds a record with
    // the same id. The envelope is compared to the letter below.
    store->records.first().title = QStringLiteral("Mail, edited");
    run(store->persist());
    LocalDatabase restored(QDir(freshFolder->path()).filePath(QStringLiteral("quorvane.db")));
    EXPECT_EQ(restored.queryText("SELECT envelope FROM objects WHERE id=?", {"local/misfiled"}), misfiled);
    lockAndUnlock(kOtherPassword);
    EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mail, edited")});
}

TEST_F(BackupTest, RestoreOverAnExistingIdentityKeepsTheOldDeviceSecretEntry)
{
    // Read before the restore, because the store reports a different key afterwards.
    const QString oldKey = store->accountSecretStorageKey();
    // A local unlock bound to the current identity, written behind the store's back. Reopening
    // makes the store load it, so that its absence after the restore means something.
    db().execute("INSERT INTO local_unlock VALUES (1, ?)",
                 {jsonEncode(JsonObject{{"credentialId", "c1"}, {"publicIdentity", store->identityId()}})});
    reopen();
    run(store->restore(backupText, recoveryKey, kOtherPassword));
    // The backup holds the very identity that is already here, and still the device secret goes
    // under a new key. The old entry stays readable beside it.
    EXPECT_NE(store->accountSecretStorageKey(), oldKey);
    EXPECT_TRUE(run(store->keyStore().read(oldKey)));
    EXPECT_TRUE(run(store->keyStore().read(store->accountSecretStorageKey())));
    EXPECT_FALSE(store->localUnlock());
    EXPECT_TRUE(db().query("SELECT origin FROM remote_states").isEmpty());
}

// A damaged page fails the unlock in words that say what to do, not in SQLite's. The restore
// they point to cannot delete rows from a tree it cannot read: it writes the file anew, and
// leaves one that passes SQLite's check and keeps what is saved afterwards.
TEST_F(BackupTest, ADamagedTableIsSaidToBeDamagedAndARestoreMendsIt)
{
    // Tracks which password opens the file: kPassword until the first restore, kOtherPassword from
    // then on.
    QString password = kPassword;
    for (const char* table : {"objects", "remote_states"}) {
        SCOPED_TRACE(table);
        // The second round damages the file that the first round's restore wrote, so a mended file
        // is put through the same again.
        damageTable(table);
        store = openStore();
        EXPECT_EQ(failureOf(store->unlock(password)), QStringLiteral("The local database is damaged. Restore an encrypted backup."));
        EXPECT_EQ(store->lockState(), State::Locked);

        run(store->restore(backupText, recoveryKey, kOtherPassword));
        password = kOtherPassword;
        // In the second round this also shows that r3, added in the first, was replaced along with
        // everything else.
        EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mail")});
        addRecord(QStringLiteral("r3"), QStringLiteral("Added after the restore"));
        // The save writes to objects and the remembered workspace to remote_states, so both tables
        // are used again after being damaged.
        run(store->persist());
        run(store->rememberWorkspace(QLatin1String(kPublicServerId)));
        lockAndUnlock(password);
        EXPECT_EQ(recordTitles(), (QStringList{QStringLiteral("Added after the restore"), QStringLiteral("Mail")}));
        // SQLite walks the whole file for this check and answers with the single row "ok" only if
        // it finds nothing wrong.
        EXPECT_EQ(db().queryText("PRAGMA integrity_check"), QStringLiteral("ok"));
    }
}

// A statement that refuses to run, as a full disk would: thrown before SQLite sees it.
void refuseObjectInserts(const char* sql)
{
    // Only statements that begin with exactly this text are refused. Whatever the restore runs
    // earlier, such as emptying the file, goes through, which places the failure between emptying
    // and writing.
    if (std::string_view(sql).starts_with("INSERT INTO objects"))
        throw StateError(QStringLiteral("disk full"));
}

// A restore that emptied a damaged file and then fails to write it leaves the store as the file
// is, without an identity, and a second restore still mends it.
TEST_F(BackupTest, ARestoreThatFailsAfterEmptyingADamagedFileLeavesNoIdentityBehind)
{
    damageTable("objects");
    store = openStore();
    // The identity has its own table and still loads. Without this check, the null identity
    // expected later would prove nothing.
    ASSERT_NE(store->identity(), nullptr);

    LocalDatabase::setStatementObserver(&refuseObjectInserts);
    const QString failure = failureOf(store->restore(backupText, recoveryKey, kOtherPassword));
    // The observer is set on the class, not on one connection, so it has to be gone before the
    // queries below and before the second restore.
    LocalDatabase::setStatementObserver(nullptr);
    EXPECT_EQ(failure, QStringLiteral("disk full"));
    EXPECT_EQ(store->lockState(), State::NoIdentity);
    EXPECT_EQ(store->identity(), nullptr) << "the store kept an identity the file no longer holds";
    // Looks at the file itself, so that the store's claim of having no identity is checked against
    // the disk.
    EXPECT_FALSE(db().queryText("SELECT payload FROM identity").has_value());
    EXPECT_EQ(failureOf(store->unlock(kPassword)), QStringLiteral("There is no identity on this device."));

    run(store->restore(backupText, recoveryKey, kOtherPassword));
    EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mail")});
}

// A file that SQLite cannot read at all (cut short, overwritten from its first page) is still
// where the vault was: the start goes on, locked, the unlock says the database is damaged, no new
// identity is offered over it, and the restore writes the file anew.
TEST_F(BackupTest, AFileSQLiteCannotReadStartsLockedAndARestoreWritesItAnew)
{
    // With the store closed and the log emptied, the main file alone is the complete database, and
    // the bytes read below are a full copy.
    store.reset();
    db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    QFile file(folder.file(QStringLiteral("quorvane.db")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray sound = file.readAll();
    file.close();
    const int pageSize = db().queryText("PRAGMA page_size")->toInt();
    // Above two pages, half of the file is still longer than one page, so the first two cases
    // differ and both lose data.
    ASSERT_GT(sound.size(), 2 * pageSize);
    // SQLite's header takes the first 100 bytes. The third case destroys just that and keeps all
    // pages behind it, while the first two keep a valid header on a file that is too short.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"cut in half", sound.left(sound.size() / 2)},
        {"only its first page", sound.left(pageSize)},
        {"a header of garbage", QByteArray(100, 'z') + sound.mid(100)},
        {"garbage throughout", QByteArray(sound.size(), char(0x55))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Store, log and test connection are all shut before the bytes are replaced, so that no
        // open handle or leftover log can bring back good pages. The log has to be emptied while
        // the test connection is still open.
        store.reset();
        db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
        closeDb();
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(c.bytes), c.bytes.size());
        file.close();

        store = openStore();
        EXPECT_EQ(store->lockState(), State::Locked);
        EXPECT_EQ(failureOf(store->unlock(kPassword)), QStringLiteral("The local database is damaged. Restore an encrypted backup."));
        // Creating must be refused even though no identity can be read from the file: an
        // unreadable file counts as an existing vault.
        EXPECT_EQ(failureOf(store->create(QStringLiteral("Robin"), kPassword, PersonalHosting())),
                  QStringLiteral("An identity already exists. Use restore to replace it."));

        run(store->restore(backupText, recoveryKey, kOtherPassword));
        EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mail")});
        lockAndUnlock(kOtherPassword);
        EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mail")});
        EXPECT_EQ(db().queryText("PRAGMA integrity_check"), QStringLiteral("ok"));
        run(store->lock());
    }
}

// Every refusal happens before anything is replaced.
TEST_F(BackupTest, RefusedBackupsReplaceNothing)
{
    const JsonObject file = strictJsonDecode(backupText).toObject();
    // Works on a copy, so a case departs from the valid backup only by its own edit.
    auto edited = [&](const std::function<void(JsonObject&)>& edit) {
        JsonObject copy = file;
        edit(copy);
        return jsonEncode(copy);
    };
    auto objectsWith = [&](const std::function<void(JsonArray&)>& edit) {
        return edited([&](JsonObject& f) {
            JsonArray objects = f.value(QStringLiteral("objects")).toList();
            edit(objects);
            f.insert(QStringLiteral("objects"), objects);
        });
    };
    auto withoutMetadata = [](JsonArray& objects) {
        objects.removeIf([](const JsonValue& o) { return o[QStringLiteral("id")] == JsonValue("metadata"); });
    };
    auto damageMetadata = [](JsonArray& objects) {
        // Iterates by reference, so the new envelope lands in the array itself. "{}" is valid JSON
        // but no sealed object, so the failure comes from opening it.
        for (JsonValue& o : objects)
            if (o[QStringLiteral("id")] == JsonValue("metadata"))
                o.toObject().insert(QStringLiteral("envelope"), QStringLiteral("{}"));
    };
    // Metadata sealed as it should be whose content is refused: "dark" is no boolean (passes
    // validateMetadata, but the load cannot apply it), or a lock time of 0 minutes (can be
    // applied, but breaks the rules).
    run(store->unlock(kPassword));
    // Seals at once, while the vault is unlocked, and returns an edit that only swaps the envelope
    // in. The edit holds the envelope by value and so remains usable after the lock below.
    auto sealedMetadata = [&](const char* key, JsonValue value) {
        JsonObject metadata{{"name", "Robin"}, {"groups", JsonArray{}}, {"servers", JsonArray{}}};
        metadata.insert(QString::fromLatin1(key), std::move(value));
        JsonObject seal{{"op", "seal"}, {"context", "metadata"}, {"plaintext", strictJsonEncode(metadata)}};
        const QString envelope = jsonEncode(run(store->security().call(std::move(seal))));
        return [envelope](JsonArray& objects) {
            for (JsonValue& o : objects)
                if (o[QStringLiteral("id")] == JsonValue("metadata"))
                    o.toObject().insert(QStringLiteral("envelope"), envelope);
        };
    };
    const auto unappliableMetadata = sealedMetadata("dark", "yes");
    const auto invalidMetadata = sealedMetadata("lockMinutes", 0);
    run(store->lock());
    // Two bytes a value: well inside the size limit, far more values than any backup holds.
    QString manyValues = QStringLiteral("{\"format\":\"quorvane-local-v1\",\"objects\":[");
    // A million rounds and the closing 0 give 1,000,001 entries in about 2 MB, far below the limit
    // of 33,554,432 bytes. Only the number of entries can be the reason for refusal.
    for (int i = 0; i < 1'000'000; ++i)
        manyValues.append(QStringLiteral("0,"));
    manyValues.append(QStringLiteral("0]}"));
    // The same values after a text that holds an escaped quote: the count reads past it.
    QString manyValuesAfterAQuote = manyValues;
    // Position 1 is just behind the opening brace. A count that took the escaped quote for the end
    // of the text would be one quote out of step from there on, and would take all the zeros for
    // the inside of a string.
    manyValuesAfterAQuote.insert(1, QStringLiteral("\"note\":\"\\\"\","));
    QString oversized = backupText;
    // Blanks after the JSON are legal and one byte each, so only the size is wrong. A text of
    // 5,000 bytes gets 33,549,433 of them and ends at 33,554,433, one over the limit.
    oversized.append(QString(kBackupMaxBytes - backupText.toUtf8().size() + 1, QLatin1Char(' ')));
    const struct {
        const char* name;
        QString text;
        QString key;
        QString message;  // empty: the library's own refusal
    } cases[] = {
        {"wrong recovery key", backupText, QStringLiteral("not-the-recovery-key"), {}},
        {"a list instead of an object", QStringLiteral(" [{\"format\":\"quorvane-local-v1\"}]"), recoveryKey,
         QStringLiteral("Expected an object but found a list")},
        {"wrong format tag", edited([](JsonObject& f) { f.insert(QStringLiteral("format"), QStringLiteral("quorvane-local-v2")); }),
         recoveryKey, QStringLiteral("Unsupported backup format")},
        {"format tag missing", edited([](JsonObject& f) { f.remove(QStringLiteral("format")); }), recoveryKey,
         QStringLiteral("Unsupported backup format")},
        {"identity without its recovery data", edited([](JsonObject& f) {
             // value() gives a copy, so the changed identity has to be inserted again.
             JsonObject identity = f.value(QStringLiteral("identity")).toObject();
             identity.remove(QStringLiteral("recovery"));
             f.insert(QStringLiteral("identity"), identity);
         }),
         recoveryKey, QStringLiteral("The identity's recovery data is damaged or not in a known format.")},
        {"recovery data that is a list", edited([](JsonObject& f) {
             JsonObject identity = f.value(QStringLiteral("identity")).toObject();
             identity.insert(QStringLiteral("recovery"), JsonArray{});
             f.insert(QStringLiteral("identity"), identity);
         }),
         recoveryKey, QStringLiteral("The identity's recovery data is damaged or not in a known format.")},
        {"duplicate object id", objectsWith([](JsonArray& objects) { objects.append(objects.first()); }), recoveryKey,
         QStringLiteral("Invalid or duplicate backup object")},
        {"object without envelope", objectsWith([](JsonArray& objects) { objects.append(JsonObject{{"id", "x"}}); }),
         recoveryKey, QStringLiteral("Invalid or duplicate backup object")},
        {"object whose id is not text",
         objectsWith([](JsonArray& objects) { objects.append(JsonObject{{"id", 5}, {"envelope", "{}"}}); }), recoveryKey,
         QStringLiteral("Invalid or duplicate backup object")},
        {"metadata missing", objectsWith(withoutMetadata), recoveryKey,
         QStringLiteral("The backup metadata is missing. Nothing was replaced.")},
        {"metadata damaged", objectsWith(damageMetadata), recoveryKey,
         QStringLiteral("The backup metadata is damaged. Nothing was replaced.")},
        {"metadata that validates but cannot be applied", objectsWith(unappliableMetadata), recoveryKey,
         QStringLiteral("The backup metadata is damaged. Nothing was replaced.")},
        {"metadata that can be applied but breaks the rules", objectsWith(invalidMetadata), recoveryKey,
         QStringLiteral("The backup metadata is damaged. Nothing was replaced.")},
        {"more values than any backup", manyValues, recoveryKey,
         QStringLiteral("This file is not a backup that can be restored: it holds far more entries than any backup. "
                        "Nothing was replaced.")},
        {"more values after an escaped quote", manyValuesAfterAQuote, recoveryKey,
         QStringLiteral("This file is not a backup that can be restored: it holds far more entries than any backup. "
                        "Nothing was replaced.")},
        {"one byte over 32 MiB", oversized, recoveryKey, QStringLiteral("This backup exceeds the supported 32 MiB limit.")},
    };

    // The profile being restored into holds another identity.
    store = openStore(freshFolder->path());
    // A different name and password from the backup's, so anything replaced by mistake would show.
    run(store->create(QStringLiteral("Other"), kOtherPassword, PersonalHosting()));
    run(store->lock());
    // A connection of its own, which compares what is on disk rather than what the store
    // remembers.
    LocalDatabase target(QDir(freshFolder->path()).filePath(QStringLiteral("quorvane.db")));
    const auto identityBefore = target.queryText("SELECT payload FROM identity WHERE id=1");
    const auto objectsBefore = target.query("SELECT id,envelope FROM objects ORDER BY id");

    for (const auto& c : cases) {
        // The new password differs from the profile's own. The unlock after the loop therefore
        // also shows that no refused restore changed the password.
        const QString message = failureOf(store->restore(c.text, c.key, kPassword));
        if (c.message.isEmpty())
            EXPECT_FALSE(message.isEmpty()) << c.name;
        else
            EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(store->lockState(), State::Locked) << c.name;
        EXPECT_EQ(target.queryText("SELECT payload FROM identity WHERE id=1"), identityBefore) << c.name;
        EXPECT_EQ(target.query("SELECT id,envelope FROM objects ORDER BY id"), objectsBefore) << c.name;
    }
    run(store->unlock(kOtherPassword));
    EXPECT_EQ(store->name, QStringLiteral("Other"));
}

// A lock that lands while the library opens the backup reads "Unlock cancelled." and replaces
// nothing: the profile keeps its identity and its rows.
TEST_F(BackupTest, ALockDuringARestoreReplacesNothing)
{
    store = openStore(freshFolder->path());
    run(store->create(QStringLiteral("Other"), kOtherPassword, PersonalHosting()));
    run(store->lock());
    LocalDatabase target(QDir(freshFolder->path()).filePath(QStringLiteral("quorvane.db")));
    const auto identityBefore = target.queryText("SELECT payload FROM identity WHERE id=1");
    const auto objectsBefore = target.query("SELECT id,envelope FROM objects ORDER BY id");
    const struct {
        const char* name;
        Stage stage;
        const char* op;
    } moments[] = {
        {"after the recovery key opened the identity", Stage::WorkerReplied, "recover"},
        {"after an object opened", Stage::WorkerReplied, "open"},
    };
    for (const auto& at : moments) {
        SCOPED_TRACE(at.name);
        // Locks at the first matching reply only, since "open" comes again for further objects. It
        // also shows afterwards that the intended moment was reached.
        bool fired = false;
        store->security().setRequestHook([&](Stage stage, const QString& op) {
            if (!fired && stage == at.stage && op == QLatin1String(at.op)) {
                fired = true;
                // Started but not awaited, because the hook is a plain callback that runs in the
                // middle of the restore.
                store->lock();
            }
        });
        EXPECT_EQ(failureOf(store->restore(backupText, recoveryKey, kPassword)), QStringLiteral("Unlock cancelled."));
        // The hook refers to locals of this loop round and must not outlive it.
        store->security().setRequestHook({});
        EXPECT_TRUE(fired);
        EXPECT_EQ(store->lockState(), State::Locked);
        EXPECT_EQ(target.queryText("SELECT payload FROM identity WHERE id=1"), identityBefore);
        EXPECT_EQ(target.query("SELECT id,envelope FROM objects ORDER BY id"), objectsBefore);
    }
    run(store->unlock(kOtherPassword));
    EXPECT_EQ(store->name, QStringLiteral("Other"));
}

TEST_F(BackupTest, ExactlyThirtyTwoMebibytesAreAccepted)
{
    // The limit counts UTF-8 bytes: a character outside the basic plane is four of them, though
    // it takes two UTF-16 units.
    for (const QString& filler : {QStringLiteral(" "), QString::fromUtf8("\xF0\x9F\x94\x91")}) {
        SCOPED_TRACE(filler.size());
        QString padded = backupText;
        // Only the character outside the basic plane has two units. It must go inside a JSON text,
        // whereas blanks may simply follow the object.
        if (filler.size() > 1) {
            QString note = QStringLiteral("\"note\":\"");
            // 100,000 of these are 400,000 bytes in UTF-8 but 200,000 units. A check that reckoned
            // three bytes per unit would arrive at 600,000 and refuse a file that is exactly at
            // the limit.
            for (int i = 0; i < 100'000; ++i)
                note += filler;
            // An unknown top-level key, which the restore has to tolerate.
            padded.insert(1, note + QStringLiteral("\","));
        }
        // Measured after the note went in, so the blanks fill exactly what is left.
        padded.append(QString(kBackupMaxBytes - padded.toUtf8().size(), QLatin1Char(' ')));
        ASSERT_EQ(padded.toUtf8().size(), kBackupMaxBytes);
        // The second round uses the same folder. Assignment alone would open the new store before
        // closing the old one, and both would have the file open.
        store.reset();
        store = openStore(freshFolder->path());
        run(store->restore(padded, recoveryKey, kOtherPassword));
        EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mail")});
    }
}

// The identity payload keeps keys it does not know and the backup carries them as they are: a
// padding key there sizes the file to the byte.
TEST_F(BackupTest, ABackupOfExactlyThirtyTwoMebibytesIsWrittenAndOneByteMoreIsRefused)
{
    // Writes the padded identity straight to the table, then reopens so that the store reads it.
    // The backup is returned as a task, so the caller can expect either a text or a failure.
    auto backupWithPadding = [&](qsizetype length) {
        JsonObject identity = *store->identity();
        // Replaces the padding of an earlier call, so lengths do not add up from call to call.
        identity.insert(QStringLiteral("padding"), QString(length, QLatin1Char('p')));
        db().execute("UPDATE identity SET payload=? WHERE id=1", {jsonEncode(identity)});
        reopen();
        run(store->unlock(kPassword));
        QCoro::Task<QString> written = store->backup();
        return written;
    };
    // Measured with the padding key present but empty, so its name and quotes are already counted.
    // From here one letter adds exactly one byte: a file of 6,000 bytes needs 33,548,432 letters.
    const qint64 unpadded = run(backupWithPadding(0)).toUtf8().size();
    run(store->lock());

    const QString exact = run(backupWithPadding(kBackupMaxBytes - unpadded));
    EXPECT_EQ(exact.toUtf8().size(), kBackupMaxBytes);
    run(store->lock());

    EXPECT_EQ(failureOf(backupWithPadding(kBackupMaxBytes - unpadded + 1)),
              QStringLiteral("This backup exceeds the supported 32 MiB limit."));
}

TEST_F(BackupTest, ABackupNamingAnotherIdentityIsRefused)
{
    JsonObject file = strictJsonDecode(backupText).toObject();
    JsonObject identity = file.value(QStringLiteral("identity")).toObject();
    // Only the stated name is changed; the recovery data still opens with the right key. The
    // refusal must come from comparing the two.
    identity.insert(QStringLiteral("publicIdentity"), QString(88, QLatin1Char('A')));
    file.insert(QStringLiteral("identity"), identity);
    store = openStore(freshFolder->path());
    EXPECT_EQ(failureOf(store->restore(jsonEncode(file), recoveryKey, kOtherPassword)), QStringLiteral("Identity mismatch"));
    // The fresh profile stays empty: the mismatch is found before an identity is stored.
    EXPECT_EQ(store->lockState(), State::NoIdentity);
}

TEST_F(BackupTest, SampleVaultsCannotBeExported)
{
    // The sample vault opens without a password, even though SetUp left the real one locked.
    store->openDemo();
    EXPECT_EQ(failureOf(store->backup()), QStringLiteral("Sample vaults cannot be exported"));
}

}  // namespace
}  // namespace quorvane::test
