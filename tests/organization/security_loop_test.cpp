// The background security loop over a real organization whose removed member left items to
// re-key: turns run only while the interface is idle, under its busy flag, and back off per
// organization on the store's clock; a paused job is left to the user; an incident snapshot sets
// a running job aside.

#include "tests/organization/rotation_run_fixture.h"

#include "app/organization/rotation/security_loop.h"
#include "app/organization/rules/authorization_load.h"

namespace quorvane::test {
namespace {

QCoro::Task<> runCounted(int* runs, ExclusiveJob job)
{
    ++*runs;
    co_await job();
}

class SecurityLoopTest : public RotationRunTest {
public:
    bool busy = false;
    int exclusiveRuns = 0;

    void SetUp() override
    {
        RotationRunTest::SetUp();
        ASSERT_EQ(load(), QString());
        removePeer();
        OrganizationSecurity::startSecurityMonitoring(
            connections(), [this] { return busy; },
            [this](ExclusiveJob job) { return runCounted(&exclusiveRuns, std::move(job)); });
    }

    void turn() { run(OrganizationSecurity::pollSecurityWork(connections())); }
    // The store's clock is the system clock moved by the test, so a few milliseconds pass between
    // the turn and this reading: rounded to whole seconds.
    qint64 secondsUntilDue() const { return qRound64(store->clock().now().msecsTo(*organization->securityDue) / 1000.0); }
    void advance(qint64 seconds) { clock.offsetMs += seconds * 1000; }
    int posts() const { return int(rotatePosts().size()); }
};

TEST_F(SecurityLoopTest, ATurnRunsOnlyWhileTheInterfaceIsIdleAndUnderItsBusyFlag)
{
    EXPECT_TRUE(connections().securityTimer() && connections().securityTimer()->isActive());
    EXPECT_EQ(connections().securityTimer()->interval(), 30'000);

    busy = true;
    turn();
    EXPECT_EQ(exclusiveRuns, 0);
    EXPECT_EQ(posts(), 0);
    EXPECT_FALSE(organization->securityDue.has_value()) << "a skipped turn changes no backoff";

    busy = false;
    turn();
    EXPECT_EQ(exclusiveRuns, 1);
    EXPECT_EQ(posts(), 1);
    EXPECT_EQ(job(), nullptr);
    EXPECT_EQ(organization->trust->value("lastRotationStatus")["state"], JsonValue("completed"));
    EXPECT_EQ(organization->securityBackoff, 0);
    EXPECT_EQ(secondsUntilDue(), 30);
    EXPECT_FALSE(organization->securityProcessing);
    EXPECT_FALSE(connections().securityPollRunning());

    // Not due again before its time.
    turn();
    EXPECT_EQ(exclusiveRuns, 1);
}

TEST_F(SecurityLoopTest, FailingTurnsBackOffToFiveMinutesAndLeaveOneNotice)
{
    server->rotations().refuse("maintenance", 5, 503);
    const QString notice = QStringLiteral("Background security work paused: Server request failed: maintenance (503)");
    const qint64 delays[] = {60, 120, 240, 300, 300};
    for (const qint64 delay : delays) {
        SCOPED_TRACE(delay);
        const int before = exclusiveRuns;
        turn();
        EXPECT_EQ(exclusiveRuns, before + 1);
        EXPECT_EQ(secondsUntilDue(), delay);
        EXPECT_EQ(organization->notices.count(notice), 1);
        // One second short of due: nothing runs. Then it is due.
        advance(delay - 1);
        unlock(orgDeviceId());
        turn();
        EXPECT_EQ(exclusiveRuns, before + 1);
        advance(1);
    }
    EXPECT_EQ(organization->securityBackoff, 4);

    // The server recovers: the job completes and the delay is back to 30 seconds.
    turn();
    EXPECT_EQ(job(), nullptr);
    EXPECT_EQ(organization->securityBackoff, 0);
    EXPECT_EQ(secondsUntilDue(), 30);
}

TEST_F(SecurityLoopTest, AJobTheServerRefusedWaitsForTheUser)
{
    server->rotations().refuse("quota_exceeded", 1, 403);
    turn();
    ASSERT_TRUE(job());
    EXPECT_EQ((*job()).value("backgroundPaused"), JsonValue(true));

    organization->securityDue.reset();
    turn();
    EXPECT_EQ(exclusiveRuns, 1) << "a paused job is not due";
    const JsonObject background = run(OrganizationSecurity::processSecurityRotations(connections(), organization, true));
    EXPECT_EQ(background, (JsonObject{{"pending", true},
                                      {"warnings", JsonArray{"Review the saved server refusal before manually resuming rotation."}}}));
    EXPECT_EQ(posts(), 1);

    // The user resumes it from the screens.
    const JsonObject resumed = run(OrganizationSecurity::processSecurityRotations(connections(), organization));
    EXPECT_EQ(resumed.value("pending"), JsonValue(false));
    EXPECT_EQ(resumed.value("warnings"), JsonValue(JsonArray()));
    EXPECT_EQ(resumed.value("resources"), JsonValue(3));
    EXPECT_EQ(job(), nullptr);
}

TEST_F(SecurityLoopTest, WorkAlreadyRunningOrWithoutAutomationIsNotStartedInTheBackground)
{
    organization->securityProcessing = true;
    EXPECT_EQ(run(OrganizationSecurity::processSecurityRotations(connections(), organization)).value("warnings"),
              JsonValue(JsonArray{"Organization work is already in progress"}));
    organization->securityProcessing = false;

    server->journals().setFields(kOrganizationId, {{"securityAutomation", false}});
    run(OrganizationTrust::loadAuthorization(connections(), organization));
    turn();
    EXPECT_EQ(exclusiveRuns, 0);
    EXPECT_EQ(posts(), 0);
}

// Background work waits while the workspace is between states the user's own steps change: its
// vault not loaded yet, its unlock or its Hello configuration under way.
TEST_F(SecurityLoopTest, AWorkspaceMidUnlockOrNotLoadedIsNotDue)
{
    struct Case {
        const char* name;
        bool OrganizationAccess::*flag;
        bool value;
    };
    for (const Case& c : {Case{"its vault not loaded", &OrganizationAccess::vaultLoaded, false},
                          Case{"being unlocked", &OrganizationAccess::unlocking, true},
                          Case{"configuring Hello", &OrganizationAccess::configuringHello, true}}) {
        SCOPED_TRACE(c.name);
        const bool before = organization->*c.flag;
        organization->*c.flag = c.value;
        turn();
        EXPECT_EQ(exclusiveRuns, 0);
        EXPECT_EQ(posts(), 0);
        EXPECT_FALSE(organization->securityDue.has_value());
        organization->*c.flag = before;
    }
    turn();
    EXPECT_EQ(exclusiveRuns, 1);
    EXPECT_EQ(posts(), 1);
}

// A job that carries a prepared share delivers it only with the user's fresh code: no automatic
// run touches it, in the background or not.
TEST_F(SecurityLoopTest, AJobCarryingAPreparedShareWaitsForTheUsersCode)
{
    organization->trust->insert("rotation", JsonObject{{"share", JsonObject{{"id", "share-1"}, {"resourceId", "vg"}}},
                                                       {"source", JsonObject()},
                                                       {"completed", JsonObject()}});
    for (const bool background : {true, false}) {
        SCOPED_TRACE(background);
        EXPECT_EQ(run(OrganizationSecurity::processSecurityRotations(connections(), organization, background)),
                  (JsonObject{{"pending", true},
                              {"warnings", JsonArray{"Finish the prepared share with a fresh authenticator code before "
                                                     "automatic work can resume"}}}));
    }
    EXPECT_EQ(posts(), 0);
    EXPECT_TRUE(job()->value("share").isObject());
}

TEST_F(SecurityLoopTest, AKickMakesTheOrganizationDueAndCoalescesIntoOneTurn)
{
    organization->securityDue = store->clock().now().addSecs(240);
    OrganizationSecurity::kickSecurityRotations(connections(), *organization);
    EXPECT_EQ(secondsUntilDue(), 0);
    QTimer* kick = connections().kickTimer().get();
    ASSERT_NE(kick, nullptr);
    EXPECT_TRUE(kick->isActive());
    EXPECT_TRUE(kick->isSingleShot());
    EXPECT_EQ(kick->interval(), 500);
    OrganizationSecurity::kickSecurityRotations(connections(), *organization);
    EXPECT_EQ(connections().kickTimer().get(), kick) << "one timer, started again";
}

TEST_F(SecurityLoopTest, AnIncidentSnapshotSetsARunningJobAside)
{
    server->rotations().refuse("maintenance", 1, 503);
    EXPECT_NE(rotate(), QString());
    ASSERT_TRUE(job());
    const JsonObject running = *job();

    run(OrganizationSecurity::prepareIncidentRotation(connections(), organization));
    const JsonObject stored = storedTrust();
    const JsonObject interrupted = stored.value("interruptedRotations").toObject();
    ASSERT_EQ(interrupted.size(), 1);
    EXPECT_EQ(interrupted.entries()[0].second["pending"], running.value("pending"));
    const JsonValue incident = stored.value("rotation");
    EXPECT_EQ(incident["incident"], JsonValue(true));
    EXPECT_EQ(incident["force"], JsonValue(false));
    EXPECT_EQ(incident["completed"], JsonValue(JsonObject()));
    EXPECT_EQ(incident["source"].toObject().keys().size(), 3);
    EXPECT_FALSE(incident.toObject().contains("pending"));

    // The incident job runs like any other.
    ASSERT_EQ(rotate(), QString());
    EXPECT_EQ(job(), nullptr);
}

// A snapshot taken before any run judged the items: the items as loaded carry no judgement of the
// member's removal. The incident job judges them again by what its vault load verifies now, and
// every exposed item gets its new key.
TEST_F(SecurityLoopTest, AnIncidentJobJudgesItsItemsAgainByTheVaultItLoads)
{
    run(OrganizationSecurity::prepareIncidentRotation(connections(), organization));
    ASSERT_TRUE(job());
    ASSERT_EQ(rotate(), QString());
    EXPECT_EQ(posts(), 1);
    EXPECT_EQ(job(), nullptr);
    for (const char* id : {"vg", "r1", "r2"})
        EXPECT_EQ(organization->resources.value(id)["epoch"], JsonValue(2)) << id;
}

}  // namespace
}  // namespace quorvane::test
