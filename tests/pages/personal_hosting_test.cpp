// The personal hosting picker and the hosting card.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "app/interface/design.h"
#include "app/interface/personal_hosting.h"
#include "app/sync/personal_sync.h"
#include "tests/pages/page_fixture.h"

namespace quorvane {
namespace {

using test::byKey;
using test::openPage;
using test::settle;
using test::StartedApp;

void choose(PersonalHostingPicker& picker, const QString& mode)
{
    const int index = picker.modeBox()->findData(mode);
    ASSERT_GE(index, 0);
    picker.modeBox()->setCurrentIndex(index);
    Q_EMIT picker.modeBox()->activated(index);
}

TEST(PersonalHostingPicker, ReportsEveryChangeAndKeepsAHiddenAddress)
{
    std::vector<PersonalHosting> reports;
    PersonalHostingPicker picker(PersonalHosting(QStringLiteral("hosted"), QString()),
                                 [&reports](PersonalHosting hosting) { reports.push_back(hosting); });
    picker.show();
    QStringList entries;
    for (int index = 0; index < picker.modeBox()->count(); ++index)
        entries << picker.modeBox()->itemText(index);
    EXPECT_EQ(entries, (QStringList{QStringLiteral("Velmaris Personal"), QStringLiteral("My own server"),
                                    QStringLiteral("Local only")}));
    EXPECT_FALSE(picker.address()->isVisible());

    choose(picker, QStringLiteral("self_hosted"));
    EXPECT_TRUE(picker.address()->isVisible());
    QTest::keyClicks(picker.address(), QStringLiteral("  https://vault.example.org  "));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().mode, QStringLiteral("self_hosted"));
    EXPECT_EQ(reports.back().url, QStringLiteral("https://vault.example.org")) << "trimmed";

    choose(picker, QStringLiteral("local"));
    EXPECT_FALSE(picker.address()->isVisible());
    EXPECT_EQ(reports.back().mode, QStringLiteral("local"));
    EXPECT_EQ(reports.back().url, QString());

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
    const Case cases[] = {
        {"local", QStringLiteral("Local-only personal vault"), QStringLiteral("Local only"), false},
        {"hosted", QStringLiteral("Velmaris Personal"), QString::fromUtf8("Setup pending · not syncing"), true},
        {"self_hosted", QStringLiteral("Self-hosted personal vault"), QString::fromUtf8("Setup pending · not syncing"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        StartedApp app;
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
        if (connect) {
            EXPECT_FALSE(connect->isEnabled());
        }
        if (sync) {
            EXPECT_FALSE(sync->isEnabled());
        }
        EXPECT_EQ(byKey(frame, QStringLiteral("upgrade-older-sharing")), nullptr);
        EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("hosting-address")) != nullptr,
                  QString::fromUtf8(c.mode) == QLatin1String("self_hosted"));
    }
}

TEST(HostingCard, CountsOnlyPersonalRecordsAndSaysWhenNeverSynchronized)
{
    StartedApp app(QStringList{});
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    VaultStore& store = app.store();
    store.records = {VaultRecord(QStringLiteral("a"), QStringLiteral("Bank")), VaultRecord(QStringLiteral("b"), QStringLiteral("Mail"))};
    VaultRecord shared(QStringLiteral("c"), QStringLiteral("Team wiki"));
    shared.server = QStringLiteral("https://org.example/acme");
    store.records.append(shared);
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("hosting-footer"))->text(),
              QString::fromUtf8("2 personal records · Not yet synchronized"));
    EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("hosting-status"))->text(), store.personalSync().status());
}

TEST(HostingCard, SyncNowWithoutASessionAsksForSignIn)
{
    StartedApp app(QStringList{});
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    app.store().personalHosting = PersonalHosting(QStringLiteral("self_hosted"), QStringLiteral("https://vault.example.org"));
    QWidget* frame = openPage(app, QStringLiteral("sync"));
    QAbstractButton* sync = byKey(frame, QStringLiteral("sync-now"));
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
        const int titleTop = title->mapTo(frame, QPoint(0, 0)).y();
        const int configureTop = configure->mapTo(frame, QPoint(0, 0)).y();
        if (width == 760) {
            EXPECT_LT(std::abs(configureTop - titleTop), configure->height()) << "on the title row";
        } else {
            EXPECT_GE(configureTop, titleTop + title->height()) << "on its own line below";
        }
    }
}

}  // namespace
}  // namespace quorvane
