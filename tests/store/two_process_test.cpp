// The store against a second process: one data folder is held by one store, and a save killed at
// any statement leaves the vault exactly as its last commit wrote it.
#include "tests/store/crash_saves.h"
#include "tests/store/store_fixture.h"

#include "app/core/data_folder_lock.h"

#include <QProcess>

namespace quorvane::test {
namespace {

struct ChildRun {
    bool killed = false;
    int exitCode = -1;
    QStringList lines;
};

ChildRun runChild(const QStringList& arguments)
{
    QProcess child;
    child.start(QDir(binaryDir()).filePath(QStringLiteral("store_child")), arguments);
    EXPECT_TRUE(child.waitForFinished(-1)) << qPrintable(child.errorString());
    ChildRun result;
    result.killed = child.exitStatus() == QProcess::CrashExit;
    result.exitCode = child.exitCode();
    result.lines = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return result;
}

TEST_F(StoreTest, ASecondProcessCannotOpenTheVaultAndNoRecordIsLost)
{
    createIdentity();
    addRecord(QStringLiteral("b"), QStringLiteral("Saved by the first"));
    run(store->persist());

    const ChildRun second = runChild({QStringLiteral("open"), folder.path()});
    EXPECT_EQ(second.exitCode, 3);
    EXPECT_EQ(second.lines, QStringList{QString::fromLatin1(kDataFolderInUse)});

    addRecord(QStringLiteral("c"), QStringLiteral("Saved later"));
    run(store->persist());
    restart();
    run(store->unlock(kPassword));
    EXPECT_EQ(recordTitles(), (QStringList{"Saved by the first", "Saved later"}));

    // A second store in this process is refused the same way; once the holder closes, it opens.
    EXPECT_THROW(openStore(), StateError);
    run(store->lock());
    store.reset();
    EXPECT_EQ(runChild({QStringLiteral("open"), folder.path()}).lines, QStringList{QStringLiteral("opened")});
}

// The child saves kCrashSaves times and is killed just before its k-th statement, for every k
// until it finishes; each time the vault must unlock with exactly the saves whose COMMIT ran.
TEST_F(StoreTest, ASaveKilledAtAnyStatementLeavesTheLastCommittedVault)
{
    createIdentity();
    store->records.append(VaultRecord(QStringLiteral("base"), QStringLiteral("Base")));
    run(store->persist());
    run(store->lock());
    store.reset();  // the folder's database files are complete and closed now
    const QString database = folder.file(QStringLiteral("quorvane.db"));
    QFile pristineFile(database);
    ASSERT_TRUE(pristineFile.open(QIODevice::ReadOnly));
    const QByteArray pristine = pristineFile.readAll();
    pristineFile.close();
    ASSERT_FALSE(QFile::exists(database + QStringLiteral("-wal")));

    int commitsSeen = 0;
    for (int k = 1;; ++k) {
        SCOPED_TRACE(k);
        QFile reset(database);
        ASSERT_TRUE(reset.open(QIODevice::WriteOnly | QIODevice::Truncate));
        reset.write(pristine);
        reset.close();

        const ChildRun child = runChild({QStringLiteral("crash-save"), folder.path(), kPassword, QString::number(k)});
        if (!child.killed) {
            ASSERT_EQ(child.lines.value(child.lines.size() - 1), QStringLiteral("finished")) << qPrintable(child.lines.join('\n'));
            EXPECT_EQ(k, child.lines.size()) << "every statement but the last line was a kill point";
            break;
        }
        ASSERT_EQ(child.lines.size(), k) << qPrintable(child.lines.join('\n'));
        // The k-th statement was announced and never ran.
        const int committed = int(child.lines.mid(0, k - 1).count(QStringLiteral("statement COMMIT")));
        commitsSeen = std::max(commitsSeen, committed);

        store = openStore();
        run(store->unlock(kPassword));
        EXPECT_EQ(recordTitles(), crashTitlesAfter(committed)) << qPrintable(child.lines.last());
        EXPECT_EQ(store->quarantinedObjectCount(), 0);
        run(store->lock());
        store.reset();
        ASSERT_LT(k, 200) << "the child never finished";
    }
    EXPECT_EQ(commitsSeen, kCrashSaves) << "the kills reached past the last commit";
}

}  // namespace
}  // namespace quorvane::test
