/*
 * Checks identities, signed tokens and their payload reader with keys made from fixed seeds.
 * Ed25519 signatures are deterministic, so whole tokens can be compared with stored texts. The
 * refusal tests start from a valid token, change one thing with replacePart or sign an odd payload
 * with signRaw, and then compare the message that verifyError returns. The expected message tells
 * whether the form or the signature was at fault, so the order of the checks in verification is
 * tested too.
 */
#include "security/crypto/certificates.h"
#include "security/crypto/text_forms.h"
#include "security/crypto/statements.h"
#include "security/crypto/tokens.h"
#include "tests/security_crypto/seeded_keys.h"
#include "base/errors.h"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::crypto;
using quorvane::crypto::fixtures::SeededIdentity;

namespace {

const QString kOrigin = QStringLiteral("https://server.example");
const QString kDeviceId = QStringLiteral("0123456789abcdef0123456789abcdef");
// The two messages must stay distinct, because the alteration table uses them to tell a token
// refused for its form from one refused for its signature.
const QString kMalformed = QStringLiteral("SECURITY: Signed token is malformed.");
const QString kBadSignature = QStringLiteral("SECURITY: Signed token signature is invalid.");

// Known answers computed independently with libsodium for the seeded keys.
const QString kStatementVector = QStringLiteral(
    "eyJhbGciOiJFZERTQSIsInR5cCI6InpyLXN0bXQtMSJ9.eyJpc3MiOiJOaG5uVUtMZFVycVhpQWV5b0EzMWJacmpOVU9DaVp5bi12cElMS2hxTlNnIiwic3Vi"
    "IjoiMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWYiLCJhdWQiOiJodHRwczovL3NlcnZlci5leGFtcGxlL3YxIiwiaWF0IjoxNzAwMDAwMTAwLCJl"
    "eHAiOjE3MDAwMDA3MDAsImp0aSI6ImZlZGNiYTk4NzY1NDMyMTBmZWRjYmE5ODc2NTQzMjEwIiwib3AiOiJpZGVudGl0eS5uYW1lIiwiZGF0YSI6eyJkaXNw"
    "bGF5TmFtZSI6IkFkYSJ9fQ.AuugN8u2EtgSnuFRdAGTiVF8UeaeUdHD0X9Jf-KQEzIRf_QRWAQteS0cL-6Ui3cDyTyPjCFqRUyrGoWjSJM0Ag");

// These claims, signed by the device key of offset 0, must give kStatementVector symbol for
// symbol. A change to a value here, or to the order in which claims are written, breaks that
// comparison. The two times are 600 seconds apart.
StatementClaims vectorClaims(const SeededIdentity& seeded)
{
    return StatementClaims{seeded.identity.identityId, kDeviceId, kOrigin, 1700000100, 1700000700,
                           QStringLiteral("fedcba9876543210fedcba9876543210"), QStringLiteral("identity.name"),
                           JsonObject{{QStringLiteral("displayName"), QStringLiteral("Ada")}}};
}

QString verifyError(const QString& token, TokenKind kind, const QByteArray& key)
{
    // Only StateError is turned into text. An exception of another type leaves the helper and
    // fails the test, so the cases check the error's type as well as its message.
    try {
        verifyToken(token, kind, key);
    } catch (const StateError& error) {
        return error.message();
    }
    // Success needs a text of its own, so that accepted tokens can stand in the same table as
    // refused ones.
    return QStringLiteral("<verified>");
}

// A token of any payload text, signed as it stands: for payloads our encoder would never write.
QString signRaw(const QByteArray& payloadText, const SigningKey& key, TokenKind kind = TokenKind::Statement)
{
    // The signature covers the encoded header, the dot and the encoded payload. A token made here
    // therefore has a valid signature, and a refusal must come from the payload's content.
    const QString input = tokenHeaderPart(kind) + QLatin1Char('.') + base64Url(payloadText);
    return input + QLatin1Char('.') + base64Url(key.sign(input.toLatin1()));
}

// The other parts stay as they were, the old signature included. The index must name an existing
// part, 0 to 2 for a complete token.
QString replacePart(const QString& token, int index, const QString& part)
{
    QStringList parts = token.split(QLatin1Char('.'));
    parts[index] = part;
    return parts.join(QLatin1Char('.'));
}

TEST(SeededIdentity, DerivesTheKnownPublicValues)
{
    const SeededIdentity seeded;
    EXPECT_EQ(seeded.identity.text,
              QStringLiteral("A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg1gHLWNliA0a7qMprfkSE4OFHtIaKOO3XpZdDSzRZiVA=="));
    EXPECT_EQ(seeded.identity.identityId, QStringLiteral("NhnnUKLdUrqXiAeyoA31bZrjNUOCiZyn-vpILKhqNSg"));
    EXPECT_EQ(seeded.identity.sharingKeyText(), QStringLiteral("NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ"));
    EXPECT_EQ(base64Url(seeded.device.publicKey()), QStringLiteral("JUO5L_EJVRFHatyDadtt3JM2ZaEZeN2hQE7hBmypVZ0"));

    const std::optional<PublicIdentity> parsed = PublicIdentity::parse(seeded.identity.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->identityId, seeded.identity.identityId);
    EXPECT_EQ(parsed->sharingKey, seeded.identity.sharingKey);
    QString nonCanonical = seeded.identity.text;
    // The identity text holds 64 bytes as 86 symbols and two padding signs, so index 85 is the
    // last symbol. Only two of its six bits carry data, and B sets one of the other four.
    nonCanonical[85] = QLatin1Char('B');  // "...iVB==" sets unused bits
    EXPECT_FALSE(PublicIdentity::parse(nonCanonical));
    // Cutting at 86 drops just the padding: all the data is still there, yet the text is refused.
    EXPECT_FALSE(PublicIdentity::parse(seeded.identity.text.left(86)));
}

TEST(TokenHeaders, AreTheFixedTextsOfEachKind)
{
    // The headers are compared in encoded form, so a different member order or an added space
    // would fail here even if the JSON meant the same.
    EXPECT_EQ(tokenHeaderPart(TokenKind::Statement), QStringLiteral("eyJhbGciOiJFZERTQSIsInR5cCI6InpyLXN0bXQtMSJ9"));
    EXPECT_EQ(tokenHeaderPart(TokenKind::Certificate), QStringLiteral("eyJhbGciOiJFZERTQSIsInR5cCI6InpyLWNlcnQtMSJ9"));
    EXPECT_EQ(tokenHeaderPart(TokenKind::Assertion), QStringLiteral("eyJhbGciOiJFZERTQSIsInR5cCI6InpyLWFzc2VydC0xIn0"));
    EXPECT_EQ(tokenHeaderPart(TokenKind::Profile), QStringLiteral("eyJhbGciOiJFZERTQSIsInR5cCI6InpyLXByb2ZpbGUtMSJ9"));
}

TEST(SignedTokens, ReproduceTheKnownStatementAndCertificate)
{
    const SeededIdentity seeded;
    const QString statement = signStatement(seeded.device, vectorClaims(seeded));
    EXPECT_EQ(statement, kStatementVector);
    EXPECT_EQ(authorityProofHash(statement), QStringLiteral("2_zGwwLifWauslWM7F9-QLSddPRcV6zYAPGRVwhFZDo"));

    // The two times are 31536000 seconds apart, which is 365 days.
    const QString certificate = issueCertificate(seeded.root, seeded.identity, kDeviceId, kOrigin,
                                                 seeded.device.publicKey(), QString(), 1700000000, 1731536000);
    EXPECT_EQ(certificate.size(), 556);
    // The certificate's signature covers its header and payload, so a matching signature vouches
    // for the whole text without storing it.
    EXPECT_EQ(certificate.section(QLatin1Char('.'), 2),
              QStringLiteral("xKnZ7M5Z34ta9m63daV64GW8Q7RdHsHgBoV6UV78ysWhJZnJ-ti2LBxWK_S1Z5m2kieq8idpH5X2DeHJpxDADQ"));
}

TEST(SignedTokens, AnyAlterationFailsVerification)
{
    const SeededIdentity seeded;
    // Offset 0x60 moves the seeds to 0x60..0x7f, 0x80..0x9f and 0xa0..0xbf, clear of the ranges
    // that offset 0 uses.
    const SeededIdentity other(0x60);
    const QByteArray key = seeded.device.publicKey();
    const QStringList parts = kStatementVector.split(QLatin1Char('.'));
    // "Ada" becomes "Adb": the payload still reads as a statement but is not the one signed.
    const QString flippedPayload =
        base64Url(decodeBase64Url(parts[1])->replace(QByteArray("\"Ada\""), QByteArray("\"Adb\"")));
    // A symbol inside the signature carries six data bits, so the changed text is still canonical
    // and the failure is one of signature, not of form. The choice between A and B makes sure that
    // the symbol really changes.
    QString flippedSignature = parts[2];
    flippedSignature[10] = flippedSignature[10] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    // This header is the same JSON object with one extra space. It must be refused all the same,
    // since a header has one permitted text for each kind.
    const QString spacedHeader = base64Url(QByteArray(R"({"alg":"EdDSA", "typ":"zr-stmt-1"})"));
    const QString noneHeader = base64Url(QByteArray(R"({"alg":"none","typ":"zr-stmt-1"})"));
    // The certificate is genuine and is checked below with the key that signed it, so its kind is
    // the one reason left to refuse it as a statement.
    const QString certificate = issueCertificate(seeded.root, seeded.identity, kDeviceId, kOrigin,
                                                 seeded.device.publicKey(), QString(), 1700000000, 1731536000);

    struct Case {
        const char* name;
        QString token;
        QByteArray key;
        QString error;
    };
    // Several malformed cases would also fail the signature check, so expecting kMalformed shows
    // that form is judged first. The vector ends in g (100000), whose last four bits are spare; h
    // (100001) sets one of them. Dropping two symbols leaves 84, a canonical text of 63 bytes, so
    // the signature's byte count must be checked. The object counts as one level: with 23 lists it
    // is 24 deep and accepted, with 24 lists it is refused.
    const Case cases[] = {
        {"untouched", kStatementVector, key, QStringLiteral("<verified>")},
        {"payload byte", replacePart(kStatementVector, 1, flippedPayload), key, kBadSignature},
        {"signature byte", replacePart(kStatementVector, 2, flippedSignature), key, kBadSignature},
        {"header with a space", replacePart(kStatementVector, 0, spacedHeader), key, kMalformed},
        {"algorithm none", replacePart(kStatementVector, 0, noneHeader), key, kMalformed},
        {"padded payload", replacePart(kStatementVector, 1, parts[1] + QStringLiteral("==")), key, kMalformed},
        {"padded signature", kStatementVector + QStringLiteral("=="), key, kMalformed},
        {"signature trailing bits", kStatementVector.chopped(1) + QLatin1Char('h'), key, kMalformed},
        {"signature cut short", kStatementVector.chopped(2), key, kMalformed},
        {"no signature", parts[0] + QLatin1Char('.') + parts[1], key, kMalformed},
        {"empty signature", parts[0] + QLatin1Char('.') + parts[1] + QLatin1Char('.'), key, kMalformed},
        {"fourth part", kStatementVector + QStringLiteral(".AA"), key, kMalformed},
        {"standard alphabet", QString(kStatementVector).replace(QLatin1Char('-'), QLatin1Char('+')), key, kMalformed},
        {"certificate as statement", certificate, seeded.root.publicKey(), kMalformed},
        {"another signer", kStatementVector, other.device.publicKey(), kBadSignature},
        {"duplicate key", signRaw(R"({"op":"a","op":"b"})", seeded.device), key, kMalformed},
        {"payload not an object", signRaw("[1]", seeded.device), key, kMalformed},
        {"payload not UTF-8", signRaw("{\"op\":\"\xff\"}", seeded.device), key, kMalformed},
        {"payload with a byte order mark", signRaw("\xef\xbb\xbf{}", seeded.device), key, kMalformed},
        {"payload 25 deep", signRaw(QByteArray("{\"a\":") + QByteArray("[").repeated(24) + QByteArray("]").repeated(24) + "}",
                                    seeded.device), key, kMalformed},
        {"payload 24 deep", signRaw(QByteArray("{\"a\":") + QByteArray("[").repeated(23) + QByteArray("]").repeated(23) + "}",
                                    seeded.device), key, QStringLiteral("<verified>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verifyError(c.token, TokenKind::Statement, c.key), c.error);
    }
}

TEST(SignedTokens, NegativeZeroReadsAsIntegerZero)
{
    const SeededIdentity seeded;
    // The number has neither fraction nor exponent, so it must read as an integer, and an integer
    // has no negative zero. Reading it as a real number would keep the sign.
    const JsonObject payload = verifyToken(signRaw(R"({"n":-0})", seeded.device), TokenKind::Statement,
                                           seeded.device.publicKey());
    EXPECT_EQ(payload.value(QStringLiteral("n")), JsonValue(0));
}

TEST(SignedTokens, SigningRefusesPayloadsReadersWouldRefuse)
{
    const SeededIdentity seeded;
    // The innermost empty list is the first level and the loop wraps it 22 times, which makes 23
    // lists.
    JsonValue nested = JsonArray{};
    for (int depth = 1; depth < 23; ++depth)
        nested = JsonArray{nested};
    // The payload object and 23 lists: the deepest that readers accept.
    const JsonObject deepest{{QStringLiteral("a"), nested}};
    const QString token = signToken(TokenKind::Statement, deepest, seeded.device);
    EXPECT_EQ(verifyToken(token, TokenKind::Statement, seeded.device.publicKey()), deepest);
    // One more list makes 25 levels with the object. Signing must throw here, or it would hand out
    // a token that verifyToken refuses.
    EXPECT_THROW(signToken(TokenKind::Statement, JsonObject{{QStringLiteral("a"), JsonArray{nested}}}, seeded.device),
                 ArgumentError);
}

TEST(SignedTokens, PayloadReaderNeedsNoSignature)
{
    EXPECT_EQ(tokenPayload(kStatementVector).value(QStringLiteral("op")), JsonValue("identity.name"));
    // Sections 0 to 1 are the header and payload without a signature part, so the reader must not
    // ask for three parts.
    EXPECT_EQ(tokenPayload(kStatementVector.section(QLatin1Char('.'), 0, 1)).value(QStringLiteral("iat")),
              JsonValue(1700000100));
    EXPECT_THROW(tokenPayload(QStringLiteral("abc")), FormatError);

    const QString header = tokenHeaderPart(TokenKind::Statement) + QLatin1Char('.');
    struct Case {
        const char* name;
        QString token;
        QString error;
    };
    // The last two cases begin with a valid header so that reading gets as far as the payload.
    // Each stage has its own message: splitting, base64url, then UTF-8.
    const Case cases[] = {
        {"no payload part", QStringLiteral("abc"), QStringLiteral("Invalid compact token")},
        {"payload outside the alphabet", header + QStringLiteral("e30*.sig"), QStringLiteral("Invalid base64url in compact token")},
        {"payload not UTF-8", header + base64Url("{\"op\":\"\xff\"}"), QStringLiteral("Invalid UTF-8 in compact token")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text stays empty when nothing is thrown, so a payload accepted by mistake fails the
        // comparison.
        QString error;
        try {
            tokenPayload(c.token);
        } catch (const FormatError& failure) {
            error = failure.message();
        }
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
