// The personal hosting picker and the hosting card: its texts, buttons, conflict buttons and the
// footer with its record count and last sync time.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "app/interface/design.h"
#include "app/interface/pages/page_hooks.h"
#include "app/interface/pages/page_icons.h"
#include "app/interface/personal_hosting.h"
#include "app/sync/personal_sync.h"
#include "tests/pages/page_fixture.h"
#include "tests/support/time_zone_scope.h"

namespace quorvane {

namespace {

// What a finished pass leaves in the personal connection (its last sync time, and the conflicts
// its state document keeps), put in place without a server.
void finishPass(PersonalSync& sync, std::optional<Timestamp> lastSync, JsonObject conflicts)
{
    sync.setLastSync(lastSync);
    // The state is optional and may not be there yet; an empty object then takes its place. Other
    // entries of an existing state are kept, and only "conflicts" is replaced, so passing an empty
    // object removes earlier conflicts.
    JsonObject state = sync.state().value_or(JsonObject());
    state.insert(QStringLiteral("conflicts"), std::move(conflicts));
    // Written straight into the connection, which tells no page about it. Callers have to refresh
    // the store before they look at the card.
    sync.state() = std::move(state);
}

using test::byKey;
using test::openPage;
using test::settle;
using test::StartedApp;
using test::TimeZoneScope;

// Finds the entry by its data, such as "self_hosted", and not by the shown text. A failed ASSERT
// leaves only this helper: the test is marked as failed but its next lines still run.
void choose(PersonalHostingPicker& picker, const QString& mode)
{
    const int index = picker.modeBox()->findData(mode);
    ASSERT_GE(index, 0);
    picker.modeBox()->setCurrentIndex(index);
    // Qt sends activated only for a choice made by the user, not for setCurrentIndex(), so the
    // signal is sent by hand to complete the imitation.
    Q_EMIT picker.modeBox()->activated(index);
}

TEST(PersonalHostingPicker, ReportsEveryChangeAndKeepsAHiddenAddress)
{
    // Declared before the picker because the callback holds a reference to it: the picker is then
    // destroyed first and cannot report into a vector that is gone.
    std::vector<PersonalHosting> reports;
    PersonalHostingPicker picker(PersonalHosting(QStringLiteral("hosted"), QString()),
                                 [&reports](PersonalHosting hosting) { reports.push_back(hosting); });
    // A child of a window that is not shown is never visible, so without this the checks that the
    // address field appears would fail.
    picker.show();
    QStringList entries;
    for (int index = 0; index < picker.modeBox()->count(); ++index)
        entries << picker.modeBox()->itemText(index);
    EXPECT_EQ(entries, (QStringList{QStringLiteral("Velmaris Personal"), QStringLiteral("My own server"),
                                    QStringLiteral("Local only")}));
    EXPECT_FALSE(picker.address()->isVisible());

    choose(picker, QStringLiteral("self_hosted"));
    EXPECT_TRUE(picker.address()->isVisible());
    // Typing passes through many unfinished addresses, so only the last report is compared. The
    // two spaces on each side stay in the field but have to be missing from the report.
    QTest::keyClicks(picker.address(), QStringLiteral("  https://vault.example.org  "));
    // back() on an empty vector is undefined, so the test has to stop here if nothing was
    // reported.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().mode, QStringLiteral("self_hosted"));
    EXPECT_EQ(reports.back().url, QStringLiteral("https://vault.example.org")) << "trimmed";

    choose(picker, QStringLiteral("local"));
    EXPECT_FALSE(picker.address()->isVisible());
    EXPECT_EQ(reports.back().mode, QStringLiteral("local"));
    // The field still holds the typed address at this point, as the next step shows; in local mode
    // it is just left out of the report.
    EXPECT_EQ(reports.back().url, QString());

    // Nothing is typed this time: the change of mode alone has to report the kept address again,
    // trimmed as before.
    choose(picker, QStringLiteral("self_hosted"));
    EXPECT_EQ(picker.address()->text(), QStringLiteral("  https://vault.example.org  ")) << "kept while hidden";
    EXPECT_EQ(reports.back().url, QStringLiteral("https://vault.example.org"));

    // No validation here: an address that is not an https origin is reported as typed.
    picker.address()->clear();
    QTest::keyClicks(picker.address(), QStringLiteral(" ftp://nowhere "));
    EXPECT_EQ(reports.back().url, QStringLiteral("ftp://nowhere"));
}

TEST(HostingCard, SampleVaultShowsTheHostingStatusAndNoConnectionActions)
{
    struct Case {
        const char* mode;
        QString title;
        QString tag;
        bool buttons;
    };
    // The local row has neither connection button. The other two have both, but disabled, since
    // the sample vault cannot connect.
    const Case cases[] = {
        {"local", QStringLiteral("Local-only personal vault"), QStringLiteral("Local only"), false},
        {"hosted", QStringLiteral("Velmaris Personal"), QString::fromUtf8("Setup pending · not syncing"), true},
        {"self_hosted", QStringLiteral("Self-hosted personal vault"), QString::fromUtf8("Setup pending · not syncing"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        StartedApp app;
        // Set before the page is opened, so the card is built with this choice and no refresh is
        // needed.
        app.store().personalHosting =
            PersonalHosting(QString::fromUtf8(c.mode),
                            QString::fromUtf8(c.mode) == QLatin1String("self_hosted") ? QStringLiteral("https://vault.example.org")
                                                                                      : QString());
        QWidget* frame = openPage(app, QStringLiteral("sync"));
        EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("hosting-card-title"))->text(), c.title);
        EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("hosting-status"))->text(), c.tag);
        QAbstractButton* connect = byKey(frame, QStringLiteral("connect-personal-server"));
        QAbstractButton* sync = byKey(frame, QStringLiteral("sync-now"));
        EXPECT_EQ(connect != nullptr, c.buttons);
        EXPECT_EQ(sync != nullptr, c.buttons);
        // In the local row the lookup gives null, which the comparison above expects, so the state
        // of the button is read only where there is one.
        if (connect) {
            EXPECT_FALSE(connect->isEnabled());
        }
        if (sync) {
            EXPECT_FALSE(sync->isEnabled());
        }
        EXPECT_EQ(byKey(frame, QStringLiteral("upgrade-older-sharing")), nullptr);
        // The address label is expected in the self_hosted row and in neither of the others, so
        // its presence is compared with the mode itself.
        EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("hosting-address")) != nullptr,
                  QString::fromUtf8(c.mode) == QLatin1String("self_hosted"));
    }
}

TEST(HostingCard, CountsOnlyPersonalRecordsAndSaysWhenNeverSynchronized)
{
    StartedApp app(QStringList{});
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    VaultStore& store = app.store();
    // Two records without a server count as personal. The third gets an organization's address
    // below, so the footer has to say 2 where a count of the whole list would give 3.
    store.records = {VaultRecord(QStringLiteral("a"), QStringLiteral("Bank")), VaultRecord(QStringLiteral("b"), QStringLiteral("Mail"))};
    VaultRecord shared(QStringLiteral("c"), QStringLiteral("Team wiki"));
    shared.server = QStringLiteral("https://org.example/acme");
    store.records.append(shared);
    // Opened on the settings page, which carries the same card as the sync page used by the other
    // tests.
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("hosting-footer"))->text(),
              QString::fromUtf8("2 personal records · Not yet synchronized"));
    // Compared with the connection's own status and not with a fixed text, so this holds whatever
    // the wording; the point is that the card passes it on.
    EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("hosting-status"))->text(), store.personalSync().status());
}

// Rebuilds the page and looks the frame up by name, so the caller needs no pointer from before. A
// missing frame or footer gives a marker text, which makes the comparison fail with a message
// instead of a crash.
QString hostingFooter(StartedApp& app)
{
    app.store().refresh();
    settle();
    QWidget* frame = app.home()->findChild<QWidget*>(QStringLiteral("page-frame"));
    auto* footer = frame ? byKey<QLabel>(frame, QStringLiteral("hosting-footer")) : nullptr;
    return footer ? footer->text() : QStringLiteral("(no footer)");
}

TEST(HostingCard, LastSyncIsShownInLocalTimeToTheMillisecondAndToTheMicrosecondWhenThereIsOne)
{
    struct Case {
        const char* name;
        const char* zone;  // POSIX form: "XST-05:30" is five and a half hours east of UTC
        const char* lastSync;
        const char* shown;
    };
    // A time without Z is already local and keeps its digits; one with Z is converted. 03:45:02
    // UTC becomes 09:15:02 at five and a half hours east, and 19:45:02 on the day before at eight
    // hours west. Three decimals are shown, .000 for a whole second, and six once there is a part
    // below the millisecond, as in .417250 or .000005.
    const Case cases[] = {
        {"local time, milliseconds", "XST-05:30", "2025-03-04T09:15:02.417", "2025-03-04 09:15:02.417"},
        {"local time, microseconds", "XST-05:30", "2025-03-04T09:15:02.417250", "2025-03-04 09:15:02.417250"},
        {"local time, a whole second keeps three digits", "XST-05:30", "2025-03-04T09:15:02", "2025-03-04 09:15:02.000"},
        {"local time, under a millisecond", "XST-05:30", "2025-03-04T09:15:02.000005", "2025-03-04 09:15:02.000005"},
        {"UTC time east of UTC", "XST-05:30", "2025-03-04T03:45:02.417250Z", "2025-03-04 09:15:02.417250"},
        {"UTC time west of UTC, the day before", "YST+08", "2025-03-04T03:45:02.417Z", "2025-03-03 19:45:02.417"},
    };
    StartedApp app(QStringList{});
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    app.store().records = {VaultRecord(QStringLiteral("a"), QStringLiteral("Bank"))};
    openPage(app, QStringLiteral("sync"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives until the end of the iteration, so the same zone applies when the time is parsed
        // and when the card formats it.
        TimeZoneScope zone(c.zone);
        finishPass(app.store().personalSync(), Timestamp::parse(QString::fromUtf8(c.lastSync)), {});
        // The card keeps the plural for a single record, hence "1 personal records".
        EXPECT_EQ(hostingFooter(app).toStdString(), std::string("1 personal records · Last sync: ") + c.shown);
    }
}

// Records which conflict the card asked to resolve.
QStringList g_resolveRequests;

// Takes the place of the resolve hook: it notes the requested item and ends without opening
// anything. A plain function has no captures, which is why the list is global and has to be
// emptied before each round.
QCoro::Task<> recordResolveRequest(VaultHomeState&, QString itemId)
{
    g_resolveRequests.append(itemId);
    co_return;
}

// The conflict buttons of the card, top to bottom.
QList<QAbstractButton*> resolveButtons(const QWidget* frame)
{
    QList<QAbstractButton*> buttons;
    // isHidden() is true only for a widget that is itself hidden. The window is not shown in this
    // test, so isVisible() would reject each button.
    for (QAbstractButton* button : frame->findChildren<QAbstractButton*>())
        if (button->objectName().startsWith(QLatin1String("resolve-conflict-")) && !button->isHidden())
            buttons.append(button);
    // findChildren() follows the object tree, which need not match the layout, so the buttons are
    // sorted by their height within the frame. All positions are mapped to the frame because the
    // buttons may have different parents.
    std::stable_sort(buttons.begin(), buttons.end(), [frame](QAbstractButton* a, QAbstractButton* b) {
        return a->mapTo(frame, QPoint()).y() < b->mapTo(frame, QPoint()).y();
    });
    return buttons;
}

TEST(HostingCard, EveryKeptConflictHasAResolveButtonInMapOrderWhateverTheMode)
{
    // The destructor puts the hooks back even when an ASSERT below returns early. The copy is
    // taken when the object is made, so it has to stand before the hook is replaced.
    struct HookScope {
        PageHooks saved = pageHooks();
        ~HookScope() { pageHooks() = saved; }
    } hookScope;
    pageHooks().resolvePersonalConflict = recordResolveRequest;
    // Icons cannot be compared directly, so the expected one is drawn to an image and compared by
    // its pixels. Both sides have to use the same size, 16 by 16.
    const QImage warning = pageIcon(PageIcon::Warning, QColor::fromRgba(kAmber)).pixmap(16, 16).toImage();
    // Not in key order: the buttons follow the order the conflicts arose in.
    const JsonObject conflicts{{QStringLiteral("item-zeta"), JsonObject{{QStringLiteral("item"), JsonObject{}}}},
                               {QStringLiteral("item-alpha"), JsonObject{{QStringLiteral("item"), JsonObject{}}}}};
    for (const char* mode : {"local", "self_hosted"}) {
        SCOPED_TRACE(mode);
        StartedApp app(QStringList{});
        test::createIdentity(app, QStringLiteral("correct horse battery"));
        app.store().personalHosting = PersonalHosting(QString::fromUtf8(mode), QString::fromUtf8(mode) == QLatin1String("local")
                                                                                   ? QString()
                                                                                   : QStringLiteral("https://vault.example.org"));
        QWidget* frame = openPage(app, QStringLiteral("sync"));
        EXPECT_TRUE(resolveButtons(frame).isEmpty()) << "no conflict, no button";

        // No sync time is given: the buttons have to depend on the kept conflicts alone, not on a
        // pass that succeeded.
        finishPass(app.store().personalSync(), std::nullopt, conflicts);
        app.store().refresh();
        settle();
        frame = app.home()->findChild<QWidget*>(QStringLiteral("page-frame"));
        ASSERT_EQ(resolveButtons(frame).size(), 2);
        // The list outlives the application of the round before. Without this the second mode
        // would end with four items instead of two.
        g_resolveRequests.clear();
        for (int index = 0; index < 2; ++index) {
            // Fetched anew for each index, since the click before may have rebuilt the page and
            // deleted the old buttons. value() gives null for an index out of range, which the
            // next line catches.
            QAbstractButton* button = resolveButtons(frame).value(index);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text().toStdString(), "Resolve conflicting changes");
            EXPECT_TRUE(button->icon().pixmap(16, 16).toImage() == warning) << "the amber warning icon";
            ASSERT_TRUE(button->isEnabled());
            button->click();
            settle();
        }
        // One comparison for count and order: a missing, doubled or swapped request changes the
        // joined text.
        EXPECT_EQ(g_resolveRequests.join(QLatin1Char(',')).toStdString(), "item-zeta,item-alpha");
    }
}

TEST(HostingCard, SyncNowWithoutASessionAsksForSignIn)
{
    StartedApp app(QStringList{});
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    app.store().personalHosting = PersonalHosting(QStringLiteral("self_hosted"), QStringLiteral("https://vault.example.org"));
    QWidget* frame = openPage(app, QStringLiteral("sync"));
    QAbstractButton* sync = byKey(frame, QStringLiteral("sync-now"));
    // With a real identity and a configured address the button is enabled even before any sign-in;
    // it is the click that has to report the missing session.
    ASSERT_TRUE(sync->isEnabled());
    sync->click();
    settle();
    EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("hosting-status"))->text(), QStringLiteral("Sign in required"));
}

TEST(HostingCard, ConfigureButtonEndsTheTitleRowFromSevenHundredSixtyPixels)
{
    for (int width : {759, 760}) {
        SCOPED_TRACE(width);
        StartedApp app;
        app.window.setMinimumSize(0, 0);
        app.window.resize(width, 800);
        QWidget* frame = openPage(app, QStringLiteral("sync"));
        auto* title = byKey<QLabel>(frame, QStringLiteral("hosting-card-title"));
        QAbstractButton* configure = byKey(frame, QStringLiteral("configure-personal-vault"));
        // Both tops are mapped to the frame, because the title and the button may sit in different
        // parents and their own coordinates could not be compared.
        const int titleTop = title->mapTo(frame, QPoint(0, 0)).y();
        const int configureTop = configure->mapTo(frame, QPoint(0, 0)).y();
        if (width == 760) {
            // The tops may differ by less than one button height in either direction, so a title
            // and a button of unequal height, centred on one row, still pass.
            EXPECT_LT(std::abs(configureTop - titleTop), configure->height()) << "on the title row";
        } else {
            EXPECT_GE(configureTop, titleTop + title->height()) << "on its own line below";
        }
    }
}

}  // namespace
}  // namespace quorvane
