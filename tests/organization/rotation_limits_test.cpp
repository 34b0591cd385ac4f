// Rotation request limits and the size rules of a pass, on the user's own personal-sharing
// workspace with the real security library: every signature is a real "remote_sign" of this
// device, measured and never posted.

#include "tests/organization/workspace_fixture.h"

#include "app/organization/connection/signed_actions.h"
#include "app/organization/rotation/rotation_batches.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/rotation_limits.h"

#include <functional>

namespace quorvane::test {
namespace {

using namespace OrganizationRotation;

// Measures signed rotation requests against the limits a server announces, and checks what is
// dropped, paused or kept when a request is too large. A RotationPass built in memory becomes
// request data through rotationData, which fitRotationRequest signs and shortens until it fits.
// probeRotationSizes instead signs each write alone and caches its size in the job, where
// composeRotationBatch reads it to choose a batch. Nearly everything shares the job in the trust
// document, so SetUp puts an empty one there. The count of remote_sign operations tells a new
// signature from a cached answer and is cleared after preparatory signing.
class RotationLimitsTest : public WorkspaceTest {
public:
    void SetUp() override
    {
        WorkspaceTest::SetUp();
        run(OrganizationTrust::loadTrust(connections(), workspace));
        // job() dereferences what it finds in the slot, so a job has to be there before any test
        // calls it.
        workspace->trust->insert(kRotation, JsonObject{{"source", JsonObject()}, {"completed", JsonObject()}});
        // Operations recorded during the setup are dropped, so that opsNamed counts only what the
        // test itself causes.
        nativeOps.clear();
    }

    JsonObject device() { return sync().state()->value("device").toObject(); }
    // This is a reference into the trust document: a change made through it is what the rotation
    // functions read next. It must not be called while the slot is empty.
    JsonObject& job() { return *rotationJob(*workspace); }
    // The previous hash stays the same for any revision, so two bases differ in their
    // authorityRevision alone.
    JsonObject base(qint64 revision = 3) { return {{"authorityRevision", revision}, {"authorityPrevious", QString(43, QLatin1Char('h'))}}; }

    // The whole document is replaced, so a limit left out here counts as not announced, even if an
    // earlier call gave one.
    void announce(const JsonObject& limits) { workspace->setAuthorization(std::make_shared<JsonObject>(limits)); }

    // A write of `id` under `parent` whose ciphertext is `size` characters long.
    JsonObject write(const QString& id, int size = 200, const QString& parent = {})
    {
        // An empty parent is written as null, not as an empty text, and puts the item at the root,
        // in a key family of its own.
        return {{"id", id},
                {"scopeId", workspace->organizationId},
                {"kind", "record"},
                {"parentId", parent.isEmpty() ? JsonValue() : JsonValue(parent)},
                {"restricted", false},
                {"deleted", false},
                {"baseRevision", 1},
                {"epoch", 2},
                {"ciphertext", QString(size, QLatin1Char('c'))}};
    }

    // A pass of the given writes, each with one grant ("grant-" + id) and a custody transfer.
    RotationPass pass(const JsonArray& writes)
    {
        // Each write gets exactly one entry in each of the three maps, under its own id or its
        // grant's id. A test can therefore tell from the keys that are left whether a dropped
        // write took its entries along.
        RotationPass result;
        result.writes = writes;
        for (const JsonValue& w : writes) {
            const QString id = w["id"].toText();
            result.custodyTransfers.insert(id, "recovery-" + id);
            result.envelopes.insert("grant-" + id, "offer-" + id);
            result.grantRecipients.insert("grant-" + id, JsonObject{{"recipientId", "someone"}, {"resourceId", id},
                                                                    {"rights", JsonArray{"read"}}});
        }
        return result;
    }

    // The base is fixed at revision 3 and the job is read at the time of the call, so the same
    // pass gives equal data again and can be compared with what was signed.
    JsonObject data(const RotationPass& p) { return rotationData(*workspace, base(), p, job()); }

    // The signed size of one write alone.
    qint64 signedSize(const JsonObject& w)
    {
        // With one write there is nothing to drop, so the request comes back signed even if it is
        // too large, and the size does not depend on the limits in force.
        return rotationRequestBytes(run(fitRotationRequest(connections(), workspace, device(), data(pass({w}))))
                                        .signedRequest);
    }

    // Asks the server what reached it. The expected 0 shows that measuring and signing alone send
    // no rotation.
    int rotatePosts() const { return server->inspect().count("POST", "/v1/keys/rotate"); }
};

TEST_F(RotationLimitsTest, LimitsFollowTheAnnouncementsWithinTheirBounds)
{
    struct Case {
        const char* name;
        std::optional<JsonObject> document;
        qint64 request;
        qint64 statement;
    };
    // A request limit is the announcement less 4,096 bytes, but at least 512: 65,536 gives 61,440,
    // 4,608 gives exactly 512, and 1,024 is raised to 512. An announcement above 64 MiB,
    // 67,108,864 bytes, is cut to that first, which leaves 67,104,768.
    const Case cases[] = {
        {"no document", std::nullopt, 8'384'512, 8'388'608},
        {"nothing announced", JsonObject(), 8'384'512, 8'388'608},
        {"below the smallest announcement", JsonObject{{"maxRequestBytes", 1023}, {"maxAuthorityStatementBytes", 1023}},
         8'384'512, 8'388'608},
        {"the smallest announcement", JsonObject{{"maxRequestBytes", 1024}, {"maxAuthorityStatementBytes", 1024}}, 512,
         1024},
        {"the margin down to the floor", JsonObject{{"maxRequestBytes", 4608}}, 512, 8'388'608},
        {"one above the floor", JsonObject{{"maxRequestBytes", 4609}}, 513, 8'388'608},
        {"above the ceilings",
         JsonObject{{"maxRequestBytes", 100'000'000}, {"maxAuthorityStatementBytes", 9'000'000}}, 67'104'768,
         8'388'608},
        {"a smaller server", JsonObject{{"maxRequestBytes", 65'536}, {"maxAuthorityStatementBytes", 32'768}}, 61'440,
         32'768},
        {"not integers",
         JsonObject{{"maxRequestBytes", "65536"}, {"maxAuthorityStatementBytes", 2048.5}}, 8'384'512, 8'388'608},
        {"a boolean", JsonObject{{"maxRequestBytes", true}, {"maxAuthorityStatementBytes", nullptr}}, 8'384'512,
         8'388'608},
    };
    // The statement limit has no margin: 32,768 stays as it is, and 9,000,000 is cut to 8,388,608.
    // A value below 1,024 or one that is not an integer, such as a text, 2048.5 or true, counts as
    // not announced and gives the default.
    for (const Case& c : cases) {
        // A null pointer means that there is no authorization document at all. It is tested apart
        // from an empty document, and both must lead to the defaults.
        workspace->setAuthorization(c.document ? std::make_shared<JsonObject>(*c.document) : nullptr);
        EXPECT_EQ(rotationRequestLimit(*workspace), c.request) << c.name;
        EXPECT_EQ(rotationStatementLimit(*workspace), c.statement) << c.name;
    }
}

TEST_F(RotationLimitsTest, SizesCountUtf8BytesAndBothBoundsAreInclusive)
{
    const JsonObject reply{{"signed", QStringLiteral("é€x")}, {"note", QStringLiteral("ü")}};
    // In UTF-8 "é" takes 2 bytes, "€" 3 and "x" 1, so three characters count as 6.
    EXPECT_EQ(rotationStatementBytes(reply), 6);
    EXPECT_EQ(rotationRequestBytes(reply), jsonEncode(reply).toUtf8().size());
    // The whole encoded object counts: 6 bytes of statement and 2 of note, plus 23 for the keys,
    // quotes, colons, comma and braces.
    EXPECT_EQ(rotationRequestBytes(reply), 31);

    // A request limit of exactly the request's size, and a statement limit of the statement's.
    JsonObject sized{{"signed", QString(1024, QLatin1Char('s'))}, {"pad", QString()}};
    // The key and quotes of the empty pad are already in the measured size, and each "p" adds one
    // byte, so the request ends at exactly 1,536.
    const qint64 padding = 1024 + 512 - rotationRequestBytes(sized);
    sized.insert("pad", QString(padding, QLatin1Char('p')));
    ASSERT_EQ(rotationRequestBytes(sized), 1536);
    // After the margin of 4,096 the limit is 1,536, the size of the request. With one byte less
    // announced, the same request no longer fits.
    announce({{"maxRequestBytes", 1536 + 4096}, {"maxAuthorityStatementBytes", 1024}});
    EXPECT_TRUE(rotationRequestFits(*workspace, sized));
    announce({{"maxRequestBytes", 1535 + 4096}, {"maxAuthorityStatementBytes", 1024}});
    EXPECT_FALSE(rotationRequestFits(*workspace, sized));
    // One byte moves from the pad to the statement. The request stays at 1,536 and still passes,
    // so only the statement, now 1,025 against 1,024, can be the reason for the refusal.
    sized.insert("signed", QString(1025, QLatin1Char('s')));
    sized.insert("pad", QString(padding - 1, QLatin1Char('p')));
    announce({{"maxRequestBytes", 1536 + 4096}, {"maxAuthorityStatementBytes", 1024}});
    EXPECT_FALSE(rotationRequestFits(*workspace, sized));

    // The statement is measured only once the request passes.
    const JsonObject unsigned_{{"signed", 5}, {"pad", QString(2000, QLatin1Char('p'))}};
    // The limit is still 1,536 and the pad alone has 2,000 characters, so the answer is false
    // before the number in "signed" is read. Without announced limits the request passes, and
    // reading the statement then throws.
    EXPECT_FALSE(rotationRequestFits(*workspace, unsigned_));
    announce({});
    EXPECT_THROW(rotationRequestFits(*workspace, unsigned_), TypeError);
}

TEST_F(RotationLimitsTest, FittingDropsWritesFromTheEndWithWhatBelongsToThem)
{
    const JsonObject a = write("a", 3000);
    const JsonObject b = write("b", 3000);
    const JsonObject c = write("c", 3000);
    // The limits below are exact to the byte, so they rest on "a" coming to this same size when it
    // is signed again.
    const qint64 one = signedSize(a);
    // Exactly one write fits, at the limit itself.
    announce({{"maxRequestBytes", one + 4096}});
    // signedSize has just made a signature of its own, which must not be counted with those of the
    // fitting.
    nativeOps.clear();

    // The signature covers the data, so after each dropped write the shorter request has to be
    // signed anew before it can be measured: first a, b and c, then a and b, then a alone.
    const RotationRequest fitted = run(fitRotationRequest(connections(), workspace, device(), data(pass({a, b, c}))));
    EXPECT_EQ(opsNamed("remote_sign"), 3) << "signed with three, two and one write";
    EXPECT_TRUE(rotationRequestFits(*workspace, fitted.signedRequest));
    EXPECT_EQ(fitted.data.value("resources"), JsonValue(JsonArray{a}));
    EXPECT_EQ(fitted.data.value("custodyTransfers"), JsonValue(JsonObject{{"a", "recovery-a"}}));
    EXPECT_EQ(fitted.data.value("envelopes"), JsonValue(JsonObject{{"grant-a", "offer-a"}}));
    EXPECT_EQ(fitted.data.value("grantRecipients").toObject().keys(), QList<QString>{"grant-a"});
    // The signature covers exactly the returned data.
    const JsonObject claims = OrganizationSharing::payload(fitted.signedRequest.value("signed").toText());
    EXPECT_EQ(claims.value("op"), JsonValue("keys.rotate"));
    EXPECT_EQ(claims.value("data"), JsonValue(fitted.data));

    // A single write that does not fit comes back signed once, as it is.
    announce({{"maxRequestBytes", one - 1 + 4096}});
    nativeOps.clear();
    const RotationRequest single = run(fitRotationRequest(connections(), workspace, device(), data(pass({a}))));
    EXPECT_EQ(opsNamed("remote_sign"), 1);
    // With nothing left to drop, the result can still be above the limit. A caller has to check it
    // with rotationRequestFits before using it.
    EXPECT_FALSE(rotationRequestFits(*workspace, single.signedRequest));
    EXPECT_EQ(single.data, data(pass({a})));
    EXPECT_EQ(rotatePosts(), 0);
}

TEST_F(RotationLimitsTest, ALockWhileSigningEndsTheFitting)
{
    const JsonObject batch = data(pass({write("a"), write("b")}));
    // The lock falls while the signature is being made. The failure shows that the workspace is
    // checked again after the wait, so a signature finished under a lock is not handed on.
    onNative = [this](const QString& op) {
        if (op == "remote_sign")
            lockWorkspace();
    };
    EXPECT_EQ(failureOf(fitRotationRequest(connections(), workspace, device(), batch)),
              "Organization locked during operation");
    EXPECT_EQ(opsNamed("remote_sign"), 1);
}

TEST_F(RotationLimitsTest, MalformedDataFailsBeforeAnySignature)
{
    // One container at a time is replaced by a text while the others stay valid, so each is seen
    // to be checked for itself. The count of 0 after the loop shows that the types are read before
    // anything is signed.
    for (const char* member : {"resources", "envelopes", "grantRecipients"}) {
        JsonObject broken = data(pass({write("a")}));
        broken.insert(member, "not a container");
        EXPECT_THROW(run(fitRotationRequest(connections(), workspace, device(), broken)), TypeError) << member;
    }
    EXPECT_EQ(opsNamed("remote_sign"), 0);
}

TEST_F(RotationLimitsTest, ProbesAreSignedOnceAndMeasuredAgainOnlyWhenTheirKeyChanges)
{
    RotationPass p = pass({write("a"), write("b")});
    EXPECT_TRUE(run(probeRotationSizes(connections(), workspace, device(), base(3), p)).isEmpty());
    // Every write is probed alone, which makes one signature each. The empty list returned above
    // means that neither was too large.
    EXPECT_EQ(opsNamed("remote_sign"), 2);
    const JsonObject cache = job().value("requestSizeCache").toObject();
    ASSERT_EQ(cache.keys(), (QList<QString>{"a", "b"}));
    for (const QString id : {"a", "b"}) {
        const JsonValue entry = cache.value(id);
        // The probe is built again from the same pass, job and write. The cached key must follow
        // from this data alone, because that is how a later run knows, without signing, that an
        // entry still holds.
        const JsonObject probe = rotationProbeData(*workspace, base(3), p, job(), p.writes[id == "a" ? 0 : 1].toObject());
        EXPECT_EQ(entry["key"], JsonValue(rotationProbeKey(probe))) << id.toStdString();
        // The probe carries the widest authority fields and the item's own grant only.
        EXPECT_EQ(probe.value("authorityRevision"), JsonValue(std::numeric_limits<qint64>::max()));
        // Both authority fields are fixed fillers, the revision being the largest qint64 with its
        // 19 digits. A real request is therefore no longer than its probe on their account, and
        // moving from base 3 to base 9 leaves the probe and its key as they were.
        EXPECT_EQ(probe.value("authorityPrevious"), JsonValue(QString(43, QLatin1Char('a'))));
        EXPECT_EQ(probe.value("envelopes").toObject().keys(), QList<QString>{"grant-" + id});
        // The request encloses the statement, so it has to be the larger of the two.
        EXPECT_GT(entry["bytes"].toInteger(), entry["statementBytes"].toInteger()) << id.toStdString();
    }

    // The journal moving on changes no key: nothing is signed again.
    nativeOps.clear();
    run(probeRotationSizes(connections(), workspace, device(), base(9), p));
    EXPECT_EQ(opsNamed("remote_sign"), 0);
    EXPECT_EQ(job().value("requestSizeCache").toObject(), cache);

    // A changed grant of "b", and an entry of "a" without its statement size, are measured again.
    p.grantRecipients.insert("grant-b", JsonObject{{"recipientId", "someone"}, {"resourceId", "b"},
                                                   {"rights", JsonArray{"read", "write"}}});
    jobMap(job(), "requestSizeCache").find("a")->toObject().remove("statementBytes");
    run(probeRotationSizes(connections(), workspace, device(), base(9), p));
    EXPECT_EQ(opsNamed("remote_sign"), 2);
    // The new right of "b" gives it a new key. "a" was measured again under its old key, because
    // only a size was missing from its entry and its probe was the same.
    EXPECT_NE(job().value("requestSizeCache")["b"]["key"], cache.value("b")["key"]);
    EXPECT_EQ(job().value("requestSizeCache")["a"]["key"], cache.value("a")["key"]);
    EXPECT_EQ(rotatePosts(), 0);
}

TEST_F(RotationLimitsTest, TheRunsProbeKeyMemoAnswersOnlyAnUnchangedProbe)
{
    const RotationPass p = pass({write("a"), write("b")});
    const auto probeOf = [&](const RotationPass& of, const JsonObject& w) {
        return rotationProbeData(*workspace, base(3), of, job(), w);
    };
    struct Case {
        const char* name;
        // Receives the probe the memo has already seen. The first three cases ignore it and build
        // a probe from changed input; the last one edits the copy it is given.
        std::function<JsonObject(JsonObject)> change;
    };
    const Case cases[] = {
        {"the write's ciphertext",
         [&](JsonObject) { return probeOf(p, write("a", 201)); }},
        {"a right of the item's grant",
         [&](JsonObject) {
             RotationPass changed = p;
             changed.grantRecipients.insert("grant-a", JsonObject{{"recipientId", "someone"}, {"resourceId", "a"},
                                                                  {"rights", JsonArray{"write"}}});
             return probeOf(changed, write("a"));
         }},
        {"the job's share",
         [&](JsonObject) {
             // The share goes into a copy, so the job in the trust document stays without one and
             // the later cases start from the same state.
             JsonObject shared = job();
             shared.insert("share", JsonObject{{"id", "share-1"}, {"resourceId", "a"}});
             return rotationProbeData(*workspace, base(3), p, shared, write("a"));
         }},
        // The memo shares the probe's storage: a change made in place must not reach it.
        {"a nested value changed in place",
         [&](JsonObject probe) {
             // The epoch of the write goes from 2 to 3. The caller's own probe has to stay as it
             // was, since its key is asked for once more at the end of the case.
             probe.find("resources")->toList()[0].toObject().insert("epoch", 3);
             return probe;
         }},
    };
    for (const Case& c : cases) {
        // Each case starts with an empty memo, so no answer can come from the case before.
        RotationProbeKeys keys;
        const JsonObject probe = probeOf(p, write("a"));
        const QString first = keys.key("a", probe);
        ASSERT_EQ(first, rotationProbeKey(probe)) << c.name;
        // The same probe built again is answered from the memo, and another item's is its own.
        EXPECT_EQ(keys.key("a", probeOf(p, write("a"))), first) << c.name;
        EXPECT_EQ(keys.key("b", probeOf(p, write("b"))), rotationProbeKey(probeOf(p, write("b")))) << c.name;
        const JsonObject changed = c.change(probe);
        // This guards the case itself: if the change left the key as it was, the next check would
        // pass even with a stale answer from the memo.
        EXPECT_NE(rotationProbeKey(changed), first) << c.name;
        EXPECT_EQ(keys.key("a", changed), rotationProbeKey(changed)) << c.name;
        // Going back to the first probe must give the first key again, although the memo has
        // answered for the changed probe of the same item in between.
        EXPECT_EQ(keys.key("a", probe), first) << c.name;
    }

    // Through the size pass: a changed grant is measured again with the memo in use.
    RotationProbeKeys keys;
    // The pass p is constant and still serves as the source of the cases above, so the grant is
    // changed in a copy.
    RotationPass measured = p;
    run(probeRotationSizes(connections(), workspace, device(), base(3), measured, &keys));
    nativeOps.clear();
    run(probeRotationSizes(connections(), workspace, device(), base(9), measured, &keys));
    EXPECT_EQ(opsNamed("remote_sign"), 0);
    measured.grantRecipients.insert("grant-b", JsonObject{{"recipientId", "someone"}, {"resourceId", "b"},
                                                          {"rights", JsonArray{"read", "write"}}});
    run(probeRotationSizes(connections(), workspace, device(), base(9), measured, &keys));
    // Only the grant of "b" has changed. "a" is answered from its cached size, which leaves one
    // signature instead of two.
    EXPECT_EQ(opsNamed("remote_sign"), 1);
    EXPECT_EQ(job().value("requestSizeCache")["b"]["key"],
              JsonValue(rotationProbeKey(probeOf(measured, measured.writes[1].toObject()))));
}

TEST_F(RotationLimitsTest, AnOversizedItemPausesItsWholeKeyFamilyWithTheLimitSentence)
{
    // "g" holds "x" and "y"; "z" is a family of its own.
    const JsonObject view{{"g", JsonObject{{"id", "g"}, {"kind", "group"}, {"restricted", false}}},
                          {"x", write("x", 200, "g")},
                          {"y", write("y", 200, "g")},
                          {"z", write("z")}};
    RotationPass p = pass({write("x", 6000, "g"), write("y", 200, "g"), write("z")});
    // This first run fills the size cache while nothing is too large yet; the lower limit is then
    // derived from the cached size of "y".
    ASSERT_TRUE(run(probeRotationSizes(connections(), workspace, device(), base(), p)).isEmpty());
    // A server whose limit lies 1,000 bytes above the small items' probes; the cached sizes stand.
    const qint64 limit = job().value("requestSizeCache")["y"]["bytes"].toInteger() + 1000;
    announce({{"maxRequestBytes", limit + 4096}});
    nativeOps.clear();
    const QStringList oversized = run(probeRotationSizes(connections(), workspace, device(), base(), p));
    // The limits are not part of a probe's key, so a new announcement is compared with the cached
    // sizes and needs no new signature.
    EXPECT_EQ(opsNamed("remote_sign"), 0);
    ASSERT_EQ(oversized, QStringList{"x"});
    const JsonObject record = job().value("oversizedRequests")["x"].toObject();
    EXPECT_EQ(record.keys(), (QList<QString>{"encodedBytes", "limitBytes", "statementBytes", "statementLimitBytes"}));
    EXPECT_GT(record.value("encodedBytes").toInteger(), limit);
    EXPECT_EQ(record.value("limitBytes"), JsonValue(limit));
    EXPECT_EQ(record.value("statementLimitBytes"), JsonValue(8'388'608));

    // Both candidates and p are changed by the call below: the family leaves the list, and its
    // writes and grants leave the pass. "g" has no write here but is paused as well, since it
    // belongs to the same family.
    QStringList candidates{"g", "x", "y", "z"};
    const QStringList paused = pauseOversizedFamilies(*workspace, view, candidates, p, oversized);
    EXPECT_EQ(paused, (QStringList{"g", "x", "y"}));
    EXPECT_EQ(candidates, QStringList{"z"});
    EXPECT_EQ(p.writes, JsonArray{write("z")});
    EXPECT_EQ(p.envelopes.keys(), QList<QString>{"grant-z"});
    const QString sentence = QStringLiteral("A request in this key family exceeds the %1-byte server limit. No new "
                                            "member of this family was committed; increase the request limit, then "
                                            "resume.")
                                 .arg(limit);
    for (const QString id : {"g", "x", "y"})
        EXPECT_EQ(job().value("itemErrors")[id], JsonValue(sentence)) << id.toStdString();
    EXPECT_FALSE(job().value("itemErrors").toObject().contains("z"));
    EXPECT_EQ(rotatePosts(), 0);

    // A statement above the statement limit is oversized, however far its request lies below the
    // request limit.
    RotationPass again = pass({write("x", 6000, "g"), write("y", 200, "g"), write("z")});
    // The sizes of "y" are still cached after the pause. 1,000 bytes above its statement leave
    // room for the 200-character items but not for the 6,000 characters of "x".
    const qint64 statementLimit = job().value("requestSizeCache")["y"]["statementBytes"].toInteger() + 1000;
    announce({{"maxRequestBytes", 100'000'000}, {"maxAuthorityStatementBytes", statementLimit}});
    EXPECT_EQ(run(probeRotationSizes(connections(), workspace, device(), base(), again)), QStringList{"x"});
    EXPECT_EQ(job().value("oversizedRequests")["x"]["statementLimitBytes"], JsonValue(statementLimit));
    EXPECT_GT(job().value("oversizedRequests")["x"]["statementBytes"].toInteger(), statementLimit);
}

TEST_F(RotationLimitsTest, BatchesHoldAtMostTenWritesWithinTheByteBudget)
{
    struct Case {
        const char* name;
        std::vector<qint64> sizes;
        std::optional<qint64> maxRequestBytes;
        int expected;
    };
    // The sizes are added up against the smaller of 2 MiB, 2,097,152 bytes, and the request limit.
    // 1,500,000 + 600,000 is 2,100,000 and goes over; announcing 9,096 leaves 5,000 after the
    // margin, so 3,000 + 2,000 fits and 3,000 + 2,001 does not.
    const Case cases[] = {
        {"eleven small writes", std::vector<qint64>(11, 1000), std::nullopt, 10},
        {"the second passes 2 MiB although a later one is small", {1'500'000, 600'000, 10}, std::nullopt, 1},
        {"exactly 2 MiB", {1'048'576, 1'048'576, 10}, std::nullopt, 2},
        {"a smaller request limit", {3000, 2000, 10}, 9096, 2},
        {"a smaller request limit, passed", {3000, 2001, 10}, 9096, 1},
        {"a first write above 2 MiB within the limit", {3'000'000, 10}, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        announce(c.maxRequestBytes ? JsonObject{{"maxRequestBytes", *c.maxRequestBytes}} : JsonObject());
        JsonArray writes;
        JsonObject cache;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const QString id = QStringLiteral("w%1").arg(i);
            writes.append(write(id));
            // The sizes are put into the cache by hand, so the real length of these short writes
            // has no part in the result and nothing needs to be signed.
            cache.insert(id, JsonObject{{"key", "k"}, {"bytes", c.sizes[i]}, {"statementBytes", 1}});
        }
        job().insert("requestSizeCache", cache);
        const RotationPass batch = composeRotationBatch(*workspace, pass(writes));
        ASSERT_EQ(batch.writes.size(), c.expected) << c.name;
        // A batch is the unbroken start of the pass: it ends at the first write that does not fit
        // and does not reach for a smaller one behind it. The first write is taken even above 2
        // MiB, or such an item could never form a batch.
        EXPECT_EQ(batch.writes, writes.mid(0, c.expected)) << c.name;
        EXPECT_EQ(batch.custodyTransfers.size(), c.expected) << c.name;
        EXPECT_EQ(batch.envelopes.size(), c.expected) << c.name;
        EXPECT_EQ(batch.grantRecipients.size(), c.expected) << c.name;
    }
}

TEST_F(RotationLimitsTest, AFittingBatchBecomesThePendingBatchAndIsSaved)
{
    // These are the traces of an earlier pause of "a", which have to go once "a" is in a signed
    // batch. "z" is not in the batch, so its error must stay.
    jobMap(job(), "oversizedRequests").insert("a", JsonObject{{"encodedBytes", 1}, {"limitBytes", 1}});
    jobMap(job(), "itemErrors").insert("a", "an earlier pause");
    jobMap(job(), "itemErrors").insert("z", "another family");
    const RotationPass batch = pass({write("a"), write("b")});
    const QStringList paused =
        run(signRotationBatch(connections(), workspace, device(), base(), batch, JsonObject(), {"a", "b"}));
    EXPECT_TRUE(paused.isEmpty());
    const JsonObject pending = job().value("pending").toObject();
    EXPECT_EQ(pending.keys(), (QList<QString>{"signed", "writes", "certificate"}));
    EXPECT_EQ(pending.value("writes"), JsonValue(batch.writes));
    EXPECT_EQ(pending.value("certificate"), device().value("certificate"));
    // The signed claims are compared with the batch's data, so the writes recorded beside the
    // signature are the ones it covers.
    EXPECT_EQ(OrganizationSharing::payload(pending.value("signed")["signed"].toText()).value("data"),
              JsonValue(data(batch)));
    EXPECT_FALSE(job().value("oversizedRequests").toObject().contains("a"));
    EXPECT_EQ(job().value("itemErrors").toObject(), (JsonObject{{"z", "another family"}}));
    // Read back from the stored trust document, this shows that the pending batch was already
    // saved when the call returned, before anything was posted.
    EXPECT_EQ(OrganizationTrust::unpackTrust(storedTrustPlaintext()).value(kRotation)["pending"], JsonValue(pending));
    EXPECT_EQ(rotatePosts(), 0);
}

TEST_F(RotationLimitsTest, ABatchOfOneThatCannotFitPausesItsFamilyWithTheRequestSentence)
{
    const JsonObject view{{"g", JsonObject{{"id", "g"}, {"kind", "group"}}}, {"x", write("x", 200, "g")},
                          {"y", write("y", 200, "g")}, {"z", write("z")}};
    announce({{"maxRequestBytes", 1024}});  // 512 bytes: no signed request fits
    // The batch is already down to one write, so nothing can be dropped and the family is paused.
    // "g" belongs to it too but is not among the candidates passed in, so it is not in the result;
    // "z" is a candidate of another family.
    const QStringList paused = run(signRotationBatch(connections(), workspace, device(), base(),
                                                     pass({write("x", 200, "g")}), view, {"x", "y", "z"}));
    EXPECT_EQ(paused, (QStringList{"x", "y"}));
    EXPECT_FALSE(job().contains("pending"));
    const JsonObject record = job().value("oversizedRequests")["x"].toObject();
    // A record made here holds the request sizes only, unlike one from the size probes, which also
    // has the two statement members.
    EXPECT_EQ(record.keys(), (QList<QString>{"encodedBytes", "limitBytes"}));
    EXPECT_EQ(record.value("limitBytes"), JsonValue(512));
    const QString sentence =
        QStringLiteral("Rotation request for item x requires %1 bytes, above the 512-byte request limit. Ask the server "
                       "administrator to review server/client request-size configuration and then resume. Generated "
                       "keys and the original content are retained.")
            .arg(record.value("encodedBytes").toInteger());
    EXPECT_EQ(job().value("itemErrors")["x"], JsonValue(sentence));
    EXPECT_EQ(job().value("itemErrors")["y"], JsonValue(sentence));
    EXPECT_FALSE(job().value("itemErrors").toObject().contains("z"));
    // The pause has to be saved like a pending batch, so that the reason given to the user is
    // still there after a restart.
    EXPECT_EQ(OrganizationTrust::unpackTrust(storedTrustPlaintext()).value(kRotation)["itemErrors"],
              job().value("itemErrors"));
    EXPECT_EQ(rotatePosts(), 0);
}

}  // namespace
}  // namespace quorvane::test
