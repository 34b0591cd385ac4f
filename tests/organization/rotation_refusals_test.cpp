// Refused rotation batches: the retry set, the fence that voids a refused statement before
// anything replaces it, the journal deciding whether it committed, the limits after which the job
// waits for the user, and the rollback a server cannot slip past the recovery.

#include "tests/organization/rotation_run_fixture.h"

#include "app/organization/rotation/rotation_planning.h"
#include "app/organization/rules/local_exclusions.h"

namespace quorvane::test {
namespace {

class RotationRefusalTest : public RotationRunTest {
public:
    void SetUp() override
    {
        RotationRunTest::SetUp();
        ASSERT_EQ(load(), QString());
        removePeer();
    }

    bool paused() { return job() && (*job()).value("backgroundPaused") == JsonValue(true); }
    bool pending() { return job() && (*job()).value("pending").isObject(); }
    QString jtiOf(const zrtest::LoggedRequest& request) { return request.signedPayload.value("jti").textOr(); }
    int fencePosts() const { return server->inspect().count("POST", "/v1/keys/rotation-fence"); }

    // Runs the rotation with its post held on the server; `meanwhile` runs while it waits, then
    // the server refuses it for a revision conflict. `beforeListing`, when given, runs while the
    // next listing of the vault's items after the refusal waits. The run's failure, empty when it
    // ended well.
    QString rotateRefusedWhilePosting(const std::function<void()>& meanwhile,
                                      const std::function<void()>& beforeListing = {})
    {
        const std::shared_ptr<zrtest::Gate> post =
            server->faults().on(zrtest::FaultMatch{"POST", "/v1/keys/rotate", {}, {}, {}}).hold();
        auto rotation = settle(OrganizationRotation::rotateSharedKeys(connections(), organization, std::nullopt));
        waitUntil([&] { return post->arrived() || rotation.isReady(); });
        EXPECT_TRUE(post->arrived()) << "the run posted its batch";
        meanwhile();
        server->rotations().refuse("resource_revision_conflict");
        std::shared_ptr<zrtest::Gate> listing;
        if (beforeListing)
            listing = server->faults().on(zrtest::FaultMatch{"GET", "/v1/scopes/.*/resources", {}, {}, {}}).hold();
        post->release();
        if (listing) {
            waitUntil([&] { return listing->arrived() || rotation.isReady(); });
            EXPECT_TRUE(listing->arrived()) << "the run listed the items again";
            beforeListing();
            listing->release();
        }
        server->faults().clear();
        return settledFailure(std::move(rotation));
    }

    // A second authenticated revision of `id`, written by this identity under the item's key.
    void rewrite(const QString& id, const QString& parent, const QString& title)
    {
        VaultRecord record(id, title);
        record.server = key();
        record.group = parent;
        const JsonObject envelope = envelopes.value(id).toObject();
        const JsonObject sealed = run(store->security().call(JsonObject{{"op", "tree_seal"},
                                                                        {"scope", key()},
                                                                        {"id", id},
                                                                        {"ancestors", chain(parent)},
                                                                        {"envelope", envelope},
                                                                        {"epochEnvelope", envelope},
                                                                        {"access", nullptr},
                                                                        {"plaintext", jsonEncode(record.toJson())}}));
        const JsonObject data{{"id", id},
                              {"kind", "record"},
                              {"parentId", parent},
                              {"restricted", false},
                              {"ciphertext", OrganizationSharing::encoded(sealed)},
                              {"epoch", 1},
                              {"deleted", false},
                              {"baseRevision", 1},
                              {"accessProtocol", 2}};
        server->seed().signedRevision(signWithDevice("resource.write", positioned(data)), certificate());
    }
};

// Codes outside the retry set end the run, keep the batch and give every item the sentence; a
// refusal of the request (4xx) also holds back the background work, a server failure does not.
TEST_F(RotationRefusalTest, ARefusalOutsideTheRetrySetKeepsTheBatchAndPausesOnlyForRequestErrors)
{
    const struct {
        int status;
        bool pauses;
    } cases[] = {{403, true}, {503, false}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.status);
        server->rotations().refuse("quota_exceeded", 1, entry.status);
        EXPECT_EQ(rotate(), QStringLiteral("Server request failed: quota_exceeded (%1)").arg(entry.status));
        EXPECT_TRUE(pending());
        EXPECT_EQ(paused(), entry.pauses);
        for (const char* id : {"vg", "r1", "r2"})
            EXPECT_EQ(itemError(id), QStringLiteral("Server refused rotation: quota_exceeded. Resolve this condition, "
                                                    "then resume; pending keys are retained."));
        EXPECT_EQ(fencePosts(), 0);
    }
    // The next run sends the same batch, which now commits.
    ASSERT_EQ(rotate(), QString());
    const auto posts = rotatePosts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(signedOf(posts[2]), signedOf(posts[0]));
    EXPECT_EQ(job(), nullptr);
}

TEST_F(RotationRefusalTest, AServerThatRefusesTheVerifiedRecipientsPausesTheJob)
{
    server->rotations().refuse("incomplete_recipient_envelopes");
    EXPECT_EQ(rotate(), QStringLiteral("The server refused the verified recipient inventory. Refresh and review access "
                                       "before manually resuming. Pending keys are retained."));
    EXPECT_TRUE(paused());
    EXPECT_TRUE(pending());
    EXPECT_EQ(fencePosts(), 0);
}

// A refused batch is fenced, the journal moves past it, and the same items are re-keyed afresh.
TEST_F(RotationRefusalTest, ARefusedBatchIsFencedAndItsItemsAreReKeyedWithFreshKeys)
{
    server->rotations().refuse("resource_revision_conflict");
    ASSERT_EQ(rotate(), QString());

    const auto posts = rotatePosts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(server->rotations().fenced(jtiOf(posts[0])), std::optional<bool>(true));
    EXPECT_EQ(server->rotations().fenced(jtiOf(posts[1])), std::optional<bool>(false));
    EXPECT_EQ(fencePosts(), 1);
    const JsonArray refused = writesOf(posts[0]);
    const JsonArray committed = writesOf(posts[1]);
    ASSERT_EQ(refused.size(), committed.size());
    for (qsizetype index = 0; index < refused.size(); ++index) {
        EXPECT_EQ(committed[index]["id"], refused[index]["id"]);
        EXPECT_NE(committed[index]["ciphertext"], refused[index]["ciphertext"]) << "fresh keys, not the voided ones";
    }
    // The fence names the voided statement and its items.
    const auto fence = server->inspect().lastSigned("keys.rotation-fence");
    ASSERT_TRUE(fence);
    const JsonValue data = fence->signedPayload.value("data");
    EXPECT_EQ(data["rotationId"], JsonValue(jtiOf(posts[0])));
    EXPECT_EQ(data["rotationHash"], JsonValue(authorityProofHash(signedOf(posts[0]))));
    EXPECT_EQ(data["resourceIds"].toList().size(), refused.size());
    EXPECT_EQ(job(), nullptr);
    EXPECT_EQ(organization->trust->value("lastRotationStatus")["state"], JsonValue("completed"));
    EXPECT_TRUE(organization->notices.isEmpty()) << organization->notices.join("\n").toStdString();
}

TEST_F(RotationRefusalTest, AFenceTheServerRefusesPausesTheJobAndKeepsTheBatch)
{
    server->rotations().refuse("rotation_custodian_required");
    server->rotations().refuse("x", 1, 500, true);
    EXPECT_EQ(rotate(), QStringLiteral("Server request failed: x (500)"));
    EXPECT_TRUE(paused());
    EXPECT_TRUE(pending());
    for (const char* id : {"vg", "r1", "r2"})
        EXPECT_EQ(itemError(id), QStringLiteral("The rotation could not be fenced (x). Resume manually; pending keys are "
                                                "retained."));
    // The fence was kept before it was posted, for the next attempt to reuse.
    EXPECT_TRUE((*job()).value("pending")["fence"].isObject());
    EXPECT_EQ((*job()).value("lastFence"), (*job()).value("pending")["fence"]);
}

// A settled fence answer leaves the decision to the journal: a statement signed at the present
// authority revision may still commit, so nothing replaces it.
TEST_F(RotationRefusalTest, AStatementThatMayStillCommitIsLeftUnresolved)
{
    server->rotations().refuse("revision_conflict");
    server->rotations().refuse("rotation_already_fenced", 1, 409, true);
    EXPECT_EQ(rotate(), QStringLiteral("Rotation acknowledgement is unresolved (revision_conflict). Pending encryption "
                                       "keys are preserved. Refresh authority and resume."));
    EXPECT_TRUE(pending());
    EXPECT_FALSE(paused());
    EXPECT_EQ(fencePosts(), 1);
    EXPECT_EQ((*job()).value("lastError"),
              JsonValue(QStringLiteral("Bad state: Rotation acknowledgement is unresolved (revision_conflict). Pending "
                                       "encryption keys are preserved. Refresh authority and resume.")));
}

// Stale batches are re-keyed twice within a pass; the third time the job waits for the user. The
// server's ancestor refusals count across runs, until a batch commits.
TEST_F(RotationRefusalTest, RepeatedRefusalsStopAtTheirLimitsAndPauseTheJob)
{
    server->rotations().refuse("ancestor_key_rotation_required", 4);
    EXPECT_EQ(rotate(), QString::fromUtf8(OrganizationRotation::kStaleAuthorityLimit));
    EXPECT_TRUE(paused());
    EXPECT_EQ(fencePosts(), 3);
    EXPECT_EQ((*job()).value("ancestorRefusals"), JsonValue(3));

    EXPECT_EQ(rotate(), QString::fromUtf8(OrganizationRotation::kAncestorRefusalLimit));
    EXPECT_TRUE(paused());
    EXPECT_TRUE(pending());
    EXPECT_EQ((*job()).value("ancestorRefusals"), JsonValue(4));
    for (const char* id : {"vg", "r1", "r2"})
        EXPECT_EQ(itemError(id), QStringLiteral("The server refused this item repeatedly: a group above it still needs a "
                                                "key repair. Rotate that group, then resume; pending keys are retained."));
    EXPECT_EQ(fencePosts(), 3) << "the fourth refusal is not fenced";

    // The user resumes: the batch commits and the series ends.
    ASSERT_EQ(rotate(), QString());
    EXPECT_EQ(job(), nullptr);
}

// Once the server asked for ancestor repairs, finished families are judged again by the server's
// own flags. A server that flags them after every commit gets two more rounds; the third time
// the job waits for the user instead of rotating forever.
TEST_F(RotationRefusalTest, FamiliesTheServerKeepsFlaggingAreReQueuedTwiceThenTheJobWaits)
{
    server->rotations().refuse("ancestor_key_rotation_required");
    // Flagged in more reads than the limit allows, but not forever: a run without its limit ends.
    zrtest::FaultMatch flags{"GET", "/v1/scopes/.*/resources", "limit=100", {}, {}};
    server->faults().on(flags).times(5).mutate([](JsonObject& page) {
        JsonArray items = page.value("items").toList();
        for (JsonValue& item : items) {
            if (item["resource"].isObject())
                item.toObject().find("resource")->toObject().insert("rotationRequired", true);
        }
        page.insert("items", items);
    });
    EXPECT_EQ(rotate(), QString::fromUtf8(OrganizationRotation::kRequeueLimit));
    EXPECT_TRUE(paused());
    EXPECT_FALSE(pending());
    // The refused batch, its replacement and the two re-queued rounds; no fourth round.
    EXPECT_EQ(rotatePosts().size(), 4u);
    EXPECT_EQ(journaledRotations().size(), 3);
    EXPECT_EQ((*job()).value("state"), JsonValue("failed"));
}

// The journal keeps rotating "vg" past the copy this device is about to re-key: each time the run
// repairs its copy up to the journal's floor and starts over. Eight repairs are allowed; the ninth
// time the job waits for the user, with nothing signed over a copy the history left behind.
TEST_F(RotationRefusalTest, HistoryThatKeepsMovingAheadStopsTheFloorRepairsAtTheirLimit)
{
    // A forced job on the group, as sharing or revoking it prepares one.
    ASSERT_EQ(failureOf(OrganizationRotation::prepareRotation(connections(), organization, kVaultGroup)), QString());
    auto rotation = settle(OrganizationRotation::rotateSharedKeys(connections(), organization, std::nullopt));
    const zrtest::FaultMatch authorization{"GET", "/v1/scopes/.*/authorization", {}, {}, {}};
    int moves = 0;
    // Bounded, so that a run without its limit ends once the history stops moving.
    for (; moves < 40 && !rotation.isReady(); ++moves) {
        const std::shared_ptr<zrtest::Gate> gate = server->faults().on(authorization).hold();
        waitUntil([&] { return gate->arrived() || rotation.isReady(); });
        if (!gate->arrived())
            break;
        rotateGroup();
        gate->release();
    }
    server->faults().clear();
    const QString failure = settledFailure(std::move(rotation));
    EXPECT_EQ(failure, QString::fromUtf8(OrganizationRotation::kFloorRepairLimit)) << moves << " moves";
    EXPECT_TRUE(paused());
    EXPECT_TRUE(rotatePosts().empty()) << "nothing is signed over a copy behind the history";
    EXPECT_LT(moves, 40);
}

// This device signed its own identity's suspension (the post has not gone through): from then on
// it is no active custodian and rotates nothing. Every item waits for one; nothing is signed or
// sent.
TEST_F(RotationRefusalTest, ASuspendedCustodianRotatesNothing)
{
    suspendSelfBeforePosting();
    const qsizetype signatures = nativeOps.count("remote_sign");
    EXPECT_EQ(rotate(), QString());
    EXPECT_TRUE(rotatePosts().empty());
    EXPECT_EQ(nativeOps.count("remote_sign"), signatures);
    EXPECT_EQ(organization->trust->value("lastRotationStatus")["state"], JsonValue("blocked"));
    EXPECT_EQ(job(), nullptr) << "no item is paused: the job is done, its items wait";
    const JsonValue warnings = organization->trust->value("rotationWarnings");
    for (const char* id : {"vg", "r1", "r2"})
        EXPECT_TRUE(warnings.toList().contains(
            JsonValue(QStringLiteral("Item %1 requires an active, unsuspended custodian.").arg(QString::fromLatin1(id)))))
            << id << ": " << jsonEncode(warnings).toStdString();
}

// A batch signed before the journal moved can no longer commit: it is not sent again, and its
// items are re-keyed on the present authority without a fence.
TEST_F(RotationRefusalTest, ABatchSignedBehindTheJournalIsReKeyedWithoutPostingIt)
{
    server->rotations().refuse("maintenance", 1, 503);
    EXPECT_NE(rotate(), QString());
    ASSERT_TRUE(pending());
    journalStatement("membership.change", {{"identityId", peerId()}, {"role", "removed"}});

    ASSERT_EQ(rotate(), QString());
    const auto posts = rotatePosts();
    ASSERT_EQ(posts.size(), 2u) << "the stale batch is refused here, not posted";
    EXPECT_NE(signedOf(posts[1]), signedOf(posts[0]));
    EXPECT_EQ(fencePosts(), 0) << "a statement below the journal's revision cannot commit: nothing to fence";
    EXPECT_EQ(job(), nullptr);
}

// While a batch waited, the group it re-keys was rotated again elsewhere: the stale batch is set
// aside, and the whole key family waits for the user to rotate the revision the journal now proves.
TEST_F(RotationRefusalTest, AFamilyThatMovedOnWhileItsBatchWaitedIsPausedForTheUser)
{
    server->rotations().refuse("maintenance", 1, 503);
    EXPECT_NE(rotate(), QString());
    ASSERT_TRUE(pending());
    rotateGroup();

    ASSERT_EQ(rotate(), QString());
    EXPECT_EQ(rotatePosts().size(), 1u) << "the stale batch is not sent again";
    ASSERT_TRUE(job());
    EXPECT_FALSE(pending());
    EXPECT_EQ((*job()).value("state"), JsonValue("blocked"));
    const QString sentence = QStringLiteral("A revision in this key family changed. The original wrapping keys are "
                                            "retained; resume to rotate the authenticated revision.");
    for (const char* id : {"vg", "r1", "r2"})
        EXPECT_EQ(itemError(id), sentence) << id;
    EXPECT_TRUE(organization->trust->value("rotationWarnings").toList().contains(JsonValue(sentence)));
}

// While the run posts its waiting batch, a member edits one of its records by a plain write, which
// the journal never holds, and the membership changes: the server refuses the batch for the edit.
// The recovery meets an edit this device has not loaded yet; an honest edit by a signer with the
// right to write is a change of the family, to be rotated once the user resumes, not an attack.
TEST_F(RotationRefusalTest, AnEditMadeWhileTheBatchWasPostedPausesTheFamilyForTheUser)
{
    server->rotations().refuse("maintenance", 1, 503);
    EXPECT_NE(rotate(), QString());
    ASSERT_TRUE(pending());

    const QString failure = rotateRefusedWhilePosting([&] {
        rewrite("r1", kVaultGroup, "Mail, renamed elsewhere");
        journalStatement("membership.change", {{"identityId", peerId()}, {"role", "removed"}});
    });

    EXPECT_EQ(failure, QString());
    ASSERT_TRUE(job());
    EXPECT_FALSE(pending());
    EXPECT_EQ(itemError("r1"), QStringLiteral("A revision in this key family changed. The original wrapping keys are "
                                              "retained; resume to rotate the authenticated revision."));
    EXPECT_EQ((*job()).value("retrySource")["r1"]["revision"], JsonValue(2)) << "the edit is what is rotated next";

    // Resumed, the run rotates the edited record too before it calls the job done.
    ASSERT_EQ(rotate(), QString());
    EXPECT_EQ(job(), nullptr);
    ASSERT_EQ(load(), QString());
    for (const char* id : {"vg", "r1", "r2"})
        EXPECT_EQ(organization->resources.value(id)["epoch"], JsonValue(2)) << id;
    EXPECT_EQ(organization->resources.value("r1")["revision"], JsonValue(3)) << "rotated over the edit";
}

// The recovery above took the edit it met as the base of the next rotation of the record. When the
// user resumes, the server serves the record as it was before the edit (this device never loaded
// the edit, so its load cannot tell), and refuses the batch built on the edit once the journal has
// moved: the record served below the base of the batch is a rollback, and nothing replaces it.
TEST_F(RotationRefusalTest, AnEditTheRecoveryMetThatTheServerTakesBackIsARollback)
{
    server->rotations().refuse("maintenance", 1, 503);
    EXPECT_NE(rotate(), QString());
    // The server takes the edit back as soon as the recovery has fetched it.
    ASSERT_EQ(rotateRefusedWhilePosting(
                  [&] {
                      rewrite("r1", kVaultGroup, "Mail, renamed elsewhere");
                      journalStatement("membership.change", {{"identityId", peerId()}, {"role", "removed"}});
                  },
                  [&] { server->resources().serveRevision("r1", 1); }),
              QString());
    ASSERT_EQ((*job()).value("retrySource")["r1"]["revision"], JsonValue(2));

    EXPECT_EQ(rotateRefusedWhilePosting([&] {
                  journalStatement("membership.change", {{"identityId", peerId()}, {"role", "removed"}});
              }),
              QStringLiteral("SECURITY: Rotation recovery encountered a rollback"));
    EXPECT_TRUE(pending()) << "nothing replaces the batch";
    EXPECT_FALSE(paused()) << "a rollback is not retried in the background";
}

// The server journals the batch and then answers with a refusal from the retry set: the journal
// holds the statement, so the run takes the batch as committed, not as a change made elsewhere.
TEST_F(RotationRefusalTest, ARefusedBatchTheJournalTookIsACommit)
{
    server->faults()
        .on(zrtest::FaultMatch{"POST", "/v1/keys/rotate", {}, {}, {}})
        .times(1)
        .commitThenReply(409, JsonObject{{"error", "resource_revision_conflict"}});
    EXPECT_EQ(rotate(), QString());
    EXPECT_EQ(rotatePosts().size(), 1u);
    EXPECT_EQ(journaledRotations().size(), 1);
    EXPECT_EQ(job(), nullptr) << itemError("vg").toStdString();
    EXPECT_EQ(organization->trust->value("lastRotationStatus")["state"], JsonValue("completed"));
    EXPECT_EQ(organization->trust->value("rotationWarnings"), JsonValue(JsonArray()));
}

// The server serves an item older than the revision the voided batch was signed on.
TEST_F(RotationRefusalTest, AnItemServedBelowItsSignedBaseIsARollback)
{
    rewrite("r1", kVaultGroup, "Mail, renamed");
    ASSERT_EQ(load(), QString());
    // The first run leaves its batch pending behind a server failure.
    server->rotations().refuse("maintenance", 1, 503);
    EXPECT_NE(rotate(), QString());
    ASSERT_TRUE(pending());
    const JsonArray writes = (*job()).value("pending")["writes"].toList();
    ASSERT_TRUE(std::any_of(writes.cbegin(), writes.cend(), [](const JsonValue& write) {
        return write["id"] == JsonValue("r1") && write["baseRevision"] == JsonValue(2);
    }));

    // Then the server moves its journal on, serves r1 at its first revision and refuses the batch.
    journalStatement("membership.change", {{"identityId", peerId()}, {"role", "removed"}});
    server->resources().serveRevision("r1", 1);
    server->rotations().refuse("resource_revision_conflict");
    // The served revision's verification already knows the item's later revision; the recovery
    // ends there, before comparing it with the signed base.
    EXPECT_EQ(rotate(), QStringLiteral("Organization revision rollback detected"));
    EXPECT_TRUE(pending()) << "nothing replaces the batch";
    EXPECT_FALSE(paused());
}

// The journal holds a key rotation of "vg" that the server no longer serves: the item served is
// the one the rotation replaced. The repair up to the journal's floor fetches it, finds nothing
// newer and refuses it as older than the committed history; nothing is signed over it.
TEST_F(RotationRefusalTest, AnItemServedBehindTheJournalsRotationOfItIsRefusedByTheFloorRepair)
{
    rotateGroup();
    server->resources().serveRevision(kVaultGroup, 1);
    EXPECT_EQ(rotate(), QStringLiteral("SECURITY: Resource is older than the committed rotation history"));
    EXPECT_EQ(server->inspect().count("GET", "/v1/resources/vg"), 1) << "the repair fetched the item";
    EXPECT_TRUE(rotatePosts().empty());
    ASSERT_NE(job(), nullptr) << "the job waits for a server that serves the rotated item";
    EXPECT_FALSE(pending());
}

}  // namespace
}  // namespace quorvane::test
