#pragma once
// Device certificates: tokens of kind Certificate, signed by the identity root key, that bind a
// device id and its Ed25519 key to one identity, one server origin and (for organization
// devices) one organization. Stateless; any thread.

#include "security/crypto/keys.h"
#include "base/strict_json.h"

#include <QByteArray>
#include <QString>

namespace quorvane::crypto {

// Certificates are backdated so that a server whose clock runs a little behind accepts them, and
// live 365 days: one day inside the 366-day enrolment bound that clients enforce.
constexpr qint64 kCertificateBackdateSeconds = 300;
constexpr qint64 kCertificateLifetimeSeconds = 31'536'000;

struct DeviceCertificate {
    QString identityId;      // "iss"
    QString deviceId;        // "sub"
    QString origin;          // "aud"
    qint64 issuedAt = 0;     // "iat"
    qint64 expiresAt = 0;    // "exp"
    QString rootKey;         // "rootKey": the identity's public identity text
    QByteArray deviceKey;    // "deviceKey": 32 bytes
    QString organizationId;  // "organizationId"; empty for an account device
    JsonObject payload;      // every claim, as signed

    bool isOrganizationDevice() const { return !organizationId.isEmpty(); }
};

// Issues a certificate with the claims in the order iss, sub, aud, iat, exp, rootKey, deviceKey
// and, when not empty, organizationId.
QString issueCertificate(const SigningKey& rootKey, const PublicIdentity& identity,
                         const QString& deviceId, const QString& origin, const QByteArray& deviceKey,
                         const QString& organizationId, qint64 issuedAt, qint64 expiresAt);

// Verifies a certificate under the identity's root key and checks that it names this identity
// ("iss" and "rootKey") and `origin` ("aud"). Time is not judged: callers decide with the
// returned issue and expiry times. Throws StateError with a sentence that begins "SECURITY: ".
DeviceCertificate verifyCertificate(const QString& certificate, const PublicIdentity& identity,
                                    const QString& origin);

// The claims without the signature check, for a certificate the library issued itself.
// Throws StateError when the claims do not have the certificate's shape.
DeviceCertificate readCertificate(const QString& certificate);

}  // namespace quorvane::crypto
