/*
 * Signs and checks sharing profiles, and checks whole directory entries against an Identity ID. An
 * entry is verified from the root key outwards: bindRootKey ties the key to the ID, and the
 * resulting identity then verifies each listed certificate and the profile statement. The first
 * failure refuses the entire entry. Errors from the token and certificate checks are replaced by
 * one sentence for devices and one for the profile, so callers don't learn which check failed.
 */
#include "security/crypto/directory.h"

#include "security/crypto/certificates.h"
#include "security/crypto/tokens.h"
#include "base/errors.h"

namespace quorvane::crypto {
namespace {

[[noreturn]] void failProfile()
{
    throw StateError(QStringLiteral("SECURITY: The published sharing key does not belong to this identity."));
}

[[noreturn]] void failDevice()
{
    throw StateError(QStringLiteral("SECURITY: The directory lists a device that this identity did not certify."));
}

}  // namespace

// Signs the claims as given, without comparing them to an identity; a sharing key other than the
// identity's own is only refused later, by verifyProfile.
QString issueProfile(const SigningKey& rootKey, const ProfileClaims& claims)
{
    const JsonObject payload{
        {QStringLiteral("iss"), claims.identityId},
        {QStringLiteral("aud"), claims.origin},
        {QStringLiteral("iat"), claims.issuedAt},
        {QStringLiteral("version"), claims.version},
        {QStringLiteral("sharingKey"), claims.sharingKey},
    };
    return signToken(TokenKind::Profile, payload, rootKey);
}

ProfileClaims verifyProfile(const QString& statement, const PublicIdentity& identity, const QString& origin,
                            qint64 version)
{
    JsonObject payload;
    // Only StateError is translated into the profile sentence; an exception of another type passes
    // through unchanged.
    try {
        payload = verifyToken(statement, TokenKind::Profile, identity.rootSigningKey);
    } catch (const StateError&) {
        failProfile();
    }
    const JsonValue iss = payload.value(QStringLiteral("iss"));
    const JsonValue aud = payload.value(QStringLiteral("aud"));
    const JsonValue iat = payload.value(QStringLiteral("iat"));
    const JsonValue signedVersion = payload.value(QStringLiteral("version"));
    const JsonValue sharingKey = payload.value(QStringLiteral("sharingKey"));
    // The issue time only has to be an integer, while the other four claims must equal the
    // expected values.
    if (!iss.isText() || iss.toText() != identity.identityId || !aud.isText() || aud.toText() != origin
        || !iat.isInteger() || !signedVersion.isInteger() || signedVersion.toInteger() != version
        || !sharingKey.isText() || sharingKey.toText() != identity.sharingKeyText())
        failProfile();
    return ProfileClaims{iss.toText(), aud.toText(), iat.toInteger(), version, sharingKey.toText()};
}

PublicIdentity bindRootKey(const QString& identityId, const JsonValue& rootKey)
{
    std::optional<PublicIdentity> identity;
    // Parsing is tried only for a well-formed ID and a text key. Otherwise `identity` stays empty
    // and the next test refuses it with the same sentence as a key that belongs to another ID.
    if (isIdentityId(identityId) && rootKey.isText())
        identity = PublicIdentity::parse(rootKey.toText());
    if (!identity || identity->identityId != identityId)
        throw StateError(QStringLiteral("SECURITY: The directory root key does not belong to this identity."));
    return *identity;
}

PublicIdentity verifyDirectoryEntry(const JsonObject& entry, const QString& identityId, const QString& origin)
{
    // Must come first: the certificates and the profile below are verified with the key of this
    // bound identity.
    const PublicIdentity identity = bindRootKey(identityId, entry.value(QStringLiteral("rootKey")));

    const JsonValue devices = entry.value(QStringLiteral("devices"));
    // Null counts as an empty device list; a value of another type is refused instead of being
    // skipped.
    if (!devices.isNull() && !devices.isList())
        failDevice();
    if (devices.isList()) {
        for (const JsonValue& device : devices.toList()) {
            const JsonValue id = device[QStringLiteral("id")];
            if (!device.isObject() || !id.isText())
                failDevice();
            // A device may be listed before its certificate is known; it cannot sign anything then.
            const JsonValue certificate = device[QStringLiteral("certificate")];
            if (certificate.isNull())
                continue;
            if (!certificate.isText())
                failDevice();
            DeviceCertificate claims;
            try {
                claims = verifyCertificate(certificate.toText(), identity, origin);
            } catch (const StateError&) {
                failDevice();
            }
            // A valid certificate is not enough. Without this comparison the certificate of one
            // device could be listed under the id of another device of the same identity.
            if (claims.deviceId != id.toText())
                failDevice();
        }
    }

    const JsonValue profile = entry.value(QStringLiteral("profile"));
    if (!profile.isNull()) {
        const JsonValue version = profile[QStringLiteral("version")];
        const JsonValue sharingKey = profile[QStringLiteral("sharingKey")];
        const JsonValue statement = profile[QStringLiteral("statement")];
        if (!profile.isObject() || !version.isInteger() || !sharingKey.isText() || !statement.isText()
            || sharingKey.toText() != identity.sharingKeyText())
            failProfile();
        // The unsigned version of the entry is passed in as the expected one, so it must match the
        // signed claim: an entry saying 2 around a statement signed for 1 is refused. The returned
        // claims are not needed, only the throw on failure.
        verifyProfile(statement.toText(), identity, origin, version.toInteger());
    }
    return identity;
}

}  // namespace quorvane::crypto
