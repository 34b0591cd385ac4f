// SystemKeyStore on Windows: the entries live in the Windows credential store, one generic
// credential per key, named "<service>/<key>". The value is kept as UTF-8. Each call completes at
// once; the system does the work in the calling thread without showing anything.
#include "app/core/key_store.h"
#include "app/core/windows/credential_store.h"
#include "base/errors.h"
#include "base/secure_wipe.h"

#include <sodium.h>

namespace quorvane {

namespace {

std::wstring targetName(const QString& service, const QString& key)
{
    return (service + QLatin1Char('/') + key).toStdWString();
}

[[noreturn]] void fail(const windows::CredentialResult& result)
{
    throw StateError(QStringLiteral("Secure key store failed: Windows credential store error %1").arg(result.error));
}

// Zero-fills a standard string that carried a secret.
void wipeString(std::string& text)
{
    if (!text.empty())
        sodium_memzero(text.data(), text.size());
    text.clear();
}

}  // namespace

SystemKeyStore::SystemKeyStore(QString service) : m_service(std::move(service)) {}

QCoro::Task<std::optional<QString>> SystemKeyStore::read(QString key)
{
    windows::CredentialResult result = windows::readCredential(targetName(m_service, key));
    if (result.status == windows::CredentialStatus::NotFound)
        co_return std::nullopt;
    if (result.status != windows::CredentialStatus::Ok)
        fail(result);
    QString text = QString::fromUtf8(result.secret.data(), static_cast<qsizetype>(result.secret.size()));
    wipeString(result.secret);
    co_return text;
}

QCoro::Task<> SystemKeyStore::write(QString key, QString value)
{
    QByteArray utf8 = value.toUtf8();
    WipeOnExit wipeUtf8(utf8);
    std::string secret(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    const windows::CredentialResult result = windows::writeCredential(targetName(m_service, key), secret);
    wipeString(secret);
    if (result.status != windows::CredentialStatus::Ok)
        fail(result);
    co_return;
}

QCoro::Task<> SystemKeyStore::remove(QString key)
{
    const windows::CredentialResult result = windows::removeCredential(targetName(m_service, key));
    if (result.status == windows::CredentialStatus::Failed)
        fail(result);
    co_return;
}

}  // namespace quorvane
