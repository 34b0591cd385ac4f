// Fragmented GET answers, joined by the request road over real TLS: every fault of the server's
// fragmenter gives its sentence, a changed answer restarts at most twice, and continuations go
// with the connection's session.

#include "tests/sync/server_road_fixture.h"

#include "app/sync/response_transport.h"
#include "base/errors.h"

#include <QCryptographicHash>

namespace quorvane::test {
namespace {


// Reads one identity through a signed-in connection while rules on the test server cut the answer
// into pieces, edit single pieces, refuse continuations or hold them at a gate. The fixture turns
// a whole read into one string, empty for a correctly joined answer and otherwise the failure
// sentence, and counts first reads and continuations from the server's request log. Loops clear
// the rules after each row, so that no row meets those of the one before. The last test calls the
// joiner directly, with hand-made first pieces and a continuation that throws.
const zrtest::FaultMatch kIdentityRead = match("GET", "/v1/identities/.*");
const zrtest::FaultMatch kContinuation = match("GET", "/v1/identities/.*", "responseOffset=");

JsonObject fragmentOf(const JsonObject& answer)
{
    return answer.value(QStringLiteral("responseFragment")).toObject();
}

void setFragment(JsonObject& answer, const QString& key, const JsonValue& value)
{
    JsonObject fragment = fragmentOf(answer);
    fragment.insert(key, value);
    answer.insert(QStringLiteral("responseFragment"), fragment);
}

QByteArray dataOf(const JsonObject& answer)
{
    return QByteArray::fromBase64(fragmentOf(answer).value(QStringLiteral("data")).toText().toLatin1());
}

class FragmentsTest : public ServerRoadTest {
protected:
    void SetUp() override
    {
        ServerRoadTest::SetUp();
        createIdentity();
        signIn();
    }

    // Empty when the read succeeded, else the failure's sentence. The identityId check catches an
    // answer that was joined and parsed without complaint but is not this identity's.
    QString readIdentity()
    {
        Outcome<JsonObject> outcome = QCoro::waitFor(settle(sync().request(QStringLiteral("GET"), identityPath())));
        if (!outcome.failure && outcome.value->value(QStringLiteral("identityId")) != JsonValue(identityId()))
            return QStringLiteral("joined answer differs");
        return failureOfSettled(outcome);
    }

    int continuations() const { return countReads(true); }
    int firstReads() const { return countReads(false); }

    // Counts from the server's log, so a refused request counts as well as an answered one. The
    // log grows through the whole test, which is why a loop must compare with an earlier count.
    int countReads(bool continuation) const
    {
        int count = 0;
        for (const auto& logged : server->inspect().requests()) {
            if (logged.path.rfind("/v1/identities/", 0) == 0
                && (logged.query.find("responseOffset=") != std::string::npos) == continuation)
                ++count;
        }
        return count;
    }
};

TEST_F(FragmentsTest, EachFragmentFaultGivesItsSentence)
{
    struct Case {
        const char* name;
        int pieces;
        zrtest::FragmentMutation mutate;
        QString failure;
    };
    // Limits an edit to one piece. A negative target counts from the end: -1 with three pieces
    // gives 3 - 1 = 2, the last index. Both captures are copies because the returned function is
    // called after onPiece has returned.
    const auto onPiece = [](int target, std::function<void(JsonObject&)> edit) {
        return [target, edit](int index, int count, JsonObject& answer) {
            if (index == (target < 0 ? count + target : target))
                edit(answer);
        };
    };
    // 3 MiB is 3 x 1,048,576 = 3,145,728 characters, and this text has one more. Every character
    // belongs to the base64 alphabet, so the row cannot fail for a foreign one.
    const QString tooLong(3'145'729, QLatin1Char('A'));
    // Faults in the first piece's own total or hash are called invalid; a later piece that
    // disagrees with the first is called inconsistent. A SHA-256 digest of 32 bytes makes 43
    // base64url characters without padding: 42 letters and a plus sign have the right length but a
    // wrong character, 42 characters are too few, and 43 letters A are well formed but differ from
    // the first piece's hash. The changed first byte keeps the length, so that only the hash can
    // tell. 64 pieces pass, 65 do not.
    const Case cases[] = {
        {"three pieces", 3, {}, QString()},
        {"sixty-four pieces", 64, {}, QString()},
        {"totalBytes 0", 3, onPiece(0, [](JsonObject& a) { setFragment(a, QStringLiteral("totalBytes"), 0); }), QStringLiteral("Invalid response fragment")},
        {"totalBytes -1", 3, onPiece(0, [](JsonObject& a) { setFragment(a, QStringLiteral("totalBytes"), -1); }), QStringLiteral("Invalid response fragment")},
        {"totalBytes 1.5", 3, onPiece(0, [](JsonObject& a) { setFragment(a, QStringLiteral("totalBytes"), 1.5); }), QStringLiteral("Invalid response fragment")},
        {"totalBytes over 64 MiB", 3, onPiece(0, [](JsonObject& a) { setFragment(a, QStringLiteral("totalBytes"), qint64(67'108'865)); }), QStringLiteral("Invalid response fragment")},
        {"sha256 of the standard alphabet", 3, onPiece(0, [](JsonObject& a) { setFragment(a, QStringLiteral("sha256"), QString(42, QLatin1Char('A')) + QLatin1Char('+')); }), QStringLiteral("Invalid response fragment")},
        {"short sha256", 3, onPiece(0, [](JsonObject& a) { setFragment(a, QStringLiteral("sha256"), fragmentOf(a).value(QStringLiteral("sha256")).toText().left(42)); }), QStringLiteral("Invalid response fragment")},
        {"wrong offset", 3, onPiece(1, [](JsonObject& a) { setFragment(a, QStringLiteral("offset"), fragmentOf(a).value(QStringLiteral("offset")).toInteger() + 1); }), QStringLiteral("Inconsistent response fragments")},
        {"totalBytes changes", 3, onPiece(1, [](JsonObject& a) { setFragment(a, QStringLiteral("totalBytes"), fragmentOf(a).value(QStringLiteral("totalBytes")).toInteger() + 1); }), QStringLiteral("Inconsistent response fragments")},
        {"sha256 changes", 3, onPiece(1, [](JsonObject& a) { setFragment(a, QStringLiteral("sha256"), QString(43, QLatin1Char('A'))); }), QStringLiteral("Inconsistent response fragments")},
        {"a later piece without its fragment", 3, onPiece(1, [](JsonObject& a) { a.remove(QStringLiteral("responseFragment")); }), QStringLiteral("Inconsistent response fragments")},
        {"data that is not text", 3, onPiece(1, [](JsonObject& a) { setFragment(a, QStringLiteral("data"), 12); }), QStringLiteral("Inconsistent response fragments")},
        {"data that is not base64", 3, onPiece(1, [](JsonObject& a) { setFragment(a, QStringLiteral("data"), QStringLiteral("!!!!")); }), QStringLiteral("Invalid base64 data")},
        {"data too long", 3, onPiece(1, [tooLong](JsonObject& a) { setFragment(a, QStringLiteral("data"), tooLong); }), QStringLiteral("Inconsistent response fragments")},
        {"empty data", 3, onPiece(1, [](JsonObject& a) { setFragment(a, QStringLiteral("data"), QString()); }), QStringLiteral("Invalid response fragment length")},
        {"data past totalBytes", 3, onPiece(-1, [](JsonObject& a) { setFragment(a, QStringLiteral("data"), QString::fromLatin1((dataOf(a) + "xx").toBase64())); }), QStringLiteral("Invalid response fragment length")},
        {"continuation on the last piece", 3, onPiece(-1, [](JsonObject& a) { a.insert(QStringLiteral("nextResponseOffset"), 1); }), QStringLiteral("Invalid response continuation")},
        {"bytes do not hash", 3, onPiece(0, [](JsonObject& a) { QByteArray bytes = dataOf(a); bytes[0] = bytes[0] == ' ' ? '\t' : ' '; setFragment(a, QStringLiteral("data"), QString::fromLatin1(bytes.toBase64())); }), QStringLiteral("Response fragment hash mismatch")},
        {"next offset skips", 3, onPiece(0, [](JsonObject& a) { a.insert(QStringLiteral("nextResponseOffset"), a.value(QStringLiteral("nextResponseOffset")).toInteger() + 1); }), QStringLiteral("Response fragment did not advance")},
        {"sixty-five pieces", 65, {}, QStringLiteral("Response fragment count exceeds limit")},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        server->faults().on(kIdentityRead).fragment(zrtest::FragmentPlan{row.pieces, row.mutate});
        EXPECT_EQ(readIdentity(), row.failure);
        // A read that fails early asks for no further pieces, so whatever is left of this row's
        // rule must go before the next row.
        server->faults().clear();
    }
}

// Each 409 on a continuation sends the joiner back to a first read, twice at most. One refusal
// gives 2 first reads and two give 3; the third adds none and is handed to the caller, so the
// count stays min(3, 2) + 1 = 3.
TEST_F(FragmentsTest, AChangedAnswerRestartsTwiceThenTheRefusalReachesTheCaller)
{
    const JsonObject changed{{QStringLiteral("error"), QStringLiteral("response_changed")}};
    for (const int refusals : {1, 2, 3}) {
        SCOPED_TRACE(refusals);
        const int firstBefore = firstReads();
        // Every restart must get its answer in pieces again, or no continuation would follow for
        // the next refusal to hit; hence this rule has no count.
        server->faults().on(kIdentityRead).always().fragment(zrtest::FragmentPlan{3, {}});
        server->faults().on(kContinuation).times(refusals).reply(409, changed);
        EXPECT_EQ(readIdentity(), refusals < 3 ? QString() : QStringLiteral("Server request failed: response_changed (409)"));
        EXPECT_EQ(firstReads() - firstBefore, std::min(refusals, 2) + 1);
        server->faults().clear();
    }
}

// Three pieces are one first read and two continuations, so two reads make 2 x 2 = 4.
// Continuations do not use up the rule's count: it still covers the second read and is spent after
// it.
TEST_F(FragmentsTest, ACountedFragmentFaultFragmentsThatManyAnswers)
{
    server->faults().on(kIdentityRead).times(2).fragment(zrtest::FragmentPlan{3, {}});
    EXPECT_EQ(readIdentity(), QString());
    EXPECT_EQ(readIdentity(), QString());
    EXPECT_EQ(continuations(), 4);
    EXPECT_EQ(server->faults().pending(), 0);
}

TEST_F(FragmentsTest, AnAnswerFetchedWithoutAssemblyStaysInPieces)
{
    server->faults().on(kIdentityRead).fragment(zrtest::FragmentPlan{3, {}});
    RequestOptions pieces;
    pieces.assemble = false;
    const JsonObject first = run(sync().request(QStringLiteral("GET"), identityPath(), pieces));
    EXPECT_TRUE(first.contains(QStringLiteral("responseFragment")));
    EXPECT_EQ(continuations(), 0);
}

// The session runs out while the first continuation is held at the server. Three pieces need two
// continuations, and the refused one asked again makes 3; a single refresh serves all that
// follows.
TEST_F(FragmentsTest, AContinuationAfterTheSessionExpiredRefreshesAndGoesOn)
{
    server->faults().on(kIdentityRead).fragment(zrtest::FragmentPlan{3, {}});
    const std::shared_ptr<zrtest::Gate> gate = server->faults().on(kContinuation).hold();
    // The fixture is passed as an argument, not captured: the lambda object is gone at the end of
    // this statement while the coroutine is still suspended, and only the parameters live on in
    // its frame.
    QCoro::Task<QString> pending = [](FragmentsTest* test) -> QCoro::Task<QString> {
        Outcome<JsonObject> outcome = co_await settle(test->sync().request(QStringLiteral("GET"), test->identityPath()));
        co_return failureOfSettled(outcome);
    }(this);
    // Once the continuation is at the gate, the first piece has been answered under the old
    // session. Expiring earlier could hit the first read instead.
    waitUntil([&] { return gate->arrived(); });
    server->seed().expireSessions(identityId());
    gate->release();
    EXPECT_EQ(QCoro::waitFor(std::move(pending)), QString());
    EXPECT_EQ(server->inspect().count("POST", "/auth/refresh"), 1);
    // The refused continuation was asked again once, with the new session.
    EXPECT_EQ(continuations(), 3);
}

TEST_F(FragmentsTest, ALockWhileAContinuationIsOnItsWayStopsTheJoin)
{
    struct Case {
        const char* name;
        bool unlockAgain;
        QString failure;
    };
    const Case cases[] = {
        {"vault stays locked", false, QStringLiteral("Unlock a real identity first")},
        {"connection reloaded", true, QStringLiteral("Authentication cancelled by lock")},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        server->faults().on(kIdentityRead).fragment(zrtest::FragmentPlan{3, {}});
        const std::shared_ptr<zrtest::Gate> gate = server->faults().on(kContinuation).hold();
        QCoro::Task<Outcome<JsonObject>> pending = settle(sync().request(QStringLiteral("GET"), identityPath()));
        waitUntil([&] { return gate->arrived(); });
        if (row.unlockAgain) {
            // The connection is told of a lock and loaded again while the store itself stays
            // unlocked. The held continuation began before that, so it must fail even though the
            // connection is loaded by now.
            sync().locked();
            run(sync().load());
        } else {
            run(store->lock());
        }
        gate->release();
        Outcome<JsonObject> outcome = QCoro::waitFor(std::move(pending));
        EXPECT_EQ(failureOfSettled(outcome), row.failure);
        server->faults().clear();
        // Only the row that locked the store has to unlock it; the reload below then serves both
        // rows.
        if (!row.unlockAgain)
            run(store->unlock(kPassword));
        run(sync().load());
    }
}

// A single-fragment answer of `bytes` announced as `totalBytes`, with the right hash.
JsonObject fragmentAnswer(const QByteArray& bytes, qint64 totalBytes, std::optional<qint64> next = std::nullopt)
{
    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    JsonObject answer{{QStringLiteral("responseFragment"),
                       JsonObject{{QStringLiteral("offset"), 0},
                                  {QStringLiteral("totalBytes"), totalBytes},
                                  {QStringLiteral("sha256"), QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding
                                                                                                 | QByteArray::OmitTrailingEquals))},
                                  {QStringLiteral("data"), QString::fromLatin1(bytes.toBase64())}}}};
    if (next)
        answer.insert(QStringLiteral("nextResponseOffset"), *next);
    return answer;
}

// Stands where the joiner fetches the next piece and fails with the query it was asked for, so a
// row can check that the joiner went on, and with which offset and hash.
QCoro::Task<JsonObject> refuseContinuation(QString path)
{
    throw StateError(QStringLiteral("continuation asked: ") + path.section(QLatin1Char('?'), 1));
    // Never reached, but a co_return makes this function a coroutine: the exception then comes out
    // when the task is awaited and not at the call.
    co_return JsonObject();
}

TEST(AssembleResponse, BoundariesAndShapesOfAJoinedAnswer)
{
    struct Case {
        const char* name;
        JsonObject first;
        QString failure;
        std::optional<JsonObject> joined;
    };
    const JsonObject unfragmented{{QStringLiteral("a"), 1}, {QStringLiteral("nextResponseOffset"), 5}};
    // 64 MiB is 64 x 1,048,576 = 67,108,864 bytes: that total is accepted, and one more is refused
    // before a continuation is asked for. The array text is 5 bytes long, so a single piece holds
    // it whole.
    const Case cases[] = {
        {"an unfragmented answer is left as it is, continuation offset and all", unfragmented, QString(), unfragmented},
        {"a joined array comes back under items", fragmentAnswer("[1,2]", 5), QString(),
         JsonObject{{QStringLiteral("items"), JsonArray{1, 2}}}},
        // 64 MiB is announced within bounds: the joiner goes on to fetch the rest.
        {"exactly 64 MiB announced", fragmentAnswer("[", 67'108'864, 1),
         QStringLiteral("continuation asked: responseOffset=1&responseHash=") + fragmentOf(fragmentAnswer("[", 1)).value(QStringLiteral("sha256")).toText(),
         {}},
        {"a fragment that is not a map", JsonObject{{QStringLiteral("responseFragment"), 5}}, QStringLiteral("Invalid response fragment"), {}},
        {"one byte more announced", fragmentAnswer("[", 67'108'865, 1), QStringLiteral("Invalid response fragment"), {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Outcome<JsonObject> outcome =
            QCoro::waitFor(settle(assembleResponse(row.first, QStringLiteral("/v1/x"), &refuseContinuation, &responseChanged)));
        EXPECT_EQ(failureOfSettled(outcome), row.failure);
        if (row.joined) {
            ASSERT_TRUE(outcome.value);
            EXPECT_EQ(*outcome.value, *row.joined);
        }
    }
}

}  // namespace
}  // namespace quorvane::test
