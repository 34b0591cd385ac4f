// The rotation job document in the trust document of the user's own personal-sharing workspace:
// every state a job passes through survives a restart of the program unchanged, and the readers
// the rest of the program relies on answer from it.

#include "tests/organization/workspace_fixture.h"

#include "app/organization/rotation/rotation_job.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace quorvane::test {
namespace {

using namespace OrganizationRotation;

// Writes rotation job documents by hand into the kRotation slot of a workspace's trust document
// and reads them back through the job helpers. SetUp loads the trust document first, since the
// tests work on workspace->trust directly. The restart test saves that document, replaces the
// store object and opens the workspace again, so what it compares has been through storage; the
// other tests stay in memory. They cover setting a job aside, the summary and warnings, the
// questions about uploads and background work, the progress shown and the time format.
class RotationJobTest : public WorkspaceTest {
public:
    void SetUp() override
    {
        WorkspaceTest::SetUp();
        run(OrganizationTrust::loadTrust(connections(), workspace));
    }

    // The program ends and starts again on the same data folder; the workspace is opened anew.
    void restartProgram()
    {
        // The old pointer must not outlive the store it came from, so it is cleared before the
        // store is destroyed and set again once the new store has loaded.
        workspace = nullptr;
        // Locking has to run to its end while the store still exists; only then is the object
        // destroyed and the same folder opened by a new one.
        run(store->lock());
        store.reset();
        VaultStoreOptions options;
        options.dataFolder = folder.path();
        options.libraryFolder = binaryDir();
        options.channel = &channel;
        options.clock = &clock;
        options.engines = createStoreEngines;
        store = std::make_unique<VaultStore>(options);
        store->initialize();
        run(store->unlock(kPassword));
        // The new store's sync object needs its own client factory, built from the test server's
        // CA certificate, before its state is loaded.
        sync().setHttpClientFactory(trustingHttpClientFactory(server->caPem(), timeouts));
        run(sync().load());
        workspace = &openOwnWorkspace();
        run(OrganizationTrust::loadTrust(connections(), workspace));
    }

    // Only the id and the revision vary, so two rows of the same item differ by their revision
    // alone.
    JsonObject resource(const QString& id, qint64 revision)
    {
        return {{"id", id},         {"scopeId", workspace->organizationId}, {"kind", "record"}, {"parentId", "g"},
                {"restricted", false}, {"deleted", false}, {"revision", revision}, {"epoch", 2},
                {"ciphertext", "Y2lwaGVy"}, {"proof", "a.b.c"}, {"certificate", "cert"}, {"epochProof", "a.b.c"},
                {"epochCertificate", "cert"}};
    }
};

// The four documents build on each other: rotating adds to planned, failed adds to rotating, and
// blocked starts from failed but loses its share and its pending batch.
TEST_F(RotationJobTest, AJobSurvivesARestartAtEveryStateAndReadsBackTheSame)
{
    const JsonObject write{{"id", "r1"}, {"scopeId", workspace->organizationId}, {"kind", "record"},
                           {"parentId", "g"}, {"restricted", false}, {"deleted", false}, {"baseRevision", 4},
                           {"epoch", 3}, {"ciphertext", "bmV3"}};
    // There is no state member, which rotationProgress reports as queued. The note in the share
    // holds non-ASCII text, so the text encoding is part of the round trip.
    const JsonObject planned{{"source", JsonObject{{"r1", resource("r1", 4)}, {"g", resource("g", 2)}}},
                             {"completed", JsonObject()},
                             {"sourceGrants", JsonArray{JsonObject{{"id", "grant-1"}, {"resourceId", "r1"}}}},
                             {"force", true},
                             {"share", JsonObject{{"id", "share-1"}, {"resourceId", "g"}, {"note", "Grüße ✓"}}},
                             {"targets", JsonArray{"g", "r1"}}};
    JsonObject rotating = planned;
    rotating.insert("state", kRotating);
    rotating.insert("attempts", 2);
    rotating.insert("lastStartedAt", "2026-12-15T08:00:00.000Z");
    rotating.insert("lastUpdatedAt", "2026-12-15T08:00:01.250Z");
    rotating.insert("totalCount", 2);
    rotating.insert("completedCount", 0);
    rotating.insert("pending", JsonObject{{"signed", JsonObject{{"signed", "h.p.s"}, {"authorityLink", "link"}}},
                                          {"writes", JsonArray{write}},
                                          {"certificate", "cert"},
                                          {"fence", JsonObject{{"signed", "f.p.s"}}}});
    rotating.insert("lastFence", JsonObject{{"signed", "f.p.s"}});
    rotating.insert("preparedWrites", JsonObject{{"r1", JsonObject{{"write", write}, {"sourceCiphertext", "Y2lwaGVy"},
                                                                  {"wrapping", "[]"}, {"recoveryGrantId", nullptr}}}});
    rotating.insert("offerCache", JsonObject{{"grant-1", JsonObject{{"key", "{}"}, {"offer", "offer"}}}});
    // The byte count is the largest qint64, 2^63 - 1, which a double cannot hold exactly. If
    // storing or loading took it through floating point, it would come back changed.
    rotating.insert("requestSizeCache", JsonObject{{"r1", JsonObject{{"key", QString(43, QLatin1Char('k'))},
                                                                     {"bytes", 9'223'372'036'854'775'807LL},
                                                                     {"statementBytes", 900}}}});
    rotating.insert("ancestorRefusals", 1);
    rotating.insert("hostRotationFlags", true);
    JsonObject failed = rotating;
    failed.insert("state", kFailed);
    failed.insert("lastError", "Bad state: Organization locked during operation");
    failed.insert("retrySource", JsonObject{{"g", resource("g", 3)}});
    failed.insert("retainedWrites", JsonObject{{QString(43, QLatin1Char('w')), write}});
    failed.insert("retainedResources", JsonObject{{QString(43, QLatin1Char('r')), resource("r1", 5)}});
    failed.insert("completed", JsonObject{{"r1", resource("r1", 5)}});
    JsonObject blocked = failed;
    // A blocked job keeps its share under cancelledShare instead of share, and it has no signed
    // batch waiting.
    blocked.remove("share");
    blocked.remove("pending");
    blocked.insert("state", kBlocked);
    blocked.insert("cancelledShare", planned.value("share"));
    blocked.insert("failed", JsonArray{"g"});
    blocked.insert("backgroundPaused", true);
    blocked.insert("itemErrors", JsonObject{{"g", "Key family paused: no"}});
    blocked.insert("oversizedRequests", JsonObject{{"g", JsonObject{{"encodedBytes", 600}, {"limitBytes", 512}}}});

    const std::pair<const char*, JsonObject> states[] = {
        {"queued", planned}, {"rotating", rotating}, {"failed", failed}, {"blocked", blocked}};
    for (const auto& [name, job] : states) {
        workspace->trust->insert(kRotation, job);
        // Setting aside empties the slot, so the job is inserted again on the next line. Each case
        // thus leaves one interrupted copy as well as an active job to carry over the restart.
        ASSERT_TRUE(setAsideRotation(*workspace).has_value());
        workspace->trust->insert(kRotation, job);
        recordRotationStatus(*workspace, job);
        replaceRotationWarnings(*workspace, {QStringLiteral("Item g could not be rotated (%1).").arg(name)});
        // This is a copy of the document, not a pointer to it, because restartProgram replaces the
        // workspace and its trust document.
        const JsonObject before = *workspace->trust;
        run(OrganizationTrust::saveTrust(connections(), workspace));

        restartProgram();
        ASSERT_NE(rotationJob(*workspace), nullptr) << name;
        EXPECT_EQ(*rotationJob(*workspace), job) << name;
        for (const QString& member : {kRotation, kInterruptedRotations, kLastRotationStatus, kRotationWarnings})
            EXPECT_EQ(workspace->trust->value(member), before.value(member)) << name << " " << member.toStdString();
    }
    // Each of the four cases set one job aside under its own id. Finding 4 here means that the
    // entries of the earlier cases also came through the later restarts.
    EXPECT_EQ(workspace->trust->value(kInterruptedRotations).toObject().size(), 4);
}

// setAsideRotation returns the id under which the job now lies in kInterruptedRotations, or no
// value when the slot was empty.
TEST_F(RotationJobTest, SettingAsideKeepsTheWholeJobUnderAFreshIdAndEmptiesTheSlot)
{
    EXPECT_FALSE(setAsideRotation(*workspace).has_value());
    const JsonObject job{{"source", JsonObject()}, {"completed", JsonObject()}, {"force", false}};
    workspace->trust->insert(kRotation, job);
    const std::optional<QString> first = setAsideRotation(*workspace);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(*first).hasMatch());
    EXPECT_EQ(rotationJob(*workspace), nullptr);
    // A second job with different content shows that a new id is drawn and that the first entry
    // stays beside it, unchanged.
    workspace->trust->insert(kRotation, JsonObject{{"incident", true}});
    const std::optional<QString> second = setAsideRotation(*workspace);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);
    EXPECT_EQ(workspace->trust->value(kInterruptedRotations)[*first], JsonValue(job));

    // An absent job reads as nullptr, but a value that is not an object throws, so a damaged slot
    // cannot pass for an empty one.
    workspace->trust->insert(kRotation, "not a job");
    EXPECT_THROW(rotationJob(*workspace), TypeError);
}

TEST_F(RotationJobTest, TheSummaryHoldsItsSevenMembersAndTheWarningsAppendOnce)
{
    const JsonObject job{{"state", kCompleted}, {"attempts", 3}, {"completedCount", 4}, {"totalCount", 4},
                         {"lastUpdatedAt", "2026-12-15T08:00:00.000Z"}, {"failed", JsonArray{"x"}}};
    // The job has no lastStartedAt and no cancelledShare; both appear in the summary as null
    // instead of being left out. Its failed list is not one of the seven members and is not
    // copied.
    recordRotationStatus(*workspace, job);
    EXPECT_EQ(workspace->trust->value(kLastRotationStatus),
              JsonValue(JsonObject{{"state", kCompleted}, {"attempts", 3}, {"lastStartedAt", nullptr},
                                   {"lastUpdatedAt", "2026-12-15T08:00:00.000Z"}, {"completedCount", 4},
                                   {"totalCount", 4}, {"cancelledShare", nullptr}}));

    replaceRotationWarnings(*workspace, {"one", "two"});
    appendRotationWarning(*workspace, "three");
    // A text that is already in the list is not added a second time, so a repeated step does not
    // make the list grow.
    appendRotationWarning(*workspace, "three");
    EXPECT_EQ(workspace->trust->value(kRotationWarnings), JsonValue(JsonArray{"one", "two", "three"}));
    // Replacing with an empty list leaves an empty array in place; the member itself is not
    // removed.
    replaceRotationWarnings(*workspace, {});
    EXPECT_EQ(workspace->trust->value(kRotationWarnings), JsonValue(JsonArray()));
}

// The targets decide which uploads a job holds, and a job without a list of targets holds them
// all. Whether the background may rotate is a separate answer: a share member or a true
// backgroundPaused refuses it, whatever the targets are.
TEST_F(RotationJobTest, WhatTheRestOfTheProgramReadsOfTheJob)
{
    struct Case {
        const char* name;
        JsonObject job;
        bool background;
        bool holdsItem;   // the upload of "item" under "parent"
        bool holdsOther;  // the upload of "other" at the root
    };
    // With "parent" as the target, "item" is held through its ancestor list, while "other", which
    // has no ancestors and is not named, stays free. Targets given as the text "item" are not a
    // list, so they narrow nothing and both uploads are held.
    const Case cases[] = {
        {"unscoped", {{"force", false}}, true, true, true},
        {"targets not a list", {{"targets", "item"}}, true, true, true},
        {"the item targeted", {{"targets", JsonArray{"item"}}}, true, true, false},
        {"its group targeted", {{"targets", JsonArray{"parent"}}}, true, true, false},
        {"others targeted", {{"targets", JsonArray{"elsewhere"}}}, true, false, false},
        {"a prepared share", {{"share", JsonObject()}, {"targets", JsonArray{"item"}}}, false, true, false},
        {"paused for the user", {{"backgroundPaused", true}}, false, true, true},
        {"not paused", {{"backgroundPaused", false}}, true, true, true},
    };
    // An empty slot holds no upload, so this is checked before the first job goes in.
    EXPECT_FALSE(rotationHoldsUpload(*workspace, "item", {"parent"}));
    for (const Case& c : cases) {
        workspace->trust->insert(kRotation, c.job);
        EXPECT_EQ(backgroundMayRotate(c.job), c.background) << c.name;
        EXPECT_EQ(rotationHoldsUpload(*workspace, "item", {"parent"}), c.holdsItem) << c.name;
        EXPECT_EQ(rotationHoldsUpload(*workspace, "other", {}), c.holdsOther) << c.name;
    }
}

// The progress comes from the job in the slot, or from the last recorded summary once the job is
// gone, and there is no value when neither exists.
TEST_F(RotationJobTest, TheConsoleShowsTheJobOrElseTheLastSummary)
{
    EXPECT_FALSE(rotationProgress(*workspace).has_value());

    // Members the job lacks are filled in: the state as queued, the attempts and the completed
    // count as 0. The total stays unset, so an uncounted job is not shown as one with nothing to
    // do.
    workspace->trust->insert(kRotation, JsonObject{{"source", JsonObject()}, {"completed", JsonObject()}});
    // Warnings lie beside the job in the trust document, not inside it, so even ones recorded for
    // earlier work are shown with the present job.
    replaceRotationWarnings(*workspace, {"left from before"});
    std::optional<RotationProgress> shown = rotationProgress(*workspace);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->state, kQueued);
    EXPECT_EQ(shown->completedCount, 0);
    EXPECT_FALSE(shown->totalCount.has_value());
    EXPECT_EQ(shown->attempts, 0);
    EXPECT_EQ(shown->warnings, QStringList{"left from before"});

    workspace->trust->insert(kRotation, JsonObject{{"state", kFailed}, {"attempts", 2}, {"completedCount", 1},
                                                   {"totalCount", 5}, {"lastError", "Bad state: no"},
                                                   {"lastUpdatedAt", "2026-12-15T08:00:00.000Z"}});
    shown = rotationProgress(*workspace);
    EXPECT_EQ(shown->state, kFailed);
    EXPECT_EQ(shown->totalCount, 5);
    EXPECT_EQ(shown->lastError, "Bad state: no");
    EXPECT_EQ(shown->lastUpdatedAt, "2026-12-15T08:00:00.000Z");

    // Only the slot is emptied here. The summary recorded next is then the sole source for the
    // state and the counts.
    workspace->trust->remove(kRotation);
    recordRotationStatus(*workspace, JsonObject{{"state", kBlocked}, {"completedCount", 3}, {"totalCount", 4}});
    shown = rotationProgress(*workspace);
    EXPECT_EQ(shown->state, kBlocked);
    EXPECT_EQ(shown->completedCount, 3);
    EXPECT_EQ(shown->totalCount, 4);
}

TEST_F(RotationJobTest, TimesAreWrittenInUtcWithMilliseconds)
{
    // The zone is two hours ahead of UTC, so 05:06:07.089 is written as 03:06:07.089. The 89
    // milliseconds are padded to three digits.
    const QDateTime local(QDate(2026, 3, 4), QTime(5, 6, 7, 89), QTimeZone(2 * 3600));
    EXPECT_EQ(rotationTime(local), "2026-03-04T03:06:07.089Z");
    // A time without milliseconds still gets .000, so written times have the same length and sort
    // as text in time order.
    EXPECT_EQ(rotationTime(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59), QTimeZone::utc())),
              "2026-12-31T23:59:59.000Z");
}

}  // namespace
}  // namespace quorvane::test
