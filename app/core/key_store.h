#pragma once
// KeyStore: the platform's secure key store behind a small interface (the device secret lives
// here, never in the database). SystemKeyStore uses the Secret Service through qtkeychain on Linux
// (key_store.cpp) and the Windows credential store directly on Windows (windows/); it never falls
// back to a plaintext file. Interface thread only; each operation completes asynchronously.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The text stored under `key`, or none when there is no entry. Other failures throw.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Removing a missing entry succeeds.
    virtual QCoro::Task<> remove(QString key) = 0;
};

class SystemKeyStore final : public KeyStore {
public:
    // `service` groups the entries of this application in the platform store.
    explicit SystemKeyStore(QString service = QStringLiteral("Velmaris"));
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString m_service;
};

}  // namespace quorvane
