// TLS trust, routing, the Date header and the transport faults, seen from a Qt client.

#include "tests/server_test/server_fixture.h"

#include <functional>

namespace zrtest {
namespace {

using quorvane::JsonObject;
using quorvane::JsonValue;

// Adds nothing to the fixture; it gives these tests their own suite name. They share the inherited
// server and client, and a fault or clock change armed on the server shows up in what the client
// receives next.
class TransportTest : public ServerFixture {};

TEST_F(TransportTest, TrustsOnlyThePerRunAuthority)
{
    const HttpResult trusted = client->get(QStringLiteral("/v1/info"));
    EXPECT_EQ(trusted.error, QNetworkReply::NoError) << trusted.errorText.toStdString();
    EXPECT_EQ(trusted.status, 200);

    // Another run's authority does not vouch for this server.
    TestServer other;
    other.start();
    // Right address, wrong authority: the origin is the fixture's server, which has just answered
    // 200, so the failure comes from the certificate check. Status 0 means no HTTP answer was
    // received.
    HttpsClient stranger(server->origin(), other.caPem());
    EXPECT_EQ(stranger.get(QStringLiteral("/v1/info")).status, 0);

    // A server whose chain leads to an unpublished authority is refused with its own PEM.
    ServerOptions options;
    options.untrustedCertificate = true;
    TestServer untrusted(options);
    untrusted.start();
    HttpsClient refused(untrusted.origin(), untrusted.caPem());
    const HttpResult result = refused.get(QStringLiteral("/v1/info"));
    EXPECT_EQ(result.status, 0);
    // Status 0 alone would also fit a connection that never opened, so the error code pins the
    // failure to the TLS handshake.
    EXPECT_EQ(result.error, QNetworkReply::SslHandshakeFailedError);
}

TEST_F(TransportTest, InformationDescribesTheServer)
{
    const JsonObject info = client->get(QStringLiteral("/v1/info")).json().toObject();
    EXPECT_EQ(info.value(QStringLiteral("origin")).toText(), server->origin());
    EXPECT_EQ(info.value(QStringLiteral("apiVersion")).toInteger(), 1);
    EXPECT_EQ(info.value(QStringLiteral("authentication")).toText(), QStringLiteral("zr-jws-1"));
    EXPECT_TRUE(info.value(QStringLiteral("personalVaults")).toBool());
    EXPECT_EQ(info.value(QStringLiteral("organizationUnlock"))[QStringLiteral("version")].toInteger(), 1);
    EXPECT_FALSE(info.value(QStringLiteral("setupRequired")).toBool());

    ServerOptions fresh;
    fresh.setup = SetupState::FreshToken;
    fresh.personalVaults = false;
    // The restart flips both setupRequired and personalVaults against the values just checked,
    // which proves the answer follows the options and is not constant. The same client pointer is
    // used afterwards, so it must reach the new server.
    start(fresh);
    const JsonObject freshInfo = client->get(QStringLiteral("/v1/info")).json().toObject();
    EXPECT_TRUE(freshInfo.value(QStringLiteral("setupRequired")).toBool());
    EXPECT_FALSE(freshInfo.value(QStringLiteral("personalVaults")).toBool());
}

TEST_F(TransportTest, UnknownPathsAnswerJsonNotFound)
{
    // The last path extends a real route, so a router that matched by prefix would answer it with
    // 200 and fail here.
    for (const QString& path : {QStringLiteral("/"), QStringLiteral("/v1/nothing"), QStringLiteral("/v1/info/extra")}) {
        const HttpResult result = client->get(path);
        EXPECT_EQ(result.status, 404) << path.toStdString();
        EXPECT_EQ(result.errorCode(), QStringLiteral("not_found")) << path.toStdString();
        EXPECT_FALSE(result.header("Date").isEmpty());
    }
    // The method is part of the route: a known path with the wrong method gives 404, not 405.
    EXPECT_EQ(client->post(QStringLiteral("/v1/info"), JsonObject{}).status, 404);
}

TEST_F(TransportTest, DateHeaderFollowsTheServerClockAndItsSkew)
{
    // Date has whole-second resolution, so the test brackets it between a reading before the
    // request and one after it, which tolerates a second ticking over in between.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const qint64 honest = dateSeconds(client->get(QStringLiteral("/v1/info")));
    EXPECT_GE(honest, before);
    EXPECT_LE(honest, QDateTime::currentSecsSinceEpoch());

    server->clock().setOffset(-40);
    const qint64 behind = dateSeconds(client->get(QStringLiteral("/v1/info")));
    // The clock is read again after the reply, so a slow request only loosens this bound: answered
    // at 1000 the header says 960, and a check made at 1001 allows up to 961.
    EXPECT_LE(behind, QDateTime::currentSecsSinceEpoch() - 40);

    // A header skew moves only the header, not the clock the server judges by.
    server->clock().setOffset(0);
    server->clock().skewDateHeader(3600);
    const HttpResult skewed = client->get(QStringLiteral("/v1/info"));
    // Time passed since the first reading can only raise the header, so the old value still serves
    // as lower bound. This needs the offset back at 0; a leftover -40 could put the header below
    // it.
    EXPECT_GE(dateSeconds(skewed), before + 3600);
    // Had the skew leaked into the clock itself, now() would be an hour ahead and break this
    // bound.
    EXPECT_LE(server->clock().now(), QDateTime::currentSecsSinceEpoch());
    // RFC 1123 form, in GMT.
    EXPECT_TRUE(skewed.header("Date").endsWith(" GMT")) << skewed.header("Date").toStdString();
}

struct FaultCase {
    const char* name;
    // Deferred so that each row's fault is armed just before its own request, not when the table
    // is built.
    std::function<void(Faults&)> arm;
    int status;
    QByteArray body;  // exact bytes; empty means an empty body
};

TEST_F(TransportTest, ReplyFaultsAnswerExactlyWhatTheyPromiseOnce)
{
    // The lambdas below capture this by reference, so it must outlive the table. Only method and
    // path are filled in.
    const FaultMatch info{"GET", "/v1/info", {}, {}, {}};
    // Bodies are compared byte for byte. The last two rows go through replyRaw because their bytes
    // are the point: 0xff never occurs in valid UTF-8, and the repeated key must arrive twice.
    const std::vector<FaultCase> cases = {
        {"empty 429", [&](Faults& f) { f.on(info).emptyBody(429); }, 429, {}},
        {"empty 503", [&](Faults& f) { f.on(info).emptyBody(503); }, 503, {}},
        {"empty 200", [&](Faults& f) { f.on(info).emptyBody(200); }, 200, {}},
        {"error code", [&](Faults& f) { f.on(info).reply(500, JsonObject{{QStringLiteral("error"), QStringLiteral("x")}}); }, 500, R"({"error":"x"})"},
        {"error not text", [&](Faults& f) { f.on(info).reply(500, JsonObject{{QStringLiteral("error"), 5}}); }, 500, R"({"error":5})"},
        {"array", [&](Faults& f) { f.on(info).reply(200, quorvane::JsonArray{1, 2}); }, 200, "[1,2]"},
        {"bad UTF-8", [&](Faults& f) { f.on(info).replyRaw(200, QByteArray("{\"a\":\"\xff\"}")); }, 200, QByteArray("{\"a\":\"\xff\"}")},
        {"duplicate key", [&](Faults& f) { f.on(info).replyRaw(200, R"({"a":1,"a":2})"); }, 200, R"({"a":1,"a":2})"},
    };
    for (const FaultCase& row : cases) {
        row.arm(server->faults());
        const HttpResult faulted = client->get(QStringLiteral("/v1/info"));
        EXPECT_EQ(faulted.status, row.status) << row.name;
        EXPECT_EQ(faulted.body, row.body) << row.name;
        EXPECT_FALSE(faulted.header("Date").isEmpty()) << row.name;
        // One-shot: the next request is handled normally.
        const HttpResult normal = client->get(QStringLiteral("/v1/info"));
        EXPECT_EQ(normal.status, 200) << row.name;
        EXPECT_EQ(normal.json()[QStringLiteral("apiVersion")].toInteger(), 1) << row.name;
    }
    EXPECT_EQ(server->faults().pending(), 0);
}

TEST_F(TransportTest, FaultsMatchOnlyTheirRequestsAndCountDown)
{
    server->faults().on({"GET", "/v1/info", {}, {}, {}}).times(2).emptyBody(503);
    // Neither this request nor the POST after it matches the fault, so both get their ordinary
    // answers and the count of two stays untouched.
    EXPECT_EQ(client->get(QStringLiteral("/setup/status")).status, 200);
    EXPECT_EQ(client->post(QStringLiteral("/auth/challenge"), JsonObject{}).status, 400);
    EXPECT_EQ(client->get(QStringLiteral("/v1/info")).status, 503);
    EXPECT_EQ(client->get(QStringLiteral("/v1/info")).status, 503);
    EXPECT_EQ(client->get(QStringLiteral("/v1/info")).status, 200);

    // Without a count this fault outlasts any number of requests, so clear() is needed to get the
    // normal answer back.
    server->faults().on({"GET", "/v1/info", {}, {}, {}}).always().emptyBody(404);
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(client->get(QStringLiteral("/v1/info")).status, 404);
    server->faults().clear();
    EXPECT_EQ(client->get(QStringLiteral("/v1/info")).status, 200);
    // Faulted requests are recorded too: three around the counted fault, three under the permanent
    // one and one after clear() make 7.
    EXPECT_EQ(server->inspect().count("GET", "/v1/info"), 7);
}

TEST_F(TransportTest, AfterCommitFaultsWaitForARequestThatCommits)
{
    server->faults().on({"POST", "/auth/challenge", {}, {}, {}}).commitThenReply(503, std::nullopt);
    // Registered second yet used first: the earlier fault is passed over until a request commits,
    // so it does not block this one.
    server->faults().on({"POST", "/auth/challenge", {}, {}, {}}).emptyBody(429);
    EXPECT_EQ(client->post(QStringLiteral("/auth/challenge"), JsonObject{}).status, 429);
    // An empty object is rejected with 400 and commits nothing, so the first fault stays pending.
    EXPECT_EQ(client->post(QStringLiteral("/auth/challenge"), JsonObject{}).status, 400);
    EXPECT_EQ(server->faults().pending(), 1);
    // A complete challenge request commits, and only then is its answer replaced by a bare 503.
    const HttpResult lost = client->post(QStringLiteral("/auth/challenge"), JsonObject{
        {QStringLiteral("identityId"), seededIdentity('a')}, {QStringLiteral("deviceId"), QStringLiteral("device-1")},
        {QStringLiteral("purpose"), QStringLiteral("login")}});
    EXPECT_EQ(lost.status, 503);
    EXPECT_TRUE(lost.body.isEmpty());
    EXPECT_EQ(server->faults().pending(), 0);
}

TEST_F(TransportTest, PaddingReachesTheExactSizeAroundTheClientLimit)
{
    // 16 * 1024 * 1024 bytes, then one byte more. This client must receive both in full.
    for (const qint64 size : {qint64(16'777'216), qint64(16'777'217)}) {
        server->faults().on({"GET", "/v1/info", {}, {}, {}}).padTo(size);
        const HttpResult result = client->get(QStringLiteral("/v1/info"));
        EXPECT_EQ(result.status, 200) << result.errorText.toStdString();
        EXPECT_EQ(result.body.size(), size);
        // Still the same answer, with one more member.
        EXPECT_EQ(result.json()[QStringLiteral("origin")].toText(), server->origin());
    }
}

TEST_F(TransportTest, RedirectsAreAnsweredNotFollowed)
{
    // A client that followed the redirect would report the outcome at the target instead of the
    // 302 and its Location.
    server->faults().on({"GET", "/v1/info", {}, {}, {}}).redirect(302, QStringLiteral("https://127.0.0.1:1/elsewhere"));
    const HttpResult result = client->get(QStringLiteral("/v1/info"));
    EXPECT_EQ(result.status, 302);
    EXPECT_EQ(result.header("Location"), QByteArray("https://127.0.0.1:1/elsewhere"));
}

TEST_F(TransportTest, DroppedAnswerEndsWithoutABody)
{
    server->faults().on({"GET", "/v1/info", {}, {}, {}}).drop();
    const HttpResult dropped = client->get(QStringLiteral("/v1/info"));
    // Any network error will do; the exact code is left open. The request after it shows that the
    // server survived and the fault is spent.
    EXPECT_NE(dropped.error, QNetworkReply::NoError);
    EXPECT_TRUE(dropped.body.isEmpty());
    EXPECT_EQ(client->get(QStringLiteral("/v1/info")).status, 200);
}

TEST_F(TransportTest, HeldRequestWaitsWithoutBlockingOthers)
{
    const std::shared_ptr<Gate> gate = server->faults().on({"GET", "/v1/info", {}, {}, {}}).hold();
    QNetworkReply* held = client->begin("GET", QStringLiteral("/v1/info"), std::nullopt, {});
    // begin() returns before the answer, and the request advances only while Qt's event loop runs,
    // which qWaitFor keeps going. The steps below mean nothing unless the request is already
    // parked, hence ASSERT.
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->arrived(); }));
    EXPECT_EQ(client->get(QStringLiteral("/setup/status")).status, 200);
    // Checked after another full round trip, so the held reply had time to finish if the gate had
    // leaked.
    EXPECT_FALSE(held->isFinished());
    // Must come before finish(), since the held request gets no answer until the gate opens. It
    // then receives the normal one, not an error.
    gate->release();
    const HttpResult released = HttpsClient::finish(held);
    EXPECT_EQ(released.status, 200);
    EXPECT_EQ(released.json()[QStringLiteral("apiVersion")].toInteger(), 1);
}

}  // namespace
}  // namespace zrtest
