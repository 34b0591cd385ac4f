// The remote state document against a real vault store: a real SQLite file, the real security
// library sealing every row and the real keyring. A crash is a new store opened on the same folder
// before the document was saved again.
#include "app/sync/remote_state.h"

#include "tests/store/store_fixture.h"

#include <QCryptographicHash>

namespace quorvane::test {
namespace {

const QString kOrigin = QStringLiteral("https://sync.example.test");
const QString kIdentity = QString(43, QLatin1Char('I'));
// The scope is derived from the identity that signIn stores as the device's, so resources from
// serverResource belong to the signed-in account. A load refuses an acknowledgment whose resource
// names another scope.
const QString kScope = QStringLiteral("personal-") + kIdentity;

// Connection double for the tests: it keeps the last status and sync time that RemoteState
// reported, and lets a test change the generation while a save is still running.
class FakeConnection : public RemoteStateConnection {
public:
    // A write notes this value before sealing and gives up if it finds another one afterwards.
    // Raising it in the middle of a seal therefore plays a lock of the connection.
    qint64 gen = 0;
    QString status = QStringLiteral("Not connected");
    std::optional<Timestamp> lastSync;

    qint64 generation() const override { return gen; }
    void setStatus(const QString& text) override { status = text; }
    void setLastSync(std::optional<Timestamp> time) override { lastSync = time; }
};

// Builds a revision as the server would serve it. The proof is made of the id, revision and
// ciphertext, so ("x", 5) gets "token-x-5-c" and the same revision with "forked" gets
// "token-x-5-forked". The deleted flag does not enter the proof, so two resources that differ only
// in that flag share one.
JsonObject serverResource(const QString& id, qint64 revision, const QString& ciphertext = QStringLiteral("c"),
                          bool deleted = false)
{
    return JsonObject{{QStringLiteral("id"), id},
                      {QStringLiteral("scopeId"), kScope},
                      {QStringLiteral("revision"), revision},
                      {QStringLiteral("proof"), QStringLiteral("token-%1-%2-%3").arg(id).arg(revision).arg(ciphertext)},
                      {QStringLiteral("certificate"), QStringLiteral("cert")},
                      {QStringLiteral("ciphertext"), ciphertext},
                      {QStringLiteral("deleted"), deleted}};
}

// Wraps a resource in the form the "items" map holds. The revision stands both here and inside the
// resource, and a load of an acknowledgment refuses an item where the two differ.
JsonObject itemOf(const JsonObject& resource)
{
    return JsonObject{{QStringLiteral("revision"), resource.value(QStringLiteral("revision"))},
                      {QStringLiteral("hash"), RemoteState::fingerprint(resource.value(QStringLiteral("ciphertext")))},
                      {QStringLiteral("resource"), resource}};
}

// The upload queue's pending upload whose signed token the server returns as the proof of `accepted`.
JsonObject pendingUpload(const JsonObject& accepted)
{
    // The token under signed.signed equals the proof of the accepted resource. A load compares
    // exactly these two to tell that an upload was already acknowledged and must not be sent
    // again.
    return JsonObject{{QStringLiteral("id"), accepted.value(QStringLiteral("id"))},
                      {QStringLiteral("signed"), JsonObject{{QStringLiteral("signed"), accepted.value(QStringLiteral("proof"))}}},
                      {QStringLiteral("item"), JsonObject{{QStringLiteral("id"), accepted.value(QStringLiteral("id"))}}},
                      {QStringLiteral("hash"), QStringLiteral("h")},
                      {QStringLiteral("ancestorBindingVersion"), 1},
                      {QStringLiteral("ancestors"), JsonArray()}};
}

// An absent map, an absent id and an entry that is not an object all come back as an empty object,
// so callers can compare or test isEmpty() without checking each level first.
JsonObject entry(const JsonObject& document, const QString& map, const QString& id)
{
    return document.value(map)[id].isObject() ? document.value(map)[id].toObject() : JsonObject();
}

// Fixture with a real store and one personal RemoteState on top of it. Tests edit the in-memory
// document directly, save it through RemoteState, and inspect or damage the rows through the
// database, so the memory and disk sides can be checked apart.
class RemoteStateTest : public StoreTest {
public:
    // Declared before the remote state, which refers to it: members are destroyed in reverse
    // order, so the connection outlives its user.
    FakeConnection connection;
    std::unique_ptr<RemoteState> remote;

    void SetUp() override
    {
        // The store and identity must exist first, because every row is sealed by the store's
        // security core. The hosting setting gives the personal document its origin; passing no
        // explicit origin to RemoteState selects that document rather than a control connection's.
        StoreTest::SetUp();
        createIdentity();
        store->personalHosting = PersonalHosting(QStringLiteral("self_hosted"), kOrigin);
        remote = std::make_unique<RemoteState>(*store, std::nullopt, connection);
    }
    void TearDown() override
    {
        // The remote state refers to the store, so it has to go before the base class tears the
        // store down.
        remote.reset();
        StoreTest::TearDown();
    }

    // Valid only while a state is held, that is after a load or an assignment to state(). A reset
    // or a failed load empties the optional, so a reference taken earlier must not be used past
    // either.
    JsonObject& document() { return *remote->state(); }
    QString key() const { return kOrigin; }

    // A loaded document with this device and a session, saved once.
    void signIn()
    {
        // The load comes first because it creates the document that the device and session are
        // inserted into. The closing save gives later tests a document row to compare with and to
        // recover after a crash.
        run(remote->load());
        document().insert(QStringLiteral("device"),
                          JsonObject{{QStringLiteral("identityId"), kIdentity}, {QStringLiteral("deviceId"), QStringLiteral("device-1")}});
        document().insert(QStringLiteral("session"),
                          JsonObject{{QStringLiteral("accessToken"), QStringLiteral("a")}, {QStringLiteral("refreshToken"), QStringLiteral("r")}});
        run(remote->saveState());
    }

    // Takes the map out, changes it and puts it back, so the other entries stay; a map that is
    // absent starts empty. It bypasses observe, so an item set this way leaves no entry under
    // "observed".
    void setEntry(const QString& map, const QString& id, const JsonObject& value)
    {
        JsonObject entries = document().value(map).isObject() ? document().value(map).toObject() : JsonObject();
        entries.insert(id, value);
        document().insert(map, entries);
    }

    // What the upload queue does once the server accepted `accepted` for `pending`.
    void acceptUpload(const JsonObject& pending, const JsonObject& accepted)
    {
        // The order matters: the item must be in the document before the acknowledgment is saved.
        // The pending upload passed on carries only the item's id, so the full item that a later
        // load restores has to come from the document.
        remote->observe(accepted);
        setEntry(QStringLiteral("items"), accepted.value(QStringLiteral("id")).toText(), itemOf(accepted));
        run(remote->saveAcknowledgment(pending));
    }

    // The process ends before the document is saved again; a new store and connection start up.
    void crash()
    {
        // The old remote state goes before the store it refers to is replaced. The hosting setting
        // is assigned again on the new store, and a fresh connection brings the status and
        // generation back to their starting values, so what a test sees afterwards comes from the
        // rows.
        remote.reset();
        restart();
        run(store->unlock(kPassword));
        store->personalHosting = PersonalHosting(QStringLiteral("self_hosted"), kOrigin);
        connection = FakeConnection();
        remote = std::make_unique<RemoteState>(*store, std::nullopt, connection);
    }

    // The document row and the checkpoint rows; the document's part rows are partKeys().
    QStringList rowKeys()
    {
        QStringList keys;
        for (const QStringList& row : db().query("SELECT origin FROM remote_states ORDER BY origin"))
            if (!row.value(0).startsWith(QLatin1String("part/")))
                keys.append(row.value(0));
        return keys;
    }
    QStringList partKeys()
    {
        QStringList keys;
        for (const QStringList& row : db().query("SELECT origin FROM remote_states ORDER BY origin"))
            if (row.value(0).startsWith(QLatin1String("part/")))
                keys.append(row.value(0));
        return keys;
    }
    // A row that does not exist reads as an empty string, so callers can use isEmpty() to ask
    // whether it is there.
    QString payloadOf(const QString& rowKey)
    {
        return db().queryText("SELECT payload FROM remote_states WHERE origin=?", {rowKey}).value_or(QString());
    }
    // Seals content the way RemoteState does, for rows that tests plant. The context must match
    // the one used on opening: "remote-state/" plus the key for a document row, and "remote-" plus
    // the whole row key for acknowledgment, pending and part rows.
    QString seal(const QString& context, const JsonValue& content)
    {
        JsonObject request{{QStringLiteral("op"), QStringLiteral("seal")},
                           {QStringLiteral("context"), context},
                           {QStringLiteral("plaintext"), strictJsonEncode(content)}};
        return jsonEncode(run(store->security().call(std::move(request))));
    }
    // Reverses seal for a payload taken from a row. The context has to be the one it was sealed
    // under.
    JsonValue open(const QString& context, const QString& payload)
    {
        JsonObject request{{QStringLiteral("op"), QStringLiteral("open")},
                           {QStringLiteral("context"), context},
                           {QStringLiteral("envelope"), strictJsonDecode(payload)}};
        return strictJsonDecode(run(store->security().call(std::move(request))).value(QStringLiteral("plaintext")).toText());
    }
    // A row written as another (older or damaged) client would have left it.
    void plantRow(const QString& rowKey, const QString& context, const JsonValue& content)
    {
        // Replaces a row that already has this key, so a test can plant over what a save wrote.
        // The context is passed separately because document rows do not follow the "remote-" plus
        // row key pattern of the others.
        db().execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {rowKey, seal(context, content)});
    }
    // The message observe refuses `resource` with, or "".
    QString observeFailure(const JsonObject& resource)
    {
        // Not a pure check: when the resource is accepted, observe records it in the document, and
        // later calls are judged against that sighting. Exceptions other than QuorvaneError pass
        // through and fail the test.
        try {
            remote->observe(resource);
        } catch (const QuorvaneError& error) {
            return error.message();
        }
        return {};
    }
    // Runs `action` once, on the interface thread, when the next "seal" is handed to the worker.
    void onNextSeal(std::function<void()> action)
    {
        // The flag is shared so that every copy of the hook sees it cleared. It is cleared before
        // the action runs, so a seal started from within the action does not run it a second time.
        // The hook stays installed afterwards but does nothing, which matters because actions may
        // refer to locals of the test.
        auto armed = std::make_shared<bool>(true);
        store->security().setRequestHook([armed, action](SecurityCore::NativeStage stage, const QString& op) {
            if (*armed && stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("seal")) {
                *armed = false;
                action();
            }
        });
    }
};

TEST_F(RemoteStateTest, LoadStartsAFreshDocumentAndReadsTheStoredOne)
{
    run(remote->load());
    EXPECT_EQ(connection.status, QStringLiteral("Not connected"));
    // Compared as text, so the member order counts as well. Loading alone stores nothing: the
    // table stays empty until the first save.
    EXPECT_EQ(jsonEncode(document()), QStringLiteral(R"({"items":{},"cursor":0,"conflicts":{}})"));
    EXPECT_TRUE(rowKeys().isEmpty());

    document().insert(QStringLiteral("session"), JsonObject{{QStringLiteral("accessToken"), QStringLiteral("a")}});
    document().insert(QStringLiteral("lastSync"), QStringLiteral("2024-05-01T10:00:00.000Z"));
    run(remote->saveState());
    // Without the reset the next load would keep the document in memory and prove nothing about
    // the stored row.
    remote->reset();
    run(remote->load());
    EXPECT_EQ(connection.status, QStringLiteral("Ready to sync"));
    ASSERT_TRUE(connection.lastSync.has_value());
    EXPECT_EQ(connection.lastSync->toIsoString(), QStringLiteral("2024-05-01T10:00:00.000Z"));
    EXPECT_EQ(document().value(QStringLiteral("session"))[QStringLiteral("accessToken")], JsonValue(QStringLiteral("a")));

    // The same origin again: nothing is read.
    connection.status = QStringLiteral("Syncing");
    run(remote->load());
    EXPECT_EQ(connection.status, QStringLiteral("Syncing"));

    // Each of these leaves the personal document without an address to sync with, and the load
    // must say so even though a document for the earlier origin was loaded before. A self-hosted
    // setup without an address gets the same sentence as the hosted one.
    const struct {
        const char* mode;
        const char* url;
        const char* status;
    } unconfigured[] = {
        {"local", "", "Local only"},
        {"hosted", "", "Hosted endpoint not configured"},
        {"self_hosted", "", "Hosted endpoint not configured"},
    };
    for (const auto& c : unconfigured) {
        store->personalHosting = PersonalHosting(QString::fromLatin1(c.mode), QString::fromLatin1(c.url));
        run(remote->load());
        EXPECT_EQ(connection.status, QString::fromLatin1(c.status)) << c.mode;
    }
}

TEST_F(RemoteStateTest, ControlConnectionNeverStoresItsSession)
{
    FakeConnection control;
    RemoteState organization(*store, QStringLiteral("https://org.example.test:8443/"), control);
    run(organization.load());
    organization.state()->insert(QStringLiteral("session"), JsonObject{{QStringLiteral("accessToken"), QStringLiteral("a")}});
    run(organization.saveState());
    // The row key is "control/" plus the origin, with the trailing slash of the given address
    // dropped and the port kept. The prefix keeps it apart from a personal document at the same
    // origin.
    const QString rowKey = QStringLiteral("control/https://org.example.test:8443");
    ASSERT_TRUE(rowKeys().contains(rowKey));
    EXPECT_FALSE(open(QStringLiteral("remote-state/") + rowKey, payloadOf(rowKey)).toObject().contains(QStringLiteral("session")));

    // A row that still holds a session (an older client) loads without it.
    JsonObject stored = *organization.state();
    plantRow(rowKey, QStringLiteral("remote-state/") + rowKey, stored);
    // The reset forces the load to read the planted row. As the session is dropped on the way in,
    // the status asks for a sign-in and connected() is false.
    organization.reset();
    run(organization.load());
    EXPECT_EQ(control.status, QStringLiteral("Sign in required"));
    EXPECT_FALSE(organization.connected());
}

struct ObserveCase {
    const char* name;
    qint64 revision;
    const char* ciphertext;
    const char* failure;  // "" when accepted
};

TEST_F(RemoteStateTest, ObserveRefusesRollbackAndForkAgainstEveryEarlierSighting)
{
    // Each case is judged against an earlier sighting at revision 5 with ciphertext "c". Revision
    // 4 is a rollback, 5 with other content is a fork, 5 with the same content is harmless
    // repetition, and 6 is progress whatever its content.
    const ObserveCase cases[] = {
        {"lower revision", 4, "c", "Server attempted a revision rollback"},
        {"same revision, other ciphertext", 5, "forked", "Conflicting signed history"},
        {"same revision, same content", 5, "c", ""},
        {"newer revision", 6, "d", ""},
    };
    const JsonObject earlier = serverResource(QStringLiteral("x"), 5);
    // An earlier sighting can be held in three places: the observation record, the stored item, or
    // the resource kept with a conflict. Each one alone must be enough to refuse a rollback or a
    // fork.
    for (const char* where : {"observed", "items", "conflicts"}) {
        for (const ObserveCase& c : cases) {
            // Assigned directly, without a load: observe works on the document in memory, so each
            // case starts from an empty one and needs no rows.
            remote->state() = JsonObject{{QStringLiteral("items"), JsonObject()}, {QStringLiteral("conflicts"), JsonObject()}};
            if (QLatin1String(where) == QLatin1String("observed"))
                remote->observe(earlier);
            else if (QLatin1String(where) == QLatin1String("items"))
                setEntry(QStringLiteral("items"), QStringLiteral("x"), itemOf(earlier));
            else
                setEntry(QStringLiteral("conflicts"), QStringLiteral("x"), JsonObject{{QStringLiteral("resource"), earlier}});
            // Null in the "items" and "conflicts" rounds, where nothing was observed yet. The
            // checks below use this to tell the two kinds of refusal apart.
            const JsonValue observedBefore = document().value(QStringLiteral("observed"));

            const JsonObject next = serverResource(QStringLiteral("x"), c.revision, QString::fromLatin1(c.ciphertext));
            const QString failure = observeFailure(next);
            EXPECT_EQ(failure, QString::fromLatin1(c.failure)) << where << ": " << c.name;
            const JsonObject record = entry(document(), QStringLiteral("observed"), QStringLiteral("x"));
            // An accepted revision becomes the new record. A refused one changes nothing: an
            // existing record keeps its value, and where the sighting was only in the items or
            // conflicts no record is created.
            if (failure.isEmpty()) {
                EXPECT_EQ(record.value(QStringLiteral("revision")), JsonValue(c.revision)) << where << ": " << c.name;
                EXPECT_EQ(record.value(QStringLiteral("fingerprint")), JsonValue(RemoteState::revisionFingerprint(next)));
            } else if (!observedBefore.isNull()) {
                EXPECT_EQ(document().value(QStringLiteral("observed")), observedBefore) << where << ": " << c.name;
            } else {
                EXPECT_TRUE(record.isEmpty()) << where << ": " << c.name;
            }
        }
    }
}

// The revision's fingerprint is remembered per item; a revision that differs from the one seen
// before in any one of the fields it is taken of is another revision, however recently the other
// was fingerprinted.
TEST_F(RemoteStateTest, ARevisionDifferingInOneFingerprintedFieldIsAFork)
{
    // serverResource changes the proof together with the ciphertext, so each field is altered
    // alone here to show that it counts by itself.
    const char* const fields[] = {"proof", "certificate", "ciphertext"};
    for (const char* field : fields) {
        for (const char* where : {"observed", "items"}) {
            remote->state() = JsonObject{{QStringLiteral("items"), JsonObject()}};
            const JsonObject earlier = serverResource(QStringLiteral("x"), 5);
            if (QLatin1String(where) == QLatin1String("items"))
                setEntry(QStringLiteral("items"), QStringLiteral("x"), itemOf(earlier));
            // Taken once before, as an upload's acknowledgment does.
            EXPECT_EQ(observeFailure(earlier), QString()) << field << " " << where;
            JsonObject other = earlier;
            other.insert(QString::fromLatin1(field), QStringLiteral("other"));
            EXPECT_EQ(observeFailure(other), QStringLiteral("Conflicting signed history")) << field << " " << where;
            // The original must still be accepted after the altered copy was refused. If the
            // refused copy's fingerprint were remembered for the item, this call would report a
            // fork against the server's honest answer.
            EXPECT_EQ(observeFailure(earlier), QString()) << field << " " << where;
        }
    }
    // The same fields at another revision of the item: that revision's own fingerprint.
    remote->state() = JsonObject{{QStringLiteral("items"), JsonObject()}};
    const JsonObject first = serverResource(QStringLiteral("x"), 5);
    ASSERT_EQ(observeFailure(first), QString());
    JsonObject next = first;
    // Only the number changes; proof, certificate and ciphertext stay equal. A fingerprint
    // remembered for revision 5 must therefore not be handed out for revision 6.
    next.insert(QStringLiteral("revision"), 6);
    ASSERT_EQ(observeFailure(next), QString());
    EXPECT_EQ(entry(document(), QStringLiteral("observed"), QStringLiteral("x")).value(QStringLiteral("fingerprint")),
              JsonValue(RemoteState::revisionFingerprint(next)));
}

TEST_F(RemoteStateTest, ObservationsOutliveTheSaveAndGuardALaterPass)
{
    // saveState has two ways to write, alone or together with the vault. Both must carry the
    // observations to disk, so the same checks run for each.
    for (const bool cache : {false, true}) {
        signIn();
        // x is only observed and never stored as an item, so after the crash the saved observation
        // is the one thing that can refuse the older revision.
        remote->observe(serverResource(QStringLiteral("x"), 5));
        run(remote->saveState(cache));
        crash();
        run(remote->load());
        EXPECT_EQ(observeFailure(serverResource(QStringLiteral("x"), 4)),
                  QStringLiteral("Server attempted a revision rollback"))
            << "cache " << cache;
        EXPECT_EQ(observeFailure(serverResource(QStringLiteral("x"), 5, QStringLiteral("forked"))),
                  QStringLiteral("Conflicting signed history"))
            << "cache " << cache;
        // Clears the rows as well as the memory, so the second round does not find the observation
        // that the first one saved.
        db().execute("DELETE FROM remote_states");
        remote->reset();
    }
}

TEST_F(RemoteStateTest, AcknowledgmentReplayAfterACrashBetweenPostAndSave)
{
    signIn();
    const JsonObject first = serverResource(QStringLiteral("x"), 1);
    setEntry(QStringLiteral("items"), QStringLiteral("x"), itemOf(first));
    setEntry(QStringLiteral("items"), QStringLiteral("y"), itemOf(serverResource(QStringLiteral("y"), 1)));
    run(remote->saveState());
    // Persisted before the uploads so that the mark survives the crash. The load has to clear it
    // when it replays the acknowledged deletion.
    store->personalDeletions.insert(QStringLiteral("y"));
    run(store->persist());

    // Two uploads reach the server: x is rewritten, y deleted. Only the checkpoints are written.
    const JsonObject accepted = serverResource(QStringLiteral("x"), 2, QStringLiteral("new"));
    const JsonObject deletion = serverResource(QStringLiteral("y"), 2, QStringLiteral("gone"), true);
    // Each upload is checkpointed before it counts as posted and acknowledged afterwards. There is
    // one pending row per document, so the second checkpoint replaces the first, while the
    // acknowledgments get a row per item.
    document().insert(QStringLiteral("pending"), pendingUpload(accepted));
    run(remote->savePendingCheckpoint());
    acceptUpload(pendingUpload(accepted), accepted);
    document().insert(QStringLiteral("pending"), pendingUpload(deletion));
    run(remote->savePendingCheckpoint());
    acceptUpload(pendingUpload(deletion), deletion);

    crash();
    // Checks the starting point: the mark is still there after the restart, so its absence below
    // is the work of the load.
    ASSERT_TRUE(store->personalDeletions.contains(QStringLiteral("y")));
    run(remote->load());
    EXPECT_EQ(connection.status, QStringLiteral("Ready to sync"));
    // The document row still holds revision 1 of both items; revision 2 comes from the
    // acknowledgment rows alone. The replay also restores the observation, without which the
    // server could serve revision 1 again unnoticed.
    EXPECT_EQ(entry(document(), QStringLiteral("items"), QStringLiteral("x")), itemOf(accepted));
    EXPECT_EQ(entry(document(), QStringLiteral("items"), QStringLiteral("y")), itemOf(deletion));
    EXPECT_EQ(entry(document(), QStringLiteral("observed"), QStringLiteral("x")).value(QStringLiteral("revision")), JsonValue(2));
    EXPECT_FALSE(document().contains(QStringLiteral("pending"))) << "an acknowledged upload is not sent again";
    EXPECT_FALSE(store->personalDeletions.contains(QStringLiteral("y")));
    EXPECT_EQ(observeFailure(serverResource(QStringLiteral("x"), 1)),
              QStringLiteral("Server attempted a revision rollback"));

    // The checkpoints stay until the next save, which retires them.
    EXPECT_EQ(rowKeys(), (QStringList{QStringLiteral("ack/") + key() + QStringLiteral("/x"),
                                      QStringLiteral("ack/") + key() + QStringLiteral("/y"), key(),
                                      QStringLiteral("pending/") + key()}));
    run(remote->saveState());
    // The save has put the replayed items into the document itself, so neither the acknowledgments
    // nor the pending row are needed any longer. Part rows are left out of this list.
    EXPECT_EQ(rowKeys(), QStringList{key()});
}

// The checkpoint rows of one document are found by their key range: exactly the rows under its
// prefix, whatever the table holds next to them, and replayed in the order they were written.
TEST_F(RemoteStateTest, CheckpointRowsAreExactlyThoseUnderTheDocumentsKey)
{
    signIn();
    const QString ack = QStringLiteral("ack/") + key();
    const JsonValue content = JsonObject{{QStringLiteral("version"), 1}};
    struct Row {
        QString rowKey;
        bool ours;
    };
    // The range runs from "ack/<origin>/" up to, but not including, "ack/<origin>0", because "0"
    // directly follows "/" in ASCII. A longer origin continuing with "." sorts before the range,
    // as "." directly precedes "/". Ids with accents or characters beyond the basic plane must
    // still fall inside. The pending row is matched by its exact key, so one with a further "/x"
    // is not ours.
    const std::vector<Row> rows{
        {ack + QStringLiteral("/x"), true},
        {ack + QStringLiteral("/\u00e9t\u00e9"), true},
        {ack + QStringLiteral("/\U0001F511"), true},
        {ack + QStringLiteral("/"), true},
        {ack + QStringLiteral(".org/x"), false},  // the document of a longer origin
        {ack + QStringLiteral("0"), false},       // the first key past the range
        {ack + QStringLiteral("0/x"), false},
        {ack, false},
        {QStringLiteral("ack/") + key().left(key().size() - 1) + QStringLiteral("/x"), false},
        {QStringLiteral("pending/") + key(), true},
        {QStringLiteral("pending/") + key() + QStringLiteral("/x"), false},
    };
    QStringList expected;
    for (const Row& row : rows) {
        db().execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {row.rowKey, QStringLiteral("payload of ") + row.rowKey});
        if (row.ours)
            expected.append(row.rowKey);
    }
    // The rows come back with their payloads still sealed, which is why plain text can serve as
    // payload here. The keys are sorted before comparing because this test is about which rows are
    // found, not their order.
    const JsonObject found = remote->pendingCheckpointRows(key());
    QStringList keys = found.keys();
    keys.sort();
    expected.sort();
    EXPECT_EQ(keys, expected);
    for (const auto& [rowKey, payload] : found)
        EXPECT_EQ(payload, JsonValue(QStringLiteral("payload of ") + rowKey));
}

TEST_F(RemoteStateTest, AcknowledgmentsReplayInTheOrderTheyWereWritten)
{
    signIn();
    // Deliberately in no alphabetical order: a replay by row key would give a, b, m, z instead.
    // The comparison works because the object's keys() follows the order of insertion.
    const QStringList ids{QStringLiteral("m"), QStringLiteral("b"), QStringLiteral("z"), QStringLiteral("a")};
    for (const QString& id : ids) {
        const JsonObject accepted = serverResource(id, 1);
        acceptUpload(pendingUpload(accepted), accepted);
    }
    crash();
    run(remote->load());
    EXPECT_EQ(document().value(QStringLiteral("items")).toObject().keys(), ids);
}

// A checkpoint of an upload run leaves uploads to their acknowledgment rows while those bring the
// document back whole at the next load; any other change, or too many rows, seals it. Either
// way a crash right after the checkpoint loads the document as it stood.
TEST_F(RemoteStateTest, ACheckpointSealsUnlessTheAcknowledgmentRowsBringBackEveryChange)
{
    signIn();
    // A base of 200 sealed items, so that a few acknowledgment rows stay well below half of the
    // document and do not force a seal by their number.
    for (int index = 0; index < 200; ++index)
        setEntry(QStringLiteral("items"), QStringLiteral("old-%1").arg(index), itemOf(serverResource(QStringLiteral("old-%1").arg(index), 1)));
    run(remote->saveState());
    int uploads = 0;
    // The running number goes into the ciphertext, so every upload has its own proof, even when an
    // id is uploaded again.
    auto upload = [&](const QString& id) {
        const JsonObject accepted = serverResource(id, 1, QStringLiteral("u%1").arg(++uploads));
        acceptUpload(pendingUpload(accepted), accepted);
    };
    struct Case {
        const char* name;
        std::function<void()> change;  // after one more acknowledged upload
        bool seals;
    };
    int round = 0;
    // The cases run in order on one document, and some rely on their position: before each change
    // the item "new-<round>" is uploaded, so the case that edits "new-3" must stay the fourth. A
    // change runs after round was increased, hence round - 1 names the item just uploaded. Moving
    // or inserting a case means adjusting these ids.
    const std::vector<Case> cases{
        {"nothing else", [] {}, false},
        {"another upload", [&] { upload(QStringLiteral("other")); }, false},
        {"an item changed without its row", [&] { setEntry(QStringLiteral("items"), QStringLiteral("old-1"), itemOf(serverResource(QStringLiteral("old-1"), 2))); }, true},
        {"an uploaded item changed after its row", [&] { setEntry(QStringLiteral("items"), QStringLiteral("new-3"), itemOf(serverResource(QStringLiteral("new-3"), 1, QStringLiteral("later")))); }, true},
        {"an item gone", [&] { document().find(QStringLiteral("items"))->toObject().remove(QStringLiteral("old-2")); }, true},
        {"an observation without its item", [&] { remote->observe(serverResource(QStringLiteral("seen"), 4)); }, true},
        {"an uploaded item observed at a later revision", [&] { remote->observe(serverResource(QStringLiteral("new-%1").arg(round - 1), 2)); }, true},
        {"the cursor moved", [&] { document().insert(QStringLiteral("cursor"), 9); }, true},
        {"rows for fewer than half the items", [&] { for (int index = 0; index < 120; ++index) upload(QStringLiteral("some-%1").arg(index)); }, false},
        {"more rows than half the items", [&] { for (int index = 0; index < 400; ++index) upload(QStringLiteral("many-%1").arg(index)); }, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Together with the sealing save at the end of each case, this leaves the rows of the
        // current case only. In the 120-upload case that is 121 rows against 329 items, below
        // half; with 400 uploads it is 401 rows against 730 items, above half, so the document is
        // sealed.
        upload(QStringLiteral("new-%1").arg(round++));
        row.change();
        const QString sealed = payloadOf(key());
        run(remote->saveProgress());
        // The document row changes exactly when the checkpoint seals. Changes such as a moved
        // cursor or a later observation have no acknowledgment row to bring them back, so skipping
        // the seal there would lose them in the crash below.
        EXPECT_EQ(payloadOf(key()) != sealed, row.seals);

        const JsonObject before = document();
        crash();
        run(remote->load());
        for (const QString& map : {QStringLiteral("items"), QStringLiteral("observed")}) {
            const JsonObject now = document().value(map).toObject();
            const JsonObject then = before.value(map).toObject();
            // Equal sizes plus every old entry found again means the maps hold the same entries,
            // with none added by the replay. Their order is not compared.
            EXPECT_EQ(now.size(), then.size()) << map.toStdString();
            for (const auto& [id, value] : then)
                EXPECT_EQ(now.value(id), value) << map.toStdString() << " " << id.toStdString();
        }
        EXPECT_EQ(document().value(QStringLiteral("cursor")), before.value(QStringLiteral("cursor")));
        // The next case starts from a document this session sealed.
        run(remote->saveState());
    }
}

TEST_F(RemoteStateTest, StaleAcknowledgmentCountsOnlyForItsProof)
{
    signIn();
    const JsonObject current = serverResource(QStringLiteral("x"), 3);
    const JsonObject older = serverResource(QStringLiteral("x"), 2, QStringLiteral("old"));
    setEntry(QStringLiteral("items"), QStringLiteral("x"), itemOf(current));
    run(remote->saveState());
    const QString ackKey = QStringLiteral("ack/") + key() + QStringLiteral("/x");
    // The acknowledgment is for revision 2 while the document already holds revision 3. It must
    // not pull the item back, but its proof still shows that the upload carrying that token
    // reached the server.
    plantRow(ackKey, QStringLiteral("remote-") + ackKey,
             JsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("proof"), older.value(QStringLiteral("proof"))},
                        {QStringLiteral("item"), itemOf(older)}});

    // A pending upload is dropped when its token is the proof of either the acknowledgment row or
    // the stored resource. With any other token it may never have arrived, so it is kept for
    // sending.
    const struct {
        const char* name;
        JsonObject pending;
        bool kept;
    } cases[] = {
        {"token of the stale acknowledgment", pendingUpload(older), false},
        {"token of the stored resource", pendingUpload(current), false},
        {"token nobody acknowledged", pendingUpload(serverResource(QStringLiteral("x"), 4, QStringLiteral("next"))), true},
    };
    for (const auto& c : cases) {
        // Only the pending row is planted again for each case. No save runs in between, so the
        // stale acknowledgment row stays in place throughout.
        plantRow(QStringLiteral("pending/") + key(), QStringLiteral("remote-pending/") + key(), c.pending);
        remote->reset();
        run(remote->load());
        EXPECT_EQ(entry(document(), QStringLiteral("items"), QStringLiteral("x")), itemOf(current)) << c.name;
        EXPECT_EQ(document().contains(QStringLiteral("pending")), c.kept) << c.name;
    }
}

TEST_F(RemoteStateTest, InvalidAcknowledgmentFailsTheLoadAndResetsIt)
{
    signIn();
    const JsonObject accepted = serverResource(QStringLiteral("x"), 2);
    // Builds the content of an acknowledgment row around an item. The proof is that of the
    // accepted resource, so each variant below departs from a valid row in the one respect its
    // case names.
    auto acknowledgment = [&](const JsonObject& item) {
        return JsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("proof"), accepted.value(QStringLiteral("proof"))},
                          {QStringLiteral("item"), item}};
    };
    JsonObject otherScope = accepted;
    otherScope.insert(QStringLiteral("scopeId"), QStringLiteral("personal-someone-else"));
    JsonObject otherRevision = itemOf(accepted);
    otherRevision.insert(QStringLiteral("revision"), 3);
    JsonObject otherProof = acknowledgment(itemOf(accepted));
    otherProof.insert(QStringLiteral("proof"), QStringLiteral("token-of-another-upload"));
    JsonObject otherVersion = acknowledgment(itemOf(accepted));
    otherVersion.insert(QStringLiteral("version"), 2);
    JsonObject numericId = accepted;
    numericId.insert(QStringLiteral("id"), 7);
    JsonObject textRevision = accepted;
    textRevision.insert(QStringLiteral("revision"), QStringLiteral("2"));
    JsonObject numericProof = accepted;
    numericProof.insert(QStringLiteral("proof"), 7);
    // Here the row and the resource agree on the number 7, so comparing the two proofs would pass.
    // Only the check that a proof is text refuses this row.
    JsonObject numericProofAck = acknowledgment(itemOf(numericProof));
    numericProofAck.insert(QStringLiteral("proof"), 7);

    const struct {
        const char* name;
        const char* rowItem;
        JsonObject content;
    } cases[] = {
        {"stored under another item's key", "y", acknowledgment(itemOf(accepted))},
        {"another scope", "x", acknowledgment(itemOf(otherScope))},
        {"item and resource revisions differ", "x", acknowledgment(otherRevision)},
        {"proof of another upload", "x", otherProof},
        {"unknown version", "x", otherVersion},
        // Each field of the form this program writes, even where both copies agree.
        {"an id that is not text", "", acknowledgment(itemOf(numericId))},
        {"a revision that is not a number", "x", acknowledgment(itemOf(textRevision))},
        {"a proof that is not text", "x", numericProofAck},
    };
    for (const auto& c : cases) {
        const QString ackKey = QStringLiteral("ack/") + key() + QLatin1Char('/') + QString::fromLatin1(c.rowItem);
        plantRow(ackKey, QStringLiteral("remote-") + ackKey, c.content);
        remote->reset();
        // One bad row fails the whole load, and state and origin are emptied with it, so nothing
        // can go on working with a document whose acknowledgments were only partly replayed.
        EXPECT_EQ(failureOf(remote->load()), QStringLiteral("Invalid local write acknowledgment")) << c.name;
        EXPECT_FALSE(remote->state().has_value()) << c.name;
        EXPECT_FALSE(remote->origin().has_value()) << c.name;
        // The status line shows why, not the "Ready to sync" the document row left behind.
        EXPECT_EQ(connection.status, QStringLiteral("Security or data validation failure — sync stopped: Invalid local "
                                                    "write acknowledgment")) << c.name;
        // Removed so that the next case meets its own row only, and so that the last load finds
        // none.
        db().execute("DELETE FROM remote_states WHERE origin=?", {ackKey});
    }
    // With the bad row gone the same document loads again, which shows that the failed loads left
    // the stored document usable.
    run(remote->load());
    EXPECT_TRUE(remote->connected());
}

TEST_F(RemoteStateTest, SaveKeepsAPendingRowRewrittenWhileSealing)
{
    for (const bool cache : {false, true}) {
        signIn();
        const JsonObject accepted = serverResource(QStringLiteral("x"), 2);
        document().insert(QStringLiteral("pending"), pendingUpload(accepted));
        run(remote->savePendingCheckpoint());
        acceptUpload(pendingUpload(accepted), accepted);
        document().remove(QStringLiteral("pending"));

        // While the document is being sealed, the upload queue checkpoints its next upload.
        const JsonObject next = pendingUpload(serverResource(QStringLiteral("z"), 1));
        // Sealed before the hook is armed. A seal made afterwards would itself be the next one and
        // set off the action too early.
        const QString newer = seal(QStringLiteral("remote-pending/") + key(), next);
        onNextSeal([&] { db().execute("UPDATE remote_states SET payload=? WHERE origin=?", {newer, QStringLiteral("pending/") + key()}); });
        run(remote->saveState(cache));

        // The acknowledgment row is retired, but the pending row now holds another payload than
        // the one the save accounted for. Deleting it by key alone would lose the only record of
        // the next upload.
        EXPECT_EQ(rowKeys(), (QStringList{key(), QStringLiteral("pending/") + key()})) << "cache " << cache;
        EXPECT_EQ(payloadOf(QStringLiteral("pending/") + key()), newer) << "cache " << cache;
        remote->reset();
        run(remote->load());
        // No acknowledgment carries the token of z's upload, so the load takes it into the
        // document as still to be sent.
        EXPECT_EQ(document().value(QStringLiteral("pending")), JsonValue(next)) << "cache " << cache;
        db().execute("DELETE FROM remote_states");
        remote->reset();
    }
}

TEST_F(RemoteStateTest, LockWhileSealingWritesNothing)
{
    signIn();
    const JsonObject accepted = serverResource(QStringLiteral("x"), 2);
    // Makes the document differ from the stored one. An unchanged document would not be sealed at
    // all, so the hook would have nothing to interrupt.
    document().insert(QStringLiteral("pending"), pendingUpload(accepted));
    const QString before = payloadOf(key());

    const struct {
        const char* name;
        // Held as a function so that the write starts only after the hook is armed for its case.
        std::function<QCoro::Task<>()> write;
        const char* failure;
    } cases[] = {
        {"document", [this] { return remote->saveState(); }, "Connection locked during save"},
        {"cached document", [this] { return remote->saveState(true); }, "Connection locked during save"},
        {"pending checkpoint", [this] { return remote->savePendingCheckpoint(); }, "Connection locked"},
        {"acknowledgment", [this, accepted] { return remote->saveAcknowledgment(pendingUpload(accepted)); }, "Connection locked"},
    };
    for (const auto& c : cases) {
        // The generation keeps rising from case to case. That does no harm, because each write
        // compares it with the value from its own start. The change arrives after the write has
        // begun, which is the moment a check made only at the start would not notice.
        onNextSeal([this] { ++connection.gen; });
        EXPECT_EQ(failureOf(c.write()), QString::fromLatin1(c.failure)) << c.name;
        // Neither a pending nor an acknowledgment row may appear, and the document row must keep
        // its old payload: a write that outlives its session leaves no trace.
        EXPECT_EQ(rowKeys(), QStringList{key()}) << c.name;
        EXPECT_EQ(payloadOf(key()), before) << c.name;
    }
}

// Ids whose items are stored in two different part rows.
std::pair<QString, QString> idsInTwoParts()
{
    // Searches for a second id instead of naming one, so the tests do not depend on how partOf
    // spreads the ids. It tries y0, y1 and so on until one falls outside x's part.
    const QString first = QStringLiteral("x");
    for (int index = 0;; ++index) {
        const QString other = QStringLiteral("y%1").arg(index);
        if (RemoteState::partOf(other) != RemoteState::partOf(first))
            return {first, other};
    }
}

QString partKey(const QString& id)
{
    // Rows of the same part share this key whatever the item id, since only the value of partOf
    // enters it. The sealing context of a part is "remote-" followed by this key.
    return QStringLiteral("part/") + kOrigin + QLatin1Char('/') + RemoteState::partOf(id);
}

QString digestOf(const QString& payload)
{
    // The SHA-256 is taken over the sealed payload as stored, not over the content inside. The
    // document row can therefore name one exact row, and an older row for the same part does not
    // pass for it.
    return QString::fromLatin1(QCryptographicHash::hash(payload.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The document stored whole, as the rows of older clients hold it, loads as it stands; the first
// save stores it in parts, which load back to the same document, and a save of an unchanged
// document, or of one changed in one item, seals nothing more than it must.
TEST_F(RemoteStateTest, AWholeDocumentLoadsAndIsStoredInPartsThatSealOnlyWhatChanged)
{
    const auto [x, y] = idsInTwoParts();
    // All items stand inside the document, with no "parts" member and no observations, so the load
    // has to accept this form beside the one it writes itself.
    JsonObject whole{{QStringLiteral("items"), JsonObject{{x, itemOf(serverResource(x, 1))}, {y, itemOf(serverResource(y, 3))}}},
                     {QStringLiteral("cursor"), 7},
                     {QStringLiteral("conflicts"), JsonObject()},
                     {QStringLiteral("device"), JsonObject{{QStringLiteral("identityId"), kIdentity}}},
                     {QStringLiteral("session"), JsonObject{{QStringLiteral("accessToken"), QStringLiteral("a")}}}};
    plantRow(key(), QStringLiteral("remote-state/") + key(), whole);
    run(remote->load());
    remote->observe(serverResource(y, 3));
    const JsonObject loaded = document();
    EXPECT_EQ(entry(loaded, QStringLiteral("items"), y), itemOf(serverResource(y, 3)));

    int seals = 0;
    // Counts the seal requests handed to the worker. The count tells how many rows a save really
    // rewrote, which the stored keys alone would not show.
    store->security().setRequestHook([&seals](SecurityCore::NativeStage stage, const QString& op) {
        if (stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("seal"))
            ++seals;
    });
    run(remote->saveState());
    EXPECT_EQ(seals, 3) << "two part rows and the document row";
    QStringList parts{partKey(x), partKey(y)};
    parts.sort();
    EXPECT_EQ(partKeys(), parts);
    // With the items in parts, the document row must not carry them a second time, nor the
    // observations.
    const JsonObject head = open(QStringLiteral("remote-state/") + key(), payloadOf(key())).toObject();
    EXPECT_FALSE(head.contains(QStringLiteral("items")));
    EXPECT_FALSE(head.contains(QStringLiteral("observed")));

    // The first round relies on what the session remembers of its own save, the second on what the
    // load learned from the rows. In both, an unchanged document must cost no seal.
    for (const bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "after a reload" : "in the same session");
        if (reload) {
            const JsonObject loaded = document();
            crash();
            run(remote->load());
            for (const QString& map : {QStringLiteral("items"), QStringLiteral("observed")})
                EXPECT_EQ(document().value(map).toObject().entries().size(), loaded.value(map).toObject().entries().size());
            for (const QString& member : loaded.keys()) {
                if (member != QLatin1String("items") && member != QLatin1String("observed")) {
                    EXPECT_EQ(document().value(member), loaded.value(member)) << member.toStdString();
                }
            }
            for (const QString& id : {x, y}) {
                EXPECT_EQ(entry(document(), QStringLiteral("items"), id), entry(loaded, QStringLiteral("items"), id));
                EXPECT_EQ(entry(document(), QStringLiteral("observed"), id), entry(loaded, QStringLiteral("observed"), id));
            }
            // The crash replaced the store and with it the security core, so the counter has to be
            // installed again.
            store->security().setRequestHook([&seals](SecurityCore::NativeStage stage, const QString& op) {
                if (stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("seal"))
                    ++seals;
            });
        }
        const QString before = payloadOf(key());
        seals = 0;
        run(remote->saveState());
        EXPECT_EQ(seals, 0) << "nothing changed";
        EXPECT_EQ(payloadOf(key()), before);
        // Unless the document row went missing meanwhile: it alone is written again.
        db().execute("DELETE FROM remote_states WHERE origin=?", {key()});
        // The parts are still in place and unchanged, so one seal is enough. A save that trusted
        // its memory of the last write alone would leave the parts without the document row that
        // names them.
        run(remote->saveState());
        EXPECT_EQ(seals, 1);
        EXPECT_FALSE(payloadOf(key()).isEmpty());
        seals = 0;

        const QString untouched = payloadOf(partKey(y));
        // The revision must differ from the stored one in both rounds. The first round leaves x at
        // 2, so the second writes 3; writing 2 again would be no change and cause no seal.
        setEntry(QStringLiteral("items"), x, itemOf(serverResource(x, reload ? 3 : 2)));
        run(remote->saveState());
        // The document row holds the digests of the parts, so it has to be sealed again whenever a
        // part changes. y's part is not touched, as its payload shows.
        EXPECT_EQ(seals, 2) << "the part row of the changed item and the document row";
        EXPECT_EQ(payloadOf(partKey(y)), untouched);
    }
    // The hook refers to the local counter, so it is taken off before the test ends.
    store->security().setRequestHook({});

    // An item gone with the last of its part: the row goes too.
    document().find(QStringLiteral("items"))->toObject().remove(x);
    run(remote->saveState());
    EXPECT_FALSE(partKeys().contains(partKey(x)));
    remote->reset();
    run(remote->load());
    EXPECT_FALSE(document().value(QStringLiteral("items")).toObject().contains(x));
    EXPECT_EQ(entry(document(), QStringLiteral("items"), y), itemOf(serverResource(y, 3)));
}

// Every part row must be the one the document row names: a row dropped, swapped with another,
// put back from an older save, or under an older document row, fails the load; so do parts an
// unsound save would have written, though sealed by this identity.
TEST_F(RemoteStateTest, APartRowThatIsNotTheOneTheDocumentRowNamesFailsTheLoad)
{
    const auto [x, y] = idsInTwoParts();
    signIn();
    setEntry(QStringLiteral("items"), x, itemOf(serverResource(x, 1)));
    setEntry(QStringLiteral("items"), y, itemOf(serverResource(y, 1)));
    run(remote->saveState());
    // Keeps the document row and x's part from the first save. Both are properly sealed and once
    // belonged together, so only the digests can show that they do not fit the rows of the second
    // save.
    const QString olderHead = payloadOf(key());
    const QString olderPart = payloadOf(partKey(x));
    setEntry(QStringLiteral("items"), x, itemOf(serverResource(x, 2)));
    run(remote->saveState());
    const QString head = payloadOf(key());
    const QString partX = payloadOf(partKey(x));
    const QString partY = payloadOf(partKey(y));

    // Stores a payload exactly as given, unlike plantRow, which seals its content first. This is
    // how original rows are put back or moved to another key.
    auto put = [&](const QString& rowKey, const QString& payload) {
        db().execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {rowKey, payload});
    };
    // A document row and parts sealed by this identity, with the digests of the parts.
    auto plantParts = [&](const JsonObject& parts, qint64 itemCount, std::function<void(JsonObject&)> editHeader = {}) {
        JsonObject digests;
        for (const auto& [bucket, content] : parts) {
            const QString rowKey = QStringLiteral("part/") + key() + QLatin1Char('/') + bucket;
            const QString payload = seal(QStringLiteral("remote-") + rowKey, content);
            put(rowKey, payload);
            digests.insert(bucket, digestOf(payload));
        }
        // Starts from the content of a valid document row, so device, session and cursor are in
        // order and a failure can come only from the parts.
        JsonObject document = open(QStringLiteral("remote-state/") + key(), head).toObject();
        JsonObject header{{QStringLiteral("version"), 1},
                          {QStringLiteral("itemCount"), itemCount},
                          {QStringLiteral("hasObserved"), false},
                          {QStringLiteral("rows"), digests}};
        if (editHeader)
            editHeader(header);
        document.insert(QStringLiteral("parts"), header);
        plantRow(key(), QStringLiteral("remote-state/") + key(), document);
    };
    // A well-formed part with no observations, matching the header's hasObserved of false. Cases
    // alter a copy of it.
    auto part = [](const JsonObject& items) {
        return JsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("items"), items}, {QStringLiteral("observed"), JsonObject()}};
    };
    const JsonObject itemX = itemOf(serverResource(x, 2));
    const auto setHeader = [](const QString& name, const JsonValue& value) {
        // The name and value are captured by copy, because the returned function runs after the
        // temporaries passed in are gone.
        return [name, value](JsonObject& header) { header.insert(name, value); };
    };
    // The first four cases move genuine rows around, so the digests catch them. The later ones
    // have matching digests and break a rule inside: an item under the wrong bucket, a count of 2
    // for one item, an unknown version or a field of the wrong type. In the older document row
    // case x's digest is the old one, while y's part is the same in both saves.
    const struct {
        const char* name;
        std::function<void()> tamper;
    } cases[] = {
        {"a part row dropped", [&] { db().execute("DELETE FROM remote_states WHERE origin=?", {partKey(x)}); }},
        {"a part row from an older save", [&] { put(partKey(x), olderPart); }},
        {"two part rows swapped", [&] { put(partKey(x), partY); put(partKey(y), partX); }},
        {"the document row from an older save", [&] { put(key(), olderHead); }},
        {"an item in another bucket's part", [&] { plantParts(JsonObject{{RemoteState::partOf(y), part(JsonObject{{x, itemX}})}}, 1); }},
        {"fewer items than the document row counts", [&] { plantParts(JsonObject{{RemoteState::partOf(x), part(JsonObject{{x, itemX}})}}, 2); }},
        {"a part of another version", [&] {
             JsonObject other = part(JsonObject{{x, itemX}});
             other.insert(QStringLiteral("version"), 2);
             plantParts(JsonObject{{RemoteState::partOf(x), other}}, 1);
         }},
        // The header's fields as this program writes them, else the parts are not read at all.
        {"parts of another version", [&] {
             plantParts(JsonObject{{RemoteState::partOf(x), part(JsonObject{{x, itemX}})}}, 1, setHeader(QStringLiteral("version"), 2));
         }},
        {"part rows that are not a map", [&] { plantParts(JsonObject(), 0, setHeader(QStringLiteral("rows"), JsonArray())); }},
        {"an item count that is not a number", [&] { plantParts(JsonObject(), 0, setHeader(QStringLiteral("itemCount"), QStringLiteral("0"))); }},
        {"whether items were observed, not told", [&] {
             plantParts(JsonObject{{RemoteState::partOf(x), part(JsonObject{{x, itemX}})}}, 1, setHeader(QStringLiteral("hasObserved"), 1));
         }},
        {"a part whose items are not a map", [&] {
             JsonObject listed = part(JsonObject());
             listed.insert(QStringLiteral("items"), JsonArray());
             plantParts(JsonObject{{RemoteState::partOf(x), listed}}, 0);
         }},
        {"observations the document row does not announce", [&] {
             JsonObject seen = part(JsonObject{{x, itemX}});
             seen.insert(QStringLiteral("observed"), JsonObject{{x, JsonObject{{QStringLiteral("revision"), 2}}}});
             plantParts(JsonObject{{RemoteState::partOf(x), seen}}, 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.tamper();
        // Drops the document loaded at the end of the previous round, so the tampered rows are
        // really read.
        remote->reset();
        EXPECT_EQ(failureOf(remote->load()), QStringLiteral("Invalid local sync state"));
        EXPECT_FALSE(remote->state().has_value());
        EXPECT_EQ(connection.status,
                  QStringLiteral("Security or data validation failure — sync stopped: Invalid local sync state"));
        // All part rows are removed before the originals return, because a case may have planted
        // or replaced rows of its own. The load that follows confirms that the next case starts
        // from a sound document.
        db().execute("DELETE FROM remote_states WHERE substr(origin, 1, 5) = 'part/'");
        for (const auto& [rowKey, payload] : {std::pair{key(), head}, std::pair{partKey(x), partX}, std::pair{partKey(y), partY}})
            put(rowKey, payload);
        run(remote->load());
        EXPECT_EQ(entry(document(), QStringLiteral("items"), x), itemX);
    }
}

// A save fails while its rows are being written: none of them is, and the next load finds the
// document of the save before.
TEST_F(RemoteStateTest, ASaveThatFailsWhileWritingLeavesThePreviousDocument)
{
    const auto [x, y] = idsInTwoParts();
    for (const bool cache : {false, true}) {
        SCOPED_TRACE(cache ? "with the vault" : "alone");
        signIn();
        setEntry(QStringLiteral("items"), x, itemOf(serverResource(x, 1)));
        setEntry(QStringLiteral("items"), y, itemOf(serverResource(y, 1)));
        run(remote->saveState(cache));
        // Takes keys and payloads of every row, parts included, so a single row written by the
        // failed save would show up.
        QStringList before;
        for (const QStringList& row : db().query("SELECT origin, payload FROM remote_states ORDER BY origin"))
            before.append(row.join(QLatin1Char('=')));

        // The document row and x's part are written before y's part fails.
        setEntry(QStringLiteral("items"), x, itemOf(serverResource(x, 2)));
        setEntry(QStringLiteral("items"), y, itemOf(serverResource(y, 2)));
        document().insert(QStringLiteral("cursor"), 5);
        // The trigger lets the other rows through and refuses only y's part. RAISE(ABORT) undoes
        // just the statement that failed, not the earlier ones of the transaction, so the table
        // matches its old content only if the save rolls everything back itself.
        db().execute(QStringLiteral("CREATE TRIGGER fail_part BEFORE INSERT ON remote_states WHEN NEW.origin = '%1' "
                                    "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                         .arg(partKey(y))
                         .toUtf8()
                         .constData());
        EXPECT_FALSE(failureOf(remote->saveState(cache)).isEmpty());
        db().execute("DROP TRIGGER fail_part");
        QStringList after;
        for (const QStringList& row : db().query("SELECT origin, payload FROM remote_states ORDER BY origin"))
            after.append(row.join(QLatin1Char('=')));
        EXPECT_EQ(after, before);

        // The changed document is still in memory after the failure. Restarting shows what the
        // disk holds: revision 1 of both items and the cursor at 0.
        crash();
        run(remote->load());
        EXPECT_EQ(entry(document(), QStringLiteral("items"), x), itemOf(serverResource(x, 1)));
        EXPECT_EQ(entry(document(), QStringLiteral("items"), y), itemOf(serverResource(y, 1)));
        EXPECT_EQ(document().value(QStringLiteral("cursor")), JsonValue(0));
        db().execute("DELETE FROM remote_states");
        remote->reset();
    }
}

// Checkpoint rows do not wait for the disk, but every other statement of the connection still
// does: a row written, or refused, leaves the connection's level as it found it.
TEST_F(RemoteStateTest, CheckpointRowsLeaveTheConnectionsDiskWaitAsItWas)
{
    signIn();
    const JsonObject accepted = serverResource(QStringLiteral("x"), 1);
    // SQLite reports FULL as 2 and EXTRA as 3. Two levels are tried because a write that simply
    // set one fixed level afterwards would pass for one of them and fail for the other.
    for (const auto& [level, read] : {std::pair{"PRAGMA synchronous=FULL", "2"}, std::pair{"PRAGMA synchronous=EXTRA", "3"}}) {
        SCOPED_TRACE(level);
        // The synchronous setting belongs to a single SQLite connection, so it is set and read on
        // the store's own one, which writes the checkpoint rows.
        LocalDatabase& own = *store->database();
        own.execute(level);
        document().insert(QStringLiteral("pending"), pendingUpload(accepted));
        run(remote->savePendingCheckpoint());
        acceptUpload(pendingUpload(accepted), accepted);
        EXPECT_EQ(own.queryText("PRAGMA synchronous"), QString::fromLatin1(read));
        EXPECT_TRUE(rowKeys().contains(QStringLiteral("pending/") + key()));
        EXPECT_TRUE(rowKeys().contains(QStringLiteral("ack/") + key() + QStringLiteral("/x")));

        db().execute("CREATE TRIGGER fail_ack BEFORE INSERT ON remote_states WHEN NEW.origin LIKE 'ack/%' "
                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        // The insert is refused after the level was lowered, so the read below shows that it is
        // restored on the failing path too. Otherwise every later save on this connection would
        // stop waiting for the disk.
        EXPECT_EQ(failureOf(remote->saveAcknowledgment(pendingUpload(accepted))), QStringLiteral("disk full"));
        db().execute("DROP TRIGGER fail_ack");
        EXPECT_EQ(own.queryText("PRAGMA synchronous"), QString::fromLatin1(read));
        run(remote->saveState());
    }
}

TEST_F(RemoteStateTest, MigrationIsBlockedByItemsStoredForAnotherOrigin)
{
    const QString other = QStringLiteral("https://old.example.test");
    run(remote->load());
    // Nothing is stored for any origin yet, so moving to a new address leaves nothing behind.
    EXPECT_FALSE(run(remote->migrationBlocked(QStringLiteral("https://new.example.test"))));

    plantRow(other, QStringLiteral("remote-state/") + other, JsonObject{{QStringLiteral("items"), JsonObject()}});
    EXPECT_FALSE(run(remote->migrationBlocked(kOrigin))) << "empty items elsewhere";
    // One stored item is enough to make the other origin count as synced. Moving to kOrigin is
    // then blocked, while moving to the origin that holds the item is not.
    plantRow(other, QStringLiteral("remote-state/") + other,
             JsonObject{{QStringLiteral("items"), JsonObject{{QStringLiteral("x"), itemOf(serverResource(QStringLiteral("x"), 1))}}}});
    EXPECT_EQ(run(remote->syncedOrigins()), QSet<QString>{other});
    EXPECT_TRUE(run(remote->migrationBlocked(kOrigin)));
    EXPECT_FALSE(run(remote->migrationBlocked(other)));
    // The payload is no sealed envelope, so it cannot be told whether the row holds items. The
    // answer errs towards blocking, since allowing the move could abandon items.
    db().execute("UPDATE remote_states SET payload=? WHERE origin=?", {QStringLiteral("{}"), other});
    EXPECT_TRUE(run(remote->migrationBlocked(kOrigin))) << "a row that does not open";
    db().execute("DELETE FROM remote_states WHERE origin=?", {other});

    // This item exists in the loaded document only and was not saved. It must count as well:
    // kOrigin itself stays allowed, and any other origin is now blocked.
    setEntry(QStringLiteral("items"), QStringLiteral("x"), itemOf(serverResource(QStringLiteral("x"), 1)));
    EXPECT_FALSE(run(remote->migrationBlocked(kOrigin)));
    EXPECT_TRUE(run(remote->migrationBlocked(other)));
}

}  // namespace
}  // namespace quorvane::test
