#pragma once
// Session-lock notices from the login manager: the "Lock" signal of the caller's own session,
// accepted only from the login manager's bus name. Window thread.

#include "host/clipboard_adapter.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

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
    void watching();

private Q_SLOTS:
    void onLock();

private:
    void watch(const QString& sessionPath);

    QDBusConnection m_bus;
    std::function<void()> m_locked;
    QString m_sessionPath;
};

}  // namespace quorvane::host
