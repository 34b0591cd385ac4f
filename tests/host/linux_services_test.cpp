// The Linux side of the host services, run for real: the Qt clipboard (offscreen platform) and the
// login manager's Lock signal, served here by a stand-in login manager on the test's session bus.
#include "base/clock.h"
#include "host/channel_host.h"
#include "host/platform/linux/login1_session_lock.h"
#include "host/platform/linux/qt_clipboard.h"
#include "host/qt_clipboard_timer.h"
#include "tests/host/host_fakes.h"

#include <QClipboard>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;
using namespace quorvane::test;

namespace {

// --- Qt clipboard ----------------------------------------------------------------------------

class QtClipboardTest : public ::testing::Test {
protected:
    QtClipboardTest()
    {
        QGuiApplication::clipboard()->setText(QStringLiteral("earlier text"));
        HostServices services;
        services.ceremonies = std::make_unique<NoCeremonyRunner>();
        services.clipboard = std::make_unique<QtClipboardAdapter>();
        auto timer = std::make_unique<QtClipboardTimer>();
        m_timer = timer.get();
        services.clipboardTimer = std::move(timer);
        m_host = std::make_unique<ChannelHost>(std::move(services), m_clock, 1);
    }

    ChannelReply copySecret(const QString& text, qint64 seconds)
    {
        ReplyBox box;
        m_host->call(QStringLiteral("secureClipboard"),
                     JsonObject{{QStringLiteral("text"), text}, {QStringLiteral("clearAfterSeconds"), seconds}},
                     box.handler());
        return box.replies.at(0);
    }

    static QString clipboardText() { return QGuiApplication::clipboard()->text(); }

    ManualClock m_clock;
    QtClipboardTimer* m_timer = nullptr;
    std::unique_ptr<ChannelHost> m_host;
};

TEST_F(QtClipboardTest, TheSecretCarriesThePasswordManagerHintAndExpires)
{
    ASSERT_TRUE(copySecret(QStringLiteral("hunter2"), 45).ok);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), QStringLiteral("hunter2"));
    EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    EXPECT_TRUE(m_timer->isActive());
    EXPECT_EQ(m_timer->periodMs(), 45'000);

    m_clock.advanceMs(44'999);
    m_host->clipboardTimerTick();
    EXPECT_EQ(clipboardText(), QStringLiteral("hunter2"));

    m_clock.advanceMs(1);
    m_host->clipboardTimerTick();
    EXPECT_EQ(clipboardText(), QString());
    EXPECT_FALSE(m_timer->isActive());
}

TEST_F(QtClipboardTest, ExpiryLeavesTextCopiedSinceAlone)
{
    ASSERT_TRUE(copySecret(QStringLiteral("hunter2"), 30).ok);
    QGuiApplication::clipboard()->setText(QStringLiteral("shopping list"));

    m_clock.advanceMs(30'000);
    m_host->clipboardTimerTick();
    EXPECT_EQ(clipboardText(), QStringLiteral("shopping list"));
    EXPECT_FALSE(m_host->clipboardOutstanding());
    EXPECT_FALSE(m_timer->isActive());
}

TEST_F(QtClipboardTest, ClosingTheWindowTakesTheSecretAlong)
{
    ASSERT_TRUE(copySecret(QStringLiteral("hunter2"), 300).ok);
    m_host->windowClosing();
    EXPECT_EQ(clipboardText(), QString());
}

// --- login manager Lock signal ---------------------------------------------------------------

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/c7");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");

// The manager object of the stand-in login manager: names the caller's session.
class FakeLoginManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public Q_SLOTS:
    QDBusObjectPath GetSession(const QString& id)
    {
        requestedIds.append(id);
        return QDBusObjectPath(kSessionPath);
    }

public:
    QStringList requestedIds;
};

class Login1SessionLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_watcherBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("lock-watcher")));
        m_serviceBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("login-manager")));
        if (!m_watcherBus->isConnected() || !m_serviceBus->isConnected())
            GTEST_SKIP() << "no session bus: run the tests through scripts/test";
        ASSERT_TRUE(m_serviceBus->registerObject(QStringLiteral("/org/freedesktop/login1"), &m_manager,
                                                 QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(m_serviceBus->registerService(kLogin1));
    }

    void TearDown() override
    {
        if (m_serviceBus && m_serviceBus->isConnected()) {
            m_serviceBus->unregisterService(kLogin1);
            m_serviceBus->unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("lock-watcher"));
        QDBusConnection::disconnectFromBus(QStringLiteral("login-manager"));
    }

    // Starts watching and waits until the watch is in place at the bus.
    void startWatching(Login1SessionLock& lock, int& locks)
    {
        bool watching = false;
        QObject::connect(&lock, &Login1SessionLock::watching, [&watching] { watching = true; });
        lock.start([&locks] { ++locks; });
        while (!watching)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // One round trip makes sure the bus has taken the watch before anything is sent.
        m_watcherBus->interface()->serviceOwner(kLogin1);
    }

    // Sends `signal` on `path` from `bus`, then waits until the watcher's bus has delivered
    // everything sent before a round trip of its own.
    void sendSignal(QDBusConnection& bus, const QString& path, const QString& signal)
    {
        ASSERT_TRUE(bus.send(QDBusMessage::createSignal(path, kSessionInterface, signal)));
        bus.interface()->serviceOwner(kLogin1);
        m_watcherBus->interface()->serviceOwner(kLogin1);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    FakeLoginManager m_manager;
    std::unique_ptr<QDBusConnection> m_watcherBus;
    std::unique_ptr<QDBusConnection> m_serviceBus;
};

TEST_F(Login1SessionLockTest, TheLockSignalOfTheOwnSessionIsReported)
{
    Login1SessionLock lock(*m_watcherBus);
    int locks = 0;
    startWatching(lock, locks);
    EXPECT_EQ(m_manager.requestedIds, QStringList{QStringLiteral("auto")});
    EXPECT_EQ(lock.sessionPath(), kSessionPath);

    sendSignal(*m_serviceBus, kSessionPath, QStringLiteral("Unlock"));
    sendSignal(*m_serviceBus, QStringLiteral("/org/freedesktop/login1/session/c8"), QStringLiteral("Lock"));
    EXPECT_EQ(locks, 0) << "another signal or another session's lock";

    sendSignal(*m_serviceBus, kSessionPath, QStringLiteral("Lock"));
    while (locks < 1)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(locks, 1);
}

TEST_F(Login1SessionLockTest, ALockSentByAnyoneButTheLoginManagerIsIgnored)
{
    Login1SessionLock lock(*m_watcherBus);
    int locks = 0;
    startWatching(lock, locks);

    QDBusConnection impostor =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
    sendSignal(impostor, kSessionPath, QStringLiteral("Lock"));
    EXPECT_EQ(locks, 0);
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));

    // The real one still gets through afterwards.
    sendSignal(*m_serviceBus, kSessionPath, QStringLiteral("Lock"));
    while (locks < 1)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TEST_F(Login1SessionLockTest, ALockReachesTheApplicationAsDeviceLocked)
{
    ManualClock clock;
    HostServices services;
    services.ceremonies = std::make_unique<NoCeremonyRunner>();
    services.clipboard = std::make_unique<QtClipboardAdapter>();
    services.clipboardTimer = std::make_unique<QtClipboardTimer>();
    auto source = std::make_unique<Login1SessionLock>(*m_watcherBus);
    Login1SessionLock* lock = source.get();
    bool watching = false;
    QObject::connect(lock, &Login1SessionLock::watching, [&watching] { watching = true; });
    services.sessionLock = std::move(source);
    ChannelHost host(std::move(services), clock, 1);
    QStringList notices;
    host.setNoticeHandler([&notices](const QString& notice) { notices.append(notice); });
    ReplyBox copy;
    host.call(QStringLiteral("secureClipboard"),
              JsonObject{{QStringLiteral("text"), QStringLiteral("hunter2")}, {QStringLiteral("clearAfterSeconds"), 30}},
              copy.handler());
    ASSERT_TRUE(copy.replies.at(0).ok);
    while (!watching)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    m_watcherBus->interface()->serviceOwner(kLogin1);

    sendSignal(*m_serviceBus, kSessionPath, QStringLiteral("Lock"));
    while (notices.isEmpty())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(notices, QStringList{QStringLiteral("deviceLocked")});
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
}

}  // namespace

#include "linux_services_test.moc"
