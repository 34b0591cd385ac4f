#pragma once
// A second identity that exists only on the test server: its keys are made with the shared crypto
// library and its statements are signed the way the security library signs them, since one
// process holds one unlocked identity.

#include "app/core/domain.h"
#include "security/crypto/certificates.h"
#include "security/crypto/keys.h"
#include "security/crypto/statements.h"

#include <QDateTime>

namespace quorvane::test {

// An identity that exists only on the test server, with one account device.
struct PeerIdentity {
    crypto::SigningKey root = crypto::SigningKey::generate();
    crypto::PublicIdentity identity =
        crypto::PublicIdentity::fromKeys(root.publicKey(), crypto::SigningKey::generate().publicKey());
    crypto::SigningKey device = crypto::SigningKey::generate();
    QString deviceId = newId();

    // A certificate of this identity's device key, for `certifiedDeviceId` (default: its device).
    QString certificate(const QString& origin, const QString& certifiedDeviceId = {}) const
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return crypto::issueCertificate(root, identity, certifiedDeviceId.isEmpty() ? deviceId : certifiedDeviceId,
                                        origin, device.publicKey(), {}, now - 300, now + 86'400);
    }

    // A statement of this identity's device; `signingDeviceId` names another device in "sub".
    QString sign(const QString& origin, const QString& operation, const JsonObject& data,
                 const QString& signingDeviceId = {}) const
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const crypto::StatementClaims claims{identity.identityId,
                                             signingDeviceId.isEmpty() ? deviceId : signingDeviceId,
                                             origin, now, now + 600, newId(), operation, data};
        return crypto::signStatement(device, claims);
    }
};

}  // namespace quorvane::test
