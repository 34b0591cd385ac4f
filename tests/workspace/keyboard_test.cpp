// The main window driven with the keyboard alone: every Tab stop is a control that shows it has
// the focus, and an entry of the side bar or an action of the record detail used with the keyboard
// leaves the focus where the user can go on from.
#include <QAbstractItemView>
#include <QApplication>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/core/vault_store.h"
#include "app/interface/secure_secret_widgets.h"
#include "tests/workspace/workspace_fixture.h"

namespace quorvane {
namespace {

using test::SampleWorkspace;
using test::settle;
using test::StartedApp;

void activate(QWidget& window)
{
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    settle();
}

QWidget* focus()
{
    return QApplication::focusWidget();
}

QString focusKey()
{
    return focus() ? focus()->objectName() : QStringLiteral("<nothing>");
}

void key(QWidget& window, int key, Qt::KeyboardModifiers modifiers = {})
{
    QTest::keyClick(focus() ? focus() : &window, Qt::Key(key), modifiers);
    settle();
}

// The Tab stops of the window from the one after `start` round to `start` again (at most `limit`).
QList<QWidget*> tabRound(QWidget& window, QWidget* start, int limit = 150)
{
    start->setFocus(Qt::TabFocusReason);
    QList<QWidget*> stops;
    for (int step = 0; step < limit; ++step) {
        key(window, Qt::Key_Tab);
        stops.append(focus());
        if (focus() == start)
            break;
    }
    return stops;
}

// A stop that shows nothing: a scroll area around controls, or the home screen itself. Item views
// are stops of their own: they paint the focus on their keyboard row.
QString invisibleStop(QWidget* stop)
{
    if (!stop)
        return QStringLiteral("nothing has the focus");
    if (qobject_cast<QAbstractScrollArea*>(stop) && !qobject_cast<QAbstractItemView*>(stop))
        return QStringLiteral("scroll area ") + stop->objectName();
    if (qobject_cast<VaultHome*>(stop))
        return QStringLiteral("the home screen");
    return {};
}

TEST(KeyboardTabStops, EveryStopOfTheWindowShowsTheFocus)
{
    SampleWorkspace workspace(1200, 800);
    activate(workspace.app.window);
    for (const QString page : {"workspace", "settings", "servers", "sync"}) {
        SCOPED_TRACE(page.toStdString());
        workspace.state().navigate(page);
        settle();
        QWidget* start = workspace.find(QStringLiteral("switch-appearance"));
        ASSERT_NE(start, nullptr);
        const QList<QWidget*> stops = tabRound(workspace.app.window, start);
        ASSERT_EQ(stops.last(), start) << "Tab comes round to where it started";
        QStringList keys;
        for (QWidget* stop : stops) {
            EXPECT_TRUE(invisibleStop(stop).isEmpty()) << invisibleStop(stop).toStdString();
            keys.append(stop ? stop->objectName() : QString());
        }
        EXPECT_TRUE(keys.contains(QStringLiteral("nav-personal-vault"))) << keys.join(' ').toStdString();
        EXPECT_TRUE(keys.contains(QStringLiteral("nav-security-settings"))) << keys.join(' ').toStdString();
    }
}

TEST(KeyboardTabStops, TheWelcomeFormHasNoStopAroundIt)
{
    StartedApp app(QStringList{});
    ASSERT_FALSE(app.store().unlocked());
    activate(app.window);
    QWidget* start = nullptr;
    for (QWidget* widget : app.home()->findChildren<QWidget*>())
        if (widget->isVisibleTo(app.home()) && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
            widget->isEnabled() && invisibleStop(widget).isEmpty()) {
            start = widget;
            break;
        }
    ASSERT_NE(start, nullptr);
    for (QWidget* stop : tabRound(app.window, start, 40))
        EXPECT_TRUE(invisibleStop(stop).isEmpty()) << invisibleStop(stop).toStdString();
}

// Within a page Tab follows the reading order: down the page, and from left to right in a row.
TEST(KeyboardTabStops, TabGoesDownEachPage)
{
    SampleWorkspace workspace(1200, 800);
    activate(workspace.app.window);
    for (const QString page : {"settings", "servers"}) {
        SCOPED_TRACE(page.toStdString());
        workspace.state().navigate(page);
        settle();
        auto* frame = workspace.find<QScrollArea>(QStringLiteral("page-frame"));
        ASSERT_NE(frame, nullptr);
        QWidget* content = frame->widget();
        const QList<QWidget*> stops = tabRound(workspace.app.window, workspace.find(QStringLiteral("lock-all-vaults")));
        QWidget* previous = nullptr;
        int inPage = 0;
        for (QWidget* stop : stops) {
            if (!stop || !content->isAncestorOf(stop))
                continue;
            ++inPage;
            if (previous) {
                const QRect before(previous->mapTo(content, QPoint()), previous->size());
                const QRect now(stop->mapTo(content, QPoint()), stop->size());
                const bool sameRow = now.top() < before.bottom() && before.top() < now.bottom();
                EXPECT_TRUE(sameRow ? now.left() > before.left() : now.top() > before.top())
                    << stop->objectName().toStdString() << " after " << previous->objectName().toStdString();
            }
            previous = stop;
        }
        EXPECT_GT(inPage, 1);
    }
}

// Enter on a side bar entry does what a click does and leaves the focus on the entry, also when
// the side bar or the whole body is drawn anew, so the next Tab or Enter goes on from there.
TEST(KeyboardSideBar, EnterKeepsTheFocusOnTheEntry)
{
    struct Case {
        const char* entry;
        const char* startPage;
        std::function<bool(const VaultHomeState&)> done;
    };
    const std::vector<Case> cases = {
        {"nav-favorites", "workspace", [](const VaultHomeState& s) { return s.listFilter == QLatin1String("favorites"); }},
        {"group-finance", "workspace", [](const VaultHomeState& s) { return s.groupId == QLatin1String("finance"); }},
        {"group-expander-production", "workspace",
         [](const VaultHomeState& s) { return s.expandedGroups.count(QStringLiteral("production")) == 0; }},
        {"nav-manage-servers", "workspace", [](const VaultHomeState& s) { return s.page == QLatin1String("servers"); }},
        {"nav-security-settings", "servers", [](const VaultHomeState& s) { return s.page == QLatin1String("settings"); }},
        {"nav-all-records", "settings", [](const VaultHomeState& s) { return s.page == QLatin1String("workspace"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        SampleWorkspace workspace(1200, 1000);
        activate(workspace.app.window);
        workspace.state().navigate(QString::fromLatin1(c.startPage));
        settle();
        QWidget* entry = workspace.find(QString::fromLatin1(c.entry));
        ASSERT_NE(entry, nullptr);
        entry->setFocus(Qt::TabFocusReason);
        key(workspace.app.window, Qt::Key_Return);
        EXPECT_TRUE(c.done(workspace.state()));
        EXPECT_EQ(focusKey(), QString::fromLatin1(c.entry));
        ASSERT_NE(focus(), entry) << "the entry was drawn anew";
        EXPECT_TRUE(focus()->isVisible());
    }
}

// In the compact layout an entry closes the navigation drawer: the focus goes back to the button
// that opens it.
TEST(KeyboardSideBar, EnterInTheDrawerGivesTheFocusToItsButton)
{
    SampleWorkspace workspace(600, 800);
    activate(workspace.app.window);
    ASSERT_TRUE(workspace.state().compactNavigation());
    QWidget* menu = workspace.find(QStringLiteral("open-navigation"));
    ASSERT_NE(menu, nullptr);
    menu->setFocus(Qt::TabFocusReason);
    key(workspace.app.window, Qt::Key_Return);
    ASSERT_TRUE(workspace.home()->drawerOpen());
    QWidget* entry = workspace.find(QStringLiteral("nav-sync-activity"));
    ASSERT_NE(entry, nullptr);
    entry->setFocus(Qt::TabFocusReason);
    key(workspace.app.window, Qt::Key_Return);
    EXPECT_FALSE(workspace.home()->drawerOpen());
    EXPECT_EQ(workspace.state().page, QStringLiteral("sync"));
    EXPECT_EQ(focusKey(), QStringLiteral("open-navigation"));
}

TEST(KeyboardSideBar, EscapeClosesTheDrawerAndLeavesTheFocusOnItsButton)
{
    SampleWorkspace workspace(600, 800);
    activate(workspace.app.window);
    QWidget* menu = workspace.find(QStringLiteral("open-navigation"));
    ASSERT_NE(menu, nullptr);
    // From the button that opened it, and from an entry inside it.
    for (const char* from : {"open-navigation", "nav-sync-activity"}) {
        SCOPED_TRACE(from);
        menu->setFocus(Qt::TabFocusReason);
        key(workspace.app.window, Qt::Key_Return);
        ASSERT_TRUE(workspace.home()->drawerOpen());
        QWidget* focused = workspace.find(QString::fromLatin1(from));
        ASSERT_NE(focused, nullptr);
        focused->setFocus(Qt::TabFocusReason);
        key(workspace.app.window, Qt::Key_Escape);
        EXPECT_FALSE(workspace.home()->drawerOpen());
        EXPECT_EQ(focusKey(), QStringLiteral("open-navigation"));
        EXPECT_EQ(workspace.state().page, QStringLiteral("workspace")) << "nothing was chosen";
    }
}

// The actions of the record detail used with the keyboard: each leaves the focus on its own control,
// in the redrawn detail too (the star redraws the record, a save redraws it after the editor
// closed, a deletion draws the next record).
TEST(KeyboardRecordDetail, ActionsLeaveTheFocusOnTheirControl)
{
    struct Case {
        const char* name;
        QString control;
        std::function<void(SampleWorkspace&)> act;
        std::function<bool(SampleWorkspace&)> done;
    };
    const QString shown = QStringLiteral("cloud-root");
    auto record = [](SampleWorkspace& workspace, const QString& id) -> const VaultRecord* {
        for (const VaultRecord& candidate : workspace.store().records)
            if (candidate.id == id)
                return &candidate;
        return nullptr;
    };
    const bool favourite = [&] {
        SampleWorkspace workspace;
        return record(workspace, shown)->favorite;
    }();
    const std::vector<Case> cases = {
        {"favourite", QStringLiteral("toggle-favorite"),
         [](SampleWorkspace& workspace) { key(workspace.app.window, Qt::Key_Return); },
         [&](SampleWorkspace& workspace) { return record(workspace, shown)->favorite != favourite; }},
        {"copy", QStringLiteral("secret-value-copy"),
         [](SampleWorkspace& workspace) { key(workspace.app.window, Qt::Key_Return); },
         [](SampleWorkspace& workspace) {
             return !workspace.app.channel().calls.empty() &&
                    workspace.app.channel().calls.back().method == QStringLiteral("secureClipboard");
         }},
        {"save", QStringLiteral("edit-record"),
         [](SampleWorkspace& workspace) {
             key(workspace.app.window, Qt::Key_Return);
             ASSERT_EQ(focusKey(), QStringLiteral("record-title"));
             key(workspace.app.window, Qt::Key_End);
             QTest::keyClicks(focus(), QStringLiteral(" (old)"));
             workspace.dialog()->findChild<QWidget*>(QStringLiteral("save-record"))->setFocus(Qt::TabFocusReason);
             key(workspace.app.window, Qt::Key_Return);
         },
         [&](SampleWorkspace& workspace) { return record(workspace, shown)->title.endsWith(QStringLiteral(" (old)")); }},
        {"delete", QStringLiteral("delete-record"),
         [](SampleWorkspace& workspace) {
             key(workspace.app.window, Qt::Key_Return);
             ASSERT_EQ(focusKey(), QStringLiteral("ask-confirm"));
             key(workspace.app.window, Qt::Key_Return);
         },
         [&](SampleWorkspace& workspace) { return record(workspace, shown) == nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleWorkspace workspace;
        activate(workspace.app.window);
        ASSERT_EQ(workspace.state().record()->id, shown);
        QWidget* control = nullptr;
        if (c.control == QLatin1String("secret-value-copy")) {
            for (SecretValue* value : workspace.home()->findChildren<SecretValue*>())
                if (value->isVisibleTo(workspace.home()) && value->concealed())
                    control = value->copyButton();
        } else {
            control = workspace.find(c.control);
        }
        ASSERT_NE(control, nullptr);
        control->setFocus(Qt::TabFocusReason);
        workspace.app.channel().calls.clear();
        c.act(workspace);
        settle();
        EXPECT_TRUE(workspace.state().openDialogs().isEmpty());
        EXPECT_TRUE(c.done(workspace));
        EXPECT_EQ(focusKey(), c.control);
        ASSERT_NE(focus(), nullptr);
        EXPECT_TRUE(focus()->isVisible());
    }
}

// The last record the search shows, deleted with the keyboard: the detail gives way to the empty
// pane, whose "New record" takes the focus instead of the top of the window.
TEST(KeyboardRecordDetail, DeletingTheLastShownRecordLeavesTheFocusOnNewRecord)
{
    SampleWorkspace workspace;
    activate(workspace.app.window);
    const VaultRecord shown = *workspace.state().record();
    workspace.find(QStringLiteral("search-records"))->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(focus(), shown.title);
    settle();
    ASSERT_EQ(workspace.state().visibleRecords().size(), 1);
    workspace.find(QStringLiteral("delete-record"))->setFocus(Qt::TabFocusReason);
    key(workspace.app.window, Qt::Key_Return);
    ASSERT_EQ(focusKey(), QStringLiteral("ask-confirm"));
    key(workspace.app.window, Qt::Key_Return);
    settle();
    EXPECT_TRUE(workspace.state().visibleRecords().isEmpty());
    EXPECT_EQ(focusKey(), QStringLiteral("empty-new-record"));
    ASSERT_NE(focus(), nullptr);
    EXPECT_TRUE(focus()->isVisible());
}

}  // namespace
}  // namespace quorvane
