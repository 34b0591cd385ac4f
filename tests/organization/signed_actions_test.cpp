// Signed actions and the identity directory, end to end against the test server: a peer's token
// verifies through its served directory entry; pinned root keys, missing devices, locks and
// directory entries that do not belong to the identity are refused.
#include "tests/organization/workspace_fixture.h"

#include "app/organization/authority/organization_trust.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/signing_device.h"

namespace quorvane::test {
namespace {

const QString kRootKeyRefused = QStringLiteral("SECURITY: The directory root key does not belong to this identity.");

class SignedActionsTest : public WorkspaceTest {
public:
    PeerIdentity peer;

    void SetUp() override
    {
        WorkspaceTest::SetUp();
        publishPeer(peer);
    }

    QString peerToken(const QString& signingDeviceId = {})
    {
        return peer.sign(server->origin(), QStringLiteral("resource.write"),
                         JsonObject{{"scopeId", workspace->organizationId}, {"id", "r1"}}, signingDeviceId);
    }

    QCoro::Task<JsonObject> verify(QString token, std::optional<QString> certificate = std::nullopt)
    {
        return OrganizationSharing::verifyAction(connections(), workspace, std::move(token), std::move(certificate));
    }

    // Requests for the peer's entry (sign-in reads this identity's own).
    int directoryFetches() const
    {
        return server->inspect().count("GET", "/v1/identities/" + peer.identity.identityId.toStdString());
    }

    void pinRoot(const QString& rootKey)
    {
        run(OrganizationTrust::loadTrust(connections(), workspace));
        workspace->trust->find("roots")->toObject().insert(peer.identity.identityId, rootKey);
    }
};

TEST_F(SignedActionsTest, APeersTokenVerifiesAndReturnsItsClaimsFetchingItsEntryOnce)
{
    const QString token = peerToken();
    const JsonObject claims = run(verify(token));
    EXPECT_EQ(claims, OrganizationSharing::payload(token));
    EXPECT_EQ(claims.value("iss"), JsonValue(peer.identity.identityId));
    EXPECT_EQ(claims.value("data")["id"], JsonValue("r1"));
    EXPECT_TRUE(workspace->directoryCache.contains(peer.identity.identityId));

    run(verify(peerToken()));
    EXPECT_EQ(directoryFetches(), 1);
    EXPECT_EQ(opsNamed("remote_directory"), 1);
    EXPECT_EQ(opsNamed("remote_verify"), 2);

    // A new session fetches the entry again.
    lockWorkspace();
    run(verify(peerToken()));
    EXPECT_EQ(directoryFetches(), 2);
}

TEST_F(SignedActionsTest, APinnedRootKeyOtherThanTheEntrysFailsEvenWithTheCallersCertificate)
{
    const PeerIdentity stranger;
    pinRoot(stranger.identity.text);
    EXPECT_EQ(failureOf(verify(peerToken())), QStringLiteral("SECURITY: Pinned root key mismatch"));
    EXPECT_EQ(failureOf(verify(peerToken(), peer.certificate(server->origin()))),
              QStringLiteral("SECURITY: Pinned root key mismatch"));
    // The entry itself was verified and stays cached; only tokens of this issuer are refused.
    EXPECT_TRUE(workspace->directoryCache.contains(peer.identity.identityId));
    EXPECT_EQ(opsNamed("remote_verify"), 0);

    pinRoot(peer.identity.text);
    EXPECT_EQ(failureOf(verify(peerToken())), QString());

    // A root pinned for another identity only says something about that identity's statements.
    JsonObject& roots = workspace->trust->find("roots")->toObject();
    roots.remove(peer.identity.identityId);
    roots.insert(stranger.identity.identityId, stranger.identity.text);
    EXPECT_EQ(failureOf(verify(peerToken())), QString());
}

TEST_F(SignedActionsTest, ADeviceMissingFromTheEntryIsUnavailableUnlessTheCallerNamesItsCertificate)
{
    const QString unlisted = newId();
    EXPECT_EQ(failureOf(verify(peerToken(unlisted))), QStringLiteral("Signing device is unavailable"));
    EXPECT_EQ(opsNamed("remote_verify"), 0);

    const JsonObject claims = run(verify(peerToken(unlisted), peer.certificate(server->origin(), unlisted)));
    EXPECT_EQ(claims.value("sub"), JsonValue(unlisted));
    EXPECT_EQ(directoryFetches(), 1);

    // A certificate of another device does not vouch for the token: the library refuses it.
    EXPECT_FALSE(failureOf(verify(peerToken(unlisted), peer.certificate(server->origin()))).isEmpty());
}

// A device the peer enrolled after this session cached its entry: the cached entry does not list
// it, and a genuine statement of that device must not be refused for that. The entry is read
// again once; a device the fresh entry lacks too stays unavailable.
TEST_F(SignedActionsTest, ADeviceEnrolledAfterTheEntryWasCachedIsFoundByReadingTheEntryAgain)
{
    run(verify(peerToken()));
    ASSERT_EQ(directoryFetches(), 1);

    const QString enrolled = newId();
    server->seed().device(peer.identity.identityId, enrolled, peer.certificate(server->origin(), enrolled));
    const JsonObject claims = run(verify(peerToken(enrolled)));
    EXPECT_EQ(claims.value("sub"), JsonValue(enrolled));
    EXPECT_EQ(directoryFetches(), 2);
    // The fresh entry is the one cached: the new device's next statement needs no fetch.
    run(verify(peerToken(enrolled)));
    EXPECT_EQ(directoryFetches(), 2);

    EXPECT_EQ(failureOf(verify(peerToken(newId()))), QStringLiteral("Signing device is unavailable"));
    EXPECT_EQ(directoryFetches(), 3);
    EXPECT_EQ(opsNamed("remote_verify"), 3);
}

TEST_F(SignedActionsTest, ALockDuringTheDirectoryFailsAndCachesNothing)
{
    onNative = [this](const QString& op) {
        if (op == QLatin1String("remote_directory"))
            lockWorkspace();
    };
    EXPECT_EQ(failureOf(OrganizationSharing::directory(connections(), workspace, peer.identity.identityId)),
              QStringLiteral("Organization locked during operation"));
    EXPECT_TRUE(workspace->directoryCache.isEmpty());
    onNative = nullptr;

    // Locked while the server answers: the request road's own sentence.
    const std::shared_ptr<zrtest::Gate> gate = server->faults().on(match("GET", "/v1/identities/.*")).hold();
    QCoro::Task<JsonObject> fetch = OrganizationSharing::directory(connections(), workspace, peer.identity.identityId);
    waitUntil([&] { return gate->arrived(); });
    lockWorkspace();
    gate->release();
    EXPECT_EQ(failureOf(std::move(fetch)), QStringLiteral("Organization locked during request"));
    EXPECT_TRUE(workspace->directoryCache.isEmpty());
}

// A remembered verdict lasts one session: a lock empties the memo, and a verification the lock
// overtook while the library was at it is not remembered in the session after the lock.
TEST_F(SignedActionsTest, AVerificationALockOvertookIsNotRememberedAfterTheLock)
{
    const QString token = peerToken();
    const auto remembered = [&] {
        return OrganizationSharing::verifyRemembered(connections(), workspace, token, std::nullopt);
    };
    run(remembered());
    run(remembered());
    EXPECT_EQ(opsNamed("remote_verify"), 1) << "remembered within the session";
    lockWorkspace();
    EXPECT_TRUE(workspace->verifiedStatements.isEmpty());

    onNative = [this](const QString& op) {
        if (op == QLatin1String("remote_verify"))
            lockWorkspace();
    };
    failureOf(remembered());
    onNative = nullptr;
    EXPECT_EQ(opsNamed("remote_verify"), 2);
    EXPECT_TRUE(workspace->verifiedStatements.isEmpty());
    run(remembered());
    EXPECT_EQ(opsNamed("remote_verify"), 3) << "verified afresh in the session after the lock";
}

TEST_F(SignedActionsTest, ARememberedVerdictAnswersOnlyTheVerySameRequest)
{
    const QString token = peerToken();
    const QString certificate = peer.certificate(server->origin());
    const auto remembered = [&](QString proof, std::optional<QString> device = std::nullopt) {
        return OrganizationSharing::verifyRemembered(connections(), workspace, std::move(proof), std::move(device));
    };
    run(remembered(token, certificate));
    run(remembered(token, certificate));
    EXPECT_EQ(opsNamed("remote_verify"), 1);
    // The workspace reads the same claims from the token as before it was verified.
    EXPECT_EQ(OrganizationSharing::payload(*workspace, token), OrganizationSharing::payload(token));

    // One character changed in the token's claims, its signature or the certificate: never
    // answered from the memory, however alike the texts; the signature and the certificate reach
    // the library and are refused there.
    const auto changed = [](QString text, qsizetype at) {
        text[at] = text.at(at) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        return text;
    };
    EXPECT_NE(failureOf(remembered(changed(token, token.indexOf(QLatin1Char('.')) + 30), certificate)), "");
    const int sent = opsNamed("remote_verify");
    EXPECT_NE(failureOf(remembered(changed(token, token.lastIndexOf(QLatin1Char('.')) + 20), certificate)), "");
    EXPECT_NE(failureOf(remembered(token, changed(certificate, certificate.lastIndexOf(QLatin1Char('.')) + 20))), "");
    EXPECT_EQ(opsNamed("remote_verify"), sent + 2);
    EXPECT_EQ(workspace->verifiedStatements.size(), 1);
}

// The memo's key stands for its texts alone: whatever the hash it carries says, a key with other
// texts, in another order or cut at another place is another request.
TEST(VerifiedRequestKeyTest, KeysAreEqualOnlyWhenEveryTextIsEqual)
{
    const QString token = QStringLiteral("eyJhbGciOiJFZERTQSJ9.eyJpc3MiOiJhIn0.c2lnbmF0dXJl");
    const VerifiedRequestKey key(QStringList{QStringLiteral("remote_verify"), QStringLiteral("https://a"), token});
    const auto withHashOf = [&key](QStringList texts) {
        VerifiedRequestKey other(std::move(texts));
        other.hash = key.hash;
        return other;
    };
    QString changed = token;
    changed[changed.size() - 3] = changed.at(changed.size() - 3) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    const struct {
        const char* name;
        VerifiedRequestKey other;
        bool equal;
    } cases[] = {
        {"the same texts", VerifiedRequestKey(key.texts), true},
        {"one character of the token", VerifiedRequestKey({key.texts[0], key.texts[1], changed}), false},
        {"one character, whatever the hash", withHashOf({key.texts[0], key.texts[1], changed}), false},
        {"the texts in another order", withHashOf({key.texts[1], key.texts[0], token}), false},
        {"the same characters cut elsewhere", withHashOf({key.texts[0], key.texts[1] + token.left(3), token.mid(3)}),
         false},
        {"a text missing", withHashOf({key.texts[0], key.texts[1]}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key == c.other, c.equal);
        if (c.equal) {
            EXPECT_EQ(qHash(key, QHashSeed::globalSeed()), qHash(c.other, QHashSeed::globalSeed()));
        }
    }
    // A memo grown through thousands of keys finds each under a key built afresh from its texts.
    QHash<VerifiedRequestKey, int> memo;
    for (int index = 0; index < 5'000; ++index)
        memo.insert(VerifiedRequestKey({key.texts[0], token + QString::number(index)}), index);
    for (int index = 0; index < 5'000; index += 499)
        EXPECT_EQ(memo.value(VerifiedRequestKey({key.texts[0], token + QString::number(index)}), -1), index);
    EXPECT_FALSE(memo.contains(VerifiedRequestKey({key.texts[0], token + QStringLiteral("5000")})));
}

TEST_F(SignedActionsTest, ADirectoryEntryThatDoesNotBelongToTheIdentityIsRefused)
{
    const PeerIdentity impostor;
    publishPeer(impostor);
    struct Case {
        const char* name;
        std::function<void(JsonObject&)> serve;
        QString failure;
    };
    const Case cases[] = {
        {"another identity's root key",
         [&](JsonObject& entry) { entry.insert("rootKey", impostor.identity.text); }, kRootKeyRefused},
        {"another identity's whole entry, devices and certificates included",
         [&](JsonObject& entry) {
             entry.insert("rootKey", impostor.identity.text);
             entry.insert("devices", JsonArray{JsonObject{{"id", impostor.deviceId},
                                                          {"certificate", impostor.certificate(server->origin())}}});
         },
         kRootKeyRefused},
        {"a root key that is not one", [](JsonObject& entry) { entry.insert("rootKey", "AAAA"); }, kRootKeyRefused},
        {"a device certified by another identity",
         [&](JsonObject& entry) {
             entry.insert("devices", JsonArray{JsonObject{{"id", impostor.deviceId},
                                                          {"certificate", impostor.certificate(server->origin())}}});
         },
         QStringLiteral("SECURITY: The directory lists a device that this identity did not certify.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->faults().on(match("GET", "/v1/identities/" + peer.identity.identityId.toStdString())).times(2).mutate(c.serve);
        EXPECT_EQ(failureOf(OrganizationSharing::directory(connections(), workspace, peer.identity.identityId)), c.failure);
        EXPECT_EQ(failureOf(verify(peerToken())), c.failure);
        EXPECT_TRUE(workspace->directoryCache.isEmpty());
        EXPECT_EQ(opsNamed("remote_verify"), 0);
    }
    // Served as it is, the same identity's entry is accepted.
    EXPECT_EQ(failureOf(verify(peerToken())), QString());
}

TEST_F(SignedActionsTest, IdentityIdsOfAnotherFormAreRefusedBeforeAnyRequest)
{
    const QString valid = peer.identity.identityId;
    for (const QString& id : {valid.left(42), valid + "A", valid.left(42) + "+", valid.left(42) + "/", QString()}) {
        EXPECT_EQ(failureOf(OrganizationSharing::directory(connections(), workspace, id)),
                  QStringLiteral("Enter the recipient’s complete identity ID"))
            << id.toStdString();
    }
    const QString strangeIssuer = unsignedToken(JsonObject{{"iss", valid.left(42)}, {"sub", "d"}});
    EXPECT_EQ(failureOf(verify(strangeIssuer)), QStringLiteral("Enter the recipient’s complete identity ID"));
    EXPECT_EQ(failureOf(verify(unsignedToken(JsonObject{{"iss", 5}}))), QStringLiteral("The signed statement names no issuer"));
    EXPECT_EQ(failureOf(verify(QStringLiteral("no-dots-at-all"))), QStringLiteral("Invalid compact token"));
    EXPECT_EQ(directoryFetches(), 0);
    EXPECT_EQ(server->inspect().count("GET", "/v1/identities/" + valid.left(42).toStdString() + ".*"), 0);
}

TEST_F(SignedActionsTest, PayloadsAndKeyEnvelopesReadStrictly)
{
    const QString negativeZero = QStringLiteral("h.") + QString::fromLatin1(QByteArray(R"({"n":-0,"m":-0.0})")
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) + QStringLiteral(".s");
    EXPECT_EQ(jsonEncode(OrganizationSharing::payload(negativeZero)), QStringLiteral(R"({"n":0,"m":0})"));
    EXPECT_THROW(OrganizationSharing::payload(QStringLiteral("h.W10.s")), TypeError);  // "[]"
    EXPECT_THROW(OrganizationSharing::payload(QStringLiteral("h.e30!.s")), FormatError);

    // Padding is optional, anything else about the part must be exact; failures say what failed.
    const auto outcome = [](const QString& token) -> QString {
        try {
            return jsonEncode(OrganizationSharing::payload(token));
        } catch (const QuorvaneError& failure) {
            return failure.message();
        }
    };
    const auto part = [](const QByteArray& json) {
        return QStringLiteral("h.")
            + QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
            + QStringLiteral(".s");
    };
    const QString tooDeep = QString::fromLatin1(QByteArray(25, '[').append(QByteArray(25, ']'))
                                                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const std::pair<QString, QString> cases[] = {
        {"h.eyJpc3MiOiJhYiJ9.s", R"({"iss":"ab"})"},     // needs no padding
        {"h.eyJpc3MiOiJhIn0.s", R"({"iss":"a"})"},       // one '=' left out
        {"h.eyJpc3MiOiJhYmMifQ.s", R"({"iss":"abc"})"},  // two left out
        {"h.eyJpc3MiOiJhYmMifQ==.s", R"({"iss":"abc"})"},
        {"h.eyJpc3MiOiJhYmMifQ", R"({"iss":"abc"})"},    // no third part
        {"h.e30AA.s", "Invalid base64url data"},           // a length no base64 has
        {"h.eyJpc3MiOiJhYiJ9A.s", "Invalid base64url data"},  // a whole object, and one character no byte needs
        {"h.e3é.s", "Invalid base64url data"},
        // A character whose low byte is one of base64's own.
        {QStringLiteral("h.e3\u0130.s"), "Invalid base64url data"},
        {"h.eyJpc3MiOiJhYiJ9=.s", "Invalid base64url data"},
        // Both characters only the URL-safe alphabet has, with every unpadded length; bits past
        // the last byte are dropped. The standard alphabet's own two are refused.
        {"h.eyJrIjoiPz8-fiJ9.s", R"({"k":"??>~"})"},
        {"h.eyJrIjoiPz8_In0.s", R"({"k":"???"})"},
        {"h.eyJrIjoiPz8-fn4ifQ.s", R"({"k":"??>~~"})"},
        {"h.eyJrIjoiPz8-fn4ifR.s", R"({"k":"??>~~"})"},
        {"h.eyJrIjoiPz8-In1.s", R"({"k":"??>"})"},
        {"h.eyJrIjoiPz8+fiJ9.s", "Invalid base64url data"},
        {"h.eyJrIjoiPz8/In0.s", "Invalid base64url data"},
        {"h.eyJhIjoi_yJ9.s", "Invalid UTF-8 byte sequence"},
        {"h." + tooDeep + ".s", "JSON nesting limit"},
        {"h..s", "Empty JSON string"},
        {"h.W10.s", "The token payload is not an object"},
        {"no-dots-at-all", "Invalid compact token"},
        // Read in full, or refused in the strict reader's words, whichever way the text is read.
        {part(R"({"a":"x\u00e9\n","r":1.5})"), R"({"a":"xé\n","r":1.5})"},
        {part("{\"a\":\"\xc3\xa9\"}"), R"({"a":"é"})"},
        {part(R"({"a":1,"a":2})"), "duplicate JSON property: a"},
        {part(R"({"a":"\ud800"})"), "Lone high surrogate"},
        {part(R"({"a":"\udc00"})"), "Lone low surrogate"},
        {part("{\"a\":\"\x01\"}"), "Unescaped control character in string"},
        {part(R"({"a":1} x)"), "Unexpected character at index 8"},
        {part(R"({"a":01})"), "Leading zeros are not permitted in JSON numbers"},
        {part(R"({"a":[1,]})"), "Trailing comma not allowed at index 8"},
        {part(R"({"a":1)"), "Expected \",\" or \"}\" in object at index 6"},
        {part(R"({"a":1e999})"), "invalid number"},
    };
    for (const auto& [token, expected] : cases)
        EXPECT_EQ(outcome(token), expected) << token.toStdString();

    JsonValue nested = JsonObject{{"leaf", "é"}};
    for (int depth = 1; depth < 24; ++depth)
        nested = JsonObject{{"d", nested}};
    const JsonObject deep = nested.toObject();
    EXPECT_EQ(OrganizationSharing::decoded(OrganizationSharing::encoded(deep)), deep);
    EXPECT_THROW(OrganizationSharing::decoded(OrganizationSharing::encoded(JsonObject{{"d", deep}})), FormatError);
    EXPECT_THROW(OrganizationSharing::decoded(QStringLiteral("W10=")), TypeError);
    for (const QByteArray& bad : {QByteArray(R"({"a":1,"a":2})"), QByteArray(R"({"a":"\ud800"})"),
                                 QByteArray("{\"a\":\"\xff\"}"), QByteArray(R"({"a":1}])"), QByteArray(R"({"a":-0})")})
        EXPECT_THROW(OrganizationSharing::decoded(QString::fromLatin1(bad.toBase64())), FormatError) << bad.constData();
    EXPECT_EQ(OrganizationSharing::decoded(QString::fromLatin1(QByteArray(R"({"a":"\u00e9","b":[true,null]})").toBase64())),
              (JsonObject{{"a", "é"}, {"b", JsonArray{true, nullptr}}}));
}

TEST_F(SignedActionsTest, KeyEnvelopesReadTheBase64FormsTheStandardReaderReads)
{
    // Every length a text can end on (three, one and two bytes past a whole group, the alphabet's
    // "+" and "/" in each), with and without its padding, and with bits past the last byte set:
    // those bits are dropped, as the standard reader drops them. Padding out of place, the
    // URL-safe alphabet or a character outside Latin-1 is refused in that reader's words.
    const auto outcome = [](const QString& text) -> QString {
        try {
            return jsonEncode(OrganizationSharing::decoded(text));
        } catch (const QuorvaneError& failure) {
            return failure.message();
        }
    };
    const std::pair<QString, QString> cases[] = {
        {"eyJrIjoiPz8+fiJ9", R"({"k":"??>~"})"},
        {"eyJrIjoiPz8+In0=", R"({"k":"??>"})"},
        {"eyJrIjoiPz8+In0", R"({"k":"??>"})"},
        {"eyJrIjoiPz8+In1", R"({"k":"??>"})"},
        {"eyJrIjoiPz8+fn4ifQ==", R"({"k":"??>~~"})"},
        {"eyJrIjoiPz8+fn4ifQ", R"({"k":"??>~~"})"},
        {"eyJrIjoiPz8+fn4ifR", R"({"k":"??>~~"})"},
        {"eyJrIjoiPz8+fn4ifQ=", "Invalid base64 data"},
        {"eyJrIjoiPz8+In0==", "Invalid base64 data"},
        {"eyJrIjoiPz8+I=0=", "Invalid base64 data"},
        {"eyJrIjoiPz8+In0=e30=", "Invalid base64 data"},
        {"eyJrIjoiPz8-fiJ9", "Invalid base64 data"},
        {"eyJrIjoiPz8_fiJ9", "Invalid base64 data"},
        {"eyJrIjoiPz8+fiJé", "Invalid base64 data"},
        {"====", "Invalid base64 data"},
        {"eyJrIjoiPz8+fiJ9a", R"({"k":"??>~"})"},
        {"", "Empty JSON string"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(outcome(text), expected) << text.toStdString();
}

TEST_F(SignedActionsTest, ARememberedKeyEnvelopeAnswersOnlyTheVerySameText)
{
    const QString text = OrganizationSharing::encoded(JsonObject{{"wrapped", "k1"}, {"epoch", 1}});
    EXPECT_EQ(OrganizationSharing::decoded(*workspace, text), OrganizationSharing::decoded(text));
    EXPECT_EQ(OrganizationSharing::decoded(*workspace, text), OrganizationSharing::decoded(text));
    EXPECT_EQ(workspace->envelopes.size(), 1);

    // A text that differs anywhere, in one key byte or in its first character, is read afresh: a
    // different map or a refusal, never the remembered one. A refusal is not remembered.
    const QString otherKey = OrganizationSharing::encoded(JsonObject{{"wrapped", "k2"}, {"epoch", 1}});
    ASSERT_EQ(otherKey.size(), text.size());
    EXPECT_EQ(OrganizationSharing::decoded(*workspace, otherKey), (JsonObject{{"wrapped", "k2"}, {"epoch", 1}}));
    QString broken = text;
    broken[0] = QLatin1Char('!');
    EXPECT_THROW(OrganizationSharing::decoded(*workspace, broken), FormatError);
    EXPECT_THROW(OrganizationSharing::decoded(*workspace, broken), FormatError);
    EXPECT_EQ(workspace->envelopes.size(), 2);

    lockWorkspace();
    EXPECT_TRUE(workspace->envelopes.isEmpty());
}

TEST_F(SignedActionsTest, ThisDeviceSignsOnlyWithTheDeviceRegisteredForTheWorkspace)
{
    // A personal-sharing workspace signs with its connection's device, an organization with the
    // device the control connection registered for it.
    EXPECT_EQ(run(OrganizationSecurity::signingDevice(connections(), workspace)), sync().state()->value("device").toObject());
    OrganizationAccess& organization =
        connections().registerOrganization(server->origin(), QStringLiteral("org-1"), QStringLiteral("s"));
    EXPECT_EQ(failureOf(OrganizationSecurity::signingDevice(connections(), &organization)),
              "This device is not registered for the organization");
    sync().state()->remove("device");
    EXPECT_EQ(failureOf(OrganizationSecurity::signingDevice(connections(), workspace)),
              "This device is not registered for personal sharing");
}

TEST_F(SignedActionsTest, ThisDevicesIdentityComesFromTheWorkspacesConnection)
{
    EXPECT_EQ(OrganizationSharing::identityId(connections(), *workspace), identityId());
    OrganizationAccess& organization =
        connections().registerOrganization(QStringLiteral("https://org.invalid"), QStringLiteral("org-1"), QStringLiteral("s"));
    EXPECT_THROW(OrganizationSharing::identityId(connections(), organization), StateError);
}

}  // namespace
}  // namespace quorvane::test
