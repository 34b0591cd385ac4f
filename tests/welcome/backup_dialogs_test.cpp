// The backup dialogs over real stores: an exported ".zrbackup" file restores the same records in a
// fresh profile with the recovery key and a new password; the restore dialog's refusals, the size
// limit, a cancelled save and the question before exporting unreadable objects.
#include "app/interface/dialogs/backup_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include "app/core/local_database.h"
#include "base/strict_json.h"
#include "app/interface/design.h"
#include "tests/welcome/welcome_fixture.h"

namespace quorvane {
namespace {

using namespace test;

// Passed to the restore dialog as the new master password. Its 22 characters clear the
// 12-character minimum that the refusal test below quotes, so a restore using it cannot fail on
// length.
const QString kNewPassword = QStringLiteral("a brand new passphrase");

void saveRecords(StartedApp& app, const QStringList& titles)
{
    for (const QString& title : titles) {
        VaultRecord record(newId(), title);
        record.username = title.toLower() + QStringLiteral("@example.com");
        // Each save is run to its end before the next begins, so a caller may read the store or
        // export as soon as this returns.
        finish(app.store().saveRecord(record));
    }
}

// id -> title and username of the personal records.
QMap<QString, QString> recordSummary(const VaultStore& store)
{
    // The map is sorted by id, so two summaries compare equal whatever order the stores list their
    // records in. Ids are part of the comparison: a restored record must keep its id, not merely
    // its title and username.
    QMap<QString, QString> summary;
    for (const VaultRecord& record : store.records)
        summary.insert(record.id, record.title + QLatin1Char('/') + record.username);
    return summary;
}

// Runs a whole export through the save dialog and returns the toast it left, which a caller may
// check or ignore. It expects the save dialog to come first, so it does not suit a store with
// unreadable objects, where a question precedes it.
QString exportTo(StartedApp& app, const QString& path)
{
    // The export is started and held, not finished at once: it waits for the file dialog, which
    // has to be answered before finish() can see it end.
    auto exporting = Dialogs::exportBackup(app.state());
    answerFileDialog(app.state(), "save-file-dialog", path);
    finish(std::move(exporting));
    return app.state().currentToast();
}

// Picks `file` from the welcome screen's restore button and waits for the restore dialog.
QDialog* openRestore(StartedApp& app, const QString& file)
{
    // Needs the welcome screen to be showing, so the profile must have no identity yet or be
    // locked. Callers check the returned dialog for null before they use it.
    click(welcomeScreen(app), "restore-backup");
    answerFileDialog(app.state(), "open-file-dialog", file);
    return waitForDialog(app.state(), "restore-dialog");
}

// Fills the three inputs without submitting. The refusal test calls it repeatedly on one dialog
// and then expects exactly the new text, so it relies on typeInto replacing what an input held
// before.
void fillRestore(QDialog* dialog, const QString& key, const QString& password, const QString& confirmation)
{
    typeInto(child<QLineEdit>(dialog, "restore-recovery-key"), key);
    typeInto(child<QLineEdit>(dialog, "restore-new-password"), password);
    typeInto(child<QLineEdit>(dialog, "restore-confirm-password"), confirmation);
}

TEST(Backup, ExportedFileRestoresTheSameRecordsInAFreshProfile)
{
    // Declared outside the block below so that the exported file outlives the first program and is
    // still there for the second.
    TempDataDir files;
    const QString backupPath = files.file(QStringLiteral("vault.zrbackup"));
    QString key;
    QMap<QString, QString> records;
    {
        // The first program lives in its own block and is gone before the fresh one starts. What
        // crosses over is the backup file, the recovery key and the expected summary.
        FirstRunApp first;
        key = createIdentity(first);
        saveRecords(first, {QStringLiteral("Harbor mail"), QStringLiteral("Lantern bank")});
        records = recordSummary(first.store());
        EXPECT_EQ(exportTo(first, backupPath), QStringLiteral("Encrypted backup exported"));
        lockNow(first);
    }
    // Without this check two empty summaries would compare equal further down, and a restore that
    // brought nothing back would pass.
    ASSERT_EQ(records.size(), 2);
    QFile written(backupPath);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // The outer layer of the backup is plain JSON, so its format tag can be read here without the
    // recovery key.
    EXPECT_EQ(strictJsonDecode(QString::fromUtf8(written.readAll()), 64)[QStringLiteral("format")].toText(),
              QStringLiteral("quorvane-local-v1"));

    FirstRunApp fresh;
    ASSERT_EQ(fresh.store().identity(), nullptr);
    QDialog* restore = openRestore(fresh, backupPath);
    ASSERT_NE(restore, nullptr);
    // A QPointer, because closing the dialog may delete the input: it then turns null, where a
    // plain pointer would dangle. The check after the restore accepts either a deleted or an
    // emptied input.
    QPointer<QLineEdit> keyInput = child<QLineEdit>(restore, "restore-recovery-key");
    fillRestore(restore, key, kNewPassword, kNewPassword);
    click(restore, "restore-submit");
    // Read straight after the click with no wait, so the label has to change as part of handling
    // the click, before the verification has finished.
    EXPECT_EQ(child<QPushButton>(restore, "restore-submit")->text(), QStringLiteral("Verifying…"));
    // Two separate ends are awaited: the store being unlocked does not yet mean that the dialog
    // has closed, and the checks below need both.
    waitUntil([&] { return fresh.store().unlocked(); });
    waitUntil([&] { return fresh.state().openDialogs().isEmpty(); });
    EXPECT_TRUE(!keyInput || keyInput->text().isEmpty()) << "the recovery key leaves the input with the dialog";
    EXPECT_EQ(recordSummary(fresh.store()), records);
    EXPECT_EQ(fresh.state().workspace, QStringLiteral("local"));
    EXPECT_EQ(fresh.state().currentToast(), QStringLiteral("Identity restored. Export a fresh backup."));

    // The new password is now the one that opens the same records.
    lockNow(fresh);
    unlockWith(fresh, kNewPassword);
    waitUntil([&] { return !fresh.state().busy; });
    ASSERT_TRUE(fresh.store().unlocked()) << fresh.state().error.value_or(QString()).toStdString();
    EXPECT_EQ(recordSummary(fresh.store()), records);
    lockNow(fresh);
}

// Whether the recovery key was confirmed travels with the backup. The export is made while the kit
// is still open and unconfirmed, so the restored profile has to bring up the kit by itself, with
// the same key.
TEST(Backup, UnconfirmedKitOfARestoredIdentityIsShownAfterTheRestore)
{
    TempDataDir files;
    const QString backupPath = files.file(QStringLiteral("kit.zrbackup"));
    QString key;
    {
        FirstRunApp first;
        key = createUpToKit(first);
        // Exported from the kit dialog itself, before the key is confirmed.
        click(openDialog(first.state(), "recovery-kit-dialog"), "kit-export-backup");
        answerFileDialog(first.state(), "save-file-dialog", backupPath);
        // The export was started by the dialog's own button, so the test holds no operation to
        // pass to finish(); the toast is the sign that the file has been written.
        waitUntil([&] { return first.state().currentToast() == QStringLiteral("Encrypted backup exported"); });
        lockNow(first);
    }
    FirstRunApp fresh;
    QDialog* restore = openRestore(fresh, backupPath);
    ASSERT_NE(restore, nullptr);
    fillRestore(restore, key, kNewPassword, kNewPassword);
    click(restore, "restore-submit");
    QDialog* kit = waitForDialog(fresh.state(), "recovery-kit-dialog");
    ASSERT_NE(kit, nullptr);
    EXPECT_EQ(child<QLabel>(kit, "recovery-key")->text(), key);
    lockNow(fresh);
}

// A damaged profile, as the user meets it: the start offers the unlock (never a new identity over
// the vault, nor the storage failure), the unlock names the damage in the product's own sentence,
// and the restore from the recovery backup replaces the row, or writes the whole file anew, and
// brings the records back.
TEST(Restore, ADamagedProfileIsNamedAtUnlockAndMendedByTheRestore)
{
    const QString identityDamaged = QStringLiteral("The stored identity is damaged or not in a known format.");
    const QString databaseDamaged = QStringLiteral("The local database is damaged. Restore an encrypted backup.");
    // The identity row's new text from its stored payload; none leaves the row as it is.
    using RowDamage = std::function<std::optional<QString>(const JsonObject&)>;
    // The two kinds of damage are independent: `row` gives new text for the identity row,
    // `cutFileShort` damages the database file itself. A case that uses the second passes keepRow
    // for the first.
    struct Case {
        const char* name;
        RowDamage row;
        bool cutFileShort;  // the database file cut to half its length once the program has closed
        QString sentence;
    };
    const RowDamage keepRow = [](const JsonObject&) { return std::nullopt; };
    const Case cases[] = {
        {"identity row not JSON", [](const JsonObject&) { return QStringLiteral("{1x: garbage"); }, false,
         identityDamaged},
        {"identity row of another public identity",
         [](const JsonObject& payload) {
             // The row stays valid JSON and one field is swapped for well-formed base64 (64 equal
             // bytes, 88 characters). Parsing therefore succeeds, and the damage has to be noticed
             // from the content, unlike in the case above, where the text cannot be parsed at all.
             JsonObject altered = payload;
             altered.insert(QStringLiteral("publicIdentity"), QString::fromLatin1(QByteArray(64, '\x5a').toBase64()));
             return jsonEncode(altered);
         },
         false, identityDamaged},
        {"database file cut short", keepRow, true, databaseDamaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDataDir data;
        const QString backupPath = data.file(QStringLiteral("vault.zrbackup"));
        const QString dataFolder = data.file(QStringLiteral("profile"));
        QString key;
        QMap<QString, QString> records;
        {
            // The data folder is given explicitly so that the second program below opens this same
            // profile. The block closes the first program before the file is cut and opened again.
            StartedApp first({}, dataFolder);
            key = createIdentity(first);
            saveRecords(first, {QStringLiteral("Harbor mail")});
            records = recordSummary(first.store());
            exportTo(first, backupPath);
            // The altered text is worked out while the identity is at hand, but written after the
            // lock, so nothing the lock does can write over it. An empty optional skips the
            // update.
            const std::optional<QString> row = c.row(*first.store().identity());
            lockNow(first);
            if (row)
                first.store().database()->execute("UPDATE identity SET payload=? WHERE id=1", {*row});
        }
        if (c.cutFileShort) {
            QFile file(QDir(dataFolder).filePath(QStringLiteral("quorvane.db")));
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.resize(file.size() / 2));
        }

        StartedApp damaged({}, dataFolder);
        WelcomeScreen* welcome = welcomeScreen(damaged);
        ASSERT_NE(welcome, nullptr) << "the start went on to the welcome screen";
        EXPECT_EQ(child<QLabel>(welcome, "welcome-title")->text(), QStringLiteral("Unlock Velmaris"));
        unlockWith(damaged, QString::fromLatin1(kPassword));
        // The unlock runs in the background; its outcome and error sentence can be judged once the
        // busy state has ended.
        waitUntil([&] { return !damaged.state().busy; });
        EXPECT_FALSE(damaged.store().unlocked());
        EXPECT_EQ(damaged.state().error, c.sentence);

        // The restore runs in the damaged profile itself, in the same program whose unlock has
        // just failed, so it also has to recover from that failed attempt.
        QDialog* restore = openRestore(damaged, backupPath);
        ASSERT_NE(restore, nullptr);
        fillRestore(restore, key, kNewPassword, kNewPassword);
        click(restore, "restore-submit");
        waitUntil([&] { return damaged.store().unlocked(); });
        EXPECT_EQ(recordSummary(damaged.store()), records);
        lockNow(damaged);
    }
}

// One dialog goes through all the cases in turn, so each later case also shows that an earlier
// refusal left it usable. The fresh profile must have no identity throughout.
TEST(Restore, RefusalsStayInTheDialogWithTheInputsKept)
{
    TempDataDir files;
    const QString backupPath = files.file(QStringLiteral("refusals.zrbackup"));
    QString key;
    {
        FirstRunApp first;
        key = createIdentity(first);
        exportTo(first, backupPath);
        lockNow(first);
    }
    struct Case {
        const char* name;
        QString key;
        QString password;
        QString confirmation;
        QString shown;
    };
    // Each row breaks one rule and keeps the others. "short" is entered twice, so it passes the
    // comparison of the two passwords and fails on its length, 5 against 12; "hello" comes with a
    // good, matching password.
    const Case cases[] = {
        {"passwords differ", key, kNewPassword, kNewPassword + QLatin1Char('!'), QStringLiteral("Passwords do not match")},
        {"not a recovery key", QStringLiteral("hello"), kNewPassword, kNewPassword,
         QStringLiteral("This is not a valid recovery key. Check it and try again.")},
        {"new password too short", key, QStringLiteral("short"), QStringLiteral("short"),
         QStringLiteral("The master password must be at least 12 characters long.")},
    };
    FirstRunApp fresh;
    // QApplication::focusWidget() answers for the active window, so the window is activated first;
    // otherwise the focus checks below could find null.
    fresh.window.activateWindow();
    QApplication::setActiveWindow(&fresh.window);
    QDialog* restore = openRestore(fresh, backupPath);
    ASSERT_NE(restore, nullptr);
    auto* error = child<Notice>(restore, "restore-error");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fillRestore(restore, c.key, c.password, c.confirmation);
        // Pressed with the keyboard: the button is off while the backup is verified, and after
        // the refusal the focus is back on it, not in the recovery key, selected as the focus
        // comes in, where the next key would replace it.
        auto* submit = child<QPushButton>(restore, "restore-submit");
        submit->setFocus(Qt::TabFocusReason);
        QTest::keyClick(submit, Qt::Key_Space);
        // The button being enabled again marks the end of the verification, and the focus is not
        // settled before that.
        waitUntil([&] { return child<QPushButton>(restore, "restore-submit")->isEnabled(); });
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "restore-submit");
        // A letter does nothing on a button. Had the focus gone to the recovery key with its text
        // selected, "hello" would have become "x", and the comparison below would catch it.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("x"));
        EXPECT_EQ(child<QLineEdit>(restore, "restore-recovery-key")->text().toStdString(), c.key.toStdString());
        EXPECT_TRUE(restore->isVisible());
        EXPECT_TRUE(error->isVisible());
        EXPECT_EQ(error->message(), c.shown);
        EXPECT_EQ(child<QLineEdit>(restore, "restore-new-password")->text(), c.password);
        EXPECT_EQ(child<QPushButton>(restore, "restore-submit")->text(), QStringLiteral("Verify and restore"));
        EXPECT_FALSE(fresh.store().unlocked());
        EXPECT_EQ(fresh.store().identity(), nullptr) << "nothing was replaced";
    }

    // Taken before the cancel, while the inputs surely exist. Afterwards each must be either
    // deleted or empty, so that neither the key nor the password stays behind in a closed dialog.
    QPointer<QLineEdit> keyInput = child<QLineEdit>(restore, "restore-recovery-key");
    QPointer<QLineEdit> passwordInput = child<QLineEdit>(restore, "restore-new-password");
    click(restore, "restore-cancel");
    EXPECT_TRUE(!keyInput || keyInput->text().isEmpty());
    EXPECT_TRUE(!passwordInput || passwordInput->text().isEmpty());
    waitUntil([&] { return fresh.state().openDialogs().isEmpty(); });
    EXPECT_NE(welcomeScreen(fresh), nullptr);
}

// The limit is inclusive: a file of kBackupMaxBytes is read and one byte more is refused. The
// dialog opening is the sign that a file was accepted for reading, not that it is a valid backup.
TEST(Restore, FileSizeLimitAndUnreadableText)
{
    TempDataDir files;
    struct Case {
        const char* name;
        qint64 size;
        QByteArray content;  // written before the file is stretched to `size` with zero bytes
        bool dialogOpens;
        QString toast;
    };
    // The first file is "{" followed by zero bytes, which is valid UTF-8 but not JSON, and the
    // dialog is still expected; it is cancelled without a submit. In the last case the size equals
    // the four bytes written, so nothing is added, and 0xff cannot occur in UTF-8.
    const Case cases[] = {
        {"exactly the limit is read", kBackupMaxBytes, QByteArray("{"), true, QString()},
        {"one byte more is refused", kBackupMaxBytes + 1, QByteArray("{"), false,
         QStringLiteral("Backup exceeds the supported size")},
        {"not UTF-8 ends silently", 4, QByteArray("\xff\xfe\xfd\xfc", 4), false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name becomes the file name, for example "one-byte-more-is-refused.zrbackup", so
        // the names must stay distinct and free of characters a path cannot hold.
        const QString path = files.file(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')) +
                                        QStringLiteral(".zrbackup"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        // Stretching the file gives it the size under test without building a buffer that large in
        // the test.
        ASSERT_TRUE(file.resize(c.size));
        file.close();

        FirstRunApp app;
        // Called directly and not through the welcome button, so that the test holds the operation
        // and can wait for its end.
        auto restoring = Dialogs::restoreIdentity(app.state());
        answerFileDialog(app.state(), "open-file-dialog", path);
        if (c.dialogOpens) {
            QDialog* restore = waitForDialog(app.state(), "restore-dialog");
            ASSERT_NE(restore, nullptr);
            click(restore, "restore-cancel");
        }
        // The silent case shows neither a dialog nor a toast to wait for. Only the end of the
        // operation proves that nothing more is coming, so the checks follow it.
        finish(std::move(restoring));
        EXPECT_TRUE(app.state().openDialogs().isEmpty());
        EXPECT_EQ(app.state().currentToast(), c.toast);
    }
}

#ifdef Q_OS_UNIX
// The peak resident memory of this process so far, in bytes.
qint64 peakMemory()
{
    // Linux counts ru_maxrss in KiB, hence the factor: 50000 becomes 51,200,000 bytes. The value
    // is a high-water mark that does not fall when memory is freed, so it is useful as a
    // difference between two readings.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

// Names that lead to no ordinary file, and a list as large as a backup may be: each is refused
// with its sentence, after reading at most the limit, and the restore dialog never opens.
TEST(Restore, PipesDevicesAndListsAreRefusedWithTheirSentence)
{
    TempDataDir files;
    const QString pipe = files.file(QStringLiteral("pipe.zrbackup"));
    // Opening a pipe for reading normally blocks until a writer comes, and none does here. Code
    // that simply opened the chosen path would hang, so the kind of file has to be found out
    // beforehand.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString endless = files.file(QStringLiteral("zero.zrbackup"));
    // Reading /dev/zero never reaches an end, and its reported size gives no warning of that, so a
    // size check alone would let it through. The link also shows that the target counts, not the
    // link.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), endless));
    const QString list = files.file(QStringLiteral("list.zrbackup"));
    {
        // n zeros take 2n + 1 bytes: the opening bracket, n - 1 times "0,", and "0]". With a limit
        // of 10 this gives n = 4 and 9 bytes, so the list comes as close to the limit as its form
        // allows without passing it.
        const qsizetype zeros = (kBackupMaxBytes - 1) / 2;  // "[0,0,...,0]": a valid list within the limit
        const QByteArray text = "[" + QByteArray("0,").repeated(zeros - 1) + "0]";
        ASSERT_LE(text.size(), kBackupMaxBytes);
        QFile file(list);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(text), text.size());
    }
    const struct {
        const char* name;
        QString path;
        QString toast;
    } cases[] = {
        {"a named pipe", pipe, QStringLiteral("The chosen backup is not a regular file.")},
        {"a link to an endless device", endless, QStringLiteral("The chosen backup is not a regular file.")},
        {"a 32 MiB list", list, QStringLiteral("The chosen file is not a Velmaris backup.")},
    };
    // Read after the list has been built, so the memory used for building it is already in the
    // peak and is not charged to the restores below.
    const qint64 before = peakMemory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FirstRunApp app;
        auto restoring = Dialogs::restoreIdentity(app.state());
        answerFileDialog(app.state(), "open-file-dialog", c.path);
        finish(std::move(restoring));
        EXPECT_TRUE(app.state().openDialogs().isEmpty());
        EXPECT_EQ(app.state().currentToast(), c.toast);
    }
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps up to 256 MiB of freed memory in quarantine, so the peak says nothing
    // about what was read there.
    EXPECT_LT(peakMemory() - before, qint64(256) << 20) << "at most the limit was read";
#else
    (void)before;
#endif
}
#endif

TEST(Export, CancelledSaveWritesNothingAndSaysNothing)
{
    TempDataDir files;
    FirstRunApp app;
    createIdentity(app);
    // The suggested file name contains the clock's milliseconds, so the clock is fixed before the
    // export starts and the name can be compared exactly.
    app.clock.setMs(1'765'000'000'123);
    auto exporting = Dialogs::exportBackup(app.state());
    auto* picker = qobject_cast<QFileDialog*>(waitForDialog(app.state(), "save-file-dialog"));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->nameFilters(), QStringList{QStringLiteral("Encrypted vault backup (*.zrbackup)")});
    ASSERT_FALSE(picker->selectedFiles().isEmpty());
    EXPECT_EQ(QFileInfo(picker->selectedFiles().first()).fileName(), QStringLiteral("velmaris-1765000000123.zrbackup"));
    // Rejecting the picker is the user's cancel. The export must still come to an end, which the
    // finish() below waits for.
    picker->reject();
    finish(std::move(exporting));
    EXPECT_EQ(app.state().currentToast(), QString());
    EXPECT_TRUE(QDir(files.path()).isEmpty());
    lockNow(app);
}

// The pickers open where a person keeps files: the documents folder, or the home folder where
// there is none; never the folder the program happened to be started from.
TEST(FilePickers, OpenInTheDocumentsFolderElseTheHomeFolder)
{
    const QString documents = QDir::home().filePath(QStringLiteral("Documents"));
    struct Case {
        const char* name;
        bool documentsFolder;
        QString expected;
    };
    const Case cases[] = {
        {"with a documents folder", true, documents},
        {"without one", false, QDir::homePath()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.documentsFolder)
            ASSERT_TRUE(QDir().mkpath(documents));
        else
            QDir(documents).removeRecursively();

        FirstRunApp app;
        // The restore picker is tried while the profile has no identity; the export further down
        // needs one, so it is created in between.
        auto restoring = Dialogs::restoreIdentity(app.state());
        auto* opening = qobject_cast<QFileDialog*>(waitForDialog(app.state(), "open-file-dialog"));
        ASSERT_NE(opening, nullptr);
        EXPECT_EQ(opening->directory().absolutePath(), c.expected);
        // A Qt file dialog given no folder opens in the current directory, so this catches a
        // picker that was left without one.
        EXPECT_NE(opening->directory().absolutePath(), QDir::currentPath());
        opening->reject();
        finish(std::move(restoring));

        createIdentity(app);
        auto exporting = Dialogs::exportBackup(app.state());
        auto* saving = qobject_cast<QFileDialog*>(waitForDialog(app.state(), "save-file-dialog"));
        ASSERT_NE(saving, nullptr);
        EXPECT_EQ(saving->directory().absolutePath(), c.expected);
        // value(0) gives an empty string when nothing is selected, where first() on an empty list
        // would be invalid, so a missing suggestion fails the comparison.
        EXPECT_EQ(QFileInfo(saving->selectedFiles().value(0)).absolutePath(), c.expected)
            << "the suggested name sits in that folder";
        saving->reject();
        finish(std::move(exporting));
        lockNow(app);
    }
    QDir(documents).removeRecursively();
}

TEST(Export, UnreadableObjectsAreNamedBeforeExporting)
{
    FirstRunApp app;
    createIdentity(app);
    saveRecords(app, {QStringLiteral("Kept"), QStringLiteral("Damaged one"), QStringLiteral("Damaged two")});
    QStringList damaged;
    // The row ids are gathered while the records are readable, because the titles that tell the
    // damaged ones apart come from the unlocked store. A row's id is the record's id behind
    // "local/".
    for (const VaultRecord& record : app.store().records)
        if (record.title.startsWith(QLatin1String("Damaged")))
            damaged.append(QStringLiteral("local/") + record.id);
    for (const QString& row : damaged)
        app.store().database()->execute("UPDATE objects SET envelope=? WHERE id=?", {QStringLiteral("{}"), row});
    // Changing the rows leaves the records already in memory as they were. Locking and unlocking
    // makes the store read them again, and the two envelopes without any fields are then set
    // aside.
    lockNow(app);
    unlockWith(app, QString::fromLatin1(kPassword));
    waitUntil([&] { return !app.state().busy; });
    ASSERT_EQ(app.store().quarantinedObjectCount(), 2);

    auto exporting = Dialogs::exportBackup(app.state());
    QDialog* question = waitForDialog(app.state(), "ask-dialog");
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->windowTitle(), QStringLiteral("Export backup with unreadable records?"));
    // The number in the question must agree with the store's count: three records were saved, two
    // were damaged, so the text begins with 2.
    EXPECT_TRUE(child<QLabel>(question, "ask-body")->text().startsWith(
        QStringLiteral("2 unreadable encrypted objects will be preserved.")));
    click(question, "ask-cancel");
    // The export is run to its end before looking for the save dialog, so a dialog that came late
    // could not be missed.
    finish(std::move(exporting));
    EXPECT_EQ(openDialog(app.state(), "save-file-dialog"), nullptr) << "declining asks for no file";
    EXPECT_EQ(app.state().currentToast(), QString());
    lockNow(app);
}

}  // namespace
}  // namespace quorvane
