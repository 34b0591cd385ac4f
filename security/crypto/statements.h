#pragma once
// Signed statements: tokens of kind Statement, signed by a device key, carrying one action
// {"iss","sub","aud","iat","exp","jti","op","data"}. Stateless; any thread.

#include "security/crypto/certificates.h"
#include "base/strict_json.h"

#include <QString>

namespace quorvane::crypto {

// How long a statement may be presented, in server seconds from its "iat".
constexpr qint64 kStatementLifetimeSeconds = 600;

struct StatementClaims {
    QString identityId;   // "iss"
    QString deviceId;     // "sub"
    QString origin;       // "aud" is origin + "/v1"
    qint64 issuedAt = 0;  // "iat"
    qint64 expiresAt = 0; // "exp"
    QString operationId;  // "jti"
    QString operation;    // "op"
    JsonObject data;      // "data"
};

// The payload in its fixed key order iss, sub, aud, iat, exp, jti, op, data.
JsonObject statementPayload(const StatementClaims& claims);

// Signs a statement. Throws ArgumentError when `data` nests deeper than readers accept.
QString signStatement(const SigningKey& deviceKey, const StatementClaims& claims);

// Verifies a statement with the key of a verified certificate: iss and sub are the
// certificate's, aud is origin + "/v1", the claims have their kinds, an organization device
// signs only for its own organization and data.scopeId (when text) is `scopeId`. Times are not
// judged: whole journals of old statements are re-verified on every load. Returns the payload.
// Throws StateError ("SECURITY: ...").
JsonObject verifyStatement(const QString& proof, const DeviceCertificate& certificate,
                           const QString& origin, const QString& scopeId);

}  // namespace quorvane::crypto
