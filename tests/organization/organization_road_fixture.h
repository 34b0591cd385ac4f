#pragma once
// A signed-in vault store whose organization registry talks to the loopback test server over
// real TLS, with one seeded organization of this identity and helpers that give its access an
// organization session the server honours, as an unlock would.

#include "app/core/security.h"
#include "app/organization/connection/organization_connections.h"
#include "app/sync/personal_sync.h"
#include "tests/sync/server_road_fixture.h"

namespace quorvane::test {

inline const QString kOrganizationId = QStringLiteral("0123456789abcdef0123456789abcdef");

class OrganizationRoadTest : public ServerRoadTest {
public:
    void SetUp() override
    {
        ServerRoadTest::SetUp();
        createIdentity();
        signIn();
        connections().setHttpClientFactory(trustingHttpClientFactory(server->caPem(), timeouts));
        server->seed().organization(kOrganizationId, identityId());
    }

    OrganizationConnections& connections() { return store->organizationConnections(); }
    QString deviceId() { return sync().state()->value(QStringLiteral("device"))[QStringLiteral("deviceId")].toText(); }

    // The registered access of the seeded organization.
    OrganizationAccess& access()
    {
        return connections().registerOrganization(server->origin(), kOrganizationId, QStringLiteral("srv"));
    }

    // Gives the access a fresh server session, as a successful unlock leaves it: of `device`, by
    // default the server-account device.
    OrganizationAccess& unlock(const QString& device = QString())
    {
        OrganizationAccess& organization = access();
        organization.accessToken = server->seed().organizationSession(kOrganizationId, identityId(),
                                                                      device.isEmpty() ? deviceId() : device);
        organization.sessionWatch = connections().startStopwatch();
        organization.expiresIn = 900;
        organization.expiresAt = store->clock().now().addSecs(900).toUTC();
        organization.revokePending = false;
        organization.reason = QStringLiteral("Unlocked · TOTP verified");
        return organization;
    }

    // A fresh organization device of this identity for the seeded organization, registered on
    // the server and in the control connection's state, which speaks for the same account device
    // as the personal connection (the organization server is this identity's own server).
    JsonObject registerOrganizationDevice()
    {
        const JsonObject device = run(store->security().call(JsonObject{{"op", "remote_device"},
                                                                        {"origin", server->origin()},
                                                                        {"deviceId", newId()},
                                                                        {"organizationId", kOrganizationId}}));
        PersonalSync& control = connections().control(server->origin());
        run(control.load());
        control.state()->insert("device", sync().state()->value("device"));
        control.state()->insert("organizationDevices", JsonObject{{kOrganizationId, device}});
        server->seed().device(identityId(), device.value("deviceId").toText(), device.value("certificate").toText());
        return device;
    }

    Outcome<JsonObject> call(OrganizationAccess& organization, const QString& path, OrganizationRequestOptions options = {})
    {
        return QCoro::waitFor(settle(connections().request(&organization, path, std::move(options))));
    }

    int lockRequests() const { return server->inspect().count("POST", "/auth/organization/lock"); }
};

}  // namespace quorvane::test
