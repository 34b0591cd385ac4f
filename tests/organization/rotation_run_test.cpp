// The key rotation run end to end: a removed member's items are re-keyed for real, in signed
// batches the server journals, resumed from the stored job after an interruption, and settled
// from the journal when the server's answer or refusal cannot be trusted.

#include "tests/organization/rotation_run_fixture.h"
#include "tests/organization/peer_identity.h"

#include "app/organization/rotation/rotation_commit.h"
#include "app/organization/rotation/rotation_planning.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/rules/signing_device.h"
#include "app/organization/sharing/share_bindings.h"
#include "app/core/security.h"

namespace quorvane::test {
namespace {

TEST_F(RotationRunTest, ARemovedMembersItemsAreReKeyedInJournaledBatchesOfAtMostTen)
{
    addRecords(10);  // vg and twelve records: thirteen items
    ASSERT_EQ(load(), QString());
    const JsonObject before = organization->resources;
    removePeer();
    run(OrganizationTrust::loadAuthorization(connections(), organization));
    for (const auto& [id, resource] : organization->resources)
        EXPECT_TRUE(OrganizationRotation::rotationRequiredNow(connections(), *organization, resource.toObject())) << id.toStdString();

    ASSERT_EQ(rotate(), QString());

    const std::vector<zrtest::LoggedRequest> posts = rotatePosts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(writesOf(posts[0]).size(), 10);
    EXPECT_EQ(writesOf(posts[1]).size(), 3);
    EXPECT_EQ(writesOf(posts[0])[0]["id"], JsonValue(kVaultGroup)) << "the group before the records under it";
    const QStringList journaled = journaledRotations();
    EXPECT_EQ(journaled, QStringList({signedOf(posts[0]), signedOf(posts[1])}));
    // No key offer goes to the removed member.
    for (const zrtest::LoggedRequest& post : posts) {
        EXPECT_TRUE(post.signedPayload.value("data")["envelopes"].toObject().isEmpty());
        EXPECT_TRUE(post.signedPayload.value("data")["grantRecipients"].toObject().isEmpty());
    }

    EXPECT_EQ(job(), nullptr) << "a finished job is removed";
    const JsonValue status = organization->trust->value("lastRotationStatus");
    EXPECT_EQ(status["state"], JsonValue("completed"));
    EXPECT_EQ(status["completedCount"], JsonValue(13));
    EXPECT_EQ(status["totalCount"], JsonValue(13));
    EXPECT_EQ(status["attempts"], JsonValue(1));
    EXPECT_EQ(organization->trust->value("rotationWarnings"), JsonValue(JsonArray()));

    // The vault was loaded again: every item verified and opened at its new epoch, under a new key.
    EXPECT_TRUE(organization->notices.isEmpty()) << organization->notices.join("\n").toStdString();
    EXPECT_EQ(storeIds(key()).size(), 13);
    ASSERT_NE(storeRecord("r7"), nullptr);
    EXPECT_EQ(storeRecord("r7")->password, QStringLiteral("pw-r7"));
    for (const auto& [id, resource] : organization->resources) {
        EXPECT_EQ(resource["epoch"], JsonValue(2)) << id.toStdString();
        EXPECT_EQ(resource["revision"], JsonValue(2)) << id.toStdString();
        // Its own proof is the batch that set the epoch: the server names no epoch proof besides.
        EXPECT_TRUE(journaled.contains(resource["proof"].textOr())) << id.toStdString();
        EXPECT_FALSE(resource.toObject().contains("epochProof")) << id.toStdString();
        EXPECT_NE(OrganizationVault::envelope(resource.toObject()).value("keyId"),
                  OrganizationVault::envelope(before.value(id).toObject()).value("keyId"))
            << id.toStdString();
        EXPECT_FALSE(OrganizationRotation::rotationRequiredNow(connections(), *organization, resource.toObject())) << id.toStdString();
    }

    // Nothing left: a second run plans no job and posts nothing.
    ASSERT_EQ(rotate(), QString());
    EXPECT_EQ(rotatePosts().size(), 2u);
    EXPECT_EQ(job(), nullptr);
}

// The second of two batches meets a server failure and the run ends with it pending; the next run
// sends that batch as it was and makes no new key for what the first batch committed.
TEST_F(RotationRunTest, AResumedRunReKeysNothingAnEarlierBatchCommitted)
{
    addRecords(10);  // two batches
    ASSERT_EQ(load(), QString());
    removePeer();
    auto rotation = settle(OrganizationRotation::rotateSharedKeys(connections(), organization, std::nullopt));
    bool refused = false;
    while (!rotation.isReady()) {
        const std::shared_ptr<zrtest::Gate> gate =
            server->faults().on(zrtest::FaultMatch{"GET", "/v1/grants", {}, {}, {}}).hold();
        waitUntil([&] { return gate->arrived() || rotation.isReady(); });
        if (!gate->arrived())
            break;
        if (!refused && !rotatePosts().empty()) {
            server->rotations().refuse("maintenance", 1, 503);
            refused = true;
        }
        gate->release();
    }
    server->faults().clear();
    EXPECT_NE(settledFailure(std::move(rotation)), QString());
    ASSERT_EQ(rotatePosts().size(), 2u);
    ASSERT_EQ(journaledRotations().size(), 1u);

    const int seals = int(nativeOps.count("tree_seal"));
    ASSERT_EQ(rotate(), QString());
    ASSERT_EQ(rotatePosts().size(), 3u);
    EXPECT_EQ(signedOf(rotatePosts()[2]), signedOf(rotatePosts()[1]));
    EXPECT_EQ(int(nativeOps.count("tree_seal")), seals);
    EXPECT_EQ(job(), nullptr);
    for (const auto& [id, resource] : organization->resources) {
        EXPECT_EQ(resource["epoch"], JsonValue(2)) << id.toStdString();
        EXPECT_EQ(resource["revision"], JsonValue(2)) << id.toStdString();
    }
}

// A grant the server still lists but whose recipient rejected it, and a live grant of an item the
// run does not rotate, get no key offer of the new epoch: without that the run offers the new keys
// to them, the batch no longer matches the listed recipients and the run stops.
TEST_F(RotationRunTest, ARejectedGrantOrAGrantOfAnotherItemGetsNoKeyOfTheNewEpoch)
{
    struct Case {
        const char* id;
        QString item;
        const char* state;
    };
    const Case grants[] = {{"grant-rejected", kVaultGroup, "rejected"}, {"grant-elsewhere", kRootGroup, "pending"}};
    for (const Case& c : grants) {
        JsonObject grant{{"id", c.id},
                         {"resourceId", c.item},
                         {"recipientId", identityId()},
                         {"rights", JsonArray{"read"}},
                         {"offer", QStringLiteral("sealed-") + c.id},
                         {"epoch", 1}};
        grant.insert("proof", journalStatement("grant.offer", grant));
        grant.insert("scopeId", kOrganizationId);
        grant.insert("senderId", identityId());
        grant.insert("state", c.state);
        grant.insert("active", true);
        server->seed().grant(grant);
    }
    removePeer();
    ASSERT_EQ(load(), QString());
    ASSERT_EQ(rotate(), QString());
    const std::vector<zrtest::LoggedRequest> posts = rotatePosts();
    ASSERT_FALSE(posts.empty());
    for (const zrtest::LoggedRequest& post : posts) {
        EXPECT_TRUE(post.signedPayload.value("data")["envelopes"].toObject().isEmpty());
        EXPECT_TRUE(post.signedPayload.value("data")["grantRecipients"].toObject().isEmpty());
    }
    EXPECT_EQ(job(), nullptr);
}

// Each batch is built on grants listed after the post before it and proven from an authorization
// listed after its own post; between two posts nothing is listed twice.
TEST_F(RotationRunTest, EachBatchIsBuiltOnListingsTakenAfterThePostBeforeIt)
{
    addRecords(10);  // two batches
    ASSERT_EQ(load(), QString());
    removePeer();
    const size_t from = server->inspect().requests().size();
    ASSERT_EQ(rotate(), QString());

    // What was listed (first pages only) before the first post, between the posts and after the last.
    struct Listed {
        int authorizations = 0;
        int grants = 0;
    };
    std::vector<Listed> spans(1);
    const std::vector<zrtest::LoggedRequest> log = server->inspect().requests();
    for (size_t index = from; index < log.size(); ++index) {
        const zrtest::LoggedRequest& request = log[index];
        if (request.method == "POST" && request.path == "/v1/keys/rotate") {
            spans.emplace_back();
            continue;
        }
        const bool firstPage = request.method == "GET" && request.query.find("after=") == std::string::npos;
        if (firstPage && request.path.size() > 14 && request.path.substr(request.path.size() - 14) == "/authorization")
            ++spans.back().authorizations;
        if (firstPage && request.path == "/v1/grants")
            ++spans.back().grants;
    }
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_GE(spans[0].authorizations, 1);
    EXPECT_GE(spans[0].grants, 1);
    EXPECT_EQ(spans[1].authorizations, 1) << "the first commit proven, and the second batch built on that listing";
    EXPECT_EQ(spans[1].grants, 1) << "the grants listed again after the first post, once";
    EXPECT_GE(spans[2].authorizations, 1) << "the second commit proven";
}

TEST_F(RotationRunTest, AWorkspaceWithNothingExposedGetsNoJobAndNoSummary)
{
    ASSERT_EQ(rotate(), QString());
    EXPECT_EQ(job(), nullptr);
    EXPECT_FALSE(organization->trust->contains("lastRotationStatus"));
    EXPECT_TRUE(rotatePosts().empty());
}

TEST_F(RotationRunTest, ABusyVaultRefusesTheRunAndChangesNothing)
{
    removePeer();
    organization->setVaultBusy(true);
    EXPECT_EQ(rotate(), QStringLiteral("Wait for vault loading to finish"));
    organization->setVaultBusy(false);
    EXPECT_EQ(job(), nullptr);
    EXPECT_TRUE(rotatePosts().empty());
}

// A server without the ordered key-access protocol cannot order the new keys against the edits
// made meanwhile: nothing is made, signed or posted for it.
TEST_F(RotationRunTest, AServerWithoutTheOrderedKeyAccessProtocolRefusesTheRun)
{
    removePeer();
    server->journals().setFields(kOrganizationId, {{"accessProtocol", 1}});
    const qsizetype signatures = nativeOps.count("remote_sign");
    EXPECT_EQ(rotate(), QStringLiteral("Upgrade this server before editing records, sharing keys or processing security "
                                       "rotations. Its ordered key-access protocol is unavailable."));
    EXPECT_EQ(job(), nullptr);
    EXPECT_TRUE(rotatePosts().empty());
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
}

// The journal handed the group's key custody to the member before the member was removed: this
// device is no custodian of the group's items and holds no recovery grant for them, so it makes no
// key for any of them; each waits for a recovery custodian.
TEST_F(RotationRunTest, AGroupInAnotherCustodiansKeepingIsLeftToThatCustody)
{
    reassignGroupCustodyTo(peerId());
    removePeer();
    const qsizetype signatures = nativeOps.count("remote_sign");
    EXPECT_EQ(rotate(), QString());
    EXPECT_TRUE(rotatePosts().empty());
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    const JsonArray warnings = organization->trust->value("rotationWarnings").toList();
    for (const char* id : {"vg", "r1", "r2"})
        EXPECT_TRUE(warnings.contains(JsonValue(QStringLiteral("Item %1 is waiting for an accepted recovery custodian "
                                                               "with the current key.")
                                                    .arg(QString::fromLatin1(id)))))
            << id << ": " << jsonEncode(warnings).toStdString();
}

// Another device prepared a share of the group: its key rotation, naming the share, is committed,
// and the share is neither delivered nor cancelled. Until it is, nobody re-keys the records under
// it: each family waits with the reason, and nothing is made, signed or posted.
TEST_F(RotationRunTest, ItemsUnderAnotherDevicesUnfinishedSharePreparationAreNotReKeyed)
{
    removePeer();
    rotateGroup(JsonObject{{"shareId", "share-9"}, {"shareRootId", kVaultGroup}});
    ASSERT_EQ(load(), QString());
    const qsizetype signatures = nativeOps.count("remote_sign");
    const qsizetype seals = nativeOps.count("tree_seal");
    EXPECT_EQ(rotate(), QString());
    EXPECT_TRUE(rotatePosts().empty());
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    EXPECT_EQ(nativeOps.count("tree_seal"), seals);
    ASSERT_TRUE(job());
    EXPECT_EQ((*job()).value("state"), JsonValue("blocked"));
    for (const char* id : {"r1", "r2"})
        EXPECT_EQ(itemError(id), QStringLiteral("Key family paused: Bad state: Sharing is being prepared. Finish the share "
                                                "on the original device before editing these items."))
            << id;
}

// The server lists a revocation of a grant that cannot be authenticated: whether that grant still
// reaches the items is unknown, so no new keys are made or signed for them until it is resolved.
TEST_F(RotationRunTest, RevocationEvidenceThatCannotBeAuthenticatedRefusesTheRunAndSignsNothing)
{
    removePeer();
    listUnauthenticatedRevocation(peerId());
    const qsizetype signatures = nativeOps.count("remote_sign");
    EXPECT_EQ(rotate(), QStringLiteral("Resolve invalid revocation evidence before rotating keys."));
    EXPECT_TRUE(organization->authorizationIncomplete());
    EXPECT_EQ(job(), nullptr);
    EXPECT_TRUE(rotatePosts().empty());
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
}

TEST_F(RotationRunTest, ABatchSignedBeforeARestartIsPostedAgainUnchanged)
{
    removePeer();
    // The connection breaks as the batch goes out: nothing reaches the server's state.
    server->faults().on(zrtest::FaultMatch{"POST", "/v1/keys/rotate", {}, {}, {}}).drop();
    const QString dropped = rotate();
    EXPECT_NE(dropped, QString());
    ASSERT_EQ(rotatePosts().size(), 1u);
    const QString first = signedOf(rotatePosts()[0]);

    // What a restart finds on disk: the job, failed, holding that very batch.
    const JsonObject stored = storedTrust();
    const JsonValue pending = stored.value("rotation")["pending"];
    ASSERT_TRUE(pending.isObject()) << dropped.toStdString();
    EXPECT_EQ(pending["signed"]["signed"], JsonValue(first));
    EXPECT_EQ(stored.value("rotation")["state"], JsonValue("failed"));

    const int signaturesBefore = int(nativeOps.count("remote_sign"));
    const int sealsBefore = int(nativeOps.count("tree_seal"));
    ASSERT_EQ(rotate(), QString());
    ASSERT_EQ(rotatePosts().size(), 2u);
    EXPECT_EQ(signedOf(rotatePosts()[1]), first) << "resent, not signed again";
    EXPECT_EQ(int(nativeOps.count("tree_seal")), sealsBefore);
    EXPECT_EQ(int(nativeOps.count("remote_sign")), signaturesBefore);
    EXPECT_EQ(journaledRotations(), QStringList{first});
    EXPECT_EQ(organization->trust->value("lastRotationStatus")["attempts"], JsonValue(2));
    EXPECT_EQ(job(), nullptr);
}

// A batch signed before a restart is not posted again once the grants listed since give another
// recipient the item: it is signed afresh, with fresh keys and the recipient's key offer.
TEST_F(RotationRunTest, ABatchWhoseRecipientsChangedSinceItWasSignedIsNotPostedAgain)
{
    // A grant of the group to this identity with a real key offer, journaled at once but listed by
    // the server only after the batch was signed: the journal does not move in between.
    ASSERT_EQ(load(), QString());
    JsonObject data{{"id", "grant-since"}, {"resourceId", kVaultGroup}, {"recipientId", identityId()},
                    {"rights", JsonArray{"read"}}, {"epoch", 1}};
    JsonObject terms = data;
    terms.insert("senderId", identityId());
    data.insert("offer",
                run(OrganizationSharing::keyOffer(connections(), organization, terms, organization->resources, false)));
    const JsonObject grant = offeredGrant(data);

    removePeer();
    server->faults().on(zrtest::FaultMatch{"POST", "/v1/keys/rotate", {}, {}, {}}).drop();
    EXPECT_NE(rotate(), QString());
    ASSERT_EQ(rotatePosts().size(), 1u);
    const QString first = signedOf(rotatePosts()[0]);
    EXPECT_TRUE(rotatePosts()[0].signedPayload.value("data")["grantRecipients"].toObject().isEmpty());
    server->faults().clear();
    server->seed().grant(grant);

    ASSERT_EQ(rotate(), QString());
    const std::vector<zrtest::LoggedRequest> posts = rotatePosts();
    ASSERT_GE(posts.size(), 2u);
    for (std::size_t index = 1; index < posts.size(); ++index)
        EXPECT_TRUE(signedOf(posts[index]) != first) << "post " << index << " is the batch signed before";
    EXPECT_FALSE(journaledRotations().contains(first));
    EXPECT_TRUE(posts.back().signedPayload.value("data")["grantRecipients"].toObject().contains("grant-since"));
    EXPECT_EQ(job(), nullptr);
}

// A batch seals the trust document once: the authorization that proves a commit is saved with
// the batch signed after it. A run cut off in between (by a lock, which saves nothing, as a crash
// would) leaves that batch pending with the journal before it; the next run settles it from the
// server's journal without posting it again, and goes on with the rest.
TEST_F(RotationRunTest, ARunCutOffBetweenACommitAndTheNextSaveSettlesThatBatchFromTheJournal)
{
    addRecords(10);  // two batches
    ASSERT_EQ(load(), QString());
    removePeer();
    auto rotation = settle(OrganizationRotation::rotateSharedKeys(connections(), organization, std::nullopt));
    // Each grant listing waits in turn, until one comes after the first post: by then the run has
    // proven that commit and not saved since.
    std::shared_ptr<zrtest::Gate> gate;
    for (;;) {
        gate = server->faults().on(zrtest::FaultMatch{"GET", "/v1/grants", {}, {}, {}}).hold();
        waitUntil([&] { return gate->arrived(); });
        if (!rotatePosts().empty())
            break;
        gate->release();
    }
    ASSERT_EQ(journaledRotations().size(), 1u);
    const QString first = signedOf(rotatePosts()[0]);
    connections().lock(*organization);
    gate->release();
    EXPECT_TRUE(QCoro::waitFor(std::move(rotation)).failure);
    waitUntil([&] { return !organization->revokePending; });
    organization = &unlock(orgDeviceId());

    // What the restart finds.
    const JsonObject stored = storedTrust();
    EXPECT_EQ(stored.value("rotation")["pending"]["signed"]["signed"], JsonValue(first));
    EXPECT_EQ(stored.value("rotation")["completed"], JsonValue(JsonObject()));
    EXPECT_TRUE(stored.value("authorityJournal")["accepted"].isObject());
    EXPECT_FALSE(stored.value("authorityJournal")["accepted"].toObject().contains(first))
        << "the proving authorization was not saved on its own";

    ASSERT_EQ(rotate(), QString());
    EXPECT_EQ(rotatePosts().size(), 2u) << "the committed batch is not posted again";
    EXPECT_EQ(journaledRotations().size(), 2u);
    EXPECT_EQ(journaledRotations().value(0), first);
    EXPECT_EQ(job(), nullptr);
    EXPECT_EQ(organization->trust->value("lastRotationStatus")["completedCount"], JsonValue(13));
    for (const auto& [id, resource] : organization->resources)
        EXPECT_EQ(resource["epoch"], JsonValue(2)) << id.toStdString();
}

TEST_F(RotationRunTest, ABatchTheJournalAlreadyHoldsIsSettledWithoutPostingAgain)
{
    removePeer();
    // Committed, but the answer is lost.
    server->faults().on(zrtest::FaultMatch{"POST", "/v1/keys/rotate", {}, {}, {}}).commitThenReply(500, std::nullopt);
    EXPECT_NE(rotate(), QString());
    EXPECT_EQ(itemError("r1"),
              QStringLiteral("Server refused rotation: request_failed. Resolve this condition, then resume; pending keys "
                             "are retained."));
    ASSERT_TRUE(job());
    EXPECT_NE((*job()).value("backgroundPaused"), JsonValue(true)) << "a server error does not pause";

    ASSERT_EQ(rotate(), QString());
    EXPECT_EQ(rotatePosts().size(), 1u);
    EXPECT_EQ(job(), nullptr);
    EXPECT_EQ(organization->trust->value("lastRotationStatus")["state"], JsonValue("completed"));
}

// Answers that do not prove the signed batch: the run fails with its sentence and keeps the batch.
TEST_F(RotationRunTest, AcknowledgementsThatDoNotMatchTheSignedBatchKeepItPending)
{
    struct Case {
        const char* name;
        bool references;
        std::function<void(JsonObject&)> edit;
        const char* sentence;
    };
    const std::vector<Case> cases{
        {"a reference too few", true,
         [](JsonObject& reply) {
             JsonArray list = reply.value("resourceReferences").toList();
             list.removeLast();
             reply.insert("resourceReferences", list);
         },
         "SECURITY: Incomplete rotation acknowledgement"},
        {"a repeated reference", true,
         [](JsonObject& reply) {
             JsonArray list = reply.value("resourceReferences").toList();
             list[1] = list[0];
             reply.insert("resourceReferences", list);
         },
         "SECURITY: Invalid rotation acknowledgement"},
        {"a reference to the wrong revision", true,
         [](JsonObject& reply) {
             JsonArray list = reply.value("resourceReferences").toList();
             list[0].toObject().insert("revision", 5);
             reply.insert("resourceReferences", list);
         },
         "SECURITY: Invalid rotation acknowledgement"},
        {"a resource too few", false,
         [](JsonObject& reply) {
             JsonArray list = reply.value("resources").toList();
             list.removeLast();
             reply.insert("resources", list);
         },
         "SECURITY: Incomplete rotation response"},
        {"another revision", false,
         [](JsonObject& reply) {
             JsonArray list = reply.value("resources").toList();
             list[0].toObject().insert("revision", 7);
             reply.insert("resources", list);
         },
         "SECURITY: Rotation batch result mismatch"},
        {"another ciphertext", false,
         [](JsonObject& reply) {
             JsonArray list = reply.value("resources").toList();
             list[0].toObject().insert("ciphertext", list[1]["ciphertext"]);
             reply.insert("resources", list);
         },
         "SECURITY: Rotation batch result mismatch"},
        {"another proof", false,
         [](JsonObject& reply) {
             JsonArray list = reply.value("resources").toList();
             list[2].toObject().insert("proof", "eyJ.eyJ.sig");
             reply.insert("resources", list);
         },
         "SECURITY: Rotation response does not match the signed batch"},
    };
    removePeer();
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        server->faults().clear();
        server->faults().on(zrtest::FaultMatch{"POST", "/v1/keys/rotate", {}, {}, {}}).mutate(
            [entry](JsonObject& reply) {
                if (entry.references) {
                    JsonArray references;
                    for (const JsonValue& resource : reply.value("resources").toList())
                        references.append(JsonObject{{"id", resource["id"]}, {"revision", resource["revision"]}});
                    reply = JsonObject{{"resourceReferences", references}};
                }
                entry.edit(reply);
            });
        const int postsBefore = int(rotatePosts().size());
        EXPECT_EQ(rotate(), QString::fromUtf8(entry.sentence));
        ASSERT_TRUE(job());
        EXPECT_TRUE((*job()).value("pending").isObject()) << "the batch stays pending";
        EXPECT_EQ((*job()).value("state"), JsonValue("failed"));
        EXPECT_EQ((*job()).value("lastError"), JsonValue(QStringLiteral("Bad state: ") + entry.sentence));
        EXPECT_EQ(int(rotatePosts().size()), postsBefore + 1);
        // The server did commit: the next run proves the batch from the journal without posting.
        server->faults().clear();
        ASSERT_EQ(rotate(), QString());
        EXPECT_EQ(int(rotatePosts().size()), postsBefore + 1);
        EXPECT_EQ(job(), nullptr);
        // Expose the items again for the next case.
        journalStatement("membership.change", {{"identityId", peerId()}, {"role", "member"}});
        journalStatement("grant.offer", {{"id", QString("grant-again-") + entry.name},
                                         {"resourceId", kVaultGroup},
                                         {"recipientId", peerId()},
                                         {"rights", JsonArray{"read"}}});
        removePeer();
    }
}

TEST_F(RotationRunTest, ASuccessTheJournalDoesNotHoldIsNotTakenAsACommit)
{
    removePeer();
    server->faults().on(zrtest::FaultMatch{"POST", "/v1/keys/rotate", {}, {}, {}}).reply(200, JsonObject{{"resources", JsonArray()}});
    EXPECT_EQ(rotate(), QString::fromLatin1(OrganizationRotation::kCommitNotJournaled));
    ASSERT_TRUE(job());
    EXPECT_TRUE((*job()).value("pending").isObject());
    EXPECT_TRUE((*job()).value("completed").toObject().isEmpty());
}

// A server that acknowledges every write of the batch by reference, exactly as a commit would,
// but never journals the statement: only the journal proves a commit, so the batch stays pending
// and is sent again, and nothing is taken as re-keyed.
TEST_F(RotationRunTest, ReferencesToEveryWriteDoNotStandForAStatementTheJournalLacks)
{
    removePeer();
    JsonArray references;
    for (const char* id : {"vg", "r1", "r2"})
        references.append(JsonObject{{"id", id}, {"revision", 2}});
    server->faults().on(zrtest::FaultMatch{"POST", "/v1/keys/rotate", {}, {}, {}})
        .reply(200, JsonObject{{"resourceReferences", references}});
    EXPECT_EQ(rotate(), QString::fromLatin1(OrganizationRotation::kCommitNotJournaled));
    ASSERT_TRUE(job());
    ASSERT_TRUE((*job()).value("pending").isObject());
    EXPECT_EQ(writesOf(rotatePosts()[0]).size(), 3) << "the references name exactly the batch's writes";
    EXPECT_TRUE((*job()).value("completed").toObject().isEmpty());
    EXPECT_TRUE(journaledRotations().isEmpty());

    ASSERT_EQ(rotate(), QString());
    ASSERT_EQ(rotatePosts().size(), 2u);
    EXPECT_EQ(signedOf(rotatePosts()[1]), signedOf(rotatePosts()[0])) << "the same batch, sent again";
    EXPECT_EQ(journaledRotations(), QStringList{signedOf(rotatePosts()[0])});
    EXPECT_EQ(job(), nullptr);
}

// What a job carries from its recoveries is told once the run ends: a prepared share it cancelled
// for a key repair above it, and an item it re-keyed above an older copy the server served.
TEST_F(RotationRunTest, ARunEndsWithTheWarningsItsJobCarried)
{
    ASSERT_EQ(load(), QString());
    ASSERT_EQ(failureOf(OrganizationRotation::prepareRotation(connections(), organization, kVaultGroup)), QString());
    ASSERT_TRUE(job());
    (*job()).insert("cancelledShare", JsonObject{{"id", "share-1"}, {"resourceId", kVaultGroup}});
    JsonObject repaired = organization->resources.value("r1").toObject();
    repaired.insert("floorRepair", true);
    repaired.insert("rotationRequired", true);
    OrganizationRotation::jobMap(*job(), "retrySource").insert("r1", repaired);
    run(OrganizationTrust::saveTrust(connections(), organization));

    ASSERT_EQ(rotate(), QString());
    const QStringList expected{
        QStringLiteral("The prepared share of item vg was cancelled because a group above it needed a key repair "
                       "first. Share the item again once this rotation has completed."),
        QStringLiteral("Item r1 was stored behind the committed rotation history and has been re-keyed above it. The "
                       "server served an older version than the journal proves: review that item's content.")};
    QStringList warnings;
    for (const JsonValue& warning : organization->trust->value("rotationWarnings").toList())
        warnings.append(warning.textOr());
    EXPECT_EQ(warnings, expected);
    for (const QString& sentence : expected)
        EXPECT_EQ(organization->notices.count(sentence), 1) << sentence.toStdString();
}

// A member held shares of every group on the way down to a deep record; the shares are revoked one
// at a time, from the record's group upwards, each while the run is under way. Every revocation
// exposes one more group above the items being re-keyed and widens the job; after eight widenings
// the job waits for the user.
TEST_F(RotationRunTest, AncestorsExposedOneAfterAnotherStopTheWideningAtItsLimit)
{
    const PeerIdentity gone;
    server->seed().account(gone.identity.identityId, gone.identity.text);
    server->seed().device(gone.identity.identityId, gone.deviceId, gone.certificate(server->origin()));
    journalStatement("membership.change", {{"identityId", gone.identity.identityId}, {"role", "member"}});
    server->seed().member(kOrganizationId, gone.identity.identityId, "member");
    QString parent = kVaultGroup;
    QStringList chain;
    for (int depth = 1; depth <= 10; ++depth) {
        const QString id = QStringLiteral("d%1").arg(depth);
        addGroup(id, parent, QStringLiteral("Level %1").arg(depth));
        journalStatement("grant.offer", {{"id", "grant-" + id},
                                         {"resourceId", id},
                                         {"recipientId", gone.identity.identityId},
                                         {"rights", JsonArray{"read"}}});
        chain.prepend(id);
        parent = id;
    }
    addRecord("deep", parent, "Deep");
    ASSERT_EQ(load(), QString());
    ASSERT_EQ(failureOf(OrganizationRotation::prepareRotation(connections(), organization, "deep")), QString());

    auto rotation = settle(OrganizationRotation::rotateSharedKeys(connections(), organization, std::nullopt));
    const zrtest::FaultMatch authorization{"GET", "/v1/scopes/.*/authorization", {}, {}, {}};
    int revoked = 0;
    while (!rotation.isReady()) {
        const std::shared_ptr<zrtest::Gate> gate = server->faults().on(authorization).hold();
        waitUntil([&] { return gate->arrived() || rotation.isReady(); });
        if (!gate->arrived())
            break;
        // Once the run is re-keying, each batch it begins meets one more revoked share.
        if (job() && (*job()).value("state") == JsonValue("rotating") && revoked < chain.size())
            journalStatement("grant.revoke", {{"id", "grant-" + chain.at(revoked++)}});
        gate->release();
    }
    server->faults().clear();
    const QString failure = settledFailure(std::move(rotation));
    EXPECT_EQ(failure, QString::fromUtf8(OrganizationRotation::kWideningLimit)) << revoked << " revoked";
    ASSERT_TRUE(job());
    EXPECT_EQ((*job()).value("backgroundPaused"), JsonValue(true));
    EXPECT_TRUE(rotatePosts().empty());
}

// A stored fence serves again only as a fence of this organization for the same statement, at the
// same authority position, and while it has more than 30 seconds to live on the server's clock.
TEST_F(RotationRunTest, AStoredFenceIsReusedOnlyForItsStatementAuthorityAndLifetime)
{
    run(OrganizationTrust::loadAuthorization(connections(), organization));
    JsonObject data{{"scopeId", kOrganizationId},
                    {"rotationId", "rotation-1"},
                    {"rotationHash", QString(43, QLatin1Char('a'))},
                    {"resourceIds", JsonArray{"r1"}}};
    for (const auto& [key, value] : OrganizationAuthority::authorityBase(*organization))
        data.insert(key, value);
    const JsonObject fence = run(OrganizationSecurity::signWithDevice(connections(), organization, device,
                                                                      "keys.rotation-fence", data));
    const auto reusable = [&](const JsonValue& candidate, const QString& jti) {
        return OrganizationRotation::reusableRotationFence(connections(), *organization, candidate, JsonObject{{"jti", jti}});
    };
    EXPECT_TRUE(reusable(fence, "rotation-1"));
    EXPECT_FALSE(reusable(fence, "rotation-2"));
    EXPECT_FALSE(reusable(JsonObject{{"signed", "not a token"}}, "rotation-1"));
    EXPECT_FALSE(reusable(JsonValue(), "rotation-1"));

    // Fences of this rotation signed by this device that are not a fence for this position.
    const qint64 revision = data.value("authorityRevision").toInteger();
    struct Case {
        const char* name;
        const char* operation;
        JsonObject changes;
    };
    const Case others[] = {
        {"another operation", "keys.rotate", {}},
        {"another scope", "keys.rotation-fence", {{"scopeId", "another-organization"}}},
        {"a later authority revision", "keys.rotation-fence", {{"authorityRevision", revision + 1}}},
        {"another authority head", "keys.rotation-fence", {{"authorityPrevious", QString(43, QLatin1Char('b'))}}},
        {"a fence carrying its rotation proof", "keys.rotation-fence", {{"rotationProof", "statement"}}},
    };
    for (const Case& c : others) {
        JsonObject changed = data;
        for (const auto& [key, value] : c.changes)
            changed.insert(key, value);
        const JsonObject other = run(OrganizationSecurity::signWithDevice(connections(), organization, device,
                                                                          c.operation, changed));
        EXPECT_FALSE(reusable(other, "rotation-1")) << c.name;
    }

    const qint64 expiry = OrganizationSharing::payload(fence.value("signed").toText()).value("exp").toInteger();
    const qint64 now = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    clock.offsetMs += (expiry - 31 - now) * 1000;
    EXPECT_TRUE(reusable(fence, "rotation-1")) << "31 seconds left";
    clock.offsetMs += 1000;
    EXPECT_FALSE(reusable(fence, "rotation-1")) << "30 seconds left";
    clock.offsetMs = 0;

    journalStatement("membership.change", {{"identityId", peerId()}, {"role", "removed"}});
    run(OrganizationTrust::loadAuthorization(connections(), organization));
    EXPECT_FALSE(reusable(fence, "rotation-1")) << "the journal moved since it was signed";
}

// The server refuses a fence by its own clock: with the server's clock apart from the device's,
// in either direction, the fence's last 30 seconds are counted on the server's.
TEST_F(RotationRunTest, AStoredFencesLifetimeIsCountedOnTheServersClockNotTheDevices)
{
    run(OrganizationTrust::loadAuthorization(connections(), organization));
    for (const qint64 apart : {qint64(20), qint64(-20)}) {
        SCOPED_TRACE(apart);
        clock.offsetMs = 0;
        server->clock().setOffset(apart);
        run(sync().request("GET", "/v1/info"));
        ASSERT_LE(std::abs(store->security().serverClockOffset(server->origin()) - apart), 1);

        JsonObject data{{"scopeId", kOrganizationId},
                        {"rotationId", "rotation-1"},
                        {"rotationHash", QString(43, QLatin1Char('a'))},
                        {"resourceIds", JsonArray{"r1"}}};
        for (const auto& [key, value] : OrganizationAuthority::authorityBase(*organization))
            data.insert(key, value);
        const JsonObject fence = run(OrganizationSecurity::signWithDevice(connections(), organization, device,
                                                                          "keys.rotation-fence", data));
        const auto reusable = [&] {
            return OrganizationRotation::reusableRotationFence(connections(), *organization, fence,
                                                               JsonObject{{"jti", "rotation-1"}});
        };
        const qint64 expiry = OrganizationSharing::payload(fence.value("signed").toText()).value("exp").toInteger();
        const qint64 now = store->security().serverNow(server->origin()).toSecsSinceEpoch();
        clock.offsetMs += (expiry - 31 - now) * 1000;
        EXPECT_TRUE(reusable()) << "31 seconds left on the server's clock, " << 31 - apart << " on the device's";
        clock.offsetMs += 1000;
        EXPECT_FALSE(reusable()) << "30 seconds left on the server's clock, " << 30 - apart << " on the device's";
    }
    clock.offsetMs = 0;
}

// The first clock refusal of a fence makes a new one; a second is the caller's.
TEST_F(RotationRunTest, AFenceRefusedForItsClockIsSignedOnceMore)
{
    removePeer();
    server->rotations().refuse("resource_revision_conflict");
    server->rotations().refuse("action_clock_ahead", 1, 409, true);
    ASSERT_EQ(rotate(), QString());
    std::vector<QString> fences;
    for (const zrtest::LoggedRequest& request : server->inspect().requests()) {
        if (request.path == "/v1/keys/rotation-fence")
            fences.push_back(strictJsonDecode(QString::fromUtf8(request.body))["signed"].textOr());
    }
    ASSERT_EQ(fences.size(), 2u);
    EXPECT_NE(fences[0], fences[1]);
    EXPECT_EQ(job(), nullptr);

    journalStatement("membership.change", {{"identityId", peerId()}, {"role", "member"}});
    journalStatement("grant.offer", {{"id", "grant-again"}, {"resourceId", kVaultGroup}, {"recipientId", peerId()},
                                     {"rights", JsonArray{"read"}}});
    removePeer();
    server->rotations().refuse("resource_revision_conflict");
    server->rotations().refuse("action_clock_ahead", 2, 409, true);
    EXPECT_EQ(rotate(), QStringLiteral("Server request failed: action_clock_ahead (409)"));
    EXPECT_EQ(itemError("r1"),
              QStringLiteral("The rotation could not be fenced (action_clock_ahead). Resume manually; pending keys are "
                             "retained."));
}

TEST_F(RotationRunTest, TheRecipientsOfABatchAreCurrentOnlyWhenTheyAreExactlyTheVerifiedGrants)
{
    ASSERT_EQ(load(), QString());
    const JsonArray resources{JsonObject{{"id", "r1"}}};
    EXPECT_TRUE(OrganizationRotation::rotationRecipientsCurrent(connections(), *organization,
                                                                JsonObject{{"resources", resources}}));
    EXPECT_TRUE(OrganizationRotation::rotationRecipientsCurrent(
        connections(), *organization, JsonObject{{"resources", resources}, {"grantRecipients", JsonObject()}}));
    EXPECT_FALSE(OrganizationRotation::rotationRecipientsCurrent(
        connections(), *organization,
        JsonObject{{"resources", resources},
                   {"grantRecipients", JsonObject{{"grant-peer", JsonObject{{"recipientId", peerId()},
                                                                           {"resourceId", "r1"},
                                                                           {"rights", JsonArray{"read"}}}}}}}))
        << "a recipient no verified grant gives";
}

// A served grant stands among a batch's recipients only while it is live, of a listed item, not
// revoked and its recipient still belongs: a batch that lists a grant the server still serves but
// that no longer gives access, or misses a live one, is not current.
TEST_F(RotationRunTest, ABatchListsOnlyTheServedGrantsThatStillGiveAccess)
{
    const auto seedGrant = [&](const QString& id, const QString& item, const QString& recipient,
                               const JsonObject& extra) {
        JsonObject grant{{"id", id},
                         {"resourceId", item},
                         {"recipientId", recipient},
                         {"rights", JsonArray{"read"}},
                         {"offer", "sealed-" + id},
                         {"epoch", 1}};
        grant.insert("proof", journalStatement("grant.offer", grant));
        grant.insert("scopeId", kOrganizationId);
        grant.insert("senderId", identityId());
        grant.insert("state", "pending");
        grant.insert("active", true);
        for (const auto& [key, value] : extra)
            grant.insert(key, value);
        server->seed().grant(grant);
    };
    seedGrant("grant-live", kVaultGroup, peerId(), {});
    const JsonObject live{{"grant-live", JsonObject{{"recipientId", peerId()},
                                                   {"resourceId", kVaultGroup},
                                                   {"rights", JsonArray{"read"}}}}};
    const auto current = [&](const JsonObject& recipients) {
        return OrganizationRotation::rotationRecipientsCurrent(
            connections(), *organization,
            JsonObject{{"resources", JsonArray{JsonObject{{"id", kVaultGroup}}}}, {"grantRecipients", recipients}});
    };
    ASSERT_EQ(load(), QString());
    EXPECT_TRUE(current(live));
    EXPECT_FALSE(current({})) << "a live grant the batch misses";

    struct Case {
        const char* name;
        QString item;
        QString recipient;
        JsonObject extra;
    };
    const Case ignored[] = {
        {"a grant of an item the batch does not list", "r1", peerId(), {}},
        {"an accepted grant no longer active", kVaultGroup, peerId(), {{"state", "accepted"}, {"active", false}}},
        {"a rejected grant", kVaultGroup, peerId(), {{"state", "rejected"}}},
        {"a grant of someone who is no member", kVaultGroup, "stranger", {}},
    };
    int index = 0;
    for (const Case& c : ignored) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("grant-ignored-%1").arg(++index);
        seedGrant(id, c.item, c.recipient, c.extra);
        ASSERT_EQ(load(), QString());
        ASSERT_TRUE(std::any_of(organization->grants.cbegin(), organization->grants.cend(),
                                [&](const JsonValue& grant) { return grant["id"] == JsonValue(id); }))
            << "the server serves it";
        EXPECT_TRUE(current(live));
    }

    // The live grant's recipient removed on this device since, the grants not yet listed again.
    const JsonObject trustBefore = *organization->trust;
    organization->trust->insert("removedMembers", JsonObject{{peerId(), JsonObject{{"identityId", peerId()}}}});
    EXPECT_FALSE(current(live));
    EXPECT_TRUE(current({}));
    *organization->trust = trustBefore;

    // The live grant revoked on this device since: the batch that still lists it is not current.
    const JsonValue revokedBefore = organization->trust->value("revoked");
    JsonObject revoked = revokedBefore.isObject() ? revokedBefore.toObject() : JsonObject();
    revoked.insert("grant-live", JsonObject{{"id", "grant-live"}});
    organization->trust->insert("revoked", revoked);
    EXPECT_FALSE(current(live));
    EXPECT_TRUE(current({}));
}

}  // namespace
}  // namespace quorvane::test
