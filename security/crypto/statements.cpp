#include "security/crypto/statements.h"

#include "security/crypto/tokens.h"
#include "base/errors.h"

namespace quorvane::crypto {

JsonObject statementPayload(const StatementClaims& claims)
{
    return JsonObject{
        {QStringLiteral("iss"), claims.identityId},
        {QStringLiteral("sub"), claims.deviceId},
        {QStringLiteral("aud"), claims.origin + QStringLiteral("/v1")},
        {QStringLiteral("iat"), claims.issuedAt},
        {QStringLiteral("exp"), claims.expiresAt},
        {QStringLiteral("jti"), claims.operationId},
        {QStringLiteral("op"), claims.operation},
        {QStringLiteral("data"), claims.data},
    };
}

QString signStatement(const SigningKey& deviceKey, const StatementClaims& claims)
{
    return signToken(TokenKind::Statement, statementPayload(claims), deviceKey);
}

JsonObject verifyStatement(const QString& proof, const DeviceCertificate& certificate, const QString& origin,
                           const QString& scopeId)
{
    JsonObject payload = verifyToken(proof, TokenKind::Statement, certificate.deviceKey);
    const JsonValue iss = payload.value(QStringLiteral("iss"));
    const JsonValue sub = payload.value(QStringLiteral("sub"));
    const JsonValue aud = payload.value(QStringLiteral("aud"));
    if (!payload.value(QStringLiteral("iat")).isInteger() || !payload.value(QStringLiteral("exp")).isInteger()
        || !payload.value(QStringLiteral("jti")).isText() || !payload.value(QStringLiteral("op")).isText()
        || !payload.value(QStringLiteral("data")).isObject() || !iss.isText() || !sub.isText() || !aud.isText())
        throw StateError(QStringLiteral("SECURITY: The signed statement is malformed."));
    if (iss.toText() != certificate.identityId || sub.toText() != certificate.deviceId)
        throw StateError(QStringLiteral("SECURITY: The signed statement was not made by this device."));
    if (aud.toText() != origin + QStringLiteral("/v1"))
        throw StateError(QStringLiteral("SECURITY: The signed statement was made for another server."));
    // An account device signs control statements that sit in any organization's journal; an
    // organization device speaks only for the organization it was enrolled in.
    if (certificate.isOrganizationDevice() && certificate.organizationId != scopeId)
        throw StateError(QStringLiteral("SECURITY: The signing device belongs to another organization."));
    const JsonValue dataScope = payload.value(QStringLiteral("data"))[QStringLiteral("scopeId")];
    if (dataScope.isText() && dataScope.toText() != scopeId)
        throw StateError(QStringLiteral("SECURITY: The signed statement names another workspace."));
    return payload;
}

}  // namespace quorvane::crypto
