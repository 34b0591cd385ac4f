// Start-up: the window's geometry, the whole-argument "--demo", the storage failure screen and the
// single-instance socket.
#include "app/interface/app_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

#include "app/core/data_folder_lock.h"
#include "app/interface/design.h"
#include "app/interface/single_instance.h"
#include "tests/interface/home_fixture.h"

namespace quorvane {
namespace {

using test::StartedApp;

// Position in the list does not matter, but spelling does: the comparison is case-sensitive and
// covers the whole element, so neither a prefix match nor "--demo=1" opens the sample.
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
        // Each row starts on its own temporary folder, so a sample vault opened by one row cannot
        // carry over into the next.
        StartedApp app(c.arguments);
        EXPECT_EQ(app.result, 0);
        // A null home means that start-up took the failure screen, so the row stops here before it
        // looks at the store.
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
    // A plain file stands where a parent folder is needed, so "not-a-folder/data" cannot be
    // created. Unlike removed permissions, this also stops a test run as root.
    test::TempDataDir scratch;
    QFile blocker(scratch.file(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    // The sample argument is passed on purpose: even the sample vault must not open when storage
    // fails.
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


// Runs the later start in its own process while this one keeps serving; its exit code says
// whether a running instance answered.
int laterStart(const QString& dataFolder)
{
    // Returns the child's own exit code, or -1 when it crashed, so a crash is not mistaken for the
    // 0 or 1 the callers expect.
    QProcess later;
    later.start(QDir(test::binaryDir()).filePath(QStringLiteral("instance_child")), {dataFolder});
    EXPECT_TRUE(later.waitForStarted(-1));
    // The running instance lives on this thread and answers through its event loop. A blocking
    // waitForFinished() would keep it from replying to the child.
    while (later.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return later.exitStatus() == QProcess::NormalExit ? later.exitCode() : -1;
}

// One test covers both outcomes, because the second start is only meaningful while the first
// window still serves its own folder.
TEST(StartUp, ALaterStartOnTheSameFolderBringsTheRunningWindowForward)
{
    test::TempDataDir data;
    StartedApp app({}, data.path());
    ASSERT_NE(app.home(), nullptr);
    auto* instance = app.window.findChild<SingleInstance*>();
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(instance->listening());
    int requests = 0;
    QObject::connect(instance, &SingleInstance::activationRequested, [&] { ++requests; });
    // The window starts out minimised, so the later checks can only hold if the request really
    // restored it.
    app.window.showMinimized();
    QCoreApplication::processEvents();

    EXPECT_EQ(laterStart(data.path()), 0) << "the running window answered";
    EXPECT_EQ(requests, 1);
    EXPECT_FALSE(app.window.isMinimized());
    EXPECT_TRUE(app.window.isVisible());

    // The server name comes from the data folder, so a start on another folder finds nobody, and
    // the count of the first instance stays at 1.
    test::TempDataDir other;
    EXPECT_EQ(laterStart(other.path()), 1) << "nothing runs on another folder";
    EXPECT_EQ(requests, 1);
}

// Where the local socket of a server name lies: Qt puts a bare name in the temporary folder.
QString socketPath(const QString& name)
{
    return QDir::isAbsolutePath(name) ? name : QDir::temp().filePath(name);
}

TEST(SingleInstance, OnlyTheUserReachesTheSocketAndOnlyTheShowRequestIsServed)
{
    test::TempDataDir data;
    SingleInstance instance(data.path());
    ASSERT_TRUE(instance.listening());
    const QString name = SingleInstance::serverName(data.path());
    const QFileInfo socketFile(socketPath(name));
    ASSERT_TRUE(socketFile.exists());
    // The owner's bits are left out of the mask, as the user's own later start must still connect.
    // Linux asks for write permission on the socket file before it lets a process connect.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_EQ(socketFile.permissions() & others, QFileDevice::Permissions()) << "other users cannot connect";

    struct Case {
        const char* name;
        QByteArray request;
        bool served;
    };
    // Both requests are five bytes long, so the refusal of the second rests on its content and not
    // on its length.
    const Case cases[] = {
        {"the show request", "show\n", true},
        {"anything else of its size", "quit\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int requests = 0;
        // The handler refers to this row's local counter, so the connection is kept and cut at the
        // end of the row. Otherwise the next request would write to a counter that no longer
        // exists.
        const QMetaObject::Connection counting =
            QObject::connect(&instance, &SingleInstance::activationRequested, [&] { ++requests; });
        QLocalSocket client;
        client.connectToServer(name);
        // Client and server share this thread, so waiting has to run the event loop for either
        // side to make progress.
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == QLocalSocket::ConnectedState; }));
        client.write(c.request);
        client.flush();
        QByteArray answer;
        // The server ends every conversation, served or not.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            // The answer is gathered on every turn, since it may arrive in pieces before the
            // disconnection is seen.
            answer += client.readAll();
            return client.state() == QLocalSocket::UnconnectedState;
        }));
        // Picks up what is still buffered once the socket has closed.
        answer += client.readAll();
        EXPECT_EQ(requests, c.served ? 1 : 0);
        EXPECT_EQ(answer, c.served ? QByteArray("ok\n") : QByteArray());
        QObject::disconnect(counting);
    }
}

TEST(SingleInstance, AHandOverCountsOnlyWhenTheAnswerIsOk)
{
    test::TempDataDir data;
    const QString name = SingleInstance::serverName(data.path());
    // The right answer, a wrong one of the same length, and a connection closed without a word.
    for (const QByteArray& answer : {QByteArray("ok\n"), QByteArray("no\n"), QByteArray()}) {
        SCOPED_TRACE(answer.toStdString());
        // Another program serving the name answers on its own thread while the hand-over waits.
        std::thread foreign([&name, answer] {
            // A socket file left behind under this name would make listen() fail and would also
            // satisfy the wait below before anyone serves it.
            QLocalServer::removeServer(name);
            QLocalServer server;
            // The time limits let the thread end by itself when no client comes, so join() cannot
            // hang.
            if (!server.listen(name) || !server.waitForNewConnection(5000))
                return;
            QLocalSocket* socket = server.nextPendingConnection();
            socket->waitForReadyRead(5000);
            socket->readAll();
            socket->write(answer);
            socket->flush();
            socket->disconnectFromServer();
            // The socket may already be closed after disconnectFromServer(), and then there is
            // nothing to wait for.
            if (socket->state() != QLocalSocket::UnconnectedState)
                socket->waitForDisconnected(5000);
        });
        // The socket file appears when the server listens. Handing over earlier could find nobody
        // and fail for the wrong reason.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(socketPath(name)); }));
        const bool answered = SingleInstance::handOver(data.path());
        // Joining comes before the check and the next row: the server is gone before the name is
        // used again, and destroying a thread that was not joined would end the process.
        foreign.join();
        EXPECT_EQ(answered, answer == "ok\n");
    }
}

TEST(StartUp, AFolderHeldByAWindowThatDoesNotAnswerSaysSo)
{
    test::TempDataDir data;
    // Taken before the application starts and declared after the folder, so it is released before
    // the folder is removed.
    const DataFolderLock held(data.path());
    StartedApp app({QStringLiteral("--demo")}, data.path());
    // A folder in use is not a failed start: the result is 0 and the window stays to show the
    // message.
    EXPECT_EQ(app.result, 0);
    EXPECT_EQ(app.home(), nullptr) << "the vault is not opened a second time";
    auto* message = app.window.findChild<QLabel*>(QStringLiteral("storage-failure-message"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), QString::fromLatin1(kDataFolderInUse));
}

}  // namespace
}  // namespace quorvane
