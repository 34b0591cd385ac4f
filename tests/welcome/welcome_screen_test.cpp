// The welcome screen over a real store: the first-run road from creation to unlock, the checks
// made before anything reaches the store, Enter, the inputs' lasting focus, and the sample vault
// while an unlock runs.
#include "app/interface/welcome/welcome_screen.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>

#include "base/errors.h"
#include "app/core/security.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/generator_dialog.h"
#include "app/interface/auto_lock.h"
#include "tests/welcome/welcome_fixture.h"

namespace quorvane {
namespace {

using namespace test;

QString titleOf(const WelcomeScreen* welcome)
{
    return child<QLabel>(welcome, "welcome-title")->text();
}

// The red notice of the form, or an empty text while it is hidden.
QString shownError(const WelcomeScreen* welcome)
{
    auto* notice = child<Notice>(welcome, "welcome-error");
    return notice->isVisible() ? notice->message() : QString();
}

TEST(FirstRun, CreateConfirmKitLockAndUnlockAgain)
{
    FirstRunApp app;
    VaultStore& store = app.store();
    WelcomeScreen* welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(titleOf(welcome), QStringLiteral("Create your identity"));
    EXPECT_EQ(child<QPushButton>(welcome, "unlock-with-hello")->isVisible(), false);

    const QString key = createUpToKit(app, QStringLiteral("  Ada Quill  "));
    // The kit comes before the workspace is selected, once the creation's guard has ended: no
    // busy line runs while the user reads it, and the periodic refresh is not held back.
    EXPECT_FALSE(app.state().busy);
    EXPECT_TRUE(child<QWidget>(app.home(), "busy-line")->isHidden());
    EXPECT_FALSE(key.isEmpty());
    EXPECT_EQ(store.pendingRecoveryKit(), key);
    EXPECT_EQ(store.name, QStringLiteral("Ada Quill")) << "the name is stored trimmed";

    confirmKit(app);
    EXPECT_FALSE(store.pendingRecoveryKit().has_value());
    EXPECT_EQ(welcomeScreen(app), nullptr) << "the workspace replaced the welcome screen";
    EXPECT_EQ(app.state().page, QStringLiteral("workspace"));
    EXPECT_EQ(app.state().workspace, QStringLiteral("local"));

    lockNow(app);
    welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(titleOf(welcome), QStringLiteral("Unlock Velmaris"));
    EXPECT_TRUE(child<QLineEdit>(welcome, "master-password")->text().isEmpty());

    unlockWith(app, QStringLiteral("not the password at all"));
    waitUntil([&] { return !app.state().busy; });
    EXPECT_FALSE(store.unlocked());
    ASSERT_EQ(welcomeScreen(app), welcome) << "a refused unlock keeps the screen";
    EXPECT_EQ(shownError(welcome), QStringLiteral("The master password is not correct."));
    EXPECT_EQ(app.state().currentToast(), QStringLiteral("The master password is not correct."));
    auto* password = child<QLineEdit>(welcome, "master-password");
    EXPECT_EQ(password->text(), QStringLiteral("not the password at all"));
    // The next try is typed over the refused one, not after it.
    EXPECT_TRUE(password->hasFocus());
    EXPECT_EQ(password->selectedText(), password->text());
    QTest::keyClicks(password, QString::fromLatin1(kPassword));
    EXPECT_EQ(password->text(), QString::fromLatin1(kPassword));

    QTest::keyClick(password, Qt::Key_Return);
    waitUntil([&] { return !app.state().busy; });
    EXPECT_TRUE(store.unlocked());
    EXPECT_TRUE(app.state().openDialogs().isEmpty()) << "a confirmed kit is not shown again";
    EXPECT_EQ(welcomeScreen(app), nullptr);
    EXPECT_EQ(app.state().page, QStringLiteral("workspace"));
    EXPECT_FALSE(app.state().error.has_value());
    // The password input went with the welcome screen: the home screen has the focus again, as
    // when it was first shown.
    EXPECT_EQ(QApplication::focusWidget(), app.home());
}

TEST(CreateIdentity, RefusalsLeaveNoIdentityAndKeepTheInputs)
{
    struct Case {
        const char* name;
        QString displayName;
        QString password;
        QString confirmation;
        QString shown;
        const char* selected;  // the input the refusal is about: focused, its text selected
    };
    const Case cases[] = {
        {"blank name is checked first", QStringLiteral("   "), QStringLiteral("one long password"),
         QStringLiteral("another long password"), QStringLiteral("Enter your name"), "display-name"},
        {"passwords differ", QStringLiteral("Ada Quill"), QStringLiteral("one long password"),
         QStringLiteral("one long password "), QStringLiteral("Passwords do not match"), "confirm-password"},
        {"the library's password rule", QStringLiteral("Ada Quill"), QStringLiteral("short pass"),
         QStringLiteral("short pass"), QStringLiteral("The master password must be at least 12 characters long."),
         "master-password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirstRunApp app;
        WelcomeScreen* welcome = welcomeScreen(app);
        ASSERT_NE(welcome, nullptr);
        typeInto(child<QLineEdit>(welcome, "display-name"), c.displayName);
        typeInto(child<QLineEdit>(welcome, "master-password"), c.password);
        typeInto(child<QLineEdit>(welcome, "confirm-password"), c.confirmation);
        click(welcome, "submit-identity");
        waitUntil([&] { return !app.state().busy; });

        EXPECT_EQ(shownError(welcome), c.shown);
        EXPECT_EQ(app.store().identity(), nullptr);
        EXPECT_FALSE(app.store().unlocked());
        EXPECT_EQ(welcomeScreen(app), welcome);
        EXPECT_EQ(titleOf(welcome), QStringLiteral("Create your identity"));
        EXPECT_EQ(child<QLineEdit>(welcome, "master-password")->text(), c.password);
        EXPECT_EQ(child<QLineEdit>(welcome, "confirm-password")->text(), c.confirmation);
        auto* selected = child<QLineEdit>(welcome, c.selected);
        EXPECT_TRUE(selected->hasFocus());
        EXPECT_EQ(selected->selectedText(), selected->text());
    }
}

TEST(Welcome, EnterSubmitsFromTheMasterPasswordOnly)
{
    FirstRunApp app;
    WelcomeScreen* welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);
    auto* confirmation = child<QLineEdit>(welcome, "confirm-password");
    typeInto(confirmation, QStringLiteral("whatever it is"));
    QTest::keyClick(confirmation, Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_FALSE(app.state().error.has_value());
    EXPECT_FALSE(app.state().busy);

    auto* password = child<QLineEdit>(welcome, "master-password");
    password->setFocus();
    QTest::keyClick(password, Qt::Key_Return);
    waitUntil([&] { return !app.state().busy; });
    EXPECT_EQ(shownError(welcome), QStringLiteral("Enter your name"));
}

TEST(Welcome, MasterPasswordKeepsItsTextAndFocusWhileTheScreenAroundItChanges)
{
    FirstRunApp app;
    WelcomeScreen* welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);
    auto* password = child<QLineEdit>(welcome, "master-password");
    typeInto(child<QLineEdit>(welcome, "display-name"), QStringLiteral("Ada"));
    typeInto(password, QStringLiteral("typed so far"));

    // A failure notice appears, the name above changes and the window turns compact and back.
    app.state().error = QStringLiteral("Enter your name");
    app.state().rebuild();
    child<QLineEdit>(welcome, "display-name")->setText(QStringLiteral("Ada Quill"));
    app.window.setMinimumSize(0, 0);
    app.window.resize(700, 800);
    app.state().rebuild();
    EXPECT_FALSE(child<QWidget>(welcome, "welcome-story")->isVisible()) << "the compact layout drops the left half";
    app.window.resize(1380, 880);
    app.state().rebuild();

    EXPECT_EQ(welcomeScreen(app), welcome);
    EXPECT_EQ(child<QLineEdit>(welcome, "master-password"), password);
    EXPECT_EQ(password->text(), QStringLiteral("typed so far"));
    EXPECT_EQ(password->window()->focusWidget(), password);
    EXPECT_EQ(app.state().masterPassword, password);
}

TEST(Welcome, SampleVaultCannotOpenWhileAnUnlockIsUnderWay)
{
    FirstRunApp app;
    createIdentity(app);
    lockNow(app);
    VaultStore& store = app.store();
    WelcomeScreen* welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);

    unlockWith(app, QString::fromLatin1(kPassword));
    ASSERT_TRUE(store.busy()) << "the unlock waits for the keyring and the library";
    auto* explore = child<QPushButton>(welcome, "explore-sample");
    EXPECT_FALSE(explore->isEnabled());
    EXPECT_FALSE(child<QPushButton>(welcome, "submit-identity")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(welcome, "restore-backup")->isEnabled());
    // Even when asked directly (a shortcut, a stale click), nothing opens.
    Welcome::exploreSample(app.state());
    EXPECT_FALSE(store.sampleMode());
    QTest::keyClick(child<QLineEdit>(welcome, "master-password"), Qt::Key_Return);  // a second Enter

    waitUntil([&] { return !app.state().busy; });
    EXPECT_TRUE(store.unlocked());
    EXPECT_FALSE(store.sampleMode()) << "the real vault opened, with no sample data in it";
    for (const VaultRecord& record : store.records)
        EXPECT_EQ(record.server, QStringLiteral("local"));
    EXPECT_FALSE(app.state().error.has_value());
}

TEST(Welcome, ExploreSampleOpensItsFirstWebsiteRecord)
{
    FirstRunApp app;
    click(welcomeScreen(app), "explore-sample");
    EXPECT_TRUE(app.store().sampleMode());
    EXPECT_EQ(app.state().workspace, QStringLiteral("sample-team"));
    EXPECT_EQ(app.state().groupId, QStringLiteral("database"));
    EXPECT_EQ(app.state().recordId, QStringLiteral("cloud-root"));
    EXPECT_EQ(app.state().page, QStringLiteral("workspace"));
    EXPECT_EQ(welcomeScreen(app), nullptr);
    EXPECT_TRUE(app.state().openDialogs().isEmpty()) << "the sample vault never shows a recovery kit";
}

TEST(Welcome, LockDuringUnlockCancelsIt)
{
    FirstRunApp app;
    createIdentity(app);
    lockNow(app);
    unlockWith(app, QString::fromLatin1(kPassword));
    ASSERT_TRUE(app.store().busy());
    app.state().requestLock();
    waitUntil([&] { return !app.state().busy; });
    EXPECT_FALSE(app.store().unlocked());
    WelcomeScreen* welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);
    EXPECT_EQ(titleOf(welcome), QStringLiteral("Unlock Velmaris"));
    EXPECT_EQ(child<QLineEdit>(welcome, "master-password")->text(), QString()) << "the lock takes the typed password";
    // The lock may clear the notice after the failure arrived; the toast stays in line either way.
    const QStringList toasts = QStringList{app.state().currentToast()} + app.state().queuedToasts();
    EXPECT_TRUE(toasts.contains(QStringLiteral("Unlock cancelled."))) << toasts.join(QStringLiteral(" | ")).toStdString();
}

// The desktop session locks while the store is still opening the vault: the notice must cancel a
// running creation, unlock and restore alike, each with its sentence, and leave the store idle.
// A minimised window cancels an unlock the same way.
TEST(Welcome, DeviceLockedNoticeCancelsACreateAnUnlockAndARestoreUnderWay)
{
    FirstRunApp app;
    VaultStore& store = app.store();
    // The session locks the moment `op` is handed to the library; the host's notice takes its
    // way through the channel while the library works.
    auto deviceLocksDuring = [&](const char* op) {
        auto fired = std::make_shared<bool>(false);
        store.security().setRequestHook([&app, op, fired](SecurityCore::NativeStage stage, const QString& name) {
            if (stage == SecurityCore::NativeStage::SentToWorker && name == QLatin1String(op) && !*fired) {
                *fired = true;
                app.channel().notify(QStringLiteral("deviceLocked"));
            }
        });
        return fired;
    };
    auto expectCancelled = [&](QCoro::Task<> task, const std::shared_ptr<bool>& fired) {
        QString failure;
        try {
            finish(std::move(task));
        } catch (const QuorvaneError& error) {
            failure = error.message();
        }
        store.security().setRequestHook({});
        EXPECT_TRUE(*fired);
        EXPECT_EQ(failure, QStringLiteral("Unlock cancelled."));
        EXPECT_FALSE(store.unlocked());
        EXPECT_FALSE(store.busy());
    };
    const QString password = QString::fromLatin1(kPassword);

    {
        SCOPED_TRACE("create");
        auto fired = deviceLocksDuring("create");
        auto creating = [](VaultStore* store, QString password) -> QCoro::Task<> {
            co_await store->create(QStringLiteral("Robin"), password, PersonalHosting());
        };
        expectCancelled(creating(&store, password), fired);
        EXPECT_EQ(store.identity(), nullptr);
    }

    const QString recoveryKey = finish(store.create(QStringLiteral("Robin"), password, PersonalHosting()));
    const QString backupText = finish(store.backup());
    finish(store.lock());
    const QString identity = store.identityId();

    {
        SCOPED_TRACE("unlock");
        expectCancelled(store.unlock(password), deviceLocksDuring("unlock"));
    }
    {
        SCOPED_TRACE("restore");
        expectCancelled(store.restore(backupText, recoveryKey, QStringLiteral("a brand new passphrase")),
                        deviceLocksDuring("recover"));
        EXPECT_EQ(store.identityId(), identity);
    }
    {
        // Minimising the window while the library opens the vault cancels the unlock as well.
        SCOPED_TRACE("unlock, window minimised");
        app.window.show();
        auto fired = std::make_shared<bool>(false);
        store.security().setRequestHook([&app, fired](SecurityCore::NativeStage stage, const QString& name) {
            if (stage == SecurityCore::NativeStage::SentToWorker && name == QLatin1String("unlock") && !*fired) {
                *fired = true;
                app.window.showMinimized();
            }
        });
        expectCancelled(store.unlock(password), fired);
        app.window.showNormal();
    }
    finish(store.unlock(password));
    EXPECT_TRUE(store.unlocked());
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

using namespace test;

// The welcome screen says how joining and sharing work, not that they are missing.
TEST(Welcome, TheStorySaysJoiningAndSharingUseAConnectedServer)
{
    FirstRunApp app;
    WelcomeScreen* welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);
    const auto* line = welcome->findChild<QLabel*>(QStringLiteral("welcome-server-line"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), QStringLiteral("Joining organizations and sharing use a server you connect to."));
}

TEST(Welcome, TheFormHasTheFocusAndTheTagsTheirInnerSpaceAtStartAndAfterALock)
{
    FirstRunApp app;
    auto check = [&app](const char* expectedFocus) {
        for (int turn = 0; turn < 3; ++turn)
            QCoreApplication::processEvents();
        WelcomeScreen* welcome = welcomeScreen(app);
        ASSERT_NE(welcome, nullptr);
        QWidget* focus = app.window.focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus->objectName(), QString::fromLatin1(expectedFocus));
        const QList<Tag*> tags = welcome->findChildren<Tag*>();
        ASSERT_EQ(tags.size(), 2);
        for (const Tag* tag : tags) {
            SCOPED_TRACE(tag->text().toStdString());
            EXPECT_EQ(tag->contentsRect(), tag->rect().marginsRemoved(QMargins(8, 4, 8, 4)));
            EXPECT_GE(tag->height(), tag->fontMetrics().height() + 8);
        }
    };
    {
        SCOPED_TRACE("first start: the name comes first");
        check("display-name");
    }
    createIdentity(app);
    lockNow(app);
    {
        SCOPED_TRACE("after a lock: the master password");
        check("master-password");
    }
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

using namespace test;

// The personal hosting picker of the create form, driven with the keyboard as a user would: each
// choice made in it is the hosting the new identity is created with; an address that is no https
// origin is refused by the creation, not by the picker.
TEST(CreateIdentity, TheHostingChosenInThePickerIsTheNewIdentitysHosting)
{
    // Down presses in the drop-down, then the address typed when one is given.
    struct Step {
        int downs;
        QString address;
    };
    struct Case {
        const char* name;
        QList<Step> steps;
        PersonalHosting expected;
        QString refusal;  // the form's notice when the creation refuses the choice
    };
    const QString server = QStringLiteral("https://vault.example.org");
    const Case cases[] = {
        {"left alone: the hosted service", {}, PersonalHosting(QStringLiteral("hosted"), QString()), {}},
        {"my own server, the address trimmed", {{1, QStringLiteral("  ") + server + QStringLiteral("  ")}},
         PersonalHosting(QStringLiteral("self_hosted"), server), {}},
        {"local only after an address was typed", {{1, server}, {1, {}}},
         PersonalHosting(QStringLiteral("local"), QString()), {}},
        {"an address that is not https", {{1, QStringLiteral("http://vault.example.org")}}, PersonalHosting(),
         // The creation's refusal as the form shows every failure of the store.
         QStringLiteral("FormatException: Enter an HTTPS server origin, for example https://vault.example.com")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirstRunApp app;
        WelcomeScreen* welcome = welcomeScreen(app);
        ASSERT_NE(welcome, nullptr);
        auto* mode = child<QComboBox>(welcome, "personal-hosting-mode");
        ASSERT_NE(mode, nullptr);
        ASSERT_TRUE(mode->isVisible()) << "the create form shows the picker";
        EXPECT_EQ(mode->currentText(), QStringLiteral("Velmaris Personal"));
        // Between the passwords and the button.
        const auto top = [welcome](const char* key) { return child<QWidget>(welcome, key)->mapTo(welcome, QPoint()).y(); };
        EXPECT_GT(top("personal-hosting-mode"), top("confirm-password"));
        EXPECT_LT(top("personal-hosting-mode"), top("submit-identity"));

        typeInto(child<QLineEdit>(welcome, "display-name"), QStringLiteral("Ada Quill"));
        typeInto(child<QLineEdit>(welcome, "master-password"), QString::fromLatin1(kPassword));
        typeInto(child<QLineEdit>(welcome, "confirm-password"), QString::fromLatin1(kPassword));
        auto* address = child<QLineEdit>(welcome, "personal-hosting-url");
        for (const Step& step : c.steps) {
            mode->setFocus(Qt::MouseFocusReason);
            for (int press = 0; press < step.downs; ++press)
                QTest::keyClick(mode, Qt::Key_Down);
            if (!step.address.isEmpty()) {
                ASSERT_TRUE(address->isVisible()) << "\"My own server\" asks for the address";
                typeInto(address, step.address);
            }
        }
        EXPECT_EQ(address->isVisible(), c.expected.mode == QLatin1String("self_hosted") || !c.refusal.isEmpty());
        click(welcome, "submit-identity");

        if (!c.refusal.isEmpty()) {
            waitUntil([&] { return !app.state().busy; });
            EXPECT_EQ(app.store().identity(), nullptr);
            ASSERT_EQ(welcomeScreen(app), welcome);
            EXPECT_EQ(child<Notice>(welcome, "welcome-error")->message(), c.refusal);
            continue;
        }
        ASSERT_NE(waitForDialog(app.state(), "recovery-kit-dialog"), nullptr);
        confirmKit(app);
        EXPECT_EQ(app.store().personalHosting.mode, c.expected.mode);
        EXPECT_EQ(app.store().personalHosting.url, c.expected.url);
        // Stored with the identity: the unlocked vault reads it back.
        lockNow(app);
        unlockWith(app, QString::fromLatin1(kPassword));
        waitUntil([&] { return !app.state().busy; });
        ASSERT_TRUE(app.store().unlocked());
        EXPECT_EQ(app.store().personalHosting.mode, c.expected.mode);
        EXPECT_EQ(app.store().personalHosting.url, c.expected.url);
    }
}

TEST(Welcome, EnterOnAFocusedButtonPressesIt)
{
    FirstRunApp app;
    WelcomeScreen* welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);
    auto* explore = child<QPushButton>(welcome, "explore-sample");
    explore->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(explore->hasFocus());
    QTest::keyClick(explore, Qt::Key_Return);
    EXPECT_TRUE(app.store().sampleMode()) << "Enter on \"Explore sample vault\" opened the sample vault";
    EXPECT_EQ(welcomeScreen(app), nullptr);
}

// The pressed button is disabled while its action runs; the focus must not move on to the
// window's appearance switch and stay there once the home has replaced the welcome screen.
TEST(FirstRun, CreatedAndUnlockedWithTheKeyboardTheHomeHasTheFocus)
{
    FirstRunApp app;
    WelcomeScreen* welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);
    typeInto(child<QLineEdit>(welcome, "display-name"), QStringLiteral("Ada Quill"));
    typeInto(child<QLineEdit>(welcome, "master-password"), QString::fromLatin1(kPassword));
    typeInto(child<QLineEdit>(welcome, "confirm-password"), QString::fromLatin1(kPassword));
    auto* submit = child<QPushButton>(welcome, "submit-identity");
    submit->setFocus(Qt::TabFocusReason);
    QTest::keyClick(submit, Qt::Key_Space);
    QDialog* kit = waitForDialog(app.state(), "recovery-kit-dialog");
    ASSERT_NE(kit, nullptr);
    auto* saved = child<QCheckBox>(kit, "recovery-kit-saved");
    saved->setFocus(Qt::TabFocusReason);
    QTest::keyClick(saved, Qt::Key_Space);
    auto* proceed = child<QPushButton>(kit, "recovery-kit-continue");
    proceed->setFocus(Qt::TabFocusReason);
    QTest::keyClick(proceed, Qt::Key_Return);
    waitUntil([&] { return !app.state().busy && app.state().openDialogs().isEmpty(); });
    ASSERT_EQ(welcomeScreen(app), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), app.home()) << "after the kit, the home has the focus again";

    lockNow(app);
    welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);
    typeInto(child<QLineEdit>(welcome, "master-password"), QString::fromLatin1(kPassword));
    submit = child<QPushButton>(welcome, "submit-identity");
    submit->setFocus(Qt::TabFocusReason);
    QTest::keyClick(submit, Qt::Key_Space);
    waitUntil([&] { return !app.state().busy; });
    ASSERT_TRUE(app.store().unlocked());
    EXPECT_EQ(QApplication::focusWidget(), app.home()) << "after \"Unlock identity\", the home has the focus";
}

// The idle lock while a dialog is open over the home: the dialog closes and hands the focus back
// to where it was opened from, which the lock replaced with this screen; the master password
// takes the focus, so that the returning user can type at once.
TEST(Welcome, AfterAnIdleLockThatClosedADialogTheMasterPasswordHasTheFocus)
{
    FirstRunApp app;
    createIdentity(app);
    app.home()->setFocus(Qt::OtherFocusReason);
    auto chosen = Dialogs::generator(app.state());
    settle();
    ASSERT_FALSE(app.state().openDialogs().isEmpty());
    app.clock.advanceMs(qint64(app.store().lockMinutes) * 60'000);
    app.state().idleLock().wake();
    waitUntil([&] { return !app.store().unlocked() && app.state().openDialogs().isEmpty(); });
    settle();
    EXPECT_EQ(QCoro::waitFor(std::move(chosen)), std::nullopt);
    ASSERT_NE(welcomeScreen(app), nullptr);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("master-password"));
}

// A click beside the form, where nothing takes the focus, gives it to the home screen around the
// welcome screen; the field that had it takes it back, so that typing goes on where it was.
TEST(Welcome, AClickBesideTheFormLeavesTheFocusInTheFieldThatHadIt)
{
    FirstRunApp app;
    app.window.show();
    app.window.activateWindow();
    QApplication::setActiveWindow(&app.window);
    settle();
    WelcomeScreen* welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);
    auto* confirm = child<QLineEdit>(welcome, "confirm-password");
    confirm->setFocus(Qt::TabFocusReason);
    QTest::mouseClick(child<QWidget>(welcome, "welcome-headline"), Qt::LeftButton);
    settle();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), confirm) << QApplication::focusWidget()->objectName().toStdString();
}

}  // namespace
}  // namespace quorvane
