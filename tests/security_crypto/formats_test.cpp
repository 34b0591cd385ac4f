/*
 * Checks the signed text formats of the security code, comparing each outcome either with a known
 * value or with the exact error text. Enrolled builds an identity with two devices and their
 * certificates, and the tests sign statements, assertions, profiles and authority links with its
 * keys. Most of the checks are tables: each row changes one thing in valid input, errorOf turns
 * the call into a text, and that text is compared with the row's. Changed payloads are usually
 * signed again with the proper key, so that the claim check is reached and not just the signature
 * check. Certificates are verified first, because statements and assertions are judged against the
 * DeviceCertificate that this returns.
 */
#include "security/crypto/assertions.h"
#include "security/crypto/authority_links.h"
#include "security/crypto/certificates.h"
#include "security/crypto/directory.h"
#include "security/crypto/key_schedule.h"
#include "security/crypto/text_forms.h"
#include "security/crypto/statements.h"
#include "security/crypto/tokens.h"
#include "tests/security_crypto/seeded_keys.h"
#include "base/errors.h"

#include <gtest/gtest.h>

#include <functional>

using namespace quorvane;
using namespace quorvane::crypto;
using quorvane::crypto::fixtures::SeededIdentity;

namespace {

const QString kOrigin = QStringLiteral("https://server.example");
const QString kOrganization = QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90");
const QString kDeviceId = QStringLiteral("0123456789abcdef0123456789abcdef");
// Stands for "nothing was thrown" in the error column, so accepted and rejected rows share one
// comparison. It must differ from every expected error text.
const QString kVerified = QStringLiteral("<verified>");

// Runs the action and returns the message of the QuorvaneError it throws, or kVerified if it
// returns normally. Other exception types are not caught here; they leave the test body and
// GoogleTest reports them as a failure, so they cannot pass for an expected rejection.
QString errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const QuorvaneError& error) {
        return error.message();
    }
    return kVerified;
}

// One identity with an account device and an organization device, as a server would list it.
struct Enrolled {
    // Must stay the first member: the constructor body signs both certificates with its root, and
    // members are initialized in the order of declaration.
    SeededIdentity seeded;
    // The seed does not depend on the constructor's offset, so Ada and Eve have the same
    // organization device key. Tests that need two different devices or identities must take them
    // from seeded.
    SigningKey orgDevice = SigningKey::fromSeed(fixtures::byteRun(0x70));
    QString accountCertificate;
    QString orgCertificate;

    // The offset goes to the seeded keys alone. The tests use 0 for Ada and 0x80 for Eve, and rely
    // on the two giving different identities.
    explicit Enrolled(int offset = 0) : seeded(offset)
    {
        // An empty organization id makes this an account device's certificate, which is not tied
        // to one organization.
        accountCertificate = certify(kDeviceId, seeded.device, QString());
        orgCertificate = certify(QStringLiteral("org-device"), orgDevice, kOrganization);
    }

    // Issues a certificate signed by this identity's own root, valid from 1700000000 for
    // kCertificateLifetimeSeconds. The origin is a parameter so that a test can get a genuine
    // certificate for another server, as the directory test does.
    QString certify(const QString& deviceId, const SigningKey& device, const QString& organizationId,
                    const QString& origin = kOrigin) const
    {
        return issueCertificate(seeded.root, seeded.identity, deviceId, origin, device.publicKey(), organizationId,
                                1700000000, 1700000000 + kCertificateLifetimeSeconds);
    }

    // Gives claims that fit this identity and kOrigin, so a test overwrites just the field it is
    // about. They are issued 100 seconds after the certificates begin and last 600 seconds, from
    // 1700000100 to 1700000700. The device id is not tied to a key here: the caller must sign with
    // the key of the device it names.
    StatementClaims claims(const QString& deviceId, JsonObject data) const
    {
        return StatementClaims{seeded.identity.identityId, deviceId, kOrigin, 1700000100, 1700000700,
                               QStringLiteral("op-1"), QStringLiteral("resource.write"), std::move(data)};
    }

    // Builds a new entry on each call, so the caller may edit the result freely. The order of the
    // devices matters, since tests reach them by index: 0 is the account device, 1 the
    // organization device and 2 a device that has no certificate yet.
    JsonObject directoryEntry() const
    {
        // The version 1 and the sharing key signed here must equal the ones placed beside the
        // statement in the entry below. With 2 in the entry and 1 in the statement the profile is
        // rejected.
        const QString profile = issueProfile(seeded.root, ProfileClaims{seeded.identity.identityId, kOrigin, 1700000000,
                                                                        1, seeded.identity.sharingKeyText()});
        return JsonObject{
            {QStringLiteral("rootKey"), seeded.identity.text},
            {QStringLiteral("devices"),
             JsonArray{JsonObject{{QStringLiteral("id"), kDeviceId}, {QStringLiteral("certificate"), accountCertificate}},
                       JsonObject{{QStringLiteral("id"), QStringLiteral("org-device")},
                                  {QStringLiteral("certificate"), orgCertificate}},
                       JsonObject{{QStringLiteral("id"), QStringLiteral("pending-device")}}}},
            {QStringLiteral("profile"),
             JsonObject{{QStringLiteral("version"), 1}, {QStringLiteral("sharingKey"), seeded.identity.sharingKeyText()},
                        {QStringLiteral("statement"), profile}}},
            {QStringLiteral("displayName"), QStringLiteral("Ada")},
        };
    }
};

// libsodium's BLAKE2b key derivation of a vault root key of bytes 0x80..0x9f, computed independently.
TEST(DeviceSealKey, IsTheKnownSubkeyOfTheVaultRootKey)
{
    const QByteArray root = fixtures::byteRun(0x80);
    // Reads exactly 32 bytes from the start of root, so byteRun must return at least that many.
    const SecretBytes rootKey(reinterpret_cast<const unsigned char*>(root.constData()), 32);
    // The expected text is the 32-byte subkey as 43 characters of base64url without padding. A
    // change to the key id, the context or the derivation changes it, and keys derived earlier
    // could then no longer be reproduced.
    EXPECT_EQ(base64Url(deriveSubkey(rootKey, kDeviceSealKeyId, kRemoteKeyContext).toByteArray()),
              QStringLiteral("UTxNTg-Y4Toa_qN3eG08HwwABps7CnTcVp5lmddjF1o"));
}

// Verification is given the identity the caller expects and checks the signature with that
// identity's root, then compares the claims. Each row therefore isolates one claim or one signer.
TEST(Certificates, BindDeviceIdentityAndServer)
{
    const Enrolled ada;
    const Enrolled eve(0x80);
    // Eve's root signs a certificate that claims Ada's identity: only Ada's root may.
    JsonObject forged = readCertificate(ada.accountCertificate).payload;
    // Has to be signed before the next line changes the payload: here the claims are still
    // entirely Ada's and only the signer is wrong.
    const QString forgedCertificate = signToken(TokenKind::Certificate, forged, eve.seeded.root);
    // Now the payload names Eve's root key and is signed by Ada's root. The signature holds, so
    // the rejection has to come from comparing the root key claim.
    forged.insert(QStringLiteral("rootKey"), eve.seeded.identity.text);
    const QString mixedCertificate = signToken(TokenKind::Certificate, forged, ada.seeded.root);
    // Ada's root signs a certificate that names Eve as its identity beside Ada's own root key.
    JsonObject otherIssuer = readCertificate(ada.accountCertificate).payload;
    // The root key claim stays Ada's, so this reaches the issuer comparison separately from the
    // root key comparison above.
    otherIssuer.insert(QStringLiteral("iss"), eve.seeded.identity.identityId);
    const QString otherIssuerCertificate = signToken(TokenKind::Certificate, otherIssuer, ada.seeded.root);
    // Certificates Ada's root really signed, whose claims cannot name a usable device.
    const auto signedWith = [&](const QString& key, const JsonValue& value) {
        // Starts from the organization certificate because its payload already has an
        // organizationId, so that insert replaces a real value in the rows that change it.
        JsonObject payload = readCertificate(ada.orgCertificate).payload;
        payload.insert(key, value);
        return signToken(TokenKind::Certificate, payload, ada.seeded.root);
    };
    const QString malformed = QStringLiteral("SECURITY: The device certificate is malformed.");

    struct Case {
        const char* name;
        QString certificate;
        // A reference to the locals ada and eve, which outlive the table. A temporary identity
        // must not be put in a row.
        const PublicIdentity& identity;
        QString origin;
        QString error;
    };
    // The expected texts also fix the order of the checks. Ada's certificate checked against Eve's
    // identity fails on the signature, before any identity claim is compared. Putting an assertion
    // header over the first 44 characters is reported as malformed and not as a bad signature, so
    // the kind of token is settled first. A 31-byte device key is well-formed base64url but has
    // the wrong length, while the next row fails in the decoding.
    const Case cases[] = {
        {"own root", ada.accountCertificate, ada.seeded.identity, kOrigin, kVerified},
        {"another identity's root", ada.accountCertificate, eve.seeded.identity, kOrigin,
         "SECURITY: Signed token signature is invalid."},
        {"signed by another root", forgedCertificate, ada.seeded.identity, kOrigin,
         "SECURITY: Signed token signature is invalid."},
        {"names another root key", mixedCertificate, ada.seeded.identity, kOrigin,
         "SECURITY: The device certificate belongs to another identity."},
        {"names another identity", otherIssuerCertificate, ada.seeded.identity, kOrigin,
         "SECURITY: The device certificate belongs to another identity."},
        {"another server", ada.accountCertificate, ada.seeded.identity, QStringLiteral("https://other.example"),
         "SECURITY: The signing device is registered with another server."},
        {"assertion header", QString(ada.accountCertificate).replace(0, 44, tokenHeaderPart(TokenKind::Assertion)),
         ada.seeded.identity, kOrigin, "SECURITY: Signed token is malformed."},
        {"device key one byte short", signedWith(QStringLiteral("deviceKey"), base64Url(QByteArray(31, 'k'))),
         ada.seeded.identity, kOrigin, malformed},
        {"device key not base64url", signedWith(QStringLiteral("deviceKey"), QStringLiteral("not/base64url")),
         ada.seeded.identity, kOrigin, malformed},
        {"no device id", signedWith(QStringLiteral("sub"), QString()), ada.seeded.identity, kOrigin, malformed},
        {"organization named by a number", signedWith(QStringLiteral("organizationId"), 7), ada.seeded.identity,
         kOrigin, malformed},
        // An empty organization would read as an account device's certificate.
        {"organization named by an empty text", signedWith(QStringLiteral("organizationId"), QString()),
         ada.seeded.identity, kOrigin, malformed},
    };
    for (const Case& c : cases) {
        // Adds the row's name to a failure message. As the check below is an EXPECT, one failing
        // row does not stop the others.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { verifyCertificate(c.certificate, c.identity, c.origin); }), c.error);
    }

    // The accepted certificate must also come back with its claims read correctly, since the
    // statement and assertion checks work from this struct and not from the text.
    const DeviceCertificate org = verifyCertificate(ada.orgCertificate, ada.seeded.identity, kOrigin);
    EXPECT_EQ(org.organizationId, kOrganization);
    EXPECT_EQ(org.deviceKey, ada.orgDevice.publicKey());
    // Pins the lifetime to 365 days of 86,400 seconds, independently of the constant used for
    // issuing.
    EXPECT_EQ(org.expiresAt - org.issuedAt, 31'536'000);
}

// A statement is checked against four things the caller supplies: the device's certificate, the
// origin, the workspace and the shape of the claims. A device with an organization certificate is
// held to that organization, whereas an account device may act in other workspaces.
TEST(Statements, VerifyOnlyForTheirDeviceServerAndWorkspace)
{
    const Enrolled ada;
    const DeviceCertificate account = verifyCertificate(ada.accountCertificate, ada.seeded.identity, kOrigin);
    const DeviceCertificate org = verifyCertificate(ada.orgCertificate, ada.seeded.identity, kOrigin);
    // Names its workspace in scopeId, which verification compares with the workspace the caller
    // asks about.
    const JsonObject orgData{{QStringLiteral("scopeId"), kOrganization}, {QStringLiteral("id"), QStringLiteral("r1")}};
    const QString orgStatement = signStatement(ada.orgDevice, ada.claims(QStringLiteral("org-device"), orgData));
    // The empty data names no workspace, so this statement is accepted for "b0b0" as well. The
    // same device with orgData is rejected there.
    const QString accountStatement = signStatement(ada.seeded.device, ada.claims(kDeviceId, JsonObject{}));
    StatementClaims otherServer = ada.claims(kDeviceId, orgData);
    otherServer.origin = QStringLiteral("https://other.example");
    StatementClaims otherIssuer = ada.claims(kDeviceId, orgData);
    // Only the issuer's name changes; the signature is still made with Ada's device key.
    // Enrolled(0x80) lives until the end of this line, and the assignment keeps its own copy of
    // the id.
    otherIssuer.identityId = Enrolled(0x80).seeded.identity.identityId;
    // Changes one claim of a valid statement and signs it again with the same device key, so that
    // the signature holds and only the shape is wrong. A null value removes the claim instead of
    // storing null, which is how the row without an operation is made.
    const auto resigned = [&](const QString& key, const JsonValue& value) {
        JsonObject payload = parseToken(accountStatement, TokenKind::Statement).payload;
        if (value.isNull())
            payload.remove(key);
        else
            payload.insert(key, value);
        return signToken(TokenKind::Statement, payload, ada.seeded.device);
    };
    const QString malformedStatement = QStringLiteral("SECURITY: The signed statement is malformed.");

    struct Case {
        const char* name;
        QString proof;
        // Refers to account or org above, so those must stay declared before the table.
        const DeviceCertificate& certificate;
        QString scopeId;
        QString error;
    };
    // An account statement checked with the organization device's certificate fails on the
    // signature, because the key comes from the certificate. The rows for another server and
    // another issuer are properly signed and fail later, on the claims, each with its own message.
    const Case cases[] = {
        {"organization device in its organization", orgStatement, org, kOrganization, kVerified},
        {"organization device elsewhere", orgStatement, org, QStringLiteral("b0b0"),
         "SECURITY: The signing device belongs to another organization."},
        {"account device in any workspace", accountStatement, account, QStringLiteral("b0b0"), kVerified},
        {"data names another workspace", signStatement(ada.seeded.device, ada.claims(kDeviceId, orgData)), account,
         QStringLiteral("b0b0"), "SECURITY: The signed statement names another workspace."},
        {"another device's certificate", accountStatement, org, kOrganization,
         "SECURITY: Signed token signature is invalid."},
        {"statement for another server", signStatement(ada.seeded.device, otherServer), account, kOrganization,
         "SECURITY: The signed statement was made for another server."},
        {"statement of another issuer", signStatement(ada.seeded.device, otherIssuer), account, kOrganization,
         "SECURITY: The signed statement was not made by this device."},
        {"data that is a list", resigned(QStringLiteral("data"), JsonArray{}), account, kOrganization, malformedStatement},
        {"no operation", resigned(QStringLiteral("op"), JsonValue()), account, kOrganization, malformedStatement},
        {"expiry as text", resigned(QStringLiteral("exp"), QStringLiteral("never")), account, kOrganization,
         malformedStatement},
        {"issue time as text", resigned(QStringLiteral("iat"), QStringLiteral("now")), account, kOrganization,
         malformedStatement},
        {"operation id as a number", resigned(QStringLiteral("jti"), 1), account, kOrganization, malformedStatement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { verifyStatement(c.proof, c.certificate, kOrigin, c.scopeId); }), c.error);
    }
}

// Verification checks who signed and for what, and leaves expiry to its caller. A caller that
// cares about time has to compare the returned claims itself.
TEST(Statements, TimeIsNotJudged)
{
    const Enrolled ada;
    // A certificate that lasts 7,200 seconds and ended long ago, which verifyCertificate still
    // accepts below.
    const QString oldCertificate = issueCertificate(ada.seeded.root, ada.seeded.identity, kDeviceId, kOrigin,
                                                    ada.seeded.device.publicKey(), QString(), 978300000, 978307200);
    StatementClaims claims = ada.claims(kDeviceId, JsonObject{});
    // The statement starts 200 seconds before the certificate's end at 978307200 and expires 400
    // seconds after it. Both being expired, and the statement outlasting its certificate, must be
    // accepted.
    claims.issuedAt = 978307000;
    claims.expiresAt = 978307600;
    const DeviceCertificate certificate = verifyCertificate(oldCertificate, ada.seeded.identity, kOrigin);
    // verifyStatement returns the payload, so reading exp from it proves both the acceptance and
    // that the time reaches the caller unchanged.
    EXPECT_EQ(verifyStatement(signStatement(ada.seeded.device, claims), certificate, kOrigin, kOrganization)
                  .value(QStringLiteral("exp")),
              JsonValue(978307600));
}

// The purpose and the server are joined into one audience text, so an assertion made for one
// purpose fails for another even when the device and its signature are right.
TEST(Assertions, AnswerOnePurposeOfOneServerForOneOrganization)
{
    const Enrolled ada;
    const DeviceCertificate account = verifyCertificate(ada.accountCertificate, ada.seeded.identity, kOrigin);
    const DeviceCertificate org = verifyCertificate(ada.orgCertificate, ada.seeded.identity, kOrigin);
    // The key and the device id are separate parameters so that a test can sign with one device
    // while naming another. The nonce is fixed, and the lifetime is 120 seconds.
    const auto assertion = [&](const SigningKey& key, const QString& deviceId, const QString& purpose,
                               const QString& organizationId) {
        return issueAssertion(key, AssertionClaims{ada.seeded.identity.identityId, deviceId,
                                                   assertionAudience(kOrigin, purpose), 1700000000, 1700000120,
                                                   QStringLiteral("nonce-1"), organizationId});
    };
    const QString login = assertion(ada.seeded.device, kDeviceId, QStringLiteral("login"), QString());
    const QString unlock = assertion(ada.orgDevice, QStringLiteral("org-device"), QStringLiteral("organization"),
                                     kOrganization);
    // The organization device signs for "b0b0" although its certificate names kOrganization, so
    // the signature and audience pass and only the organization differs.
    const QString wrongOrg = assertion(ada.orgDevice, QStringLiteral("org-device"), QStringLiteral("organization"),
                                       QStringLiteral("b0b0"));
    // Signed by the account device's own key, but claiming to speak for another device.
    const QString otherDevice = assertion(ada.seeded.device, QStringLiteral("org-device"), QStringLiteral("login"), QString());
    JsonObject otherIssuer = parseToken(login, TokenKind::Assertion).payload;
    // These two payloads are signed again with the account device's key in the table. Without that
    // they would fail on the signature and never reach the claim checks.
    otherIssuer.insert(QStringLiteral("iss"), Enrolled(0x80).seeded.identity.identityId);
    JsonObject withoutNonce = parseToken(login, TokenKind::Assertion).payload;
    withoutNonce.remove(QStringLiteral("nonce"));

    struct Case {
        const char* name;
        QString assertion;
        const DeviceCertificate& certificate;
        QString purpose;
        QString error;
    };
    // The login assertion is valid for "login" and rejected for "register" with nothing changed
    // but the purpose asked for. Putting a statement header over its first 47 characters gives a
    // malformed token, so one kind of token cannot be used as another that the same device key
    // signs.
    const Case cases[] = {
        {"login", login, account, QStringLiteral("login"), kVerified},
        {"login replayed to register", login, account, QStringLiteral("register"),
         "SECURITY: The assertion was made for another purpose or server."},
        {"organization unlock", unlock, org, QStringLiteral("organization"), kVerified},
        {"another organization", wrongOrg, org, QStringLiteral("organization"),
         "SECURITY: The assertion names another organization."},
        {"login against the organization device", login, org, QStringLiteral("login"),
         "SECURITY: Signed token signature is invalid."},
        {"assertion as a statement", QString(login).replace(0, 47, tokenHeaderPart(TokenKind::Statement)), account,
         QStringLiteral("login"), "SECURITY: Signed token is malformed."},
        {"another device named", otherDevice, account, QStringLiteral("login"),
         "SECURITY: The assertion was not made by this device."},
        {"another identity named", signToken(TokenKind::Assertion, otherIssuer, ada.seeded.device), account,
         QStringLiteral("login"), "SECURITY: The assertion was not made by this device."},
        {"no nonce", signToken(TokenKind::Assertion, withoutNonce, ada.seeded.device), account, QStringLiteral("login"),
         "SECURITY: The assertion is malformed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { verifyAssertion(c.assertion, c.certificate, kOrigin, c.purpose); }), c.error);
    }
    // The verifier hands the nonce back and does not take an expected one, so comparing it with
    // the nonce that was issued is left to the caller.
    EXPECT_EQ(verifyAssertion(unlock, org, kOrigin, QStringLiteral("organization")).nonce, QStringLiteral("nonce-1"));
}

// The entry is judged from the identity id the caller already has: the root key must belong to
// that id, and the device certificates and the profile must then be signed by that root.
TEST(DirectoryEntries, BindEveryKeyToTheIdentityId)
{
    const Enrolled ada;
    const Enrolled eve(0x80);
    const QString adaId = ada.seeded.identity.identityId;
    using Edit = std::function<void(JsonObject&)>;
    // The explicit reference return type is needed: the edits must change the entry itself, and
    // plain type deduction would return a copy. The key must be present, which holds for an entry
    // fresh from directoryEntry.
    const auto devices = [](JsonObject& entry) -> JsonArray& { return entry.find(QStringLiteral("devices"))->toList(); };
    const auto profile = [](JsonObject& entry) -> JsonObject& { return entry.find(QStringLiteral("profile"))->toObject(); };
    // There is one message for each part of the entry. The more exact reason from the certificate
    // check, such as another server, is not passed on, so rows with quite different causes expect
    // the same text.
    const QString rootError = QStringLiteral("SECURITY: The directory root key does not belong to this identity.");
    const QString deviceError = QStringLiteral("SECURITY: The directory lists a device that this identity did not certify.");
    const QString profileError = QStringLiteral("SECURITY: The published sharing key does not belong to this identity.");

    struct Case {
        const char* name;
        Edit edit;
        QString error;
    };
    // The untouched entry passes although its third device has no certificate, and an entry
    // without a profile passes too: absent parts are allowed, wrong ones are not. A device without
    // an id or a devices member that is no list is rejected. Dropping the last two characters of
    // the root key text is enough to fail, so the text must match in full.
    const Case cases[] = {
        {"as served", [](JsonObject&) {}, kVerified},
        {"substituted root key", [&](JsonObject& e) { e.insert(QStringLiteral("rootKey"), eve.seeded.identity.text); },
         rootError},
        {"root key without padding",
         [&](JsonObject& e) { e.insert(QStringLiteral("rootKey"), ada.seeded.identity.text.chopped(2)); }, rootError},
        {"no root key", [](JsonObject& e) { e.remove(QStringLiteral("rootKey")); }, rootError},
        {"device certified by another root",
         [&](JsonObject& e) { devices(e)[0].toObject().insert(QStringLiteral("certificate"), eve.accountCertificate); },
         deviceError},
        {"certificate under another device id",
         [&](JsonObject& e) { devices(e)[0].toObject().insert(QStringLiteral("id"), QStringLiteral("x")); }, deviceError},
        {"device for another server",
         [&](JsonObject& e) {
             // The key, device id and root are all right here; only the origin in the certificate
             // is wrong.
             devices(e)[0].toObject().insert(QStringLiteral("certificate"),
                                             ada.certify(kDeviceId, ada.seeded.device, QString(), "https://other.example"));
         },
         deviceError},
        {"device without id", [&](JsonObject& e) { devices(e)[1].toObject().remove(QStringLiteral("id")); }, deviceError},
        {"devices as an object", [](JsonObject& e) { e.insert(QStringLiteral("devices"), JsonObject{}); }, deviceError},
        {"no profile", [](JsonObject& e) { e.remove(QStringLiteral("profile")); }, kVerified},
        {"another sharing key",
         [&](JsonObject& e) { profile(e).insert(QStringLiteral("sharingKey"), eve.seeded.identity.sharingKeyText()); },
         profileError},
        {"profile signed by another root",
         [&](JsonObject& e) {
             // Every claim is Ada's and matches the entry, so only the signature made by Eve's
             // root can reveal this one.
             profile(e).insert(QStringLiteral("statement"),
                               issueProfile(eve.seeded.root, ProfileClaims{adaId, kOrigin, 1700000000, 1,
                                                                           ada.seeded.identity.sharingKeyText()}));
         },
         profileError},
        {"profile publishing another key",
         [&](JsonObject& e) {
             // The opposite case: Ada's root really signed, but for Eve's sharing key, while the
             // entry still shows Ada's. The signed key has to be compared with the listed one.
             profile(e).insert(QStringLiteral("statement"),
                               issueProfile(ada.seeded.root, ProfileClaims{adaId, kOrigin, 1700000000, 1,
                                                                           eve.seeded.identity.sharingKeyText()}));
         },
         profileError},
        {"profile naming another identity",
         [&](JsonObject& e) {
             // Signed by the right root and with the right sharing key, so only the identity named
             // in the claims is wrong.
             profile(e).insert(QStringLiteral("statement"),
                               issueProfile(ada.seeded.root, ProfileClaims{eve.seeded.identity.identityId, kOrigin,
                                                                           1700000000, 1,
                                                                           ada.seeded.identity.sharingKeyText()}));
         },
         profileError},
        {"profile for another server",
         [&](JsonObject& e) {
             // A genuine profile made for another server must not be accepted on this one.
             profile(e).insert(QStringLiteral("statement"),
                               issueProfile(ada.seeded.root, ProfileClaims{adaId, QStringLiteral("https://other.example"),
                                                                           1700000000, 1,
                                                                           ada.seeded.identity.sharingKeyText()}));
         },
         profileError},
        {"profile version differs from its statement",
         [&](JsonObject& e) { profile(e).insert(QStringLiteral("version"), 2); }, profileError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, because the edit changes it in place and would otherwise carry
        // over into the following rows.
        JsonObject entry = ada.directoryEntry();
        c.edit(entry);
        EXPECT_EQ(errorOf([&] { verifyDirectoryEntry(entry, adaId, kOrigin); }), c.error);
    }
    // An entry that is consistent in itself still fails when another identity was asked for. This
    // catches a server answering with a different person's complete entry.
    EXPECT_EQ(errorOf([&] { verifyDirectoryEntry(ada.directoryEntry(), eve.seeded.identity.identityId, kOrigin); }),
              rootError);
}

// Shared setup for authority links, the second token a device signs beside a statement that
// changes a personal workspace. The link names the statement by its hash and lists hashes of the
// resources and grants it touches. GoogleTest creates a new object for each test, so nothing
// carries over.
class AuthorityLinks : public ::testing::Test {
protected:
    // Must be declared before scope, whose initializer reads the identity id from it.
    Enrolled ada;
    QString scope = QStringLiteral("personal-") + ada.seeded.identity.identityId;

    // Claims of the account device with the operation replaced. The data is taken by value, so a
    // test may change its own object afterwards without affecting claims already made.
    StatementClaims personal(const QString& operation, JsonObject data) const
    {
        StatementClaims claims = ada.claims(kDeviceId, std::move(data));
        claims.operation = operation;
        return claims;
    }

    // Verifies the link as an ordinary statement of the same device and returns its payload. A bad
    // signature, server or workspace throws here, before the link's own rules are looked at.
    JsonObject linkOf(const AuthorityEvidence& evidence) const
    {
        const DeviceCertificate certificate = verifyCertificate(ada.accountCertificate, ada.seeded.identity, kOrigin);
        return verifyStatement(evidence.link, certificate, kOrigin, scope);
    }
};

TEST_F(AuthorityLinks, CommitToTheStatementAndWhatItTouches)
{
    // The previous hash is null at revision 0, and this still needs a link. A null previous is
    // different from an absent one, which the next test shows to need none.
    const StatementClaims write = personal(
        QStringLiteral("resource.write"),
        JsonObject{{QStringLiteral("scopeId"), scope}, {QStringLiteral("id"), QStringLiteral("9e107d9d372bb6826bd81d3542a419d6")},
                   {QStringLiteral("authorityRevision"), 0}, {QStringLiteral("authorityPrevious"), nullptr}});
    // An ASSERT, since the evidence below has no meaning for a statement that needs no link.
    ASSERT_TRUE(needsAuthorityLink(write));
    const QString statement = signStatement(ada.seeded.device, write);
    const AuthorityEvidence evidence = signAuthorityEvidence(ada.seeded.device, write, statement);
    // Only a key rotation gets projections; for a plain write the link is the whole evidence.
    EXPECT_TRUE(evidence.projections.isEmpty());

    const JsonObject link = linkOf(evidence);
    // With op and data taken out, what remains are the claims on issuer, device, server, times and
    // operation id. They must be the same in link and statement, so that the two cannot be
    // separated or paired with others.
    JsonObject header = link;
    header.remove(QStringLiteral("op"));
    header.remove(QStringLiteral("data"));
    JsonObject statementHeader = statementPayload(write);
    statementHeader.remove(QStringLiteral("op"));
    statementHeader.remove(QStringLiteral("data"));
    EXPECT_EQ(strictJsonEncode(header), strictJsonEncode(statementHeader));
    EXPECT_EQ(link.value(QStringLiteral("op")), JsonValue("authority.link"));
    // The resource hash is written out as a known value and not computed with selectorHash, so a
    // change to the hash's input is noticed. It depends on the scope and therefore on Ada's seed:
    // another seed needs another value. The view maps are empty because the operation is not
    // keys.rotate.
    const JsonObject expectedData{
        {QStringLiteral("scopeId"), scope},
        {QStringLiteral("proofHash"), authorityProofHash(statement)},
        {QStringLiteral("operation"), QStringLiteral("resource.write")},
        {QStringLiteral("authorityRevision"), 0},
        {QStringLiteral("authorityPrevious"), nullptr},
        {QStringLiteral("resourceHashes"), JsonArray{QStringLiteral("yZw2TbQ-xN17VL1_SwE0xXimFO434xk7fYZtWwh8nYE")}},
        {QStringLiteral("grantHashes"), JsonArray{}},
        {QStringLiteral("resourceViewHashes"), JsonObject{}},
        {QStringLiteral("grantViewHashes"), JsonObject{}},
    };
    // Comparing the encoded texts covers each member at once, including the null and the empty
    // lists, and shows both sides in full on failure.
    EXPECT_EQ(strictJsonEncode(link.value(QStringLiteral("data"))), strictJsonEncode(expectedData));
}

TEST_F(AuthorityLinks, OnlyPersonalChainStatementsNeedOne)
{
    const JsonObject base{{QStringLiteral("scopeId"), scope}, {QStringLiteral("id"), QStringLiteral("r")},
                          {QStringLiteral("authorityRevision"), 3}, {QStringLiteral("authorityPrevious"), QStringLiteral("h")}};
    // Copies base and replaces one member, so each row differs from a statement that needs a link
    // in one respect.
    const auto with = [&](const QString& key, JsonValue value) {
        JsonObject data = base;
        data.insert(key, std::move(value));
        return data;
    };
    JsonObject withoutPrevious = base;
    withoutPrevious.remove(QStringLiteral("authorityPrevious"));
    struct Case {
        const char* name;
        QString operation;
        JsonObject data;
        bool needed;
    };
    // A link is needed when the operation is one of the linked ones, the scope is a personal one,
    // the revision is a number and the previous hash is a text or null. In the last row
    // "personal_" has the same length as "personal-", so checking only the length of the scope
    // would wrongly accept it.
    const Case cases[] = {
        {"resource write", QStringLiteral("resource.write"), base, true},
        {"sharing cancel", QStringLiteral("organization.sharing-cancel"), base, true},
        {"grant accept", QStringLiteral("grant.accept"), base, false},
        {"organization scope", QStringLiteral("resource.write"), with(QStringLiteral("scopeId"), kOrganization), false},
        {"short personal scope", QStringLiteral("resource.write"), with(QStringLiteral("scopeId"), QStringLiteral("personal-abc")),
         false},
        {"revision as text", QStringLiteral("resource.write"), with(QStringLiteral("authorityRevision"), QStringLiteral("3")),
         false},
        {"no previous", QStringLiteral("resource.write"), withoutPrevious, false},
        {"previous as a number", QStringLiteral("resource.write"), with(QStringLiteral("authorityPrevious"), 6), false},
        {"another prefix of the same length", QStringLiteral("resource.write"),
         with(QStringLiteral("scopeId"), QStringLiteral("personal_") + ada.seeded.identity.identityId), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(needsAuthorityLink(personal(c.operation, c.data)), c.needed);
    }
}

TEST_F(AuthorityLinks, SelectorsAreDistinctAndSorted)
{
    // Resource "a" is listed twice and must give one selector. The grants of a rotation are named
    // by the keys of envelopes, here given out of order.
    const JsonObject rotate{
        {QStringLiteral("scopeId"), scope},
        {QStringLiteral("resources"), JsonArray{JsonObject{{QStringLiteral("id"), QStringLiteral("a")}},
                                                JsonObject{{QStringLiteral("id"), QStringLiteral("b")}},
                                                JsonObject{{QStringLiteral("id"), QStringLiteral("a")}}}},
        {QStringLiteral("envelopes"), JsonObject{{QStringLiteral("g2"), 1}, {QStringLiteral("g1"), 1}}},
    };
    QList<QString> resources{selectorHash(scope, QStringLiteral("resource"), QStringLiteral("a")),
                             selectorHash(scope, QStringLiteral("resource"), QStringLiteral("b"))};
    // Selectors are ordered by their hash and not by the id they come from, so the order a, b
    // cannot be assumed for the expected list.
    std::sort(resources.begin(), resources.end());
    EXPECT_EQ(authoritySelectors(QStringLiteral("keys.rotate"), rotate, QStringLiteral("resource")), resources);
    EXPECT_EQ(authoritySelectors(QStringLiteral("keys.rotate"), rotate, QStringLiteral("grant")).size(), 2);
    // An offer touches one grant, named by its own id, and one resource, named by resourceId.
    const JsonObject offer{{QStringLiteral("scopeId"), scope}, {QStringLiteral("id"), QStringLiteral("g")},
                           {QStringLiteral("resourceId"), QStringLiteral("r")}};
    EXPECT_EQ(authoritySelectors(QStringLiteral("grant.offer"), offer, QStringLiteral("resource")).size(), 1);
    EXPECT_EQ(authoritySelectors(QStringLiteral("grant.offer"), offer, QStringLiteral("grant")).size(), 1);
    // The data has an id, yet this operation yields no grant selector: which members count depends
    // on the operation.
    EXPECT_TRUE(authoritySelectors(QStringLiteral("organization.sharing-cancel"), offer, QStringLiteral("grant")).isEmpty());
    // A number is not converted to text. Failing here keeps a link from being signed that leaves
    // out something its statement touches.
    EXPECT_EQ(errorOf([&] {
                  authoritySelectors(QStringLiteral("resource.write"), JsonObject{{QStringLiteral("id"), 7}},
                                     QStringLiteral("resource"));
              }),
              QStringLiteral("Statement data lacks an id that its authority link must name."));
}

// A rotation can cover many resources and grants, so for each one the device also signs a
// projection, a cut of the data about that item alone. The link lists the projections' hashes
// under the selectors, which lets a reader of one item check its part.
TEST_F(AuthorityLinks, RotationProjectionsAreNamedByTheirProofHashes)
{
    // Has a ciphertext so that the grant's cut further down can show it being left out.
    const JsonObject entryA{{QStringLiteral("id"), QStringLiteral("ra")}, {QStringLiteral("scopeId"), scope},
                            {QStringLiteral("epoch"), 2}, {QStringLiteral("baseRevision"), 5},
                            {QStringLiteral("ciphertext"), QStringLiteral("c")}};
    const JsonObject entryB{{QStringLiteral("id"), QStringLiteral("rb")}, {QStringLiteral("epoch"), 1}};
    // Not const, because the end of the test removes the recipients to provoke an error.
    JsonObject data{
        {QStringLiteral("scopeId"), scope},
        {QStringLiteral("authorityRevision"), 4},
        {QStringLiteral("authorityPrevious"), QStringLiteral("prev")},
        {QStringLiteral("resources"), JsonArray{entryA, entryB}},
        {QStringLiteral("envelopes"), JsonObject{{QStringLiteral("g1"), QStringLiteral("offer")}}},
        {QStringLiteral("grantRecipients"),
         JsonObject{{QStringLiteral("g1"), JsonObject{{QStringLiteral("resourceId"), QStringLiteral("ra")}}}}},
        {QStringLiteral("custodyTransfers"), JsonObject{{QStringLiteral("rb"), QStringLiteral("t")}}},
        {QStringLiteral("shareId"), QStringLiteral("s1")},
    };
    const StatementClaims rotation = personal(QStringLiteral("keys.rotate"), data);
    const QString statement = signStatement(ada.seeded.device, rotation);
    const AuthorityEvidence evidence = signAuthorityEvidence(ada.seeded.device, rotation, statement);
    // Two resources and one envelope give three projections. The loop below indexes the list, so a
    // wrong count must stop the test here.
    ASSERT_EQ(evidence.projections.size(), 3);
    // Needs a name because the validation takes its address.
    const JsonObject rotationPayload = statementPayload(rotation);
    EXPECT_EQ(errorOf([&] { validateAuthorityLink(linkOf(evidence), scope, &rotationPayload, statement); }),
              QStringLiteral("<verified>"));
    const JsonObject linkData = linkOf(evidence).value(QStringLiteral("data")).toObject();

    const DeviceCertificate certificate = verifyCertificate(ada.accountCertificate, ada.seeded.identity, kOrigin);
    // Gives the position of each projection: resources first, in the order of the statement, then
    // grants.
    const std::tuple<const char*, const char*, int> expected[] = {
        {"resource", "ra", 0}, {"resource", "rb", 1}, {"grant", "g1", 2}};
    for (const auto& [kind, id, index] : expected) {
        SCOPED_TRACE(id);
        const QString projection = evidence.projections[index];
        const JsonObject payload = verifyStatement(projection, certificate, kOrigin, scope);
        // A projection keeps the operation and the times of the rotation itself, unlike the link,
        // whose operation is "authority.link".
        EXPECT_EQ(payload.value(QStringLiteral("op")), JsonValue("keys.rotate"));
        EXPECT_EQ(payload.value(QStringLiteral("iat")), JsonValue(1700000100));
        // The projection's data contains the hash of the full statement, which ties the cut to the
        // one rotation it was taken from.
        EXPECT_EQ(payload.value(QStringLiteral("data")),
                  JsonValue(expectedProjectionData(data, QString::fromLatin1(kind), QString::fromLatin1(id),
                                                   authorityProofHash(statement))));
        // Forms the member name from the kind, "resourceViewHashes" or "grantViewHashes".
        const QString views = QString::fromLatin1(kind) + QStringLiteral("ViewHashes");
        // The map goes from the item's selector to the hash of the projection token, so exchanging
        // two projections would be noticed.
        EXPECT_EQ(linkData.value(views)[selectorHash(scope, QString::fromLatin1(kind), QString::fromLatin1(id))],
                  JsonValue(authorityProofHash(projection)));
    }
    // Grant g1 is for resource "ra", so its cut contains that resource alone, reduced to id,
    // scope, epoch and base revision. Neither the ciphertext nor "rb" may appear. The "h" merely
    // fills the place of the proof hash.
    const JsonObject grantCut = expectedProjectionData(data, QStringLiteral("grant"), QStringLiteral("g1"), QStringLiteral("h"));
    EXPECT_EQ(grantCut.value(QStringLiteral("resources")),
              JsonValue(JsonArray{JsonObject{{QStringLiteral("id"), QStringLiteral("ra")}, {QStringLiteral("scopeId"), scope},
                                             {QStringLiteral("epoch"), 2}, {QStringLiteral("baseRevision"), 5}}}));
    // A custody transfer goes only into the cut of the resource it is about: "rb" has one, and the
    // cut of "ra" lacks the member altogether instead of having an empty one.
    const JsonObject custody = expectedProjectionData(data, QStringLiteral("resource"), QStringLiteral("rb"), QStringLiteral("h"));
    EXPECT_EQ(custody.value(QStringLiteral("custodyTransfers")), JsonValue(JsonObject{{QStringLiteral("rb"), QStringLiteral("t")}}));
    EXPECT_FALSE(expectedProjectionData(data, QStringLiteral("resource"), QStringLiteral("ra"), QStringLiteral("h"))
                     .contains(QStringLiteral("custodyTransfers")));

    // The envelopes still list g1, but nothing says which resource it belongs to, so its cut
    // cannot be made and signing must fail.
    data.insert(QStringLiteral("grantRecipients"), JsonObject{});
    EXPECT_EQ(errorOf([&] {
                  signAuthorityEvidence(ada.seeded.device, personal(QStringLiteral("keys.rotate"), data), statement);
              }),
              QStringLiteral("A rotated grant has no recipient entry."));
}

// Checks the rules in four stages, each with its own message: the link by itself, then its claims,
// its action and its selectors against the statement. The rows edit payloads without signing them
// again, because validateAuthorityLink takes a decoded payload and the signature is checked before
// it.
TEST_F(AuthorityLinks, ValidationFollowsTheReadersRules)
{
    const JsonObject offerData{{QStringLiteral("scopeId"), scope}, {QStringLiteral("id"), QStringLiteral("g1")},
                               {QStringLiteral("resourceId"), QStringLiteral("r1")}, {QStringLiteral("authorityRevision"), 7},
                               {QStringLiteral("authorityPrevious"), QStringLiteral("h6")}};
    const StatementClaims offer = personal(QStringLiteral("grant.offer"), offerData);
    const QString token = signStatement(ada.seeded.device, offer);
    // The rows hold pointers to this, to unreadable and to cancel, so these have to be named
    // objects that outlive the table.
    const JsonObject statement = statementPayload(offer);
    // The same statement with a resource id no selector can be computed from.
    JsonObject unreadableData = offerData;
    unreadableData.insert(QStringLiteral("resourceId"), 7);
    const JsonObject unreadable = statementPayload(personal(QStringLiteral("grant.offer"), unreadableData));
    const JsonObject link = linkOf(signAuthorityEvidence(ada.seeded.device, offer, token));
    // A well-formed hash that belongs to nothing in this test. With it a row gets past the check
    // of the form and fails, if at all, on the comparison.
    const QString hash = authorityProofHash(QStringLiteral("x"));
    // Replaces one member inside the link's data, while editClaim below replaces a claim beside
    // it, such as op or iat. Both work on copies and leave the signed link as it is.
    const auto editData = [&](const char* key, JsonValue value) {
        JsonObject data = link.value(QStringLiteral("data")).toObject();
        data.insert(QString::fromLatin1(key), std::move(value));
        JsonObject edited = link;
        edited.insert(QStringLiteral("data"), data);
        return edited;
    };
    const auto editClaim = [&](const char* key, JsonValue value) {
        JsonObject edited = link;
        edited.insert(QString::fromLatin1(key), std::move(value));
        return edited;
    };
    // Changes several members of the data together, for links that are valid only when the
    // operation and its hash lists agree.
    const auto editAll = [&](const JsonObject& members) {
        JsonObject data = link.value(QStringLiteral("data")).toObject();
        for (const auto& [key, value] : members)
            data.insert(key, value);
        JsonObject edited = link;
        edited.insert(QStringLiteral("data"), data);
        return edited;
    };
    // An offer touches one resource and one grant, so each list has one hash and index 0 exists.
    const JsonArray resourceHashes = link.value(QStringLiteral("data"))[QStringLiteral("resourceHashes")].toList();
    const JsonArray grantHashes = link.value(QStringLiteral("data"))[QStringLiteral("grantHashes")].toList();
    // The link as a rotation would carry it: one view per selector.
    const auto rotationViews = [&](const QString& resourceView, const QString& viewed) {
        // The grant's view is always right, so the outcome depends on the two arguments: the
        // view's hash and the selector it is filed under. The selector must be one that
        // resourceHashes lists.
        return editAll(JsonObject{
            {QStringLiteral("operation"), QStringLiteral("keys.rotate")},
            {QStringLiteral("resourceViewHashes"), JsonObject{{viewed, resourceView}}},
            {QStringLiteral("grantViewHashes"), JsonObject{{grantHashes[0].toText(), hash}}}});
    };
    // A statement whose operation touches no selector, and its link claiming another such operation.
    const JsonObject cancel = statementPayload(personal(QStringLiteral("organization.sharing-cancel"), offerData));
    // Like the cancel link in everything but the operation's name. Since both operations touch
    // nothing, the hash lists cannot tell them apart, and the name itself has to be compared.
    const JsonObject upgradeLink = editAll(JsonObject{
        {QStringLiteral("operation"), QStringLiteral("organization.authorization-upgrade")},
        {QStringLiteral("resourceHashes"), JsonArray{}},
        {QStringLiteral("grantHashes"), JsonArray{}}});
    const JsonObject cancelLink = editAll(JsonObject{
        {QStringLiteral("operation"), QStringLiteral("organization.sharing-cancel")},
        {QStringLiteral("resourceHashes"), JsonArray{}},
        {QStringLiteral("grantHashes"), JsonArray{}}});
    const QString invalid = QStringLiteral("SECURITY: Invalid private authorization link");
    const QString signer = QStringLiteral("SECURITY: Private authority signer or action changed");
    const QString action = QStringLiteral("SECURITY: Private authority action changed");
    const QString selectors = QStringLiteral("SECURITY: Private authority selectors changed");
    struct Case {
        const char* name;
        JsonObject link;
        const JsonObject* statement;  // null: the link alone
        QString error;
    };
    // Rows with a null statement test the link's own form, and a fault there gives the general
    // message. Against the statement, iat 1700000101 instead of 1700000100 counts as a changed
    // signer, and revision 8 instead of 7 as a changed action. In the last row the resource id is
    // a number, so the selectors cannot be computed; this is reported as changed selectors and not
    // with the error authoritySelectors throws.
    const Case cases[] = {
        {"as signed", link, &statement, QStringLiteral("<verified>")},
        {"link alone", link, nullptr, QStringLiteral("<verified>")},
        {"another operation name", editClaim("op", QStringLiteral("keys.rotate")), nullptr, invalid},
        {"another workspace", editData("scopeId", kOrganization), nullptr, invalid},
        {"short proof hash", editData("proofHash", QStringLiteral("abc")), nullptr, invalid},
        {"repeated hash", editData("resourceHashes", JsonArray{resourceHashes[0], resourceHashes[0]}), nullptr, invalid},
        {"view hash outside keys.rotate", editData("resourceViewHashes", JsonObject{{resourceHashes[0].toText(), hash}}),
         nullptr, invalid},
        {"an operation that needs no link", editData("operation", QStringLiteral("grant.accept")), nullptr, invalid},
        {"a selector that is no hash", editData("resourceHashes", JsonArray{QStringLiteral("r1")}), nullptr, invalid},
        {"rotation with a view per selector", rotationViews(hash, resourceHashes[0].toText()), nullptr,
         QStringLiteral("<verified>")},
        {"rotation view that is no hash", rotationViews(QStringLiteral("v1"), resourceHashes[0].toText()), nullptr,
         invalid},
        {"rotation view of a selector not listed", rotationViews(hash, hash), nullptr, invalid},
        {"iat one second later", editClaim("iat", 1700000101), &statement, signer},
        {"another proof hash", editData("proofHash", hash), &statement, action},
        {"another chain position", editData("authorityRevision", 8), &statement, action},
        {"cancel statement with its link", cancelLink, &cancel, QStringLiteral("<verified>")},
        {"link naming another operation of the same selectors", upgradeLink, &cancel, action},
        {"no grant selector", editData("grantHashes", JsonArray{}), &statement, selectors},
        {"statement whose selectors cannot be computed", editData("resourceHashes", JsonArray{}), &unreadable, selectors},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The token is the offer's in every row, even those with the cancel or the unreadable
        // statement. The link was made for that token, so its proof hash still matches and these
        // rows get as far as the operation and selector checks.
        EXPECT_EQ(errorOf([&] { validateAuthorityLink(c.link, scope, c.statement, token); }), c.error);
    }
}

}  // namespace
