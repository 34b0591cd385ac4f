// The recovery kit dialogs over a real store: the kit returns after every password unlock until
// it is confirmed, "Continue" follows the box, a refused confirmation is toasted as it comes, the
// protected copy, and the master password gate, which alone shows a kit that an unlock left
// unauthorized.
#include "app/interface/dialogs/recovery_kit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>

#include "app/interface/design.h"
#include "tests/welcome/welcome_fixture.h"

namespace quorvane {
namespace {

using namespace test;

TEST(RecoveryKit, ReturnsAfterEveryPasswordUnlockUntilConfirmed)
{
    FirstRunApp app;
    const QString key = createUpToKit(app);
    QDialog* kit = openDialog(app.state(), "recovery-kit-dialog");
    ASSERT_NE(kit, nullptr);
    auto* proceed = child<QPushButton>(kit, "recovery-kit-continue");
    auto* saved = child<QCheckBox>(kit, "recovery-kit-saved");
    EXPECT_FALSE(proceed->isEnabled());
    saved->setChecked(true);
    EXPECT_TRUE(proceed->isEnabled());
    saved->setChecked(false);
    EXPECT_FALSE(proceed->isEnabled()) << "unticking disables it again";

    QTest::keyClick(kit, Qt::Key_Escape);
    EXPECT_TRUE(kit->isVisible()) << "Escape does not dismiss the kit";

    // A lock closes the kit without confirming it; the next password unlock shows it again.
    lockNow(app);
    EXPECT_EQ(openDialog(app.state(), "recovery-kit-dialog"), nullptr);
    unlockWith(app, QString::fromLatin1(kPassword));
    kit = waitForDialog(app.state(), "recovery-kit-dialog");
    ASSERT_NE(kit, nullptr);
    EXPECT_EQ(child<QLabel>(kit, "recovery-key")->text(), key);
    EXPECT_FALSE(app.state().busy) << "the unlock's guard has ended: nothing runs under the kit";
    EXPECT_TRUE(child<QWidget>(app.home(), "busy-line")->isHidden());

    confirmKit(app);
    EXPECT_FALSE(app.store().pendingRecoveryKit().has_value());
    lockNow(app);
    unlockWith(app, QString::fromLatin1(kPassword));
    waitUntil([&] { return !app.state().busy; });
    EXPECT_TRUE(app.store().unlocked());
    EXPECT_TRUE(app.state().openDialogs().isEmpty());
}

TEST(RecoveryKit, RefusedConfirmationIsToastedUnchangedAndTheDialogStays)
{
    FirstRunApp app;
    createIdentity(app);
    // A key that is not the pending one (there is none left): the store refuses it.
    auto shown = Dialogs::recoveryKit(app.state(), QStringLiteral("NOT-THE-KEY"));
    QDialog* kit = waitForDialog(app.state(), "recovery-kit-dialog");
    ASSERT_NE(kit, nullptr);
    child<QCheckBox>(kit, "recovery-kit-saved")->setChecked(true);
    // Pressed with the keyboard: the button is off while the confirmation runs, and after the
    // refusal the focus is back on it, ready for another try.
    app.window.activateWindow();
    QApplication::setActiveWindow(&app.window);
    auto* proceed = child<QPushButton>(kit, "recovery-kit-continue");
    proceed->setFocus(Qt::TabFocusReason);
    QTest::keyClick(proceed, Qt::Key_Space);
    waitUntil([&] { return !app.state().currentToast().isEmpty(); });
    EXPECT_EQ(app.state().currentToast(),
              QStringLiteral("Bad state: Unlock this identity before confirming its recovery kit."));
    EXPECT_TRUE(kit->isVisible());
    EXPECT_TRUE(proceed->isEnabled()) << "ready for another try";
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "recovery-kit-continue");
    lockNow(app);
}

TEST(RecoveryKit, CopyGoesThroughTheHostsProtectedClipboard)
{
    FirstRunApp app;
    const QString key = createUpToKit(app);
    QDialog* kit = openDialog(app.state(), "recovery-kit-dialog");
    ASSERT_NE(kit, nullptr);
    app.channel().calls.clear();
    click(kit, "copy-recovery-key");
    waitUntil([&] { return !app.state().currentToast().isEmpty(); });
    ASSERT_EQ(app.channel().calls.size(), 1u);
    EXPECT_EQ(app.channel().calls[0].method, QStringLiteral("secureClipboard"));
    EXPECT_EQ(app.channel().calls[0].argument[QStringLiteral("text")].toText(), key);
    EXPECT_EQ(app.state().currentToast(), QStringLiteral("Recovery key copied · current clipboard clears in 30s"));
    EXPECT_TRUE(kit->isVisible());
    lockNow(app);
}

TEST(RecoveryKitGate, WrongPasswordStaysInTheGateAndTheInputIsClearedOnClose)
{
    FirstRunApp app;
    createIdentity(app);

    auto reveal = Dialogs::revealPendingRecoveryKit(app.state());
    QDialog* gate = waitForDialog(app.state(), "recovery-gate-dialog");
    ASSERT_NE(gate, nullptr);
    QPointer<QLineEdit> password = child<QLineEdit>(gate, "gate-password");
    typeInto(password, QStringLiteral("a wrong master password"));
    click(gate, "gate-show");
    EXPECT_FALSE(child<QPushButton>(gate, "gate-show")->isEnabled()) << "disabled while working";
    auto* error = child<Notice>(gate, "gate-error");
    waitUntil([&] { return error->isVisible(); });
    // The gate shows the failure's full text form.
    EXPECT_EQ(error->message(), QStringLiteral("Bad state: The master password is not correct."));
    EXPECT_EQ(password->text(), QStringLiteral("a wrong master password"));
    EXPECT_TRUE(password->hasFocus());
    EXPECT_EQ(password->selectedText(), password->text()) << "the next try replaces the refused one";
    EXPECT_TRUE(gate->isVisible());
    EXPECT_TRUE(child<QPushButton>(gate, "gate-show")->isEnabled());

    // The right password authorizes and closes the gate; with nothing pending no kit follows.
    typeInto(password, QString::fromLatin1(kPassword));
    click(gate, "gate-show");
    waitUntil([&] { return !gate->isVisible(); });
    EXPECT_TRUE(!password || password->text().isEmpty());
    EXPECT_TRUE(app.store().recoveryKitAuthorized());
    finish(std::move(reveal));
    EXPECT_TRUE(app.state().openDialogs().isEmpty());

    // Cancel: the typed text goes with the gate.
    auto again = Dialogs::revealPendingRecoveryKit(app.state());
    gate = waitForDialog(app.state(), "recovery-gate-dialog");
    password = child<QLineEdit>(gate, "gate-password");
    typeInto(password, QStringLiteral("typed and abandoned"));
    click(gate, "gate-cancel");
    EXPECT_TRUE(!password || password->text().isEmpty());
    finish(std::move(again));
}

TEST(RecoveryKitGate, AKitLeftUnauthorizedByTheUnlockIsShownOnlyAfterTheMasterPassword)
{
    FirstRunApp app;
    const QString key = createUpToKit(app);
    lockNow(app);  // closes the kit unconfirmed
    VaultStore& store = app.store();
    // Stand in for a Windows Hello unlock, which loads the pending kit without authorizing it.
    finish(store.unlock(QString::fromLatin1(kPassword)));
    finish(store.loadUnlocked(store.unlockGeneration(), false));
    ASSERT_EQ(store.pendingRecoveryKit(), key);
    ASSERT_FALSE(store.recoveryKitAuthorized());

    auto pending = Dialogs::showPendingRecoveryKit(app.state());
    QCoreApplication::processEvents();
    EXPECT_EQ(openDialog(app.state(), "recovery-kit-dialog"), nullptr) << "not shown without the password";

    auto cancelled = Dialogs::revealPendingRecoveryKit(app.state());
    QDialog* gate = waitForDialog(app.state(), "recovery-gate-dialog");
    ASSERT_NE(gate, nullptr);
    click(gate, "gate-cancel");
    QCoreApplication::processEvents();
    EXPECT_EQ(openDialog(app.state(), "recovery-kit-dialog"), nullptr) << "nor after a cancelled gate";

    auto revealed = Dialogs::revealPendingRecoveryKit(app.state());
    gate = waitForDialog(app.state(), "recovery-gate-dialog");
    ASSERT_NE(gate, nullptr);
    typeInto(child<QLineEdit>(gate, "gate-password"), QString::fromLatin1(kPassword));
    click(gate, "gate-show");
    QDialog* kit = waitForDialog(app.state(), "recovery-kit-dialog");
    ASSERT_NE(kit, nullptr);
    EXPECT_EQ(child<QLabel>(kit, "recovery-key")->text(), key);
    lockNow(app);
    finish(std::move(pending));
    finish(std::move(cancelled));
    finish(std::move(revealed));
}

TEST(RecoveryKit, NeverShownForTheSampleVault)
{
    StartedApp app({QStringLiteral("--demo")});
    ASSERT_TRUE(app.store().sampleMode());
    finish(Dialogs::showPendingRecoveryKit(app.state()));
    EXPECT_TRUE(app.state().openDialogs().isEmpty());
}

}  // namespace
}  // namespace quorvane
