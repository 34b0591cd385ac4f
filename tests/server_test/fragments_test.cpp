// Fragmented GET answers: the pieces, their continuation requests and the fragment faults.

#include "tests/server_test/server_fixture.h"

#include "tests/server/server_crypto.h"

#include <QUrlQuery>

namespace zrtest {
namespace {

using quorvane::JsonObject;
using quorvane::JsonValue;

// What one walk through the continuations collected. An answer that was not fragmented is still
// kept in answers but leaves pieces at 0; sha256 holds the hash from the last piece seen.
struct Joined {
    QByteArray bytes;
    QString sha256;
    int pieces = 0;
    std::vector<JsonValue> answers;
};

class FragmentsTest : public ServerFixture {
protected:
    // Follows the continuations the way a client does and keeps every answer it saw.
    Joined join(const QString& path)
    {
        Joined joined;
        JsonObject answer = client->get(path).json().toObject();
        // Ends at an answer without a fragment, at a null next offset, or at the piece limit. The
        // answer is stored before any of these tests, so the final one is always included.
        while (true) {
            joined.answers.push_back(answer);
            if (!answer.value(QStringLiteral("responseFragment")).isObject())
                return joined;
            const JsonObject fragment = answer.value(QStringLiteral("responseFragment")).toObject();
            // Pieces must be contiguous: each starts where the bytes joined so far end, the first
            // at 0. A mismatch is reported but the walk goes on.
            EXPECT_EQ(fragment.value(QStringLiteral("offset")).toInteger(), joined.bytes.size());
            joined.sha256 = fragment.value(QStringLiteral("sha256")).toText();
            joined.bytes += QByteArray::fromBase64(fragment.value(QStringLiteral("data")).toText().toLatin1());
            ++joined.pieces;
            const JsonValue next = answer.value(QStringLiteral("nextResponseOffset"));
            // Stops after 71 pieces, so a server that keeps naming a next offset cannot hang the
            // test, while the 65-piece case below still completes.
            if (next.isNull() || joined.pieces > 70)
                return joined;
            QUrlQuery query;
            // Offset and hash are repeated as the server gave them, not computed from the joined
            // bytes, so altered values are followed too.
            query.addQueryItem(QStringLiteral("responseOffset"), QString::number(next.toInteger()));
            query.addQueryItem(QStringLiteral("responseHash"), joined.sha256);
            answer = client->get(path + QLatin1Char('?') + query.toString(QUrl::FullyEncoded)).json().toObject();
        }
    }
};

TEST_F(FragmentsTest, ThreePiecesJoinToTheAnswerTheirHashNames)
{
    // Fetched before the fault is planned, so it is the unsplit reference. It is also one of the
    // four requests counted at the end; the three pieces are the others.
    const QByteArray whole = client->get(QStringLiteral("/v1/info")).body;
    server->faults().on({"GET", "/v1/info", {}, {}, {}}).fragment({3, {}});
    const Joined joined = join(QStringLiteral("/v1/info"));
    EXPECT_EQ(joined.pieces, 3);
    EXPECT_EQ(joined.bytes, whole);
    // The hash covers the complete answer, not a single piece, so it can be checked only after
    // joining.
    EXPECT_EQ(crypto::base64Url(crypto::sha256(joined.bytes)), joined.sha256);
    for (const JsonValue& answer : joined.answers) {
        const JsonObject fragment = answer[QStringLiteral("responseFragment")].toObject();
        EXPECT_EQ(fragment.value(QStringLiteral("totalBytes")).toInteger(), whole.size());
        EXPECT_FALSE(fragment.value(QStringLiteral("data")).toText().isEmpty());
    }
    EXPECT_TRUE(joined.answers.back()[QStringLiteral("nextResponseOffset")].isNull());
    // Continuations carried the offset and hash and were served from the stored answer.
    EXPECT_EQ(server->inspect().count("GET", "/v1/info"), 4);
}

TEST_F(FragmentsTest, LargeAnswersAreSplitWhenTheServerIsToldTo)
{
    ServerOptions options;
    // The threshold reaches the server through start, so it has to be set before that call.
    options.fragmentAboveBytes = 40;
    start(options);
    const Joined joined = join(QStringLiteral("/v1/info"));
    EXPECT_GT(joined.pieces, 2);
    EXPECT_EQ(quorvane::strictJsonDecodeUtf8(joined.bytes)[QStringLiteral("origin")].toText(), server->origin());
    // The limit applies to the decoded bytes; 40 of them take 56 characters of base64 in the
    // answer.
    for (const JsonValue& answer : joined.answers) {
        EXPECT_LE(QByteArray::fromBase64(answer[QStringLiteral("responseFragment")][QStringLiteral("data")].toText().toLatin1()).size(), 40);
    }
}

TEST_F(FragmentsTest, AnUnknownContinuationAsksForARestart)
{
    // A numeric offset with an unknown hash and an offset that is no number are both expected to
    // give the same 409, telling the client to start over.
    for (const QString& query : {QStringLiteral("responseOffset=10&responseHash=nothing"),
                                 QStringLiteral("responseOffset=x&responseHash=nothing")}) {
        const HttpResult result = client->get(QStringLiteral("/v1/info?") + query);
        EXPECT_EQ(result.status, 409);
        EXPECT_EQ(result.errorCode(), QStringLiteral("response_changed"));
    }
    // A continuation refused on purpose, then served.
    server->faults().on({"GET", "/v1/info", {}, {}, {}}).fragment({2, {}});
    const JsonObject first = client->get(QStringLiteral("/v1/info")).json().toObject();
    // The query pattern restricts this fault to continuations, so a first request for the path
    // would not use it up.
    server->faults().on({"GET", "/v1/info", "responseOffset=", {}, {}}).reply(409, JsonObject{{QStringLiteral("error"), QStringLiteral("response_changed")}});
    const QString continuation = QStringLiteral("/v1/info?responseOffset=%1&responseHash=%2")
                                     .arg(first.value(QStringLiteral("nextResponseOffset")).toInteger())
                                     .arg(first.value(QStringLiteral("responseFragment"))[QStringLiteral("sha256")].toText());
    // The same continuation is sent twice: the planned 409 is spent on the first, and the second
    // shows that the stored answer outlived the refusal.
    EXPECT_EQ(client->get(continuation).status, 409);
    EXPECT_EQ(client->get(continuation).status, 200);
}

TEST_F(FragmentsTest, PlannedCorruptionsAreServedAsWritten)
{
    // mutate receives the piece's index from 0, the number of pieces and the answer to alter;
    // check then looks at what join collected.
    struct Case {
        const char* name;
        int pieces;
        FragmentMutation mutate;
        std::function<void(const Joined&)> check;
    };
    // Each check confirms that the altered value reached the client. 67'108'865 is one more than
    // 64 MiB. The offset added to the last piece makes join send one more request, so that check
    // looks only at the first two answers. The false hash has 43 characters, the length of a
    // SHA-256 in unpadded base64url; join sends it back in its continuations, and all three pieces
    // must still arrive.
    const std::vector<Case> cases = {
        {"total bytes beyond the limit", 2,
         [](int, int, JsonObject& a) { a.find(QStringLiteral("responseFragment"))->toObject().insert(QStringLiteral("totalBytes"), 67'108'865); },
         [](const Joined& j) { EXPECT_EQ(j.answers[0][QStringLiteral("responseFragment")][QStringLiteral("totalBytes")].toInteger(), 67'108'865); }},
        {"continuation on the last piece", 2,
         [](int i, int n, JsonObject& a) { if (i == n - 1) a.insert(QStringLiteral("nextResponseOffset"), 1); },
         [](const Joined& j) { EXPECT_EQ(j.answers[0][QStringLiteral("nextResponseOffset")].toInteger(), j.answers[1][QStringLiteral("responseFragment")][QStringLiteral("offset")].toInteger()); }},
        {"hash of other bytes", 3,
         [](int, int, JsonObject& a) { a.find(QStringLiteral("responseFragment"))->toObject().insert(QStringLiteral("sha256"), QString(43, QLatin1Char('A'))); },
         [](const Joined& j) { EXPECT_EQ(j.pieces, 3); EXPECT_NE(crypto::base64Url(crypto::sha256(j.bytes)), j.sha256); }},
        {"sixty-five pieces", 65, {},
         [](const Joined& j) { EXPECT_EQ(j.pieces, 65); }},
    };
    // The rows share one server, each planning its own fault just before its walk.
    for (const Case& row : cases) {
        server->faults().on({"GET", "/v1/info", {}, {}, {}}).fragment({row.pieces, row.mutate});
        const Joined joined = join(QStringLiteral("/v1/info"));
        SCOPED_TRACE(row.name);
        row.check(joined);
    }
}

}  // namespace
}  // namespace zrtest

namespace zrtest {
namespace {

class FragmentSessionTest : public ServerFixture {};

// Continuations are bound to the identity, not to the token that fetched the first piece: no token
// gives 401, another identity's token 403, an expired one session_expired, and a new session of
// the same identity succeeds.
TEST_F(FragmentSessionTest, ContinuationsGoOnlyToALiveSessionOfTheFirstPiecesIdentity)
{
    const QString ada = seededIdentity('a');
    const QString bob = seededIdentity('b');
    const QString adaToken = seededSession(ada);
    const QString bobToken = seededSession(bob);
    const QString path = QStringLiteral("/v1/identities/") + ada;
    server->faults().on({"GET", "/v1/identities/.*", {}, {}, {}}).fragment({3, {}});
    // Must be fetched while the first session is live, since the continuation built from it is
    // used in all the requests below.
    const quorvane::JsonObject first = client->get(path, adaToken).json().toObject();
    const quorvane::JsonObject fragment = first.value(QStringLiteral("responseFragment")).toObject();
    const QString next = path + QStringLiteral("?responseOffset=%1&responseHash=%2")
                                    .arg(first.value(QStringLiteral("nextResponseOffset")).toInteger())
                                    .arg(fragment.value(QStringLiteral("sha256")).toText());

    EXPECT_EQ(client->get(next).status, 401);
    EXPECT_EQ(client->get(next, bobToken).status, 403);
    // Ends the session but not the stored answer, which the renewed token can still continue.
    server->seed().expireSessions(ada);
    EXPECT_EQ(client->get(next, adaToken).errorCode(), QStringLiteral("session_expired"));
    const QString renewed = server->seed().session(ada, QStringLiteral("device-1")).accessToken;
    EXPECT_EQ(client->get(next, renewed).status, 200);
}

TEST_F(FragmentSessionTest, TheDateHeaderCanBeLeftOutOrMadeUnreadable)
{
    // Establishes that the header is there by default, so its absence below is due to the setting.
    EXPECT_FALSE(client->get(QStringLiteral("/v1/info")).header("Date").isEmpty());
    server->clock().setDateHeader(DateHeader::Missing);
    EXPECT_TRUE(client->get(QStringLiteral("/v1/info")).header("Date").isEmpty());
    server->clock().setDateHeader(DateHeader::Unparsable);
    // Unreadable differs from missing: the header must have text, yet Qt must fail to parse it as
    // an RFC 2822 date.
    const QByteArray unreadable = client->get(QStringLiteral("/v1/info")).header("Date");
    EXPECT_FALSE(unreadable.isEmpty());
    EXPECT_FALSE(QDateTime::fromString(QString::fromLatin1(unreadable), Qt::RFC2822Date).isValid());
}

}  // namespace
}  // namespace zrtest
