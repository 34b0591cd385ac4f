#pragma once
// The management console of the organization of a road fixture (`Road`: SharingRoadTest or one
// built on it) in the program's real window, against the loopback test server: the server saved
// in the store, the console opened on a section, its state and page, and what the server was
// sent. The section suites add their own steps on top.

#include <gtest/gtest.h>

#include "app/interface/management/management_page.h"
#include "tests/organization/organization_road_fixture.h"
#include "tests/organization/peer_process.h"
#include "tests/pages/page_fixture.h"
#include "tests/server/test_server.h"

namespace quorvane::test {

template <typename Road>
class ConsoleWindowTest : public Road, public HomeWindow {
public:
    void SetUp() override
    {
        Road::SetUp();
        if (::testing::Test::HasFatalFailure())
            return;
        beforeWindow();
        if (::testing::Test::HasFatalFailure())
            return;
        this->store->servers.append(ServerConnection(this->organization->serverId, QStringLiteral("Acme server"),
                                                     this->server->origin(),
                                                     QStringLiteral("Connected · organizations unlock separately")));
        open(*this->store);
    }

    void TearDown() override
    {
        close();
        Road::TearDown();
    }

    // Set-up of the organization that must come before the window opens.
    virtual void beforeWindow() {}

    OrganizationManagementPage* page() const { return home->findChild<OrganizationManagementPage*>(); }
    OrganizationManagementPageState* console() const { return OrganizationManagement::consoleState(state()); }

    void waitIdle()
    {
        waitUntil([&] { return console() && !console()->loading && !console()->busy && !state().busy; });
        settle();
    }

    // The console on `section`, loaded.
    void openSection(const QString& section)
    {
        state().mutate([&] {
            state().server(this->organization->key());
            state().page = QStringLiteral("administration");
        });
        settle();
        waitIdle();
        console()->move(section);
        settle();
    }

    // The data of the last statement of `operation` the server received.
    JsonObject signedData(const QString& operation) const
    {
        const std::optional<zrtest::LoggedRequest> posted = this->server->inspect().lastSigned(operation);
        return posted ? posted->signedPayload.value(QStringLiteral("data")).toObject() : JsonObject();
    }

    // `name` joins the organization as `role` (journaled and on the server) and is signed in and
    // unlocked in `person`, an application of her own in a helper process: the security library
    // holds one identity per process. `identity` is set to her identity id.
    void joinInOwnProcess(PeerProcess& person, const QString& name, const QString& role, QString& identity)
    {
        const JsonObject joined = person.send(JsonObject{{"cmd", "signIn"}, {"totpTime", this->server->clock().totpNow()}});
        ASSERT_FALSE(joined.contains("error")) << joined.value("error").textOr().toStdString();
        identity = joined.value("identityId").toText();
        this->journalStatement("membership.change", {{"identityId", identity}, {"role", role}});
        this->server->seed().member(kOrganizationId, identity, role);
        this->server->seed().memberProfile(kOrganizationId, identity, name, name.toLower());
        const JsonObject device = person.send(
            JsonObject{{"cmd", "organizationDevice"}, {"organizationId", kOrganizationId}, {"ownerId", this->identityId()}});
        ASSERT_TRUE(device.value("deviceId").isText()) << device.value("error").textOr().toStdString();
        const QString deviceId = device.value("deviceId").toText();
        this->server->seed().device(identity, deviceId, device.value("certificate").toText());
        person.send(JsonObject{{"cmd", "unlock"},
                               {"organizationId", kOrganizationId},
                               {"token", this->server->seed().organizationSession(kOrganizationId, identity, deviceId)}});
    }

    // A picture of the window for a person to look at, when QUORVANE_SCREENSHOT_DIR names a folder.
    void grab(const QString& name)
    {
        if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
            window->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
};

}  // namespace quorvane::test
