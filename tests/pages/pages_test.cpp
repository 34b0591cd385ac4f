// The page frame, the page heading, the sync page and the devices page over a started
// application with the sample vault (or a real identity where the page differs for one).
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/interface/design.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/pages/page_hooks.h"
#include "app/interface/pages/sync_page.h"
#include "tests/pages/page_fixture.h"

namespace quorvane {
namespace {

using test::byKey;
using test::openPage;
using test::settle;
using test::showsText;
using test::StartedApp;

// Searches the whole subtree of the frame by object name. A page without a title label gives an
// empty string, so a comparison fails with readable text instead of a null access. The frame
// itself must not be null, which the caller asserts first.
QString pageTitle(const QWidget* frame)
{
    const auto* title = frame->findChild<QLabel*>(QStringLiteral("page-title"));
    return title ? title->text() : QString();
}

TEST(PageFrame, EachPageNameShowsItsPageAndUnknownNamesShowSettings)
{
    struct Case {
        const char* page;
        QString title;
    };
    // The last two rows are the fallback: a name that no page has and the empty name both expect
    // the same title as "settings" in the first row.
    const Case cases[] = {
        {"settings", QStringLiteral("Security & settings")},
        {"sync", QStringLiteral("Synchronization & activity")},
        {"devices", QStringLiteral("Devices & sessions")},
        {"no-such-page", QStringLiteral("Security & settings")},
        {"", QStringLiteral("Security & settings")},
    };
    // One application serves all rows, so each row starts from the page the row before it left
    // open. The "no-such-page" row therefore has to leave the devices page to pass.
    StartedApp app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        QWidget* frame = openPage(app, QString::fromUtf8(c.page));
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(pageTitle(frame), c.title);
        // Checked for each row, the fallbacks included, because the address belongs to the frame
        // and not to one page.
        EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("page-address"))->text(), app.state().serverUrl());
    }
}

// The notices of the personal pages describe the program as it is: organizations sync, and are
// administered, through their own servers; nothing is said to be missing from this build.
TEST(PageFrame, PersonalPagesSayWhereOrganizationsAreHandled)
{
    struct Case {
        const char* page;
        const char* key;
        QString notice;
    };
    // The notices are compared whole, so a change of wording, or of a space where a literal is
    // split over lines, has to be made here as well.
    const Case cases[] = {
        {"sync", "sync-notice", QStringLiteral("Personal vaults sync with the configured HTTPS server while unlocked. Connect below to "
                                "enable sync and review conflicts. Organizations sync through their own server "
                                "connections on the Servers page.")},
        {"org", "member-notice", QStringLiteral("Organization membership, external-sharing policies, and administration are controlled "
                               "by each organization's server, in that organization's workspace.")},
    };
    StartedApp app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        QWidget* frame = openPage(app, QString::fromUtf8(c.page));
        ASSERT_NE(frame, nullptr);
        const auto* notice = frame->findChild<Notice*>(QString::fromUtf8(c.key));
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->message(), c.notice);
    }
}

TEST(PageFrame, GroupAndOverviewGoToTheOrganizationAccessPageOutsideThePersonalVault)
{
    // A copy, not a reference: the hooks are shared by the whole process and the next lines
    // overwrite them, so the old set has to be kept apart to be put back at the end.
    PageHooks saved = pageHooks();
    // Each replacement returns a label with a text of its own, so the text found in the frame
    // tells which hook filled the page.
    pageHooks().groupPage = [](VaultHomeState&) { return new QLabel(QStringLiteral("group page")); };
    pageHooks().overviewPage = [](VaultHomeState&) { return new QLabel(QStringLiteral("overview page")); };
    pageHooks().organizationWorkspace = [](VaultHomeState&) { return new QLabel(QStringLiteral("organization access")); };

    // The empty argument list starts without the sample vault, so an identity has to be created
    // before a page can be opened.
    StartedApp app(QStringList{});
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    struct Case {
        const char* workspace;
        const char* page;
        QString shown;
    };
    // Four rows but three texts: in the "local" workspace the two page names reach different
    // hooks, while under a server address both end at organizationWorkspace.
    const Case cases[] = {
        {"local", "group", QStringLiteral("group page")},
        {"local", "org", QStringLiteral("overview page")},
        {"https://org.example/acme", "group", QStringLiteral("organization access")},
        {"https://org.example/acme", "org", QStringLiteral("organization access")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.workspace) + " " + c.page);
        app.state().workspace = QString::fromUtf8(c.workspace);
        QWidget* frame = openPage(app, QString::fromUtf8(c.page));
        EXPECT_TRUE(showsText(frame, c.shown));
    }
    // The loop above uses only EXPECT checks, which do not return, so this line is reached even
    // when a row fails. An ASSERT there would leave the replaced hooks in place for later tests.
    pageHooks() = saved;
}

// Every store change rebuilds the page (a sync pass every 30 seconds makes two). A keyboard user
// stays on the control they were on: a kept field keeps the focus, and a control made anew takes
// it from its predecessor of the same key, instead of the focus falling out of the page.
TEST(PageFrame, KeyboardFocusStaysOnItsControlWhenThePageIsRebuilt)
{
    struct Case {
        const char* page;
        const char* key;
        bool space;  // pressed on the control, whose own change rebuilds the page
    };
    // In the first two rows only the refresh below rebuilds the page. In the third the key press
    // does so too, and the focus has to survive both.
    const Case cases[] = {
        {"sync", "back-up", false},
        {"settings", "local-display-name", false},
        {"settings", "suggest-public-server", true},
    };
    StartedApp app(QStringList{});
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    // hasFocus() and focusWidget() depend on an active window. Without these three lines
    // setFocus() would only be remembered for later and the check inside the loop would fail.
    app.window.show();
    app.window.activateWindow();
    QApplication::setActiveWindow(&app.window);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QWidget* frame = openPage(app, QString::fromUtf8(c.page));
        ASSERT_NE(frame, nullptr);
        QWidget* control = frame->findChild<QWidget*>(QString::fromUtf8(c.key));
        ASSERT_NE(control, nullptr);
        control->setFocus(Qt::TabFocusReason);
        // Makes sure the focus was on the control to begin with; otherwise the comparison after
        // the refresh would say nothing about the rebuild.
        ASSERT_TRUE(control->hasFocus());
        if (c.space)
            QTest::keyClick(control, Qt::Key_Space);
        app.store().refresh();
        test::waitUntil([&app] { return !app.state().busy; });
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        // Compares the key and not the pointer, since the rebuild may have made a new widget. For
        // the same reason control must not be used after the refresh.
        EXPECT_EQ(focused->objectName().toStdString(), c.key);
        // The frame pointer from before the refresh is used on purpose: the frame outlives a
        // rebuild, and only its content is made anew.
        EXPECT_TRUE(frame->isAncestorOf(focused));
    }

    // A control that is disabled for a while (as "Sync now" is during a pass) gets the focus back
    // once it is enabled again, as long as the keyboard has not gone elsewhere meanwhile.
    PageHooks saved = pageHooks();
    QWidget* frame = openPage(app, QStringLiteral("sync"));
    byKey(frame, QStringLiteral("back-up"))->setFocus(Qt::TabFocusReason);
    // Without an export hook the rebuilt page disables the button. That gives the test a way to
    // switch one control off and on again without running a sync pass.
    pageHooks().exportBackup = nullptr;
    app.store().refresh();
    settle();
    EXPECT_FALSE(byKey(frame, QStringLiteral("back-up"))->isEnabled());
    EXPECT_TRUE(frame->hasFocus()) << "the focus waits in the page";
    // Serves two ends: the next rebuild enables the button again, and the hooks are left as the
    // test found them.
    pageHooks() = saved;
    app.store().refresh();
    settle();
    EXPECT_TRUE(byKey(frame, QStringLiteral("back-up"))->hasFocus());
}

TEST(Heading, ActionBesideTheTitleFromSevenHundredSixtyPixelsAndBelowItUnder)
{
    // The two sides of the limit: 760 is the first width with the action beside the title, 759 the
    // last with it below.
    for (int width : {759, 760}) {
        SCOPED_TRACE(width);
        StartedApp app;
        // Lifts the window's own minimum, which could otherwise keep it from becoming as narrow as
        // the case asks.
        app.window.setMinimumSize(0, 0);
        app.window.resize(width, 700);
        settle();
        auto* action = new QPushButton(QStringLiteral("Act"));
        QWidget* heading = Pages::heading(app.state(), QStringLiteral("Title"), QStringLiteral("Subtitle"), action);
        // The heading gets 719 or 720 pixels, 40 fewer than the window. The widths in the loop are
        // those of the window, which is why it is resized before the heading is built.
        heading->resize(width - 40, heading->sizeHint().height());
        heading->show();
        settle();
        const QLabel* title = heading->findChild<QLabel*>(QStringLiteral("page-title"));
        const QPoint titleAt = title->mapTo(heading, QPoint(0, 0));
        const QPoint actionAt = action->mapTo(heading, QPoint(0, 0));
        if (width == 760) {
            // Measured from the middle of the title label: with a label 400 pixels wide starting
            // at 0, the action has to start beyond 200. The label's box may thus be wider than its
            // text without failing the check.
            EXPECT_GT(actionAt.x(), titleAt.x() + title->width() / 2) << "beside the title";
            EXPECT_LT(actionAt.y(), heading->height() / 2 + action->height());
        } else {
            EXPECT_EQ(actionAt.x(), titleAt.x()) << "aligned to the start edge";
            // Maps the point just under the title label, so the action has to start lower than the
            // label ends, not merely lower than it starts.
            EXPECT_GT(actionAt.y(), title->mapTo(heading, QPoint(0, title->height())).y()) << "below the title block";
        }
        // The heading was built outside any page, so the test deletes it, and does so while the
        // application whose state it was given still exists. The action goes with it, being its
        // descendant, as mapTo() above already requires.
        delete heading;
    }
}

TEST(SyncPage, SampleVaultIsInMemoryAndCannotBeBackedUp)
{
    PageHooks saved = pageHooks();
    int exports = 0;
    // The co_return makes the lambda a coroutine, as the hook's type demands. It never suspends,
    // so its capture, which lives in the lambda and not in the coroutine, is used only during the
    // call.
    pageHooks().exportBackup = [&exports](VaultHomeState&) -> QCoro::Task<> {
        ++exports;
        co_return;
    };
    {
        // The block ends this application before the next one starts. The export hook is installed
        // for both, so the disabled button here is due to the sample vault and not to a lack of a
        // hook.
        StartedApp app;
        QWidget* frame = openPage(app, QStringLiteral("sync"));
        EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("local-vault-title"))->text(), QStringLiteral("Sample vault in memory"));
        EXPECT_TRUE(showsText(frame, QStringLiteral("Changes are discarded when you exit the sample vault.")));
        EXPECT_FALSE(byKey(frame, QStringLiteral("back-up"))->isEnabled());
    }
    {
        StartedApp app(QStringList{});
        test::createIdentity(app, QStringLiteral("correct horse battery"));
        QWidget* frame = openPage(app, QStringLiteral("sync"));
        EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("local-vault-title"))->text(), QStringLiteral("Local vault available"));
        QAbstractButton* backUp = byKey(frame, QStringLiteral("back-up"));
        // click() does nothing on a disabled button, so this is settled first; otherwise a count
        // of zero could not be told from a click that failed to reach the hook.
        ASSERT_TRUE(backUp->isEnabled());
        backUp->click();
        settle();
        EXPECT_EQ(exports, 1);
    }
    // The hook refers to the local counter, so it has to be taken out before the function ends.
    pageHooks() = saved;
}

TEST(SyncPage, ListsTheThirtyNewestActivityEntriesOrSaysThereAreNone)
{
    StartedApp app;
    // Emptied before the page is built, so the text for an empty list is expected whatever entries
    // the application started with.
    app.store().activity.clear();
    QWidget* frame = openPage(app, QStringLiteral("sync"));
    EXPECT_TRUE(showsText(frame, QStringLiteral("No local activity yet.")));
    EXPECT_TRUE(frame->findChildren<QWidget*>(QStringLiteral("activity-entry")).isEmpty());

    // 100 entries, newest first, on consecutive days counted back from 2026-04-10.
    QList<JsonObject> entries;
    // The record number falls as the age grows: age 0 is record 100 on 2026-04-10, and age 29, the
    // thirtieth entry, is record 71 on 2026-03-12. A list cut at the wrong end or one entry off
    // shows up in both number and date.
    for (int age = 0; age < 100; ++age) {
        const QDate day = QDate(2026, 4, 10).addDays(-age);
        entries.append(JsonObject{{QStringLiteral("message"), QStringLiteral("Saved record %1").arg(100 - age)},
                                  {QStringLiteral("time"), day.toString(Qt::ISODate) + QStringLiteral("T09:30:00.000")}});
    }
    app.store().activity = entries;
    app.store().refresh();
    settle();
    const QList<QLabel*> messages = frame->findChildren<QLabel*>(QStringLiteral("activity-message"));
    const QList<QLabel*> dates = frame->findChildren<QLabel*>(QStringLiteral("activity-date"));
    // An ASSERT, because first() and last() below need a list that is not empty.
    ASSERT_EQ(messages.size(), Pages::kShownActivity);
    EXPECT_EQ(messages.first()->text(), QStringLiteral("Saved record 100"));
    EXPECT_EQ(messages.last()->text(), QStringLiteral("Saved record 71"));
    EXPECT_EQ(dates.first()->text(), QStringLiteral("2026-04-10"));
    EXPECT_EQ(dates.last()->text(), QStringLiteral("2026-03-12"));
    EXPECT_FALSE(showsText(frame, QStringLiteral("No local activity yet.")));
}

TEST(DevicesPage, ShowsThePublicIdentityAsStoredAndCopiesIt)
{
    struct Case {
        const char* name;
        bool sample;
    };
    for (const Case& c : {Case{"sample vault", true}, Case{"real identity", false}}) {
        SCOPED_TRACE(c.name);
        StartedApp app(c.sample ? QStringList{QStringLiteral("--demo")} : QStringList{});
        if (!c.sample)
            test::createIdentity(app, QStringLiteral("correct horse battery"));
        // A created identity has no text that could be written down here, so the expected value is
        // read from the store, and the label has to show it unshortened.
        const QString expected = c.sample ? QStringLiteral("Sample identity")
                                          : app.store().identity()->value(QStringLiteral("publicIdentity")).toText();
        QWidget* frame = openPage(app, QStringLiteral("devices"));
        EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("public-identity"))->text(), expected);
        EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("device-status"))->text(),
                  c.sample ? QStringLiteral("Sample device") : QStringLiteral("Local identity unlocked"));
        if (c.sample) {
            EXPECT_FALSE(byKey(frame, QStringLiteral("export-encrypted-backup"))->isEnabled());
        }

        // Drops the calls made while starting and opening the page, so that the size check below
        // counts only what the click sends.
        app.channel().calls.clear();
        byKey<QToolButton>(frame, QStringLiteral("copy-public-identity"))->click();
        settle();
        ASSERT_EQ(app.channel().calls.size(), 1u);
        EXPECT_EQ(app.channel().calls[0].method, QStringLiteral("secureClipboard"));
        EXPECT_EQ(app.channel().calls[0].argument.toObject().value(QStringLiteral("text")).toText(), expected);
        EXPECT_EQ(app.state().currentToast(), QStringLiteral("Public identity copied · current clipboard clears in 30s"));
    }
}

TEST(DevicesPage, AFailedCopyShowsNothing)
{
    StartedApp app;
    // Queued before the click, so the clipboard call is answered with an error instead of a
    // success.
    app.channel().failures.push_back(ChannelReply::failure(QStringLiteral("clipboard_busy"), QStringLiteral("busy")));
    QWidget* frame = openPage(app, QStringLiteral("devices"));
    byKey<QToolButton>(frame, QStringLiteral("copy-public-identity"))->click();
    settle();
    // The same click ends with a toast in the test above, so here the failed call must have kept
    // the success message from appearing.
    EXPECT_EQ(app.state().currentToast(), QString());
}

}  // namespace
}  // namespace quorvane
