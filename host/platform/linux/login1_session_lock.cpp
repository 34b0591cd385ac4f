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
}  // namespace

Login1SessionLock::Login1SessionLock(QDBusConnection bus) : m_bus(std::move(bus)) {}

Login1SessionLock::~Login1SessionLock()
{
    if (!m_sessionPath.isEmpty())
        m_bus.disconnect(kService, m_sessionPath, kSessionInterface, QStringLiteral("Lock"), this, SLOT(onLock()));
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
    // deliver the signal only when the login manager itself sends it.
    if (m_bus.connect(kService, sessionPath, kSessionInterface, QStringLiteral("Lock"), this, SLOT(onLock()))) {
        m_sessionPath = sessionPath;
        Q_EMIT watching();
    }
}

void Login1SessionLock::onLock()
{
    if (m_locked)
        m_locked();
}

}  // namespace quorvane::host
