#include "app/core/key_store.h"

#include <QObject>
#include <qt6keychain/keychain.h>

#include "app/core/completion.h"
#include "base/errors.h"


namespace quorvane {

namespace {

// Jobs delete themselves after `finished`; the keychain never writes a plaintext fallback file.
template <typename Job>
Job* makeJob(const QString& service, const QString& key)
{
    auto* job = new Job(service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

struct JobResult {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
};

// Starts the job and completes with its outcome, read inside `finished` before the job deletes
// itself. Connected before start() so that a synchronous finish is not missed.
QCoro::Task<JobResult> run(QKeychain::Job* job)
{
    Completion<JobResult> done;
    QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job* finished) mutable {
        JobResult result{finished->error(), finished->errorString(), {}};
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished))
            result.text = read->textData();
        done.complete(std::move(result));
    });
    job->start();
    co_return co_await done;
}

[[noreturn]] void fail(const JobResult& result)
{
    throw StateError(QStringLiteral("Secure key store failed: ") + result.errorString);
}

}  // namespace

SystemKeyStore::SystemKeyStore(QString service) : m_service(std::move(service)) {}

QCoro::Task<std::optional<QString>> SystemKeyStore::read(QString key)
{
    const JobResult result = co_await run(makeJob<QKeychain::ReadPasswordJob>(m_service, key));
    if (result.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (result.error != QKeychain::NoError)
        fail(result);
    co_return result.text;
}

QCoro::Task<> SystemKeyStore::write(QString key, QString value)
{
    auto* job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    const JobResult result = co_await run(job);
    if (result.error != QKeychain::NoError)
        fail(result);
}

QCoro::Task<> SystemKeyStore::remove(QString key)
{
    const JobResult result = co_await run(makeJob<QKeychain::DeletePasswordJob>(m_service, key));
    if (result.error != QKeychain::NoError && result.error != QKeychain::EntryNotFound)
        fail(result);
}

}  // namespace quorvane
