// The organization request road and lock revocation against the loopback test server over real
// TLS: the refusal outcomes, the session checks before and after a call, the security gate,
// clock re-signing, the background revocation and the O-bearer rules of the server.

#include "tests/organization/organization_road_fixture.h"

#include "app/core/security.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"

namespace quorvane::test {
namespace {

// Reports a success or a different exception as a test failure without stopping the test. The
// stand-by result, status 0 with an empty code, matches no expected refusal, so the caller's
// comparisons fail too.
RemoteFailure remoteFailureOf(const Outcome<JsonObject>& outcome)
{
    try {
        if (outcome.failure)
            std::rethrow_exception(outcome.failure);
        ADD_FAILURE() << "the call succeeded";
    } catch (const RemoteFailure& failure) {
        return failure;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "not a RemoteFailure: " << other.what();
    }
    return RemoteFailure(0, QString());
}

// The reason an access shows after the server ended its session, as opposed to one that ran out on
// the local clock.
const QString kRevoked = QStringLiteral("Access expired or revoked");

// The plain good case that the refusal tests build on: the session set by unlock() is accepted,
// and the reply holds the organization first and the personal scope second.
TEST_F(OrganizationRoadTest, ASessionAnswersAndListsTheOrganizationWithItsSealedNameForTheOwner)
{
    OrganizationAccess& organization = unlock();
    Outcome<JsonObject> outcome = call(organization, QStringLiteral("/v1/scopes"));
    ASSERT_FALSE(outcome.failure) << failureOfSettled(outcome).toStdString();
    const JsonArray items = outcome.value->value(QStringLiteral("items")).toList();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0][QStringLiteral("id")].toText(), kOrganizationId);
    EXPECT_TRUE(items[0][QStringLiteral("ciphertext")].isText());
    EXPECT_EQ(items[1][QStringLiteral("kind")].toText(), QStringLiteral("personal"));
    // The last request logged is this GET, which must go out without a body.
    EXPECT_EQ(server->inspect().requests().back().body, QByteArray());
}

// Every row of the refusal outcomes for an organization: which refusals end the session.
TEST_F(OrganizationRoadTest, RefusalsLockTheOrganizationExactlyWhenTheyEndTheSession)
{
    // One refusal and whether it must end the session. Status alone does not decide: 403 locks
    // with organization_forbidden but not with forbidden, and 500 locks with session_expired but
    // not with x.
    struct Case {
        int status;
        const char* code;
        bool locks;
    };
    const Case cases[] = {
        {401, "invalid_mfa", false},
        {401, "invalid_or_reused_mfa", false},
        {401, "action_clock_ahead", false},           // no body to re-sign
        {401, "expired_or_invalid_assertion", false},
        {401, "session_expired", true},
        {401, "unauthorized", true},                  // any other 401
        {403, "organization_forbidden", true},
        {400, "organization_unlock_required", true},  // these three at any status
        {500, "session_expired", true},
        {403, "forbidden", false},
        {404, "not_found", false},
        {500, "x", false},
    };
    for (const Case& c : cases) {
        const QString code = QString::fromLatin1(c.code);
        // Each row starts from a fresh session, because the row before may have locked the access.
        OrganizationAccess& organization = unlock();
        // The baseline is read after the unlock, so the difference below shows the effect of the
        // call alone.
        const qint64 generation = organization.generation;
        server->faults().on(match("GET", "/v1/scopes")).reply(c.status, JsonObject{{QStringLiteral("error"), code}});
        const RemoteFailure failure = remoteFailureOf(call(organization, QStringLiteral("/v1/scopes")));
        EXPECT_EQ(failure.status(), c.status) << c.code;
        EXPECT_EQ(failure.code(), code) << c.code;
        EXPECT_EQ(organization.unlocked(), !c.locks) << c.status << " " << c.code;
        // Exactly one step for a locking refusal and none otherwise: a refusal handled twice would
        // show up as two.
        EXPECT_EQ(organization.generation, generation + (c.locks ? 1 : 0)) << c.code;
        EXPECT_EQ(organization.reason, c.locks ? kRevoked : QStringLiteral("Unlocked · TOTP verified")) << c.code;
    }
}

// The same refusals on a personal-sharing workspace, which goes through its personal connection.
TEST_F(OrganizationRoadTest, APersonalSharingWorkspaceLocksOnTheSameRefusalsThroughItsConnection)
{
    struct Case {
        int status;
        const char* code;
        bool locks;
    };
    const Case cases[] = {
        {401, "invalid_mfa", false},
        {401, "session_expired", true},
        {403, "organization_forbidden", true},
        {500, "x", false},
    };
    for (const Case& c : cases) {
        // The workspace is registered under the personal scope and then tied to the personal
        // connection. From there on ownPersonal() holds, and the access is open without an access
        // token of its own.
        OrganizationAccess& shared = connections().registerOrganization(server->origin(), sync().scope(),
                                                                         QStringLiteral("personal-sharing"));
        shared.personalSync = &sync();
        ASSERT_TRUE(shared.ownPersonal());
        ASSERT_TRUE(shared.unlocked());
        // Since unlocked() stays true here, the generation is what tells a lock from no lock.
        const qint64 generation = shared.generation;
        // Always: the connection refreshes its session after a 401 and asks again.
        server->faults().on(match("GET", "/v1/scopes")).always().reply(c.status, JsonObject{{QStringLiteral("error"),
                                                                                             QString::fromLatin1(c.code)}});
        const RemoteFailure failure = remoteFailureOf(call(shared, QStringLiteral("/v1/scopes")));
        // The rule answers without limit, so it has to go before the next row sets its own.
        server->faults().clear();
        EXPECT_EQ(failure.code(), QString::fromLatin1(c.code));
        // Still a single step, even where the connection has asked twice and was refused both
        // times.
        EXPECT_EQ(shared.generation, generation + (c.locks ? 1 : 0)) << c.code;
        if (c.locks) {
            EXPECT_EQ(shared.reason, kRevoked) << c.code;
        }
        // It has no token of its own: it stays open while its connection is signed in.
        EXPECT_TRUE(shared.unlocked());
    }
}

// The server's own O-bearer refusals reach the same outcome.
TEST_F(OrganizationRoadTest, TheServersSessionRulesLockTheWorkspace)
{
    // The reference stays good through the whole test: unlock() fetches the same registered access
    // again and only renews its session.
    OrganizationAccess& organization = unlock();
    // Here no fault is injected; the test server itself refuses the expired session.
    server->seed().expireOrganizationSessions(identityId());
    EXPECT_EQ(remoteFailureOf(call(organization, QStringLiteral("/v1/scopes"))).code(), QStringLiteral("session_expired"));
    EXPECT_EQ(organization.reason, kRevoked);

    unlock();
    // Suspended after the unlock, so the session itself is new and the refusal comes from the
    // state of the organization.
    server->seed().suspendOrganization(kOrganizationId);
    const RemoteFailure forbidden = remoteFailureOf(call(organization, QStringLiteral("/v1/scopes")));
    EXPECT_EQ(forbidden.status(), 403);
    EXPECT_EQ(forbidden.code(), QStringLiteral("organization_forbidden"));
    EXPECT_FALSE(organization.unlocked());

    // An account session where an organization session is needed.
    unlock();
    // Swaps the organization token for the account's own, which is live but of the wrong kind.
    organization.accessToken = sync().state()->value(QStringLiteral("session"))[QStringLiteral("accessToken")].toText();
    OrganizationHttpOptions options;
    options.token = organization.accessToken;
    // Sent over http() and not request(), so that the lock address is called directly with the
    // chosen token and the server's refusal comes back.
    const Outcome<JsonObject> lockWithAccountSession = QCoro::waitFor(
        settle(connections().http(server->origin(), QStringLiteral("/auth/organization/lock"), options)));
    EXPECT_EQ(remoteFailureOf(lockWithAccountSession).code(), QStringLiteral("organization_unlock_required"));
}

// The check before a call: an expired session is noticed locally, the access is locked, and the
// caller gets a local error, not a server refusal.
TEST_F(OrganizationRoadTest, ASessionThatRanOutLocksBeforeAnythingIsSent)
{
    OrganizationAccess& organization = unlock();
    // One second in the past is enough. The server's session is still live, so only the local
    // check can stop the call.
    organization.expiresAt = store->clock().now().addSecs(-1);
    const int before = server->inspect().count("GET", "/v1/scopes");
    const Outcome<JsonObject> outcome = call(organization, QStringLiteral("/v1/scopes"));
    EXPECT_EQ(failureOfSettled(outcome), QStringLiteral("Unlock this organization first"));
    EXPECT_EQ(server->inspect().count("GET", "/v1/scopes"), before);
    // Not the text of kRevoked: the session ended by its time, not by a word from the server.
    EXPECT_EQ(organization.reason, QStringLiteral("Locked · authenticator code required"));
    EXPECT_FALSE(organization.accessToken.has_value());
}

// Locks and unlocks again while a call waits. The access looks open when the answer arrives, so
// the check after the call must notice that it is no longer the same session.
TEST_F(OrganizationRoadTest, ALockOrReUnlockWhileTheAnswerIsOnItsWayDiscardsTheAnswer)
{
    OrganizationAccess& organization = unlock();
    // The gate holds the server's reply until release(), which fixes the order of events without
    // sleeps.
    const std::shared_ptr<zrtest::Gate> gate = server->faults().on(match("GET", "/v1/scopes")).hold();
    QCoro::Task<Outcome<JsonObject>> pending = settle(connections().request(&organization, QStringLiteral("/v1/scopes")));
    // Runs the event loop until the request has reached the server, so the checks made before
    // sending are already behind the call.
    waitUntil([&] { return gate->arrived(); });
    connections().lock(organization);
    // The server has ended the old session before it answers, so the held call is refused: that
    // refusal is about a session that is gone, and is discarded like an answer.
    waitUntil([&] { return !organization.revokePending; });
    // Sets a new token on the same access. Without this step, a mere check for an unlocked access
    // would be enough to pass.
    unlock();
    gate->release();
    Outcome<JsonObject> outcome = QCoro::waitFor(std::move(pending));
    EXPECT_EQ(failureOfSettled(outcome), QStringLiteral("Organization locked during request"));
    // The late refusal belongs to the old token. Acting on it would lock a session that the server
    // still honours.
    EXPECT_TRUE(organization.unlocked()) << "the new session stays";
}

// The counterpart of the check before sending: the expiry passes only once the request is under
// way, so it can be caught only when the answer comes.
TEST_F(OrganizationRoadTest, ASessionThatRunsOutWhileTheAnswerIsOnItsWayDiscardsTheAnswer)
{
    OrganizationAccess& organization = unlock();
    const std::shared_ptr<zrtest::Gate> gate = server->faults().on(match("GET", "/v1/scopes")).hold();
    QCoro::Task<Outcome<JsonObject>> pending = settle(connections().request(&organization, QStringLiteral("/v1/scopes")));
    waitUntil([&] { return gate->arrived(); });
    // Moved after the gate reported arrival; any earlier and the call would be refused before
    // being sent.
    organization.expiresAt = store->clock().now().addSecs(-1);
    gate->release();
    Outcome<JsonObject> outcome = QCoro::waitFor(std::move(pending));
    EXPECT_EQ(failureOfSettled(outcome), QStringLiteral("Organization locked during request"));
}

// Locking the whole identity is stronger than locking one workspace: the waiting call is cancelled
// at once, with a message of its own, and need not wait for the server.
TEST_F(OrganizationRoadTest, ALockOfTheIdentityWhileTheAnswerIsOnItsWayCancelsTheCall)
{
    OrganizationAccess& organization = unlock();
    const std::shared_ptr<zrtest::Gate> gate = server->faults().on(match("GET", "/v1/scopes")).hold();
    QCoro::Task<Outcome<JsonObject>> pending = settle(connections().request(&organization, QStringLiteral("/v1/scopes")));
    waitUntil([&] { return gate->arrived(); });
    // Empties the registry, so the organization reference must not be used from here on.
    connections().lockAll();
    // The call ends with the lock, while the server still holds its answer back.
    EXPECT_TRUE(finishesWithoutWaiting(pending)) << "the lock ended the call";
    Outcome<JsonObject> outcome = QCoro::waitFor(std::move(pending));
    // Opened only after the outcome is in, which proves that the answer had no part in ending the
    // call.
    gate->release();
    EXPECT_EQ(failureOfSettled(outcome), QStringLiteral("Identity locked or operation cancelled"));
    EXPECT_TRUE(connections().organizations().empty());
    EXPECT_TRUE(connections().controls().empty());
}

// While the workspace's security work runs, reads pass, writes from outside the work are held
// back before anything is sent, and writes that belong to the work pass.
TEST_F(OrganizationRoadTest, DuringSecurityProcessingReadsPassAndOnlyTheWorksOwnWritesAreSent)
{
    // Set by hand, in place of real security work, so the gate can be tested on its own.
    OrganizationAccess& organization = unlock();
    organization.securityProcessing = true;
    const std::string writePath = "/v1/organizations/" + kOrganizationId.toStdString() + "/notes";
    // The fault rule supplies the reply, so the path needs no handler of its own on the server.
    server->faults().on(match("POST", writePath)).always().reply(200, JsonObject{{QStringLiteral("ok"), true}});

    EXPECT_FALSE(call(organization, QStringLiteral("/v1/scopes")).failure);

    OrganizationRequestOptions write;
    write.method = QStringLiteral("POST");
    write.body = JsonObject{{QStringLiteral("note"), 1}};
    EXPECT_EQ(failureOfSettled(call(organization, QString::fromStdString(writePath), write)),
              QStringLiteral("Wait for organization security processing to finish"));
    // The right organization id under another origin. A key is made of the origin, a slash and the
    // id, and a write passes only if the whole key matches.
    write.securityOrganization = QStringLiteral("https://elsewhere.example/") + kOrganizationId;
    EXPECT_EQ(failureOfSettled(call(organization, QString::fromStdString(writePath), write)),
              QStringLiteral("Wait for organization security processing to finish"));
    // Both refused writes were stopped on this side; the server has seen neither.
    EXPECT_EQ(server->inspect().count("POST", writePath), 0);

    // Naming the workspace's full key marks the write as part of the running work.
    write.securityOrganization = organization.key();
    const Outcome<JsonObject> inside = call(organization, QString::fromStdString(writePath), write);
    ASSERT_FALSE(inside.failure) << failureOfSettled(inside).toStdString();
    EXPECT_EQ(server->inspect().count("POST", writePath), 1);
    EXPECT_TRUE(organization.unlocked());
}

// A signed call refused for its signing time is signed again with the organization device
// and sent once more; a second refusal, or an operation that binds content, reaches the caller.
TEST_F(OrganizationRoadTest, AClockRefusalOfASignedCallIsResignedOnceWithTheOrganizationDevice)
{
    const JsonObject device = run(store->security().call(JsonObject{{QStringLiteral("op"), QStringLiteral("remote_device")},
                                                                   {QStringLiteral("origin"), server->origin()},
                                                                   {QStringLiteral("deviceId"), newId()},
                                                                   {QStringLiteral("organizationId"), kOrganizationId}}));
    // Signing again needs the organization device, which is looked up in the state of the control
    // connection for this origin; without this set-up there would be nothing to sign with.
    PersonalSync& control = connections().control(server->origin());
    run(control.load());
    // Signed in on the organization server as on the personal one: the re-signed statement is
    // checked as this identity's before it is sent.
    control.state()->insert(QStringLiteral("device"), sync().state()->value(QStringLiteral("device")));
    control.state()->insert(QStringLiteral("organizationDevices"), JsonObject{{kOrganizationId, device}});
    OrganizationAccess& organization = unlock();
    // Makes a signed body as a caller would. The data is the same in each row and only the
    // operation name differs, so that name alone decides whether a refused call may be signed
    // again.
    auto signedBy = [&](const QString& operation) {
        return run(store->security().call(JsonObject{{QStringLiteral("op"), QStringLiteral("remote_sign")},
                                                     {QStringLiteral("origin"), server->origin()},
                                                     {QStringLiteral("deviceId"), device.value(QStringLiteral("deviceId"))},
                                                     {QStringLiteral("device"), device},
                                                     {QStringLiteral("operationId"), newId()},
                                                     {QStringLiteral("operation"), operation},
                                                     {QStringLiteral("data"), JsonObject{{QStringLiteral("scopeId"), kOrganizationId},
                                                                                         {QStringLiteral("role"), QStringLiteral("member")}}}}));
    };
    const std::string path = "/v1/organizations/" + kOrganizationId.toStdString() + "/members";
    const JsonObject clockAhead{{QStringLiteral("error"), QStringLiteral("action_clock_ahead")}};
    // In the second row the first post is refused, signed again and refused once more: two
    // refusals, two posts and an error for the caller. In the third a single refusal already ends
    // the call after one post.
    struct Case {
        const char* name;
        const char* operation;
        int refusals;  // before the server accepts
        int sent;
        bool succeeds;
    };
    const Case cases[] = {
        {"re-signed once", "membership.change", 1, 2, true},
        {"refused again", "membership.change", 2, 2, false},
        {"binds content", "resource.write", 1, 1, false},
    };
    for (const Case& c : cases) {
        // The second and third rows do not use up their 200 rule, so leftovers are dropped before
        // new rules are set.
        server->faults().clear();
        // Rules are used in the order they were added: first the given number of refusals, then
        // the acceptance.
        server->faults().on(match("POST", path)).times(c.refusals).reply(401, clockAhead);
        server->faults().on(match("POST", path)).reply(200, JsonObject{{QStringLiteral("ok"), true}});
        const int before = server->inspect().count("POST", path);
        OrganizationRequestOptions options;
        options.method = QStringLiteral("POST");
        options.body = signedBy(QString::fromLatin1(c.operation));
        // Counted after the body was made, so the test's own signature is not taken for a repeated
        // one.
        const qsizetype signings = nativeOps.count(QStringLiteral("remote_sign"));
        const Outcome<JsonObject> outcome = call(organization, QString::fromStdString(path), options);
        // The first post carries the caller's signature and each further post needs a new one: two
        // posts mean one signing, one post means none.
        EXPECT_EQ(nativeOps.count(QStringLiteral("remote_sign")) - signings, c.sent - 1) << c.name << ": signed again";
        EXPECT_EQ(server->inspect().count("POST", path) - before, c.sent) << c.name;
        if (c.succeeds)
            EXPECT_FALSE(outcome.failure) << c.name << ": " << failureOfSettled(outcome).toStdString();
        else
            EXPECT_EQ(remoteFailureOf(outcome).code(), QStringLiteral("action_clock_ahead")) << c.name;
        EXPECT_TRUE(organization.unlocked()) << c.name;
        if (c.sent == 2) {
            // The two posts; the re-signed statement's check may fetch the directory in between.
            std::vector<zrtest::LoggedRequest> logged;
            for (const zrtest::LoggedRequest& request : server->inspect().requests()) {
                if (request.method == "POST" && request.path == path)
                    logged.push_back(request);
            }
            // The log covers all rows so far, so the last two posts to this path are the ones of
            // this row.
            const JsonObject& first = logged[logged.size() - 2].signedPayload;
            const JsonObject& second = logged.back().signedPayload;
            // The jti must survive the new signature, so that both posts carry the same operation
            // and not a second one.
            EXPECT_EQ(first.value(QStringLiteral("jti")), second.value(QStringLiteral("jti"))) << c.name;
            EXPECT_EQ(second.value(QStringLiteral("sub")), device.value(QStringLiteral("deviceId"))) << c.name;
        }
    }
}

// With no token there is no session to revoke, so lock has nothing to send. It must then neither
// raise revokePending nor clear one that an earlier lock left behind.
TEST_F(OrganizationRoadTest, LockWithoutATokenSendsNothingAndKeepsRevokePending)
{
    // Only registered, not unlocked, so the access has no token.
    OrganizationAccess& organization = access();
    connections().lock(organization);
    EXPECT_FALSE(organization.revokePending);
    organization.revokePending = true;  // left from an earlier, unconfirmed lock
    connections().lock(organization);
    EXPECT_TRUE(organization.revokePending);
    // Gives a request queued by mistake the chance to go out before the count is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(lockRequests(), 0);
}

// lock works in two stages: the token is dropped and revokePending raised at once, and the flag
// falls only when the server has confirmed.
TEST_F(OrganizationRoadTest, LockRevokesTheSessionOnTheServerInTheBackground)
{
    OrganizationAccess& organization = unlock();
    // Copied first, since lock clears the token and the test wants to try it again afterwards.
    const QString token = *organization.accessToken;
    ASSERT_EQ(server->inspect().liveOrganizationSessions(identityId()), 1);
    connections().lock(organization);
    EXPECT_TRUE(organization.revokePending);
    EXPECT_FALSE(organization.accessToken.has_value());
    waitUntil([&] { return !organization.revokePending; });
    EXPECT_EQ(server->inspect().liveOrganizationSessions(identityId()), 0);
    const std::optional<zrtest::LoggedRequest> logged = server->inspect().requests().back();
    EXPECT_EQ(logged->path, "/auth/organization/lock");
    // The bearer token alone names the session to end.
    EXPECT_TRUE(logged->body.isEmpty());

    // The old token is refused from now on.
    OrganizationHttpOptions options;
    // Sends the old token by hand, because the locked access no longer holds one.
    options.token = token;
    const Outcome<JsonObject> again = QCoro::waitFor(
        settle(connections().http(server->origin(), QStringLiteral("/auth/organization/lock"), options)));
    EXPECT_EQ(remoteFailureOf(again).code(), QStringLiteral("session_expired"));
}

// Whether the server's answer to the lock request confirms the revocation.
TEST_F(OrganizationRoadTest, ALockAnswered401ClearsRevokePendingAndOtherFailuresKeepIt)
{
    // A 401 counts as confirmation, as the session is gone either way. After a 500 or a 429 it may
    // still be live, so the flag has to stay.
    struct Case {
        const char* name;
        int status;  // 0: the connection drops after the head
        bool cleared;
    };
    const Case cases[] = {
        {"401: the token is no longer valid anyway", 401, true},
        {"500", 500, false},
        {"429 empty", 429, false},
    };
    for (const Case& c : cases) {
        OrganizationAccess& organization = unlock();
        zrtest::FaultBuilder fault = server->faults().on(match("POST", "/auth/organization/lock"));
        if (c.status == 0)
            fault.drop();
        else if (c.status == 429)
            fault.emptyBody(429);
        else
            fault.reply(c.status, JsonObject{{QStringLiteral("error"), QStringLiteral("x")}});
        // The revocation notifies once more when its answer was handled.
        int notices = 0;
        const QMetaObject::Connection counting =
            QObject::connect(store.get(), &VaultStore::changed, [&notices] { ++notices; });
        connections().lock(organization);
        // The first notification comes from lock itself, before it returns; the second belongs to
        // the answer.
        ASSERT_EQ(notices, 1);
        waitUntil([&] { return notices == 2; });
        // The lambda holds a reference to this row's counter, so it must be cut off before the
        // counter goes out of scope.
        QObject::disconnect(counting);
        EXPECT_EQ(organization.revokePending, !c.cleared) << c.name;
    }
}

// Two revocations overlap on one access. The older one is confirmed last, and that must not be
// read as a confirmation of the newer one.
TEST_F(OrganizationRoadTest, ALateLockAnswerDoesNotClearTheFlagOfANewerLock)
{
    OrganizationAccess& organization = unlock();
    // Holds the first lock request, so its answer can be released after the second has failed.
    const std::shared_ptr<zrtest::Gate> gate = server->faults().on(match("POST", "/auth/organization/lock")).hold();
    connections().lock(organization);
    waitUntil([&] { return gate->arrived(); });
    // Unlocked again and locked again; this newer revocation is not confirmed (its request fails).
    server->faults().on(match("POST", "/auth/organization/lock")).reply(500, JsonObject{});
    unlock();
    // Counting begins after the first lock has notified. So 1 is the second lock, 2 the failed
    // answer to it, and 3 the late answer to the first.
    int notices = 0;
    const QMetaObject::Connection counting =
        QObject::connect(store.get(), &VaultStore::changed, [&notices] { ++notices; });
    connections().lock(organization);
    // Each revocation notifies once its answer was handled.
    waitUntil([&] { return notices >= 2; });
    // The failed request left the flag up; this is the state the late answer must not disturb.
    ASSERT_TRUE(organization.revokePending);
    gate->release();
    waitUntil([&] { return notices >= 3; });
    QObject::disconnect(counting);
    // Two unlocks made two sessions. The held request ended the first, and the second is still
    // live because its revocation got a 500.
    EXPECT_EQ(server->inspect().liveOrganizationSessions(identityId()), 1) << "the first token was revoked";
    EXPECT_TRUE(organization.revokePending);
}

// Fills an access with values that differ from the empty state, so that the checks after the lock
// show which ones were reset and which were left.
TEST_F(OrganizationRoadTest, LockingDropsOnlyThisWorkspacesItemsAndCaches)
{
    OrganizationAccess& organization = unlock();
    // On the same server, so that matching by origin alone would wrongly take its records too.
    OrganizationAccess& other = connections().registerOrganization(server->origin(), QStringLiteral("other"),
                                                                   QStringLiteral("srv"));
    VaultRecord mine(QStringLiteral("mine"), QStringLiteral("Mine"));
    mine.server = organization.key();
    VaultRecord theirs(QStringLiteral("theirs"), QStringLiteral("Theirs"));
    theirs.server = other.key();
    store->records.append(mine);
    store->records.append(theirs);
    store->groups.append(VaultGroup(QStringLiteral("g"), QStringLiteral("G"), organization.key()));
    organization.trust = JsonObject{{QStringLiteral("roots"), JsonObject{}}};
    organization.setAuthorization(std::make_shared<JsonObject>());
    organization.setAuthorizationIncomplete(true);
    organization.notices = {QStringLiteral("warning")};
    organization.rightsCache.insert(QStringLiteral("x"), {QStringLiteral("read")});
    organization.setVaultBusy(true);
    organization.ownsScope = true;
    organization.clockOffset = 5;

    // The caller can give the reason, which then shows on the access in place of the usual text.
    connections().lock(organization, kRevoked);
    // The personal vault adds no records here: of the two appended, only the other workspace's is
    // left.
    EXPECT_EQ(store->records.size(), 1);
    EXPECT_EQ(store->records.front().id, QStringLiteral("theirs"));
    EXPECT_TRUE(store->groups.isEmpty() || store->groups.front().server != organization.key());
    EXPECT_FALSE(organization.trust.has_value());
    EXPECT_EQ(organization.authorization(), nullptr);
    EXPECT_FALSE(organization.authorizationIncomplete());
    EXPECT_TRUE(organization.notices.isEmpty());
    EXPECT_TRUE(organization.rightsCache.isEmpty());
    EXPECT_EQ(organization.reason, kRevoked);
    // Left for the next unlock or vault load to overwrite.
    EXPECT_TRUE(organization.vaultBusy());
    EXPECT_TRUE(organization.ownsScope);
    EXPECT_EQ(organization.clockOffset, 5);
}

// forget drops the accesses and the control connection of one origin; lockAll drops those of all
// origins and ends the timers and polls as well.
TEST_F(OrganizationRoadTest, LockAllEmptiesTheRegistryAndForgetKeepsOtherServers)
{
    // The key is copied as text, because forget destroys the access it came from.
    const QString key = unlock().key();
    connections().registerOrganization(QStringLiteral("https://other.example"), QStringLiteral("o2"), QStringLiteral("s2"));
    connections().control(server->origin());
    connections().control(QStringLiteral("https://other.example"));
    connections().forget(server->origin());
    EXPECT_EQ(connections().organization(key), nullptr);
    ASSERT_EQ(connections().organizations().size(), 1u);
    EXPECT_EQ(connections().controls().count(server->origin()), 0u);
    EXPECT_EQ(connections().controls().count(QStringLiteral("https://other.example")), 1u);
    // The forgotten session is still revoked on the server.
    waitUntil([&] { return server->inspect().liveOrganizationSessions(identityId()) == 0; });

    // The number a piece of work remembers when it starts; check() compares it with the current
    // one to find out whether a lock came in between.
    const qint64 generation = connections().lockGeneration();
    // A timer and a running poll are put in by hand, so that their removal by lockAll can be seen.
    connections().sessionTicker() = std::make_unique<QTimer>();
    connections().setSecurityPollRunning(true);
    connections().lockAll();
    EXPECT_TRUE(connections().organizations().empty());
    EXPECT_TRUE(connections().controls().empty());
    EXPECT_EQ(connections().sessionTicker(), nullptr);
    EXPECT_FALSE(connections().securityPollRunning());
    // The old number is refused and the current one accepted, so work begun after the lock is not
    // held up by it.
    EXPECT_THROW(connections().check(generation), StateError);
    EXPECT_NO_THROW(connections().check(connections().lockGeneration()));
}

// restore reads what the control connections have stored and registers the accesses that are not
// there yet. An access in use must stay the same object, or its session would be lost.
TEST_F(OrganizationRoadTest, RestoreAddsTheStoredOrganizationsOfEachServerAndKeepsExistingAccesses)
{
    ServerConnection saved;
    saved.id = QStringLiteral("srv-1");
    saved.name = QStringLiteral("Org server");
    // The saved server's address equals the origin of the control connection, which ties the
    // stored organizations to this server's id.
    saved.url = server->origin();
    store->servers.append(saved);
    // Stored ids have the generated form: restore passes over any other.
    const QString secondId = QStringLiteral("fedcba9876543210fedcba9876543210");
    PersonalSync& control = connections().control(server->origin());
    run(control.load());
    ASSERT_TRUE(control.state().has_value());
    control.state()->insert(QStringLiteral("organizations"), JsonArray{kOrganizationId, secondId});
    control.state()->insert(QStringLiteral("helloOrganizations"), JsonArray{secondId});
    // Written to the store, not only changed in memory, so that restore has stored state to read.
    run(control.saveState());
    // Unlocked before restore runs, so replacing the access would show as a lost session.
    OrganizationAccess& existing = unlock();

    run(connections().restore());
    ASSERT_EQ(connections().organizations().size(), 2u);
    // Compares addresses: the same object, not an equal one.
    EXPECT_EQ(connections().organizations()[0].get(), &existing);
    EXPECT_TRUE(existing.unlocked());
    const OrganizationAccess* second = connections().organization(server->origin() + QLatin1Char('/') + secondId);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->serverId, QStringLiteral("srv-1"));
    // Only the second id is in helloOrganizations. The existing access keeps the value it had.
    EXPECT_TRUE(second->helloEnabled);
    EXPECT_FALSE(existing.helloEnabled);
}

// A long answer is fetched in pieces with further requests. The lock falls between two pieces, and
// the reader must stop there and not go on to hand over a whole answer.
TEST_F(OrganizationRoadTest, AFragmentedAnswerStopsAfterLockAll)
{
    OrganizationAccess& organization = unlock();
    // The first rule makes the server split its answer; the next holds the follow-up request,
    // recognised by its responseOffset parameter.
    server->faults().on(match("GET", "/v1/scopes")).fragment({});
    const std::shared_ptr<zrtest::Gate> gate =
        server->faults().on(match("GET", "/v1/scopes", "responseOffset=")).hold();
    QCoro::Task<JsonObject> whole = connections().http(server->origin(), QStringLiteral("/v1/scopes"),
                                                       OrganizationHttpOptions{QStringLiteral("GET"), std::nullopt,
                                                                               organization.accessToken, true});
    QCoro::Task<Outcome<JsonObject>> pending = settle(std::move(whole));
    // When the follow-up request arrives, the first piece is already on this side.
    waitUntil([&] { return gate->arrived(); });
    connections().lockAll();
    gate->release();
    Outcome<JsonObject> outcome = QCoro::waitFor(std::move(pending));
    EXPECT_EQ(failureOfSettled(outcome), QStringLiteral("Connection locked"));
}

// A control connection that forget or lockAll drops while one of its calls waits for the server:
// the call fails as cancelled when the answer comes and never resumes on freed memory
// (AddressSanitizer catches that).
TEST_F(OrganizationRoadTest, ACallOnAControlConnectionDroppedWhileItWaitsFailsWhenItsAnswerComes)
{
    // Two rounds, one for each way of dropping the connection. The second round gets a new control
    // connection, as the first has removed the old one.
    for (const bool all : {false, true}) {
        PersonalSync& control = connections().control(server->origin());
        run(control.load());
        const std::shared_ptr<zrtest::Gate> gate = server->faults().on(match("GET", "/v1/info")).hold();
        RequestOptions options;
        // The call goes out without a session, so the control connection needs no sign-in for this
        // test.
        options.authorized = false;
        QCoro::Task<Outcome<JsonObject>> pending =
            settle(control.request(QStringLiteral("GET"), QStringLiteral("/v1/info"), std::move(options)));
        waitUntil([&] { return gate->arrived(); });
        if (all)
            connections().lockAll();
        else
            connections().forget(server->origin());
        // The registry no longer holds the connection, so the control reference must not be
        // touched again. Only the pending task is still of use.
        ASSERT_EQ(connections().controls().count(server->origin()), 0u);
        gate->release();
        const Outcome<JsonObject> outcome = QCoro::waitFor(std::move(pending));
        ASSERT_TRUE(outcome.failure) << all;
        EXPECT_THROW(std::rethrow_exception(outcome.failure), StateError) << all;
    }
}

// The code of a failed call is taken from the reply's error text; without one, it follows from the
// status, where 429 gives rate_limited and the others shown give request_failed.
TEST_F(OrganizationRoadTest, AnswersOfTheHttpRoadAreDecodedOrRefusedByStatusAndBody)
{
    struct Case {
        const char* name;
        int status;
        std::optional<QByteArray> body;  // none: empty body
        const char* code;                // null: succeeds
    };
    const Case cases[] = {
        {"empty 429", 429, std::nullopt, "rate_limited"},
        {"empty 404", 404, std::nullopt, "request_failed"},
        {"error code", 500, QByteArray(R"({"error":"x"})"), "x"},
        {"array error", 500, QByteArray("[1]"), "request_failed"},
        {"array answer", 200, QByteArray("[1,2]"), nullptr},
    };
    for (const Case& c : cases) {
        if (c.body)
            server->faults().on(match("POST", "/v1/probe")).replyRaw(c.status, *c.body);
        else
            server->faults().on(match("POST", "/v1/probe")).emptyBody(c.status);
        const Outcome<JsonObject> outcome =
            QCoro::waitFor(settle(connections().http(server->origin(), QStringLiteral("/v1/probe"))));
        if (c.code) {
            const RemoteFailure failure = remoteFailureOf(outcome);
            EXPECT_EQ(failure.status(), c.status) << c.name;
            EXPECT_EQ(failure.code(), QString::fromLatin1(c.code)) << c.name;
        } else {
            ASSERT_FALSE(outcome.failure) << c.name;
            // A top-level array is wrapped into an object under items, so [1,2] arrives as two
            // items.
            EXPECT_EQ(outcome.value->value(QStringLiteral("items")).toList().size(), 2) << c.name;
        }
    }
    // An error code present in any other kind than text, null included, is a malformed reply.
    for (const QByteArray& body : {QByteArray(R"({"error":null})"), QByteArray(R"({"error":7})")}) {
        // A status of 500 alone does not make this a RemoteFailure: the malformed reply surfaces
        // as a TypeError.
        server->faults().on(match("POST", "/v1/probe")).replyRaw(500, body);
        const Outcome<JsonObject> outcome =
            QCoro::waitFor(settle(connections().http(server->origin(), QStringLiteral("/v1/probe"))));
        ASSERT_TRUE(outcome.failure) << body.constData();
        EXPECT_THROW(std::rethrow_exception(outcome.failure), TypeError) << body.constData();
    }
    // An address that is no valid URL is refused before anything is sent.
    const int probes = server->inspect().count("POST", "/v1/probe");
    // The space in the path makes the address invalid.
    const Outcome<JsonObject> invalid =
        QCoro::waitFor(settle(connections().http(server->origin(), QStringLiteral("/v1/pro be"))));
    EXPECT_EQ(failureOfSettled(invalid), QStringLiteral("Invalid request address"));
    EXPECT_EQ(server->inspect().count("POST", "/v1/probe"), probes);
    // A success must carry JSON, so an empty body is an error at 200, unlike at 429 or 404, where
    // the status says enough.
    server->faults().on(match("POST", "/v1/probe")).emptyBody(200);
    Outcome<JsonObject> empty = QCoro::waitFor(settle(connections().http(server->origin(), QStringLiteral("/v1/probe"))));
    ASSERT_TRUE(empty.failure) << "an empty 200 is malformed JSON";
    EXPECT_THROW(std::rethrow_exception(empty.failure), FormatError);
}

// The limit is 16 × 1024 × 1024 = 16,777,216 bytes and is itself allowed; one byte more is
// refused.
TEST_F(OrganizationRoadTest, TheSizeLimitAcceptsExactly16MiB)
{
    for (const qint64 size : {qint64(16'777'216), qint64(16'777'217)}) {
        // Pads the server's real answer to the exact size, so the larger case differs from the
        // accepted one by its length alone.
        server->faults().on(match("GET", "/v1/scopes")).padTo(size);
        OrganizationHttpOptions options{QStringLiteral("GET"), std::nullopt,
                                        server->seed().organizationSession(kOrganizationId, identityId(), deviceId()),
                                        true};
        const Outcome<JsonObject> outcome =
            QCoro::waitFor(settle(connections().http(server->origin(), QStringLiteral("/v1/scopes"), options)));
        if (size == 16'777'216)
            EXPECT_FALSE(outcome.failure) << failureOfSettled(outcome).toStdString();
        else
            EXPECT_EQ(failureOfSettled(outcome), QStringLiteral("Response exceeds size limit"));
    }
}

// With a duration of 60 the minute taken off cancels it, so the result is the server's current
// second; 900 would give 840 seconds from now.
TEST_F(OrganizationRoadTest, SignedExpiryIsTheServerSecondPlusTheDurationLessAMinute)
{
    const qint64 now = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    const qint64 expiry = signedExpiryAt(*store, server->origin(), 60);
    EXPECT_GE(expiry, now);
    // One second of slack, since the clock may tick over between the two readings.
    EXPECT_LE(expiry, now + 1);
}

// Creating an organization signs organization.create with the connection's own device; the
// server makes the founder its owner.
TEST_F(OrganizationRoadTest, ASignedOrganizationCreationMakesTheFounderItsOwner)
{
    const QString id = QStringLiteral("fedcba9876543210fedcba9876543210");
    JsonObject body = run(connections().signedAction(
        &sync(), QStringLiteral("organization.create"),
        JsonObject{{QStringLiteral("id"), id}, {QStringLiteral("ciphertext"), QStringLiteral("c2VhbGVk")}}));
    EXPECT_TRUE(body.value(QStringLiteral("signed")).isText());
    RequestOptions options;
    options.body = body;
    const JsonObject created = run(sync().request(QStringLiteral("POST"), QStringLiteral("/v1/organizations"), options));
    EXPECT_EQ(created.value(QStringLiteral("ownerId")).toText(), identityId());
    EXPECT_EQ(server->inspect().memberRole(id, identityId()), QStringLiteral("owner"));
    // Seated under the name the account published, not as a nameless row.
    const std::optional<QString> published = server->inspect().displayName(identityId());
    // An empty published name would make the comparison below meaningless, so it is ruled out
    // first.
    ASSERT_TRUE(published && !published->isEmpty());
    EXPECT_EQ(server->inspect().memberNames(id, identityId()),
              std::optional(std::pair(*published, QStringLiteral("owner"))));
    EXPECT_EQ(server->inspect().lastSigned(QStringLiteral("organization.create"))->path, "/v1/organizations");
    // Owning an organization gives no rights over the server: the account's own role there is
    // still that of a plain user.
    const JsonObject me = run(sync().request(QStringLiteral("GET"), QStringLiteral("/admin/me")));
    EXPECT_EQ(me.value(QStringLiteral("role")).toText(), QStringLiteral("user"));
}

}  // namespace
}  // namespace quorvane::test
