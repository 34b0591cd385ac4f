// Two devices of one identity against the test server: this process is the first device, the
// second runs as sync_device on its own data folder (the security library holds one identity per
// process), restored from the first one's backup and enrolled with an authenticator code. What one
// device creates, edits and deletes reaches the other after a pass; a pass killed at a phase
// resumes on restart without losing or doubling an item.

#include "tests/sync/personal_sync_fixture.h"

#include "app/core/local_database.h"

#include <QFile>
#include <QProcess>

namespace quorvane::test {
namespace {

const QString kOtherPassword = QStringLiteral("second device passphrase");

class DeviceProcess {
public:
    DeviceProcess(const QString& origin, const QByteArray& caPem, const QString& dataFolder)
    {
        QFile ca(m_files.file(QStringLiteral("ca.pem")));
        if (!ca.open(QIODevice::WriteOnly) || ca.write(caPem) != caPem.size())
            throw std::runtime_error("cannot write the authority");
        ca.close();
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(binaryDir() + QStringLiteral("/sync_device"), {origin, ca.fileName(), dataFolder, binaryDir()});
        if (!m_process.waitForStarted())
            throw std::runtime_error("the device did not start");
    }

    ~DeviceProcess()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("{\"cmd\":\"quit\"}\n");
        if (!m_process.waitForFinished())
            m_process.kill();
    }

    // Sends one command without waiting for its answer.
    void post(const JsonObject& command) { m_process.write((jsonEncode(command) + QLatin1Char('\n')).toUtf8()); }

    // Reads the next answer line.
    JsonObject answer()
    {
        while (!m_process.canReadLine()) {
            if (m_process.state() != QProcess::Running)
                throw std::runtime_error("the device ended");
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return strictJsonDecode(QString::fromUtf8(m_process.readLine()), 64).toObject();
    }

    JsonObject send(const JsonObject& command)
    {
        post(command);
        return answer();
    }

    // Ends the process at once, as a crash or a power cut would.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    TempDataDir m_files;
    QProcess m_process;
};

class TwoDevicesTest : public PersonalSyncTest {
public:
    TempDataDir secondFolder;
    QString backupText;

    void SetUp() override
    {
        PersonalSyncTest::SetUp();
        backupText = run(store->backup());
    }

    std::unique_ptr<DeviceProcess> startSecond()
    {
        return std::make_unique<DeviceProcess>(server->origin(), server->caPem(), secondFolder.path());
    }

    // The second device: restored from the backup and enrolled on the server.
    std::unique_ptr<DeviceProcess> enrolSecond()
    {
        auto device = startSecond();
        EXPECT_EQ(device->send({{"cmd", "restore"}, {"backup", backupText}, {"recoveryKey", recoveryKey},
                                {"password", kOtherPassword}}),
                  JsonObject());
        EXPECT_EQ(device->send({{"cmd", "prepare"}}), (JsonObject{{"existing", true}}));
        EXPECT_EQ(device->send({{"cmd", "authenticate"}, {"code", nextCode()}}), (JsonObject{{"status", "Connected"}}));
        return device;
    }

    static JsonValue titleOf(const JsonObject& listing, const QString& id)
    {
        for (const JsonValue& record : listing.value("records").toList()) {
            if (record["id"] == JsonValue(id))
                return record["title"];
        }
        return JsonValue();
    }

    // This device's records in the form the second device lists them, by id.
    QMap<QString, JsonValue> ownRecords() const
    {
        QMap<QString, JsonValue> shown;
        for (const VaultRecord& record : store->records) {
            shown.insert(record.id, JsonObject{{"id", record.id},
                                               {"title", record.title},
                                               {"group", record.group ? JsonValue(*record.group) : JsonValue()}});
        }
        return shown;
    }

    static QMap<QString, JsonValue> recordsOf(const JsonObject& listing)
    {
        QMap<QString, JsonValue> shown;
        for (const JsonValue& record : listing.value("records").toList())
            shown.insert(record["id"].toText(), record);
        return shown;
    }

    // The id of the one listed record with `title` that is not `except`; empty when there is none.
    static QString idOfTitle(const JsonObject& listing, const QString& title, const QString& except = {})
    {
        for (const JsonValue& record : listing.value("records").toList()) {
            if (record["title"] == JsonValue(title) && record["id"] != JsonValue(except))
                return record["id"].toText();
        }
        return {};
    }

    VaultGroup* findGroup(const QString& id)
    {
        for (VaultGroup& g : store->groups) {
            if (g.id == id)
                return &g;
        }
        return nullptr;
    }

    // Recovers a held item here; the status of the closing pass.
    QString runRecover(const QString& id)
    {
        run(sync().recoverDeletedParentConflict(id));
        return sync().status();
    }

    static QStringList groupIds(const JsonObject& listing)
    {
        QStringList ids;
        for (const JsonValue& group : listing.value("groups").toList())
            ids.append(group["id"].toText());
        return ids;
    }
};

TEST_F(TwoDevicesTest, WhatOneDeviceCreatesEditsAndDeletesTheOtherFollows)
{
    auto second = enrolSecond();

    addRecord(QStringLiteral("r-mail"), QStringLiteral("Mail"), QStringLiteral("g-child"));
    addGroup(QStringLiteral("g-child"), QStringLiteral("g-root"));
    addGroup(QStringLiteral("g-root"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));

    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));
    JsonObject listing = second->send({{"cmd", "list"}});
    EXPECT_EQ(titleOf(listing, "r-mail"), JsonValue("Mail"));
    // Groups arrive parents first.
    EXPECT_EQ(groupIds(listing), QStringList({"g-root", "g-child"}));

    const_cast<VaultRecord*>(record(QStringLiteral("r-mail")))->title = QStringLiteral("Mail (work)");
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));
    EXPECT_EQ(titleOf(second->send({{"cmd", "list"}}), "r-mail"), JsonValue("Mail (work)"));

    run(store->deleteRecord(*record(QStringLiteral("r-mail"))));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));
    EXPECT_TRUE(titleOf(second->send({{"cmd", "list"}}), "r-mail").isNull());

    // And back: the second device's record reaches this one.
    EXPECT_EQ(second->send({{"cmd", "saveRecord"}, {"id", "r-bank"}, {"title", "Bank"}, {"group", "g-root"}}), JsonObject());
    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_NE(record(QStringLiteral("r-bank")), nullptr);
    EXPECT_EQ(record(QStringLiteral("r-bank"))->title, QStringLiteral("Bank"));
    EXPECT_EQ(record(QStringLiteral("r-bank"))->group, QStringLiteral("g-root"));
}

TEST_F(TwoDevicesTest, AnEditOnBothDevicesBecomesAConflictThatKeepsTheLocalEdit)
{
    auto second = enrolSecond();
    addRecord(QStringLiteral("r-mail"), QStringLiteral("Mail"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));

    const_cast<VaultRecord*>(record(QStringLiteral("r-mail")))->title = QStringLiteral("Mail (here)");
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_EQ(second->send({{"cmd", "saveRecord"}, {"id", "r-mail"}, {"title", "Mail (there)"}}), JsonObject());
    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("1 conflict needs attention"));
    EXPECT_EQ(titleOf(second->send({{"cmd", "list"}}), "r-mail"), JsonValue("Mail (there)"));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-mail")).size(), 2u);

    // The conflict stays while another item is refused: both are in the status line.
    server->faults().on(match("POST", "/v1/resources")).reply(409, JsonObject{{"error", "resource_revision_conflict"}});
    ASSERT_EQ(second->send({{"cmd", "saveRecord"}, {"id", "r-new"}, {"title", "New"}}), JsonObject());
    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"),
              JsonValue("1 conflict needs attention; 1 item could not be uploaded: Server request failed: "
                        "resource_revision_conflict (409)"));
    // Blocked items are tried again in the next pass.
    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("1 conflict needs attention"));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-new")).size(), 1u);
}

TEST_F(TwoDevicesTest, EachDecisionOnAConflictingEditLeavesBothDevicesEqualAfterTheNextPass)
{
    auto second = enrolSecond();
    addRecord(QStringLiteral("r-take"), QStringLiteral("Mail"));
    addRecord(QStringLiteral("r-keep"), QStringLiteral("Bank"));
    addRecord(QStringLiteral("r-gone"), QStringLiteral("Shop"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));

    // Between two passes both devices change the same records; this one deletes one of them.
    const_cast<VaultRecord*>(record(QStringLiteral("r-take")))->title = QStringLiteral("Mail (here)");
    const_cast<VaultRecord*>(record(QStringLiteral("r-keep")))->title = QStringLiteral("Bank (here)");
    run(store->deleteRecord(*record(QStringLiteral("r-gone"))));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    for (const char* id : {"r-take", "r-keep", "r-gone"})
        ASSERT_EQ(second->send({{"cmd", "saveRecord"}, {"id", id}, {"title", QString::fromLatin1(id) + " (there)"}}), JsonObject());
    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("3 conflicts need attention"));

    // Both versions survive, on the device and through further passes, until the user decides.
    for (int round = 0; round < 2; ++round) {
        const JsonObject listing = second->send({{"cmd", "list"}});
        for (const char* id : {"r-take", "r-keep", "r-gone"})
            EXPECT_EQ(titleOf(listing, id), JsonValue(QString::fromLatin1(id) + " (there)"));
        const JsonObject conflicts = second->send({{"cmd", "conflicts"}}).value("conflicts").toObject();
        ASSERT_EQ(conflicts.keys(), QStringList({"r-take", "r-keep", "r-gone"}));
        EXPECT_EQ(conflicts.value("r-take")["serverTitle"], JsonValue("Mail (here)"));
        EXPECT_EQ(conflicts.value("r-keep")["serverTitle"], JsonValue("Bank (here)"));
        EXPECT_EQ(conflicts.value("r-gone")["serverDeleted"], JsonValue(true));
        EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("3 conflicts need attention"));
    }
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-keep")).size(), 2u) << "nothing was uploaded over it";

    // Take the server's version: the other device's edit replaces this one, nothing is uploaded.
    EXPECT_EQ(second->send({{"cmd", "resolve"}, {"id", "r-take"}, {"server", true}}).value("status"),
              JsonValue("2 conflicts need attention"));
    EXPECT_EQ(titleOf(second->send({{"cmd", "list"}}), "r-take"), JsonValue("Mail (here)"));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-take")).size(), 2u);

    // Keep the local version: uploaded as the next revision on top of the server's.
    EXPECT_EQ(second->send({{"cmd", "resolve"}, {"id", "r-keep"}, {"server", false}}).value("status"),
              JsonValue("1 conflict needs attention"));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-keep")).size(), 3u);

    // Keep a local copy of a record deleted elsewhere: it lives on under a new id.
    EXPECT_EQ(second->send({{"cmd", "resolve"}, {"id", "r-gone"}, {"server", false}}).value("status"), JsonValue("Up to date"));
    const JsonObject listing = second->send({{"cmd", "list"}});
    EXPECT_TRUE(titleOf(listing, "r-gone").isNull());
    const QString kept = idOfTitle(listing, "r-gone (there)");
    ASSERT_FALSE(kept.isEmpty());
    EXPECT_EQ(server->inspect().revisions(kept).size(), 1u);
    EXPECT_TRUE(second->send({{"cmd", "conflicts"}}).value("conflicts").toObject().isEmpty());

    // The next pass here brings this device level with the other.
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    EXPECT_EQ(ownRecords(), recordsOf(listing));
    EXPECT_EQ(record(QStringLiteral("r-keep"))->title, QStringLiteral("r-keep (there)"));
    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));
    EXPECT_EQ(recordsOf(second->send({{"cmd", "list"}})), ownRecords());
}

TEST_F(TwoDevicesTest, ARecordAddedToAGroupDeletedElsewhereIsHeldUntilRecoveredOrDiscarded)
{
    auto second = enrolSecond();
    addGroup(QStringLiteral("g-trips"));
    addGroup(QStringLiteral("g-old"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));

    // This device deletes both groups while the other adds a record to each.
    for (const QString& id : {QStringLiteral("g-trips"), QStringLiteral("g-old")}) {
        const auto group = std::find_if(store->groups.cbegin(), store->groups.cend(),
                                        [&id](const VaultGroup& g) { return g.id == id; });
        ASSERT_NE(group, store->groups.cend());
        run(store->deleteGroup(*group));
    }
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_EQ(second->send({{"cmd", "saveRecord"}, {"id", "r-flight"}, {"title", "Flight"}, {"group", "g-trips"}}), JsonObject());
    ASSERT_EQ(second->send({{"cmd", "saveRecord"}, {"id", "r-stale"}, {"title", "Stale"}, {"group", "g-old"}}), JsonObject());

    // Held, not uploaded and not lost, through further passes.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("2 conflicts need attention"));
        const JsonObject conflicts = second->send({{"cmd", "conflicts"}}).value("conflicts").toObject();
        ASSERT_EQ(conflicts.keys(), QStringList({"r-flight", "r-stale"}));
        EXPECT_EQ(conflicts.value("r-flight")["reason"], JsonValue("parent_deleted"));
        EXPECT_EQ(conflicts.value("r-flight")["parentId"], JsonValue("g-trips"));
        const JsonObject listing = second->send({{"cmd", "list"}});
        EXPECT_EQ(titleOf(listing, "r-flight"), JsonValue("Flight"));
        EXPECT_EQ(titleOf(listing, "r-stale"), JsonValue("Stale"));
        EXPECT_TRUE(groupIds(listing).isEmpty());
    }
    EXPECT_TRUE(server->inspect().revisions(QStringLiteral("r-flight")).empty());

    // Recovered: a copy at the top level under a new id, uploaded as a new item.
    EXPECT_EQ(second->send({{"cmd", "recover"}, {"id", "r-flight"}}).value("status"), JsonValue("1 conflict needs attention"));
    JsonObject listing = second->send({{"cmd", "list"}});
    EXPECT_TRUE(titleOf(listing, "r-flight").isNull());
    const QString recovered = idOfTitle(listing, "Flight");
    ASSERT_FALSE(recovered.isEmpty());
    EXPECT_TRUE(recordsOf(listing).value(recovered)["group"].isNull());
    EXPECT_EQ(server->inspect().revisions(recovered).size(), 1u);

    // Discarded: gone here, and the server never had it.
    EXPECT_EQ(second->send({{"cmd", "discard"}, {"id", "r-stale"}}).value("status"), JsonValue("Up to date"));
    listing = second->send({{"cmd", "list"}});
    EXPECT_TRUE(titleOf(listing, "r-stale").isNull());
    EXPECT_TRUE(server->inspect().revisions(QStringLiteral("r-stale")).empty());

    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    EXPECT_EQ(ownRecords(), recordsOf(listing));
    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));
}

// The other device filed a record into a group that this device then deleted, empty as it was
// here: the pass that brings the record keeps the group instead of deleting it under the record.
TEST_F(TwoDevicesTest, AGroupDeletedHereAfterTheOtherDeviceFiledARecordInItIsKept)
{
    auto second = enrolSecond();
    addGroup(QStringLiteral("g-trips"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));
    ASSERT_EQ(second->send({{"cmd", "saveRecord"}, {"id", "r-flight"}, {"title", "Flight"}, {"group", "g-trips"}}), JsonObject());
    ASSERT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));

    run(store->deleteGroup(*findGroup(QStringLiteral("g-trips"))));
    EXPECT_EQ(pass(), QStringLiteral("Up to date"));
    EXPECT_NE(findGroup(QStringLiteral("g-trips")), nullptr);
    ASSERT_NE(record(QStringLiteral("r-flight")), nullptr);
    EXPECT_EQ(record(QStringLiteral("r-flight"))->group, std::optional<QString>(QStringLiteral("g-trips")));
    EXPECT_NE(server->inspect().revisions(QStringLiteral("g-trips")).back().value("deleted"), JsonValue(true));

    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(pass(), QStringLiteral("Up to date"));
        EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));
    }
    const JsonObject listing = second->send({{"cmd", "list"}});
    EXPECT_EQ(groupIds(listing), QStringList({"g-trips"}));
    EXPECT_EQ(ownRecords(), recordsOf(listing));
}

// The deletion of a group reaches the server just after the other device filed a record into
// it, so both devices hold the record under a deleted group. Each recovers it: the old id is
// deleted on the server with the first recovery, and both devices end with the two recovered
// copies, once each, and no conflict that comes back.
TEST_F(TwoDevicesTest, ARecordBothDevicesRecoverFromADeletedGroupExistsOnceOnEachAndStaysSettled)
{
    auto second = enrolSecond();
    addGroup(QStringLiteral("g-trips"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));

    // This device's deletion of the empty group waits at the server while the record arrives.
    run(store->deleteGroup(*findGroup(QStringLiteral("g-trips"))));
    run(store->persist());
    const std::shared_ptr<zrtest::Gate> gate = server->faults().on(match("POST", "/v1/resources")).hold();
    QCoro::Task<> deleting = sync().sync();
    waitUntil([&gate] { return gate->arrived(); });
    ASSERT_EQ(second->send({{"cmd", "saveRecord"}, {"id", "r-flight"}, {"title", "Flight"}, {"group", "g-trips"}}), JsonObject());
    ASSERT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));
    gate->release();
    run(std::move(deleting));
    ASSERT_EQ(sync().status(), QStringLiteral("Up to date"));

    ASSERT_EQ(pass(), QStringLiteral("1 conflict needs attention"));
    ASSERT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("1 conflict needs attention"));

    EXPECT_EQ(runRecover(QStringLiteral("r-flight")), QStringLiteral("Up to date"));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-flight")).back().value("deleted"), JsonValue(true))
        << "the old id is deleted on the server";
    EXPECT_EQ(second->send({{"cmd", "recover"}, {"id", "r-flight"}}).value("status"), JsonValue("Up to date"));

    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(pass(), QStringLiteral("Up to date"));
        EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));
        EXPECT_TRUE(sync().conflicts().isEmpty());
        EXPECT_TRUE(second->send({{"cmd", "conflicts"}}).value("conflicts").toObject().isEmpty());
    }
    const JsonObject listing = second->send({{"cmd", "list"}});
    EXPECT_EQ(ownRecords(), recordsOf(listing));
    EXPECT_EQ(record(QStringLiteral("r-flight")), nullptr);
    int flights = 0;
    for (const VaultRecord& r : store->records)
        flights += r.title == QLatin1String("Flight");
    EXPECT_EQ(flights, 2) << "one recovered copy from each device";
}

TEST_F(TwoDevicesTest, APassKilledAtEachPhaseResumesWithoutLosingOrDoublingAnItem)
{
    auto second = enrolSecond();
    addRecord(QStringLiteral("r-a"), QStringLiteral("From the first device"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    for (const char* id : {"r-b", "r-c"})
        ASSERT_EQ(second->send({{"cmd", "saveRecord"}, {"id", id}, {"title", id}}), JsonObject());

    struct Phase {
        const char* name;
        zrtest::FaultMatch request;
        // Whether the held request is let through after the kill (it then reaches the server).
        bool releaseAfterKill;
    };
    const Phase phases[] = {
        {"reading a change page", match("GET", ".*/changes"), false},
        {"posting a write the server never sees", match("POST", "/v1/resources"), false},
        {"posting a write the server commits after the device died", match("POST", "/v1/resources"), true},
    };
    qint64 lastCursor = 0;
    int made = 0;
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        const std::shared_ptr<zrtest::Gate> gate = server->faults().on(phase.request).hold();
        second->post({{"cmd", "sync"}});
        waitUntil([&gate] { return gate->arrived(); });
        second->kill();
        if (phase.releaseAfterKill)
            gate->release();
        server->faults().clear();
        // A held request the test does not release ends with the server's next stop; it must not
        // reach the handler afterwards, so it is answered now.
        if (!phase.releaseAfterKill)
            gate->release();

        second = startSecond();
        ASSERT_EQ(second->send({{"cmd", "unlock"}, {"password", kOtherPassword}}), JsonObject());
        const JsonObject outcome = second->send({{"cmd", "sync"}});
        EXPECT_EQ(outcome.value("status"), JsonValue("Up to date"));
        EXPECT_GE(outcome.value("cursor").integerOr(-1), lastCursor);
        lastCursor = outcome.value("cursor").integerOr(0);
        ASSERT_EQ(second->send({{"cmd", "saveRecord"}, {"id", QStringLiteral("r-%1").arg(made++)},
                                {"title", QString::fromLatin1(phase.name)}}),
                  JsonObject());
    }
    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));

    // Every item holds exactly the revisions its changes made: one each, none doubled.
    const JsonObject listing = second->send({{"cmd", "list"}});
    for (const JsonValue& item : listing.value("records").toList())
        EXPECT_EQ(server->inspect().revisions(item["id"].toText()).size(), 1u) << item["id"].toText().toStdString();
    EXPECT_EQ(titleOf(listing, "r-a"), JsonValue("From the first device"));
    EXPECT_FALSE(titleOf(listing, "r-b").isNull());
    EXPECT_FALSE(titleOf(listing, "r-c").isNull());
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    EXPECT_EQ(store->records.size(), listing.value("records").toList().size());
}

// A long run of uploads leaves the uploads of most checkpoints to their acknowledgment rows
// instead of sealing the whole state document each time: a device killed in the middle of such a
// run still knows every upload the server acknowledged.
TEST_F(TwoDevicesTest, AnUploadRunKilledBetweenSealsKeepsEveryAcknowledgedUpload)
{
    auto second = enrolSecond();
    const int records = 250;
    const int acknowledged = 240;
    for (int index = 0; index < records; ++index) {
        ASSERT_EQ(second->send({{"cmd", "saveRecord"}, {"id", QStringLiteral("r-%1").arg(index, 3, 10, QLatin1Char('0'))},
                                {"title", QStringLiteral("Record %1").arg(index)}}),
                  JsonObject());
    }
    const std::shared_ptr<zrtest::Gate> gate =
        server->faults().on(match("POST", "/v1/resources")).after(acknowledged).hold();
    second->post({{"cmd", "sync"}});
    waitUntil([&gate] { return gate->arrived(); });
    second->kill();
    server->faults().clear();
    gate->release();

    {
        LocalDatabase database(QDir(secondFolder.path()).filePath(QStringLiteral("quorvane.db")));
        const QString prefix = QStringLiteral("ack/") + server->origin() + QLatin1Char('/');
        const QList<QStringList> rows = database.query(
            "SELECT origin FROM remote_states WHERE substr(origin, 1, length(?1)) = ?1", {prefix});
        // More than one checkpoint's worth: the last checkpoints did not seal the document.
        EXPECT_GT(rows.size(), 25);
    }
    second = startSecond();
    ASSERT_EQ(second->send({{"cmd", "unlock"}, {"password", kOtherPassword}}), JsonObject());
    EXPECT_EQ(second->send({{"cmd", "load"}}), (JsonObject{{"items", acknowledged}}));
    EXPECT_EQ(second->send({{"cmd", "sync"}}).value("status"), JsonValue("Up to date"));
    EXPECT_EQ(second->send({{"cmd", "load"}}), (JsonObject{{"items", records}}));
    for (int index = 0; index < records; index += 50)
        EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-%1").arg(index, 3, 10, QLatin1Char('0'))).size(), 1u);
}

}  // namespace
}  // namespace quorvane::test
