// The request road of a signed-in connection against the loopback test server over real TLS:
// how answers are decoded and refused, the size limit, session refresh, clock re-signing, the
// server clock, a lock while an answer is on its way, and bodies that stall or drip.

#include "tests/sync/server_road_fixture.h"

#include "app/core/security.h"
#include "app/sync/paged_response.h"
#include "base/errors.h"

namespace quorvane::test {
namespace {


// Each test built on this class starts with a new identity that is already registered and signed
// in on its own test server. A test plants faults on the server, sends a request through the
// connection and then compares the failure message, the server's request log or the connection's
// state. The sign-in leaves requests in that same log, so several tests count from a number taken
// beforehand. The tests at the end need no server: they feed generated grant pages straight to the
// paging code.
class RequestRoadTest : public ServerRoadTest {
protected:
    void SetUp() override
    {
        // The order matters: the base starts the server, createIdentity needs that server's origin
        // and certificate to set up the store, and signIn needs the store's connection.
        ServerRoadTest::SetUp();
        createIdentity();
        signIn();
    }

    // Runs the event loop until the request has ended. A failure comes back inside the Outcome
    // instead of being thrown, so a test can compare it like any other value.
    Outcome<JsonObject> get(const QString& path, RequestOptions options = {})
    {
        return QCoro::waitFor(settle(sync().request(QStringLiteral("GET"), path, std::move(options))));
    }

    // Rethrows the stored exception to get its concrete type back, which gives a test the status
    // and code as values instead of a message to parse. When there is no such failure, the test is
    // marked failed and status 0 is returned, which matches no expected status, so the caller can
    // carry on without a special case.
    static RemoteFailure remoteFailure(const Outcome<JsonObject>& outcome)
    {
        if (!outcome.failure) {
            // ADD_FAILURE rather than an ASSERT, because GoogleTest's fatal assertions work only
            // in functions that return void.
            ADD_FAILURE() << "the request succeeded where a refusal was expected";
            return RemoteFailure(0, QString());
        }
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const RemoteFailure& failure) {
            return failure;
        } catch (const std::exception& other) {
            ADD_FAILURE() << "not a RemoteFailure: " << other.what();
        }
        return RemoteFailure(0, QString());
    }
};

// Each row plants one fault on the identity read and compares the message the caller gets. A
// planted fault answers a single request unless times() says otherwise, so a row leaves nothing
// behind for the next.
TEST_F(RequestRoadTest, AnswersAreDecodedOrRefusedByTheirStatusAndBody)
{
    struct Case {
        const char* name;
        std::function<void(zrtest::FaultBuilder&)> fault;
        QString failure;  // "" for success
    };
    const Case cases[] = {
        {"empty 429", [](auto& f) { f.emptyBody(429); }, QStringLiteral("Server request failed: rate_limited (429)")},
        {"empty 503", [](auto& f) { f.emptyBody(503); }, QStringLiteral("Server request failed: request_failed (503)")},
        {"empty 404", [](auto& f) { f.emptyBody(404); }, QStringLiteral("Server request failed: request_failed (404)")},
        {"empty 200", [](auto& f) { f.emptyBody(200); }, QStringLiteral("Empty JSON string")},
        {"500 with a list", [](auto& f) { f.reply(500, JsonArray{}); }, QStringLiteral("Server request failed: request_failed (500)")},
        {"500 with a code", [](auto& f) { f.reply(500, JsonObject{{QStringLiteral("error"), QStringLiteral("x")}}); },
         QStringLiteral("Server request failed: x (500)")},
        {"500 with a null code", [](auto& f) { f.reply(500, JsonObject{{QStringLiteral("error"), JsonValue()}}); },
         QStringLiteral("The server's error code is not text")},
        {"500 with a numeric code", [](auto& f) { f.reply(500, JsonObject{{QStringLiteral("error"), 7}}); },
         QStringLiteral("The server's error code is not text")},
        {"redirect not followed", [](auto& f) { f.redirect(302, QStringLiteral("https://elsewhere.example/")); },
         QStringLiteral("Server request failed: request_failed (302)")},
        {"bad UTF-8", [](auto& f) { f.replyRaw(200, QByteArray("{\"a\":\"\xff\"}")); }, QStringLiteral("Invalid UTF-8 byte sequence")},
        {"deflated though not asked for", [](auto& f) { f.replyCoded(200, qCompress(QByteArray("{\"a\":1}")).mid(4), "deflate"); },
         QString::fromLatin1(kContentCodingMessage)},
        {"in a coding nobody decodes", [](auto& f) { f.replyCoded(200, QByteArray("\x1b\xff\x00\x80"), "br"); },
         QString::fromLatin1(kContentCodingMessage)},
        {"16 MiB", [](auto& f) { f.padTo(16'777'216); }, QString()},
        {"16 MiB and one byte", [](auto& f) { f.padTo(16'777'217); }, QStringLiteral("Server response exceeds size limit")},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Kept in a named variable because the row's function takes the builder by non-const
        // reference.
        auto builder = server->faults().on(match("GET", "/v1/identities/.*"));
        row.fault(builder);
        Outcome<JsonObject> outcome = get(identityPath());
        EXPECT_EQ(failureOfSettled(outcome), row.failure);
        // A padded answer must still decode to the real identity, so a success that lost or cut
        // the content does not pass.
        if (!outcome.failure) {
            EXPECT_EQ(outcome.value->value(QStringLiteral("identityId")), JsonValue(identityId()));
        }
    }
    // No fault is planted here: the server's own answer to an unknown path must also arrive as a
    // RemoteFailure with its status.
    EXPECT_EQ(remoteFailure(get(QStringLiteral("/v1/nothing-here"))).status(), 404);
}

// Callers are given a JsonObject, so a bare list such as [1,2] is wrapped as {"items": [1,2]}
// instead of being refused.
TEST_F(RequestRoadTest, AJsonArrayAnswerComesBackUnderItems)
{
    server->faults().on(match("GET", "/v1/identities/.*")).replyRaw(200, "[1,2]");
    const Outcome<JsonObject> outcome = get(identityPath());
    ASSERT_FALSE(outcome.failure);
    EXPECT_EQ(*outcome.value, (JsonObject{{QStringLiteral("items"), JsonArray{1, 2}}}));
}

// Follows the 401 session_expired path: refused request, one refresh, one repeat. The refresh
// count is cumulative through the test, so each later part is checked against the total so far.
TEST_F(RequestRoadTest, AnExpiredSessionIsRefreshedOnceAndTheRequestRepeatedOnce)
{
    const int challengesBefore = challenges(QStringLiteral("refresh"));
    const QString oldToken = sync().state()->value(QStringLiteral("session"))[QStringLiteral("accessToken")].toText();
    // The fault covers one request, so the repeat after the refresh reaches the server's normal
    // handling and succeeds.
    server->faults().on(match("GET", "/v1/identities/.*")).reply(401, JsonObject{{QStringLiteral("error"), QStringLiteral("session_expired")}});
    const Outcome<JsonObject> once = get(identityPath());
    ASSERT_FALSE(once.failure) << failureOfSettled(const_cast<Outcome<JsonObject>&>(once)).toStdString();
    EXPECT_EQ(challenges(QStringLiteral("refresh")), challengesBefore + 1);
    EXPECT_EQ(server->inspect().count("POST", "/auth/refresh"), 1);
    EXPECT_EQ(server->inspect().count("GET", "/v1/identities/.*"), 2 + 1) << "sign-in read it once; the refused read and one repeat";
    const QString newToken = sync().state()->value(QStringLiteral("session"))[QStringLiteral("accessToken")].toText();
    EXPECT_NE(newToken, oldToken);

    // The refreshed session was stored at once: a reload of the row holds it.
    sync().locked();
    // The connection is locked first so that load has to build the state again; the token compared
    // below then comes from storage and not from the state the refresh changed in memory.
    run(sync().load());
    EXPECT_EQ(sync().state()->value(QStringLiteral("session"))[QStringLiteral("accessToken")].toText(), newToken);

    // Refused again after the refresh: the 401 reaches the caller, no second refresh.
    server->faults().on(match("GET", "/v1/identities/.*")).times(2).reply(401, JsonObject{{QStringLiteral("error"), QStringLiteral("session_expired")}});
    // With times(2) both the first attempt and its repeat are refused, so the client has to give
    // up by itself and pass on the server's status and code.
    const RemoteFailure twice = remoteFailure(get(identityPath()));
    EXPECT_EQ(twice.status(), 401);
    EXPECT_EQ(twice.code(), QStringLiteral("session_expired"));
    // One refresh from the first part and one from this one; a loop of refresh and repeat would
    // push the count higher.
    EXPECT_EQ(server->inspect().count("POST", "/auth/refresh"), 2);

    // Neither a request without retry nor an unauthorized one refreshes.
    server->faults().on(match("GET", "/v1/identities/.*")).reply(401, JsonObject{{QStringLiteral("error"), QStringLiteral("session_expired")}});
    RequestOptions noRetry;
    noRetry.retry = false;
    EXPECT_EQ(remoteFailure(get(identityPath(), noRetry)).status(), 401);
    server->faults().on(match("GET", "/v1/info")).reply(401, JsonObject{{QStringLiteral("error"), QStringLiteral("session_expired")}});
    RequestOptions unauthorized;
    unauthorized.authorized = false;
    EXPECT_EQ(remoteFailure(get(QStringLiteral("/v1/info"), unauthorized)).status(), 401);
    // Still two: neither of the last two refusals led to a refresh, although both carried the same
    // session_expired code that did so above.
    EXPECT_EQ(server->inspect().count("POST", "/auth/refresh"), 2);
}

// The refusal comes from the server's own session check after its sessions were expired, not from
// a planted answer, so this also covers a refresh against a server that really holds the session
// as expired.
TEST_F(RequestRoadTest, ServerExpiredSessionsAreRefreshedAndTheRepeatPasses)
{
    server->seed().expireSessions(identityId());
    const Outcome<JsonObject> outcome = get(identityPath());
    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(server->inspect().count("POST", "/auth/refresh"), 1);
}

TEST_F(RequestRoadTest, AClockRefusalResignsANameOnceButNeverAContentWrite)
{
    const zrtest::FaultMatch name = match("POST", "/v1/identity/name");
    const JsonObject clockAhead{{QStringLiteral("error"), QStringLiteral("action_clock_ahead")}};
    // Taken as a starting point, so that any name published during sign-in does not disturb the
    // counts below.
    const int namesBefore = server->inspect().count("POST", "/v1/identity/name");

    server->faults().on(name).reply(401, clockAhead);
    run(sync().publishDisplayName());
    // The log is in order of arrival, so the last two entries are the refused statement and its
    // re-signed repeat.
    std::vector<zrtest::LoggedRequest> posts;
    for (const zrtest::LoggedRequest& logged : server->inspect().requests()) {
        if (logged.path == "/v1/identity/name")
            posts.push_back(logged);
    }
    // Has to be fatal: the lines below index the second entry from the end, which would be out of
    // range with fewer than two.
    ASSERT_EQ(static_cast<int>(posts.size()), namesBefore + 2);
    const JsonObject first = posts[posts.size() - 2].signedPayload;
    const JsonObject second = posts.back().signedPayload;
    EXPECT_EQ(first.value(QStringLiteral("jti")), second.value(QStringLiteral("jti"))) << "the re-signed statement keeps its operation id";
    EXPECT_EQ(posts.back().status, 200);

    // A second refusal of the re-sent statement reaches the caller, with no session refresh.
    server->faults().on(name).times(2).reply(401, clockAhead);
    EXPECT_EQ(failureOf(sync().publishDisplayName()), QStringLiteral("Server request failed: action_clock_ahead (401)"));
    // Two posts from the first publication and two from this one. A third attempt would reach the
    // server, since the planted refusals are used up, and would show up here as namesBefore + 5.
    EXPECT_EQ(server->inspect().count("POST", "/v1/identity/name"), namesBefore + 4);
    EXPECT_EQ(server->inspect().count("POST", "/auth/refresh"), 0);

    // A content write is not re-signed: refused at once.
    server->faults().on(match("POST", "/v1/resources")).reply(401, clockAhead);
    // The retry option keeps its default, which allows a repeat, so the single post counted below
    // is due to the kind of operation and not to the options.
    RequestOptions write;
    write.body = signedBody(QStringLiteral("resource.write"),
                            JsonObject{{QStringLiteral("scopeId"), sync().scope()}, {QStringLiteral("id"), newId()}});
    EXPECT_EQ(failureOf(sync().request(QStringLiteral("POST"), QStringLiteral("/v1/resources"), write)),
              QStringLiteral("Server request failed: action_clock_ahead (401)"));
    EXPECT_EQ(server->inspect().count("POST", "/v1/resources"), 1);
    EXPECT_EQ(server->inspect().count("POST", "/auth/refresh"), 0);
}

// Calls the re-signing step directly. Each row changes one thing that ties a statement to its
// signer or destination, and all three must end in the same binding message.
TEST_F(RequestRoadTest, AStatementOfAnotherDeviceIdentityOrServerIsNotResigned)
{
    const JsonObject data{{QStringLiteral("displayName"), QStringLiteral("x")}};
    // The first two rows sign with the real device but hand over a copy with one changed field, so
    // the statement and the device disagree in exactly that field.
    const JsonObject device = sync().state()->value(QStringLiteral("device")).toObject();
    JsonObject otherDevice = device;
    otherDevice.insert(QStringLiteral("deviceId"), QStringLiteral("another-device"));
    JsonObject otherIdentity = device;
    otherIdentity.insert(QStringLiteral("identityId"), QStringLiteral("another-identity"));
    // The same statement, its audience another server's.
    JsonObject forOtherServer = signedBody(QStringLiteral("identity.name"), data);
    {
        const QString token = forOtherServer.value(QStringLiteral("signed")).toText();
        // The payload is the second dot-separated part of the token. It is decoded, given another
        // audience and put back as unpadded base64url; the other parts stay as they were, so the
        // audience is the one claim that differs.
        JsonObject payload = signedTokenPayload(token);
        payload.insert(QStringLiteral("aud"), QStringLiteral("https://other.example/v1"));
        QStringList parts = token.split(QLatin1Char('.'));
        parts[1] = QString::fromLatin1(strictJsonEncode(payload).toUtf8().toBase64(QByteArray::Base64UrlEncoding
                                                                                   | QByteArray::OmitTrailingEquals));
        forOtherServer.insert(QStringLiteral("signed"), parts.join(QLatin1Char('.')));
    }
    struct Case {
        const char* name;
        JsonObject body;
        JsonObject device;
    };
    const Case cases[] = {
        {"another device", signedBody(QStringLiteral("identity.name"), data), otherDevice},
        {"another identity", signedBody(QStringLiteral("identity.name"), data), otherIdentity},
        {"another server", forOtherServer, device},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failureOf(sync().renewActionForClock(row.body, row.device)), QStringLiteral("Signed request device binding changed"));
    }
}

// The offset is read back from the security library after each answer, in seconds, for this
// server's origin.
TEST_F(RequestRoadTest, TheServerClockIsLearnedOnlyFromAReadableDateHeader)
{
    server->clock().skewDateHeader(10);
    ASSERT_FALSE(get(identityPath()).failure);
    const qint64 learned = store->security().serverClockOffset(server->origin());
    // A Date header holds whole seconds and the request takes time itself, so a skew of 10 may be
    // learned as anything from 9 to 11.
    EXPECT_GE(learned, 9);
    EXPECT_LE(learned, 11);

    // The skew is changed before the header is dropped or garbled. If either answer still taught
    // the clock something, the offset would move away from the earlier value of about 10.
    server->clock().skewDateHeader(-20);
    for (const zrtest::DateHeader mode : {zrtest::DateHeader::Missing, zrtest::DateHeader::Unparsable}) {
        server->clock().setDateHeader(mode);
        ASSERT_FALSE(get(identityPath()).failure);
        EXPECT_EQ(store->security().serverClockOffset(server->origin()), learned);
    }
    // An error answer teaches the clock as well, before its body is judged.
    server->clock().setDateHeader(zrtest::DateHeader::Normal);
    server->faults().on(match("GET", "/v1/identities/.*")).emptyBody(503);
    EXPECT_TRUE(get(identityPath()).failure);
    // The skew of -20 set above now arrives with a readable header on the 503. The bound leaves
    // one second for rounding.
    EXPECT_LE(store->security().serverClockOffset(server->origin()), -19);
}

// Locks at two moments, before the head and within the body, and in two ways. The message tells
// the ways apart: with the vault locked there is no open identity, while after a reload there is
// one again but the request belongs to the connection as it was before the lock.
TEST_F(RequestRoadTest, ALockEndsARequestWhoseAnswerIsOnItsWay)
{
    struct Case {
        const char* name;
        bool stallInBody;  // else held before the head
        bool unlockAgain;  // the connection alone locks and loads again
        QString failure;
    };
    const Case cases[] = {
        {"before the head, vault locked", false, false, QStringLiteral("Unlock a real identity first")},
        {"before the head, connection reloaded", false, true, QStringLiteral("Authentication cancelled by lock")},
        {"in the body, vault locked", true, false, QStringLiteral("Unlock a real identity first")},
        {"in the body, connection reloaded", true, true, QStringLiteral("Authentication cancelled by lock")},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto fault = server->faults().on(match("GET", "/v1/identities/.*"));
        const std::shared_ptr<zrtest::Gate> gate = row.stallInBody ? fault.stallBody(5) : fault.hold();
        // The task is started but not awaited, so the test can act while the request is in flight.
        QCoro::Task<Outcome<JsonObject>> pending = settle(sync().request(QStringLiteral("GET"), identityPath()));
        // Without this wait the lock could come before the request has reached the server, and the
        // row would test something else.
        waitUntil([&] { return gate->arrived(); });
        if (row.unlockAgain) {
            sync().locked();
            run(sync().load());
        } else {
            run(store->lock());
            EXPECT_EQ(sync().status(), QStringLiteral("Locked"));
        }
        // The request ends with the lock, while the server still holds its answer back.
        EXPECT_TRUE(finishesWithoutWaiting(pending)) << "the lock ended the request";
        Outcome<JsonObject> outcome = QCoro::waitFor(std::move(pending));
        EXPECT_EQ(failureOfSettled(outcome), row.failure);
        // Lets the server finish the answer it was holding, then drops any remaining fault so the
        // next row starts with none.
        gate->release();
        server->faults().clear();
        // Only the rows that locked the vault have to open it again; the connection is reloaded
        // after each row.
        if (!row.unlockAgain)
            run(store->unlock(kPassword));
        run(sync().load());
    }
}

// The answer itself is well formed. It is refused because the address is compared again once it
// arrives, so data from the former server does not end up under the new address.
TEST_F(RequestRoadTest, AnAnswerThatArrivesAfterTheServerAddressChangedIsRefused)
{
    const std::shared_ptr<zrtest::Gate> gate = server->faults().on(match("GET", "/v1/identities/.*")).hold();
    QCoro::Task<Outcome<JsonObject>> pending = settle(sync().request(QStringLiteral("GET"), identityPath()));
    waitUntil([&] { return gate->arrived(); });
    store->personalHosting = PersonalHosting(QStringLiteral("self_hosted"), QStringLiteral("https://elsewhere.example"));
    gate->release();
    EXPECT_EQ(failureOfSettled(QCoro::waitFor(std::move(pending))), QStringLiteral("Personal server changed during synchronization"));
}

// The planned action runs from the event loop once the named request has gone to the library's
// worker. The operation under way must then notice that the connection was replaced, even though a
// valid one is in place again.
TEST_F(RequestRoadTest, ALockAndReloadWhileTheLibraryWorksCancelsWhatWaitedForIt)
{
    struct Case {
        const char* name;
        QString op;  // the library request during which the connection locks and loads again
        std::function<QCoro::Task<>(PersonalSync&)> start;
        QString failure;
    };
    const Case cases[] = {
        {"the sharing profile", QStringLiteral("remote_profile"),
         [](PersonalSync& sync) { return sync.ensureSharingProfile(); }, QStringLiteral("Connection changed")},
        {"loading the state document", QStringLiteral("open"),
         [](PersonalSync& sync) {
             sync.locked();
             return sync.load();
         },
         QStringLiteral("Connection locked during load")},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Holds the second load beyond the callback that starts it, so the test can await it
        // afterwards. It stays empty if the library was not asked for the operation, which the
        // ASSERT below catches.
        std::optional<QCoro::Task<>> reload;
        // The fixture removes the entry when it is used, so an "open" request made by the reload
        // itself does not start yet another reload.
        whileNative[row.op] = [this, &reload] {
            sync().locked();
            reload.emplace(sync().load());
        };
        EXPECT_EQ(failureOf(row.start(sync())), row.failure);
        ASSERT_TRUE(reload) << "the library was asked for " << row.op.toStdString();
        run(std::move(*reload));
        // The cancelled operation must not undo the state that the newer load has set up.
        EXPECT_TRUE(sync().connected()) << "the reload that took over stands";
    }
}

TEST_F(RequestRoadTest, EveryRequestEndsAtItsDeadlineHoweverSlowlyTheServerSends)
{
    // Shortened deadlines stand in for the minutes of production; each byte comes well within
    // the idle limit, so only the deadline of the whole request can end the first answer.
    struct Case {
        const char* name;
        int totalMs;
        int bodyBytes;
        QString failure;
    };
    const Case cases[] = {
        {"dripped past the deadline", 400, 4'000, QString::fromLatin1(kHttpTimeoutMessage)},
        {"slow but within the deadline", 60'000, 40, QString()},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        HttpTimeouts deadline;
        deadline.totalMs = row.totalMs;
        // The client is replaced in each row so that the request runs with that row's deadline.
        sync().setHttpClientFactory(trustingHttpClientFactory(server->caPem(), deadline));
        QByteArray body = "{\"identityId\":\"" + identityId().toUtf8() + "\",\"pad\":\"";
        // Fills the body up to bodyBytes, less two for the closing quote and brace. With an id of
        // 20 characters the start takes 44 bytes, so 4,000 needs 3,954 of padding; for 40 the sum
        // is negative, max makes it 0 and the body is 46 bytes long.
        body += QByteArray(std::max<int>(0, row.bodyBytes - body.size() - 2), 'x') + "\"}";
        server->faults().on(match("GET", "/v1/identities/.*")).drip(200, body, 5);
        const Outcome<JsonObject> outcome = get(identityPath());
        EXPECT_EQ(failureOfSettled(outcome), row.failure);
        server->faults().clear();
    }
}

TEST_F(RequestRoadTest, ABodyThatStallsAfterItsHeadTimesOut)
{
    // A shortened idle time-out stands in for the 30 seconds of production.
    HttpTimeouts shortIdle;
    shortIdle.idleMs = 200;
    sync().setHttpClientFactory(trustingHttpClientFactory(server->caPem(), shortIdle));
    const std::shared_ptr<zrtest::Gate> gate = server->faults().on(match("GET", "/v1/identities/.*")).stallBody(5);
    Outcome<JsonObject> outcome = get(identityPath());
    EXPECT_EQ(failureOfSettled(outcome), QString::fromLatin1(kHttpTimeoutMessage));
    // Shows that the request got as far as the stalled answer, so the time-out was not a failure
    // to connect.
    EXPECT_TRUE(gate->arrived());
    gate->release();

    // Released in time, the same stall is only a slow answer.
    const std::shared_ptr<zrtest::Gate> slow = server->faults().on(match("GET", "/v1/identities/.*")).stallBody(5);
    // Goes back to the default limits, so the wait before the release does not run into the 200 ms
    // set above.
    sync().setHttpClientFactory(trustingHttpClientFactory(server->caPem()));
    QCoro::Task<Outcome<JsonObject>> pending = settle(sync().request(QStringLiteral("GET"), identityPath()));
    waitUntil([&] { return slow->arrived(); });
    slow->release();
    EXPECT_FALSE(QCoro::waitFor(std::move(pending)).failure);
}

// Compares the size of the whole log, so a request to any path would be noticed, including an
// attempt to refresh or sign in.
TEST_F(RequestRoadTest, AnAuthorizedRequestWithoutASessionSendsNothing)
{
    sync().state()->insert(QStringLiteral("session"), nullptr);
    const int before = static_cast<int>(server->inspect().requests().size());
    Outcome<JsonObject> outcome = get(identityPath());
    EXPECT_EQ(failureOfSettled(outcome), QStringLiteral("Sign in to this server first"));
    EXPECT_EQ(static_cast<int>(server->inspect().requests().size()), before);
}

TEST_F(RequestRoadTest, TheGrantListIsReadPageByPage)
{
    // 45 grants do not fit into one page of 40. The ids are padded with zeros so that their text
    // order equals their number order: the first page ends at g039 and the second brings g040 to
    // g044.
    for (int index = 0; index < 45; ++index) {
        server->seed().grant(JsonObject{{QStringLiteral("id"), QStringLiteral("g%1").arg(index, 3, 10, QLatin1Char('0'))},
                                        {QStringLiteral("recipientId"), identityId()},
                                        {QStringLiteral("senderId"), identityId()}});
    }
    const JsonArray grants = run(sync().readGrants());
    ASSERT_EQ(grants.size(), 45);
    EXPECT_EQ(grants.front()[QStringLiteral("id")], JsonValue(QStringLiteral("g000")));
    EXPECT_EQ(grants.back()[QStringLiteral("id")], JsonValue(QStringLiteral("g044")));
    // Keeps overwriting the result, which leaves the last grant request of the log.
    const std::optional<zrtest::LoggedRequest> last = [&]() -> std::optional<zrtest::LoggedRequest> {
        std::optional<zrtest::LoggedRequest> found;
        for (const auto& logged : server->inspect().requests())
            if (logged.path == "/v1/grants")
                found = logged;
        return found;
    }();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->query, "limit=40&after=g039");
}

TEST_F(RequestRoadTest, EachGrantPageFaultGivesItsSentence)
{
    const auto item = [](const QString& id) { return JsonValue(JsonObject{{QStringLiteral("id"), id}}); };
    // An empty optional leaves the key out altogether, which is a different answer from an empty
    // cursor or a hasMore of false.
    const auto page = [](JsonArray items, std::optional<QString> cursor, std::optional<bool> hasMore) {
        JsonObject answer{{QStringLiteral("items"), items}};
        if (cursor)
            answer.insert(QStringLiteral("cursor"), *cursor);
        if (hasMore)
            answer.insert(QStringLiteral("hasMore"), *hasMore);
        return JsonValue(answer);
    };
    const QString a = QStringLiteral("a");
    const QString b = QStringLiteral("b");
    // One more well-formed grant than the client keeps from one listing.
    JsonArray over;
    // The bound is inclusive, so this makes 100,001 items, g000000 to g100000. They are unique and
    // ascending and the cursor is the last id, which leaves the number of items as the one rule
    // broken.
    for (int index = 0; index <= 100'000; ++index)
        over.append(item(QStringLiteral("g%1").arg(index, 6, 10, QLatin1Char('0'))));
    const QString overCursor = over.last()[QStringLiteral("id")].toText();
    struct Case {
        const char* name;
        std::vector<JsonValue> pages;
        QString failure;
    };
    // A first page with neither cursor nor hasMore counts as the complete list: its order is free,
    // but its ids must be unique and not empty. Once paging is used, ids must rise within a page
    // and from page to page, and the cursor must equal the last id, so items a and b with cursor a
    // are refused.
    const Case cases[] = {
        {"a first page without paging, in any order", {page({item(b), item(a)}, {}, {})}, QString()},
        {"an empty id on a first page without paging", {page({item(QString())}, {}, {})},
         QStringLiteral("Paginated items did not advance")},
        {"an id twice on a first page without paging", {page({item(a), item(a)}, {}, {})},
         QStringLiteral("Paginated items did not advance")},
        {"a later page without paging", {page({item(a)}, a, true), page({item(b)}, {}, {})}, QStringLiteral("Invalid page continuation")},
        {"ids going back", {page({item(b), item(a)}, a, false)}, QStringLiteral("Paginated items did not advance")},
        {"an id on two pages", {page({item(a)}, a, true), page({item(a)}, a, false)}, QStringLiteral("Paginated items did not advance")},
        {"more announced without items", {page({}, QString(), true)}, QStringLiteral("Page cursor did not advance")},
        {"cursor not the last id", {page({item(a), item(b)}, a, false)}, QStringLiteral("Page cursor did not advance")},
        {"a cursor that is not text",
         {JsonValue(JsonObject{{QStringLiteral("items"), JsonArray()}, {QStringLiteral("cursor"), 5}, {QStringLiteral("hasMore"), false}})},
         QStringLiteral("Invalid grant page cursor")},
        {"a cursor of 109 characters", {page({item(a)}, QString(109, QLatin1Char('c')), false)}, QStringLiteral("Invalid grant page cursor")},
        {"an id holding a dot", {page({item(QStringLiteral("a.b"))}, QStringLiteral("a.b"), false)}, QStringLiteral("Invalid grant page cursor")},
        {"items not a list", {JsonValue(JsonObject{{QStringLiteral("items"), JsonObject()}})}, QStringLiteral("Invalid paginated item list")},
        {"an item that is not an object", {page({JsonValue(1)}, a, false)}, QStringLiteral("Invalid paginated item")},
        {"more items than the client holds", {page(over, overCursor, false)}, QStringLiteral("Paginated response exceeds client capacity")},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each planted answer serves one read, in the order planted, so a row's pages come out as
        // the first, second and so on.
        for (const JsonValue& answer : row.pages)
            server->faults().on(match("GET", "/v1/grants")).reply(200, answer);
        EXPECT_EQ(failureOf(sync().readGrants()), row.failure);
        server->faults().clear();
    }
}

// Grant pages generated in the process, for the limits a loopback server would take minutes and
// gigabytes to reach: the fetch function is the read's own seam.
struct GeneratedGrantPages {
    std::function<JsonObject(int page)> page;
    int served = 0;
};

// Ignores the requested path and numbers the pages by the order of calls, starting at 0. The pages
// are shared with the test, which reads the served count after the reading has ended.
AnswerFetch fetchOf(const std::shared_ptr<GeneratedGrantPages>& pages)
{
    return [pages](QString) -> QCoro::Task<JsonObject> { co_return pages->page(pages->served++); };
}

// Builds a page of one grant whose cursor is its own id, as the paging rules demand. Five digits
// keep the ids rising as text up to page 9,999.
JsonObject grantPage(int index, bool hasMore)
{
    const QString id = QStringLiteral("g%1").arg(index, 5, 10, QLatin1Char('0'));
    return JsonObject{{QStringLiteral("items"), JsonArray{JsonObject{{QStringLiteral("id"), id}}}},
                      {QStringLiteral("cursor"), id},
                      {QStringLiteral("hasMore"), hasMore}};
}

TEST(GrantPageLimits, TheByteLimitCountsEveryPageUpToItsLastByte)
{
    constexpr qint64 kPageBytes = 16'777'216;  // sixteen pages make the limit exactly
    // Every page but the last has the same length of id and continuation: one shared pad fills
    // them, and the last takes its own.
    JsonObject bare = grantPage(0, true);
    bare.insert(QStringLiteral("pad"), QString());
    // Measured on a page with an empty pad, so the encoded page comes to exactly kPageBytes once
    // the pad is filled in.
    const QString pad(kPageBytes - strictJsonEncodeUtf8(bare).size(), QLatin1Char('x'));
    // With 0 the sixteen pages add up to 268,435,456 bytes and are accepted; with 1 the last page
    // goes one byte beyond that and the whole listing is refused.
    for (const qint64 extra : {qint64(0), qint64(1)}) {
        auto pages = std::make_shared<GeneratedGrantPages>();
        pages->page = [extra, &pad](int index) {
            JsonObject page = grantPage(index, index < 15);
            // "false" is one byte longer than "true".
            page.insert(QStringLiteral("pad"), index < 15 ? pad : pad.left(pad.size() - 1) + QString(extra, QLatin1Char('x')));
            return page;
        };
        EXPECT_EQ(failureOf(readPages(fetchOf(pages))), extra ? QStringLiteral("Paginated response exceeds client capacity") : QString());
        // Sixteen in both cases: the first fifteen pages stay below the limit, so a refusal can
        // come only after the last one has been fetched and counted.
        EXPECT_EQ(pages->served, 16);
    }
}

TEST(GrantPageLimits, AServerThatAlwaysHasMoreIsReadUpToThePageLimit)
{
    // The last page the client reads may still end the list; one that announces more is refused.
    for (const bool endless : {false, true}) {
        auto pages = std::make_shared<GeneratedGrantPages>();
        // Counting starts at 0, so index 9,999 is the ten-thousandth page. In the first run it
        // says there is no more; in the endless run it announces another.
        pages->page = [endless](int index) { return grantPage(index, endless || index < 9'999); };
        EXPECT_EQ(failureOf(readPages(fetchOf(pages))),
                  endless ? QStringLiteral("Paginated response exceeded the page limit") : QString());
        // The endless run also stops at 10,000: the client refuses on the strength of hasMore and
        // does not fetch one page more to find out.
        EXPECT_EQ(pages->served, 10'000);
    }
}

}  // namespace
}  // namespace quorvane::test
