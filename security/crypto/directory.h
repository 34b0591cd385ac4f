#pragma once
// Sharing profiles (tokens of kind Profile, signed by the identity root key, publishing the
// sharing key) and the identity directory entry a server serves for an identity: its root key,
// its devices with their certificates and its profile. Stateless; any thread.

#include "security/crypto/keys.h"
#include "base/strict_json.h"

#include <QString>

namespace quorvane::crypto {

struct ProfileClaims {
    QString identityId;   // "iss"
    QString origin;       // "aud"
    qint64 issuedAt = 0;  // "iat"
    qint64 version = 1;   // "version"
    QString sharingKey;   // "sharingKey": unpadded base64url of the X25519 key
};

// The only sharing profile version: the sharing key made with the identity never rotates.
constexpr qint64 kSharingProfileVersion = 1;

QString issueProfile(const SigningKey& rootKey, const ProfileClaims& claims);

// Verifies a profile statement under the identity's root key; iss, aud and version must be the
// given ones and the published key must be the identity's own sharing key.
// Throws StateError("SECURITY: The published sharing key does not belong to this identity.").
ProfileClaims verifyProfile(const QString& statement, const PublicIdentity& identity,
                            const QString& origin, qint64 version);

// The public identity behind an Identity ID: the canonical root key whose hash is the ID.
// Throws StateError("SECURITY: The directory root key does not belong to this identity.").
PublicIdentity bindRootKey(const QString& identityId, const JsonValue& rootKey);

// Verifies a directory entry {"rootKey", "devices": [{"id", "certificate"?}], "profile"?}:
// the root key belongs to `identityId`, every listed certificate was issued by that root for
// `origin` and its own device id, and the profile (when present) publishes the identity's own
// sharing key. Expiry is not judged: old devices stay listed so old statements keep verifying.
// Returns the bound public identity. Throws StateError ("SECURITY: ...").
PublicIdentity verifyDirectoryEntry(const JsonObject& entry, const QString& identityId,
                                    const QString& origin);

}  // namespace quorvane::crypto
