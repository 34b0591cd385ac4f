#pragma once
// The sharing screens with two people as users, against the loopback test server: Robin (this
// process, the organization's owner, with the group "vg" and its records "r1" and "r2") and Kim,
// a member who runs an application of her own in a helper process (the security library holds
// one identity per process), driven through its pages by sharing_screens_peer. Robin's
// application is shown in a window of its own; helpers open his dialogs and press through them.

#include "tests/organization/peer_process.h"
#include "tests/organization/vault_loading_fixture.h"
#include "tests/pages/page_fixture.h"

#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/organization/sharing_ui.h"
#include "app/interface/vault_home.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/share_offers.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace quorvane::test {

using OrganizationSharing::ShareOptions;

class SharingScreensTest : public VaultLoadingTest, public HomeWindow {
public:
    std::unique_ptr<PeerProcess> kim;
    QString kimId;
    QString kimDevice;
    std::optional<QCoro::Task<>> managing;

    void SetUp() override
    {
        VaultLoadingTest::SetUp();
        kim = std::make_unique<PeerProcess>(server->origin(), server->caPem(), QStringLiteral("sharing_screens_peer"));
        const JsonObject joined = kim->send(JsonObject{{"cmd", "signIn"}, {"totpTime", server->clock().totpNow()}});
        ASSERT_FALSE(joined.contains("error")) << joined.value("error").textOr().toStdString();
        kimId = joined.value("identityId").toText();
        journalStatement("membership.change", {{"identityId", kimId}, {"role", "member"}});
        server->seed().member(kOrganizationId, kimId, "member");
        server->seed().memberProfile(kOrganizationId, kimId, "Kim", "kim");
        ASSERT_EQ(load(), QString());

        open(*store, QSize(1200, 800));
        state().mutate([this] {
            state().server(key());
            state().page = QStringLiteral("workspace");
        });
        settle();
    }

    void TearDown() override
    {
        if (home)
            state().closeAboveHome();
        settle();
        managing.reset();
        close();
        kim.reset();
        VaultLoadingTest::TearDown();
    }

    void grab(const QString& name)
    {
        if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
            window->grab().save(folder + "/" + name + ".png");
    }

    QString offer(ShareOptions options = {})
    {
        return failureOf(OrganizationSharing::offerShare(connections(), organization, kVaultGroup, kimId,
                                                         QSet<QString>{"read"}, std::move(options)));
    }
    // The grant the server holds for Kim, newest last.
    std::optional<JsonObject> kimGrant(const QString& state = {})
    {
        std::optional<JsonObject> found;
        for (const JsonValue& grant : organization->grants)
            if (grant["recipientId"] == JsonValue(kimId) && (state.isEmpty() || grant["state"] == JsonValue(state)))
                found = server->inspect().grant(grant["id"].toText());
        return found;
    }

    // Kim's organization device, registered, and a session of it in her application.
    void kimUnlocks()
    {
        const JsonObject device =
            kim->send(JsonObject{{"cmd", "organizationDevice"}, {"organizationId", kOrganizationId}, {"ownerId", identityId()}});
        ASSERT_TRUE(device.value("deviceId").isText()) << device.value("error").textOr().toStdString();
        kimDevice = device.value("deviceId").toText();
        server->seed().device(kimId, kimDevice, device.value("certificate").toText());
        kim->send(JsonObject{{"cmd", "unlock"},
                             {"organizationId", kOrganizationId},
                             {"token", server->seed().organizationSession(kOrganizationId, kimId, kimDevice)}});
    }

    // The access dialog of "vg", opened as the group page opens it: under the busy guard.
    QDialog* openAccess()
    {
        VaultHomeState* target = &state();
        OrganizationAccess* shown = organization;
        managing.emplace(state().perform([target, shown] {
            return SharingUi::manageShares(*target, shown->key(), kVaultGroup, QStringLiteral("Team"));
        }));
        return waitForDialog("access-dialog");
    }
    void pressIn(QWidget* root, const QString& key)
    {
        auto* button = root->findChild<QPushButton*>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        button->click();
        settle();
    }
    static QStringList texts(QWidget* root, const QString& key)
    {
        QStringList found;
        for (QLabel* label : root->findChildren<QLabel*>(key))
            if (label->isVisibleTo(root))
                found.append(label->text());
        return found;
    }
    static QString notice(QWidget* root, const QString& key)
    {
        auto* shown = root->findChild<Notice*>(key);
        return shown && shown->isVisibleTo(root) ? shown->message() : QString();
    }
    // Waits until the dialog's own action has ended: its main button is enabled again or it closed.
    void waitForAction(QDialog* open, const QString& closing)
    {
        QPointer<QDialog> watched(open);
        waitUntil([&] {
            return !watched || !watched->isVisible() || watched->findChild<QPushButton*>(closing)->isEnabled();
        });
        settle();
    }
};

}  // namespace quorvane::test
