// The personal sync pass against the loopback test server: uploads parents first, idle passes,
// edits and deletions, the status line, the depth limit of a group tree, a pending upload whose
// refusal is followed up under an odd id, and a hostile server whose answers are refused whole.

#include "tests/sync/personal_sync_fixture.h"

#include "app/core/local_database.h"
#include "app/core/security.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rotation/share_offers.h"
#include "app/organization/sharing/personal_workspaces.h"
#include "app/organization/sharing/share_mutation.h"
#include "base/errors.h"
#include "tests/organization/peer_process.h"

namespace quorvane::test {
namespace {

TEST_F(PersonalSyncTest, APassUploadsParentsFirstAndAnIdlePassPostsNothing)
{
    // Listed children first: the pass still orders them by depth.
    addRecord(QStringLiteral("r-deep"), QStringLiteral("Mail"), QStringLiteral("g-child"));
    addRecord(QStringLiteral("r-top"), QStringLiteral("Bank"));
    addGroup(QStringLiteral("g-child"), QStringLiteral("g-root"));
    addGroup(QStringLiteral("g-root"));

    EXPECT_EQ(pass(), QStringLiteral("Up to date"));
    const QStringList posted = postedIds();
    ASSERT_EQ(posted.size(), 4);
    EXPECT_LT(posted.indexOf("g-root"), posted.indexOf("g-child"));
    EXPECT_LT(posted.indexOf("g-child"), posted.indexOf("r-deep"));
    EXPECT_TRUE(sync().lastSync().has_value());
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-deep")).size(), 1u);

    // Nothing changed: nothing is posted, and the cursor does not move back.
    const JsonValue before = cursor();
    EXPECT_EQ(pass(), QStringLiteral("Up to date"));
    EXPECT_EQ(postedIds().size(), 4);
    EXPECT_GE(cursor().integerOr(-1), before.integerOr(0));

    // An edit is one write on the stored revision; a deletion another, and its mark is dropped.
    ASSERT_NE(record(QStringLiteral("r-deep")), nullptr);
    const_cast<VaultRecord*>(record(QStringLiteral("r-deep")))->title = QStringLiteral("Mail (work)");
    EXPECT_EQ(pass(), QStringLiteral("Up to date"));
    const auto edit = server->inspect().lastSigned(QStringLiteral("resource.write"));
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->signedPayload.value("data")["baseRevision"], JsonValue(1));

    run(store->deleteRecord(*record(QStringLiteral("r-deep"))));
    EXPECT_EQ(pass(), QStringLiteral("Up to date"));
    const std::vector<JsonObject> revisions = server->inspect().revisions(QStringLiteral("r-deep"));
    ASSERT_EQ(revisions.size(), 3u);
    EXPECT_EQ(revisions.back().value("deleted"), JsonValue(true));
    EXPECT_EQ(store->personalDeletions.count(QStringLiteral("r-deep")), 0u);
    EXPECT_EQ(record(QStringLiteral("r-deep")), nullptr);
}

TEST_F(PersonalSyncTest, AnIdlePassSealsTheStateDocumentOnlyForItsNewSyncTimeUnlessItsRowWasLost)
{
    addRecord(QStringLiteral("r-1"), QStringLiteral("Bank"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    // The next pass reads the upload back from the change feed.
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    auto sealsDuringPass = [&] {
        int seals = 0;
        store->security().setRequestHook([&](SecurityCore::NativeStage stage, const QString& op) {
            if (stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("seal"))
                ++seals;
        });
        EXPECT_EQ(pass(), QStringLiteral("Up to date"));
        store->security().setRequestHook({});
        return seals;
    };
    const QString row = server->origin();
    auto storedRow = [&] { return store->database()->queryText("SELECT payload FROM remote_states WHERE origin=?", {row}); };

    // An empty page saves nothing and the closing saves find nothing new but the sync time: only
    // the document row is sealed, once, and the vault is not written.
    const auto vaultRows = [&] { return store->database()->query("SELECT id, envelope FROM objects ORDER BY id"); };
    const QList<QStringList> vault = vaultRows();
    EXPECT_EQ(sealsDuringPass(), 1);
    const std::optional<QString> written = storedRow();
    ASSERT_TRUE(written);
    EXPECT_EQ(vaultRows(), vault);

    // A row that went missing is written again, its parts as they stand.
    store->database()->execute("DELETE FROM remote_states WHERE origin=?", {row});
    EXPECT_EQ(sealsDuringPass(), 1);
    EXPECT_TRUE(storedRow());
    EXPECT_NE(storedRow(), written);
    sync().locked();
    EXPECT_EQ(pass(), QStringLiteral("Up to date")) << "the rows load";
}

// A pass that changes the vault saves it with the document, even when nothing else is new: an
// item the vault lost without a deletion mark comes back from the server and is stored.
// The local item of an id is its last local record, else its last local group; a workspace's
// entry of the same id is never one.
TEST_F(PersonalSyncTest, TheLocalItemOfAnIdIsItsLastLocalRecordElseItsLastLocalGroup)
{
    addGroup("shared").name = "first group";
    addGroup("shared").name = "last group";
    addRecord("shared", "first record");
    addRecord("shared", "last record");
    addGroup("only-group").name = "the group";
    addRecord("only-record", "the record");
    addRecord("foreign", "elsewhere").server = "workspace-1";
    VaultGroup foreignGroup("foreign-group", "elsewhere", "workspace-1");
    store->groups.append(foreignGroup);
    addRecord("after", "a later record");
    struct Case {
        const char* id;
        const char* kind;  // none when no local item
        const char* title;
    };
    const Case cases[] = {
        {"shared", "record", "last record"},       {"only-group", "group", "the group"},
        {"only-record", "record", "the record"},   {"foreign", nullptr, nullptr},
        {"foreign-group", nullptr, nullptr},       {"missing", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::optional<JsonObject> item = sync().localItem(QString::fromLatin1(c.id));
        ASSERT_EQ(item.has_value(), c.kind != nullptr);
        if (!item)
            continue;
        EXPECT_EQ(item->value("kind"), JsonValue(c.kind));
        const JsonValue value = item->value("value");
        EXPECT_EQ(value[QString::fromLatin1(c.kind == QLatin1String("group") ? "name" : "title")], JsonValue(c.title));
        EXPECT_TRUE(*item == sync().localItems().value(QString::fromLatin1(c.id)).toObject());
    }
}

TEST_F(PersonalSyncTest, AnItemThePassBringsBackIsSavedWithTheVault)
{
    addRecord(QStringLiteral("r-1"), QStringLiteral("Bank"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    store->records.removeIf([](const VaultRecord& r) { return r.id == QLatin1String("r-1"); });
    const auto storedInVault = [&] {
        return store->database()->queryText("SELECT id FROM objects WHERE id=?", {QStringLiteral("local/r-1")}).has_value();
    };
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_NE(record(QStringLiteral("r-1")), nullptr);
    EXPECT_TRUE(storedInVault());
}

TEST_F(PersonalSyncTest, AnItemWithSixtyThreeAncestorsPassesAndOneMoreLevelFails)
{
    // g0 .. g63: the last group has 63 ancestors.
    addGroup(QStringLiteral("g0"));
    for (int level = 1; level < 64; ++level)
        addGroup(QStringLiteral("g%1").arg(level), QStringLiteral("g%1").arg(level - 1));
    EXPECT_EQ(pass(), QStringLiteral("Up to date"));
    EXPECT_EQ(postedIds().size(), 64);

    // Pulled: a feed that names the deepest group first has its 63 ancestors fetched and received.
    const auto pageOf = [this](const JsonObject& resource) {
        return JsonObject{{"changes", JsonArray{JsonObject{{"kind", "resource"}, {"payload", strictJsonEncode(resource)}}}},
                          {"cursor", cursor()},
                          {"hasMore", false}};
    };
    server->faults().on(match("GET", ".*/changes")).reply(200, pageOf(server->inspect().revisions("g63").back()));
    EXPECT_EQ(pass(), QStringLiteral("Up to date"));

    // One level more is refused before anything of it is received.
    const JsonObject device = sync().state()->value("device").toObject();
    const JsonObject deeper{{"authorityRevision", 0}, {"authorityPrevious", nullptr}, {"id", "g64"},
                            {"scopeId", sync().scope()}, {"kind", "group"}, {"parentId", "g63"},
                            {"restricted", false}, {"ciphertext", "e30="}, {"baseRevision", 0},
                            {"epoch", 1}, {"deleted", false}};
    const JsonObject served = server->seed().signedRevision(signedBody("resource.write", deeper).value("signed").toText(),
                                                            device.value("certificate").toText());
    server->faults().on(match("GET", ".*/changes")).reply(200, pageOf(served));
    EXPECT_EQ(pass(), kStopped + QStringLiteral("Invalid remote group hierarchy"));
    EXPECT_FALSE(sync().state()->value("items").toObject().contains("g64"));

    // Uploaded: a 64th ancestor is one more than a walk of the tree goes.
    server->faults().on(match("GET", ".*/changes")).reply(200, pageOf(server->inspect().revisions("g0").back()));
    addRecord(QStringLiteral("r-too-deep"), QStringLiteral("Deep"), QStringLiteral("g63"));
    EXPECT_EQ(pass(), kStopped + QStringLiteral("Group hierarchy contains a cycle"));
    EXPECT_FALSE(postedIds().contains(QStringLiteral("r-too-deep")));
}

// This identity rotates the top-level group `id`'s key: its next revision at the next epoch,
// served through the change feed. `extra` joins the signed rotation's data.
void rotateGroupKey(PersonalSyncTest& test, const QString& id, const JsonObject& extra = {})
{
    PersonalSync& sync = test.sync();
    const JsonObject group = sync.knownResource(id);
    OrganizationAccess* workspace =
        test.store->organizationConnections().organization(*sync.origin() + QLatin1Char('/') + sync.scope());
    ASSERT_NE(workspace, nullptr);
    VaultGroup plain(id, QStringLiteral("Group ") + id, QStringLiteral("local"));
    const JsonObject sealed = run(test.store->security().call(JsonObject{{"op", "tree_seal"},
                                                                         {"scope", workspace->key()},
                                                                         {"id", id},
                                                                         {"ancestors", JsonArray()},
                                                                         {"envelope", OrganizationVault::envelope(group)},
                                                                         {"plaintext", jsonEncode(plain.toJson())},
                                                                         {"rotate", true}}));
    const JsonObject entry{{"id", id},
                           {"scopeId", sync.scope()},
                           {"kind", "group"},
                           {"parentId", nullptr},
                           {"restricted", false},
                           {"ciphertext", OrganizationSharing::encoded(sealed)},
                           {"epoch", group.value("epoch").integerOr(1) + 1},
                           {"deleted", false},
                           {"baseRevision", group.value("revision")}};
    JsonObject data{{"resources", JsonArray{entry}}, {"grantRecipients", JsonObject()}, {"envelopes", JsonObject()}};
    for (const auto& [name, value] : extra)
        data.insert(name, value);
    const QString rotation = test.signedBody("keys.rotate", data).value("signed").toText();
    test.server->seed().signedRevision(rotation, sync.state()->value("device")["certificate"].toText());
}

TEST_F(PersonalSyncTest, ARecordSealedBeforeItsGroupsKeyRotationOpensThroughTheGroupsHistory)
{
    addGroup(QStringLiteral("g"));
    addRecord(QStringLiteral("r"), QStringLiteral("Sealed before the rotation"), QStringLiteral("g")).password =
        QStringLiteral("pw-r");
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));

    // Revision 2 of the group at epoch 2, read back from the feed.
    rotateGroupKey(*this, QStringLiteral("g"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_EQ(sync().knownResource(QStringLiteral("g")).value("epoch"), JsonValue(2));

    // The local copy of the record is lost: the pass opens its stored revision, whose key is
    // wrapped under the group's first epoch, through the group's first revision.
    store->records.removeIf([](const VaultRecord& r) { return r.id == QLatin1String("r"); });
    EXPECT_EQ(pass(), QStringLiteral("Up to date"));
    ASSERT_NE(record(QStringLiteral("r")), nullptr);
    EXPECT_EQ(record(QStringLiteral("r"))->password, QStringLiteral("pw-r"));
    EXPECT_GE(server->inspect().count("GET", "/v1/resources/g/revisions/1"), 1);
}

TEST_F(PersonalSyncTest, AnUnfinishedSharePreparationHoldsBackUploadsUnderItsRoot)
{
    addGroup(QStringLiteral("g-shared"));
    addGroup(QStringLiteral("g-other"));
    addRecord(QStringLiteral("r-in"), QStringLiteral("Inside"), QStringLiteral("g-shared"));
    addRecord(QStringLiteral("r-out"), QStringLiteral("Outside"), QStringLiteral("g-other"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));

    // Another device prepared a share of g-shared: its keys rotated, the share not delivered.
    rotateGroupKey(*this, QStringLiteral("g-shared"),
                   JsonObject{{"shareId", "share-1"}, {"shareRootId", "g-shared"}});
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));

    const_cast<VaultRecord*>(record(QStringLiteral("r-in")))->title = QStringLiteral("Inside, edited");
    const_cast<VaultRecord*>(record(QStringLiteral("r-out")))->title = QStringLiteral("Outside, edited");
    addRecord(QStringLiteral("r-new"), QStringLiteral("New inside"), QStringLiteral("g-shared"));
    const QString sentence =
        QStringLiteral("Sharing is being prepared. Finish the share on the original device before editing these items.");
    EXPECT_EQ(pass(), QStringLiteral("2 items could not be uploaded: ") + sentence);
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-in")).size(), 1u);
    EXPECT_TRUE(server->inspect().revisions(QStringLiteral("r-new")).empty());
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-out")).size(), 2u);
    EXPECT_EQ(record(QStringLiteral("r-in"))->title, QStringLiteral("Inside, edited"));
}

// A key rotation or share this device started and has not finished names the items whose keys it
// replaces: until it ends, an upload under one of them would be sealed with a key about to go.
TEST_F(PersonalSyncTest, AnUnfinishedRotationHoldsBackUploadsUnderItsTargets)
{
    addGroup(QStringLiteral("g-rotating"));
    addGroup(QStringLiteral("g-other"));
    addRecord(QStringLiteral("r-in"), QStringLiteral("Inside"), QStringLiteral("g-rotating"));
    addRecord(QStringLiteral("r-out"), QStringLiteral("Outside"), QStringLiteral("g-other"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));

    OrganizationAccess* personal =
        store->organizationConnections().organization(server->origin() + QStringLiteral("/personal-") + identityId());
    ASSERT_TRUE(personal && personal->trust);
    personal->trust->insert(QStringLiteral("rotation"), JsonObject{{"targets", JsonArray{"g-rotating"}}});

    const_cast<VaultRecord*>(record(QStringLiteral("r-in")))->title = QStringLiteral("Inside, edited");
    const_cast<VaultRecord*>(record(QStringLiteral("r-out")))->title = QStringLiteral("Outside, edited");
    EXPECT_EQ(pass(), QStringLiteral("1 item could not be uploaded: Finish the pending key rotation or share before "
                                     "uploading personal changes."));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-in")).size(), 1u);
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-out")).size(), 2u);
    EXPECT_EQ(record(QStringLiteral("r-in"))->title, QStringLiteral("Inside, edited"));
}

// A revoked share of a group whose key was not replaced since (another device of this identity
// signed the revocation; the rotation that completes it has not run here): the former recipient
// still holds that key, so nothing new is sealed under the group until it is rotated. Items
// elsewhere go on, and the held-back change goes up once the key is replaced.
TEST_F(PersonalSyncTest, ARevokedShareHoldsBackUploadsUnderItsGroupUntilItsKeyIsRotated)
{
    addGroup(QStringLiteral("g-shared"));
    addGroup(QStringLiteral("g-other"));
    addRecord(QStringLiteral("r-in"), QStringLiteral("Inside"), QStringLiteral("g-shared"));
    addRecord(QStringLiteral("r-out"), QStringLiteral("Outside"), QStringLiteral("g-other"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));

    // The recipient, with a sharing key of its own: a second identity, in a process of its own.
    PeerProcess peer(server->origin(), server->caPem());
    const JsonObject joined = peer.send(JsonObject{{"cmd", "signIn"}, {"totpTime", server->clock().totpNow()}});
    ASSERT_FALSE(joined.contains("error")) << joined.value("error").textOr().toStdString();
    const QString peerId = joined.value("identityId").toText();
    OrganizationConnections& connections = store->organizationConnections();
    OrganizationAccess& personal = OrganizationSharing::personalWorkspace(connections, sync(), sync().scope());
    OrganizationSharing::ShareOptions options;
    options.code = nextCode();
    ASSERT_EQ(failureOf(OrganizationSharing::offerShare(connections, &personal, QStringLiteral("g-shared"),
                                                        peerId, QSet<QString>{"read"}, options)),
              QString());
    QString grantId;
    for (const JsonValue& grant : personal.grants)
        if (grant["recipientId"] == JsonValue(peerId))
            grantId = grant["id"].toText();
    ASSERT_FALSE(grantId.isEmpty());
    ASSERT_EQ(pass(), QStringLiteral("Up to date")) << "a live share holds nothing back";

    // The revocation alone, as another device of this identity signed and journaled it.
    const QString revoke = QStringLiteral("/v1/grants/revoke");
    ASSERT_EQ(failureOf(OrganizationSharing::shareMutation(connections, &personal, revoke, QStringLiteral("grant.revoke"),
                                                           JsonObject{{"id", grantId}})),
              QString());
    const size_t before = server->inspect().revisions(QStringLiteral("r-in")).size();
    const_cast<VaultRecord*>(record(QStringLiteral("r-in")))->title = QStringLiteral("Inside, edited");
    const_cast<VaultRecord*>(record(QStringLiteral("r-out")))->title = QStringLiteral("Outside, edited");
    addRecord(QStringLiteral("r-new"), QStringLiteral("New inside"), QStringLiteral("g-shared"));
    EXPECT_EQ(pass(), QStringLiteral("2 items could not be uploaded: Rotate exposed keys before uploading personal "
                                     "changes in this group."));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-in")).size(), before);
    EXPECT_TRUE(server->inspect().revisions(QStringLiteral("r-new")).empty());
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-out")).back().value("revision"), JsonValue(2));
    EXPECT_EQ(record(QStringLiteral("r-in"))->title, QStringLiteral("Inside, edited"));

    // Revoking again on this device, the group's key custodian, runs the rotation it lacked: the
    // new record goes up under the new key. (The rotation re-sealed r-in itself meanwhile, so its
    // edit now meets a newer server revision.)
    ASSERT_EQ(failureOf(OrganizationSharing::revokeShare(connections, &personal, grantId)), QString());
    EXPECT_FALSE(pass().contains(QStringLiteral("Rotate exposed keys")));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-new")).size(), 1u);
    EXPECT_EQ(record(QStringLiteral("r-in"))->title, QStringLiteral("Inside, edited"));
}

TEST_F(PersonalSyncTest, AGroupCycleStopsThePassBeforeAnyUpload)
{
    addGroup(QStringLiteral("g-a"), QStringLiteral("g-b"));
    addGroup(QStringLiteral("g-b"), QStringLiteral("g-a"));
    EXPECT_EQ(pass(), kStopped + QStringLiteral("Group hierarchy contains a cycle"));
    EXPECT_TRUE(postedIds().isEmpty());
    EXPECT_FALSE(sync().syncing());
}

TEST_F(PersonalSyncTest, ARefusedUploadIsReadBackUnderItsIdAsOneEncodedSegment)
{
    const QString id = QStringLiteral("x/../y?z");
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    const JsonObject data{{"authorityRevision", 0}, {"authorityPrevious", nullptr}, {"id", id},
                          {"scopeId", sync().scope()}, {"kind", "record"}, {"parentId", nullptr},
                          {"restricted", false}, {"ciphertext", "e30="}, {"baseRevision", 0},
                          {"epoch", 1}, {"deleted", false}};
    sync().state()->insert("pending", JsonObject{{"id", id},
                                                 {"signed", signedBody("resource.write", data)},
                                                 {"item", JsonObject{{"kind", "record"}, {"value", JsonObject{{"id", id}}}}},
                                                 {"hash", nullptr},
                                                 {"ancestorBindingVersion", 2},
                                                 {"ancestors", JsonObject()}});
    server->faults().on(match("POST", "/v1/resources")).reply(409, JsonObject{{"error", "resource_revision_conflict"}});

    EXPECT_EQ(failureOf(sync().uploadPending()), QStringLiteral("Server request failed: resource_revision_conflict (409)"));
    const auto read = lastRequest("/v1/resources/x/../y?z");
    ASSERT_TRUE(read) << "the id reached the server whole, as one segment";
    EXPECT_EQ(read->query, "");
}

// --- Settling an upload ------------------------------------------------------------------------

TEST_F(PersonalSyncTest, AnUploadIsSettledByWhatTheServerAnswers)
{
    addRecord(QStringLiteral("r-mail"), QStringLiteral("Mail"));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    const auto post = [] { return match("POST", "/v1/resources"); };
    const QString blocked = QStringLiteral("1 item could not be uploaded: Server request failed: "
                                           "resource_revision_conflict (409)");
    struct Case {
        const char* name;
        std::function<void()> arm;
        QString status;
    };
    const Case cases[] = {
        {"an acknowledgment carrying another proof",
         [&] { server->faults().on(post()).mutate([](JsonObject& reply) { reply.insert("proof", "other.signed.token"); }); },
         kStopped + QStringLiteral("Server did not acknowledge the signed pending write")},
        // The statement is this device's own, checked while the write was on its way, but the
        // copy served with it names another certificate: that pair is verified afresh and refused.
        {"an acknowledgment carrying another certificate",
         [&] {
             server->faults().on(post()).mutate([](JsonObject& reply) {
                 QString certificate = reply.value("certificate").toText();
                 const qsizetype at = certificate.size() - 5;
                 certificate[at] = certificate[at] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
                 reply.insert("certificate", certificate);
             });
         },
         kStopped + QStringLiteral("SECURITY: Signed token signature is invalid.")},
        // The write's own revision, named by reference: read back and taken.
        {"a reference to the written revision",
         [&] {
             server->faults().on(post()).mutate([](JsonObject& reply) {
                 reply = JsonObject{{"resourceReference", JsonObject{{"id", reply.value("id")}, {"revision", reply.value("revision")}}}};
             });
         },
         QStringLiteral("Up to date")},
        {"a reference to another item",
         [&] {
             server->faults().on(post()).mutate([](JsonObject& reply) {
                 reply = JsonObject{{"resourceReference", JsonObject{{"id", "r-other"}, {"revision", reply.value("revision")}}}};
             });
         },
         kStopped + QStringLiteral("Invalid committed resource reference")},
        {"a reference whose revision is text",
         [&] {
             server->faults().on(post()).mutate([](JsonObject& reply) {
                 reply = JsonObject{{"resourceReference", JsonObject{{"id", reply.value("id")},
                                                                     {"revision", QString::number(reply.value("revision").toInteger())}}}};
             });
         },
         kStopped + QStringLiteral("Invalid committed resource reference")},
        {"a referenced revision read back under another id",
         [&] {
             server->faults().on(post()).mutate([](JsonObject& reply) {
                 reply = JsonObject{{"resourceReference", JsonObject{{"id", reply.value("id")}, {"revision", reply.value("revision")}}}};
             });
             server->faults().on(match("GET", "/v1/resources/r-mail/revisions/.*")).mutate([](JsonObject& answer) {
                 JsonObject resource = answer.value("resource").toObject();
                 resource.insert("id", "r-other");
                 answer.insert("resource", resource);
             });
         },
         kStopped + QStringLiteral("Committed resource reference mismatch")},
        {"a reference to revision 0",
         [&] {
             server->faults().on(post()).reply(200, JsonObject{{"resourceReference", JsonObject{{"id", "r-mail"}, {"revision", 0}}}});
         },
         kStopped + QStringLiteral("Invalid committed resource reference")},
        {"a refusal while the server still holds the base revision",
         [&] { server->faults().on(post()).reply(409, JsonObject{{"error", "resource_revision_conflict"}}); }, blocked},
        {"a refusal for a clock the server does not accept, three times",
         [&] { server->faults().on(post()).times(3).reply(401, JsonObject{{"error", "action_clock_ahead"}}); },
         kStopped + QStringLiteral("Server repeatedly rejected a fresh signed request; retry later.")},
    };
    int edit = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const_cast<VaultRecord*>(record(QStringLiteral("r-mail")))->title = QStringLiteral("Mail %1").arg(++edit);
        c.arm();
        EXPECT_EQ(pass(), c.status);
        server->faults().clear();
        // Nothing is lost: the next pass uploads the edit.
        EXPECT_EQ(pass(), QStringLiteral("Up to date"));
        EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-mail")).size(), size_t(edit + 1));
    }
}

// A run of uploads longer than a checkpoint, as the local phase writes it while it prepares each
// next item during the write before it: every item is sealed, signed and verified exactly once,
// each write carries its own item (the pass that reads them back finds no conflict), and a write
// the server refuses leaves the others as they would be.
TEST_F(PersonalSyncTest, EveryUploadOfARunIsSealedAndSignedOnceAndReadBackAsWritten)
{
    const auto post = [] { return match("POST", "/v1/resources"); };
    struct Case {
        const char* name;
        std::function<void()> arm;
        QString status;
        int blocked;
    };
    const Case cases[] = {
        {"every write accepted", [] {}, QStringLiteral("Up to date"), 0},
        {"the third write refused",
         [&] { server->faults().on(post()).after(2).reply(409, JsonObject{{"error", "resource_revision_conflict"}}); },
         QStringLiteral("1 item could not be uploaded: Server request failed: resource_revision_conflict (409)"), 1},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++run;
        // Past one checkpoint; a group and its record in between are prepared only at their turn.
        QStringList ids;
        for (int index = 0; index < 28; ++index) {
            const QString id = QStringLiteral("r-%1-%2").arg(run).arg(index, 2, 10, QLatin1Char('0'));
            VaultRecord& added = addRecord(id, QStringLiteral("Record %1").arg(index));
            added.username = id + QStringLiteral("@example.com");
            ids.append(id);
        }
        const QString group = QStringLiteral("g-%1").arg(run);
        addGroup(group);
        addRecord(QStringLiteral("r-%1-grouped").arg(run), QStringLiteral("Grouped"), group);
        const qsizetype items = ids.size() + 2;
        const qsizetype postedBefore = postedIds().size();

        QHash<QString, int> calls;
        store->security().setRequestHook([&](SecurityCore::NativeStage stage, const QString& op) {
            if (stage == SecurityCore::NativeStage::SentToWorker)
                ++calls[op];
        });
        c.arm();
        EXPECT_EQ(pass(), c.status);
        store->security().setRequestHook({});
        server->faults().clear();
        EXPECT_EQ(calls.value(QStringLiteral("tree_seal")), items);
        EXPECT_EQ(calls.value(QStringLiteral("remote_sign")), items);
        // Each statement is verified once, while its write is on its way; the answer's check
        // takes that verdict.
        EXPECT_EQ(calls.value(QStringLiteral("remote_verify")), items);
        EXPECT_EQ(postedIds().size() - postedBefore, items);
        for (const QString& id : ids)
            // The group goes first: the third write is the second record's.
            EXPECT_EQ(server->inspect().revisions(id).size(), id == ids.at(1) && c.blocked ? 0u : 1u) << qPrintable(id);

        // Read back (and the refused item uploaded): every revision opens to the very item.
        EXPECT_EQ(pass(), QStringLiteral("Up to date"));
        EXPECT_EQ(pass(), QStringLiteral("Up to date"));
        const JsonValue conflicts = sync().state()->value(QStringLiteral("conflicts"));
        EXPECT_TRUE(conflicts.isNull() || conflicts.toObject().isEmpty());
        for (const QString& id : ids) {
            ASSERT_NE(record(id), nullptr);
            EXPECT_EQ(record(id)->username, id + QStringLiteral("@example.com"));
            EXPECT_EQ(server->inspect().revisions(id).size(), 1u) << qPrintable(id);
        }
    }
}

// A statement signed ahead of its item's turn is taken only for the very request the turn makes:
// a device entry changed while it was signed makes the turn sign afresh, and the item after it,
// prepared under the changed entry, is taken as prepared.
TEST_F(PersonalSyncTest, AStatementSignedAheadIsTakenOnlyForTheRequestOfItsTurn)
{
    for (const char* id : {"r-a", "r-b", "r-c"})
        addRecord(QString::fromLatin1(id), QStringLiteral("Record"));
    int signs = 0;
    store->security().setRequestHook([&](SecurityCore::NativeStage stage, const QString& op) {
        if (stage != SecurityCore::NativeStage::SentToWorker || op != QLatin1String("remote_sign") || ++signs != 2)
            return;
        // The second statement is the one for r-b, signed while r-a is posted.
        JsonObject& state = *sync().state();
        JsonObject device = state.value(QStringLiteral("device")).toObject();
        device.insert(QStringLiteral("label"), QStringLiteral("renamed"));
        state.insert(QStringLiteral("device"), device);
    });
    EXPECT_EQ(pass(), QStringLiteral("Up to date"));
    store->security().setRequestHook({});
    EXPECT_EQ(signs, 4);
    EXPECT_EQ(postedIds(), QStringList({"r-a", "r-b", "r-c"}));
}

// --- The server's resource limit ---------------------------------------------------------------

// Every 25 uploads a pass takes a checkpoint: the vault and the document are saved and the uploads
// after it are verified against the workspace's authorization loaded afresh, so a long run never
// writes on an authority older than 25 uploads.
TEST_F(PersonalSyncTest, AnUploadRunReloadsTheAuthorizationAtEachCheckpoint)
{
    for (int index = 0; index < 30; ++index)
        addRecord(QStringLiteral("r-%1").arg(index, 2, 10, QLatin1Char('0')), QStringLiteral("Record %1").arg(index));
    const int loads = server->inspect().count("GET", "/v1/scopes/.*/authorization");
    EXPECT_EQ(pass(), QStringLiteral("Up to date"));
    EXPECT_EQ(postedIds().size(), 30);
    EXPECT_GE(server->inspect().count("GET", "/v1/scopes/.*/authorization") - loads, 2)
        << "the uploads after the 25th are verified against a fresh load";
}

class ResourceLimitTest : public PersonalSyncTest {
public:
    void SetUp() override
    {
        serverOptions.maxResourcesPerScope = 3;
        PersonalSyncTest::SetUp();
    }
};

// The limit counts the rows of the writer's own scope: another scope's rows, already as many as
// the limit, do not take its place, and the write past it is refused and held back.
TEST_F(ResourceLimitTest, ACreatePastTheScopesLimitIsRefusedWhateverOtherScopesHold)
{
    const QString otherScope = QStringLiteral("personal-") + QString(43, QLatin1Char('O'));
    for (const QString& id : {QStringLiteral("o-1"), QStringLiteral("o-2"), QStringLiteral("o-3")})
        server->seed().resourceRevision(JsonObject{{"id", id}, {"scopeId", otherScope}, {"revision", 1}});
    for (const QString& id : {QStringLiteral("r-1"), QStringLiteral("r-2"), QStringLiteral("r-3"), QStringLiteral("r-4")})
        addRecord(id, QStringLiteral("Title ") + id);

    const QString status = pass();
    EXPECT_TRUE(status.startsWith(QStringLiteral("1 item could not be uploaded: "))) << qPrintable(status);
    EXPECT_TRUE(status.contains(QStringLiteral("resource_limit_reached"))) << qPrintable(status);
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("r-3")).size(), 1u);
    EXPECT_TRUE(server->inspect().revisions(QStringLiteral("r-4")).empty());
}

// --- A hostile server ---------------------------------------------------------------------------

class HostileServerTest : public PersonalSyncTest {
public:
    void SetUp() override
    {
        PersonalSyncTest::SetUp();
        addRecord(QStringLiteral("r-mail"), QStringLiteral("Mail"));
        addRecord(QStringLiteral("r-bank"), QStringLiteral("Bank"));
        ASSERT_EQ(pass(), QStringLiteral("Up to date"));
        // The second pass reads the writes of the first back from the feed: the cursor moves.
        ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    }

    // Runs a pass against the armed server and checks that it stopped with `sentence`, applied
    // nothing and kept its cursor.
    void expectRefused(const QString& sentence, const QString& mailTitle = QStringLiteral("Mail"))
    {
        const JsonValue before = cursor();
        const qsizetype records = store->records.size();
        EXPECT_EQ(pass(), kStopped + sentence);
        ASSERT_NE(record(QStringLiteral("r-mail")), nullptr);
        EXPECT_EQ(record(QStringLiteral("r-mail"))->title, mailTitle);
        EXPECT_EQ(store->records.size(), records);
        EXPECT_EQ(cursor(), before);
    }

    QString ciphertextOf(const QString& id) { return server->inspect().revisions(id).back().value("ciphertext").toText(); }
};

TEST_F(HostileServerTest, ARevisionWhoseSignatureWasAlteredIsRefused)
{
    server->resources().replaceServed(QStringLiteral("r-mail"), 1, [](JsonObject& resource) {
        QString proof = resource.value("proof").toText();
        const qsizetype at = proof.size() - 5;
        proof[at] = proof[at] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        resource.insert("proof", proof);
    });
    expectRefused(QStringLiteral("SECURITY: Signed token signature is invalid."));
}

// A pass verifies each signed revision once in the session: the read-back of an unchanged
// revision asks nothing of the library, and one changed byte of the proof or of its certificate
// makes another statement that is verified afresh and refused.
TEST_F(HostileServerTest, ARevisionVerifiedEarlierInTheSessionIsVerifiedAgainOnceOneByteChanged)
{
    const JsonObject original = server->inspect().revisions(QStringLiteral("r-mail")).front();
    const auto restore = [&] {
        server->resources().replaceServed(QStringLiteral("r-mail"), 1, [original](JsonObject& resource) { resource = original; });
        nativeOps.clear();
        ASSERT_EQ(pass(), QStringLiteral("Up to date"));
        EXPECT_EQ(nativeOps.count(QStringLiteral("remote_verify")), 0);
    };
    restore();

    for (const char* field : {"proof", "certificate"}) {
        SCOPED_TRACE(field);
        server->resources().replaceServed(QStringLiteral("r-mail"), 1, [field](JsonObject& resource) {
            QString text = resource.value(QLatin1String(field)).toText();
            const qsizetype at = text.size() - 5;
            text[at] = text[at] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
            resource.insert(QLatin1String(field), text);
        });
        nativeOps.clear();
        const JsonValue before = cursor();
        EXPECT_TRUE(pass().startsWith(kStopped));
        EXPECT_GE(nativeOps.count(QStringLiteral("remote_verify")), 1);
        EXPECT_EQ(record(QStringLiteral("r-mail"))->title, QStringLiteral("Mail"));
        EXPECT_EQ(cursor(), before);
        restore();
    }
}

TEST_F(HostileServerTest, AnotherItemsCiphertextIsRefused)
{
    const QString bank = ciphertextOf(QStringLiteral("r-bank"));
    server->resources().replaceServed(QStringLiteral("r-mail"), 1,
                                      [bank](JsonObject& resource) { resource.insert("ciphertext", bank); });
    expectRefused(QStringLiteral("Server revision does not match its signature"));
}

// Another item's whole signed revision, proof and certificate included, served as this one's: the
// statement verifies, but it names another item, so nothing in it speaks for this one.
TEST_F(HostileServerTest, AnotherItemsSignedStatementIsRefused)
{
    const JsonObject bank = server->inspect().revisions(QStringLiteral("r-bank")).back();
    server->resources().replaceServed(QStringLiteral("r-mail"), 1, [bank](JsonObject& resource) {
        resource.insert("proof", bank.value("proof"));
        resource.insert("certificate", bank.value("certificate"));
    });
    expectRefused(QStringLiteral("Server revision does not match its signature"));
}

// The own personal scope's workspace is made here only as a personal one: a workspace already
// registered under that key as an organization is never taken for it.
TEST_F(HostileServerTest, AnOrganizationRegisteredUnderTheOwnScopeIsNotTakenForThePersonalVault)
{
    OrganizationConnections& connections = store->organizationConnections();
    const QString key = *sync().origin() + QLatin1Char('/') + sync().scope();
    connections.removeOrganization(key);
    connections.registerOrganization(*sync().origin(), sync().scope(), "srv");
    // A revision to read: the pass verifies it in the workspace of the own scope.
    server->resources().replaceServed(QStringLiteral("r-mail"), 1, [](JsonObject&) {});
    expectRefused(QStringLiteral("An organization cannot be reclassified as a personal vault"));
    EXPECT_FALSE(connections.organization(key)->personal());
}

TEST_F(HostileServerTest, ARolledBackRevisionIsRefused)
{
    const_cast<VaultRecord*>(record(QStringLiteral("r-mail")))->title = QStringLiteral("Mail 2");
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));
    server->resources().serveRevision(QStringLiteral("r-mail"), 1);
    expectRefused(QStringLiteral("Server attempted a revision rollback"), QStringLiteral("Mail 2"));
}

TEST_F(HostileServerTest, ACursorThatGoesBackIsRefused)
{
    const qint64 stored = cursor().integerOr(0);
    ASSERT_GT(stored, 0);
    server->faults().on(match("GET", ".*/changes")).always().mutate([stored](JsonObject& page) {
        page.insert("cursor", stored - 1);
    });
    expectRefused(QStringLiteral("SECURITY: Server change cursor did not advance"));
}

TEST_F(HostileServerTest, ACursorThatStandsStillWhileMoreIsAnnouncedIsRefused)
{
    // A few such pages, then the honest end of the feed: a pass that let the cursor stand would
    // end up to date in moments instead of refusing.
    const qint64 stored = cursor().integerOr(0);
    server->faults().on(match("GET", ".*/changes")).times(3).mutate([stored](JsonObject& page) {
        page.insert("cursor", stored);
        page.insert("hasMore", true);
    });
    expectRefused(QStringLiteral("SECURITY: Server change cursor did not advance"));
}

// A change page of the wrong shape stops the pass before anything of it is applied; a change of
// another kind than a resource is passed over.
TEST_F(HostileServerTest, AChangePageOfTheWrongShapeIsRefused)
{
    const auto withChanges = [](JsonValue changes) {
        return [changes](JsonObject& page) { page.insert("changes", changes); };
    };
    const auto change = [](JsonValue kind, JsonValue payload) {
        return JsonValue(JsonObject{{"kind", std::move(kind)}, {"payload", std::move(payload)}});
    };
    struct Case {
        const char* name;
        std::function<void(JsonObject&)> mutate;
        QString sentence;  // empty: the pass ends up to date
    };
    const Case cases[] = {
        {"a change list that is a map", withChanges(JsonObject()), QStringLiteral("The change page carries no change list")},
        {"a change without resource text", withChanges(JsonArray{change("resource", 5)}),
         QStringLiteral("A change carries no resource text")},
        {"a change whose resource is a list", withChanges(JsonArray{change("resource", "[]")}),
         QStringLiteral("A change's resource is not a map")},
        {"a resource without a text id", withChanges(JsonArray{change("resource", R"({"id":5})")}),
         QStringLiteral("The resource has no text id")},
        {"a change of another kind", withChanges(JsonArray{change("membership", 5)}), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->faults().on(match("GET", ".*/changes")).mutate(c.mutate);
        if (c.sentence.isEmpty())
            EXPECT_EQ(pass(), QStringLiteral("Up to date"));
        else
            expectRefused(c.sentence);
        server->faults().clear();
    }
}

// A feed that always announces one more page, each moving the cursor on by one: the pass stops
// once its time for pulling is spent (the store's clock moves two seconds a page here), keeps the
// position it reached, and seals the state document once per run of pages, not once per page.
// The server gives up well after that (its honest end then stands behind the cursor), so a pass
// without the bound fails in seconds instead of hanging.
TEST_F(HostileServerTest, AFeedThatNeverEndsStopsThePassAndKeepsThePositionReached)
{
    const qint64 stored = cursor().integerOr(0);
    auto served = std::make_shared<std::atomic<qint64>>(stored);
    server->faults().on(match("GET", ".*/changes")).times(400).mutate([this, served](JsonObject& page) {
        page.insert("changes", JsonArray());
        page.insert("cursor", ++*served);
        page.insert("hasMore", true);
        clock.offsetMs += 2'000;
    });
    int seals = 0;
    store->security().setRequestHook([&seals](SecurityCore::NativeStage stage, const QString& op) {
        if (stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("seal"))
            ++seals;
    });
    const QString status = pass();
    store->security().setRequestHook({});
    clock.offsetMs = 0;

    EXPECT_EQ(status, QStringLiteral("The server's change feed did not end within one sync; the changes read so far "
                                     "are kept and the next sync goes on from there"));
    const qint64 pages = served->load() - stored;
    EXPECT_GE(pages, 50) << "an honest feed of this length is read whole";
    EXPECT_LE(seals, pages / 25 + 1);
    sync().locked();
    run(sync().load());
    EXPECT_EQ(cursor(), JsonValue(served->load())) << "the pages read are not read again";
}

// A lock or a time-out ends a pass without claiming an attack: the lock reads as a lock, the
// time-out (a shortened idle limit stands in for production's) as a network failure.
TEST_F(HostileServerTest, APassEndedByATimeOutOrALockSaysSo)
{
    HttpTimeouts shortIdle;
    shortIdle.idleMs = 200;
    sync().setHttpClientFactory(trustingHttpClientFactory(server->caPem(), shortIdle));
    std::shared_ptr<zrtest::Gate> gate = server->faults().on(match("GET", ".*/changes")).stallBody(5);
    EXPECT_EQ(pass(), QStringLiteral("Network failure — sync stopped: Server request timed out"));
    gate->release();
    server->faults().clear();
    sync().setHttpClientFactory(trustingHttpClientFactory(server->caPem(), timeouts));
    ASSERT_EQ(pass(), QStringLiteral("Up to date"));

    gate = server->faults().on(match("GET", ".*/changes")).hold();
    QCoro::Task<> running = sync().sync();
    waitUntil([&gate] { return gate->arrived(); });
    run(store->lock());
    run(std::move(running));
    EXPECT_EQ(sync().status(), QStringLiteral("Locked"));
    gate->release();
}

// A server that is down refuses the connection: the network failed, not the data.
TEST_F(HostileServerTest, APassAgainstAServerThatIsDownSaysTheNetworkFailed)
{
    server->stop();
    EXPECT_EQ(pass(), QStringLiteral("Network failure — sync stopped: Connection refused"));
}

}  // namespace
}  // namespace quorvane::test
