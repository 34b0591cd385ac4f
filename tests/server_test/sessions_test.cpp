// Bearer sessions and the paged lists: grants, the change feed and the authorization document.

#include "tests/server_test/server_fixture.h"

namespace zrtest {
namespace {

using quorvane::JsonArray;
using quorvane::JsonObject;
using quorvane::JsonValue;

// Rows are seeded straight into the server, so proofs and certificates here are plain markers and
// nothing is signed. Every test gets a server of its own, which is what lets the tests name exact
// feed cursors and counts.
class SessionsTest : public ServerFixture {
protected:
    void SetUp() override
    {
        // The base starts the server, and the clock and seed calls below go through it. The clock
        // stops before the session is seeded, so no real time runs between that moment and a
        // test's advance() calls.
        ServerFixture::SetUp();
        server->clock().freeze();  // session lifetimes are checked to the second
        me = seededIdentity('a');
        token = seededSession(me);
    }

    // Seeds one revision of a resource and returns the row as seeded. Without a scope it lands in
    // the caller's personal scope. Calling again with the same id and the next number adds a
    // revision: "item" at 1 and then at 2 leaves both readable.
    JsonObject seededResource(const QString& id, qint64 revision, const QString& scope = {})
    {
        // Id and revision are worked into ciphertext and proof so that a test can tell which
        // revision it was served: ("item", 2) carries "c-item-2" and "proof-item-2". The chained
        // arg() calls fill the lowest marker left, so an id must not contain a % marker itself.
        JsonObject resource{
            {QStringLiteral("id"), id},
            {QStringLiteral("scopeId"), scope.isEmpty() ? QStringLiteral("personal-") + me : scope},
            {QStringLiteral("kind"), QStringLiteral("record")},
            {QStringLiteral("parentId"), nullptr},
            {QStringLiteral("restricted"), false},
            {QStringLiteral("ciphertext"), QStringLiteral("c-%1-%2").arg(id).arg(revision)},
            {QStringLiteral("epoch"), 1},
            {QStringLiteral("deleted"), false},
            {QStringLiteral("revision"), revision},
            {QStringLiteral("proof"), QStringLiteral("proof-%1-%2").arg(id).arg(revision)},
            {QStringLiteral("certificate"), QStringLiteral("certificate")},
        };
        server->seed().resourceRevision(resource);
        return resource;
    }

    // `after` is the last entry already seen and is not served again: 0 reads from the start, and
    // 30 begins at entry 31.
    QString feedPath(qint64 after) const
    {
        return QStringLiteral("/v1/scopes/personal-%1/changes?after=%2&limit=25").arg(me).arg(after);
    }

    QString me;
    QString token;
};

TEST_F(SessionsTest, BearerRulesOnEveryAuthorizedRoute)
{
    // The bearer is a function, so the token is read when the request is made. The code of a 200
    // row is left empty and not compared.
    struct Case {
        const char* name;
        std::function<QString()> bearer;
        int status;
        const char* code;
    };
    // No token at all and an unknown token both give 401, yet with different codes; the status
    // alone would not tell them apart.
    const std::vector<Case> cases = {
        {"no header", [] { return QString(); }, 401, "unauthorized"},
        {"unknown token", [] { return QStringLiteral("s_unknown"); }, 401, "session_expired"},
        {"live session", [&] { return token; }, 200, ""},
    };
    for (const QString& path : {QStringLiteral("/v1/grants?limit=40"), feedPath(0),
                                QStringLiteral("/v1/identities/") + me}) {
        for (const Case& row : cases) {
            const HttpResult result = client->get(path, row.bearer());
            EXPECT_EQ(result.status, row.status) << row.name << " " << path.toStdString();
            if (row.status != 200) {
                EXPECT_EQ(result.errorCode(), QString::fromLatin1(row.code)) << row.name;
            }
        }
    }
}

// Takes one account through three ways in which a session stops working. Each later part needs a
// new session because the one before it has ended.
TEST_F(SessionsTest, SessionsEndByTimeExpiryAndSuspension)
{
    // A session lives 900 seconds: 899 on the frozen clock still passes, and one more second makes
    // 900 and ends it, so the limit itself is already outside.
    server->clock().advance(899);
    EXPECT_EQ(client->get(feedPath(0), token).status, 200);
    server->clock().advance(1);
    EXPECT_EQ(client->get(feedPath(0), token).errorCode(), QStringLiteral("session_expired"));

    const QString second = server->seed().session(me, QStringLiteral("device-1")).accessToken;
    EXPECT_EQ(server->inspect().liveSessions(me), 1);
    // Ends the second session without moving the clock, so the refusal does not depend on the 900
    // seconds.
    server->seed().expireSessions(me);
    EXPECT_EQ(client->get(feedPath(0), second).errorCode(), QStringLiteral("session_expired"));

    const QString third = server->seed().session(me, QStringLiteral("device-1")).accessToken;
    server->seed().suspend(me);
    // The third session has not expired, so the refusal comes from the account: 403 with its own
    // code instead of the 401 of an ended session.
    const HttpResult suspended = client->get(feedPath(0), third);
    EXPECT_EQ(suspended.status, 403);
    EXPECT_EQ(suspended.errorCode(), QStringLiteral("account_suspended"));
}

TEST_F(SessionsTest, GrantPagesAdvanceByIdAndShowOnlyTheCallersGrants)
{
    const QString other = seededIdentity('b');
    // Seeded out of order, so pages that come back as g-a, g-b, g-c cannot owe their order to
    // insertion.
    for (const char* id : {"g-c", "g-a", "g-e", "g-b", "g-d"}) {
        server->seed().grant(JsonObject{{QStringLiteral("id"), QString::fromLatin1(id)},
                                        {QStringLiteral("senderId"), me},
                                        {QStringLiteral("recipientId"), other}});
    }
    // The caller neither sent nor receives this grant. As text g-bb sorts between g-b and g-c, so
    // if it leaked it would open the second page.
    server->seed().grant(JsonObject{{QStringLiteral("id"), QStringLiteral("g-bb")},
                                    {QStringLiteral("senderId"), other},
                                    {QStringLiteral("recipientId"), seededIdentity('c')}});
    struct Page {
        QString after;
        QStringList ids;
        QString cursor;
        bool more;
    };
    // Five grants at two a page give 2, 2 and 1. The cursor is the id of the last item served, and
    // each page starts from the cursor before it. Asking again after g-e gives an empty page that
    // repeats g-e as its cursor, so the caller does not lose its place.
    const std::vector<Page> pages = {
        {{}, {QStringLiteral("g-a"), QStringLiteral("g-b")}, QStringLiteral("g-b"), true},
        {QStringLiteral("g-b"), {QStringLiteral("g-c"), QStringLiteral("g-d")}, QStringLiteral("g-d"), true},
        {QStringLiteral("g-d"), {QStringLiteral("g-e")}, QStringLiteral("g-e"), false},
        {QStringLiteral("g-e"), {}, QStringLiteral("g-e"), false},
    };
    for (const Page& page : pages) {
        QString path = QStringLiteral("/v1/grants?limit=2");
        if (!page.after.isEmpty())
            path += QStringLiteral("&after=") + page.after;
        const JsonObject answer = client->get(path, token).json().toObject();
        QStringList ids;
        for (const JsonValue& item : answer.value(QStringLiteral("items")).toList())
            ids.append(item[QStringLiteral("id")].toText());
        EXPECT_EQ(ids, page.ids) << page.after.toStdString();
        EXPECT_EQ(answer.value(QStringLiteral("cursor")).toText(), page.cursor) << page.after.toStdString();
        EXPECT_EQ(answer.value(QStringLiteral("hasMore")).toBool(), page.more) << page.after.toStdString();
    }
    // Limits outside the range or not numeric are refused with 400, not quietly adjusted; 101
    // falls outside while the 40 used elsewhere is taken.
    for (const QString& limit : {QStringLiteral("0"), QStringLiteral("101"), QStringLiteral("x")})
        EXPECT_EQ(client->get(QStringLiteral("/v1/grants?limit=") + limit, token).status, 400);
}

TEST_F(SessionsTest, ChangeFeedPagesOfTwentyFiveWithAMonotonicCursor)
{
    for (int index = 0; index < 30; ++index)
        seededResource(QStringLiteral("r%1").arg(index, 2, 10, QLatin1Char('0')), 1);
    // A second revision of r00 is a new entry, number 31, and leaves the first entry of r00 in
    // place.
    seededResource(QStringLiteral("r00"), 2);
    struct Page {
        qint64 after;
        qsizetype entries;
        qint64 cursor;
        bool more;
    };
    // There are 31 entries in pages of 25: after 0 come entries 1 to 25, after 25 the remaining 6
    // up to cursor 31. After 31 nothing is left and the cursor stays 31 instead of falling back to
    // 0.
    for (const Page& page : {Page{0, 25, 25, true}, Page{25, 6, 31, false}, Page{31, 0, 31, false}}) {
        const JsonObject answer = client->get(feedPath(page.after), token).json().toObject();
        EXPECT_EQ(answer.value(QStringLiteral("changes")).toList().size(), page.entries) << page.after;
        EXPECT_EQ(answer.value(QStringLiteral("cursor")).toInteger(), page.cursor) << page.after;
        EXPECT_EQ(answer.value(QStringLiteral("hasMore")).toBool(), page.more) << page.after;
    }
    // One entry per revision, each carrying the served resource as JSON text.
    const JsonArray last = client->get(feedPath(30), token).json()[QStringLiteral("changes")].toList();
    ASSERT_EQ(last.size(), 1);
    EXPECT_EQ(last[0][QStringLiteral("kind")].toText(), QStringLiteral("resource"));
    // The payload is a string inside the entry, so it needs a decode of its own. Entry 31 is the
    // second revision of r00, seeded last.
    const JsonValue payload = quorvane::strictJsonDecode(last[0][QStringLiteral("payload")].toText());
    EXPECT_EQ(payload[QStringLiteral("id")].toText(), QStringLiteral("r00"));
    EXPECT_EQ(payload[QStringLiteral("revision")].toInteger(), 2);

    const HttpResult foreign = client->get(QStringLiteral("/v1/scopes/personal-%1/changes?after=0").arg(seededIdentity('b')), token);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.errorCode(), QStringLiteral("scope_forbidden"));
}

TEST_F(SessionsTest, MutationsEditOnlyTheAnswer)
{
    for (int index = 0; index < 3; ++index)
        seededResource(QStringLiteral("m%1").arg(index), 1);
    // A cursor that goes back while more pages are promised.
    server->faults().on({"GET", "/v1/scopes/[^/]+/changes", {}, {}, {}}).mutate([](JsonObject& page) {
        page.insert(QStringLiteral("cursor"), 0);
        page.insert(QStringLiteral("hasMore"), true);
    });
    const JsonObject bent = client->get(feedPath(0), token).json().toObject();
    EXPECT_EQ(bent.value(QStringLiteral("cursor")).toInteger(), 0);
    EXPECT_TRUE(bent.value(QStringLiteral("hasMore")).toBool());
    EXPECT_EQ(bent.value(QStringLiteral("changes")).toList().size(), 3);
    // The same request again: the first one used up the fault, and the cursor is back at 3, one
    // per seeded resource.
    const JsonObject honest = client->get(feedPath(0), token).json().toObject();
    EXPECT_EQ(honest.value(QStringLiteral("cursor")).toInteger(), 3);
    EXPECT_FALSE(honest.value(QStringLiteral("hasMore")).toBool());

    // A challenge for another audience; only the answer changes, the nonce stays usable.
    server->faults().on({"POST", "/auth/challenge", {}, {}, {}}).mutate([](JsonObject& answer) {
        answer.insert(QStringLiteral("audience"), QStringLiteral("https://elsewhere.example/auth/login"));
    });
    const JsonObject challenge = client->post(QStringLiteral("/auth/challenge"), JsonObject{
        {QStringLiteral("identityId"), me}, {QStringLiteral("deviceId"), QStringLiteral("device-1")},
        {QStringLiteral("purpose"), QStringLiteral("login")}}).json().toObject();
    EXPECT_EQ(challenge.value(QStringLiteral("audience")).toText(), QStringLiteral("https://elsewhere.example/auth/login"));
    EXPECT_EQ(challenge.value(QStringLiteral("nonce")).toText().size(), 43);
}

// What a client is served and what was committed are kept apart: resources() bends the first,
// inspect() reads the second.
TEST_F(SessionsTest, ResourceToolsServeRollbacksAndForksWithoutTouchingCommits)
{
    seededResource(QStringLiteral("item"), 1);
    seededResource(QStringLiteral("item"), 2);
    const QString path = QStringLiteral("/v1/resources/item");
    EXPECT_EQ(client->get(path, token).json()[QStringLiteral("resource")][QStringLiteral("revision")].toInteger(), 2);

    server->resources().serveRevision(QStringLiteral("item"), 1);
    EXPECT_EQ(client->get(path, token).json()[QStringLiteral("resource")][QStringLiteral("revision")].toInteger(), 1);
    // The rollback is announced in the feed too.
    const JsonArray changes = client->get(feedPath(2), token).json()[QStringLiteral("changes")].toList();
    // The two seeded revisions are entries 1 and 2, so reading after 2 leaves just the entry the
    // rollback added.
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(quorvane::strictJsonDecode(changes[0][QStringLiteral("payload")].toText())[QStringLiteral("revision")].toInteger(), 1);

    // The plain route is still rolled back to revision 1, so the altered revision 2 has to be read
    // through its own revision path.
    server->resources().replaceServed(QStringLiteral("item"), 2, [](JsonObject& resource) {
        resource.insert(QStringLiteral("ciphertext"), QStringLiteral("forked"));
    });
    EXPECT_EQ(client->get(path + QStringLiteral("/revisions/2"), token).json()[QStringLiteral("resource")][QStringLiteral("ciphertext")].toText(),
              QStringLiteral("forked"));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("item")).at(1).value(QStringLiteral("ciphertext")).toText(),
              QStringLiteral("c-item-2"));

    server->resources().flag(QStringLiteral("item"), QStringLiteral("authorizationUpgradeRequired"), true);
    EXPECT_TRUE(client->get(path + QStringLiteral("/revisions/1"), token).json()[QStringLiteral("resource")][QStringLiteral("authorizationUpgradeRequired")].toBool());

    struct Case {
        int status;
        const char* code;
    };
    for (const Case row : {Case{404, "not_found"}, Case{410, "gone"}, Case{403, "forbidden"}}) {
        server->resources().status(QStringLiteral("item"), row.status);
        const HttpResult result = client->get(path, token);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.errorCode(), QString::fromLatin1(row.code));
    }
    // Zero is not an HTTP status and ends the forced 403. The two 404s below are about rows never
    // seeded: item has revisions 1 and 2 only.
    server->resources().status(QStringLiteral("item"), 0);
    EXPECT_EQ(client->get(path + QStringLiteral("/revisions/3"), token).status, 404);
    EXPECT_EQ(client->get(QStringLiteral("/v1/resources/missing"), token).status, 404);
}

TEST_F(SessionsTest, AuthorizationDocumentPagesOverAFrozenSnapshot)
{
    ServerOptions options;
    options.authorizationPageItems = 2;
    // Replaces the server SetUp started, and with it the seeded account, so the session has to be
    // seeded again for the same identity.
    start(options);
    token = seededSession(me);
    for (const char* id : {"a1", "a2", "a3", "a4", "a5"})
        seededResource(QString::fromLatin1(id), 1);
    // A later revision is no new creation, so a1 must still be listed once.
    seededResource(QStringLiteral("a1"), 2);
    seededResource(QStringLiteral("foreign"), 1, QStringLiteral("personal-") + seededIdentity('b'));

    const QString base = QStringLiteral("/v1/scopes/personal-%1/authorization?proofRefs=1").arg(me);
    const JsonObject first = client->get(base, token).json().toObject();
    EXPECT_EQ(first.value(QStringLiteral("authorityId")).toText(), me);
    EXPECT_EQ(first.value(QStringLiteral("authorityRevision")).toInteger(), 0);
    EXPECT_FALSE(first.contains(QStringLiteral("authorityHead")));
    EXPECT_EQ(first.value(QStringLiteral("maxSecurityStatementBytes")).toInteger(), 65'536);
    EXPECT_EQ(first.value(QStringLiteral("cursor")).toInteger(), 2);
    EXPECT_TRUE(first.value(QStringLiteral("hasMore")).toBool());
    // Names the state the first page was read from; each further page sends it back so that all
    // pages describe the same moment.
    const QString snapshot = first.value(QStringLiteral("snapshot")).toText();
    EXPECT_FALSE(snapshot.isEmpty());

    // Written after the first page: not part of this document.
    seededResource(QStringLiteral("a6"), 1);
    // These fields must repeat unchanged on each page, while maxSecurityStatementBytes appears on
    // the first page only.
    const QStringList repeated{
        QStringLiteral("authorityId"), QStringLiteral("authorityRevision"), QStringLiteral("authorityHead"),
        QStringLiteral("migrationRequired"), QStringLiteral("legacyStatementsHash"), QStringLiteral("snapshot"),
        QStringLiteral("securityAutomation"), QStringLiteral("accessProtocol"), QStringLiteral("authorityProtocol"),
        QStringLiteral("authorityProtocol3Enforced"), QStringLiteral("maxRequestBytes"),
        QStringLiteral("maxAuthorityStatementBytes"), QStringLiteral("maxAuthorityBytes"), QStringLiteral("maxAuthorityItems"),
    };
    QStringList creations;
    for (const JsonValue& item : first.value(QStringLiteral("creations")).toList())
        creations.append(item[QStringLiteral("id")].toText());
    qint64 cursor = 2;
    bool more = true;
    // Follows the cursor from 2 until hasMore is false. Each page has to move it forward, since a
    // page that did not would send the client round again.
    while (more) {
        const JsonObject page = client->get(base + QStringLiteral("&after=%1&snapshot=%2").arg(cursor).arg(snapshot), token).json().toObject();
        for (const QString& key : repeated)
            EXPECT_EQ(quorvane::strictJsonEncode(page.value(key)), quorvane::strictJsonEncode(first.value(key))) << key.toStdString();
        EXPECT_FALSE(page.contains(QStringLiteral("maxSecurityStatementBytes")));
        for (const JsonValue& item : page.value(QStringLiteral("creations")).toList())
            creations.append(item[QStringLiteral("id")].toText());
        EXPECT_GT(page.value(QStringLiteral("cursor")).toInteger(), cursor);
        cursor = page.value(QStringLiteral("cursor")).toInteger();
        more = page.value(QStringLiteral("hasMore")).toBool();
    }
    // Each creation appears once and in order: a1 not twice for its second revision, no foreign,
    // and no a6, which was written after the snapshot.
    EXPECT_EQ(creations, (QStringList{QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("a3"), QStringLiteral("a4"), QStringLiteral("a5")}));
    // Creations are the first revisions.
    EXPECT_EQ(first.value(QStringLiteral("creations")).toList()[0][QStringLiteral("proof")].toText(), QStringLiteral("proof-a1-1"));

    // An unknown snapshot is refused with 409 instead of being answered from current state, which
    // would mix pages of two different documents.
    const HttpResult expired = client->get(base + QStringLiteral("&after=2&snapshot=s-unknown"), token);
    EXPECT_EQ(expired.status, 409);
    EXPECT_EQ(expired.errorCode(), QStringLiteral("authorization_snapshot_expired"));
    EXPECT_EQ(client->get(QStringLiteral("/v1/scopes/personal-%1/authorization?proofRefs=1").arg(seededIdentity('b')), token).status, 403);
}

TEST_F(SessionsTest, AuthorizationDocumentListsAChangedCreationAnew)
{
    // Each reading lists every creation again; one whose first revision the server now serves
    // differently must be listed as it is now, not as an earlier reading wrote it.
    seededResource(QStringLiteral("b1"), 1);
    seededResource(QStringLiteral("b2"), 1);
    const QString path = QStringLiteral("/v1/scopes/personal-%1/authorization?proofRefs=1").arg(me);
    // Reads a whole new document on each call, without cursor or snapshot, and picks one creation;
    // an id that is not listed gives an empty object.
    const auto creationOf = [&](const QString& id) {
        for (const JsonValue& creation : client->get(path, token).json()[QStringLiteral("creations")].toList()) {
            if (creation[QStringLiteral("id")] == JsonValue(id))
                return creation.toObject();
        }
        return JsonObject();
    };
    // This first reading matters: the server has now listed b1 as seeded once, so the later
    // readings can show whether it repeats that.
    EXPECT_EQ(creationOf(QStringLiteral("b1")).value(QStringLiteral("proof")).toText(), QStringLiteral("proof-b1-1"));

    struct Case {
        const char* name;
        std::function<void()> change;
        const char* key;
        const char* expected;
    };
    // Nothing is undone between the rows, so each row checks only the key it changed. Both edit
    // revision 1, as a creation is the first revision.
    const std::vector<Case> cases = {
        {"replaced proof",
         [&] {
             server->resources().replaceServed(QStringLiteral("b1"), 1, [](JsonObject& resource) {
                 resource.insert(QStringLiteral("proof"), QStringLiteral("proof-b1-forked"));
             });
         },
         "proof", "proof-b1-forked"},
        {"replaced certificate",
         [&] {
             server->resources().replaceServed(QStringLiteral("b1"), 1, [](JsonObject& resource) {
                 resource.insert(QStringLiteral("certificate"), QStringLiteral("other"));
             });
         },
         "certificate", "other"},
    };
    for (const Case& row : cases) {
        row.change();
        const JsonObject creation = creationOf(QStringLiteral("b1"));
        EXPECT_EQ(creation.value(QString::fromLatin1(row.key)).toText(), QString::fromLatin1(row.expected)) << row.name;
        // The item next to it is listed as before.
        EXPECT_EQ(creationOf(QStringLiteral("b2")).value(QStringLiteral("proof")).toText(), QStringLiteral("proof-b2-1"))
            << row.name;
    }
}

}  // namespace
}  // namespace zrtest
