// A device whose certificate lapsed, made directly with the crypto core because the security
// library never issues one in the past: it may still renew, and sign nothing else until then.

#include "tests/server_test/server_fixture.h"

#include "security/crypto/certificates.h"
#include "security/crypto/keys.h"
#include "security/crypto/statements.h"

namespace zrtest {
namespace {

namespace core = quorvane::crypto;
using quorvane::JsonObject;

// Holds the keys of one identity and one device, so a test can issue certificates with any
// validity period and sign statements itself.
class LapsedCertificateTest : public ServerFixture {
protected:
    // Signed by the root key. The device key is a parameter, hiding the member of that name, so a
    // certificate can also be made for a foreign key.
    QString certificate(const core::SigningKey& deviceKey, qint64 issuedAt, qint64 expiresAt) const
    {
        return core::issueCertificate(root, identity, kDevice, server->origin(), deviceKey.publicKey(), {}, issuedAt, expiresAt);
    }

    // Always signed with the fixture's own device key and valid from the server's present time to
    // 600 later, so the statement itself is never stale.
    JsonObject statement(const QString& operation, const JsonObject& data, const QString& operationId) const
    {
        const qint64 now = server->clock().now();
        return JsonObject{{QStringLiteral("signed"), core::signStatement(deviceKey, core::StatementClaims{
            identity.identityId, kDevice, server->origin(), now, now + 600, operationId, operation, data})}};
    }

    const QString kDevice = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Members are initialised in declaration order and identity reads root, so root has to stay
    // first.
    core::SigningKey root = core::SigningKey::generate();
    core::PublicIdentity identity = core::PublicIdentity::fromKeys(root.publicKey(), core::SigningKey::generate().publicKey());
    core::SigningKey deviceKey = core::SigningKey::generate();
};

TEST_F(LapsedCertificateTest, ALapsedCertificateSignsOnlyItsRenewal)
{
    const qint64 now = server->clock().now();
    server->seed().account(identity.identityId, identity.text);
    // The certificate ran out 10 before the server's present time.
    server->seed().device(identity.identityId, kDevice, certificate(deviceKey, now - 31'000'000, now - 10));
    const QString token = server->seed().session(identity.identityId, kDevice).accessToken;
    const JsonObject name{{QStringLiteral("displayName"), QStringLiteral("Ada")}};

    // The session token is live, so the refusal comes from the lapsed certificate behind the
    // statement.
    const HttpResult refused = client->post(QStringLiteral("/v1/identity/name"), statement(QStringLiteral("identity.name"), name, QStringLiteral("n-1")), token);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.errorCode(), QStringLiteral("expired_or_invalid_assertion"));

    // A renewal must keep the device key.
    const core::SigningKey otherKey = core::SigningKey::generate();
    // The validity period is the same as in the good renewal below and the old key signs the
    // statement, so the foreign key is the only difference.
    const JsonObject swapped{{QStringLiteral("certificate"), certificate(otherKey, now - 300, now + 31'536'000)}};
    EXPECT_EQ(client->post(QStringLiteral("/v1/devices/renew"), statement(QStringLiteral("device.renew"), swapped, QStringLiteral("r-1")), token).errorCode(),
              QStringLiteral("invalid_certificate"));
    const JsonObject renewed{{QStringLiteral("certificate"), certificate(deviceKey, now - 300, now + 31'536'000)}};
    EXPECT_EQ(client->post(QStringLiteral("/v1/devices/renew"), statement(QStringLiteral("device.renew"), renewed, QStringLiteral("r-2")), token).status, 200);
    // The same change of name that was refused above, under a new operation id, now passes because
    // the renewed certificate has replaced the lapsed one.
    EXPECT_EQ(client->post(QStringLiteral("/v1/identity/name"), statement(QStringLiteral("identity.name"), name, QStringLiteral("n-2")), token).status, 200);
}

}  // namespace
}  // namespace zrtest
