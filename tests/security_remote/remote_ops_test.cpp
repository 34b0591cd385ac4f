// The server-facing operations through zr_call, checked with the same crypto core the server uses.

#include "security/crypto/assertions.h"
#include "security/crypto/certificates.h"
#include "security/crypto/directory.h"
#include "security/crypto/keys.h"
#include "security/crypto/statements.h"
#include "security/crypto/text_forms.h"
#include "security/crypto/tokens.h"
#include "tests/security/security_library.h"
#include "base/errors.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <functional>

using namespace quorvane;
using namespace quorvane::crypto;

namespace {

const QString kOrigin = QStringLiteral("https://server.example");
// Besides being the organization of the organization-bound device, this is the default scope in
// verifyRequest, so a test that passes no scope verifies against it.
const QString kOrganization = QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90");
// The id for account devices, meaning those made without an organization. It is the default of
// makeDevice, while organization devices use kOrgDeviceId, so one test can hold both and tell
// their certificates apart.
const QString kDeviceId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString kOrgDeviceId = QStringLiteral("fedcba9876543210fedcba9876543210");

// Builds the object that library.ok and library.error take. The op goes in first and the fields
// follow in the order given, so a caller can still add or replace fields on the result before
// sending it.
JsonObject request(const char* op, std::initializer_list<JsonObject::Entry> fields)
{
    JsonObject object{{QStringLiteral("op"), QString::fromLatin1(op)}};
    for (const auto& [key, value] : fields)
        object.insert(key, value);
    return object;
}

// Takes the object by value, so the caller's copy stays intact and many cases can be derived from
// one valid device or request. It changes a key that is already there and adds one that is
// missing, as when an account device gains an organizationId.
JsonObject with(JsonObject object, const QString& key, JsonValue value)
{
    object.insert(key, std::move(value));
    return object;
}

// Turns the throwing checks of the crypto core into a text that EXPECT_EQ can compare. Only
// QuorvaneError is caught; another exception type passes through and fails the test instead of
// being taken for a refusal.
QString errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const QuorvaneError& error) {
        return error.message();
    }
    // Returned when nothing was thrown. An empty string would be ambiguous with an error that has
    // no message, so success gets a text of its own.
    return QStringLiteral("<verified>");
}

// Another identity that this library never saw: its root signs, its keys are random.
struct StrangerIdentity {
    // Must stay declared before identity: members are initialized in declaration order, and
    // identity reads root.publicKey().
    SigningKey root = SigningKey::generate();
    // The second key pair is generated just for its public half, and its private half is dropped
    // at once. The root stays available, because tests use it to issue certificates that are well
    // formed but come from the wrong signer.
    PublicIdentity identity = PublicIdentity::fromKeys(root.publicKey(), SigningKey::generate().publicKey());
};

// Each test starts with a fresh library holding one newly created identity. Tests then ask the
// library for device records, feed those records back into signing, assertion, renewal or
// verification requests, and check the resulting tokens directly with verifyCertificate,
// verifyStatement and verifyAssertion. That second path matters: a mistake made alike by the
// signing and verifying operations of the library would not show if the library checked its own
// output.
class RemoteOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The identity has to exist before any device can be made, since device certificates are
        // signed by its root key. Every test therefore relies on this step, including those that
        // mainly look at refusals.
        const JsonObject created = library.ok(request("create", {{QStringLiteral("password"), QStringLiteral("correct horse")}}));
        const std::optional<PublicIdentity> parsed = PublicIdentity::parse(created.value(QStringLiteral("publicIdentity")).textOr());
        // A fatal failure inside SetUp makes gtest skip the test body, so no test runs with an
        // unset identity, and the dereference on the next line is reached with a value present.
        ASSERT_TRUE(parsed);
        identity = *parsed;
    }

    // Returns the whole device record: its public fields, its certificate and its sealed key. The
    // caller has to hand that record back with later requests. Calling it twice with the same id
    // and organization gives two records with different keys, which the test of altered records
    // uses for its twin.
    JsonObject makeDevice(const QString& deviceId = kDeviceId, const QString& organizationId = {}) const
    {
        JsonObject fields = request("remote_device", {{QStringLiteral("origin"), kOrigin}, {QStringLiteral("deviceId"), deviceId}});
        // An account device leaves the field out altogether rather than sending an empty id.
        // Renewal and the altered-record cases depend on the difference between a missing and a
        // present organizationId.
        if (!organizationId.isEmpty())
            fields.insert(QStringLiteral("organizationId"), organizationId);
        return library.ok(fields);
    }

    // Builds the request without sending it, so the caller chooses between library.ok and
    // library.error and may change fields first. The defaults describe a valid signing request
    // with no clock correction.
    JsonObject signRequest(const JsonObject& device, JsonObject data, qint64 offset = 0,
                           const QString& operationId = QStringLiteral("op-0001"),
                           const QString& operation = QStringLiteral("identity.name")) const
    {
        // The origin and device id are copied from the record itself, so the request agrees with
        // it even when a test has edited the record. A test that wants a disagreement has to
        // overwrite these fields afterwards.
        return request("remote_sign", {{QStringLiteral("origin"), device.value(QStringLiteral("origin"))},
                                       {QStringLiteral("deviceId"), device.value(QStringLiteral("deviceId"))},
                                       {QStringLiteral("device"), device},
                                       {QStringLiteral("operationId"), operationId},
                                       {QStringLiteral("operation"), operation},
                                       {QStringLiteral("data"), std::move(data)},
                                       {QStringLiteral("serverClockOffsetSeconds"), offset}});
    }

    // Builds a verification request against this fixture's own identity: the id and the root key
    // text both come from the parsed public identity. Tests swap either one through with() to see
    // which check refuses it. The proof is the signed statement and the certificate is that of the
    // device said to have signed it.
    JsonObject verifyRequest(const QString& certificate, const QString& proof, const QString& scopeId = kOrganization) const
    {
        return request("remote_verify", {{QStringLiteral("origin"), kOrigin},
                                         {QStringLiteral("identityId"), identity.identityId},
                                         {QStringLiteral("rootKey"), identity.text},
                                         {QStringLiteral("scopeId"), scopeId},
                                         {QStringLiteral("certificate"), certificate},
                                         {QStringLiteral("proof"), proof}});
    }

    test::SecurityLibrary library;
    // Holds public keys only, read back from the reply to the create request. It serves both as
    // the trust root for the direct checks and as the source of identityId and rootKey in
    // requests.
    PublicIdentity identity;
};

// Runs the same checks on an account device and an organization device, first reading the
// certificate under the right root and origin and then changing one of the two at a time to see
// the matching refusal.
TEST_F(RemoteOperations, DeviceCertificateVerifiesOnlyUnderItsIdentitysRootKey)
{
    const JsonObject account = makeDevice();
    const JsonObject org = makeDevice(kOrgDeviceId, kOrganization);
    const StrangerIdentity stranger;

    for (const JsonObject& device : {account, org}) {
        SCOPED_TRACE(device.value(QStringLiteral("deviceId")).textOr().toStdString());
        const QString certificate = device.value(QStringLiteral("certificate")).textOr();
        EXPECT_EQ(device.value(QStringLiteral("identityId")), JsonValue(identity.identityId));
        // This call throws on a certificate that does not verify, which ends the test here. The
        // claims compared below have therefore passed the signature and origin checks.
        const DeviceCertificate claims = verifyCertificate(certificate, identity, kOrigin);
        EXPECT_EQ(claims.deviceId, device.value(QStringLiteral("deviceId")).textOr());
        // The claim holds raw key bytes while the record holds base64url text, so the claim is
        // encoded before comparing.
        EXPECT_EQ(base64Url(claims.deviceKey), device.value(QStringLiteral("publicKey")).textOr());
        EXPECT_EQ(claims.expiresAt - claims.issuedAt, kCertificateLifetimeSeconds);
        // Covers both kinds of device in one line: for the account device the record has no such
        // field, textOr() yields an empty string, and the certificate claim must be empty too.
        EXPECT_EQ(claims.organizationId, device.value(QStringLiteral("organizationId")).textOr());
        // The origin is correct here and the root is not, so the refusal has to come from the
        // signature. The next check reverses this: right root, wrong origin, and a different
        // message.
        EXPECT_EQ(errorOf([&] { verifyCertificate(certificate, stranger.identity, kOrigin); }),
                  QStringLiteral("SECURITY: Signed token signature is invalid."));
        EXPECT_EQ(errorOf([&] { verifyCertificate(certificate, identity, QStringLiteral("https://other.example")); }),
                  QStringLiteral("SECURITY: The signing device is registered with another server."));
    }
    // Each device has its own key; the private half is nowhere in the object.
    EXPECT_NE(account.value(QStringLiteral("publicKey")), org.value(QStringLiteral("publicKey")));
    // The field must be absent, not merely empty, because a reader of the record can tell the two
    // apart.
    EXPECT_FALSE(account.contains(QStringLiteral("organizationId")));
}

// Renewal may replace the certificate but has to leave the key alone; otherwise statements signed
// earlier would stop verifying once the new certificate takes the place of the old one.
TEST_F(RemoteOperations, RenewalKeepsDeviceIdAndKeyAndReissuesTheCertificate)
{
    // An organization device is used so that organizationId is really present in the comparison
    // below. With an account device that step would compare two missing values.
    const JsonObject device = makeDevice(kOrgDeviceId, kOrganization);
    const JsonObject renewed = library.ok(request("remote_renew", {{QStringLiteral("origin"), kOrigin},
                                                                   {QStringLiteral("deviceId"), kOrgDeviceId},
                                                                   {QStringLiteral("device"), device}}));
    // The certificate is left out of this list because it is the part that is reissued; it is
    // verified separately below. Equal sealedKey values show that the private key was neither
    // replaced nor sealed anew.
    for (const char* key : {"version", "identityId", "deviceId", "origin", "organizationId", "publicKey", "sealedKey"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(renewed.value(QString::fromLatin1(key)), device.value(QString::fromLatin1(key)));
    }
    // Comparing the key lists also catches a field that was added, dropped or moved, which the
    // loop over known names would miss.
    EXPECT_EQ(renewed.keys(), device.keys());
    const DeviceCertificate claims = verifyCertificate(renewed.value(QStringLiteral("certificate")).textOr(), identity, kOrigin);
    EXPECT_EQ(base64Url(claims.deviceKey), device.value(QStringLiteral("publicKey")).textOr());
    EXPECT_EQ(claims.organizationId, kOrganization);

    // The renewed object signs, and a statement signed before renewal verifies under the new certificate.
    const QString before = library.ok(signRequest(device, JsonObject{})).value(QStringLiteral("signed")).textOr();
    library.ok(signRequest(renewed, JsonObject{}));
    // The statement in before was signed through the old record, yet it is checked against the
    // renewed certificate. It passes because both certificates name the same device key.
    library.ok(verifyRequest(renewed.value(QStringLiteral("certificate")).textOr(), before));
}

// Starts from one valid organization device, changes a single aspect per case and tries to sign
// with the result. Most changes must end in the same message, while a mismatch with the request, a
// foreign identity or a wrong shape has its own.
TEST_F(RemoteOperations, AlteredDeviceRecordsAreRefused)
{
    const JsonObject device = makeDevice(kOrgDeviceId, kOrganization);
    // Differs from device in id, key and organization, so its public key, certificate and nonce
    // are genuine values that simply belong to another record.
    const JsonObject other = makeDevice(QStringLiteral("other-device"));
    // A second key certified under this very device id and organization.
    const JsonObject twin = makeDevice(kOrgDeviceId, kOrganization);
    const JsonObject account = makeDevice();
    const QString altered = QStringLiteral("SECURITY: This device record was altered.");
    // Returns a copy of the device with one member of its sealedKey replaced. The nested object
    // has to be taken out, changed and put back whole, since with() only reaches the top level.
    const auto sealed = [&](const char* key, const QString& value) {
        JsonObject sealedKey = device.value(QStringLiteral("sealedKey")).toObject();
        sealedKey.insert(QString::fromLatin1(key), value);
        return with(device, QStringLiteral("sealedKey"), sealedKey);
    };
    // Removing the field is a separate case from editing it: the record then looks like a
    // well-formed account device, and the loss must still be noticed.
    JsonObject withoutOrganization = device;
    withoutOrganization.remove(QStringLiteral("organizationId"));
    QString flippedCiphertext = device.value(QStringLiteral("sealedKey"))[QStringLiteral("ciphertext")].textOr();
    // Picks a replacement that is sure to differ: A becomes B, and anything else becomes A. The
    // text stays valid base64url of the same length, so it still decodes and the refusal has to
    // come from the changed bytes rather than from the text form.
    flippedCiphertext[5] = flippedCiphertext[5] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    // This very device and key, certified by a root that is not this identity's.
    const StrangerIdentity stranger;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Id, origin, key and organization all match the device, so comparing claims with the record
    // would find nothing wrong. What differs is the root that signed and the identity named with
    // it.
    const QString strangersCertificate =
        issueCertificate(stranger.root, stranger.identity, kOrgDeviceId, kOrigin,
                         *decodeBase64Url(device.value(QStringLiteral("publicKey")).textOr()), kOrganization, now,
                         now + kCertificateLifetimeSeconds);

    // The origin and deviceId here belong to the request, not to the record. Keeping them apart
    // lets a case change both sides together, or only one of them.
    struct Case {
        const char* name;
        JsonObject device;
        QString origin;
        QString deviceId;
        QString error;
    };
    // Where a record's origin or id is edited, the request is edited to match. If it were not, the
    // case would stop at "does not match the request" and would not show that the edit itself is
    // detected. The twin's certificate is the subtle one: it is signed by the right root for the
    // same id and organization, and only its key differs. The 23-byte nonce and the 15-byte
    // ciphertext are valid base64url, so their length alone is at fault.
    const Case cases[] = {
        {"origin edited", with(device, QStringLiteral("origin"), QStringLiteral("https://evil.example")),
         QStringLiteral("https://evil.example"), kOrgDeviceId, altered},
        {"device id edited", with(device, QStringLiteral("deviceId"), QStringLiteral("x")), kOrigin, QStringLiteral("x"), altered},
        {"organization edited", with(device, QStringLiteral("organizationId"), QStringLiteral("b0b0")), kOrigin, kOrgDeviceId, altered},
        {"organization removed", withoutOrganization, kOrigin, kOrgDeviceId, altered},
        {"another device's public key", with(device, QStringLiteral("publicKey"), other.value(QStringLiteral("publicKey"))),
         kOrigin, kOrgDeviceId, altered},
        {"another device's certificate", with(device, QStringLiteral("certificate"), other.value(QStringLiteral("certificate"))),
         kOrigin, kOrgDeviceId, altered},
        {"the certificate of another key under this id", with(device, QStringLiteral("certificate"), twin.value(QStringLiteral("certificate"))),
         kOrigin, kOrgDeviceId, altered},
        {"sealed key byte", sealed("ciphertext", flippedCiphertext), kOrigin, kOrgDeviceId, altered},
        {"another device's nonce", sealed("nonce", other.value(QStringLiteral("sealedKey"))[QStringLiteral("nonce")].textOr()),
         kOrigin, kOrgDeviceId, altered},
        {"certificate from another identity's root", with(device, QStringLiteral("certificate"), strangersCertificate), kOrigin,
         kOrgDeviceId, altered},
        {"certificate text damaged", with(device, QStringLiteral("certificate"), QStringLiteral("a.b.c")), kOrigin, kOrgDeviceId,
         altered},
        {"nonce of 23 bytes", sealed("nonce", base64Url(QByteArray(23, '\x01'))), kOrigin, kOrgDeviceId, altered},
        {"nonce not base64url", sealed("nonce", QStringLiteral("AAAA=")), kOrigin, kOrgDeviceId, altered},
        {"sealed key shorter than a tag", sealed("ciphertext", base64Url(QByteArray(15, '\x01'))), kOrigin, kOrgDeviceId,
         altered},
        {"another identity", with(device, QStringLiteral("identityId"), StrangerIdentity().identity.identityId), kOrigin,
         kOrgDeviceId, QStringLiteral("This device belongs to another identity.")},
        {"request for another server", device, QStringLiteral("https://other.example"), kOrgDeviceId,
         QStringLiteral("This device record does not match the request.")},
        {"request for another device", device, kOrigin, QStringLiteral("other-device"),
         QStringLiteral("This device record does not match the request.")},
        {"unknown version", with(device, QStringLiteral("version"), 2), kOrigin, kOrgDeviceId,
         QStringLiteral("This device record is damaged.")},
        {"organization as a number", with(account, QStringLiteral("organizationId"), 7), kOrigin, kDeviceId,
         QStringLiteral("This device record is damaged.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObject fields = signRequest(c.device, JsonObject{});
        // signRequest copied these two fields from the possibly edited record. They are
        // overwritten so that the request says what the case asks for.
        fields.insert(QStringLiteral("origin"), c.origin);
        fields.insert(QStringLiteral("deviceId"), c.deviceId);
        EXPECT_EQ(library.error(fields), c.error);
    }
}

// Accepted cases are verified with the crypto core and their claims compared one by one; refused
// cases are compared by message. The cases pair both kinds of device with matching, missing and
// foreign organizations, and probe the limits on the purpose text.
TEST_F(RemoteOperations, AssertionBindsOriginPurposeNonceAndOrganization)
{
    const JsonObject account = makeDevice();
    const JsonObject org = makeDevice(kOrgDeviceId, kOrganization);
    // Nonce and clock offset are the same in every case, so the checks after a successful call can
    // use fixed values. The offset of -40 stands for a server clock that runs 40 seconds behind
    // the local one.
    const auto assertRequest = [&](const JsonObject& device, const QString& purpose, const JsonValue& organizationId) {
        JsonObject fields = request("remote_assert", {{QStringLiteral("origin"), kOrigin},
                                                      {QStringLiteral("deviceId"), device.value(QStringLiteral("deviceId"))},
                                                      {QStringLiteral("device"), device},
                                                      {QStringLiteral("purpose"), purpose},
                                                      {QStringLiteral("nonce"), QStringLiteral("n-4711")},
                                                      {QStringLiteral("serverClockOffsetSeconds"), -40}});
        // A null organizationId in the table means that the field is not sent at all.
        if (!organizationId.isNull())
            fields.insert(QStringLiteral("organizationId"), organizationId);
        return fields;
    };
    const QString refusal = QStringLiteral("This device cannot answer a challenge for that organization.");
    struct Case {
        const char* name;
        // A reference is enough because account and org are declared before the table and outlive
        // it.
        const JsonObject& device;
        QString purpose;
        JsonValue organizationId;
        QString error;  // empty: the assertion is made
    };
    // The organization rule works in both directions: an organization device is refused when the
    // request names no organization or a different one, and an account device is refused when it
    // names one. The purpose becomes part of the audience, so a slash in it is refused. Its length
    // is tested on both sides of the limit: 64 characters pass and 65 do not.
    const Case cases[] = {
        {"login", account, QStringLiteral("login"), nullptr, {}},
        {"register", account, QStringLiteral("register"), nullptr, {}},
        {"organization unlock", org, QStringLiteral("organization"), kOrganization, {}},
        {"organization hello", org, QStringLiteral("organization_hello"), kOrganization, {}},
        {"organization device without its organization", org, QStringLiteral("organization"), nullptr, refusal},
        {"organization device for another organization", org, QStringLiteral("organization"), QStringLiteral("b0b0"), refusal},
        {"account device for an organization", account, QStringLiteral("organization"), kOrganization, refusal},
        {"purpose with a slash", account, QStringLiteral("login/x"), nullptr, QStringLiteral("The challenge purpose is not valid.")},
        {"empty purpose", account, QString(), nullptr, QStringLiteral("The challenge purpose is not valid.")},
        {"purpose of 64 characters", account, QString(64, QLatin1Char('p')), nullptr, {}},
        {"purpose of 65 characters", account, QString(65, QLatin1Char('p')), nullptr, QStringLiteral("The challenge purpose is not valid.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonObject fields = assertRequest(c.device, c.purpose, c.organizationId);
        // Refused cases end here, since there is no assertion to look at.
        if (!c.error.isEmpty()) {
            EXPECT_EQ(library.error(fields), c.error);
            continue;
        }
        // The clock is read before and after the call because a second may tick over in between.
        // The signing time then has to lie within the two readings, whatever the speed of the run.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const QString assertion = library.ok(fields).value(QStringLiteral("assertion")).textOr();
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        const DeviceCertificate certificate =
            verifyCertificate(c.device.value(QStringLiteral("certificate")).textOr(), identity, kOrigin);
        // The certificate comes from the device of this case, so the assertion has to be signed by
        // that device's key and made for this origin and purpose.
        const AssertionClaims claims = verifyAssertion(assertion, certificate, kOrigin, c.purpose);
        EXPECT_EQ(claims.nonce, QStringLiteral("n-4711"));
        EXPECT_EQ(claims.audience, kOrigin + QStringLiteral("/auth/") + c.purpose);
        // For account cases the expected value is null, which textOr() turns into an empty string,
        // so the claim must be empty as well.
        EXPECT_EQ(claims.organizationId, c.organizationId.textOr());
        // The offset is added to local time. With readings of 1000 before and 1001 after the call,
        // the claim has to be between 960 and 961.
        EXPECT_GE(claims.issuedAt, before - 40);
        EXPECT_LE(claims.issuedAt, after - 40);
        EXPECT_EQ(claims.expiresAt - claims.issuedAt, kAssertionLifetimeSeconds);
        // No accepted case uses the purpose "enroll", so an answer to one kind of challenge must
        // not pass for another. The test asks only that verification fails, not for which reason.
        EXPECT_NE(errorOf([&] { verifyAssertion(assertion, certificate, kOrigin, QStringLiteral("enroll")); }),
                  QStringLiteral("<verified>"));
    }
}

// Signs the same data under three clock offsets and reads each statement back, checking the exact
// set and order of its claims as well as their values.
TEST_F(RemoteOperations, SignedStatementCarriesServerTimeAndKeepsItsOperationId)
{
    const JsonObject device = makeDevice();
    // The key b comes before a on purpose. An encoder that sorted keys would change the text, and
    // the comparison further down would show it.
    const JsonObject data{{QStringLiteral("b"), 1}, {QStringLiteral("a"), JsonArray{true, nullptr}}};
    const DeviceCertificate certificate = verifyCertificate(device.value(QStringLiteral("certificate")).textOr(), identity, kOrigin);

    // No correction, a server one hour ahead and a server one day behind. The negative value shows
    // that the offset is signed and not just a delay.
    for (const qint64 offset : {qint64(0), qint64(3600), qint64(-86400)}) {
        SCOPED_TRACE(offset);
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const JsonObject reply = library.ok(signRequest(device, data, offset, QStringLiteral("jti-77")));
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        // The data names no scope, so the reply holds the statement alone, without an authority
        // link.
        EXPECT_EQ(reply.keys(), QList<QString>{QStringLiteral("signed")});
        const JsonObject payload = verifyStatement(reply.value(QStringLiteral("signed")).textOr(), certificate, kOrigin, kOrganization);
        // List comparison is sensitive to order, so this fixes the sequence of the claims in the
        // payload and not merely their presence.
        EXPECT_EQ(payload.keys(), (QList<QString>{"iss", "sub", "aud", "iat", "exp", "jti", "op", "data"}));
        EXPECT_EQ(payload.value(QStringLiteral("iss")), JsonValue(identity.identityId));
        EXPECT_EQ(payload.value(QStringLiteral("sub")), JsonValue(kDeviceId));
        EXPECT_EQ(payload.value(QStringLiteral("aud")), JsonValue(kOrigin + QStringLiteral("/v1")));
        EXPECT_EQ(payload.value(QStringLiteral("jti")), JsonValue("jti-77"));
        EXPECT_EQ(payload.value(QStringLiteral("op")), JsonValue("identity.name"));
        // Compares encoded text rather than values, so the order of keys, the true and the null
        // all have to survive signing and parsing unchanged.
        EXPECT_EQ(strictJsonEncode(payload.value(QStringLiteral("data"))), QStringLiteral(R"({"b":1,"a":[true,null]})"));
        // A missing or non-integer claim falls back to 0, which lies far below the lower bound on
        // the next line and so fails there.
        const qint64 iat = payload.value(QStringLiteral("iat")).integerOr(0);
        // With an offset of 3600 and a local reading of 1000 before the call, the claim must be at
        // least 4600. The upper bound uses the later reading in the same way.
        EXPECT_GE(iat, before + offset);
        EXPECT_LE(iat, after + offset);
        EXPECT_EQ(payload.value(QStringLiteral("exp")).integerOr(0) - iat, kStatementLifetimeSeconds);
    }
}

// Checks the nesting limit from both sides: the deepest data that is accepted must come back
// unchanged, and one list more must be refused when signing, before a token exists that readers
// would reject.
TEST_F(RemoteOperations, StatementDataNestsAsDeeplyAsReadersAccept)
{
    const JsonObject device = makeDevice();
    // The empty list is already one level. The loop runs for depth 1 to 21 and wraps it 21 times,
    // which gives 22 lists in all.
    JsonValue nested = JsonArray{};
    for (int depth = 1; depth < 22; ++depth)
        nested = JsonArray{nested};
    // data and 22 lists inside it: 23 levels, 24 with the payload around them.
    const JsonObject deepest{{QStringLiteral("a"), nested}};
    const QString token = library.ok(signRequest(device, deepest)).value(QStringLiteral("signed")).textOr();
    EXPECT_EQ(tokenPayload(token).value(QStringLiteral("data")), JsonValue(deepest));
    // One more list makes 23, so data reaches 24 levels and the payload around it 25, one past the
    // limit that the previous request just met.
    EXPECT_EQ(library.error(signRequest(device, JsonObject{{QStringLiteral("a"), JsonArray{nested}}})),
              QStringLiteral("Statement data is nested too deeply."));
}

// Takes one valid certificate and statement and damages them in text form or in content. Damage to
// the text form or header has to be reported as malformed; well-formed text with changed bytes has
// to fail at the signature.
TEST_F(RemoteOperations, AnyAlterationOfATokenFailsVerification)
{
    const JsonObject device = makeDevice(kOrgDeviceId, kOrganization);
    const QString certificate = device.value(QStringLiteral("certificate")).textOr();
    const QString token = library.ok(signRequest(device, JsonObject{{QStringLiteral("displayName"), QStringLiteral("Ada")}}))
                              .value(QStringLiteral("signed"))
                              .textOr();
    // A token is three parts joined by dots: header, payload and signature. The cases below swap
    // one part and leave the other two as they were signed.
    const QStringList parts = token.split(QLatin1Char('.'));
    const auto join = [](QString a, QString b, QString c) { return a + QLatin1Char('.') + b + QLatin1Char('.') + c; };
    QByteArray payloadBytes = *decodeBase64Url(parts[1]);
    // Changes one letter and keeps the length, so the payload remains valid JSON and only the
    // signature can reveal the edit. If the text were not found, the token would stay unchanged
    // and its case would fail for verifying.
    payloadBytes.replace(QByteArray("\"Ada\""), QByteArray("\"Adb\""));
    QString signature = parts[2];
    // As with the sealed key, the new symbol is sure to differ from the old one. Position 20 is
    // well inside the text, where all six bits of a symbol count, so the decoded signature really
    // changes.
    signature[20] = signature[20] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    // The last symbol of a 64-byte signature carries four unused bits; setting one keeps the bytes.
    QString trailing = parts[2];
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    // Adding 1 stays within the alphabet. With the four spare bits at zero, the last symbol has
    // index 0, 16, 32 or 48, which is A, Q, g or w. A final Q, for example, becomes R and decodes
    // to the same 64 bytes.
    trailing.back() = alphabet[alphabet.indexOf(trailing.back()) + 1];
    // The encoded header that certificate tokens carry. It serves to put a wrong but genuine
    // header on a statement, and to rebuild the certificate around its padded payload.
    const QString certificateHeader = tokenHeaderPart(TokenKind::Certificate);
    QString certificatePayload = certificate.section(QLatin1Char('.'), 1, 1);
    certificatePayload.append(QStringLiteral("=="));

    const QString malformed = QStringLiteral("SECURITY: Signed token is malformed.");
    const QString invalid = QStringLiteral("SECURITY: Signed token signature is invalid.");
    struct Case {
        const char* name;
        QString certificate;
        QString proof;
        QString error;
    };
    // The trailing-bits case would pass a signature check, because the decoded bytes are the same;
    // it must be refused for its text, so that one signed token has one accepted spelling. The
    // padding cases follow the same rule. In the last case the statement takes the certificate's
    // place, and its header gives it away before any claim is read.
    const Case cases[] = {
        {"payload byte", certificate, join(parts[0], base64Url(payloadBytes), parts[2]), invalid},
        {"header", certificate, join(certificateHeader, parts[1], parts[2]), malformed},
        {"signature byte", certificate, join(parts[0], parts[1], signature), invalid},
        {"payload padding", certificate, join(parts[0], parts[1] + QStringLiteral("="), parts[2]), malformed},
        {"signature padding", certificate, token + QStringLiteral("=="), malformed},
        {"signature trailing bits", certificate, join(parts[0], parts[1], trailing), malformed},
        {"certificate padding", join(certificateHeader, certificatePayload, certificate.section(QLatin1Char('.'), 2)), token,
         malformed},
        {"statement as its own certificate", token, token, malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(library.error(verifyRequest(c.certificate, c.proof)), c.error);
    }
    // The untouched pair must verify after all those refusals, which shows that the damage caused
    // them and not the common request. The reply also has to return the payload just as the token
    // carries it.
    const JsonObject verified = library.ok(verifyRequest(certificate, token));
    EXPECT_EQ(verified.value(QStringLiteral("payload")), JsonValue(tokenPayload(token)));
}

// Verification ties four things together: the identity id to the root key, the root key to the
// certificate, the certificate to the statement's signer, and the device to its server and
// organization. Each refused case breaks one of these ties and expects the message of that check.
TEST_F(RemoteOperations, VerificationBindsIdentityDeviceAndWorkspace)
{
    const JsonObject account = makeDevice();
    const JsonObject org = makeDevice(kOrgDeviceId, kOrganization);
    const QString accountCertificate = account.value(QStringLiteral("certificate")).textOr();
    const QString orgCertificate = org.value(QStringLiteral("certificate")).textOr();
    const QString orgToken = library.ok(signRequest(org, JsonObject{{QStringLiteral("scopeId"), kOrganization}}))
                                 .value(QStringLiteral("signed")).textOr();
    const QString accountToken = library.ok(signRequest(account, JsonObject{})).value(QStringLiteral("signed")).textOr();
    const StrangerIdentity stranger;

    // The whole request is stored, because the cases replace different fields of it.
    struct Case {
        const char* name;
        JsonObject fields;
        QString error;  // empty: verifies
    };
    // An account device may sign within an organization because its certificate names none,
    // whereas an organization device is held to its own. The two root key cases belong together: a
    // foreign key under the original id fails because the id does not fit the key, and a matching
    // foreign pair gets past that check and then fails because the certificate was not signed by
    // that root.
    const Case cases[] = {
        {"organization statement", verifyRequest(orgCertificate, orgToken), {}},
        {"account device in an organization", verifyRequest(accountCertificate, accountToken), {}},
        {"organization device elsewhere", verifyRequest(orgCertificate, orgToken, QStringLiteral("b0b0")),
         QStringLiteral("SECURITY: The signing device belongs to another organization.")},
        {"another device's certificate", verifyRequest(accountCertificate, orgToken),
         QStringLiteral("SECURITY: Signed token signature is invalid.")},
        {"no certificate", with(verifyRequest(orgCertificate, orgToken), QStringLiteral("certificate"), nullptr),
         QStringLiteral("The signing device has no certificate.")},
        {"substituted root key", with(verifyRequest(orgCertificate, orgToken), QStringLiteral("rootKey"), stranger.identity.text),
         QStringLiteral("SECURITY: The directory root key does not belong to this identity.")},
        {"stranger's identity with its own root key",
         with(with(verifyRequest(orgCertificate, orgToken), QStringLiteral("rootKey"), stranger.identity.text),
              QStringLiteral("identityId"), stranger.identity.identityId),
         QStringLiteral("SECURITY: Signed token signature is invalid.")},
        {"another server", with(verifyRequest(orgCertificate, orgToken), QStringLiteral("origin"), QStringLiteral("https://other.example")),
         QStringLiteral("SECURITY: The signing device is registered with another server.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.isEmpty())
            library.ok(c.fields);
        else
            EXPECT_EQ(library.error(c.fields), c.error);
    }
}

// Builds a directory entry out of material the library has just issued, then spoils one element at
// a time: the root key, a listed device or the published sharing key.
TEST_F(RemoteOperations, DirectoryEntryVerifiesOnlyWithTheIdentitysOwnKeys)
{
    const JsonObject account = makeDevice();
    const JsonObject org = makeDevice(kOrgDeviceId, kOrganization);
    const JsonObject profile = library.ok(request("remote_profile", {{QStringLiteral("origin"), kOrigin}, {QStringLiteral("version"), 1}}));
    EXPECT_EQ(profile.value(QStringLiteral("sharingKey")), JsonValue(identity.sharingKeyText()));
    // The statement is also checked directly, so that the signed sharing key, and not just the one
    // returned beside it, is known to be this identity's.
    EXPECT_EQ(verifyProfile(profile.value(QStringLiteral("statement")).textOr(), identity, kOrigin, 1).sharingKey,
              identity.sharingKeyText());
    const StrangerIdentity stranger;
    // Well formed and validly signed, but by the stranger's root, so listing it under its correct
    // id d3 still has to be refused.
    const QString strangerCertificate = issueCertificate(stranger.root, stranger.identity, QStringLiteral("d3"), kOrigin,
                                                         SigningKey::generate().publicKey(), QString(), 1700000000, 1800000000);
    // Builds a complete entry as a server would return it. The root key and the additional devices
    // are parameters because most cases differ in just those; the profile is taken from the reply
    // above.
    const auto entry = [&](JsonValue rootKey, JsonArray extraDevices = {}) {
        // The third device has no certificate. It is part of every entry, including the accepted
        // one, so a device that is still waiting for its certificate must not make the directory
        // fail.
        JsonArray devices{JsonObject{{QStringLiteral("id"), kDeviceId}, {QStringLiteral("certificate"), account.value(QStringLiteral("certificate"))}},
                          JsonObject{{QStringLiteral("id"), kOrgDeviceId}, {QStringLiteral("certificate"), org.value(QStringLiteral("certificate"))}},
                          JsonObject{{QStringLiteral("id"), QStringLiteral("not-yet-certified")}}};
        devices.append(extraDevices);
        return JsonObject{{QStringLiteral("rootKey"), std::move(rootKey)},
                          {QStringLiteral("devices"), devices},
                          {QStringLiteral("profile"), JsonObject{{QStringLiteral("version"), 1},
                                                                 {QStringLiteral("sharingKey"), profile.value(QStringLiteral("sharingKey"))},
                                                                 {QStringLiteral("statement"), profile.value(QStringLiteral("statement"))}}}};
    };
    const auto directoryRequest = [&](const JsonObject& directory) {
        return request("remote_directory", {{QStringLiteral("origin"), kOrigin},
                                            {QStringLiteral("identityId"), identity.identityId},
                                            {QStringLiteral("directory"), directory}});
    };
    // Replaces the sharing key shown in the profile and leaves the signed statement beside it
    // untouched, so the two contradict each other.
    JsonObject otherSharingKey = entry(identity.text);
    otherSharingKey.insert(QStringLiteral("profile"), with(otherSharingKey.value(QStringLiteral("profile")).toObject(),
                                                           QStringLiteral("sharingKey"), stranger.identity.sharingKeyText()));
    struct Case {
        const char* name;
        JsonObject directory;
        QString error;
    };
    // The url-safe case holds exactly the right key bytes in another spelling and is still
    // refused, so the text itself has to match. Under d4 the certificate is this identity's own
    // and validly signed, but it names a different device id, which is why the id next to it must
    // be compared with the claim.
    const Case cases[] = {
        {"as served", entry(identity.text), {}},
        {"substituted root key", entry(stranger.identity.text),
         QStringLiteral("SECURITY: The directory root key does not belong to this identity.")},
        {"root key as url-safe text", entry(base64Url(*decodeBase64(identity.text))),
         QStringLiteral("SECURITY: The directory root key does not belong to this identity.")},
        {"a device certified by another root",
         entry(identity.text, JsonArray{JsonObject{{QStringLiteral("id"), QStringLiteral("d3")}, {QStringLiteral("certificate"), strangerCertificate}}}),
         QStringLiteral("SECURITY: The directory lists a device that this identity did not certify.")},
        {"a certificate listed under another id",
         entry(identity.text, JsonArray{JsonObject{{QStringLiteral("id"), QStringLiteral("d4")}, {QStringLiteral("certificate"), account.value(QStringLiteral("certificate"))}}}),
         QStringLiteral("SECURITY: The directory lists a device that this identity did not certify.")},
        {"another sharing key", otherSharingKey,
         QStringLiteral("SECURITY: The published sharing key does not belong to this identity.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.isEmpty())
            EXPECT_EQ(library.ok(directoryRequest(c.directory)), JsonObject{});
        else
            EXPECT_EQ(library.error(directoryRequest(c.directory)), c.error);
    }
    // The refusal concerns a version that the caller asks for, so it has to come before a profile
    // is signed with it.
    EXPECT_EQ(library.error(request("remote_profile", {{QStringLiteral("origin"), kOrigin}, {QStringLiteral("version"), 2}})),
              QStringLiteral("This sharing profile version is not supported."));
}

// Signs chain operations in the identity's personal scope and checks the link that comes with the
// statement, then changes the scope or the operation to see that the link disappears.
TEST_F(RemoteOperations, PersonalStatementsTravelWithAnAuthorityLink)
{
    const JsonObject device = makeDevice();
    const DeviceCertificate certificate = verifyCertificate(device.value(QStringLiteral("certificate")).textOr(), identity, kOrigin);
    // The personal scope is derived from the identity id, so it differs for each identity created
    // by the fixture and cannot be a constant.
    const QString scope = QStringLiteral("personal-") + identity.identityId;
    // The revision and the previous value are sample inputs; the test does not build a real chain
    // of links.
    const JsonObject write{{QStringLiteral("scopeId"), scope}, {QStringLiteral("id"), QStringLiteral("r1")},
                           {QStringLiteral("authorityRevision"), 2}, {QStringLiteral("authorityPrevious"), QStringLiteral("h")}};
    const JsonObject reply = library.ok(signRequest(device, write, 0, QStringLiteral("op-9"), QStringLiteral("resource.write")));
    const QString statement = reply.value(QStringLiteral("signed")).textOr();
    // The link is itself a signed statement by the same device, so the same function verifies it
    // under the same certificate, origin and scope.
    const JsonObject link = verifyStatement(reply.value(QStringLiteral("authorityLink")).textOr(), certificate, kOrigin, scope);
    const JsonObject payload = verifyStatement(statement, certificate, kOrigin, scope);
    // Issuer, subject, audience, times and operation id must agree, so that the link and its
    // statement describe one single act. The op and data claims are left out of the comparison.
    for (const char* claim : {"iss", "sub", "aud", "iat", "exp", "jti"})
        EXPECT_EQ(link.value(QString::fromLatin1(claim)), payload.value(QString::fromLatin1(claim))) << claim;
    // The hash is taken over the complete signed text of the statement, which ties this link to
    // that one token and not merely to its contents.
    EXPECT_EQ(link.value(QStringLiteral("data"))[QStringLiteral("proofHash")], JsonValue(authorityProofHash(statement)));
    EXPECT_FALSE(reply.contains(QStringLiteral("projections")));

    // The rotation names one resource, r1, so the reply below is expected to contain one
    // projection. The envelopes and recipients are present but empty.
    const JsonObject rotate{{QStringLiteral("scopeId"), scope},
                            {QStringLiteral("authorityRevision"), 3},
                            {QStringLiteral("authorityPrevious"), QStringLiteral("h2")},
                            {QStringLiteral("resources"), JsonArray{JsonObject{{QStringLiteral("id"), QStringLiteral("r1")}}}},
                            {QStringLiteral("envelopes"), JsonObject{}},
                            {QStringLiteral("grantRecipients"), JsonObject{}}};
    const JsonObject rotation = library.ok(signRequest(device, rotate, 0, QStringLiteral("op-10"), QStringLiteral("keys.rotate")));
    EXPECT_EQ(rotation.value(QStringLiteral("projections")).toList().size(), 1);

    // Organization scopes and operations outside the chain carry no link.
    const JsonObject orgWrite = with(write, QStringLiteral("scopeId"), kOrganization);
    // Same operation and data as the first write, but with an organization as its scope. The reply
    // must consist of the statement alone.
    EXPECT_EQ(library.ok(signRequest(device, orgWrite, 0, QStringLiteral("op-11"), QStringLiteral("resource.write"))).keys(),
              QList<QString>{QStringLiteral("signed")});
    // The opposite change: the scope is personal again and the operation is another one. Together
    // with the case above this shows that both conditions are needed for a link.
    EXPECT_EQ(library.ok(signRequest(device, write, 0, QStringLiteral("op-12"), QStringLiteral("grant.accept"))).keys(),
              QList<QString>{QStringLiteral("signed")});
}

// A table of single faults in otherwise valid requests, with accepted neighbours at the edges, so
// that a check that became too strict shows up as well as one that became too loose.
TEST_F(RemoteOperations, RequestValuesAreCheckedBeforeAnythingIsSigned)
{
    const JsonObject device = makeDevice();
    // The valid base for the signing cases. Each of them replaces one field, so the expected
    // message can be put down to that field.
    const JsonObject sign = signRequest(device, JsonObject{});
    const auto newDevice = [](const QString& origin, const QString& deviceId) {
        return request("remote_device", {{QStringLiteral("origin"), origin}, {QStringLiteral("deviceId"), deviceId}});
    };
    const QString badOrigin = QStringLiteral("The server origin is not a valid https address.");
    // Leaves out serverClockOffsetSeconds. The accepted 512-character nonce therefore also shows
    // that a challenge can be answered without a clock offset.
    const auto challenge = [&](const QString& nonce) {
        return request("remote_assert", {{QStringLiteral("origin"), kOrigin}, {QStringLiteral("deviceId"), kDeviceId},
                                         {QStringLiteral("device"), device}, {QStringLiteral("purpose"), QStringLiteral("login")},
                                         {QStringLiteral("nonce"), nonce}});
    };
    const QString badNonce = QStringLiteral("The challenge nonce is not valid.");
    struct Case {
        const char* name;
        JsonObject fields;
        QString error;  // empty: accepted
    };
    // An operation name needs at least two parts divided by dots, each starting with a lower-case
    // letter; hyphens are allowed inside a part, underscores are not. The extreme clock offsets of
    // plus and minus 2^62 still fit in a qint64, so they pass the integer check and have to be
    // stopped by the range check before they are added to a time.
    const Case cases[] = {
        {"origin with a port", newDevice(QStringLiteral("https://127.0.0.1:8443"), QStringLiteral("d1")), {}},
        {"plain http", newDevice(QStringLiteral("http://server.example"), QStringLiteral("d1")), badOrigin},
        {"origin with a path", newDevice(QStringLiteral("https://server.example/v1"), QStringLiteral("d1")), badOrigin},
        {"origin with a user", newDevice(QStringLiteral("https://ada@server.example"), QStringLiteral("d1")), badOrigin},
        {"origin without a host", newDevice(QStringLiteral("https://"), QStringLiteral("d1")), badOrigin},
        {"origin with a query", newDevice(QStringLiteral("https://server.example?v=1"), QStringLiteral("d1")), badOrigin},
        {"origin with a fragment", newDevice(QStringLiteral("https://server.example#v1"), QStringLiteral("d1")), badOrigin},
        {"origin with a space", newDevice(QStringLiteral("https://server .example"), QStringLiteral("d1")), badOrigin},
        {"empty device id", newDevice(kOrigin, QString()), QStringLiteral("The request field \"deviceId\" is not a valid id.")},
        {"device id with a space", newDevice(kOrigin, QStringLiteral("d 1")),
         QStringLiteral("The request field \"deviceId\" is not a valid id.")},
        {"device id of 129 characters", newDevice(kOrigin, QString(129, QLatin1Char('a'))),
         QStringLiteral("The request field \"deviceId\" is not a valid id.")},
        {"organization id with a slash",
         with(newDevice(kOrigin, QStringLiteral("d1")), QStringLiteral("organizationId"), QStringLiteral("a/b")),
         QStringLiteral("The request field \"organizationId\" is not a valid id.")},
        {"hyphenated operation", with(sign, QStringLiteral("operation"), QStringLiteral("keys.rotation-fence")), {}},
        {"three-part operation", with(sign, QStringLiteral("operation"), QStringLiteral("organization.approval.propose")), {}},
        {"operation of one part", with(sign, QStringLiteral("operation"), QStringLiteral("identity")),
         QStringLiteral("The operation name is not valid.")},
        {"operation with capitals", with(sign, QStringLiteral("operation"), QStringLiteral("Identity.name")),
         QStringLiteral("The operation name is not valid.")},
        {"operation with an empty part", with(sign, QStringLiteral("operation"), QStringLiteral("identity..name")),
         QStringLiteral("The operation name is not valid.")},
        {"operation part starting with a digit", with(sign, QStringLiteral("operation"), QStringLiteral("identity.2name")),
         QStringLiteral("The operation name is not valid.")},
        {"operation with an underscore", with(sign, QStringLiteral("operation"), QStringLiteral("identity.display_name")),
         QStringLiteral("The operation name is not valid.")},
        {"operation id with a dot", with(sign, QStringLiteral("operationId"), QStringLiteral("a.b")),
         QStringLiteral("The request field \"operationId\" is not a valid id.")},
        {"device record as a list", with(sign, QStringLiteral("device"), JsonArray{device}),
         QStringLiteral("This device record is damaged.")},
        {"challenge nonce of 512 characters", challenge(QString(512, QLatin1Char('n'))), {}},
        {"challenge nonce of 513 characters", challenge(QString(513, QLatin1Char('n'))), badNonce},
        {"empty challenge nonce", challenge(QString()), badNonce},
        {"data as a list", with(sign, QStringLiteral("data"), JsonArray{}),
         QStringLiteral("The request field \"data\" must be an object.")},
        {"clock offset as text", with(sign, QStringLiteral("serverClockOffsetSeconds"), QStringLiteral("5")),
         QStringLiteral("The request field \"serverClockOffsetSeconds\" must be an integer.")},
        {"clock offset past any clock", with(sign, QStringLiteral("serverClockOffsetSeconds"), qint64(1) << 62),
         QStringLiteral("The server clock offset is out of range.")},
        {"clock offset before any clock", with(sign, QStringLiteral("serverClockOffsetSeconds"), -(qint64(1) << 62)),
         QStringLiteral("The server clock offset is out of range.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.isEmpty())
            library.ok(c.fields);
        else
            EXPECT_EQ(library.error(c.fields), c.error);
    }
}

// Sends one request for each of seven operations, first while unlocked and then again after
// locking. The same objects are used both times, so the lock is the only thing that changed.
TEST_F(RemoteOperations, EveryServerFacingOperationFailsWhileLocked)
{
    // Device, certificate and token have to be made before the lock, because making and signing
    // are themselves among the operations that must fail afterwards.
    const JsonObject device = makeDevice();
    const QString certificate = device.value(QStringLiteral("certificate")).textOr();
    const QString token = library.ok(signRequest(device, JsonObject{})).value(QStringLiteral("signed")).textOr();
    const JsonObject requests[] = {
        request("remote_device", {{QStringLiteral("origin"), kOrigin}, {QStringLiteral("deviceId"), QStringLiteral("d9")}}),
        request("remote_renew", {{QStringLiteral("origin"), kOrigin}, {QStringLiteral("deviceId"), kDeviceId},
                                 {QStringLiteral("device"), device}}),
        request("remote_assert", {{QStringLiteral("origin"), kOrigin}, {QStringLiteral("deviceId"), kDeviceId},
                                  {QStringLiteral("device"), device}, {QStringLiteral("purpose"), QStringLiteral("login")},
                                  {QStringLiteral("nonce"), QStringLiteral("n")}}),
        signRequest(device, JsonObject{}),
        verifyRequest(certificate, token),
        request("remote_directory", {{QStringLiteral("origin"), kOrigin},
                                     {QStringLiteral("identityId"), identity.identityId},
                                     {QStringLiteral("directory"), JsonObject{{QStringLiteral("rootKey"), identity.text}}}}),
        request("remote_profile", {{QStringLiteral("origin"), kOrigin}, {QStringLiteral("version"), 1}}),
    };
    // Without this round a mistake in one of the requests could be confused with the effect of the
    // lock. It also shows that a directory with nothing but a root key is accepted.
    for (const JsonObject& fields : requests)
        library.ok(fields);

    library.lock();
    // The expected message is taken from an operation that has nothing to do with a server,
    // instead of being written out here. The test thus demands the same answer from all of them,
    // whatever its wording.
    const QString locked = library.error(request("seal", {{QStringLiteral("context"), QStringLiteral("c")},
                                                          {QStringLiteral("plaintext"), QStringLiteral("p")}}));
    // Stops the test if there is no message to compare with, since the loop below would otherwise
    // compare against an empty string.
    ASSERT_FALSE(locked.isEmpty());
    for (const JsonObject& fields : requests) {
        SCOPED_TRACE(fields.value(QStringLiteral("op")).textOr().toStdString());
        // This includes remote_verify and remote_directory, whose inputs are public values
        // supplied by the caller. They too must give the locked answer and not a verification
        // result.
        EXPECT_EQ(library.error(fields), locked);
    }
}

}  // namespace
