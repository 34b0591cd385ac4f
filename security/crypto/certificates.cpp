/*
 * Device certificates are built here as a JSON payload signed with a root key, and both readers
 * turn a payload back into claims through one shared shape check. verifyCertificate has the
 * signature checked under the identity's root key first and only then compares identity, root key
 * text and origin. readCertificate merely parses the token, so its result says nothing about who
 * signed it. Issue and expiry times are carried along without being compared to a clock.
 */
#include "security/crypto/certificates.h"

#include "security/crypto/text_forms.h"
#include "security/crypto/tokens.h"
#include "base/errors.h"

namespace quorvane::crypto {
namespace {

[[noreturn]] void fail(const char* sentence)
{
    throw StateError(QString::fromUtf8(sentence));
}

// Turns a payload into typed claims, or throws if a required claim has the wrong type. An
// organizationId may be absent, but if present it must be non-empty text, because an empty
// organizationId in the struct already means an account device.
DeviceCertificate claimsOf(const JsonObject& payload)
{
    const JsonValue& iss = payload.value(QStringLiteral("iss"));
    const JsonValue& sub = payload.value(QStringLiteral("sub"));
    const JsonValue& aud = payload.value(QStringLiteral("aud"));
    const JsonValue& iat = payload.value(QStringLiteral("iat"));
    const JsonValue& exp = payload.value(QStringLiteral("exp"));
    const JsonValue& rootKey = payload.value(QStringLiteral("rootKey"));
    const JsonValue& deviceKey = payload.value(QStringLiteral("deviceKey"));
    const JsonValue* organization = payload.find(QStringLiteral("organizationId"));
    if (!iss.isText() || !sub.isText() || sub.toText().isEmpty() || !aud.isText() || !iat.isInteger()
        || !exp.isInteger() || !rootKey.isText() || !deviceKey.isText()
        || (organization && (!organization->isText() || organization->toText().isEmpty())))
        fail("SECURITY: The device certificate is malformed.");
    // The length is checked here so that callers get a deviceKey of exactly kSigningPublicKeyBytes
    // and need not test it again.
    const std::optional<QByteArray> key = decodeBase64Url(deviceKey.toText());
    if (!key || key->size() != kSigningPublicKeyBytes)
        fail("SECURITY: The device certificate is malformed.");
    return DeviceCertificate{iss.toText(), sub.toText(), aud.toText(), iat.toInteger(), exp.toInteger(),
                             rootKey.toText(), *key, organization ? organization->toText() : QString(), payload};
}

}  // namespace

QString issueCertificate(const SigningKey& rootKey, const PublicIdentity& identity, const QString& deviceId,
                         const QString& origin, const QByteArray& deviceKey, const QString& organizationId,
                         qint64 issuedAt, qint64 expiresAt)
{
    JsonObject payload{
        {QStringLiteral("iss"), identity.identityId},
        {QStringLiteral("sub"), deviceId},
        {QStringLiteral("aud"), origin},
        {QStringLiteral("iat"), issuedAt},
        {QStringLiteral("exp"), expiresAt},
        {QStringLiteral("rootKey"), identity.text},
        {QStringLiteral("deviceKey"), base64Url(deviceKey)},
    };
    // Left out rather than written as an empty string, which claimsOf would refuse as malformed.
    if (!organizationId.isEmpty())
        payload.insert(QStringLiteral("organizationId"), organizationId);
    return signToken(TokenKind::Certificate, payload, rootKey);
}

DeviceCertificate verifyCertificate(const QString& certificate, const PublicIdentity& identity, const QString& origin)
{
    // The signature comes first, so the comparisons below work on claims that the root key has
    // signed.
    const DeviceCertificate claims = claimsOf(verifyToken(certificate, TokenKind::Certificate, identity.rootSigningKey));
    // The root key is named in the certificate so a server can check a first registration without
    // prior state; it must be the very key that verified the signature.
    if (claims.identityId != identity.identityId || claims.rootKey != identity.text)
        fail("SECURITY: The device certificate belongs to another identity.");
    // An exact text comparison: a trailing slash or a different letter case in the origin is
    // enough to be refused.
    if (claims.origin != origin)
        fail("SECURITY: The signing device is registered with another server.");
    return claims;
}

DeviceCertificate readCertificate(const QString& certificate)
{
    return claimsOf(parseToken(certificate, TokenKind::Certificate).payload);
}

}  // namespace quorvane::crypto
