#include "security/crypto/assertions.h"

#include "security/crypto/tokens.h"
#include "base/errors.h"

namespace quorvane::crypto {

QString assertionAudience(const QString& origin, const QString& purpose)
{
    return origin + QStringLiteral("/auth/") + purpose;
}

QString issueAssertion(const SigningKey& deviceKey, const AssertionClaims& claims)
{
    JsonObject payload{
        {QStringLiteral("iss"), claims.identityId},
        {QStringLiteral("sub"), claims.deviceId},
        {QStringLiteral("aud"), claims.audience},
        {QStringLiteral("iat"), claims.issuedAt},
        {QStringLiteral("exp"), claims.expiresAt},
        {QStringLiteral("nonce"), claims.nonce},
    };
    if (!claims.organizationId.isEmpty())
        payload.insert(QStringLiteral("organizationId"), claims.organizationId);
    return signToken(TokenKind::Assertion, payload, deviceKey);
}

AssertionClaims verifyAssertion(const QString& assertion, const DeviceCertificate& certificate,
                                const QString& origin, const QString& purpose)
{
    const JsonObject payload = verifyToken(assertion, TokenKind::Assertion, certificate.deviceKey);
    const JsonValue iss = payload.value(QStringLiteral("iss"));
    const JsonValue sub = payload.value(QStringLiteral("sub"));
    const JsonValue aud = payload.value(QStringLiteral("aud"));
    const JsonValue iat = payload.value(QStringLiteral("iat"));
    const JsonValue exp = payload.value(QStringLiteral("exp"));
    const JsonValue nonce = payload.value(QStringLiteral("nonce"));
    const JsonValue* organization = payload.find(QStringLiteral("organizationId"));
    if (!iss.isText() || !sub.isText() || !aud.isText() || !iat.isInteger() || !exp.isInteger() || !nonce.isText()
        || (organization && !organization->isText()))
        throw StateError(QStringLiteral("SECURITY: The assertion is malformed."));
    if (iss.toText() != certificate.identityId || sub.toText() != certificate.deviceId)
        throw StateError(QStringLiteral("SECURITY: The assertion was not made by this device."));
    if (aud.toText() != assertionAudience(origin, purpose))
        throw StateError(QStringLiteral("SECURITY: The assertion was made for another purpose or server."));
    const QString organizationId = organization ? organization->toText() : QString();
    if (organizationId != certificate.organizationId)
        throw StateError(QStringLiteral("SECURITY: The assertion names another organization."));
    return AssertionClaims{iss.toText(), sub.toText(), aud.toText(), iat.toInteger(), exp.toInteger(),
                           nonce.toText(), organizationId};
}

}  // namespace quorvane::crypto
