// Start-up: the window's geometry, the whole-argument "--demo" and the storage failure screen.
#include "app/interface/app_main.h"

#include <QFile>
#include <QLabel>

#include <gtest/gtest.h>

#include "app/interface/design.h"
#include "tests/interface/home_fixture.h"

namespace quorvane {
namespace {

using test::StartedApp;

TEST(StartUp, OnlyTheWholeDemoArgumentOpensTheSampleVault)
{
    struct Case {
        QStringList arguments;
        bool sample;
    };
    const Case cases[] = {
        {{QStringLiteral("--demo")}, true},
        {{QStringLiteral("--verbose"), QStringLiteral("--demo")}, true},
        {{QStringLiteral("--DEMO")}, false},
        {{QStringLiteral("--demo=1")}, false},
        {{QStringLiteral("--demonstration")}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        StartedApp app(c.arguments);
        EXPECT_EQ(app.result, 0);
        ASSERT_NE(app.home(), nullptr) << "started normally";
        EXPECT_EQ(app.store().sampleMode(), c.sample);
        EXPECT_EQ(app.store().unlocked(), c.sample);
        EXPECT_EQ(app.window.findChild<QWidget*>(QStringLiteral("storage-failure")), nullptr);
    }
}

TEST(StartUp, WindowIsSizedTitledAndBounded)
{
    StartedApp app;
    EXPECT_EQ(app.window.size(), QSize(1380, 880));
    EXPECT_EQ(app.window.minimumSize(), QSize(1000, 680));
    EXPECT_EQ(app.window.windowTitle(), QStringLiteral("Velmaris"));
}

TEST(StartUp, UnwritableDataFolderShowsOnlyTheStorageFailure)
{
    test::TempDataDir scratch;
    QFile blocker(scratch.file(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    StartedApp app({QStringLiteral("--demo")}, scratch.file(QStringLiteral("not-a-folder/data")));
    EXPECT_EQ(app.home(), nullptr) << "no home screen after a failed start";
    auto* message = app.window.findChild<QLabel*>(QStringLiteral("storage-failure-message"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(),
              QStringLiteral("Velmaris could not open its local storage. Check the installation and try again."));
    EXPECT_TRUE(activeVaultTheme().dark) << "the failure is shown on the dark theme";
    const QImage shot = app.window.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(3, 3)).rgb(), 0xFF0A0D11u);
}

}  // namespace
}  // namespace quorvane
