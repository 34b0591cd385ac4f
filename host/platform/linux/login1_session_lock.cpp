#include "host/platform/linux/login1_session_lock.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace quorvane::host {

namespace {
const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kLockSignal = QStringLiteral("Lock");
const QString kPropertiesChangedSignal = QStringLiteral("PropertiesChanged");
const QString kLockedHint = QStringLiteral("LockedHint");
}  // namespace

Login1SessionLock::Login1SessionLock(QDBusConnection bus) : m_bus(std::move(bus)) {}

Login1SessionLock::~Login1SessionLock()
{
    disconnectWatches();
}

void Login1SessionLock::start(std::function<void()> locked)
{
    m_locked = std::move(locked);
    if (!m_bus.isConnected())
        return;
    // "auto": the caller's own session, or the user's graphical one when the caller has none.
    QDBusMessage request = QDBusMessage::createMethodCall(kService, kManagerPath, kManagerInterface,
                                                          QStringLiteral("GetSession"));
    request << QStringLiteral("auto");
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(request), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *call;
        if (!reply.isError())
            watch(reply.value().path());
    });
}

void Login1SessionLock::watch(const QString& sessionPath)
{
    if (sessionPath.isEmpty())
        return;
    // QtDBus offers only the string-based form for bus signals. Naming the service makes the bus
    // deliver a signal only when the login manager itself sends it.
    m_sessionPath = sessionPath;
    const bool lockWatched = m_bus.connect(kService, sessionPath, kSessionInterface, kLockSignal, this, SLOT(onLock()));
    const bool hintWatched =
        m_bus.connect(kService, sessionPath, kPropertiesInterface, kPropertiesChangedSignal, this,
                      SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    if (lockWatched && hintWatched) {
        Q_EMIT watching();
        return;
    }
    disconnectWatches();
}

void Login1SessionLock::disconnectWatches()
{
    if (m_sessionPath.isEmpty())
        return;
    m_bus.disconnect(kService, m_sessionPath, kSessionInterface, kLockSignal, this, SLOT(onLock()));
    m_bus.disconnect(kService, m_sessionPath, kPropertiesInterface, kPropertiesChangedSignal, this,
                     SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    m_sessionPath.clear();
}

void Login1SessionLock::onLock()
{
    // A request while the screen is already known to be locked is no new lock.
    if (m_lockedHint)
        return;
    m_lockAwaitingHint = true;
    report();
}

void Login1SessionLock::onPropertiesChanged(const QString& interfaceName, const QVariantMap& changed,
                                            const QStringList& invalidated)
{
    Q_UNUSED(invalidated);
    if (interfaceName != kSessionInterface)
        return;
    const auto hint = changed.constFind(kLockedHint);
    if (hint == changed.constEnd())
        return;
    const bool locked = hint->toBool();
    const bool newlyLocked = locked && !m_lockedHint;
    m_lockedHint = locked;
    if (!locked) {
        m_lockAwaitingHint = false;
        return;
    }
    if (!newlyLocked)
        return;
    if (m_lockAwaitingHint) {
        m_lockAwaitingHint = false;
        return;
    }
    report();
}

void Login1SessionLock::report()
{
    if (m_locked)
        m_locked();
}

}  // namespace quorvane::host
