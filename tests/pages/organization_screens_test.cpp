// The organization screens from the real window against the loopback test server, driven by the
// keyboard as a user drives them: connecting to an organization server and discovering its
// organizations, creating one, unlocking it with a fresh authenticator code (a wrong code keeps
// the dialog and its red notice), the vault shown in the workspace, the card's session lines,
// "Lock" at once, and an invitation link that is saved without being redeemed.

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/interface/pages/join_panel.h"
#include "app/organization/connection/organization_connections.h"
#include "app/sync/personal_sync.h"
#include "tests/pages/server_fixture.h"
#include "tests/server/server_crypto.h"

namespace quorvane {
namespace {

using test::byKey;
using test::openPage;
using test::settle;
using test::showsText;
using test::waitUntil;

const QString kServerId = QStringLiteral("org-server");

class OrganizationScreensTest : public test::ServerPagesTest {
protected:
    void SetUp() override
    {
        // The device clock of a real run: the server judges signed statements by its own time.
        app.clock.setMs(QDateTime::currentMSecsSinceEpoch());
        ServerPagesTest::SetUp();
        store().servers.append(
            ServerConnection(kServerId, QStringLiteral("Acme server"), server->origin(), QStringLiteral("Not connected")));
        test::wait(store().persist());
        openPage(app, QStringLiteral("servers"));
    }

    OrganizationConnections& connections() { return store().organizationConnections(); }

    QWidget* panel() const { return frame()->findChild<QWidget*>(QStringLiteral("organization-panel-") + kServerId); }

    QWidget* card() const
    {
        const QList<QWidget*> cards = frame()->findChildren<QWidget*>();
        for (QWidget* widget : cards)
            if (widget->objectName().startsWith(QStringLiteral("organization-card-")))
                return widget;
        return nullptr;
    }

    QString cardLine(const QString& key) const
    {
        QWidget* shown = card();
        auto* label = shown ? shown->findChild<QLabel*>(key) : nullptr;
        return label ? label->text() : QString();
    }

    QString status() const { return cardLine(QStringLiteral("organization-status")); }

    OrganizationAccess* access() const
    {
        const auto& all = app.store().organizationConnections().organizations();
        return all.empty() ? nullptr : all.front().get();
    }

    // The card's button, pressed as a keyboard user does: focused, then Enter.
    void pressOnCard(const QString& key)
    {
        QWidget* shown = card();
        ASSERT_NE(shown, nullptr);
        QAbstractButton* button = byKey(shown, key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        button->setFocus(Qt::TabFocusReason);
        this->key(Qt::Key_Return);
    }

    // The account's authenticator code for the next step: every code is accepted once.
    QString freshCode()
    {
        server->clock().advanceTotp(30);
        return zrtest::crypto::totpCode(m_secret, server->clock().totpNow());
    }

    // "Connect / discover organizations" through to the end of the sign-in.
    void connectAndSignIn()
    {
        pressPanel(QStringLiteral("organization-connect"));
        QDialog* connect = waitForDialog(QStringLiteral("connect-organization-server"));
        EXPECT_EQ(connect->windowTitle(), QStringLiteral("Connect organization server"));
        EXPECT_TRUE(showsText(connect, server->origin()));
        ASSERT_EQ(focus()->objectName(), QStringLiteral("invitation-token"));
        EXPECT_EQ(qobject_cast<QLineEdit*>(focus())->echoMode(), QLineEdit::Password);
        key(Qt::Key_Return);  // "Continue", the emphasised action

        QDialog* signIn = waitForDialog(QStringLiteral("organization-server-sign-in"));
        EXPECT_EQ(signIn->windowTitle(), QStringLiteral("Set up server authenticator"));
        EXPECT_NE(signIn->findChild<QWidget*>(QStringLiteral("authenticator-setup")), nullptr);
        EXPECT_TRUE(showsText(signIn, QStringLiteral("6-digit authenticator code")));
        ASSERT_EQ(focus()->objectName(), QStringLiteral("server-sign-in-code"));
        m_secret = signIn->findChild<QLabel*>(QStringLiteral("setup-key"))->text();
        type(zrtest::crypto::totpCode(m_secret, server->clock().totpNow()));
        key(Qt::Key_Return);

        QDialog* codes = waitForDialog(QStringLiteral("server-recovery-codes-dialog"));
        const Notice* explanation = codes->findChild<Notice*>();
        ASSERT_NE(explanation, nullptr);
        EXPECT_EQ(explanation->message(), QStringLiteral("Emergency server-account recovery only. These are different "
                                                         "from your vault recovery key and cannot replace routine "
                                                         "organization unlock TOTP."));
        key(Qt::Key_Return);  // "I saved these codes"
        waitForNoDialog();
        waitUntil([&] { return !state().busy; });
    }

    void pressPanel(const QString& key)
    {
        ASSERT_NE(panel(), nullptr);
        QAbstractButton* button = byKey(panel(), key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        button->setFocus(Qt::TabFocusReason);
        this->key(Qt::Key_Return);
    }

    const ServerConnection& saved() const
    {
        for (const ServerConnection& server : app.store().servers)
            if (server.id == kServerId)
                return server;
        throw std::logic_error("the organization server is not saved");
    }

    QString identity() const
    {
        const PersonalSync& control = *app.store().organizationConnections().controls().begin()->second;
        return control.state()->value(QStringLiteral("device"))[QStringLiteral("identityId")].toText();
    }

    QString m_secret;
};

TEST_F(OrganizationScreensTest, ConnectCreateUnlockOpenAndLockAsAUserDoes)
{
    // Before any sign-in: only the connect button and the sentence that nothing is known yet.
    ASSERT_NE(panel(), nullptr);
    EXPECT_NE(byKey(panel(), QStringLiteral("organization-connect")), nullptr);
    EXPECT_EQ(byKey(panel(), QStringLiteral("organization-create")), nullptr);
    EXPECT_EQ(byKey(panel(), QStringLiteral("organization-pending-invitations")), nullptr);
    EXPECT_TRUE(showsText(panel(), QStringLiteral("Connect to discover organization memberships.")));

    connectAndSignIn();
    EXPECT_EQ(saved().status, QStringLiteral("Connected · organizations unlock separately"));
    // The button stayed disabled while its three dialogs followed one another: the focus waited
    // for it on the page and is back on it.
    ASSERT_NE(focus(), nullptr);
    EXPECT_EQ(focus()->objectName().toStdString(), "organization-connect");
    EXPECT_NE(byKey(panel(), QStringLiteral("organization-create")), nullptr);
    EXPECT_EQ(access(), nullptr) << "signing in unlocks nothing and the server lists no organization yet";

    // "Create": a name of spaces leaves the dialog open; a name creates a locked card.
    pressPanel(QStringLiteral("organization-create"));
    QDialog* create = waitForDialog(QStringLiteral("create-organization"));
    ASSERT_EQ(focus()->objectName(), QStringLiteral("organization-name"));
    type(QStringLiteral("   "));
    key(Qt::Key_Return);
    EXPECT_EQ(dialog(), create);
    key(Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("Acme"));
    key(Qt::Key_Return);
    waitForNoDialog();
    waitUntil([&] { return card() != nullptr && !state().busy; });
    ASSERT_NE(access(), nullptr);
    EXPECT_EQ(status(), QStringLiteral("Locked · authenticator code required"));
    ASSERT_NE(focus(), nullptr);
    EXPECT_EQ(focus()->objectName().toStdString(), "organization-create");
    EXPECT_EQ(byKey(card(), QStringLiteral("organization-lock")), nullptr) << "no session, no Lock";
    EXPECT_EQ(byKey(card(), QStringLiteral("organization-open-vault")), nullptr);

    // A wrong code: the server's refusal stays in the dialog's red notice, the card says why.
    pressOnCard(QStringLiteral("organization-unlock"));
    QDialog* unlock = waitForDialog(QStringLiteral("organization-unlock-dialog"));
    EXPECT_EQ(unlock->windowTitle(), QStringLiteral("Unlock organization"));
    ASSERT_EQ(focus()->objectName(), QStringLiteral("organization-totp"));
    type(QStringLiteral("000000"));
    key(Qt::Key_Return);
    waitUntil([&] { return !notice(unlock, QStringLiteral("organization-unlock-error")).isEmpty(); });
    const QString refusal = notice(unlock, QStringLiteral("organization-unlock-error"));
    EXPECT_TRUE(refusal.startsWith(QStringLiteral("Server request failed: "))) << refusal.toStdString();
    EXPECT_EQ(dialog(), unlock);
    EXPECT_FALSE(access()->unlocked());
    EXPECT_TRUE(access()->reason.startsWith(QStringLiteral("Locked · "))) << access()->reason.toStdString();

    // A too short code is refused before anything is sent, in the same notice.
    const int unlocks = server->inspect().count("POST", "/auth/organization/unlock");
    key(Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("12"));
    key(Qt::Key_Return);
    waitUntil([&] { return notice(unlock, QStringLiteral("organization-unlock-error")) != refusal; });
    EXPECT_EQ(notice(unlock, QStringLiteral("organization-unlock-error")),
              QStringLiteral("Bad state: Enter a six-digit authenticator code"));
    EXPECT_EQ(server->inspect().count("POST", "/auth/organization/unlock"), unlocks);

    // The right code unlocks and opens the vault; created on this device, nothing is asked.
    key(Qt::Key_A, Qt::ControlModifier);
    type(freshCode());
    key(Qt::Key_Return);
    waitForNoDialog();
    waitUntil([&] { return state().remoteVaultOpen() && !state().busy; });
    EXPECT_EQ(state().workspace, access()->key());
    EXPECT_EQ(state().page, QStringLiteral("workspace"));
    EXPECT_EQ(access()->reason, QStringLiteral("Unlocked · TOTP verified"));
    EXPECT_EQ(access()->name, std::optional<QString>(QStringLiteral("Acme")));

    // Back on the servers page the card shows the open session.
    openPage(app, QStringLiteral("servers"));
    EXPECT_EQ(status(), QStringLiteral("Unlocked · TOTP verified"));
    const QString ends = access()->expiresAt->toLocalTime().toString(QStringLiteral("HH:mm:ss"));
    EXPECT_EQ(cardLine(QStringLiteral("organization-session-end")),
              QStringLiteral("Session ends at ") + ends + QStringLiteral(" · no automatic renewal"));
    EXPECT_NE(byKey(card(), QStringLiteral("organization-open-vault")), nullptr);
    EXPECT_EQ(byKey(card(), QStringLiteral("organization-unlock")), nullptr);

    // "Lock" locks at once; until the server confirms the revocation the card says so.
    std::shared_ptr<zrtest::Gate> revocation =
        server->faults().on({"POST", "/auth/organization/lock"}).hold();
    pressOnCard(QStringLiteral("organization-lock"));
    EXPECT_FALSE(access()->unlocked());
    // "Lock" gave way to "Unlock" in the card: the keyboard stays on the card.
    ASSERT_NE(focus(), nullptr);
    EXPECT_EQ(focus()->objectName().toStdString(), "organization-unlock");
    EXPECT_EQ(status(), QStringLiteral("Locked · authenticator code required"));
    EXPECT_EQ(cardLine(QStringLiteral("organization-revoke-pending")),
              QStringLiteral("Local access cleared. Server revocation not yet confirmed; the previous token expires "
                             "automatically."));
    EXPECT_EQ(cardLine(QStringLiteral("organization-session-end")), QString());
    EXPECT_NE(byKey(card(), QStringLiteral("organization-unlock")), nullptr);
    EXPECT_EQ(byKey(card(), QStringLiteral("organization-lock")), nullptr);
    waitUntil([&] { return revocation->arrived(); });
    revocation->release();
    waitUntil([&] { return !access()->revokePending; });
    EXPECT_EQ(cardLine(QStringLiteral("organization-revoke-pending")), QString());
    EXPECT_EQ(server->inspect().liveOrganizationSessions(identity()), 0);

    // Unlocked again from the organization's own page, with the keyboard: the vault that opens in
    // place of that page leaves the focus with the home screen, as after an unlock of the
    // identity, not on the control of the side bar that lay next to the card (the button that
    // locks everything).
    state().workspace = access()->key();
    state().page = QStringLiteral("workspace");
    state().rebuild();
    settle();
    QAbstractButton* unlockOnPage = byKey(app.home(), QStringLiteral("organization-unlock"));
    ASSERT_NE(unlockOnPage, nullptr);
    unlockOnPage->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    waitForDialog(QStringLiteral("organization-unlock-dialog"));
    type(freshCode());
    key(Qt::Key_Return);
    waitForNoDialog();
    waitUntil([&] { return state().remoteVaultOpen() && !state().busy; });
    settle();
    EXPECT_EQ(focus(), app.home()) << (focus() ? focus()->objectName().toStdString() : "nothing");
}

TEST_F(OrganizationScreensTest, CancellingTheUnlockLocksAndSignInCancelDropsTheSession)
{
    connectAndSignIn();
    pressPanel(QStringLiteral("organization-create"));
    waitForDialog(QStringLiteral("create-organization"));
    type(QStringLiteral("Acme"));
    key(Qt::Key_Return);
    waitUntil([&] { return card() != nullptr && !state().busy; });

    pressOnCard(QStringLiteral("organization-unlock"));
    QDialog* unlock = waitForDialog(QStringLiteral("organization-unlock-dialog"));
    key(Qt::Key_Escape);
    EXPECT_EQ(dialog(), unlock) << "the code dialog is not dismissed by Escape";
    unlock->findChild<QPushButton*>(QStringLiteral("organization-unlock-cancel"))->click();
    waitForNoDialog();
    EXPECT_FALSE(access()->unlocked());
    EXPECT_EQ(status(), QStringLiteral("Locked · authenticator code required"));
    EXPECT_EQ(server->inspect().count("POST", "/auth/organization/unlock"), 0);

    // The sign-in dialog's "Cancel" forgets the connection's session: only "Connect" is left.
    pressPanel(QStringLiteral("organization-connect"));
    waitForDialog(QStringLiteral("connect-organization-server"));
    key(Qt::Key_Return);
    QDialog* signIn = waitForDialog(QStringLiteral("organization-server-sign-in"));
    EXPECT_EQ(signIn->windowTitle(), QStringLiteral("Server authentication"));
    signIn->findChild<QPushButton*>(QStringLiteral("server-sign-in-cancel"))->click();
    waitForNoDialog();
    settle();
    EXPECT_NE(byKey(panel(), QStringLiteral("organization-connect")), nullptr);
    EXPECT_EQ(byKey(panel(), QStringLiteral("organization-create")), nullptr);
}

TEST_F(OrganizationScreensTest, AnInvitationLinkToTheServerIsSavedButNeverRedeemed)
{
    // A column wider than the panel's maximum: its wrapped texts must still get all their lines.
    app.window.resize(1500, 900);
    openPage(app, QStringLiteral("join"));
    auto* join = frame()->findChild<JoinPanel*>();
    ASSERT_NE(join, nullptr);
    const QString link = server->origin() + QStringLiteral("/invite/") + QString(QLatin1Char('a')).repeated(64);
    join->linkInput()->setFocus(Qt::TabFocusReason);
    type(link);
    key(Qt::Key_Return);  // "Review link"
    EXPECT_TRUE(showsText(join, QStringLiteral("Not verified")));
    // Joining is possible, through the connection to the server: the notice says how.
    EXPECT_EQ(notice(join, QStringLiteral("invitation-notice")),
              QStringLiteral("The link format is valid, but the inviter, membership, expiry, and server identity have "
                             "not been verified. Save the server address, then choose \"Connect / discover "
                             "organizations\" for it on the Servers page and enter the invitation token to join."));
    settle();
    const auto* notice = join->findChild<Notice*>(QStringLiteral("invitation-notice"));
    ASSERT_NE(notice, nullptr);
    EXPECT_GE(notice->height(), notice->heightForWidth(notice->width())) << "no line of the notice is cut off";
    EXPECT_EQ(byKey<QLabel>(join, QStringLiteral("invitation-origin"))->text(), server->origin());
    QAbstractButton* save = byKey(join, QStringLiteral("save-server-address"));
    save->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    waitUntil([&] { return !frame()->findChild<JoinPanel*>()->saving(); });
    EXPECT_TRUE(server->inspect().requests().empty()) << "the server was not contacted";
    for (const ServerConnection& saved : store().servers)
        EXPECT_FALSE(saved.url.contains(QStringLiteral("invite"))) << "the token is not kept";
}


}  // namespace
}  // namespace quorvane
