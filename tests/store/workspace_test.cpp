// Workspace memory, the built-in public server entry and the removal of a server's data.
#include "tests/store/store_fixture.h"

namespace quorvane::test {
namespace {

const QString kTeam = QStringLiteral("team-server");

class WorkspaceTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        createIdentity();
        store->servers.append(ServerConnection(kTeam, QStringLiteral("Team"), QStringLiteral("https://team.example"),
                                               QStringLiteral("Not connected")));
        run(store->persist());
    }
    int memoryWrites = 0;
    void countMemoryWrites()
    {
        db().execute("CREATE TABLE IF NOT EXISTS memory_log (payload TEXT)");
        db().execute("CREATE TRIGGER IF NOT EXISTS log_memory AFTER INSERT ON remote_states WHEN NEW.origin='ui/workspace' "
                     "BEGIN INSERT INTO memory_log VALUES (NEW.payload); END");
    }
    qsizetype loggedMemoryWrites() { return db().query("SELECT payload FROM memory_log").size(); }
    // A sealed record of the team server's, put in the table: its row id.
    QString sealTeamRecord()
    {
        VaultRecord record(QStringLiteral("f1"), QStringLiteral("Team secret"));
        record.server = kTeam;
        const QString row = kTeam + QStringLiteral("/f1");
        JsonObject seal{{"op", "seal"}, {"context", row}, {"plaintext", strictJsonEncode(record.toJson())}};
        db().execute("INSERT INTO objects VALUES (?,?)", {row, jsonEncode(run(store->security().call(std::move(seal))))});
        return row;
    }
};

TEST_F(WorkspaceTest, TheSelectedWorkspaceComesBackAfterAnUnlock)
{
    run(store->rememberWorkspace(kTeam));
    EXPECT_EQ(store->workspace(), kTeam);
    EXPECT_EQ(store->savedWorkspace(), kTeam);
    run(store->lock());
    EXPECT_EQ(store->workspace(), QStringLiteral("local"));
    run(store->unlock(kPassword));
    EXPECT_EQ(store->workspace(), kTeam);
    EXPECT_EQ(store->lastWorkspace(), kTeam);
}

TEST_F(WorkspaceTest, AWorkspaceWhoseServerIsGoneFallsBackToLocal)
{
    run(store->rememberWorkspace(kTeam));
    store->servers.removeIf([](const ServerConnection& s) { return s.id == kTeam; });
    run(store->persist());
    lockAndUnlock();
    EXPECT_EQ(store->workspace(), QStringLiteral("local"));
}

TEST_F(WorkspaceTest, UnknownWorkspacesAreRememberedAsLocal)
{
    run(store->rememberWorkspace(kTeam));
    run(store->rememberWorkspace(QStringLiteral("no-such-server")));
    EXPECT_EQ(store->workspace(), QStringLiteral("local"));
    lockAndUnlock();
    EXPECT_EQ(store->workspace(), QStringLiteral("local"));
}

TEST_F(WorkspaceTest, SelectingTheSameWorkspaceTwiceWritesOnce)
{
    countMemoryWrites();
    run(store->rememberWorkspace(kTeam));
    run(store->rememberWorkspace(kTeam));
    EXPECT_EQ(loggedMemoryWrites(), 1);
}

TEST_F(WorkspaceTest, OfTwoQuickSelectionsTheLaterOneIsStored)
{
    countMemoryWrites();
    QCoro::Task<> first = store->rememberWorkspace(kTeam);
    QCoro::Task<> second = store->rememberWorkspace(QLatin1String(kPublicServerId));
    run(std::move(first));
    run(std::move(second));
    EXPECT_EQ(loggedMemoryWrites(), 1);  // the first seal finished after the second selection
    EXPECT_EQ(store->savedWorkspace(), QLatin1String(kPublicServerId));
    lockAndUnlock();
    EXPECT_EQ(store->workspace(), QLatin1String(kPublicServerId));
}

TEST_F(WorkspaceTest, ADamagedMemoryRowLeavesLocalWithoutAnError)
{
    run(store->rememberWorkspace(kTeam));
    run(store->lock());
    db().execute("UPDATE remote_states SET payload=? WHERE origin=?", {"{\"version\":1}", "ui/workspace"});
    run(store->unlock(kPassword));
    EXPECT_EQ(store->workspace(), QStringLiteral("local"));
}

TEST_F(WorkspaceTest, AMemoryOfAnotherVersionLeavesLocal)
{
    JsonObject seal{{"op", "seal"}, {"context", "ui/workspace"},
                    {"plaintext", strictJsonEncode(JsonObject{{"version", 2}, {"workspace", kTeam}})}};
    const QString memory = jsonEncode(run(store->security().call(std::move(seal))));
    run(store->lock());
    db().execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {"ui/workspace", memory});
    run(store->unlock(kPassword));
    EXPECT_EQ(store->workspace(), QStringLiteral("local"));
}

TEST_F(WorkspaceTest, RemovingTheSelectedServerForgetsItsLocalData)
{
    const QString sealedRow = sealTeamRecord();
    lockAndUnlock();
    ASSERT_TRUE(store->foreignEnvelopes().contains(sealedRow));
    run(store->rememberWorkspace(kTeam));
    db().execute("INSERT INTO remote_states VALUES (?,?)", {"control/https://team.example", "{}"});
    db().execute("INSERT INTO remote_states VALUES (?,?)", {"https://team.example", "{}"});
    VaultRecord teamRecord(QStringLiteral("t1"), QStringLiteral("Team record"));
    teamRecord.server = kTeam;
    store->records.append(teamRecord);
    store->groups.append(VaultGroup(QStringLiteral("tg"), QStringLiteral("Team group"), kTeam));
    const qint64 generation = store->workspaceGeneration();

    store->removeConnectionData(kTeam, QStringLiteral("https://team.example"));
    EXPECT_EQ(store->workspace(), QStringLiteral("local"));
    EXPECT_FALSE(store->savedWorkspace());
    EXPECT_GT(store->workspaceGeneration(), generation);
    EXPECT_TRUE(store->records.isEmpty());
    EXPECT_TRUE(store->groups.isEmpty());
    QStringList origins;
    for (const QStringList& row : db().query("SELECT origin FROM remote_states ORDER BY origin"))
        origins.append(row.value(0));
    EXPECT_EQ(origins, QStringList{QStringLiteral("https://team.example")});  // personal sync state stays
    EXPECT_TRUE(store->foreignEnvelopes().isEmpty());
    run(store->persist());
    EXPECT_FALSE(objectRows().contains(sealedRow));
}

// A server that left only sealed rows behind: dropping them while the local records stand as the
// last save left them deletes those rows and no other.
TEST_F(WorkspaceTest, RemovingAServerWithOnlySealedRowsKeepsTheLocalRecords)
{
    const QString sealedRow = sealTeamRecord();
    addRecord(QStringLiteral("r1"), QStringLiteral("Mine"));
    run(store->persist());
    lockAndUnlock();
    ASSERT_TRUE(store->foreignEnvelopes().contains(sealedRow));
    run(store->persist());

    store->removeConnectionData(kTeam, QStringLiteral("https://team.example"));
    run(store->persist());
    const auto rows = objectRows();
    EXPECT_FALSE(rows.contains(sealedRow));
    EXPECT_TRUE(rows.contains(QStringLiteral("local/r1")));
    lockAndUnlock();
    EXPECT_EQ(recordTitles(), QStringList{QStringLiteral("Mine")});
}

TEST_F(WorkspaceTest, ALockedStoreAndTheSampleVaultRememberNothing)
{
    run(store->lock());
    countMemoryWrites();
    nativeOps.clear();
    run(store->rememberWorkspace(kTeam));
    EXPECT_EQ(loggedMemoryWrites(), 0);
    EXPECT_TRUE(nativeOps.isEmpty());

    store->openDemo();
    run(store->rememberWorkspace(QStringLiteral("sample-team")));
    EXPECT_EQ(loggedMemoryWrites(), 0);
    EXPECT_TRUE(nativeOps.isEmpty());
}

TEST_F(WorkspaceTest, PublicServerEntryFollowsTheSetting)
{
    auto publicEntries = [this] {
        return std::count_if(store->servers.cbegin(), store->servers.cend(),
                             [](const ServerConnection& s) { return s.url == QLatin1String(kPublicServerUrl); });
    };
    ASSERT_EQ(publicEntries(), 1);
    EXPECT_EQ(store->servers.first().id, QLatin1String(kPublicServerId));

    store->showPublicServer = false;
    store->applyPublicServerSetting();
    EXPECT_EQ(publicEntries(), 0);
    store->showPublicServer = true;
    store->applyPublicServerSetting();
    EXPECT_EQ(store->servers.first().id, QLatin1String(kPublicServerId));
    store->applyPublicServerSetting();
    EXPECT_EQ(publicEntries(), 1);

    // A server the user added at the public address counts as the entry and is not removed.
    store->servers.removeFirst();
    store->servers.append(ServerConnection(QStringLiteral("mine"), QStringLiteral("Mine"), QLatin1String(kPublicServerUrl),
                                           QStringLiteral("Not connected")));
    store->applyPublicServerSetting();
    EXPECT_EQ(publicEntries(), 1);
    store->showPublicServer = false;
    store->applyPublicServerSetting();
    EXPECT_EQ(publicEntries(), 1);
}

}  // namespace
}  // namespace quorvane::test
