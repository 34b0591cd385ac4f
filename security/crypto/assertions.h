#pragma once
// Challenge assertions: tokens of kind Assertion, signed by a device key, that answer one server
// nonce for one purpose. The audience is origin + "/auth/" + purpose, so an answer given for one
// purpose or server cannot be replayed for another. Stateless; any thread.

#include "security/crypto/certificates.h"

#include <QString>

namespace quorvane::crypto {

// How long an assertion may be presented.
constexpr qint64 kAssertionLifetimeSeconds = 120;

struct AssertionClaims {
    QString identityId;      // "iss"
    QString deviceId;        // "sub"
    QString audience;        // "aud": origin + "/auth/" + purpose
    qint64 issuedAt = 0;     // "iat"
    qint64 expiresAt = 0;    // "exp"
    QString nonce;           // "nonce"
    QString organizationId;  // "organizationId"; empty for an account device
};

QString assertionAudience(const QString& origin, const QString& purpose);

// Signs {"iss","sub","aud","iat","exp","nonce"[,"organizationId"]} with the device key.
QString issueAssertion(const SigningKey& deviceKey, const AssertionClaims& claims);

// Verifies an assertion with the key of a verified certificate and checks iss, sub, the
// audience of `origin` and `purpose`, and that its organization is the certificate's. The
// nonce and the times are returned for the server to judge. Throws StateError ("SECURITY: ...").
AssertionClaims verifyAssertion(const QString& assertion, const DeviceCertificate& certificate,
                                const QString& origin, const QString& purpose);

}  // namespace quorvane::crypto
