// The master password change and the local Windows Hello set-up dialogs over a real identity: the
// real security library, a real database file and the real keyring.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "app/core/local_database.h"
#include "app/interface/design.h"
#include "tests/pages/page_fixture.h"

namespace quorvane {
namespace {

using test::byKey;
using test::openPage;
using test::settle;
using test::StartedApp;
using test::TempDataDir;
using test::waitUntil;

const QString kOldPassword = QStringLiteral("correct horse battery");
const QString kNewPassword = QStringLiteral("staple gun lantern");

QDialog* openDialog(StartedApp& app)
{
    settle();
    const QList<QDialog*> open = app.state().openDialogs();
    return open.isEmpty() ? nullptr : open.last();
}

QString noticeText(QWidget* dialog, const QString& key)
{
    auto* notice = dialog->findChild<Notice*>(key);
    return notice && !notice->isHidden() ? notice->message() : QString();
}

// Fills the three inputs and presses "Change password"; returns once the dialog is idle again.
void submitChange(QDialog* dialog, const QString& current, const QString& next, const QString& confirmation)
{
    byKey<QLineEdit>(dialog, QStringLiteral("current-password"))->setText(current);
    byKey<QLineEdit>(dialog, QStringLiteral("new-password"))->setText(next);
    byKey<QLineEdit>(dialog, QStringLiteral("confirm-new-password"))->setText(confirmation);
    QPointer<QDialog> guard(dialog);
    QPointer<QAbstractButton> submit = byKey(dialog, QStringLiteral("change-password"));
    submit->click();
    waitUntil([&] { return !guard || !guard->isVisible() || submit->isEnabled(); });
}

bool unlocks(VaultStore& store, const QString& password)
{
    try {
        test::wait(store.unlock(password));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(ChangeMasterPassword, OnlyTheNewPasswordUnlocksAfterwardAndLocalHelloIsOff)
{
    TempDataDir data;
    QString publicIdentity;
    {
        StartedApp app(QStringList{}, data.path());
        test::createIdentity(app, kOldPassword);
        publicIdentity = app.store().identity()->value(QStringLiteral("publicIdentity")).toText();
        // The row an earlier Windows Hello enrolment of this identity left on this device (the
        // payload's form; its protected key plays no part here).
        app.store().database()->execute(
            "INSERT OR REPLACE INTO local_unlock VALUES (1, ?)",
            {jsonEncode(JsonObject{{QStringLiteral("credentialId"), QStringLiteral("0123456789abcdef0123456789abcdef")},
                                   {QStringLiteral("publicIdentity"), publicIdentity}})});
        test::wait(app.store().lock());
    }

    {
        StartedApp app(QStringList{}, data.path());
        VaultStore& store = app.store();
        ASSERT_TRUE(store.localHelloEnabled());
        ASSERT_TRUE(unlocks(store, kOldPassword));
        QWidget* frame = openPage(app, QStringLiteral("settings"));
        EXPECT_EQ(byKey(frame, QStringLiteral("local-hello"))->text(), QStringLiteral("Disable"));

        byKey(frame, QStringLiteral("change-master-password"))->click();
        QDialog* dialog = openDialog(app);
        ASSERT_NE(dialog, nullptr);
        const QString errorKey = QStringLiteral("change-master-password-error");

        // A confirmation one character off: refused before the current password is even checked.
        // Each refusal selects the input it is about, focused, so that the next try replaces it.
        const auto selectedWhole = [dialog](const char* key) {
            auto* input = byKey<QLineEdit>(dialog, QString::fromLatin1(key));
            return input->hasFocus() && !input->text().isEmpty() && input->selectedText() == input->text();
        };
        submitChange(dialog, QStringLiteral("not the password"), kNewPassword, kNewPassword + QStringLiteral("!"));
        EXPECT_EQ(noticeText(dialog, errorKey), QStringLiteral("Passwords do not match"));
        EXPECT_TRUE(selectedWhole("confirm-new-password"));

        // A wrong current password: the library's refusal, shown without "Bad state: ".
        submitChange(dialog, QStringLiteral("wrong horse battery"), kNewPassword, kNewPassword);
        const QString refusal = noticeText(dialog, errorKey);
        EXPECT_FALSE(refusal.isEmpty());
        EXPECT_NE(refusal, QStringLiteral("Passwords do not match"));
        EXPECT_FALSE(refusal.startsWith(QStringLiteral("Bad state: ")));
        EXPECT_TRUE(store.localHelloEnabled()) << "nothing changed";
        EXPECT_TRUE(selectedWhole("current-password"));

        // A new password the library's rule refuses.
        submitChange(dialog, kOldPassword, QStringLiteral("short"), QStringLiteral("short"));
        EXPECT_FALSE(noticeText(dialog, errorKey).isEmpty());
        EXPECT_TRUE(selectedWhole("new-password"));
        EXPECT_TRUE(unlocks(store, kOldPassword)) << "nothing changed";

        QPointer<QLineEdit> current = byKey<QLineEdit>(dialog, QStringLiteral("current-password"));
        QPointer<QLineEdit> next = byKey<QLineEdit>(dialog, QStringLiteral("new-password"));
        submitChange(dialog, kOldPassword, kNewPassword, kNewPassword);
        EXPECT_TRUE(app.state().openDialogs().isEmpty()) << "closed after the change";
        EXPECT_TRUE(!current || current->text().isEmpty());
        EXPECT_TRUE(!next || next->text().isEmpty());
        EXPECT_EQ(app.state().currentToast(), QStringLiteral("Master password updated. Export a fresh backup."));
        EXPECT_FALSE(store.localHelloEnabled());
        settle();
        EXPECT_EQ(byKey(frame, QStringLiteral("local-hello"))->text(), QStringLiteral("Set up"));

        test::wait(store.lock());
        EXPECT_FALSE(unlocks(store, kOldPassword));
        EXPECT_TRUE(unlocks(store, kNewPassword));
        test::wait(store.lock());
    }  // one window per data folder: this one closes before the restart

    StartedApp restarted(QStringList{}, data.path());
    EXPECT_FALSE(restarted.store().localHelloEnabled()) << "the stored enrolment is gone too";
    EXPECT_FALSE(unlocks(restarted.store(), kOldPassword));
    EXPECT_TRUE(unlocks(restarted.store(), kNewPassword));
}

TEST(LocalHelloSetup, ShowsWhyWindowsHelloCannotBeEnrolledAndStoresNothing)
{
    StartedApp app(QStringList{});
    test::createIdentity(app, kOldPassword);
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    QAbstractButton* setUp = byKey(frame, QStringLiteral("local-hello"));
    ASSERT_EQ(setUp->text(), QStringLiteral("Set up"));
    setUp->click();
    QDialog* dialog = openDialog(app);
    ASSERT_NE(dialog, nullptr);

    // The host hands out its window handle; the library then finds no platform authenticator.
    app.channel().failures.push_back(ChannelReply::success(JsonValue(7)));
    byKey<QLineEdit>(dialog, QStringLiteral("local-hello-master-password"))->setText(kOldPassword);
    // Pressed with the keyboard: the button is off while the enrolment runs, and after the failure
    // the focus is back on it, not in the password, where the next key would replace it.
    app.window.activateWindow();
    QApplication::setActiveWindow(&app.window);
    QPointer<QAbstractButton> enable = byKey(dialog, QStringLiteral("enable-windows-hello"));
    enable->setFocus(Qt::TabFocusReason);
    QTest::keyClick(enable, Qt::Key_Space);
    waitUntil([&] { return enable->isEnabled(); });
    EXPECT_EQ(noticeText(dialog, QStringLiteral("local-hello-error")),
              QStringLiteral("Windows Hello is not available on this device."));
    ASSERT_NE(app.window.focusWidget(), nullptr);
    EXPECT_EQ(app.window.focusWidget()->objectName().toStdString(), "enable-windows-hello");
    QTest::keyClicks(app.window.focusWidget(), QStringLiteral("x"));
    EXPECT_EQ(byKey<QLineEdit>(dialog, QStringLiteral("local-hello-master-password"))->text().toStdString(),
              kOldPassword.toStdString());
    EXPECT_TRUE(dialog->isVisible()) << "the failure stays in the open dialog";
    EXPECT_FALSE(app.store().localHelloEnabled());
    EXPECT_FALSE(app.store().localUnlock().has_value());

    QPointer<QLineEdit> password = byKey<QLineEdit>(dialog, QStringLiteral("local-hello-master-password"));
    byKey(dialog, QStringLiteral("cancel"))->click();
    settle();
    EXPECT_TRUE(app.state().openDialogs().isEmpty());
    EXPECT_TRUE(!password || password->text().isEmpty());
}

TEST(LocalHelloSetup, DisableRemovesTheEnrolmentUnderTheBusyGuard)
{
    TempDataDir data;
    {
        StartedApp app(QStringList{}, data.path());
        test::createIdentity(app, kOldPassword);
        const QString publicIdentity = app.store().identity()->value(QStringLiteral("publicIdentity")).toText();
        app.store().database()->execute(
            "INSERT OR REPLACE INTO local_unlock VALUES (1, ?)",
            {jsonEncode(JsonObject{{QStringLiteral("credentialId"), QStringLiteral("fedcba9876543210fedcba9876543210")},
                                   {QStringLiteral("publicIdentity"), publicIdentity}})});
        test::wait(app.store().lock());
    }
    StartedApp app(QStringList{}, data.path());
    ASSERT_TRUE(unlocks(app.store(), kOldPassword));
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    byKey(frame, QStringLiteral("local-hello"))->click();
    waitUntil([&] { return !app.state().busy; });
    EXPECT_FALSE(app.store().localHelloEnabled());
    EXPECT_EQ(app.state().currentToast(), QStringLiteral("Local Windows Hello disabled."));
    EXPECT_EQ(byKey(frame, QStringLiteral("local-hello"))->text(), QStringLiteral("Set up"));
}

}  // namespace
}  // namespace quorvane
