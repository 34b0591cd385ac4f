// The main window driven with the keyboard alone: every Tab stop is a control that shows it has
// the focus, in reading order.
#include <QAbstractItemView>
#include <QApplication>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/vault_store.h"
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

}  // namespace
}  // namespace quorvane
