// Widening a scoped rotation job, re-queueing exposed key families and reading the server's
// rotation flags, over epoch evidence built directly (rotation_fixture.h): "r1" was re-keyed by
// its custodian and needs nothing; a resource with an unreadable proof always counts as exposed.

#include "tests/organization/rotation_fixture.h"

namespace quorvane::test {
namespace {

using namespace epoch;
using namespace OrganizationRotation;

// Checks what happens to a rotation job's JSON when more work turns out to be needed. The widening
// tests pass a job straight to widenRotation, which edits it in place. The re-queue tests store
// the job in the organization's trust under kRotation, run the coroutine and read the result back
// through job(). Exposure is judged from local evidence, or from resource pages stubbed with
// servePage when the job carries a share. Expected values are mostly whole JSON objects, so a
// stray or missing field fails the test as surely as a wrong one.
const QString kCursorSentence = QStringLiteral("SECURITY: Invalid resource page cursor");

// Builds a resource whose proof cannot be verified, so any judgement of it comes out as exposed.
// An empty parent becomes a JSON null, not an empty string. The ciphertext is derived from the id,
// which lets a test compute the hash a retained copy is filed under, as with "cipher-x" below.
JsonObject entry(const QString& id, const QString& parent = {}, qint64 epoch = 1, qint64 revision = 1)
{
    return {{"id", id},
            {"parentId", parent.isEmpty() ? JsonValue() : JsonValue(parent)},
            {"restricted", false},
            {"epoch", epoch},
            {"revision", revision},
            {"ciphertext", "cipher-" + id},
            {"proof", "unreadable"}};
}

// Takes its argument by value, so the caller's resource stays unflagged and can still serve as the
// "before" copy in the same test.
JsonObject flagged(JsonObject resource)
{
    resource.insert("rotationRequired", true);
    return resource;
}

class RotationWideningTest : public RotationPlanningTest {
public:
    JsonObject rotated;  // r1 as its custodian's rotation left it

    void SetUp() override
    {
        // The base fixture comes first because the journal is built on its organization. The copy
        // into rotated comes last: taken before rotateRecord, it would hold r1 without its
        // custodian's new key, and the tests that need a calm resource would see an exposed one.
        RotationPlanningTest::SetUp();
        journal.emplace(*organization);
        base(*journal);
        journal->fillTo(3);
        rotateRecord(*journal);
        rotated = *record;
    }

    void TearDown() override
    {
        // Undone in the reverse order of SetUp, so the journal goes before the fixture whose
        // organization it was built on.
        journal.reset();
        RotationPlanningTest::TearDown();
    }

    // Serves one page of the workspace's resource list for the continuation after `after`.
    void servePage(const QString& after, const JsonArray& resources, std::optional<JsonValue> next)
    {
        // Objects are wrapped as {"resource": ...}, while anything else goes into the list bare,
        // which is how a test serves a malformed item.
        JsonArray items;
        for (const JsonValue& resource : resources)
            items.append(resource.isObject() ? JsonValue(JsonObject{{"resource", resource}}) : resource);
        // The outer optional and the value inside it mean different things. With std::nullopt the
        // page says hasMore false and has no cursor field; with an empty JsonValue it says hasMore
        // true and names a null cursor, a page that promises more without saying where.
        JsonObject page{{"items", items}, {"hasMore", next.has_value()}};
        if (next)
            page.insert("cursor", *next);
        // The stub matches the exact query, so a request with another cursor or page size does not
        // get this page. The limit of 100 is only part of the match: the reply may hold far more
        // items.
        server->faults()
            .on(match("GET", ".*/scopes/.*/resources", ("after=" + after + "&limit=100").toStdString()))
            .reply(200, page);
    }
    int pageReads() { return server->inspect().count("GET", ".*/scopes/.*/resources"); }

    std::optional<JournalBuilder> journal;
};

TEST_F(RotationWideningTest, AScopedJobLosesItsTargetsAndRecomputesItsFlags)
{
    // The whole share object is kept so it can be compared later with cancelledShare, where
    // widening moves it.
    const JsonObject share{{"id", "share-1"}, {"resourceId", "r1"}};
    struct Case {
        const char* name;
        bool withShare;
        bool r1Required;  // the former target that needs no rotation of its own
    };
    // The same evidence gives r1 two outcomes. Without a share, the forced job's former target
    // stays flagged even though its proof needs nothing, so dropping the targets does not lose the
    // requested rotation. With a share, r1 is judged on its evidence alone and comes out false.
    for (const Case c : {Case{"without a share", false, true}, Case{"with a share", true, false}}) {
        // g1 needs no new key, but its proof cannot be read: deciding fails, which counts as yes.
        JsonObject unreadable = *group;
        unreadable.insert("proof", "unreadable");
        JsonObject job{{"source", JsonObject{{"r1", rotated}, {"bad", entry("bad")}, {"g1", unreadable}}},
                       {"completed", JsonObject()},
                       {"force", true},
                       {"targets", JsonArray{"r1", "bad"}},
                       {"retrySource", JsonObject{{"loose", entry("loose")}, {"idless", JsonObject{{"epoch", 2}}}}},
                       {"preparedWrites", JsonObject{{"r1", JsonObject()}}},
                       {"offerCache", JsonObject{{"grant", JsonObject()}}},
                       {"requestSizeCache", JsonObject{{"r1", JsonObject()}}},
                       {"oversizedRequests", JsonObject{{"r1", JsonObject()}}},
                       {"itemErrors", JsonObject{{"r1", "paused"}}}};
        if (c.withShare)
            job.insert("share", share);
        // No exposed ids are passed, so every flag checked below comes from recomputing the job's
        // own entries.
        widenRotation(connections(), *organization, job, {});
        EXPECT_EQ(job.value("source")["r1"]["rotationRequired"], JsonValue(c.r1Required)) << c.name;
        EXPECT_EQ(job.value("source")["bad"]["rotationRequired"], JsonValue(true)) << c.name;
        EXPECT_EQ(job.value("source")["g1"]["rotationRequired"], JsonValue(true)) << c.name;
        EXPECT_EQ(job.value("retrySource")["loose"]["rotationRequired"], JsonValue(true)) << c.name;
        // An entry without an id is passed over, not counted as exposed, although it has no
        // readable proof either.
        EXPECT_FALSE(job.value("retrySource")["idless"].toObject().contains("rotationRequired")) << c.name;
        EXPECT_FALSE(job.contains("targets")) << c.name;
        EXPECT_FALSE(job.contains("share")) << c.name;
        // In the case without a share the field is absent, and a missing field reads as a null
        // value.
        EXPECT_EQ(job.value("cancelledShare"), c.withShare ? JsonValue(share) : JsonValue()) << c.name;
        EXPECT_EQ(job.value("force"), JsonValue(false)) << c.name;
        // These caches remain as empty objects, whereas oversizedRequests is removed from the job
        // altogether.
        for (const char* emptied : {"preparedWrites", "offerCache", "requestSizeCache", "itemErrors"})
            EXPECT_EQ(job.value(emptied), JsonValue(JsonObject())) << c.name << " " << emptied;
        EXPECT_FALSE(job.contains("oversizedRequests")) << c.name;
    }
}

TEST_F(RotationWideningTest, ExposedAncestorsAreFlaggedFromTheFreshestCopy)
{
    // The vault's copies, against which the job's are compared. "fresh" matches the job's copy at
    // epoch 2, revision 5; "stale" is one revision ahead of it; "new" is not in the job at all;
    // and "unloaded" is missing here on purpose.
    organization->resources = JsonObject{{"fresh", entry("fresh", {}, 2, 5)},
                                         {"stale", entry("stale", {}, 2, 6)},
                                         {"behind", entry("behind", {}, 3, 6)},
                                         {"new", entry("new", {}, 3, 1)}};
    // "behind" is held at the revision the vault shows, but under an older epoch.
    JsonObject job{{"source", JsonObject{{"stale", entry("stale", {}, 2, 5)}, {"behind", entry("behind", {}, 2, 6)},
                                         {"unloaded", entry("unloaded")}}},
                   {"completed", JsonObject()},
                   {"retrySource", JsonObject{{"fresh", JsonObject{{"id", "fresh"}, {"epoch", 2}, {"revision", 5}, {"note", 1}}}}},
                   {"itemErrors", JsonObject{{"fresh", "a"}, {"stale", "b"}, {"unloaded", "c"}, {"other", "d"}}}};
    widenRotation(connections(), *organization, job, {"fresh", "stale", "behind", "unloaded", "new"});
    const JsonObject retry = job.value("retrySource").toObject();
    // The extra "note" field shows that the job's own copy was kept and flagged: the vault's
    // equally fresh copy has no such field.
    EXPECT_EQ(retry.value("fresh"),
              JsonValue(JsonObject{{"id", "fresh"}, {"epoch", 2}, {"revision", 5}, {"note", 1}, {"rotationRequired", true}}));
    // Here the vault wins, on revision 6 against 5. For "behind" the revisions are equal, so epoch
    // 3 against 2 decides; comparing revisions alone would keep the outdated copy.
    EXPECT_EQ(retry.value("stale"), JsonValue(flagged(entry("stale", {}, 2, 6))));
    EXPECT_EQ(retry.value("behind"), JsonValue(flagged(entry("behind", {}, 3, 6))));
    EXPECT_EQ(retry.value("new"), JsonValue(flagged(entry("new", {}, 3, 1))));
    EXPECT_FALSE(retry.contains("unloaded"));
    // With no vault copy to queue, the source entry is flagged where it stands and nothing is
    // added to retrySource.
    EXPECT_EQ(job.value("source")["unloaded"], JsonValue(flagged(entry("unloaded"))));
    // The superseded source copy is left alone. It has an unreadable proof yet carries no flag, so
    // an unscoped job's source is not judged again as a scoped one's is.
    EXPECT_EQ(job.value("source")["stale"], JsonValue(entry("stale", {}, 2, 5)));
    EXPECT_EQ(job.value("source")["behind"], JsonValue(entry("behind", {}, 2, 6)));
    EXPECT_EQ(job.value("itemErrors"), JsonValue(JsonObject{{"other", "d"}}));
    EXPECT_TRUE(job.value("force").isNull()) << "an unscoped job keeps its mode";
}

TEST_F(RotationWideningTest, AnExposedCompletedFamilyGoesBackIntoTheJob)
{
    // Family of "gA": the group, "x" (committed, exposed again), "y" (waiting) and a deleted "z".
    const JsonObject x = entry("x", "gA", 4, 7);
    // "x" appears twice: at epoch 1 in source and at epoch 4, revision 7 in completed. "g1" and
    // "r1" are outside the family and show that unrelated entries keep their place and their
    // caches.
    const JsonObject base{{"source", JsonObject{{"g1", *group}, {"r1", *record}, {"gA", entry("gA")},
                                                {"x", entry("x", "gA")}, {"y", entry("y", "gA")},
                                                {"z", JsonObject{{"id", "z"}, {"parentId", "gA"}, {"deleted", true}}}}},
                          {"completed", JsonObject{{"r1", rotated}, {"x", x}}},
                          {"completedCount", 2},
                          {"preparedWrites", JsonObject{{"gA", 1}, {"y", 2}, {"r1", 3}}},
                          {"requestSizeCache", JsonObject{{"x", 1}, {"y", 2}, {"r1", 3}}},
                          {"itemErrors", JsonObject{{"x", "a"}, {"y", "b"}, {"r1", "c"}}},
                          {"oversizedRequests", JsonObject{{"x", 1}, {"r1", 3}}},
                          {"offerCache", JsonObject{{"grant", 1}}}};
    organization->trust->insert(kRotation, base);
    ASSERT_TRUE(run(requeueExposedRotationFamilies(connections(), organization)));
    EXPECT_EQ(job().value("completed"), JsonValue(JsonObject{{"r1", rotated}}));
    EXPECT_EQ(job().value("completedCount"), JsonValue(1));
    // The committed copy of "x" is kept under the hash of its ciphertext when it leaves completed,
    // so its epoch 4 state is not lost.
    EXPECT_EQ(job().value("retainedResources"), JsonValue(JsonObject{{authorityProofHash("cipher-x"), x}}));
    // "x" is queued from its completed copy, at epoch 4, not from the older source entry. "gA" and
    // "y" have no completed copy and come from source. The deleted "z" is left out.
    EXPECT_EQ(job().value("retrySource"),
              JsonValue(JsonObject{{"gA", flagged(entry("gA"))}, {"x", flagged(x)}, {"y", flagged(entry("y", "gA"))}}));
    EXPECT_EQ(job().value("preparedWrites"), JsonValue(JsonObject{{"r1", 3}}));
    EXPECT_EQ(job().value("requestSizeCache"), JsonValue(JsonObject{{"r1", 3}}));
    EXPECT_EQ(job().value("itemErrors"), JsonValue(JsonObject{{"r1", "c"}}));
    EXPECT_EQ(job().value("oversizedRequests"), JsonValue(JsonObject{{"r1", 3}}));
    EXPECT_EQ(job().value("offerCache"), JsonValue(JsonObject()));
    // Without a share the job is judged from local evidence, with no request to the server's
    // resource list.
    EXPECT_EQ(pageReads(), 0);

    // A scoped job drops the caches of the related items outside its targets but keeps them out.
    JsonObject scoped = base;
    scoped.insert("targets", JsonArray{"x"});
    organization->trust->insert(kRotation, scoped);
    ASSERT_TRUE(run(requeueExposedRotationFamilies(connections(), organization)));
    // "gA" and "y" belong to the exposed family but are not targets, so only "x" is queued.
    EXPECT_EQ(job().value("retrySource"), JsonValue(JsonObject{{"x", flagged(x)}}));
    EXPECT_EQ(job().value("preparedWrites"), JsonValue(JsonObject{{"r1", 3}}));
    EXPECT_EQ(job().value("requestSizeCache"), JsonValue(JsonObject{{"r1", 3}}));
    // Errors follow the scope, unlike the caches above: "y" loses its prepared write and request
    // size but keeps its error, as it is not being retried.
    EXPECT_EQ(job().value("itemErrors"), JsonValue(JsonObject{{"y", "b"}, {"r1", "c"}}));

    // Nothing exposed: the job stays as it was.
    JsonObject calm = base;
    calm.insert("completed", JsonObject{{"r1", rotated}});
    organization->trust->insert(kRotation, calm);
    EXPECT_FALSE(run(requeueExposedRotationFamilies(connections(), organization)));
    EXPECT_EQ(job(), calm);
    EXPECT_EQ(settled.size(), 2) << "settled before each re-queue, not when nothing was exposed";
}

// Between batches only the completed groups that the next keys are sealed under are judged again;
// the rest of the completed families wait for the full re-queue where the pass ends.
TEST_F(RotationWideningTest, BetweenBatchesOnlyTheCompletedWrappingGroupsAreJudgedAgain)
{
    const JsonObject exposedGroup = loaded("gA");
    // g1 as the journal left it, with a key envelope the ancestor list can read.
    JsonObject calmGroup = *group;
    // Only the view's copy gets this envelope; the completed copy in the cases is the plain group.
    calmGroup.insert("ciphertext", OrganizationSharing::encoded(JsonObject{{"key", "g1"}}));
    const JsonObject view{{"g1", calmGroup}, {"r1", rotated}, {"gA", exposedGroup}, {"y", loaded("y", "gA", false, "record")}};
    // Guards the third case: if g1 itself needed rotation, that case could not show that a calm
    // completed group answers false.
    ASSERT_FALSE(OrganizationSecurity::requiresSecurityRotation(connections(), *organization, *group));
    struct Case {
        const char* name;
        JsonObject completed;
        QStringList ids;
        JsonObject extra;
        bool exposed;
    };
    // "y" sits under "gA" and "r1" under "g1". The first two cases differ only in the item asked
    // about, so the parent link decides. The last two ask about "r1" again with "gA" completed and
    // still expect true: with server flags or a share in the job, the shortcut through wrapping
    // groups does not apply.
    const std::vector<Case> cases{
        {"an item under an exposed completed group", {{"gA", exposedGroup}}, {"y"}, {}, true},
        {"an exposed completed group no item is under", {{"gA", exposedGroup}}, {"r1"}, {}, false},
        {"an item under a completed group that needs nothing", {{"g1", *group}}, {"r1"}, {}, false},
        {"an exposed group not completed yet (the exposed ancestors' own check)", {}, {"y"}, {}, false},
        {"a job that reads the server's flags", {{"gA", exposedGroup}}, {"r1"}, {{"hostRotationFlags", true}}, true},
        {"a job that carries a share", {{"gA", exposedGroup}}, {"r1"}, {{"share", JsonObject{{"id", "share-1"}}}}, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        JsonObject job{{"source", view}, {"completed", test.completed}};
        for (const auto& [key, value] : test.extra)
            job.insert(key, value);
        EXPECT_EQ(completedWrappingExposed(connections(), *organization, job, view, test.ids), test.exposed);
    }
}

TEST_F(RotationWideningTest, AShareJobAsksTheServerAndSettlesItsShareFirst)
{
    const JsonObject shareJob{{"source", JsonObject{{"r1", *record}}},
                         {"completed", JsonObject{{"r1", rotated}}},
                         {"share", JsonObject{{"id", "share-1"}}}};
    organization->trust->insert(kRotation, shareJob);
    // By its own evidence the rotated r1 needs nothing, so only this server flag can send it back
    // to the queue.
    servePage("", {flagged(JsonObject{{"id", "r1"}})}, std::nullopt);
    ASSERT_TRUE(run(requeueExposedRotationFamilies(connections(), organization)));
    EXPECT_EQ(settled, QStringList{kOrganizationId});
    EXPECT_EQ(job().value("retrySource"), JsonValue(JsonObject{{"r1", flagged(rotated)}}));
    // The job had no completedCount; it is written from what is left in completed, here nothing.
    EXPECT_EQ(job().value("completedCount"), JsonValue(0));

    // Without the settling step a share job is not touched.
    OrganizationRotation::RotationSharingSteps steps = sharingSteps();
    steps.reconcileExposedRotationShare = nullptr;
    setSharingSteps(steps);
    organization->trust->insert(kRotation, shareJob);
    servePage("", {flagged(JsonObject{{"id", "r1"}})}, std::nullopt);
    EXPECT_EQ(failureOf(requeueExposedRotationFamilies(connections(), organization)),
              QString::fromLatin1(kSharingStepsMissing));
    // The failure must come before any write to the stored job, so that it can be run again
    // unchanged once the step is available.
    EXPECT_EQ(job(), shareJob);
}

TEST_F(RotationWideningTest, ServerFlagsArePagedAfterRisingCursors)
{
    // Asking about no ids returns at once, without reading a page.
    EXPECT_TRUE(run(serverRotationFlags(connections(), organization, {})).isEmpty());
    EXPECT_EQ(pageReads(), 0);

    // One page holds each kind of item to ignore: a false flag, a flagged id nobody asked about
    // and an item that is not an object. The second page adds "d", which has no flag at all. That
    // leaves "a" and "c".
    servePage("", {flagged(JsonObject{{"id", "a"}}), JsonObject{{"id", "b"}, {"rotationRequired", false}},
                   flagged(JsonObject{{"id", "unasked"}}), "not a map"},
              JsonValue("c1"));
    servePage("c1", {flagged(JsonObject{{"id", "c"}}), JsonObject{{"id", "d"}}}, std::nullopt);
    EXPECT_EQ(run(serverRotationFlags(connections(), organization, {"a", "b", "c", "d"})),
              (QSet<QString>{"a", "c"}));
    EXPECT_EQ(pageReads(), 2);

    struct Case {
        const char* name;
        std::optional<JsonValue> second;  // the cursor the second page names
    };
    // The first page names "c1", so the next cursor must be a string that sorts after it. "b9"
    // sorts before it, and an equal cursor would fetch the same page for ever.
    for (const Case& c : {Case{"the same cursor", JsonValue("c1")}, Case{"a falling cursor", JsonValue("b9")},
                          Case{"no cursor", JsonValue()}, Case{"a numeric cursor", JsonValue(7)}}) {
        // Drops the previous case's pages, which match the same two queries.
        server->faults().clear();
        servePage("", {}, JsonValue("c1"));
        servePage("c1", {}, c.second);
        EXPECT_EQ(failureOf(serverRotationFlags(connections(), organization, {"a"})), kCursorSentence) << c.name;
    }

    // Rising cursors do not make an endless list: more than 100,000 items fail.
    server->faults().clear();
    const JsonArray half(50'000, JsonObject{{"id", "filler"}});
    servePage("", half, JsonValue("c1"));
    // 50,000 and 50,001 items make 100,001, one over the limit. The cursors are in order and the
    // list does end, so only the count can cause this failure, which reports the same sentence as
    // a bad cursor.
    servePage("c1", half + JsonArray{JsonObject{{"id", "a"}}}, std::nullopt);
    EXPECT_EQ(failureOf(serverRotationFlags(connections(), organization, {"a"})), kCursorSentence);
    servePage("", half, JsonValue("c1"));
    servePage("c1", half, std::nullopt);
    EXPECT_TRUE(run(serverRotationFlags(connections(), organization, {"a"})).isEmpty()) << "exactly 100,000";
}

}  // namespace
}  // namespace quorvane::test
