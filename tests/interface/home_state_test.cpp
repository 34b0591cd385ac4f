// The home screen state: the busy guard, toasts, the protected copy, the layout threshold, the
// idle auto-lock and the other locking paths, over a real store with the sample vault open.
#include "app/interface/home_state.h"

#include <QCoro/QCoroSignal>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QTabletEvent>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "base/errors.h"
#include "app/interface/auto_lock.h"
#include "app/interface/design.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/organization/connection/organization_connections.h"
#include "app/sync/personal_sync.h"
#include "tests/interface/home_fixture.h"

namespace quorvane {
namespace {

using test::StartedApp;

// Holds an action open until the test lets it finish.
class Gate : public QObject {
    Q_OBJECT
Q_SIGNALS:
    // A coroutine that awaits this signal through qCoro stays suspended until the test emits it,
    // which gives the test full control over how long an action runs.
    void opened();
};

// Several turns are run because handling one event can post another. Unlike test::settle(), it
// does not send deferred deletions itself, so an object passed to deleteLater() may still exist
// afterwards.
void settle()
{
    for (int turn = 0; turn < 5; ++turn)
        QCoreApplication::processEvents();
}

// The guard is checked from both sides: the refused action must not run, and it must not disturb
// the state of the one in progress.
TEST(Perform, SecondActionWhileOneRunsIsIgnored)
{
    StartedApp app;
    VaultHomeState& state = app.state();
    Gate gate;
    int firstRuns = 0;
    int secondRuns = 0;
    state.error = QStringLiteral("earlier failure");

    // The action runs up to its first suspension inside this call, so busy is already set on
    // return without any turn of the event loop.
    auto first = state.perform([&]() -> QCoro::Task<> {
        ++firstRuns;
        co_await qCoro(&gate, &Gate::opened);
    });
    EXPECT_TRUE(state.busy);
    EXPECT_FALSE(state.error.has_value()) << "a new action clears the last failure";
    // Set by hand while the first action is open. If the refused call cleared the error as an
    // accepted one does, the check below would find it empty.
    state.error = QStringLiteral("set while running");

    auto second = state.perform([&]() -> QCoro::Task<> {
        ++secondRuns;
        co_return;
    });
    EXPECT_EQ(secondRuns, 0);
    EXPECT_EQ(state.error, QStringLiteral("set while running")) << "the refused action touches nothing";

    // Resumes the first action. The busy flag may fall only after the action has run to its end.
    Q_EMIT gate.opened();
    settle();
    EXPECT_EQ(firstRuns, 1);
    EXPECT_FALSE(state.busy);
}

// Whatever an action throws ends inside perform(): the text lands in both the error field and the
// toast, and busy is released so that the next action can run.
TEST(Perform, FailureBecomesErrorAndToastWithOneBadStateRemoved)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
        QString shown;
    };
    // The second message itself begins with "Bad state: " and must keep it, so stripping every
    // such prefix would fail. The third row shows that other error types keep their prefix, and
    // the last that a standard exception shows its plain text.
    const Case cases[] = {
        {"state error", [] { throw StateError(QStringLiteral("Passwords do not match")); },
         QStringLiteral("Passwords do not match")},
        {"only the first prefix goes", [] { throw StateError(QStringLiteral("Bad state: nested")); },
         QStringLiteral("Bad state: nested")},
        {"format error keeps its form", [] { throw FormatError(QStringLiteral("Invalid backup")); },
         QStringLiteral("FormatException: Invalid backup")},
        {"foreign exception", [] { throw std::runtime_error("disk full"); }, QStringLiteral("disk full")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Toasts queue up, so a shared application would still show the first row's message during
        // the second.
        StartedApp app;
        VaultHomeState& state = app.state();
        auto fail = c.fail;
        auto task = state.perform([fail]() -> QCoro::Task<> {
            fail();
            co_return;
        });
        settle();
        EXPECT_EQ(state.error, c.shown);
        EXPECT_EQ(state.currentToast(), c.shown);
        EXPECT_FALSE(state.busy);
    }
}

// A new message does not replace the one on screen: after two calls, the first is shown and only
// the second is in the queue.
TEST(Toast, MessagesWaitTheirTurn)
{
    StartedApp app;
    VaultHomeState& state = app.state();
    state.toast(QStringLiteral("first"));
    state.toast(QStringLiteral("second"));
    EXPECT_EQ(state.currentToast(), QStringLiteral("first"));
    EXPECT_EQ(state.queuedToasts(), QStringList{QStringLiteral("second")});
    EXPECT_EQ(app.home()->findChild<QLabel*>(QStringLiteral("toast"))->width(), 440) << "wide layout";
}

TEST(Copy, GoesThroughTheHostAndToastsOnlyWhenItAnswered)
{
    StartedApp app;
    VaultHomeState& state = app.state();
    // The number is expected twice below, in the request to the host and in the message shown to
    // the user.
    app.store().clipboardSeconds = 60;

    auto copied = state.copy(QStringLiteral("robin@example.com"), QStringLiteral("Username"));
    settle();
    // back() on an empty vector is undefined, so the test stops here if no call was made.
    ASSERT_FALSE(app.channel().calls.empty());
    const auto& call = app.channel().calls.back();
    EXPECT_EQ(call.method, QStringLiteral("secureClipboard"));
    ASSERT_TRUE(call.argument.isObject());
    EXPECT_EQ(call.argument.toObject().value(QStringLiteral("text")).toText(), QStringLiteral("robin@example.com"));
    EXPECT_EQ(call.argument.toObject().value(QStringLiteral("clearAfterSeconds")).toInteger(), 60);
    EXPECT_EQ(state.currentToast(), QStringLiteral("Username copied · current clipboard clears in 60s"));

    // Constructing a second StartedApp clears the one channel both share, so the call reference
    // above must not be used from here on. For the same reason the failure is queued after
    // construction and not before.
    StartedApp refused;
    refused.channel().failures.push_back(ChannelReply::failure(QStringLiteral("clipboard_failed"), QStringLiteral("No")));
    bool failed = false;
    // The coroutine takes pointers as parameters, which are copied into its frame. Captures would
    // live in the lambda object instead and would have to outlive every suspension.
    auto attempt = [](VaultHomeState* state, bool* failed) -> QCoro::Task<> {
        try {
            co_await state->copy(QStringLiteral("secret"), QStringLiteral("Password"));
        } catch (const std::exception&) {
            *failed = true;
        }
    };
    auto run = attempt(&refused.state(), &failed);
    settle();
    EXPECT_TRUE(failed);
    // The user must not be told that a secret was copied when the host refused it.
    EXPECT_EQ(refused.state().currentToast(), QString());
}

// Both sides of the boundary are tried: 759 is compact and 760 is already wide.
TEST(Layout, OneThresholdAtSevenHundredSixty)
{
    StartedApp app;
    // The window's own minimum width of 1000 would otherwise keep it from shrinking to 759.
    app.window.setMinimumSize(0, 0);
    struct Case {
        int width;
        bool compact;
    };
    for (const Case c : {Case{759, true}, Case{760, false}, Case{1380, false}}) {
        SCOPED_TRACE(c.width);
        app.window.resize(c.width, 700);
        // The layout follows the width of the home widget, so the test first makes sure that it
        // fills the window.
        ASSERT_EQ(app.home()->width(), c.width);
        EXPECT_EQ(app.state().compactNavigation(), c.compact);
        // The side bar is checked for existence, while the navigation button below always exists
        // and is only hidden.
        EXPECT_EQ(app.home()->findChild<QWidget*>(QStringLiteral("side-bar")) != nullptr, !c.compact)
            << "the side bar is inline only in the wide layout";
        EXPECT_EQ(app.home()->findChild<QToolButton*>(QStringLiteral("open-navigation"))->isVisibleTo(app.home()),
                  c.compact);
    }
}

TEST(Layout, CompactDrawerAndBackWithinTheVault)
{
    StartedApp app;
    app.window.setMinimumSize(0, 0);
    // At 700 the layout is compact, below the threshold of 760.
    app.window.resize(700, 600);
    VaultHome* home = app.home();
    VaultHomeState& state = app.state();
    auto* back = home->findChild<QToolButton*>(QStringLiteral("back-to-records"));

    EXPECT_FALSE(back->isVisibleTo(home)) << "nothing to go back from";
    home->findChild<QToolButton*>(QStringLiteral("open-navigation"))->click();
    EXPECT_TRUE(home->drawerOpen());

    // Leaving the workspace page gives the compact layout something to go back to.
    state.navigate(QStringLiteral("settings"));
    EXPECT_TRUE(state.canGoBackWithinVault());
    EXPECT_TRUE(back->isVisibleTo(home));
    back->click();
    EXPECT_EQ(state.page, QStringLiteral("workspace"));
    // Going back leads to the list of records, so no record may stay selected.
    EXPECT_FALSE(state.recordId.has_value());

    // Crossing the threshold upwards must leave no drawer behind. The navigation that follows is
    // the same as before, so only the width explains the different answer.
    app.window.resize(1200, 800);
    EXPECT_FALSE(home->drawerOpen()) << "the wide layout has no drawer";
    state.navigate(QStringLiteral("settings"));
    EXPECT_FALSE(state.canGoBackWithinVault()) << "only the compact layout goes back";
}

TEST(HomeState, MemberLabelAndServerNames)
{
    const QList<JsonObject> members{
        JsonObject{{QStringLiteral("identityId"), QStringLiteral("id-a")},
                   {QStringLiteral("displayName"), QStringLiteral("Ada")},
                   {QStringLiteral("username"), QStringLiteral("ada")}},
        JsonObject{{QStringLiteral("identityId"), QStringLiteral("id-b")}},
        // A server row with names that were never chosen: empty, or only spaces.
        JsonObject{{QStringLiteral("identityId"), QStringLiteral("id-d")},
                   {QStringLiteral("displayName"), QString()},
                   {QStringLiteral("username"), QString()}},
        JsonObject{{QStringLiteral("identityId"), QStringLiteral("id-e")},
                   {QStringLiteral("displayName"), QStringLiteral("  ")},
                   {QStringLiteral("username"), QStringLiteral("eve")}},
    };
    struct Case {
        const char* id;
        const char* label;
    };
    // An id missing from the list is shown bare, while a listed member without names gets its id
    // and "@member". The two names fall back separately: id-e has a blank display name, so its id
    // is shown, but its username is kept.
    for (const Case c : {Case{"id-a", "Ada · @ada"}, Case{"id-b", "id-b · @member"}, Case{"id-c", "id-c"},
                         Case{"id-d", "id-d · @member"}, Case{"id-e", "id-e · @eve"}})
        EXPECT_EQ(VaultHomeState::organizationMemberLabel(members, QString::fromLatin1(c.id)),
                  QString::fromUtf8(c.label));

    StartedApp app;
    VaultHomeState& state = app.state();
    state.workspace = QStringLiteral("local");
    EXPECT_EQ(state.serverName(), QStringLiteral("Personal vault"));
    EXPECT_EQ(state.serverUrl(), QStringLiteral("On this device"));
    // A workspace that is not known, for example one just removed, gets a general name and an
    // empty address and does not fail.
    state.workspace = QStringLiteral("no-such-workspace");
    EXPECT_EQ(state.serverName(), QStringLiteral("Organization"));
    EXPECT_EQ(state.serverUrl(), QString());
}

// Many tests below rely on this starting point: StartedApp passes "--demo" by default, which
// leaves the vault unlocked, a record selected and the idle lock running.
TEST(StartUp, SampleVaultOpensWithItsSelection)
{
    StartedApp app;
    EXPECT_TRUE(app.store().sampleMode());
    EXPECT_EQ(app.state().workspace, QStringLiteral("sample-team"));
    EXPECT_EQ(app.state().groupId, QStringLiteral("database"));
    EXPECT_EQ(app.state().recordId, QStringLiteral("cloud-root"));
    EXPECT_TRUE(app.state().idleLock().running());
}

// --- Activity and the idle lock -----------------------------------------------------------------------

TEST(IdleLock, OnlyRealActivityCounts)
{
    const QPointF at(5, 5);
    struct Case {
        const char* name;
        // A factory and not an event, so that each row builds its own, which the loop then owns
        // and deletes.
        std::function<QEvent*()> make;
        bool counts;
    };
    // For moves, the held buttons decide: the same movement counts as a drag or pen stroke but not
    // as hovering. Presses count and releases do not, and an automatically repeated key counts
    // like a first press.
    const Case cases[] = {
        {"key down", [] { return new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier); }, true},
        {"key repeat", [] { return new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QString(), true); }, true},
        {"key up", [] { return new QKeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier); }, false},
        {"press", [at] { return new QMouseEvent(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier); }, true},
        {"drag", [at] { return new QMouseEvent(QEvent::MouseMove, at, at, Qt::NoButton, Qt::LeftButton, Qt::NoModifier); }, true},
        {"hover", [at] { return new QMouseEvent(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier); }, false},
        {"release", [at] { return new QMouseEvent(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton, Qt::NoModifier); }, false},
        {"scroll", [at] { return new QWheelEvent(at, at, QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false); }, true},
        {"enter", [at] { return new QEnterEvent(at, at, at); }, false},
        {"zoom update", [at] { return new QNativeGestureEvent(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 1, at, at, at, 0.1, QPointF()); }, true},
        {"gesture start", [at] { return new QNativeGestureEvent(Qt::BeginNativeGesture, QPointingDevice::primaryPointingDevice(), 1, at, at, at, 0, QPointF()); }, false},
        {"pen hover", [at] { return new QTabletEvent(QEvent::TabletMove, QPointingDevice::primaryPointingDevice(), at, at, 0, 0, 0, 0, 0, 0, Qt::NoModifier, Qt::NoButton, Qt::NoButton); }, false},
        {"pen drag", [at] { return new QTabletEvent(QEvent::TabletMove, QPointingDevice::primaryPointingDevice(), at, at, 0.5, 0, 0, 0, 0, 0, Qt::NoModifier, Qt::NoButton, Qt::LeftButton); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QEvent> event(c.make());
        EXPECT_EQ(IdleLock::countsAsActivity(event.get()), c.counts);
    }
}

TEST(IdleLock, LocksAfterLockMinutesRestartedByKeysNotByHover)
{
    StartedApp app;
    // The setting is written directly, so touch() restarts the wait under the new length.
    app.store().lockMinutes = 1;
    app.state().touch();
    QWidget* home = app.home();

    app.clock.advanceMs(59'000);
    // QTest delivers this key as a spontaneous event, as if it came from the window system, which
    // sets it apart from the sent key further down.
    QTest::keyClick(home, Qt::Key_Shift);
    // Now 117 s have passed since touch() but only 58 s since the key press, so an unlocked store
    // proves that the key restarted the wait.
    app.clock.advanceMs(58'000);
    // The manual clock does not drive Qt's timers, so the test calls the timer's handler itself
    // after each step.
    app.state().idleLock().wake();
    EXPECT_TRUE(app.store().unlocked()) << "the key press restarted the minute";

    QTest::mouseMove(home, QPoint(40, 40));
    QTest::mouseMove(home, QPoint(80, 60));
    // A key press the program sends itself is no sign of the user.
    QKeyEvent sent(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier);
    // QCoreApplication::sendEvent() marks the event as not spontaneous, and that is how it can be
    // told from a real key press.
    QApplication::sendEvent(home, &sent);
    app.clock.advanceMs(1'000);
    app.state().idleLock().wake();
    EXPECT_TRUE(app.store().unlocked()) << "59 s after the key press";
    // This second makes 60 since the key press. Had the hover or the sent key counted, the store
    // would still be unlocked.
    app.clock.advanceMs(1'000);
    app.state().idleLock().wake();
    settle();
    EXPECT_FALSE(app.store().unlocked()) << "neither hovering nor a sent key delayed the lock";
    EXPECT_FALSE(app.state().idleLock().running()) << "no idle timer runs while locked";
}

TEST(IdleLock, LongSettingsLockOnTimeNeitherEarlyNorNever)
{
    // Settings have no upper bound; the longest ones exceed what one timer interval can hold.
    for (const qint64 minutes : {qint64(1), qint64(35'791), qint64(35'792), qint64(100'000)}) {
        SCOPED_TRACE(minutes);
        StartedApp app;
        app.store().lockMinutes = minutes;
        app.state().touch();
        const int sleep = app.state().idleLock().sleepMs();
        EXPECT_GT(sleep, 0) << "the timer sleeps before it wakes";
        EXPECT_LE(qint64(sleep), minutes * 60'000) << "and never past the deadline";
        // One millisecond before the deadline the wake-up must neither lock nor stop, but go back
        // to sleep for the rest.
        app.clock.advanceMs(minutes * 60'000 - 1);
        app.state().idleLock().wake();
        settle();
        EXPECT_TRUE(app.store().unlocked());
        EXPECT_TRUE(app.state().idleLock().running());
        app.clock.advanceMs(1);
        app.state().idleLock().wake();
        settle();
        EXPECT_FALSE(app.store().unlocked());
    }
    // A stored setting whose milliseconds overflow waits as long as it can instead of locking at once.
    StartedApp app;
    // Multiplying this by 60,000 does not fit into 64 bits. A wrapped, negative result would put
    // the deadline in the past and lock at once.
    app.store().lockMinutes = std::numeric_limits<qint64>::max();
    app.state().touch();
    // Ten years on the manual clock, far beyond the longest ordinary setting tried above.
    app.clock.advanceMs(qint64(10) * 365 * 24 * 60 * 60'000);
    app.state().idleLock().wake();
    settle();
    EXPECT_TRUE(app.store().unlocked());
    EXPECT_TRUE(app.state().idleLock().running());
}

TEST(IdleLock, TypingInTheFocusedInputCounts)
{
    StartedApp app;
    app.store().lockMinutes = 1;
    auto* input = new QLineEdit(app.home());
    input->show();
    // Focus is only granted in the active window, and the idle lock picks the editor it watches by
    // focus.
    QApplication::setActiveWindow(&app.window);
    input->setFocus();
    EXPECT_EQ(app.state().idleLock().watchedEditor(), input);

    app.clock.advanceMs(50'000);
    input->setText(QStringLiteral("typed"));  // a change of the watched input, whatever made it
    // 100 s after the start but 50 s after the edit, so the store stays open only if the edit
    // counted.
    app.clock.advanceMs(50'000);
    app.state().idleLock().wake();
    EXPECT_TRUE(app.store().unlocked());
    // This completes 60 s since the edit. The edit postpones the lock once and does not switch it
    // off.
    app.clock.advanceMs(10'000);
    app.state().idleLock().wake();
    settle();
    EXPECT_FALSE(app.store().unlocked());
}

TEST(IdleLock, AFocusedReadOnlyFieldThatChangesIsNoActivity)
{
    // A read-only field the program refreshes on its own (a one-time code) never holds the lock off.
    StartedApp app;
    app.store().lockMinutes = 1;
    auto* shown = new QLineEdit(app.home());
    shown->setReadOnly(true);
    shown->show();
    QApplication::setActiveWindow(&app.window);
    shown->setFocus();
    // Makes sure the field really has the focus, so that the missing watched editor below is due
    // to its being read-only.
    ASSERT_TRUE(shown->hasFocus());
    EXPECT_EQ(app.state().idleLock().watchedEditor(), nullptr);

    app.clock.advanceMs(50'000);
    shown->setText(QStringLiteral("123 456"));
    // The text changed at 50 s and the minute ends at 60 s. If the change had counted, the lock
    // would come only at 110 s.
    app.clock.advanceMs(10'000);
    app.state().idleLock().wake();
    settle();
    EXPECT_FALSE(app.store().unlocked());
}

// --- Other locking paths ---------------------------------------------------------------------------

TEST(Lock, MinimisingTheWindowLocks)
{
    StartedApp app;
    // Without this check, a store that had never been opened would let the test pass.
    ASSERT_TRUE(app.store().unlocked());
    app.window.showMinimized();
    settle();
    EXPECT_FALSE(app.store().unlocked());
}

TEST(Refresh, EveryThirtySecondsASyncPassWhileUnlockedAndIdle)
{
    StartedApp app;
    VaultHomeState& state = app.state();
    EXPECT_TRUE(state.refreshTimer().isActive());
    EXPECT_EQ(state.refreshTimer().interval(), 30'000);
    PersonalSync& sync = app.store().personalSync();
    // Start-up may already have begun a pass, so only the difference from this count is compared.
    const int before = sync.passesStarted();
    // Called directly, so the test need not wait for the 30 seconds of the real timer.
    state.refreshTick();
    EXPECT_EQ(sync.passesStarted(), before + 1);
    state.busy = true;  // an action runs: this turn is skipped
    state.refreshTick();
    EXPECT_EQ(sync.passesStarted(), before + 1);
    // The flag is lowered again before locking, so that the last refusal can only come from the
    // lock.
    state.busy = false;
    state.requestLock();
    settle();
    ASSERT_FALSE(app.store().unlocked());
    state.refreshTick();  // locked: nothing to refresh
    EXPECT_EQ(sync.passesStarted(), before + 1);
}

TEST(Lifecycle, ComingBackToTheForegroundStartsASyncPassWhileUnlockedAndIdle)
{
    StartedApp app;
    VaultHomeState& state = app.state();
    PersonalSync& sync = app.store().personalSync();
    // The platform's report that the application lost and regained the foreground.
    auto comeBack = [] {
        // Emitting the signals does not change what qApp->applicationState() returns, so the home
        // screen has to go by the state the signal carries.
        Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
        Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
        settle();
    };
    const int before = sync.passesStarted();
    comeBack();
    // Losing and regaining the foreground together cause one pass and not two.
    EXPECT_EQ(sync.passesStarted(), before + 1);
    EXPECT_TRUE(app.store().unlocked()) << "losing the focus alone does not lock";
    state.busy = true;
    comeBack();
    EXPECT_EQ(sync.passesStarted(), before + 1) << "an action runs";
    // Cleared first, so that the last check tests the locked state and not the running action.
    state.busy = false;
    state.requestLock();
    settle();
    comeBack();
    EXPECT_EQ(sync.passesStarted(), before + 1) << "locked";
}

TEST(Lock, DeviceLockedNoticeLocks)
{
    StartedApp app;
    ASSERT_TRUE(app.store().unlocked());
    // Reaches the application only through the handler it registered on the channel. With none
    // registered, notify() does nothing and the vault would stay open.
    app.channel().notify(QStringLiteral("deviceLocked"));
    settle();
    EXPECT_FALSE(app.store().unlocked());
}

// Every field that could reveal what was open is first given a value that differs from its locked
// state, so the checks at the end cannot pass by default.
TEST(Lock, ClosesDialogsClearsInputsAndResetsSelectionButNotTheListFilter)
{
    StartedApp app;
    VaultHomeState& state = app.state();
    auto* password = new QLineEdit(QStringLiteral("typed master password"), app.home());
    // The state keeps only a pointer to the input. The widget belongs to the home screen and
    // outlives the lock, so its text can still be read below.
    state.masterPassword = password;
    state.listFilter = QStringLiteral("favorites");
    state.search = QStringLiteral("bank");
    state.typeFilter = QStringLiteral("login");
    state.page = QStringLiteral("settings");

    QPointer<QLineEdit> dialogSecret;
    // The outer optional is filled once managedDialog() has returned, and the inner one holds the
    // answer. Still open, closed without an answer and answered are thus three separate results.
    std::optional<std::optional<int>> outcome;
    auto open = [](VaultHomeState* state, QPointer<QLineEdit>* secret,
                   std::optional<std::optional<int>>* outcome) -> QCoro::Task<> {
        *outcome = co_await state->managedDialog([secret](QWidget* parent) {
            auto* dialog = new QDialog(parent);
            auto* input = new QLineEdit(QStringLiteral("hunter2"), dialog);
            // Registers the input as holding a secret of this dialog, whose text must be gone
            // after closing.
            secretInput(input, dialog);
            *secret = input;
            return dialog;
        });
    };
    auto dialogTask = open(&state, &dialogSecret, &outcome);
    // The dialog is already open, although no event loop turn has run, because the coroutine
    // suspends only once it waits for the answer.
    ASSERT_EQ(state.openDialogs().size(), 1);

    // Locks through the button the user would press, so its connection is tested as well.
    app.home()->findChild<QToolButton*>(QStringLiteral("lock-identity"))->click();
    settle();

    EXPECT_FALSE(app.store().unlocked());
    ASSERT_TRUE(outcome.has_value()) << "the dialog closed";
    EXPECT_FALSE(outcome->has_value()) << "closed by the lock, not answered";
    EXPECT_TRUE(state.openDialogs().isEmpty());
    // Closed dialogs may be deleted at once or later. The pointer turns null in the first case,
    // and in the second the text has to be empty.
    EXPECT_TRUE(!dialogSecret || dialogSecret->text().isEmpty()) << "no secret stays in a closed dialog";
    EXPECT_EQ(password->text(), QString());
    EXPECT_EQ(state.page, QStringLiteral("workspace"));
    EXPECT_EQ(state.workspace, QStringLiteral("local"));
    EXPECT_FALSE(state.groupId.has_value());
    EXPECT_FALSE(state.recordId.has_value());
    EXPECT_EQ(state.search, QString());
    EXPECT_EQ(state.typeFilter, QString());
    // The list filter is the one choice that survives, as it is a view setting and says nothing
    // about a record.
    EXPECT_EQ(state.listFilter, QStringLiteral("favorites"));
}

TEST(Shortcuts, OnTheWelcomeScreenCtrlLLocksAgainAndCtrlNDoesNothing)
{
    // An empty list is passed explicitly, because the default argument would open the sample
    // vault.
    StartedApp app(QStringList{});
    ASSERT_FALSE(app.store().unlocked());
    int newRecords = 0;
    // Only the new-record action is replaced with a counter, and the other screens keep their
    // default behaviour.
    HomeScreens screens = defaultHomeScreens();
    screens.newRecord = [&newRecords](VaultHomeState&) { ++newRecords; };
    VaultHome home(app.store(), screens);
    home.resize(1000, 700);
    home.show();
    QApplication::setActiveWindow(&home);

    // The store is locked before and after, so unlocked() cannot show that the shortcut worked.
    // The generation number rises with each lock, even on a locked store.
    const qint64 generation = app.store().unlockGeneration();
    QTest::keyClick(&home, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(newRecords, 0) << "no new record while locked";
    QTest::keyClick(&home, Qt::Key_L, Qt::ControlModifier);
    settle();
    EXPECT_GT(app.store().unlockGeneration(), generation) << "the store locked again";

    // The same key on the same widget now takes effect, which proves that the earlier zero came
    // from the lock and not from a shortcut that is never delivered.
    app.store().openDemo();
    QTest::keyClick(&home, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(newRecords, 1);
}

TEST(Appearance, SwitchRethemesAtOnceAndKeepsThePage)
{
    StartedApp app;
    VaultHomeState& state = app.state();
    // Changes the state through mutate() as the screens do, so the home screen is rebuilt from the
    // new value and not left showing the old one.
    state.mutate([&state] { state.groupId = QStringLiteral("database"); });
    ASSERT_TRUE(activeVaultTheme().dark);

    app.home()->findChild<QToolButton*>(QStringLiteral("switch-appearance"))->click();
    EXPECT_FALSE(app.store().dark);
    EXPECT_FALSE(activeVaultTheme().dark);
    // Grabbed straight after the click, without settle(), so the colours must have changed within
    // the click itself.
    EXPECT_EQ(QColor(app.window.grab().toImage().pixel(600, 600)).rgb(), 0xFFF6F5F1u) << "light page background";
    EXPECT_EQ(state.groupId, QStringLiteral("database"));
    EXPECT_EQ(state.workspace, QStringLiteral("sample-team"));

    // Besides checking the way back, this leaves the process-wide theme dark again for the tests
    // that follow.
    app.home()->findChild<QToolButton*>(QStringLiteral("switch-appearance"))->click();
    EXPECT_TRUE(activeVaultTheme().dark);
}

TEST(Lock, AsksTheHostToEmptyTheProtectedClipboard)
{
    StartedApp app;
    app.state().requestLock();
    settle();
    bool cleared = false;
    // All calls are searched and not just the last, since their order and number are not what this
    // test fixes.
    for (const auto& call : app.channel().calls)
        cleared = cleared || call.method == QStringLiteral("clearSecureClipboard");
    EXPECT_TRUE(cleared);
    EXPECT_FALSE(app.store().unlocked());
}

TEST(Lock, AlsoClosesOpenMenusAndDialogsOpenedOutsideManagedDialog)
{
    StartedApp app;
    auto* stray = new QDialog(app.home());
    // open() returns at once, where exec() would block the test. The dialog bypasses
    // managedDialog(), so the state's own list of dialogs does not know of it.
    stray->open();
    ASSERT_TRUE(stray->isVisible());
    auto* menu = new QMenu(app.home());
    menu->addAction(QStringLiteral("Copy password"));
    // popup() also returns at once and leaves the menu open while the lock is requested.
    menu->popup(app.home()->mapToGlobal(QPoint(20, 20)));
    ASSERT_TRUE(menu->isVisible());
    app.state().requestLock();
    settle();
    EXPECT_FALSE(stray->isVisible());
    EXPECT_FALSE(menu->isVisible()) << "an open menu closes too";
}

TEST(Lock, AnOrganizationVaultThatClosesTakesTheDialogsAndTheProtectedClipboardWithIt)
{
    StartedApp app;
    // An organization vault open on screen: a live session and its items loaded.
    auto access = std::make_unique<OrganizationAccess>(QStringLiteral("https://org.test"), QStringLiteral("org-1"),
                                                       QStringLiteral("server-1"));
    access->clock = &app.clock;
    access->accessToken = QStringLiteral("session");
    access->sessionWatch.emplace(&app.clock);
    // The session lasts one hour on the same manual clock. As the test never moves that clock, the
    // session cannot expire by itself.
    access->expiresAt = QDateTime::fromMSecsSinceEpoch(app.clock.nowMs() + 3'600'000);
    access->vaultLoaded = true;
    // Ownership moves to the store's connections, and the returned reference is how the test
    // reaches the object from here on.
    OrganizationAccess& organization = app.store().organizationConnections().addOrganization(std::move(access));
    app.state().mutate([&] { app.state().workspace = organization.key(); });
    // The checks below mean something only if the organization vault first counted as open.
    ASSERT_TRUE(app.state().remoteVaultOpen());
    auto open = [](VaultHomeState* state) -> QCoro::Task<> {
        co_await state->managedDialog([](QWidget* parent) { return new QDialog(parent); });
    };
    auto task = open(&app.state());
    ASSERT_EQ(app.state().openDialogs().size(), 1);
    // Forgets what start-up and opening sent, so that a request to clear the clipboard found later
    // was caused by the session ending.
    app.channel().calls.clear();

    // Its session ends (its items are still loaded) while the personal vault stays open.
    organization.accessToken.reset();
    // Resetting the field tells nobody, so the test announces the change itself. The home screen
    // compares before and after when it hears this signal.
    Q_EMIT app.store().changed();
    settle();
    // Only the organization vault has closed, so the clean-up must not lock the personal vault
    // with it.
    EXPECT_TRUE(app.store().unlocked());
    EXPECT_TRUE(app.state().openDialogs().isEmpty()) << "nothing of the closed vault stays on screen";
    bool cleared = false;
    for (const auto& call : app.channel().calls)
        cleared = cleared || call.method == QStringLiteral("clearSecureClipboard");
    EXPECT_TRUE(cleared) << "a secret copied from it leaves the clipboard";
}

TEST(ManagedDialog, ReturnsTheAnswerAfterTheDialogClosed)
{
    StartedApp app;
    std::optional<std::optional<int>> outcome;
    auto open = [](VaultHomeState* state, std::optional<std::optional<int>>* outcome) -> QCoro::Task<> {
        *outcome = co_await state->managedDialog([](QWidget* parent) { return new QDialog(parent); });
    };
    auto task = open(&app.state(), &outcome);
    ASSERT_EQ(app.state().openDialogs().size(), 1);
    EXPECT_FALSE(outcome.has_value()) << "nothing returns while the dialog is open";
    // Any number can serve as the result. The 7 differs from both Accepted (1) and Rejected (0),
    // so the value is seen to pass through unchanged.
    app.state().openDialogs().first()->done(7);
    settle();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, 7);
}

TEST(ManagedDialog, EscapeDismissesOnlyDismissibleDialogs)
{
    // Both rows run the same steps, so the flag alone explains the different outcome.
    for (const bool dismissible : {true, false}) {
        SCOPED_TRACE(dismissible);
        StartedApp app;
        std::optional<std::optional<int>> outcome;
        auto open = [](VaultHomeState* state, bool dismissible,
                       std::optional<std::optional<int>>* outcome) -> QCoro::Task<> {
            *outcome = co_await state->managedDialog([](QWidget* parent) { return new QDialog(parent); }, dismissible);
        };
        auto task = open(&app.state(), dismissible, &outcome);
        // value(0) returns null for an empty list, which the next line catches, where first()
        // would be undefined.
        QDialog* dialog = app.state().openDialogs().value(0);
        ASSERT_NE(dialog, nullptr);
        QTest::keyClick(dialog, Qt::Key_Escape);
        settle();
        // For the dialog that cannot be dismissed, the coroutine must still be waiting after
        // Escape.
        EXPECT_EQ(outcome.has_value(), dismissible);
        if (dismissible)
            EXPECT_FALSE(outcome->has_value()) << "dismissed, so no answer";
        else
            dialog->done(QDialog::Accepted);
        // The dialog left open was just closed by hand. This turn lets its coroutine finish while
        // the outcome it writes to through a pointer still exists.
        settle();
    }
}

}  // namespace
}  // namespace quorvane

#include "home_state_test.moc"
