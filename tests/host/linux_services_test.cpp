// The Linux side of the host services, run for real: the Qt clipboard (offscreen platform) and the
// login manager's Lock signal, served here by a stand-in login manager on the test's session bus.
#include "base/clock.h"
#include "host/channel_host.h"
#include "host/platform/linux/login1_session_lock.h"
#include "host/platform/linux/qt_clipboard.h"
#include "host/qt_clipboard_timer.h"
#include "tests/host/host_fakes.h"
#include "tests/support/memory_scan.h"

#include <QClipboard>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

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

// The mark that tells the host's secret from what was copied since keeps no copy of the text: it
// is a keyed hash, and the UTF-8 form it is hashed from is wiped. The scan looks for the UTF-8
// form only; the clipboard itself holds the text as UTF-16.
TEST_F(QtClipboardTest, TheContentMarkLeavesNoCopyOfTheText)
{
    const auto passwords = maskedPasswords(1);
    MemoryScan scan(passwords);
    QtClipboardAdapter adapter;
    {
        // The text ends a long buffer (see unmasked()); its UTF-16 copy here is wiped by hand.
        std::u16string text(200, u'.');
        for (int i = 0; i < kPasswordLength; ++i)
            text[text.size() - size_t(kPasswordLength) + size_t(i)] = char16_t(passwords[0][size_t(i)] ^ kMask);
        ASSERT_TRUE(adapter.putProtectedText(text));
        sodium_memzero(text.data(), text.size() * sizeof(char16_t));
    }
    const std::string mark = adapter.contentMark();
    EXPECT_FALSE(mark.empty());
    int utf8Hits = 0;
    for (const Hit& hit : scan.run()) {
        // A UTF-16 hit has the zero high byte of its first unit next.
        if (reinterpret_cast<const unsigned char*>(hit.address)[1] != 0)
            ++utf8Hits;
    }
    EXPECT_EQ(utf8Hits, 0);
    adapter.empty();
}

// --- login manager Lock signal and LockedHint --------------------------------------------------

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

// The caller's session object of the stand-in login manager: its `LockedHint` property, announced
// the way the login manager announces it, and the session's "Lock" signal.
class FakeLoginSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool LockedHint READ lockedHint)

public:
    explicit FakeLoginSession(QDBusConnection bus) : m_bus(std::move(bus)) {}

    bool lockedHint() const { return m_lockedHint; }

    void setLockedHint(bool locked)
    {
        m_lockedHint = locked;
        announce(QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("LockedHint"), locked);
    }
    // A change of another property, or of a property of the same name on another interface.
    void announce(const QString& interfaceName, const QString& property, bool value)
    {
        QDBusMessage changed = QDBusMessage::createSignal(kSessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("PropertiesChanged"));
        changed << interfaceName << QVariantMap{{property, value}} << QStringList{};
        EXPECT_TRUE(m_bus.send(changed));
    }
    void lock() { EXPECT_TRUE(m_bus.send(QDBusMessage::createSignal(kSessionPath, kSessionInterface, QStringLiteral("Lock")))); }
    // Back to unlocked without announcing it, between cases.
    void reset() { m_lockedHint = false; }

private:
    QDBusConnection m_bus;
    bool m_lockedHint = false;
};

// Receives the test's own marker signal; once it arrived, everything the stand-in sent before it
// has been delivered on the watcher's side too.
class MarkerReceiver : public QObject {
    Q_OBJECT

public Q_SLOTS:
    void onMarker() { ++received; }

public:
    int received = 0;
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
        m_session = std::make_unique<FakeLoginSession>(*m_serviceBus);
        ASSERT_TRUE(m_serviceBus->registerObject(kSessionPath, m_session.get(), QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(m_serviceBus->registerService(kLogin1));
        ASSERT_TRUE(m_watcherBus->connect(kLogin1, kSessionPath, kSessionInterface, QStringLiteral("Marker"), &m_marker,
                                          SLOT(onMarker())));
    }

    void TearDown() override
    {
        if (m_serviceBus && m_serviceBus->isConnected()) {
            m_serviceBus->unregisterService(kLogin1);
            m_serviceBus->unregisterObject(kSessionPath);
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

    // Waits until everything the stand-in sent so far has reached the watcher.
    void deliverAll()
    {
        const int before = m_marker.received;
        ASSERT_TRUE(m_serviceBus->send(QDBusMessage::createSignal(kSessionPath, kSessionInterface, QStringLiteral("Marker"))));
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_marker.received > before; }));
    }

    FakeLoginManager m_manager;
    std::unique_ptr<FakeLoginSession> m_session;
    MarkerReceiver m_marker;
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

// How a desktop may tell the login manager's session about a lock, step by step.
enum class SessionStep {
    Lock,                    // the session's "Lock" signal
    HintLocked,              // `LockedHint` becomes true
    HintUnlocked,            // `LockedHint` becomes false
    OtherProperty,           // another property of the session changes
    HintOnAnotherInterface,  // a property named `LockedHint` changes on another interface
    HintFromImpostor,        // someone else than the login manager announces the hint
};

struct LockSequence {
    const char* name;
    std::vector<SessionStep> steps;
    int deviceLockedNotices;
};

TEST_F(Login1SessionLockTest, EachLockSendsOneDeviceLockedWhicheverWayTheDesktopTellsIt)
{
    using enum SessionStep;
    const LockSequence sequences[] = {
        {"the hint alone", {HintLocked}, 1},
        {"the Lock signal, then the hint", {Lock, HintLocked}, 1},
        {"the hint, then the Lock signal", {HintLocked, Lock}, 1},
        {"two locks with both ways, unlocked between", {Lock, HintLocked, HintUnlocked, Lock, HintLocked}, 2},
        {"two locks told by the hint alone", {HintLocked, HintUnlocked, HintLocked}, 2},
        {"two Lock signals on a desktop without the hint", {Lock, Lock}, 2},
        {"a Lock signal the hint never followed, unlocked, then the hint", {Lock, HintUnlocked, HintLocked}, 2},
        {"the hint repeated while locked", {HintLocked, HintLocked}, 1},
        {"nothing that is a lock", {OtherProperty, HintUnlocked, HintOnAnotherInterface, HintFromImpostor}, 0},
    };
    QDBusConnection impostor = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("impostor"));
    FakeLoginSession impostorSession(impostor);
    for (const LockSequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        m_session->reset();
        ManualClock clock;
        HostServices services;
        services.ceremonies = std::make_unique<NoCeremonyRunner>();
        services.clipboard = std::make_unique<FakeClipboard>();
        services.clipboardTimer = std::make_unique<RecordingTimer>();
        auto source = std::make_unique<Login1SessionLock>(*m_watcherBus);
        bool watching = false;
        QObject::connect(source.get(), &Login1SessionLock::watching, [&watching] { watching = true; });
        services.sessionLock = std::move(source);
        ChannelHost host(std::move(services), clock, 1);
        QStringList notices;
        host.setNoticeHandler([&notices](const QString& notice) { notices.append(notice); });
        ASSERT_TRUE(QTest::qWaitFor([&watching] { return watching; }));
        // One round trip makes sure the bus has taken the watches before anything is sent.
        m_watcherBus->interface()->serviceOwner(kLogin1);

        for (const SessionStep step : sequence.steps) {
            switch (step) {
            case Lock: m_session->lock(); break;
            case HintLocked: m_session->setLockedHint(true); break;
            case HintUnlocked: m_session->setLockedHint(false); break;
            case OtherProperty: m_session->announce(kSessionInterface, QStringLiteral("Active"), false); break;
            case HintOnAnotherInterface:
                m_session->announce(QStringLiteral("org.freedesktop.login1.Seat"), QStringLiteral("LockedHint"), true);
                break;
            case HintFromImpostor:
                impostorSession.setLockedHint(true);
                impostor.interface()->serviceOwner(kLogin1);
                break;
            }
        }
        deliverAll();
        const QStringList expected(sequence.deviceLockedNotices, QStringLiteral("deviceLocked"));
        EXPECT_EQ(notices.join(QLatin1Char(' ')).toStdString(), expected.join(QLatin1Char(' ')).toStdString());
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
}

}  // namespace

#include "linux_services_test.moc"
