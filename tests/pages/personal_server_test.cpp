// The hosting configuration and the personal server connection from the real window, against the
// loopback test server over TLS: the address rule, the migration rule, the code dialog with a
// refused and an accepted code, the recovery codes shown once, and a later sign-in.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <functional>

#include "app/interface/personal_hosting.h"
#include "app/interface/workspace/elided_label.h"
#include "app/sync/personal_sync.h"
#include "tests/pages/server_fixture.h"
#include "tests/server/server_crypto.h"

namespace quorvane {
namespace {

using test::settle;
using test::showsText;
using test::waitUntil;

const QString kOriginRule = QStringLiteral("Enter an HTTPS server origin, for example https://vault.example.com");
const QString kMigration = QStringLiteral("Migration to another personal server is not available yet");

class PersonalServerTest : public test::ServerPagesTest {
protected:
    PersonalSync& sync() { return store().personalSync(); }

    QString cardText(const QString& key) const
    {
        auto* label = test::byKey<QLabel>(frame(), key);
        return label ? label->text() : QString();
    }

    QDialog* openHostingDialog()
    {
        press(QStringLiteral("configure-personal-vault"));
        return waitForDialog(QStringLiteral("personal-hosting-dialog"));
    }

    // Fills the picker of the open hosting dialog as a user would and presses "Save preference";
    // returns once the save has ended (the dialog closed or shows its error).
    void saveHosting(const QString& mode, const QString& address)
    {
        QDialog* shown = dialog();
        ASSERT_NE(shown, nullptr);
        auto* picker = shown->findChild<PersonalHostingPicker*>();
        const int index = picker->modeBox()->findData(mode);
        picker->modeBox()->setCurrentIndex(index);
        Q_EMIT picker->modeBox()->activated(index);
        if (mode == QLatin1String("self_hosted")) {
            picker->address()->setFocus(Qt::TabFocusReason);
            picker->address()->selectAll();
            type(address);
        }
        shown->findChild<QPushButton*>(QStringLiteral("save-preference"))->click();
        waitUntil([&] {
            return dialog() != shown || shown->findChild<QPushButton*>(QStringLiteral("save-preference"))->isEnabled();
        });
    }
};

TEST_F(PersonalServerTest, ConnectsFromTheHostingConfigurationAndSignsInAgainWithARecoveryCode)
{
    test::openPage(app, QStringLiteral("servers"));
    EXPECT_EQ(cardText(QStringLiteral("hosting-card-title")), QStringLiteral("Local-only personal vault"));

    // The mode by keyboard: one step up from "Local only" is "My own server".
    QDialog* hosting = openHostingDialog();
    auto* mode = hosting->findChild<QComboBox*>(QStringLiteral("personal-hosting-mode"));
    ASSERT_EQ(focus(), mode) << "the dialog opens on its first field, not on its buttons";
    key(Qt::Key_Up);
    EXPECT_EQ(mode->currentData().toString(), QStringLiteral("self_hosted"));
    key(Qt::Key_Tab);
    ASSERT_EQ(focus()->objectName(), QStringLiteral("personal-hosting-url"));
    type(QStringLiteral("http://127.0.0.1:%1").arg(server->port()));
    key(Qt::Key_Return);
    waitUntil([&] { return !notice(hosting, QStringLiteral("personal-hosting-error")).isEmpty(); });
    EXPECT_EQ(notice(hosting, QStringLiteral("personal-hosting-error")), kOriginRule) << "without its exception prefix";
    EXPECT_EQ(store().personalHosting.mode, QStringLiteral("local")) << "the previous setting is kept";
    EXPECT_EQ(dialog(), hosting);

    key(Qt::Key_A, Qt::ControlModifier);
    type(server->origin() + QStringLiteral("/"));
    key(Qt::Key_Return);
    waitForNoDialog();
    EXPECT_EQ(store().personalHosting.mode, QStringLiteral("self_hosted"));
    EXPECT_EQ(store().personalHosting.url, server->origin() + QStringLiteral("/"));
    EXPECT_EQ(cardText(QStringLiteral("hosting-card-title")), QStringLiteral("Self-hosted personal vault"));
    EXPECT_EQ(server->inspect().requests().size(), 0u) << "saving the choice does not connect";

    // Not signed in: connecting is the card's first, emphasised action, and the side bar places the
    // vault on this device only.
    const auto emphasis = [&](const QString& key) { return test::byKey(frame(), key)->property("vaultButton"); };
    const auto place = [&] {
        auto* line = app.home()->findChild<ElidedLabel*>(QStringLiteral("workspace-url"));
        return line ? line->fullText() : QString();
    };
    EXPECT_EQ(emphasis(QStringLiteral("connect-personal-server")), QStringLiteral("filled"));
    EXPECT_EQ(emphasis(QStringLiteral("sync-now")), QStringLiteral("outlined"));
    EXPECT_EQ(place(), QStringLiteral("On this device"));

    // A new registration: the set-up view with the QR code, and a code field for six digits.
    press(QStringLiteral("connect-personal-server"));
    QDialog* code = waitForDialog(QStringLiteral("personal-server-code-dialog"));
    EXPECT_EQ(code->windowTitle(), QStringLiteral("Set up server MFA"));
    EXPECT_TRUE(showsText(code, server->origin()));
    EXPECT_NE(code->findChild<QWidget*>(QStringLiteral("authenticator-setup")), nullptr);
    EXPECT_TRUE(showsText(code, QStringLiteral("6-digit authenticator code")));
    ASSERT_EQ(focus()->objectName(), QStringLiteral("personal-server-code"));

    // A wrong code is sent as typed and the server's refusal is shown in full; the dialog stays.
    type(QStringLiteral(" 12 "));
    key(Qt::Key_Return);
    waitUntil([&] { return !notice(code, QStringLiteral("personal-server-code-error")).isEmpty(); });
    EXPECT_TRUE(notice(code, QStringLiteral("personal-server-code-error")).startsWith(QStringLiteral("Server request failed: ")))
        << notice(code, QStringLiteral("personal-server-code-error")).toStdString();
    EXPECT_EQ(dialog(), code);
    EXPECT_EQ(server->inspect().count("POST", "/auth/confirm"), 1);

    const QString secret = code->findChild<QLabel*>(QStringLiteral("setup-key"))->text();
    key(Qt::Key_A, Qt::ControlModifier);
    type(zrtest::crypto::totpCode(secret, server->clock().totpNow()));
    key(Qt::Key_Return);
    EXPECT_EQ(code->findChild<QPushButton*>(QStringLiteral("verify-and-connect"))->text(), QString::fromUtf8("Verifying…"));
    EXPECT_FALSE(code->findChild<QPushButton*>(QStringLiteral("verify-and-connect"))->isEnabled());
    key(Qt::Key_Return);  // a second press while verifying sends nothing

    QDialog* recovery = waitForDialog(QStringLiteral("server-recovery-codes-dialog"));
    EXPECT_EQ(server->inspect().count("POST", "/auth/confirm"), 2);
    EXPECT_EQ(recovery->windowTitle(), QStringLiteral("Save server MFA recovery codes"));
    const QString codes = recovery->findChild<QLabel*>(QStringLiteral("server-recovery-codes"))->text();
    EXPECT_EQ(codes.split(QLatin1Char('\n')).size(), 10);
    recovery->findChild<QPushButton*>(QStringLiteral("copy-recovery-codes"))->click();
    settle();
    ASSERT_FALSE(app.channel().calls.empty());
    EXPECT_EQ(app.channel().calls.back().method, QStringLiteral("secureClipboard"));
    EXPECT_EQ(app.channel().calls.back().argument[QStringLiteral("text")].toText(), codes);
    EXPECT_EQ(dialog(), recovery) << "copying leaves the codes on screen";
    const int passes = sync().passesStarted();
    key(Qt::Key_Return);  // "I saved these codes"
    waitForNoDialog();
    waitUntil([&] { return sync().passesStarted() > passes && !sync().syncing(); });
    // The pass that connecting starts runs to its end: an empty vault is up to date at once.
    EXPECT_EQ(sync().status(), QStringLiteral("Up to date"));
    EXPECT_EQ(cardText(QStringLiteral("hosting-status")), QStringLiteral("Up to date"));
    // Signed in: "Sync now" leads and the side bar names the server the vault lives on.
    EXPECT_EQ(emphasis(QStringLiteral("sync-now")), QStringLiteral("filled"));
    EXPECT_EQ(emphasis(QStringLiteral("connect-personal-server")), QStringLiteral("outlined"));
    EXPECT_EQ(place(), QStringLiteral("Synced with ") + QString(server->origin()).remove(QStringLiteral("https://")));
    if (const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR"); !folder.isEmpty())
        app.window.grab().save(folder + "/personal-server-connected.png");

    // The identity is known now: a sign-in, which also takes a server recovery code.
    press(QStringLiteral("connect-personal-server"));
    code = waitForDialog(QStringLiteral("personal-server-code-dialog"));
    EXPECT_EQ(code->windowTitle(), QStringLiteral("Sign in to personal server"));
    EXPECT_EQ(code->findChild<QWidget*>(QStringLiteral("authenticator-setup")), nullptr);
    EXPECT_TRUE(showsText(code, QStringLiteral("Authenticator or server recovery code")));
    type(codes.split(QLatin1Char('\n')).first());
    key(Qt::Key_Return);
    waitForNoDialog();
    EXPECT_EQ(server->inspect().count("POST", "/auth/login"), 1);
    waitUntil([&] { return !sync().syncing(); });
    EXPECT_EQ(cardText(QStringLiteral("hosting-status")), QStringLiteral("Up to date"));
}

TEST_F(PersonalServerTest, CancellingTheCodeDialogEndsTheFlowWithoutASync)
{
    store().personalHosting = PersonalHosting(QStringLiteral("self_hosted"), server->origin());
    test::wait(store().persist());
    test::openPage(app, QStringLiteral("sync"));
    const int passes = sync().passesStarted();
    press(QStringLiteral("connect-personal-server"));
    QDialog* code = waitForDialog(QStringLiteral("personal-server-code-dialog"));
    key(Qt::Key_Escape);
    EXPECT_EQ(dialog(), code) << "Escape does not dismiss the code dialog";
    code->findChild<QPushButton*>(QStringLiteral("personal-server-cancel"))->click();
    waitForNoDialog();
    settle();
    EXPECT_EQ(sync().passesStarted(), passes);
    EXPECT_FALSE(sync().connected());
}

// A refusal of a dialog's button pressed with the keyboard leaves the focus on that button. The
// buttons are off while the request runs, and Qt passed the focus on to the first control of the
// dialog: the hosting mode, where the next arrow key changed the choice, or "Enter setup key
// manually", where the next Space showed the setup key.
TEST_F(PersonalServerTest, ARefusalOfAButtonPressedWithTheKeyboardLeavesTheFocusOnIt)
{
    store().personalHosting = PersonalHosting(QStringLiteral("self_hosted"), server->origin());
    test::wait(store().persist());
    test::openPage(app, QStringLiteral("sync"));
    struct Case {
        const char* name;
        std::function<QDialog*()> open;  // opens the dialog with what it will refuse
        QString button;
        QString error;
        QString input;  // a control whose value the next key must not change
        QString cancel;
    };
    const Case cases[] = {
        {"Save preference with an address that is not an https origin",
         [&] {
             QDialog* shown = openHostingDialog();
             auto* address = shown->findChild<QLineEdit*>(QStringLiteral("personal-hosting-url"));
             address->setFocus(Qt::TabFocusReason);
             address->selectAll();
             type(QStringLiteral("vault-b.example.test"));
             return shown;
         },
         QStringLiteral("save-preference"), QStringLiteral("personal-hosting-error"), QStringLiteral("personal-hosting-mode"),
         QStringLiteral("personal-hosting-cancel")},
        {"Verify and connect with a wrong code",
         [&] {
             press(QStringLiteral("connect-personal-server"));
             QDialog* shown = waitForDialog(QStringLiteral("personal-server-code-dialog"));
             type(QStringLiteral("12"));
             return shown;
         },
         QStringLiteral("verify-and-connect"), QStringLiteral("personal-server-code-error"),
         QStringLiteral("personal-server-code"), QStringLiteral("personal-server-cancel")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QPointer<QDialog> shown = c.open();
        ASSERT_NE(shown, nullptr);
        auto* button = shown->findChild<QPushButton*>(c.button);
        button->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Space);
        waitUntil([&] { return !shown || !notice(shown, c.error).isEmpty(); });
        ASSERT_TRUE(shown) << "refused, the dialog stays";
        waitUntil([&] { return button->isEnabled(); });
        ASSERT_NE(focus(), nullptr);
        EXPECT_EQ(focus()->objectName().toStdString(), c.button.toStdString());
        // The next key goes to the button, not into the dialog's first control.
        auto* mode = shown->findChild<QComboBox*>(c.input);
        auto* code = shown->findChild<QLineEdit*>(c.input);
        const QString before = mode ? mode->currentText() : code->text();
        key(Qt::Key_Up);
        type(QStringLiteral("7"));
        EXPECT_EQ((mode ? mode->currentText() : code->text()).toStdString(), before.toStdString());
        EXPECT_EQ(dialog(), shown);
        shown->findChild<QPushButton*>(c.cancel)->click();
        waitForNoDialog();
    }
}

TEST_F(PersonalServerTest, HostedModeHasNoServerToConnectTo)
{
    store().personalHosting = PersonalHosting(QStringLiteral("hosted"), QString());
    test::wait(store().persist());
    test::openPage(app, QStringLiteral("sync"));
    press(QStringLiteral("connect-personal-server"));
    waitUntil([&] { return !state().busy; });
    EXPECT_EQ(state().currentToast(), QStringLiteral("Configure your personal server first"));
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(server->inspect().requests().size(), 0u);
}

TEST_F(PersonalServerTest, MovingSynchronisedItemsToAnotherServerIsRefused)
{
    const QString current = QStringLiteral("https://vault-a.example.test");
    store().personalHosting = PersonalHosting(QStringLiteral("self_hosted"), current);
    test::wait(store().persist());
    test::wait(sync().load());
    sync().state()->insert(QStringLiteral("items"), JsonObject{{QStringLiteral("item-1"), JsonObject()}});
    test::openPage(app, QStringLiteral("settings"));

    struct Case {
        const char* name;
        QString mode;
        QString address;
        QString error;  // empty: saved
    };
    const Case cases[] = {
        {"another server", QStringLiteral("self_hosted"), QStringLiteral("https://vault-b.example.test"), kMigration},
        {"the hosted service, which has no server origin", QStringLiteral("hosted"), QString(), kMigration},
        {"an address that is not an https origin", QStringLiteral("self_hosted"), QStringLiteral("vault-b.example.test"),
         kOriginRule},
        {"the same server written differently", QStringLiteral("self_hosted"), QStringLiteral("https://VAULT-A.example.test/"),
         QString()},
        {"local only is never blocked", QStringLiteral("local"), QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PersonalHosting before = store().personalHosting;
        QDialog* shown = openHostingDialog();
        saveHosting(c.mode, c.address);
        if (c.error.isEmpty()) {
            EXPECT_EQ(dialog(), nullptr);
            EXPECT_EQ(store().personalHosting.mode, c.mode);
        } else {
            ASSERT_EQ(dialog(), shown);
            EXPECT_EQ(notice(shown, QStringLiteral("personal-hosting-error")), c.error);
            EXPECT_EQ(store().personalHosting.mode, before.mode);
            EXPECT_EQ(store().personalHosting.url, before.url);
            shown->findChild<QPushButton*>(QStringLiteral("personal-hosting-cancel"))->click();
            waitForNoDialog();
        }
    }
    // What was refused was never stored: the stored choice is the last accepted one.
    test::wait(store().lock());
    test::wait(store().unlock(QStringLiteral("correct horse battery")));
    EXPECT_EQ(store().personalHosting.mode, QStringLiteral("local"));
}

}  // namespace
}  // namespace quorvane
