// Record, group and activity operations on the personal vault and in the sample vault.
#include "tests/store/store_fixture.h"

namespace quorvane::test {
namespace {

class RecordsTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        createIdentity();
    }
    VaultGroup group(const QString& id, PermissionSet permissions, std::optional<QString> parent = std::nullopt)
    {
        VaultGroup g(id, id, QStringLiteral("local"));
        g.permissions = std::move(permissions);
        g.parent = std::move(parent);
        return g;
    }
    VaultRecord record(const QString& id, std::optional<QString> inGroup = std::nullopt, PermissionSet permissions = {right::owner})
    {
        VaultRecord r(id, QStringLiteral("Title ") + id);
        r.group = std::move(inGroup);
        r.permissions = std::move(permissions);
        return r;
    }
    const VaultRecord* stored(const QString& id) const
    {
        for (const VaultRecord& r : store->records)
            if (r.id == id)
                return &r;
        return nullptr;
    }
};

TEST_F(RecordsTest, RightsAreCheckedOnTheStoredRecordAndTheTargetGroup)
{
    VaultGroup teamGroup = group(QStringLiteral("team"), {right::owner});
    teamGroup.server = QStringLiteral("team-server");
    store->groups = {group(QStringLiteral("readonly"), {right::read}), group(QStringLiteral("open"), {right::addRecord}),
                     teamGroup};
    store->records = {record(QStringLiteral("ro"), QStringLiteral("readonly"), {right::read})};
    const struct {
        const char* name;
        std::function<QCoro::Task<>()> action;
        QString message;
    } cases[] = {
        {"edit without write", [&] { return store->saveRecord(record(QStringLiteral("ro"), QStringLiteral("readonly"))); },
         QStringLiteral("Write permission is required")},
        {"new record in a group without addrecord",
         [&] { return store->saveRecord(record(QStringLiteral("new"), QStringLiteral("readonly"))); },
         QStringLiteral("Add record permission is required")},
        {"delete without delete", [&] { return store->deleteRecord(store->records.first()); },
         QStringLiteral("Delete permission is required")},
        {"group under a parent it does not own",
         [&] { return store->saveGroup(group(QStringLiteral("child"), {right::owner}, QStringLiteral("open"))); },
         QStringLiteral("Parent owner permission is required")},
        {"group under an owned parent of another workspace",
         [&] { return store->saveGroup(group(QStringLiteral("child"), {right::owner}, QStringLiteral("team"))); },
         QStringLiteral("Parent owner permission is required")},
        {"delete a group without delete", [&] { return store->deleteGroup(store->groups.first()); },
         QStringLiteral("Delete permission is required")},
    };
    for (const auto& c : cases) {
        const qsizetype records = store->records.size(), groups = store->groups.size(), activity = store->activity.size();
        EXPECT_EQ(failureOf(c.action()), c.message) << c.name;
        EXPECT_EQ(store->records.size(), records) << c.name;
        EXPECT_EQ(store->groups.size(), groups) << c.name;
        EXPECT_EQ(store->activity.size(), activity) << c.name;
    }
    // With the right in place the same kinds of change go through.
    run(store->saveRecord(record(QStringLiteral("new"), QStringLiteral("open"))));
    EXPECT_NE(stored(QStringLiteral("new")), nullptr);
}

TEST_F(RecordsTest, AGroupIsEmptiedBeforeItIsDeleted)
{
    store->groups = {group(QStringLiteral("parent"), {right::owner}), group(QStringLiteral("child"), {right::owner}, QStringLiteral("parent")),
                     group(QStringLiteral("holder"), {right::owner})};
    VaultRecord elsewhere = record(QStringLiteral("team"), QStringLiteral("holder"));
    elsewhere.server = QStringLiteral("https://team.example/org1");  // any workspace counts
    store->records = {elsewhere};
    const QString empty = QStringLiteral("Empty the group before deleting it");
    EXPECT_EQ(failureOf(store->deleteGroup(store->groups[0])), empty);
    EXPECT_EQ(failureOf(store->deleteGroup(store->groups[2])), empty);
    run(store->deleteGroup(store->groups[1]));
    EXPECT_EQ(store->groups.size(), 2);
    EXPECT_EQ(store->personalDeletions.count(QStringLiteral("child")), 1u);
    EXPECT_TRUE(store->activity.isEmpty());  // deleting a group leaves no entry
}

TEST_F(RecordsTest, AnEditOfARecordThatChangedMeanwhileIsRefused)
{
    run(store->saveRecord(record(QStringLiteral("r1"))));
    const QString opened = VaultStore::recordFingerprint(*stored(QStringLiteral("r1")));
    VaultRecord working = stored(QStringLiteral("r1"))->copy();
    working.title = QStringLiteral("My edit");

    // Synchronisation changes the stored record while the editor is open.
    VaultRecord synced = stored(QStringLiteral("r1"))->copy();
    synced.title = QStringLiteral("Changed elsewhere");
    store->records = {synced};
    const QString conflict = QStringLiteral("This record changed while you were editing. Reopen it to use the latest values.");
    EXPECT_EQ(failureOf(store->saveRecord(working, opened)), conflict);
    EXPECT_EQ(stored(QStringLiteral("r1"))->title, QStringLiteral("Changed elsewhere"));

    store->records.clear();  // removed meanwhile
    EXPECT_EQ(failureOf(store->saveRecord(working, opened)), conflict);
}

TEST_F(RecordsTest, SavingAndDeletingKeepTheActivityAndDeletionMarks)
{
    store->personalDeletions.insert(QStringLiteral("r1"));
    run(store->saveRecord(record(QStringLiteral("r1"))));
    EXPECT_EQ(store->personalDeletions.count(QStringLiteral("r1")), 0u);
    EXPECT_EQ(store->activity.first().value(QStringLiteral("message")), JsonValue("Record saved locally"));
    run(store->saveGroup(group(QStringLiteral("g1"), {right::owner})));
    EXPECT_EQ(store->activity.first().value(QStringLiteral("message")), JsonValue("Group saved locally"));
    run(store->deleteRecord(*stored(QStringLiteral("r1"))));
    EXPECT_EQ(store->activity.first().value(QStringLiteral("message")), JsonValue("Record deleted locally"));
    EXPECT_EQ(store->personalDeletions.count(QStringLiteral("r1")), 1u);
    lockAndUnlock();
    EXPECT_EQ(store->personalDeletions.count(QStringLiteral("r1")), 1u);
    EXPECT_EQ(store->activity.size(), 3);
}

TEST_F(RecordsTest, FavouriteRunsThroughTheSameChecksAndMovesTheRecordLast)
{
    run(store->saveRecord(record(QStringLiteral("a"))));
    run(store->saveRecord(record(QStringLiteral("b"))));
    run(store->toggleFavorite(QStringLiteral("a"), QStringLiteral("local")));
    EXPECT_TRUE(store->records.last().favorite);
    EXPECT_EQ(store->records.last().id, QStringLiteral("a"));
    EXPECT_EQ(failureOf(store->toggleFavorite(QStringLiteral("gone"), QStringLiteral("local"))),
              QStringLiteral("This record is no longer available."));
}

TEST_F(RecordsTest, ARepairedQuarantinedRecordIsWrittenAfresh)
{
    run(store->saveRecord(record(QStringLiteral("r1"))));
    run(store->lock());
    db().execute("UPDATE objects SET envelope=? WHERE id=?", {"damaged", "local/r1"});
    run(store->unlock(kPassword));
    ASSERT_EQ(store->quarantinedObjectCount(), 1);
    run(store->saveRecord(record(QStringLiteral("r1"))));
    EXPECT_EQ(store->quarantinedObjectCount(), 0);
    lockAndUnlock();
    EXPECT_NE(stored(QStringLiteral("r1")), nullptr);
}

TEST_F(RecordsTest, UnsupportedFormatsAreReadOnlyAndServerItemsNeedTheirWorkspace)
{
    VaultRecord newer = record(QStringLiteral("n"));
    newer.templateVersion = 2;
    EXPECT_EQ(failureOf(store->saveRecord(newer)), QStringLiteral("Unsupported record format is read-only"));
    newer.server = QStringLiteral("https://team.example/org1");
    EXPECT_EQ(failureOf(store->saveRecord(newer)), QStringLiteral("Unsupported record format is read-only"));

    VaultRecord team = record(QStringLiteral("t"));
    team.server = QStringLiteral("https://team.example/org1");
    EXPECT_EQ(failureOf(store->saveRecord(team)), QStringLiteral("Unlock this organization first"));
    EXPECT_EQ(stored(QStringLiteral("t")), nullptr);
}

TEST_F(RecordsTest, LockedStoreRefusesEveryChange)
{
    run(store->lock());
    EXPECT_EQ(failureOf(store->saveRecord(record(QStringLiteral("r")))), QStringLiteral("Identity is locked"));
    EXPECT_EQ(failureOf(store->saveGroup(group(QStringLiteral("g"), {right::owner}))), QStringLiteral("Identity is locked"));
}

TEST_F(RecordsTest, OneHundredAndOneSavesKeepTheNewestHundredOnDisk)
{
    for (int i = 0; i < 101; ++i)
        store->event(QStringLiteral("e%1").arg(i));
    run(store->saveRecord(record(QStringLiteral("r"))));
    EXPECT_EQ(store->activity.size(), 102);
    lockAndUnlock();
    EXPECT_EQ(store->activity.size(), 100);
    EXPECT_EQ(store->activity.first().value(QStringLiteral("message")), JsonValue("Record saved locally"));
}

}  // namespace
}  // namespace quorvane::test
