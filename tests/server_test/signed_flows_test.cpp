// Sign-in, sessions, signed statements and personal resource writes, end to end: a Qt client
// that trusts only the per-run CA, with keys and signatures from the real security library.

#include "tests/server_test/server_fixture.h"
#include "tests/server_test/signed_client.h"
#include "tests/server/server_crypto.h"

#include "security/crypto/text_forms.h"
#include "security/crypto/tokens.h"

#include <functional>

namespace zrtest {
namespace {

using quorvane::JsonArray;
using quorvane::JsonObject;
using quorvane::JsonValue;

// Signs in for real instead of seeding sessions. Derived members are destroyed before base members
// and in reverse order, so `me` goes before the library and before the client and server, whose
// references it holds or whose answers it needs.
class SignedFlowTest : public ServerFixture {
protected:
    // Goes through begin() instead of the base SetUp, so the server is started once and a test can
    // call begin() again with other options.
    void SetUp() override { begin({}); }

    void begin(ServerOptions options)
    {
        // The old SignedClient refers to the HTTP client that start() is about to replace, so it
        // has to go first. The new one is built only after start(), when client and origin are
        // those of the running server.
        me.reset();
        start(std::move(options));
        me = std::make_unique<SignedClient>(*client, server->origin(), library);
        // The library outlives begin(), so this makes a new identity in the same library for the
        // new server.
        me->createIdentity();
    }

    void connect()
    {
        // The code is computed on the server's clock, so it matches even where a test moves that
        // clock. The ASSERT below ends only this helper, and its message prints the whole confirm
        // answer to show why no token came.
        confirmed = me->registerAndConfirm(server->clock().totpNow());
        ASSERT_FALSE(me->accessToken.isEmpty()) << quorvane::strictJsonEncode(confirmed).toStdString();
    }

    HttpResult post(const QString& path, const JsonObject& body) { return client->post(path, body, me->accessToken); }

    // A valid write of a group in the caller's own scope; tests bend single fields of it.
    // baseRevision is the revision the write builds on: 0 creates the item, 1 turns revision 1
    // into revision 2. Authority revision 0 without a predecessor is what the server takes here; 1
    // is refused as a conflict.
    JsonObject resourceData(const QString& id, qint64 baseRevision, const QString& parentId = {})
    {
        return JsonObject{
            {QStringLiteral("authorityRevision"), 0},
            {QStringLiteral("authorityPrevious"), nullptr},
            {QStringLiteral("id"), id},
            {QStringLiteral("scopeId"), QStringLiteral("personal-") + me->identityId()},
            {QStringLiteral("kind"), QStringLiteral("group")},
            {QStringLiteral("parentId"), parentId.isEmpty() ? JsonValue() : JsonValue(parentId)},
            {QStringLiteral("restricted"), false},
            {QStringLiteral("ciphertext"), QStringLiteral("eyJ2ZXJzaW9uIjoyfQ==")},
            {QStringLiteral("baseRevision"), baseRevision},
            {QStringLiteral("epoch"), 1},
            {QStringLiteral("deleted"), false},
        };
    }

    // Signs a new statement on each call, so each call needs its own operation id; a repeated id
    // under another token is refused as statement_replayed.
    HttpResult write(const JsonObject& data, const QString& operationId)
    {
        return post(QStringLiteral("/v1/resources"), me->sign(QStringLiteral("resource.write"), data, operationId));
    }

    // Works on a copy and overwrites the key if it is there, so the rows of a table can each bend
    // one field without touching the others.
    static JsonObject with(JsonObject object, const QString& key, JsonValue value)
    {
        object.insert(key, std::move(value));
        return object;
    }

    quorvane::test::SecurityLibrary library;
    std::unique_ptr<SignedClient> me;
    JsonObject confirmed;
};

TEST_F(SignedFlowTest, RegisterConfirmAndReadTheDirectory)
{
    connect();
    const JsonObject session = confirmed.value(QStringLiteral("session")).toObject();
    EXPECT_EQ(session.value(QStringLiteral("expiresIn")).toInteger(), 900);
    EXPECT_FALSE(confirmed.value(QStringLiteral("serverOwner")).toBool());
    EXPECT_TRUE(confirmed.contains(QStringLiteral("pendingInvitationId")));
    EXPECT_EQ(confirmed.value(QStringLiteral("mfaRecoveryCodes")).toList().size(), 10);

    const HttpResult entry = client->get(QStringLiteral("/v1/identities/") + me->identityId(), me->accessToken);
    ASSERT_EQ(entry.status, 200);
    const JsonArray devices = entry.json()[QStringLiteral("devices")].toList();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices[0][QStringLiteral("id")].toText(), me->deviceId());
    EXPECT_EQ(devices[0][QStringLiteral("certificate")].toText(), me->certificate());
    // The client's own check of a directory entry accepts what the server serves.
    me->library(JsonObject{{QStringLiteral("op"), QStringLiteral("remote_directory")},
                           {QStringLiteral("origin"), server->origin()},
                           {QStringLiteral("identityId"), me->identityId()},
                           {QStringLiteral("directory"), entry.json()}});

    // A new assertion, so the refusal can only come from the identity being registered already,
    // not from a spent challenge.
    const HttpResult again = client->post(QStringLiteral("/auth/register"), JsonObject{
        {QStringLiteral("certificate"), me->certificate()},
        {QStringLiteral("assertion"), me->assertion(QStringLiteral("register"))},
    });
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.errorCode(), QStringLiteral("identity_already_registered"));
    EXPECT_EQ(client->get(QStringLiteral("/v1/identities/") + QString(43, QLatin1Char('z')), me->accessToken).status, 404);
}

TEST_F(SignedFlowTest, ChallengesAreSingleUseAndBoundToTheirPurpose)
{
    // One assertion in one body, posted twice below. A helper that made a new assertion for each
    // call would hide the replay.
    const QString assertion = me->assertion(QStringLiteral("register"));
    const JsonObject body{{QStringLiteral("certificate"), me->certificate()}, {QStringLiteral("assertion"), assertion}};
    // The registration stays unconfirmed, so the second post is not refused as
    // identity_already_registered but for its spent challenge.
    EXPECT_EQ(client->post(QStringLiteral("/auth/register"), body).status, 200);
    const HttpResult replay = client->post(QStringLiteral("/auth/register"), body);
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(replay.errorCode(), QStringLiteral("expired_or_invalid_assertion"));

    const HttpResult wrongPurpose = client->post(QStringLiteral("/auth/register"), JsonObject{
        {QStringLiteral("certificate"), me->certificate()}, {QStringLiteral("assertion"), me->assertion(QStringLiteral("login"))}});
    EXPECT_EQ(wrongPurpose.errorCode(), QStringLiteral("expired_or_invalid_assertion"));

    const HttpResult audience = client->post(QStringLiteral("/auth/challenge"), JsonObject{
        {QStringLiteral("identityId"), me->identityId()}, {QStringLiteral("deviceId"), me->deviceId()},
        {QStringLiteral("purpose"), QStringLiteral("refresh")}});
    // The audience is the origin and the path of the purpose's endpoint, so refresh gives the
    // origin followed by /auth/refresh.
    EXPECT_EQ(audience.json()[QStringLiteral("audience")].toText(), server->origin() + QStringLiteral("/auth/refresh"));
    EXPECT_EQ(client->post(QStringLiteral("/auth/challenge"), JsonObject{
        {QStringLiteral("identityId"), me->identityId()}, {QStringLiteral("deviceId"), me->deviceId()},
        {QStringLiteral("purpose"), QStringLiteral("anything")}}).status, 400);
}

TEST_F(SignedFlowTest, AuthenticatorCodesAreAcceptedOnce)
{
    // Done by hand instead of through connect(), because the test needs the pending token to
    // confirm several times.
    const HttpResult registered = client->post(QStringLiteral("/auth/register"), JsonObject{
        {QStringLiteral("certificate"), me->certificate()}, {QStringLiteral("assertion"), me->assertion(QStringLiteral("register"))}});
    const QString secret = registered.json()[QStringLiteral("totpSecret")].toText();
    EXPECT_TRUE(registered.json()[QStringLiteral("otpauthUri")].toText().startsWith(QStringLiteral("otpauth://totp/")));
    const qint64 now = server->clock().totpNow();
    const QString good = SignedClient::codeAt(secret, now);
    // The wrong code must differ from the good one, and six zeros can be a real code, so ones take
    // their place in that case.
    const QString wrong = good == QStringLiteral("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    // Each try asks for an assertion of its own. With a shared one, the second try would fail for
    // its spent challenge and say nothing about the code.
    const auto confirm = [&](const QString& code) {
        return client->post(QStringLiteral("/auth/confirm"), JsonObject{
            {QStringLiteral("pendingToken"), registered.json()[QStringLiteral("pendingToken")]},
            {QStringLiteral("assertion"), me->assertion(QStringLiteral("confirm"))},
            {QStringLiteral("code"), code}});
    };
    // Five digits are not a code at all and get invalid_mfa; six wrong digits are a code that does
    // not match and get invalid_or_reused_mfa.
    EXPECT_EQ(confirm(QStringLiteral("12345")).errorCode(), QStringLiteral("invalid_mfa"));
    EXPECT_EQ(confirm(wrong).errorCode(), QStringLiteral("invalid_or_reused_mfa"));
    // The pending registration survives refused codes.
    const HttpResult accepted = confirm(good);
    ASSERT_EQ(accepted.status, 200);
    const JsonArray recovery = accepted.json()[QStringLiteral("mfaRecoveryCodes")].toList();

    const auto login = [&](const QString& code) {
        return client->post(QStringLiteral("/auth/login"), JsonObject{
            {QStringLiteral("identityId"), me->identityId()}, {QStringLiteral("deviceId"), me->deviceId()},
            {QStringLiteral("assertion"), me->assertion(QStringLiteral("login"))}, {QStringLiteral("code"), code},
            {QStringLiteral("certificate"), nullptr}});
    };
    // Confirming already spent this code, so it is refused at login although its time step may
    // still be running.
    const HttpResult reused = login(good);
    EXPECT_EQ(reused.status, 401);
    EXPECT_EQ(reused.errorCode(), QStringLiteral("invalid_or_reused_mfa"));
    // Codes change every 30 seconds, so now + 30 gives the code of the next step. The server takes
    // it a step early, and the test need not wait.
    const HttpResult next = login(SignedClient::codeAt(secret, now + 30));
    ASSERT_EQ(next.status, 200);
    EXPECT_FALSE(next.json()[QStringLiteral("accessToken")].toText().isEmpty());
    EXPECT_FALSE(next.json()[QStringLiteral("serverOwner")].toBool());
    // A server recovery code stands in for the authenticator once.
    EXPECT_EQ(login(recovery[0].toText()).status, 200);
    EXPECT_EQ(login(recovery[0].toText()).status, 401);
}

TEST_F(SignedFlowTest, ExpiredAccessTokenIsRefusedAndRefreshedOnce)
{
    connect();
    const QString path = QStringLiteral("/v1/identities/") + me->identityId();
    // Ends the access token only; the refresh token used below still works.
    server->seed().expireSessions(me->identityId());
    const HttpResult expired = client->get(path, me->accessToken);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.errorCode(), QStringLiteral("session_expired"));

    const auto refresh = [&](const QString& token, const QString& purpose) {
        return client->post(QStringLiteral("/auth/refresh"), JsonObject{
            {QStringLiteral("refreshToken"), token}, {QStringLiteral("assertion"), me->assertion(purpose)}});
    };
    // The assertion was made for login. The refusal leaves the refresh token unspent, for the next
    // line redeems the same one.
    EXPECT_EQ(refresh(me->refreshToken, QStringLiteral("login")).errorCode(), QStringLiteral("expired_or_invalid_assertion"));
    const HttpResult refreshed = refresh(me->refreshToken, QStringLiteral("refresh"));
    ASSERT_EQ(refreshed.status, 200);
    const QString access = refreshed.json()[QStringLiteral("accessToken")].toText();
    EXPECT_EQ(client->get(path, access).status, 200);
    // Rotation: the old refresh token is spent.
    const HttpResult spent = refresh(me->refreshToken, QStringLiteral("refresh"));
    EXPECT_EQ(spent.status, 401);
    EXPECT_EQ(spent.errorCode(), QStringLiteral("session_expired"));
    // Rotation goes on with the new refresh token. It also ends the access token issued with it,
    // which passed a moment ago and is now session_expired.
    EXPECT_EQ(refresh(refreshed.json()[QStringLiteral("refreshToken")].toText(), QStringLiteral("refresh")).status, 200);
    EXPECT_EQ(client->get(path, access).errorCode(), QStringLiteral("session_expired"));
}

TEST_F(SignedFlowTest, SignedStatementsPassEveryCheckOrGetTheirRefusal)
{
    connect();
    const JsonObject name{{QStringLiteral("displayName"), QStringLiteral("Ada")}};
    // Signed once and kept, so the first two rows post the very same token; signing again would
    // make a different one.
    const JsonObject fresh = me->sign(QStringLiteral("identity.name"), name, QStringLiteral("op-1"));
    const QString token = fresh.value(QStringLiteral("signed")).toText();
    const QStringList parts = token.split(QLatin1Char('.'));
    // Takes the payload out to change the name and puts it back between the untouched header and
    // signature, which then no longer fits.
    JsonObject payload = quorvane::crypto::tokenPayload(token);
    payload.insert(QStringLiteral("data"), JsonObject{{QStringLiteral("displayName"), QStringLiteral("Mallory")}});
    const QString tamperedPayload = parts[0] + QLatin1Char('.')
        + quorvane::crypto::base64Url(quorvane::strictJsonEncodeUtf8(payload)) + QLatin1Char('.') + parts[2];
    QString tamperedSignature = token;
    // Swaps the third character from the end for one that is sure to differ. The last character of
    // base64url text can carry unused bits, so a change there might decode to the same bytes.
    tamperedSignature[token.size() - 3] = tamperedSignature[token.size() - 3] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    // A device of this identity registered with another server, under the same device id.
    SignedClient elsewhere(*client, QStringLiteral("https://other.example"), library);
    elsewhere.device = elsewhere.newDevice(me->deviceId());
    // A device of this identity that this server never enrolled.
    SignedClient unenrolled(*client, server->origin(), library);
    unenrolled.device = unenrolled.newDevice(QStringLiteral("fedcba9876543210fedcba9876543210"));

    // The body is a function, so each statement is signed when its row runs and its age does not
    // depend on the rows before it.
    struct Case {
        const char* name;
        std::function<JsonObject()> body;
        int status;
        const char* code;
    };
    // The rows build on each other and must keep their order. op-1 is accepted first; the same
    // token may then come again, but another token with that jti, signed 5 seconds back, is a
    // replay. op-4 is refused as 120 seconds ahead and then accepted when signed on time, so that
    // refusal does not use up its jti. op-5, at 700 seconds back, is too old.
    const std::vector<Case> cases = {
        {"fresh statement", [&] { return fresh; }, 200, ""},
        {"the same token again", [&] { return fresh; }, 200, ""},
        {"another token with a used jti", [&] { return me->sign(QStringLiteral("identity.name"), name, QStringLiteral("op-1"), -5); }, 409, "statement_replayed"},
        {"tampered payload", [&] { return JsonObject{{QStringLiteral("signed"), tamperedPayload}}; }, 401, "expired_or_invalid_assertion"},
        {"tampered signature", [&] { return JsonObject{{QStringLiteral("signed"), tamperedSignature}}; }, 401, "expired_or_invalid_assertion"},
        {"another audience", [&] { return elsewhere.sign(QStringLiteral("identity.name"), name, QStringLiteral("op-2")); }, 401, "expired_or_invalid_assertion"},
        {"another device", [&] { return unenrolled.sign(QStringLiteral("identity.name"), name, QStringLiteral("op-3")); }, 403, "signer_mismatch"},
        {"issued ahead of the server", [&] { return me->sign(QStringLiteral("identity.name"), name, QStringLiteral("op-4"), 120); }, 401, "action_clock_ahead"},
        {"re-signed with the refused jti", [&] { return me->sign(QStringLiteral("identity.name"), name, QStringLiteral("op-4")); }, 200, ""},
        {"expired", [&] { return me->sign(QStringLiteral("identity.name"), name, QStringLiteral("op-5"), -700); }, 401, "expired_or_invalid_assertion"},
        {"operation of another endpoint", [&] { return me->sign(QStringLiteral("identity.profile"), name, QStringLiteral("op-6")); }, 400, "wrong_operation"},
        {"no statement", [&] { return JsonObject{}; }, 400, "invalid_request"},
        {"not a token", [&] { return JsonObject{{QStringLiteral("signed"), QStringLiteral("abc")}}; }, 400, "invalid_signature"},
    };
    for (const Case& row : cases) {
        const HttpResult result = post(QStringLiteral("/v1/identity/name"), row.body());
        EXPECT_EQ(result.status, row.status) << row.name << ": " << result.body.toStdString();
        if (row.status != 200) {
            EXPECT_EQ(result.errorCode(), QString::fromLatin1(row.code)) << row.name;
        } else {
            // Repeating the accepted token gets the normal answer again, which is what lets a
            // client resend after a lost reply.
            EXPECT_EQ(result.json()[QStringLiteral("displayName")].toText(), QStringLiteral("Ada")) << row.name;
        }
    }
    EXPECT_EQ(server->inspect().displayName(me->identityId()), std::optional<QString>(QStringLiteral("Ada")));
    // The server's record of signed requests includes refused ones: op-5 was turned away as
    // expired, yet it is the last one naming this operation. op-6 was signed for another.
    EXPECT_EQ(server->inspect().lastSigned(QStringLiteral("identity.name"))->signedPayload.value(QStringLiteral("jti")).toText(),
              QStringLiteral("op-5"));
}

TEST_F(SignedFlowTest, AServerClockBehindRefusesStatementsFromTheFuture)
{
    connect();
    // The server now runs 40 seconds behind, so a statement signed on the real clock looks issued
    // 40 seconds ahead, more than the server allows.
    server->clock().setOffset(-40);
    const JsonObject name{{QStringLiteral("displayName"), QStringLiteral("Ada")}};
    const HttpResult ahead = post(QStringLiteral("/v1/identity/name"), me->sign(QStringLiteral("identity.name"), name, QStringLiteral("c-1")));
    EXPECT_EQ(ahead.status, 401);
    EXPECT_EQ(ahead.errorCode(), QStringLiteral("action_clock_ahead"));
    // The Date header tells the truth about the server clock, and a statement on that clock passes.
    EXPECT_LE(dateSeconds(ahead), QDateTime::currentSecsSinceEpoch() - 40);
    // The jti c-1 is used again: the refused statement did not spend it. An offset of -40 puts the
    // signing time on the server's clock.
    EXPECT_EQ(post(QStringLiteral("/v1/identity/name"), me->sign(QStringLiteral("identity.name"), name, QStringLiteral("c-1"), -40)).status, 200);
}

TEST_F(SignedFlowTest, ResourceWritesFollowTheirBaseRevision)
{
    connect();
    // Base 0 means the item does not exist yet, and the first accepted write becomes revision 1.
    const HttpResult created = write(resourceData(QStringLiteral("g1"), 0), QStringLiteral("w-1"));
    ASSERT_EQ(created.status, 200) << created.body.toStdString();
    const JsonObject first = created.json().toObject();
    // Compares the whole key list, order included, so a field added, dropped or moved in the
    // answer shows up here.
    EXPECT_EQ(first.keys(), (QList<QString>{QStringLiteral("id"), QStringLiteral("scopeId"), QStringLiteral("kind"),
                                            QStringLiteral("parentId"), QStringLiteral("restricted"), QStringLiteral("ciphertext"),
                                            QStringLiteral("epoch"), QStringLiteral("deleted"), QStringLiteral("revision"),
                                            QStringLiteral("proof"), QStringLiteral("certificate")}));
    EXPECT_EQ(first.value(QStringLiteral("revision")).toInteger(), 1);
    EXPECT_EQ(first.value(QStringLiteral("certificate")).toText(), me->certificate());
    // The signed token in the posted body comes back word for word as the proof, so a reader can
    // check the writer's signature itself.
    const QByteArray posted = server->inspect().lastSigned(QStringLiteral("resource.write"))->body;
    EXPECT_EQ(first.value(QStringLiteral("proof")), quorvane::strictJsonDecodeUtf8(posted)[QStringLiteral("signed")]);

    // The item is at revision 1 by now, so a second write on base 0 would replace something its
    // writer has not seen. The operation id is new, which leaves the base as the reason to refuse.
    const HttpResult stale = write(resourceData(QStringLiteral("g1"), 0), QStringLiteral("w-2"));
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(stale.errorCode(), QStringLiteral("resource_revision_conflict"));
    const HttpResult second = write(with(resourceData(QStringLiteral("g1"), 1), QStringLiteral("ciphertext"), QStringLiteral("bmV3")), QStringLiteral("w-3"));
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.json()[QStringLiteral("revision")].toInteger(), 2);

    EXPECT_EQ(client->get(QStringLiteral("/v1/resources/g1"), me->accessToken).json()[QStringLiteral("resource")][QStringLiteral("revision")].toInteger(), 2);
    // The old revision reads exactly as the creating write answered it, although the item has
    // moved on to revision 2.
    EXPECT_EQ(client->get(QStringLiteral("/v1/resources/g1/revisions/1"), me->accessToken).json()[QStringLiteral("resource")],
              JsonValue(first));
    const JsonObject feed = client->get(QStringLiteral("/v1/scopes/personal-%1/changes?after=0&limit=25").arg(me->identityId()), me->accessToken).json().toObject();
    EXPECT_EQ(feed.value(QStringLiteral("changes")).toList().size(), 2);
    EXPECT_EQ(feed.value(QStringLiteral("cursor")).toInteger(), 2);
    const JsonObject document = client->get(QStringLiteral("/v1/scopes/personal-%1/authorization?proofRefs=1").arg(me->identityId()), me->accessToken).json().toObject();
    // A creation is the first revision, so the item with two revisions is listed once, with the
    // proof of the first write.
    ASSERT_EQ(document.value(QStringLiteral("creations")).toList().size(), 1);
    EXPECT_EQ(document.value(QStringLiteral("creations")).toList()[0][QStringLiteral("proof")], first.value(QStringLiteral("proof")));
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("g1")).size(), 2u);
}

// Every reading of the personal authorization document lists each creation as its first revision
// is served at that moment: one served otherwise after an earlier reading is listed otherwise, and
// as before once it is served as committed again.
TEST_F(SignedFlowTest, TheAuthorizationDocumentListsFirstRevisionsAsServedAtEachReading)
{
    connect();
    ASSERT_EQ(write(resourceData(QStringLiteral("a1"), 0), QStringLiteral("l-1")).status, 200);
    ASSERT_EQ(write(resourceData(QStringLiteral("a2"), 0), QStringLiteral("l-2")).status, 200);
    // Reads the document afresh and keys the creations by id, so two readings compare equal
    // whatever order they list them in.
    const auto listed = [&] {
        const JsonObject document =
            client->get(QStringLiteral("/v1/scopes/personal-%1/authorization?proofRefs=1").arg(me->identityId()), me->accessToken)
                .json()
                .toObject();
        QHash<QString, JsonValue> creations;
        for (const JsonValue& creation : document.value(QStringLiteral("creations")).toList())
            creations.insert(creation[QStringLiteral("id")].toText(), creation);
        return creations;
    };
    const QHash<QString, JsonValue> original = listed();
    ASSERT_EQ(original.size(), 2);

    // Each row serves a1 differently and then takes that back, so the next row starts from the
    // committed state.
    struct Case {
        const char* name;
        std::function<void()> serveOtherwise;
        std::function<void()> restore;
        QString key;
        JsonValue value;
    };
    // Flagging writes a boolean over the key, so the certificate text is served as true until the
    // flag is taken back.
    const std::vector<Case> cases = {
        {"first revision served with another proof",
         [&] {
             server->resources().replaceServed(QStringLiteral("a1"), 1, [](JsonObject& resource) {
                 resource.insert(QStringLiteral("proof"), QStringLiteral("another.proof"));
             }, false);
         },
         [&] { server->resources().replaceServed(QStringLiteral("a1"), 1, [&](JsonObject& resource) {
                   resource.insert(QStringLiteral("proof"), original.value(QStringLiteral("a1"))[QStringLiteral("proof")]);
               }, false); },
         QStringLiteral("proof"), JsonValue(QStringLiteral("another.proof"))},
        {"every revision flagged with a certificate",
         [&] { server->resources().flag(QStringLiteral("a1"), QStringLiteral("certificate"), true); },
         [&] { server->resources().flag(QStringLiteral("a1"), QStringLiteral("certificate"), false); },
         QStringLiteral("certificate"), JsonValue(true)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        row.serveOtherwise();
        const QHash<QString, JsonValue> changed = listed();
        EXPECT_EQ(changed.value(QStringLiteral("a1"))[row.key], row.value);
        EXPECT_EQ(changed.value(QStringLiteral("a2")), original.value(QStringLiteral("a2")));
        row.restore();
        // The creations are back as first read in full, not just in the changed key.
        EXPECT_EQ(listed(), original);
    }
}

// A device certificate the server has accepted is judged again by the origin and root key it is
// presented with: only the very same three texts share a verdict.
TEST_F(SignedFlowTest, ACertificateAcceptedBeforeIsStillRefusedForAnotherOriginOrRootKey)
{
    // Called without a root key; the result holds the one named in the certificate, from which the
    // rows below are made.
    const std::optional<crypto::Certificate> carried = crypto::verifyCertificate(me->certificate(), server->origin());
    ASSERT_TRUE(carried);
    // A well-formed public identity text that is not the one the certificate names.
    QString otherRoot = carried->rootKey;
    otherRoot[4] = otherRoot[4] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    struct Case {
        const char* name;
        QString origin;
        QString rootKey;
        bool accepted;
    };
    // The accepted row comes first, so the others present a certificate that has just been
    // approved.
    const std::vector<Case> cases = {
        {"its own origin and root key", server->origin(), carried->rootKey, true},
        {"another origin", QStringLiteral("https://elsewhere.example"), carried->rootKey, false},
        {"another root key", server->origin(), otherRoot, false},
        {"another origin, the carried root key", QStringLiteral("https://elsewhere.example"), QString(), false},
    };
    // The second round asks everything again, when each combination has been judged before:
    // neither an acceptance nor a refusal may carry over to another row.
    for (int round = 0; round < 2; ++round) {
        for (const Case& row : cases) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(crypto::verifyCertificate(me->certificate(), row.origin, row.rootKey).has_value(), row.accepted);
        }
    }
}

TEST_F(SignedFlowTest, ResourceWritesThatBreakTheTreeAreRefused)
{
    connect();
    // The order builds the tree: both groups first, then a child under gone, and only then is gone
    // deleted. The deletion writes on base 1 and leaves the child without a live parent.
    ASSERT_EQ(write(resourceData(QStringLiteral("parent"), 0), QStringLiteral("p-1")).status, 200);
    ASSERT_EQ(write(resourceData(QStringLiteral("gone"), 0), QStringLiteral("p-2")).status, 200);
    ASSERT_EQ(write(resourceData(QStringLiteral("child"), 0, QStringLiteral("gone")), QStringLiteral("p-3")).status, 200);
    ASSERT_EQ(write(with(resourceData(QStringLiteral("gone"), 1), QStringLiteral("deleted"), true), QStringLiteral("p-4")).status, 200);

    struct Case {
        const char* name;
        JsonObject data;
        int status;
        const char* code;
    };
    // Each row bends one thing in a write that would pass otherwise. The rows for n1 all use base
    // 0, which works because no refused row creates it. Epoch 2 on a new item conflicts with the
    // state and gives 409, while epoch 0 is no valid number and gives 400. The group called parent
    // is at epoch 1, so naming 2 as its epoch is refused.
    const std::vector<Case> cases = {
        {"new item at epoch 2", with(resourceData(QStringLiteral("n1"), 0), QStringLiteral("epoch"), 2), 409, "revision_conflict"},
        {"epoch 0", with(resourceData(QStringLiteral("n1"), 0), QStringLiteral("epoch"), 0), 400, "invalid_request"},
        {"missing parent", resourceData(QStringLiteral("n1"), 0, QStringLiteral("nowhere")), 409, "parent_unavailable"},
        {"new item under a deleted group", resourceData(QStringLiteral("n1"), 0, QStringLiteral("gone")), 409, "parent_unavailable"},
        {"kind changes", with(resourceData(QStringLiteral("parent"), 1), QStringLiteral("kind"), QStringLiteral("record")), 409, "revision_conflict"},
        {"moves", resourceData(QStringLiteral("parent"), 1, QStringLiteral("child")), 409, "revision_conflict"},
        {"later epoch", with(resourceData(QStringLiteral("parent"), 1), QStringLiteral("epoch"), 2), 409, "revision_conflict"},
        {"another identity's scope", with(resourceData(QStringLiteral("n1"), 0), QStringLiteral("scopeId"), QStringLiteral("personal-") + QString(43, QLatin1Char('x'))), 403, "forbidden"},
        {"unknown authority position", with(resourceData(QStringLiteral("n1"), 0), QStringLiteral("authorityRevision"), 1), 409, "authority_revision_conflict"},
        {"stale parent epoch", with(resourceData(QStringLiteral("n1"), 0, QStringLiteral("parent")), QStringLiteral("parentEpochs"), JsonObject{{QStringLiteral("parent"), 2}}), 409, "parent_epoch_changed"},
    };
    // Gives each row an operation id of its own, bad-1, bad-2 and on, so no row is refused as a
    // replay of another.
    int operation = 0;
    for (const Case& row : cases) {
        const HttpResult result = write(row.data, QStringLiteral("bad-%1").arg(++operation));
        EXPECT_EQ(result.status, row.status) << row.name << ": " << result.body.toStdString();
        EXPECT_EQ(result.errorCode(), QString::fromLatin1(row.code)) << row.name;
    }
    // A deletion may still land under a deleted group, and a matching parent epoch passes.
    EXPECT_EQ(write(with(resourceData(QStringLiteral("child"), 1, QStringLiteral("gone")), QStringLiteral("deleted"), true), QStringLiteral("ok-1")).status, 200);
    EXPECT_EQ(write(with(resourceData(QStringLiteral("n2"), 0, QStringLiteral("parent")), QStringLiteral("parentEpochs"), JsonObject{{QStringLiteral("parent"), 1}}), QStringLiteral("ok-2")).status, 200);
    // The owner's own item written as a personal-sharing workspace carries no authority base.
    JsonObject noBase = resourceData(QStringLiteral("n3"), 0);
    noBase.remove(QStringLiteral("authorityRevision"));
    noBase.remove(QStringLiteral("authorityPrevious"));
    EXPECT_EQ(write(noBase, QStringLiteral("ok-3")).status, 200);
    // After all its refusals n1 has no revision: a refused write leaves nothing behind.
    EXPECT_TRUE(server->inspect().revisions(QStringLiteral("n1")).empty());
}

TEST_F(SignedFlowTest, WriteAcknowledgementFaultsKeepOneCommit)
{
    connect();
    // The write is carried out and only then answered with 500 and no body, as if the answer had
    // been lost.
    server->faults().on({"POST", "/v1/resources", {}, {}, {}}).commitThenReply(500, std::nullopt);
    // Signed once and kept, since the resend must carry the very same token; a new one with this
    // id would be a replay, and one with a new id a conflict on base 0.
    const JsonObject body = me->sign(QStringLiteral("resource.write"), resourceData(QStringLiteral("g1"), 0), QStringLiteral("w-1"));
    const HttpResult lost = post(QStringLiteral("/v1/resources"), body);
    EXPECT_EQ(lost.status, 500);
    EXPECT_TRUE(lost.body.isEmpty());
    // The write committed: the follow-up read shows the very token, and a resend is idempotent.
    EXPECT_EQ(client->get(QStringLiteral("/v1/resources/g1"), me->accessToken).json()[QStringLiteral("resource")][QStringLiteral("proof")],
              body.value(QStringLiteral("signed")));
    const HttpResult resent = post(QStringLiteral("/v1/resources"), body);
    EXPECT_EQ(resent.status, 200);
    EXPECT_EQ(resent.json()[QStringLiteral("revision")].toInteger(), 1);
    EXPECT_EQ(server->inspect().revisions(QStringLiteral("g1")).size(), 1u);

    // Matches only posts whose statement is for resource.write, and only the next three. The
    // request is answered in place of being handled, so g2 is not created.
    server->faults().on({"POST", "/v1/resources", {}, QStringLiteral("resource.write"), {}}).times(3)
        .reply(401, JsonObject{{QStringLiteral("error"), QStringLiteral("expired_or_invalid_assertion")}});
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(write(resourceData(QStringLiteral("g2"), 0), QStringLiteral("r-%1").arg(attempt)).status, 401);
    EXPECT_TRUE(server->inspect().revisions(QStringLiteral("g2")).empty());
    EXPECT_EQ(write(resourceData(QStringLiteral("g2"), 0), QStringLiteral("r-3")).status, 200);

    ServerOptions referencing;
    referencing.writeAck = WriteAck::Reference;
    // A new server and a new identity, so g1 and w-1 are unused again and can be written as
    // before.
    begin(referencing);
    connect();
    const HttpResult reference = write(resourceData(QStringLiteral("g1"), 0), QStringLiteral("w-1"));
    // In this mode the answer names the id and revision alone and leaves out the resource, so a
    // client has to read its proof and ciphertext separately.
    EXPECT_EQ(reference.json(), JsonValue(JsonObject{{QStringLiteral("resourceReference"),
                                                      JsonObject{{QStringLiteral("id"), QStringLiteral("g1")}, {QStringLiteral("revision"), 1}}}}));
}

TEST_F(SignedFlowTest, ProfileAndRenewedCertificateArePublished)
{
    connect();
    const JsonObject profile = me->library(JsonObject{{QStringLiteral("op"), QStringLiteral("remote_profile")},
                                                      {QStringLiteral("origin"), server->origin()},
                                                      {QStringLiteral("version"), 1}});
    const JsonObject publish{{QStringLiteral("statement"), profile.value(QStringLiteral("statement"))}};
    const HttpResult published = post(QStringLiteral("/v1/identity/profile"), me->sign(QStringLiteral("identity.profile"), publish, QStringLiteral("p-1")));
    ASSERT_EQ(published.status, 200) << published.body.toStdString();
    EXPECT_EQ(published.json()[QStringLiteral("profile")][QStringLiteral("sharingKey")], profile.value(QStringLiteral("sharingKey")));
    // One character too many spoils the inner profile statement, while the request around it is
    // properly signed; the refusal therefore comes from the profile check.
    const JsonObject forged{{QStringLiteral("statement"), profile.value(QStringLiteral("statement")).toText() + QStringLiteral("A")}};
    EXPECT_EQ(post(QStringLiteral("/v1/identity/profile"), me->sign(QStringLiteral("identity.profile"), forged, QStringLiteral("p-2"))).errorCode(),
              QStringLiteral("invalid_profile"));

    const JsonObject renewed = me->library(JsonObject{{QStringLiteral("op"), QStringLiteral("remote_renew")},
                                                      {QStringLiteral("origin"), server->origin()},
                                                      {QStringLiteral("deviceId"), me->deviceId()},
                                                      {QStringLiteral("device"), me->device}});
    // A certificate of the same identity but for another device id: the signing device cannot use
    // its renewal to bring that one in.
    const JsonObject otherDevice = me->newDevice(QStringLiteral("another-device"));
    const HttpResult foreign = post(QStringLiteral("/v1/devices/renew"), me->sign(QStringLiteral("device.renew"),
        JsonObject{{QStringLiteral("certificate"), otherDevice.value(QStringLiteral("certificate"))}}, QStringLiteral("r-1")));
    EXPECT_EQ(foreign.errorCode(), QStringLiteral("invalid_certificate"));
    // Signed by the old device, which the session still names.
    const HttpResult renewal = post(QStringLiteral("/v1/devices/renew"), me->sign(QStringLiteral("device.renew"),
        JsonObject{{QStringLiteral("certificate"), renewed.value(QStringLiteral("certificate"))}}, QStringLiteral("r-2")));
    ASSERT_EQ(renewal.status, 200) << renewal.body.toStdString();
    EXPECT_EQ(server->inspect().deviceCertificate(me->identityId(), me->deviceId()),
              std::optional<QString>(renewed.value(QStringLiteral("certificate")).toText()));
    // From here on requests are signed as the renewed device, and the name change below shows that
    // the server accepts it in the running session.
    me->device = renewed;
    EXPECT_EQ(post(QStringLiteral("/v1/identity/name"), me->sign(QStringLiteral("identity.name"),
        JsonObject{{QStringLiteral("displayName"), QStringLiteral("Ada")}}, QStringLiteral("n-1"))).status, 200);

    const HttpResult entry = client->get(QStringLiteral("/v1/identities/") + me->identityId(), me->accessToken);
    me->library(JsonObject{{QStringLiteral("op"), QStringLiteral("remote_directory")},
                           {QStringLiteral("origin"), server->origin()},
                           {QStringLiteral("identityId"), me->identityId()},
                           {QStringLiteral("directory"), entry.json()}});
    EXPECT_EQ(entry.json()[QStringLiteral("displayName")].toText(), QStringLiteral("Ada"));
}

TEST_F(SignedFlowTest, SetupMakesTheFirstRegistrantTheOwner)
{
    ServerOptions fresh;
    fresh.setup = SetupState::FreshToken;
    fresh.bootstrapToken = QStringLiteral("bootstrap-secret");
    begin(fresh);
    const auto registerWith = [&](JsonValue setup, JsonValue token) {
        return client->post(QStringLiteral("/auth/register"), JsonObject{
            {QStringLiteral("certificate"), me->certificate()}, {QStringLiteral("assertion"), me->assertion(QStringLiteral("register"))},
            {QStringLiteral("invitationToken"), nullptr}, {QStringLiteral("bootstrapToken"), token}, {QStringLiteral("setup"), setup}});
    };
    // The token is right but the setup object is null; with setup present, the wrong token gets a
    // code of its own. Neither refusal spends the bootstrap token, since the third try uses it.
    EXPECT_EQ(registerWith(nullptr, QStringLiteral("bootstrap-secret")).errorCode(), QStringLiteral("setup_required"));
    EXPECT_EQ(registerWith(JsonObject{}, QStringLiteral("wrong")).errorCode(), QStringLiteral("invalid_bootstrap_token"));
    const HttpResult registered = registerWith(JsonObject{}, QStringLiteral("bootstrap-secret"));
    ASSERT_EQ(registered.status, 200);
    const HttpResult confirmedOwner = client->post(QStringLiteral("/auth/confirm"), JsonObject{
        {QStringLiteral("pendingToken"), registered.json()[QStringLiteral("pendingToken")]},
        {QStringLiteral("assertion"), me->assertion(QStringLiteral("confirm"))},
        {QStringLiteral("code"), SignedClient::codeAt(registered.json()[QStringLiteral("totpSecret")].toText(), server->clock().totpNow())}});
    ASSERT_EQ(confirmedOwner.status, 200);
    EXPECT_TRUE(confirmedOwner.json()[QStringLiteral("serverOwner")].toBool());
    // Read without a token: once the owner is confirmed, the server no longer asks for setup.
    EXPECT_FALSE(client->get(QStringLiteral("/v1/info")).json()[QStringLiteral("setupRequired")].toBool());
}

// The server's "who may create organizations" is enforced on the signed creation itself, whatever
// the client offers: an approval counts only where the policy says so, and "disabled" stops even
// a superadmin.
TEST_F(SignedFlowTest, OrganizationCreationFollowsTheServersPolicy)
{
    struct Case {
        const char* name;
        const char* policy;
        const char* role;
        bool approved;
        bool allowed;
    };
    const Case cases[] = {
        {"any active user", "any", "user", false, true},
        {"an unapproved user where approval is needed", "approved", "user", false, false},
        {"an approved user", "approved", "user", true, true},
        {"an admin needs no approval", "approved", "admin", false, true},
        {"an approved user where only admins may", "admins", "user", true, false},
        {"an admin where only admins may", "admins", "admin", false, true},
        {"a superadmin where only admins may", "admins", "superadmin", false, true},
        {"a superadmin where nobody may", "disabled", "superadmin", true, false},
    };
    int created = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ServerOptions options;
        options.organizationCreation = QString::fromLatin1(row.policy);
        // The policy is a start option, so each row needs a server of its own, with a new identity
        // to go with it.
        begin(options);
        connect();
        // Role and approval belong to the account, which exists only once connect() has registered
        // it.
        server->seed().serverRole(me->identityId(), QString::fromLatin1(row.role));
        server->seed().organizationCreationApproval(me->identityId(), row.approved);
        // The counter is padded with zeros to 32 digits, so the first row uses thirty-one zeros
        // and a 1. Refused rows count too.
        const QString id = QStringLiteral("%1").arg(++created, 32, 10, QLatin1Char('0'));
        const JsonObject data{{QStringLiteral("id"), id}, {QStringLiteral("ciphertext"), QStringLiteral("c2VhbGVk")}};
        const HttpResult result =
            post(QStringLiteral("/v1/organizations"), me->sign(QStringLiteral("organization.create"), data, "create-" + id));
        if (row.allowed) {
            EXPECT_EQ(result.status, 200) << result.body.toStdString();
            EXPECT_EQ(server->inspect().memberRole(id, me->identityId()), std::optional<QString>(QStringLiteral("owner")));
        } else {
            EXPECT_EQ(result.status, 403) << result.body.toStdString();
            EXPECT_EQ(result.errorCode(), QStringLiteral("organization_creation_forbidden"));
            EXPECT_EQ(server->inspect().memberRole(id, me->identityId()), std::nullopt) << "no organization was made";
        }
    }
}

TEST_F(SignedFlowTest, ASecondDeviceEnrolsWithTheAccountsCode)
{
    connect();
    // Kept because `me->device` is replaced next and the old certificate is needed for the refusal
    // below.
    const JsonObject first = me->device;
    me->device = me->newDevice(QStringLiteral("second-device"));
    // The device is new but the identity is not, so register is closed to it and enroll is the way
    // in.
    const HttpResult known = client->post(QStringLiteral("/auth/register"), JsonObject{
        {QStringLiteral("certificate"), me->certificate()}, {QStringLiteral("assertion"), me->assertion(QStringLiteral("register"))}});
    EXPECT_EQ(known.errorCode(), QStringLiteral("identity_already_registered"));
    // The new device makes its own assertion, and the code ties it to the account. It is the code
    // of the next time step, now + 30, because connect() already spent the current one.
    const auto enroll = [&](const QString& certificate) {
        return client->post(QStringLiteral("/auth/enroll"), JsonObject{
            {QStringLiteral("identityId"), me->identityId()}, {QStringLiteral("deviceId"), me->deviceId()},
            {QStringLiteral("assertion"), me->assertion(QStringLiteral("enroll"))},
            {QStringLiteral("code"), SignedClient::codeAt(me->totpSecret, server->clock().totpNow() + 30)},
            {QStringLiteral("certificate"), certificate}});
    };
    // The certificate must be this device's own.
    EXPECT_EQ(enroll(first.value(QStringLiteral("certificate")).toText()).errorCode(), QStringLiteral("invalid_certificate"));
    // Within the same time step this sends the code of the refused try again, so that refusal did
    // not use it up.
    const HttpResult enrolled = enroll(me->certificate());
    ASSERT_EQ(enrolled.status, 200) << enrolled.body.toStdString();
    const HttpResult entry = client->get(QStringLiteral("/v1/identities/") + me->identityId(), enrolled.json()[QStringLiteral("accessToken")].toText());
    // The entry is read with the token the new device was given, and lists both devices.
    EXPECT_EQ(entry.json()[QStringLiteral("devices")].toList().size(), 2);
}

}  // namespace
}  // namespace zrtest
