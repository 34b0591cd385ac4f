#pragma once
// Session-lock notices from the login manager for the caller's own session, accepted only from
// the login manager's bus name. Desktops tell a lock in one of two ways, or both: the session's
// "Lock" signal (a request to the screen locker) and the session's `LockedHint` property turning
// true (the locker reporting that the screen is locked). Each lock is reported once, whichever of
// the two arrive and in whichever order. Window thread.

#include "host/clipboard_adapter.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace quorvane::host {

class Login1SessionLock final : public QObject, public SessionLockSource {
    Q_OBJECT

public:
    // `bus` is the system bus in the product; tests hand in a private session bus.
    explicit Login1SessionLock(QDBusConnection bus = QDBusConnection::systemBus());
    ~Login1SessionLock() override;

    void start(std::function<void()> locked) override;
    // The session object being watched; empty until the login manager has named it.
    const QString& sessionPath() const { return m_sessionPath; }

Q_SIGNALS:
    // Both watches are in place.
    void watching();

private Q_SLOTS:
    void onLock();
    void onPropertiesChanged(const QString& interfaceName, const QVariantMap& changed, const QStringList& invalidated);

private:
    void watch(const QString& sessionPath);
    void disconnectWatches();
    void report();

    QDBusConnection m_bus;
    std::function<void()> m_locked;
    QString m_sessionPath;
    // The last `LockedHint` the login manager announced.
    bool m_lockedHint = false;
    // A "Lock" signal was reported and the hint that normally follows it has not come yet: that
    // hint belongs to the same lock and is not reported again.
    bool m_lockAwaitingHint = false;
};

}  // namespace quorvane::host
