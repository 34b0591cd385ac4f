// The host window and the host executable as a whole.
#include "base/clock.h"
#include "host/channel_host.h"
#include "host/host_window.h"
#include "host/platform/linux/qt_clipboard.h"
#include "host/qt_clipboard_timer.h"
#include "tests/host/host_fakes.h"
#include "tests/support/temp_dir.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;
using namespace quorvane::test;

namespace {

TEST(HostWindowTest, OpensTitledVelmarisAtItsStartingGeometry)
{
    HostWindow window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Velmaris"));
    // The starting rectangle is the outer one: the frame (which the offscreen platform draws too)
    // is inside it, not around it.
    EXPECT_EQ(window.frameGeometry(), QRect(10, 10, 1380, 880));
    // The top-left corner is part of the check: the client rectangle must lie within 10..1389
    // across and 10..889 down, so a window of the right size that sits too far left or too high
    // still fails.
    EXPECT_TRUE(QRect(10, 10, 1380, 880).contains(window.geometry()));
    // Containment alone would also hold for a window without any frame, where both rectangles are
    // equal. This line proves that a frame was really there when the outer size was measured.
    EXPECT_NE(window.geometry(), window.frameGeometry()) << "the client area is what the frame leaves";
    EXPECT_FALSE(window.isVisible()) << "the host shows it only once the application has built it";
}

TEST(HostWindowTest, ClosingTheWindowClearsTheClipboardAndTheExitAnswersThePendingCall)
{
    // Closing and shutting down are two steps here. The clipboard must already be empty after the
    // first, while the blocked ceremony's reply is checked only after the second.
    ManualClock clock;
    HostServices services;
    auto authenticator = std::make_unique<FakeAuthenticator>();
    // Ownership moves on into the services and then into the channel, so this plain pointer is
    // valid only as long as `channel` lives.
    FakeAuthenticator* fake = authenticator.get();
    services.ceremonies = std::move(authenticator);
    services.clipboard = std::make_unique<QtClipboardAdapter>();
    services.clipboardTimer = std::make_unique<QtClipboardTimer>();
    HostWindow window;
    // Asking for winId() makes Qt create the native window now, so the channel gets a real handle
    // although the window is shown only later.
    ChannelHost channel(std::move(services), clock, static_cast<qint64>(window.winId()));
    window.setChannelHost(&channel);
    window.show();

    ReplyBox copy;
    channel.call(QStringLiteral("secureClipboard"),
                 JsonObject{{QStringLiteral("text"), QStringLiteral("hunter2")}, {QStringLiteral("clearAfterSeconds"), 30}},
                 copy.handler());
    // No event loop runs between the call and this line, so the copy must be answered before
    // call() returns; at(0) throws if it was not.
    ASSERT_TRUE(copy.replies.at(0).ok);
    ReplyBox ceremony;
    channel.call(QStringLiteral("get"),
                 JsonObject{{QStringLiteral("operationId"), QStringLiteral("op")},
                            {QStringLiteral("rpId"), QStringLiteral("vault.example")},
                            {QStringLiteral("clientDataJSON"), channelBytes("{}")},
                            {QStringLiteral("credentialId"), channelBytes("id")}},
                 ceremony.handler());
    // This waits on a condition variable and runs no events, so it returns only because the
    // ceremony runs on another thread. Without it the window could close before the request had
    // reached the authenticator, and the test would no longer cover a ceremony in progress.
    fake->waitUntilRunning();

    EXPECT_TRUE(window.close());
    // Read straight after close(), with no events processed and far less than 30 seconds gone, so
    // the clearing has to come from the closing itself and not from the timer.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());

    // What the program does once its event loop has ended with the window.
    channel.shutdown();
    // Locals are destroyed in reverse order, so `channel` goes before `window`. Without this reset
    // the window would be left pointing at a destroyed channel.
    window.setChannelHost(nullptr);
    ASSERT_EQ(ceremony.replies.size(), 1u);
    // The cancelled fake returns only NotCompleted with an empty payload, so this code and the
    // message below must be supplied by the host.
    EXPECT_EQ(ceremony.replies[0].code, QStringLiteral("hello_cancelled"));
    EXPECT_EQ(ceremony.replies[0].message, QStringLiteral("Window closed"));
    // The fake counts every cancelOperation() call, so closing and shutdown together may cancel
    // only once; one cancel from each would give 2.
    EXPECT_EQ(fake->cancels(), 1);
}

// Runs a copy of the built executable from a fresh folder, so only what the test puts beside it
// is there.
struct RunResult {
    // Stays apart from the 0 and 1 the tests expect, so a crashed host can never pass for an
    // orderly exit.
    int exitCode = -1;
    QString standardError;
};

QString copyHost(const TempDataDir& folder)
{
    const QString copy = folder.file(QStringLiteral("quorvane"));
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. QFile::copy() does not overwrite, so call this once per folder.
    EXPECT_TRUE(QFile::copy(QDir(binaryDir()).filePath(QStringLiteral("quorvane")), copy));
    return copy;
}

RunResult runHostCopy(const TempDataDir& folder, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(copyHost(folder), {QStringLiteral("--demo")});
    // -1 means no time limit: a host that hangs also hangs the test. The result is false if the
    // process could not be started.
    EXPECT_TRUE(process.waitForFinished(-1));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardError())};
}

QProcessEnvironment offscreenEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

TEST(HostExecutableTest, ExitsWithOneWhenTheApplicationCodeIsMissing)
{
    TempDataDir folder;
    const RunResult result = runHostCopy(folder, offscreenEnvironment());
    EXPECT_EQ(result.exitCode, 1);
    // The notice is expected even though loading fails afterwards, and the search tolerates other
    // output around it.
    EXPECT_TRUE(result.standardError.contains(QStringLiteral("Velmaris: Windows capture exclusion is unavailable.\n")))
        << qPrintable(result.standardError);
    EXPECT_TRUE(result.standardError.contains(QStringLiteral("the application code could not be loaded")))
        << qPrintable(result.standardError);
}

TEST(HostExecutableTest, ExitsWithOneWhenTheApplicationCodeIsDamaged)
{
    TempDataDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("data")));
    QFile damaged(folder.file(QStringLiteral("data/app.so")));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("not a shared library");
    // Closing flushes the buffered bytes to disk before the host starts and tries to load the
    // file.
    damaged.close();
    EXPECT_EQ(runHostCopy(folder, offscreenEnvironment()).exitCode, 1);
}

// Puts the stand-in application code beside a copy of the host and runs it with `arguments`.
RunResult runWithProbe(const TempDataDir& folder, const QStringList& arguments, bool failStart)
{
    const QString host = copyHost(folder);
    EXPECT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("data")));
    EXPECT_TRUE(QFile::copy(QDir(binaryDir()).filePath(QStringLiteral("probe/app.so")),
                            folder.file(QStringLiteral("data/app.so"))));
    QProcessEnvironment environment = offscreenEnvironment();
    environment.insert(QStringLiteral("QUORVANE_PROBE_REPORT"), folder.file(QStringLiteral("report.json")));
    // The variable is left out entirely for a normal start instead of being set to 0.
    if (failStart)
        environment.insert(QStringLiteral("QUORVANE_PROBE_FAIL"), QStringLiteral("1"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(host, arguments);
    EXPECT_TRUE(process.waitForFinished(-1));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardError())};
}

JsonValue probeReport(const TempDataDir& folder)
{
    QFile file(folder.file(QStringLiteral("report.json")));
    // Without a report the caller gets a default value, so its comparisons fail as ordinary
    // mismatches.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return strictJsonDecodeUtf8(file.readAll());
}

TEST(HostExecutableTest, HandsTheApplicationItsArgumentsTheWindowAndTheChannel)
{
    TempDataDir folder;
    // The empty argument must not be dropped, and the last one holds a space and a character
    // outside Latin-1, so splitting or a narrow conversion would show.
    const QStringList arguments{QStringLiteral("--demo"), QStringLiteral("x"), QString(),
                                QStringLiteral("K\u00e4se \u2603")};
    const RunResult result = runWithProbe(folder, arguments, false);
    EXPECT_EQ(result.exitCode, 0) << qPrintable(result.standardError);

    const JsonValue report = probeReport(folder);
    JsonArray expected;
    // The program path is not in the list, so the application must receive only what follows it.
    for (const QString& argument : arguments)
        expected.append(argument);
    EXPECT_EQ(report["arguments"], JsonValue(expected));
    EXPECT_EQ(report["title"], JsonValue(QStringLiteral("Velmaris")));
    // 1380 by 880 is the outer size, frame included; the client area is what the frame leaves.
    EXPECT_EQ(report["outerWidth"], JsonValue(1380));
    EXPECT_EQ(report["outerHeight"], JsonValue(880));
    // Less or equal, since a platform that draws no frame gives the client area the full outer
    // size.
    EXPECT_LE(report["width"].toInteger(), 1380);
    EXPECT_LE(report["height"].toInteger(), 880);
    EXPECT_EQ(report["windowHandleMatches"], JsonValue(true));
#if defined(Q_OS_LINUX)
    EXPECT_EQ(report["coreDumpsPossible"], JsonValue(false)) << "a dump would hold the open vault";
#endif
}

TEST(HostExecutableTest, ExitsWithOneWhenTheApplicationCodeCannotStart)
{
    TempDataDir folder;
    const RunResult result = runWithProbe(folder, {}, true);
    EXPECT_EQ(result.exitCode, 1);
    // The report shows that loading succeeded, which sets this exit code of 1 apart from the
    // missing and damaged cases.
    EXPECT_TRUE(probeReport(folder).isObject()) << "the application code ran";
}

TEST(HostExecutableTest, ExitsWithZeroWhenAskedToCloseWhileRunning)
{
    TempDataDir folder;
    const QString host = copyHost(folder);
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("data")));
    // This test runs the real application code, not the probe, so no report is written.
    ASSERT_TRUE(QFile::copy(QDir(binaryDir()).filePath(QStringLiteral("data/app.so")),
                            folder.file(QStringLiteral("data/app.so"))));
    QProcess process;
    QProcessEnvironment environment = offscreenEnvironment();
    environment.insert(QStringLiteral("HOME"), folder.path());
    process.setProcessEnvironment(environment);
    // waitForReadyRead() wakes only for the current read channel, which is standard output by
    // default; the awaited message arrives on standard error.
    process.setReadChannel(QProcess::StandardError);
    process.start(host, {});
    ASSERT_TRUE(process.waitForStarted(-1));
    // The window is up (and termination is caught) once the host has reported on capture exclusion.
    QByteArray standardError;
    // The state check ends the loop if the host dies early, and the assertion after it then prints
    // what was collected.
    while (!standardError.contains("capture exclusion") && process.state() == QProcess::Running) {
        process.waitForReadyRead(-1);
        standardError += process.readAllStandardError();
    }
    ASSERT_EQ(process.state(), QProcess::Running) << standardError.constData();
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(-1));
    // On Unix terminate() sends SIGTERM. A process that did not catch it would be killed by the
    // signal and count as a crash exit.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << (standardError + process.readAllStandardError()).constData();
}

TEST(HostExecutableTest, ExitsWithOneWithoutADisplayForTheWindow)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM has to go too, since the test's own environment may select the offscreen
    // platform, which needs no display.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(QString::fromLatin1(name));
    TempDataDir folder;
    const RunResult result = runHostCopy(folder, environment);
    EXPECT_EQ(result.exitCode, 1);
    // The host's own message must come first, so nothing Qt prints about platform plugins may
    // precede it.
    EXPECT_TRUE(result.standardError.startsWith(QStringLiteral("Velmaris: "))) << qPrintable(result.standardError);
}

}  // namespace
