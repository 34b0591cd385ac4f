// Dialogs as a keyboard and mouse user meets them: inside the one window over a barrier, the first
// input focused, Tab kept inside, Enter running the emphasised action, and a click on the barrier
// and Escape each answered by the dialog's own rule.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/vault_store.h"
#include "app/interface/dialog_overlay.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/dialogs/personal_hosting_dialogs.h"
#include "app/interface/dialogs/recovery_kit.h"
#include "app/interface/editor/record_editor.h"
#include "tests/workspace/workspace_fixture.h"

namespace quorvane {
namespace {

using test::SampleWorkspace;
using test::settle;

// Opens one dialog over the sample workspace; the task completes when the dialog has closed.
using Opener = std::function<QCoro::Task<>(VaultHomeState&)>;

// An Opener must return a task without a value, while the ask ends with an answer. Awaiting it
// here drops the answer, so this task is ready once the question has been answered or dismissed.
QCoro::Task<> openAsk(VaultHomeState& state)
{
    co_await Dialogs::ask(state, QStringLiteral("Remove?"), QStringLiteral("Body"));
}
// Drops the picked type in the same way; the test that cares which type was picked calls
// pickRecordType itself.
QCoro::Task<> openPicker(VaultHomeState& state)
{
    co_await TypedRecords::pickRecordType(state);
}
QCoro::Task<> openRecordEditor(VaultHomeState& state)
{
    co_await TypedRecords::editRecord(state, state.record());
}

struct DialogCase {
    const char* name;
    Opener open;
    // The outcome expected of both a barrier click and Escape: true means each closes the dialog,
    // false means neither does.
    bool dismissible;
    QString firstFocus;  // element key of the widget that has the focus when the dialog opens
};

const std::vector<DialogCase>& dialogCases()
{
    // Built on the first call and then shared, so the loops over it can hold references to its
    // entries.
    static const std::vector<DialogCase> cases = {
        {"confirmation", &openAsk, true, QStringLiteral("ask-confirm")},
        {"group editor", [](VaultHomeState& s) { return Dialogs::editGroup(s); }, true, QStringLiteral("group-name")},
        {"record type picker", &openPicker, true, QStringLiteral("search-record-types")},
        {"add server", [](VaultHomeState& s) { return Dialogs::addServer(s); }, true, QStringLiteral("server-address")},
        {"record editor", &openRecordEditor, false, QStringLiteral("record-title")},
        {"personal hosting", [](VaultHomeState& s) { return PersonalHostingPages::configurePersonalHosting(s); }, true,
         QStringLiteral("personal-hosting-mode")},
        {"recovery kit", [](VaultHomeState& s) { return Dialogs::recoveryKit(s, QStringLiteral("ABCD-EFGH-IJKL")); },
         false, QString()},
    };
    return cases;
}

// Owns a sample workspace and the one dialog opened over it. A test constructs it with an opener,
// drives it through key() or clicks on barrier(), and reads the outcome from closed() and the
// workspace.
class OpenDialog {
public:
    explicit OpenDialog(const Opener& open)
    {
        // The window is made active before the dialog opens, because the tests depend on where the
        // focus lands. activateWindow() is a request to the window system; setActiveWindow() tells
        // Qt directly.
        workspace.app.window.activateWindow();
        QApplication::setActiveWindow(&workspace.app.window);
        settle();
        task.emplace(open(workspace.state()));
        settle();
    }
    ~OpenDialog()
    {
        // Whatever a case left open closes with the lock, so the task ends before the window.
        workspace.state().closeAboveHome();
        // The members are still alive in the destructor's body, so a coroutine resumed by the
        // closing dialog can finish while the state it refers to exists.
        settle();
    }

    QDialog* dialog() const { return workspace.dialog(); }
    // The barrier is found as the dialog's parent. The result is null when no dialog is open or
    // when its parent is some other widget, so a non-null result also shows that the dialog sits
    // in an overlay.
    DialogOverlay* barrier() const
    {
        QDialog* shown = dialog();
        return shown ? qobject_cast<DialogOverlay*>(shown->parentWidget()) : nullptr;
    }
    // Asks the window for its own focus widget, not the application for its current one, so the
    // answer does not depend on the window being active.
    QWidget* focus() const { return workspace.app.window.focusWidget(); }
    bool closed() const { return task && task->isReady(); }
    void key(int key, Qt::KeyboardModifiers modifiers = {})
    {
        // The target is looked up anew for each key, so repeated Tabs follow the focus as it
        // moves. Without a focused widget the key goes to the dialog; one of the two must exist.
        QWidget* target = focus() ? focus() : dialog();
        QTest::keyClick(target, Qt::Key(key), modifiers);
        settle();
    }

    // Declared before the task, and so destroyed after it: the coroutine holds a reference to this
    // workspace's state.
    SampleWorkspace workspace;
    std::optional<QCoro::Task<>> task;
};

TEST(DialogsInsideTheWindow, EachDialogIsAChildOfTheOneWindowAndTakesTheFocus)
{
    for (const DialogCase& c : dialogCases()) {
        SCOPED_TRACE(c.name);
        OpenDialog open(c.open);
        QDialog* dialog = open.dialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_FALSE(dialog->isWindow());
        EXPECT_EQ(dialog->window(), &open.workspace.app.window);
        // A dialog shown as a window of its own would appear here as a second visible entry;
        // hidden top-level widgets are left out.
        QWidgetList windows;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible())
                windows.append(top);
        EXPECT_EQ(windows, QWidgetList{&open.workspace.app.window}) << "no second top-level window";
        ASSERT_NE(open.barrier(), nullptr);
        EXPECT_EQ(open.barrier()->geometry(), open.workspace.home()->rect()) << "the barrier covers the home screen";
        // The dialog's geometry is relative to the barrier and the barrier's to its own parent.
        // They can be compared because the check above has the barrier start at (0, 0).
        EXPECT_TRUE(open.barrier()->geometry().contains(dialog->geometry()));
        ASSERT_NE(open.focus(), nullptr);
        // isAncestorOf() is false for the widget itself, so focus on the dialog as such needs the
        // second test.
        EXPECT_TRUE(dialog->isAncestorOf(open.focus()) || open.focus() == dialog);
        // The recovery kit names no first widget; for it, focus anywhere in the dialog is enough.
        if (!c.firstFocus.isEmpty()) {
            EXPECT_EQ(open.focus()->objectName(), c.firstFocus);
        }
    }
}

TEST(DialogsInsideTheWindow, BarrierClickAndEscapeCloseOnlyWhatMayBeDismissed)
{
    const std::vector<std::pair<const char*, std::function<void(OpenDialog&)>>> ways = {
        {"click on the barrier",
         [](OpenDialog& open) {
             // Four pixels from the left edge at half height, a point beside the dialog and not on
             // it.
             QTest::mouseClick(open.barrier(), Qt::LeftButton, {}, QPoint(4, open.barrier()->height() / 2));
             settle();
         }},
        {"Escape", [](OpenDialog& open) { open.key(Qt::Key_Escape); }},
    };
    for (const DialogCase& c : dialogCases())
        for (const auto& [way, dismiss] : ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + way);
            // Each pairing gets a fresh workspace, since the first way may already have closed the
            // dialog: seven dialogs and two ways make fourteen openings.
            OpenDialog open(c.open);
            QDialog* dialog = open.dialog();
            ASSERT_NE(dialog, nullptr);
            dismiss(open);
            // Compared with the flag and not just expected true, so a dialog that must stay open
            // fails here if it closes.
            EXPECT_EQ(open.closed(), c.dismissible);
            EXPECT_EQ(open.workspace.state().openDialogs().isEmpty(), c.dismissible);
        }
}

TEST(DialogsInsideTheWindow, AClickInsideTheDialogNeverDismissesIt)
{
    // The confirmation is one of the dismissible dialogs; with one that ignores barrier clicks
    // this test would pass whatever happened.
    OpenDialog open(&openAsk);
    QDialog* dialog = open.dialog();
    ASSERT_NE(dialog, nullptr);
    // Near the top edge, halfway across. Qt passes a mouse event that a widget ignores on to its
    // parent, which here is the barrier.
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(dialog->width() / 2, 6));
    settle();
    EXPECT_FALSE(open.closed());
}

// The record editor stays open on a click beside it; the keyboard stays where it was, so what is
// typed next lands in the same field.
TEST(DialogsInsideTheWindow, AClickOnTheBarrierKeepsTheFocusOnTheFieldItWasIn)
{
    OpenDialog open(&openRecordEditor);
    QDialog* dialog = open.dialog();
    ASSERT_NE(dialog, nullptr);
    // The title, focused when the editor opened, then another input the user clicked into.
    QLineEdit* other = nullptr;
    // Without a break the last match wins; any visible, editable input other than the title will
    // do.
    for (QLineEdit* input : dialog->findChildren<QLineEdit*>())
        if (input->isVisible() && input->isEnabled() && !input->isReadOnly() &&
            input->objectName() != QLatin1String("record-title"))
            other = input;
    ASSERT_NE(other, nullptr);
    // The order matters: the first round relies on the title still having its focus from the
    // opening, and the second moves it by a click.
    for (const bool clickedInto : {false, true}) {
        SCOPED_TRACE(clickedInto ? "another input" : "the title");
        if (clickedInto) {
            QTest::mouseClick(other, Qt::LeftButton, {}, QPoint(8, other->height() / 2));
            settle();
        }
        auto* field = qobject_cast<QLineEdit*>(open.focus());
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field, clickedInto ? other : dialog->findChild<QLineEdit*>(QStringLiteral("record-title")));
        // Puts the cursor at the end and drops any selection; otherwise the typed x could replace
        // selected text or land in the middle, and the comparison below would fail.
        field->end(false);
        const QString before = field->text();
        QTest::mouseClick(open.barrier(), Qt::LeftButton, {}, QPoint(4, open.barrier()->height() / 2));
        settle();
        EXPECT_FALSE(open.closed());
        EXPECT_EQ(open.focus(), field);
        open.key(Qt::Key_X);
        EXPECT_EQ(field->text(), before + QStringLiteral("x"));
    }
}

TEST(DialogsInsideTheWindow, TheAnswerOfAConfirmationByBarrierIsNo)
{
    // Uses the workspace directly, because OpenDialog holds a task without a value and the answer
    // is what counts here.
    SampleWorkspace workspace;
    auto asked = Dialogs::ask(workspace.state(), QStringLiteral("Remove?"), QStringLiteral("Body"));
    settle();
    auto* barrier = qobject_cast<DialogOverlay*>(workspace.dialog()->parentWidget());
    ASSERT_NE(barrier, nullptr);
    QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(4, 4));
    settle();
    // Must come before waitFor(), which runs an event loop until the task ends: a question still
    // open would hang the test instead of failing it.
    ASSERT_TRUE(asked.isReady());
    EXPECT_FALSE(QCoro::waitFor(std::move(asked)));
}

TEST(DialogKeyboard, EnterInCreateGroupCreatesTheGroup)
{
    OpenDialog open([](VaultHomeState& s) { return Dialogs::editGroup(s); });
    ASSERT_NE(open.dialog(), nullptr);
    ASSERT_EQ(open.focus()->objectName(), QStringLiteral("group-name"));
    QTest::keyClicks(open.focus(), QStringLiteral("Payroll"));
    open.key(Qt::Key_Return);
    EXPECT_TRUE(open.closed()) << "saved, not cancelled";
    // A cancelled dialog is closed as well, so the stored group and the toast are what tell saving
    // from cancelling.
    bool saved = false;
    for (const VaultGroup& group : open.workspace.store().groups)
        saved = saved || group.name == QStringLiteral("Payroll");
    EXPECT_TRUE(saved);
    EXPECT_EQ(open.workspace.state().currentToast(), QStringLiteral("Group saved locally"));
}

TEST(DialogKeyboard, EnterOnAFocusedCancelCancels)
{
    OpenDialog open([](VaultHomeState& s) { return Dialogs::editGroup(s); });
    // The name is typed first so that an Enter that saved by mistake would leave a Payroll group
    // for the loop below to find.
    QTest::keyClicks(open.focus(), QStringLiteral("Payroll"));
    open.dialog()->findChild<QPushButton*>(QStringLiteral("group-cancel"))->setFocus(Qt::TabFocusReason);
    open.key(Qt::Key_Return);
    EXPECT_TRUE(open.closed());
    for (const VaultGroup& group : open.workspace.store().groups)
        EXPECT_NE(group.name, QStringLiteral("Payroll"));
}

TEST(DialogKeyboard, EnterInTheRecordTypePickerPicksTheHighlightedType)
{
    // One run of the picker: the text is typed first, then the Down presses, then the Up presses,
    // then Enter. The last field is the type id the task must return.
    struct Case {
        const char* name;
        QString typed;
        int downs;
        int ups;
        QString picked;
    };
    // The highlight starts on the first match. With no search, two Downs reach the third type and
    // one Up wraps to the last; after "credential", one Down picks the second match.
    const Case cases[] = {
        {"first of all", QString(), 0, 0, QStringLiteral("website")},
        {"first match of the search", QStringLiteral("note"), 0, 0, QStringLiteral("secure_note")},
        {"moved down twice", QString(), 2, 0, QStringLiteral("recovery_key")},
        {"up from the first wraps to the last", QString(), 0, 1, QStringLiteral("custom")},
        {"down within the matches", QStringLiteral("credential"), 1, 0, QStringLiteral("database")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleWorkspace workspace;
        workspace.app.window.activateWindow();
        QApplication::setActiveWindow(&workspace.app.window);
        auto picked = TypedRecords::pickRecordType(workspace.state());
        settle();
        // Every key below goes to this search field, so the arrows must move the highlight in the
        // list while the focus stays here.
        QWidget* search = workspace.app.window.focusWidget();
        ASSERT_NE(search, nullptr);
        ASSERT_EQ(search->objectName(), QStringLiteral("search-record-types"));
        QTest::keyClicks(search, c.typed);
        for (int i = 0; i < c.downs; ++i)
            QTest::keyClick(search, Qt::Key_Down);
        for (int i = 0; i < c.ups; ++i)
            QTest::keyClick(search, Qt::Key_Up);
        QTest::keyClick(search, Qt::Key_Return);
        settle();
        ASSERT_TRUE(picked.isReady());
        // A picker that was cancelled gives an empty optional, which differs from each expected
        // value.
        EXPECT_EQ(QCoro::waitFor(std::move(picked)), std::optional<QString>(c.picked));
    }
}

TEST(DialogKeyboard, TabStaysInsideTheDialogInReadingOrder)
{
    OpenDialog open([](VaultHomeState& s) { return Dialogs::editGroup(s); });
    // Starts with the field focused on opening. Six Tabs add six names, so the seventh entry is
    // group-name again and shows that the order wraps.
    QStringList visited{open.focus()->objectName()};
    for (int step = 0; step < 6; ++step) {
        open.key(Qt::Key_Tab);
        ASSERT_TRUE(open.dialog()->isAncestorOf(open.focus())) << "focus left the dialog at step " << step;
        visited.append(open.focus()->objectName());
    }
    EXPECT_EQ(visited, (QStringList{"group-name", "group-description", "parent-group", "restricted-access",
                                    "group-cancel", "save-group", "group-name"}));
    // The focus is back on the first field by now, so one step backwards must wrap to the last
    // button.
    open.key(Qt::Key_Backtab);
    EXPECT_EQ(open.focus()->objectName(), QStringLiteral("save-group"));
}

// A long form scrolls while Tab goes down it; Tab still reads it as laid out: from the last button
// round to the header's close button, the type and the title, never onto the scrolling area itself.
TEST(DialogKeyboard, TabReadsAScrolledFormAsLaidOut)
{
    OpenDialog open(&openRecordEditor);
    ASSERT_EQ(open.focus()->objectName(), QStringLiteral("record-title"));
    QStringList visited;
    // The limit ends the walk if Tab never gets back to the title; the comparison of the last five
    // names then fails.
    for (int step = 0; step < 80; ++step) {
        open.key(Qt::Key_Tab);
        ASSERT_TRUE(open.dialog()->isAncestorOf(open.focus())) << "focus left the dialog at step " << step;
        EXPECT_EQ(qobject_cast<QScrollArea*>(open.focus()), nullptr) << open.focus()->objectName().toStdString();
        visited.append(open.focus()->objectName());
        if (visited.last() == QLatin1String("record-title"))
            break;
    }
    // Guards the mid() below, which needs five entries, and asks for at least one stop before
    // them.
    ASSERT_GE(visited.size(), 6);
    EXPECT_EQ(visited.mid(visited.size() - 5),
              (QStringList{"cancel-record", "save-record", "close-record-editor", "change-type", "record-title"}))
        << visited.join(' ').toStdString();
    // Exactly one visit: zero would mean that Tab skips the notes, two that it goes round part of
    // the form again.
    EXPECT_EQ(visited.count(QStringLiteral("record-notes")), 1);
}

TEST(DialogKeyboard, TheHomeScreenUnderTheBarrierTakesNoShortcut)
{
    OpenDialog open([](VaultHomeState& s) { return Dialogs::editGroup(s); });
    open.key(Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(open.dialog()->isAncestorOf(open.focus())) << "Ctrl+K leaves the focus in the dialog";
    // The group editor itself is the one dialog counted below; a second entry would mean the
    // shortcut got through to the home screen.
    open.key(Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(open.workspace.state().openDialogs().size(), 1) << "Ctrl+N opens nothing over the dialog";
}

TEST(DialogFrame, GrowsWithItsContentSoAnErrorIsNeverHidden)
{
    OpenDialog open([](VaultHomeState& s) { return Dialogs::addServer(s); });
    QDialog* dialog = open.dialog();
    ASSERT_NE(dialog, nullptr);
    // Taken before the failed save, as the height to compare with once the notice is there.
    const int before = dialog->height();
    auto* address = dialog->findChild<QLineEdit*>(QStringLiteral("server-address"));
    EXPECT_GE(address->width(), 440) << "the address takes the dialog's width";
    // An address with plain http, which the dialog is expected to answer with its error notice and
    // not by closing.
    address->setText(QStringLiteral("http://plain.example.com"));
    dialog->findChild<QPushButton*>(QStringLiteral("save-connection"))->click();
    settle();
    auto* error = dialog->findChild<QWidget*>(QStringLiteral("add-server-error"));
    ASSERT_NE(error, nullptr);
    EXPECT_GT(dialog->height(), before);
    auto* scroll = dialog->findChild<QAbstractScrollArea*>(QStringLiteral("dialog-scroll"));
    ASSERT_NE(scroll, nullptr);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << "room enough in the window: no scroll bar";
    // The notice's rectangle in the viewport's coordinates. Containment of the whole rectangle
    // fails even if just its last row of pixels is cut off.
    const QRect shown = QRect(error->mapTo(scroll->viewport(), QPoint(0, 0)), error->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(shown)) << "the whole notice is in view";
}

}  // namespace
}  // namespace quorvane
