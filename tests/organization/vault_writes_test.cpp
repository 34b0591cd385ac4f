// Writing organization vault items end to end against the test server: saves, creations and
// deletions through the vault store, acknowledged, verified and reloaded; the refusals before
// anything is sent, in their order; a stale revision the server refuses; acknowledgements that
// are not the signed write; and the share preparation edit guard.

#include "tests/organization/vault_loading_fixture.h"

#include "app/organization/authority/organization_trust.h"
#include "app/organization/sharing/personal_workspaces.h"

namespace quorvane::test {
namespace {

class VaultWritesTest : public VaultLoadingTest {
public:
    void SetUp() override
    {
        VaultLoadingTest::SetUp();
        ASSERT_EQ(load(), "");
    }

    int posts() const { return server->inspect().count("POST", "/v1/resources"); }

    // The loaded record with its title changed, as the editor hands it to the store.
    VaultRecord edited(const QString& id, const QString& title)
    {
        VaultRecord record = VaultRecord::fromJson(storeRecord(id)->toJson());
        record.title = title;
        return record;
    }

    VaultRecord fresh(const QString& id, std::optional<QString> group = kVaultGroup)
    {
        VaultRecord record(id, "New");
        record.server = key();
        record.group = group;
        record.password = "pw-" + id;
        return record;
    }

    QString write(const QString& kind, const JsonObject& item, std::optional<qint64> expected = std::nullopt,
                  bool deleted = false)
    {
        return failureOf(OrganizationVault::writeVault(connections(), key(), kind, item, expected, deleted));
    }

    JsonValue remembered(const QString& id)
    {
        return OrganizationTrust::trustValue(*organization, "resources")[id];
    }
};

TEST_F(VaultWritesTest, SaveCreateAndDeleteRoundTripThroughTheServerAndTheReload)
{
    run(store->saveRecord(edited("r1", "Mail (work)"), std::nullopt, 1));
    EXPECT_EQ(storeRecord("r1")->title, "Mail (work)");
    EXPECT_EQ(organization->resources.value("r1")["revision"], JsonValue(2));
    EXPECT_EQ(remembered("r1")["revision"], JsonValue(2));
    EXPECT_FALSE(organization->vaultBusy());
    // The write went through the server: its revision 2 is what this device signed, positioned
    // on the journal and bound to the key epoch of the group it was sealed under.
    ASSERT_EQ(server->inspect().revisions("r1").size(), 2u);
    const JsonObject signedData = server->inspect().lastSigned("resource.write")->signedPayload.value("data").toObject();
    EXPECT_EQ(signedData.value("baseRevision"), JsonValue(1));
    EXPECT_EQ(signedData.value("parentEpochs"), JsonValue(JsonObject{{kVaultGroup, 1}}));
    EXPECT_EQ(signedData.value("authorityRevision"), JsonValue(server->journals().revision(kOrganizationId)));
    EXPECT_EQ(signedData.value("accessProtocol"), JsonValue(2));
    EXPECT_EQ(server->inspect().count("GET", "/v1/resources/vg"), 1);

    run(store->saveRecord(fresh("r3"), std::nullopt, 0));
    ASSERT_NE(storeRecord("r3"), nullptr);
    EXPECT_EQ(storeRecord("r3")->password, "pw-r3");
    EXPECT_EQ(storeRecord("r3")->group, std::optional<QString>(kVaultGroup));

    VaultGroup group("g-new", "Finance", key());
    group.parent = kVaultGroup;
    run(store->saveGroup(group, 0));
    ASSERT_NE(storeGroup("g-new"), nullptr);
    EXPECT_EQ(storeGroup("g-new")->name, "Finance");

    run(store->deleteRecord(*storeRecord("r2")));
    EXPECT_EQ(storeRecord("r2"), nullptr);
    EXPECT_EQ(server->inspect().revisions("r2").back().value("deleted"), JsonValue(true));
    EXPECT_EQ(storeIds(key()), QStringList({"g-new", "r1", "r3", "vg"}));
    EXPECT_EQ(organization->notices, QStringList());
}

TEST_F(VaultWritesTest, ANewRootGroupIsJournaledAndAReferenceAcknowledgementIsFollowed)
{
    const qint64 journal = server->journals().revision(kOrganizationId);
    // The server answers with a reference; the client reads the revision it names.
    server->faults().on(match("POST", "/v1/resources")).mutate([](JsonObject& reply) {
        reply = JsonObject{{"resourceReference", JsonObject{{"id", reply.value("id")}, {"revision", reply.value("revision")}}}};
    });
    run(store->saveGroup(VaultGroup("root2", "Board", key()), 0));
    ASSERT_NE(storeGroup("root2"), nullptr);
    EXPECT_EQ(server->journals().revision(kOrganizationId), journal + 1);
    EXPECT_EQ(server->inspect().count("GET", "/v1/resources/root2/revisions/1"), 1);
    EXPECT_EQ(organization->notices, QStringList());
}

TEST_F(VaultWritesTest, RefusalsComeBeforeAnythingIsSentInTheirOrder)
{
    const JsonObject r1 = storeRecord("r1")->toJson();
    JsonObject moved = r1;
    moved.insert("group", "elsewhere");
    JsonObject restricted = storeGroup(kVaultGroup)->toJson();
    restricted.insert("restricted", true);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString kind;
        JsonObject item;
        std::optional<qint64> expected;
        QString sentence;
    };
    const std::vector<Case> cases{
        {"security work runs", [this] { organization->securityProcessing = true; }, "record", r1, 1,
         "Wait for organization security processing to finish"},
        {"rotation job pending", [this] { organization->trust->insert("rotation", JsonObject{{"force", true}}); },
         "record", r1, 1, "Finish the pending key rotation before editing this vault."},
        // Each refusal is checked before the next: a pending job is named even while loading.
        {"job and loading", [this] {
             organization->trust->insert("rotation", JsonObject{{"force", true}});
             organization->vaultLoaded = false;
         }, "record", r1, 1, "Finish the pending key rotation before editing this vault."},
        {"not loaded", [this] { organization->vaultLoaded = false; }, "record", r1, 1,
         "Wait for organization loading to finish"},
        {"another write runs", [this] { organization->setVaultBusy(true); }, "record", r1, 1,
         "Wait for organization loading to finish"},
        {"edited an older revision", [] {}, "record", r1, 0, "This item changed. Reopen it before saving."},
        {"new item with a revision", [] {}, "record", fresh("r9").toJson(), 5, "This item changed. Reopen it before saving."},
        {"record without group", [] {}, "record", fresh("r9", std::nullopt).toJson(), 0,
         "Choose a group for this organization record"},
        {"root group by a non-owner", [this] { organization->activeOwners.clear(); }, "group",
         VaultGroup("root9", "Root", key()).toJson(), 0, "Organization owner required"},
        {"record moved", [] {}, "record", moved, 1, "Moving organization items requires key migration"},
        {"group restricted", [] {}, "group", restricted, 1, "Moving organization items requires key migration"},
    };
    for (const Case& row : cases) {
        ASSERT_EQ(load(), "") << row.name;
        row.arrange();
        const bool busy = organization->vaultBusy();
        EXPECT_EQ(write(row.kind, row.item, row.expected), row.sentence) << row.name;
        EXPECT_EQ(organization->vaultBusy(), busy) << row.name;
        organization->securityProcessing = false;
        organization->trust->remove("rotation");
        organization->vaultLoaded = true;
        organization->setVaultBusy(false);
    }
    EXPECT_EQ(posts(), 0);
    EXPECT_EQ(storeRecord("r1")->title, "Mail");
    EXPECT_EQ(write("record", r1, 1), "") << "the workspace is left writable";

    EXPECT_EQ(failureOf(OrganizationVault::writeVault(connections(), server->origin() + "/other", "record", r1)),
              "Unlock this organization first");
}

// The session ends and a new one starts while the device signs the write: it was sealed and
// judged in the session that ended, so the new session does not post it.
TEST_F(VaultWritesTest, AWriteSignedWhileTheSessionIsRenewedIsNotPosted)
{
    const qsizetype signatures = nativeOps.count("remote_sign");
    whileNative["remote_sign"] = [this] {
        connections().lock(*organization);
        unlock(orgDeviceId());
    };
    EXPECT_EQ(write("record", edited("r1", "Mail, edited").toJson(), 1), "Organization locked during operation");
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures + 1);
    EXPECT_EQ(posts(), 0);
}

// A removed member held the group's key: nothing new is sealed under it, edit or new record,
// until the group's key is rotated.
TEST_F(VaultWritesTest, NothingIsWrittenUnderAGroupWhoseKeyAGoneMemberHeld)
{
    journalStatement("grant.offer", {{"id", "grant-peer"}, {"resourceId", kVaultGroup}, {"recipientId", peerId()},
                                     {"rights", JsonArray{"read"}}});
    journalStatement("membership.change", {{"identityId", peerId()}, {"role", "removed"}});
    server->seed().member(kOrganizationId, peerId(), "removed");
    ASSERT_EQ(load(), "");
    const QString sentence = QStringLiteral("Rotate exposed keys before adding or editing records in this group");
    EXPECT_EQ(write("record", edited("r1", "Mail, edited").toJson(), 1), sentence);
    EXPECT_EQ(write("record", fresh("r9").toJson(), 0), sentence);
    EXPECT_EQ(posts(), 0);
    EXPECT_EQ(storeRecord("r1")->title, "Mail");
}

TEST_F(VaultWritesTest, WhoMayCreateItemsWithoutAParent)
{
    // An organization: its active owners, as the last authorization load found them.
    EXPECT_TRUE(OrganizationVault::journalRootCreationAllowed(connections(), *organization));
    organization->activeOwners.remove(identityId());
    EXPECT_FALSE(OrganizationVault::journalRootCreationAllowed(connections(), *organization));

    // A personal-sharing workspace: the scope's owner, and a record there needs no group.
    OrganizationAccess& shared = OrganizationSharing::personalWorkspace(connections(), sync(), "personal-" + peerId());
    EXPECT_FALSE(OrganizationVault::journalRootCreationAllowed(connections(), shared));
    shared.ownsScope = true;
    EXPECT_TRUE(OrganizationVault::journalRootCreationAllowed(connections(), shared));
    shared.ownsScope = false;
    shared.vaultLoaded = true;
    VaultRecord record("top", "Top level");
    record.server = shared.key();
    EXPECT_EQ(failureOf(OrganizationVault::writeVault(connections(), shared.key(), "record", record.toJson(), 0)),
              "Organization owner required");
    EXPECT_EQ(posts(), 0);
}

// Ownership is asked again once the new root group is sealed: an owner who stops being one while
// it is sealed (an authorization load that ran meanwhile) journals nothing.
TEST_F(VaultWritesTest, AnOwnerWhoStopsBeingOneWhileARootGroupIsSealedJournalsNothing)
{
    const qint64 journal = server->journals().revision(kOrganizationId);
    store->security().setRequestHook([this](SecurityCore::NativeStage stage, const QString& op) {
        if (stage == SecurityCore::NativeStage::SentToWorker && op == QLatin1String("tree_seal"))
            organization->activeOwners.remove(identityId());
    });
    const QString refused = write("group", VaultGroup("root9", "Root", key()).toJson(), 0);
    store->security().setRequestHook({});
    EXPECT_EQ(refused, "Organization owner required");
    EXPECT_EQ(server->journals().revision(kOrganizationId), journal);
    EXPECT_EQ(posts(), 0);
    EXPECT_EQ(storeGroup("root9"), nullptr);
    EXPECT_FALSE(organization->resources.contains("root9"));
}

TEST_F(VaultWritesTest, AStaleRevisionIsRefusedAndNothingLocalChanges)
{
    // Another device of this identity saved r1 after this one loaded it.
    JsonObject other = OrganizationSharing::payload(creations.value("r1").toText()).value("data").toObject();
    other.insert("baseRevision", 1);
    server->seed().signedRevision(signWithDevice("resource.write", positioned(other)), certificate());
    const JsonValue before = organization->resources.value("r1");

    EXPECT_EQ(failureOf(store->saveRecord(edited("r1", "Overwritten"), std::nullopt, 1)),
              "Server request failed: resource_revision_conflict (409)");
    EXPECT_EQ(storeRecord("r1")->title, "Mail");
    EXPECT_EQ(organization->resources.value("r1"), before);
    EXPECT_EQ(remembered("r1")["revision"], JsonValue(1));
    EXPECT_FALSE(organization->vaultBusy());
    EXPECT_EQ(server->inspect().revisions("r1").size(), 2u);
}

TEST_F(VaultWritesTest, AnAcknowledgementThatIsNotTheSignedWriteIsRefused)
{
    const QString mismatch = "SECURITY: Resource acknowledgement does not match the signed write";
    const QString invalid = "SECURITY: Invalid resource acknowledgement";
    struct Case {
        const char* name;
        std::function<void(JsonObject&)> answer;
        QString sentence;
    };
    const std::vector<Case> cases{
        {"another proof", [this](JsonObject& reply) { reply.insert("proof", creations.value("r2")); }, mismatch},
        {"another item", [](JsonObject& reply) { reply.insert("id", "r2"); }, mismatch},
        {"reference to another revision", [](JsonObject& reply) {
             reply = JsonObject{{"resourceReference", JsonObject{{"id", reply.value("id")}, {"revision", 7}}}};
         }, invalid},
        {"the signed proof over another content", [this](JsonObject& reply) {
             reply.insert("ciphertext", organization->resources.value("r2")["ciphertext"]);
         }, "Organization revision signature mismatch"},
        {"reference to another item", [](JsonObject& reply) {
             reply = JsonObject{{"resourceReference", JsonObject{{"id", "r2"}, {"revision", reply.value("revision")}}}};
         }, invalid},
    };
    qint64 revision = 1;
    for (const Case& row : cases) {
        ASSERT_EQ(load(), "") << row.name;
        server->faults().on(match("POST", "/v1/resources")).mutate(row.answer);
        EXPECT_EQ(failureOf(store->saveRecord(edited("r1", row.name), std::nullopt, revision)), row.sentence) << row.name;
        // The server took the write, this client did not: the store still shows what it verified.
        EXPECT_EQ(storeRecord("r1")->title, revision == 1 ? "Mail" : cases[revision - 2].name) << row.name;
        EXPECT_EQ(organization->resources.value("r1")["revision"], JsonValue(revision)) << row.name;
        EXPECT_FALSE(organization->vaultBusy()) << row.name;
        ++revision;
    }

    // A reference that names the right revision, whose served revision is not the signed write.
    ASSERT_EQ(load(), "");
    const QString next = QString::number(revision + 1);
    server->faults().on(match("POST", "/v1/resources")).mutate([](JsonObject& reply) {
        reply = JsonObject{{"resourceReference", JsonObject{{"id", reply.value("id")}, {"revision", reply.value("revision")}}}};
    });
    server->faults().on(match("GET", ("/v1/resources/r1/revisions/" + next).toStdString())).mutate([this](JsonObject& reply) {
        JsonObject resource = reply.value("resource").toObject();
        resource.insert("proof", creations.value("r2"));
        reply.insert("resource", resource);
    });
    EXPECT_EQ(failureOf(store->saveRecord(edited("r1", "Referenced"), std::nullopt, revision)), mismatch);
}

TEST_F(VaultWritesTest, AnUnfinishedSharePreparationBlocksEditsUnderItsRoot)
{
    rotateGroup(JsonObject{{"shareId", "share-1"}, {"shareRootId", kVaultGroup}});
    ASSERT_EQ(load(), "");
    ASSERT_EQ(organization->resources.value(kVaultGroup)["epoch"], JsonValue(2));
    const QString blocked = "Sharing is being prepared. Finish the share on the original device before editing these items.";
    EXPECT_EQ(failureOf(store->saveRecord(edited("r1", "Blocked"), std::nullopt, 1)), blocked);
    EXPECT_EQ(failureOf(store->saveRecord(fresh("r4"), std::nullopt, 0)), blocked);
    EXPECT_EQ(posts(), 0);
    EXPECT_FALSE(organization->vaultBusy());

    // The rotation run that carries the share is not held back by its own preparation.
    const JsonObject child = organization->resources.value("r1").toObject();
    EXPECT_EQ(failureOf(OrganizationVault::requireCompletedSharePreparation(connections(), organization, child,
                                                                            organization->resources, "share-1")),
              "");
    EXPECT_EQ(failureOf(OrganizationVault::requireCompletedSharePreparation(connections(), organization, child,
                                                                            organization->resources, "share-2")),
              blocked);
}

// A share's preparation ends with the offer of that share: one the journal took after the rotation
// naming it releases the edits under the root. An earlier offer under the same id releases nothing
// when it lacks the history protection, is of another item or was signed by another member.
TEST_F(VaultWritesTest, OnlyTheSharesOwnOfferReleasesTheEditsUnderItsRoot)
{
    const QString blocked = "Sharing is being prepared. Finish the share on the original device before editing these items.";
    struct Case {
        const char* name;
        std::function<void(JsonObject&)> change;
        bool byPeer;
        bool afterRotation;
        QString failure;
    };
    const Case cases[] = {
        {"an earlier offer without history protection", [](JsonObject& data) { data.remove("historyPolicy"); }, false,
         false, blocked},
        {"an earlier offer of another item", [](JsonObject& data) { data.insert("resourceId", "r1"); }, false, false,
         blocked},
        {"an earlier offer by another member", [](JsonObject&) {}, true, false, blocked},
        {"an offer journaled after the rotation", [](JsonObject& data) { data.remove("historyPolicy"); }, false, true,
         ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString shareId = QStringLiteral("share-%1").arg(++index);
        const auto offerShare = [&] {
            JsonObject data{{"id", shareId},
                            {"resourceId", kVaultGroup},
                            {"recipientId", peerId()},
                            {"rights", JsonArray{"read"}},
                            {"offer", "sealed"},
                            {"epoch", server->inspect().revisions(kVaultGroup).back().value("epoch")},
                            {"historyPolicy", "from-share"}};
            c.change(data);
            JsonObject grant = data;
            grant.insert("proof", journalStatement("grant.offer", data, c.byPeer));
            grant.insert("scopeId", kOrganizationId);
            grant.insert("senderId", c.byPeer ? peerId() : identityId());
            grant.insert("state", "pending");
            grant.insert("active", true);
            server->seed().grant(grant);
        };
        if (!c.afterRotation)
            offerShare();
        rotateGroup(JsonObject{{"shareId", shareId}, {"shareRootId", kVaultGroup}});
        if (c.afterRotation)
            offerShare();
        ASSERT_EQ(load(), "");
        ASSERT_TRUE(organization->grantOffers.contains(shareId));
        EXPECT_EQ(failureOf(store->saveRecord(fresh("n" + QString::number(index)), std::nullopt, 0)), c.failure);
    }
}

TEST_F(VaultWritesTest, AWriteUnderARotatedGroupIsSealedUnderItsPresentKey)
{
    rotateGroup();
    ASSERT_EQ(load(), "");
    run(store->saveRecord(fresh("r5"), std::nullopt, 0));
    ASSERT_NE(storeRecord("r5"), nullptr);
    EXPECT_EQ(storeRecord("r5")->password, "pw-r5");
    const JsonObject signedData = server->inspect().lastSigned("resource.write")->signedPayload.value("data").toObject();
    EXPECT_EQ(signedData.value("parentEpochs"), JsonValue(JsonObject{{kVaultGroup, 2}}));

    // The group is rotated again elsewhere after this device loaded it.
    rotateGroup();
    EXPECT_EQ(failureOf(store->saveRecord(edited("r5", "Stale keys"), std::nullopt, 1)),
              "The keys of group vg changed on another device. Reload this organization before saving.");
    EXPECT_EQ(server->inspect().revisions("r5").size(), 1u);
}

// The groups an item is sealed under are read afresh before the seal and judged like any served
// revision: one signed by a member who may not write it is refused and nothing is posted.
TEST_F(VaultWritesTest, AGroupReadAfreshBeforeTheSealIsVerified)
{
    JsonObject forged = server->inspect().revisions(kVaultGroup).back();
    forged.insert("proof", peer.sign(server->origin(), "resource.write",
                                     OrganizationSharing::payload(forged.value("proof").toText()).value("data").toObject()));
    forged.insert("certificate", peer.certificate(server->origin()));
    server->faults().on(match("GET", "/v1/resources/vg")).always().reply(200, JsonObject{{"resource", forged}});
    EXPECT_EQ(write("record", edited("r1", "Under a forged group").toJson(), 1),
              "SECURITY: Root group creation is not committed in the signed authority history");
    EXPECT_EQ(posts(), 0);
    EXPECT_EQ(organization->resources.value(kVaultGroup), JsonValue(server->inspect().revisions(kVaultGroup).back()));
}

// An owner who turned on two-person approval writes nothing before the authorization upgrade.
TEST_F(VaultWritesTest, AWriteWaitsForTheAuthorizationUpgradeThePolicyAsksFor)
{
    journalStatement("organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}});
    ASSERT_EQ(load(), "");
    EXPECT_EQ(write("record", edited("r1", "Before the upgrade").toJson(), 1),
              "An owner must open Organization administration → Overview → Review authorization upgrade, or complete an "
              "approved security-policy update, before new changes or sharing. Suspending a member, blocking a device, "
              "revoking access and transferring custody stay available. Existing vault history remains readable.");
    EXPECT_EQ(posts(), 0);
}

TEST_F(VaultWritesTest, TheEditGuardWalksKeyEpochsWithoutStatementsAndEndsAtACycle)
{
    // None of these reaches a wait: the walk decides from the epochs alone.
    const JsonObject resources{
        {"a", JsonObject{{"id", "a"}, {"parentId", "b"}, {"epoch", 1}}},
        {"b", JsonObject{{"id", "b"}, {"parentId", "a"}}},
        {"c", JsonObject{{"id", "c"}, {"parentId", "a"}, {"epoch", 2}}},
        {"d", JsonObject{{"id", "d"}, {"parentId", "c"}, {"restricted", true}, {"epoch", 1}}},
    };
    struct Case {
        const char* name;
        JsonObject resource;
        QString sentence;
    };
    const std::vector<Case> cases{
        {"cycle of first epochs ends", resources.value("a").toObject(), ""},
        {"new item under the cycle", JsonObject{{"id", "new"}, {"parentId", "b"}}, ""},
        {"second epoch without statement", resources.value("c").toObject(), "SECURITY: Missing authenticated key epoch"},
        {"new item under it", JsonObject{{"id", "new"}, {"parentId", "c"}}, "SECURITY: Missing authenticated key epoch"},
        {"a restricted group ends the walk", resources.value("d").toObject(), ""},
        {"new item without parent", JsonObject{{"id", "new"}}, ""},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(failureOf(OrganizationVault::requireCompletedSharePreparation(connections(), organization, row.resource,
                                                                                resources)),
                  row.sentence)
            << row.name;
    }
}

}  // namespace
}  // namespace quorvane::test
