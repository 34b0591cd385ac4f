#pragma once
// A VaultStore on a fresh data folder with the real security library, the real keyring and a
// fake host channel; helpers that read as the steps of a test.

#include "base/errors.h"
#include "base/host_channel.h"
#include "app/core/key_store.h"
#include "app/core/local_database.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "tests/support/temp_dir.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// Readable failure output for texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace quorvane::test {

inline const QString kPassword = QStringLiteral("correct horse battery");
inline const QString kOtherPassword = QStringLiteral("another long passphrase");

// Answers the host methods from a table; records every call. Replies arrive from the event loop.
class FakeChannel : public HostChannel {
public:
    QHash<QString, ChannelReply> replies;
    QStringList calls;
    QList<JsonValue> arguments;
    NoticeHandler notices;

    void call(const QString& method, const JsonValue& args, ReplyHandler reply) override
    {
        calls.append(method);
        arguments.append(args);
        const ChannelReply answer = replies.contains(method)
                                        ? replies.value(method)
                                        : ChannelReply::missingMethod();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [reply, answer] { reply(answer); }, Qt::QueuedConnection);
    }
    void setNoticeHandler(NoticeHandler handler) override { notices = std::move(handler); }
};

// QCoro::waitFor never returns when the awaited task throws; these wrappers carry the failure
// out of the nested event loop and rethrow it here.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
};
struct Done {
    std::exception_ptr failure;
};

template <typename T>
QCoro::Task<Outcome<T>> settle(QCoro::Task<T> task)
{
    Outcome<T> outcome;
    try {
        outcome.value = co_await std::move(task);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}
inline QCoro::Task<Done> settle(QCoro::Task<> task)
{
    Done done;
    try {
        co_await std::move(task);
    } catch (...) {
        done.failure = std::current_exception();
    }
    co_return done;
}

template <typename T>
T run(QCoro::Task<T> task)
{
    Outcome<T> outcome = QCoro::waitFor(settle(std::move(task)));
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    return std::move(*outcome.value);
}
inline void run(QCoro::Task<> task)
{
    const Done done = QCoro::waitFor(settle(std::move(task)));
    if (done.failure)
        std::rethrow_exception(done.failure);
}

// The message of the error a task fails with, or "" when it succeeds.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        run(std::move(task));
    } catch (const QuorvaneError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

// The message of the error a task wrapped by settle() ended with, or "" when it succeeded: for a
// test that steps the server while the task runs and only then waits for it.
inline QString settledFailure(QCoro::Task<Done> settled)
{
    const Done done = QCoro::waitFor(std::move(settled));
    if (!done.failure)
        return {};
    try {
        std::rethrow_exception(done.failure);
    } catch (const QuorvaneError& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
}

class StoreTest : public ::testing::Test {
public:
    TempDataDir folder;
    FakeChannel channel;
    std::unique_ptr<VaultStore> store;
    QStringList nativeOps;  // every op that reached the library, in order

    void SetUp() override { store = openStore(); }

    void TearDown() override
    {
        // The library's unlocked identity is process-wide: leave it locked for the next test.
        if (store && store->lockState() != VaultStore::LockState::Sample) {
            try {
                run(store->lock());
            } catch (...) {
            }
        }
    }

    std::unique_ptr<VaultStore> openStore(const QString& dataFolder = {}, const QString& libraryFolder = binaryDir())
    {
        VaultStoreOptions options;
        options.dataFolder = dataFolder.isEmpty() ? folder.path() : dataFolder;
        options.libraryFolder = libraryFolder;
        options.channel = &channel;
        auto opened = std::make_unique<VaultStore>(options);
        opened->security().setRequestHook([this](SecurityCore::NativeStage stage, const QString& op) {
            if (stage != SecurityCore::NativeStage::WorkerReplied && op != QLatin1String("generation"))
                nativeOps.append(op);
        });
        opened->initialize();
        return opened;
    }

    // A new store on the test's folder; the old one closes first, as one data folder is open in
    // one store at a time.
    void reopen(const QString& libraryFolder = binaryDir())
    {
        store.reset();
        store = openStore({}, libraryFolder);
    }

    // Simulates a restart: a new store on the same folder.
    void restart()
    {
        run(store->lock());
        reopen();
    }

    QString createIdentity(const QString& password = kPassword)
    {
        return run(store->create(QStringLiteral("Robin"), password, PersonalHosting()));
    }

    VaultRecord& addRecord(const QString& id, const QString& title, const QString& password = QStringLiteral("s3cret-value"))
    {
        VaultRecord record(id, title);
        record.password = password;
        record.notes = QStringLiteral("notes of ") + title;
        store->records.append(record);
        return store->records.last();
    }

    void lockAndUnlock(const QString& password = kPassword)
    {
        run(store->lock());
        run(store->unlock(password));
    }

    // A second connection to the same database file, for looking and for planting faults.
    LocalDatabase& db()
    {
        if (!m_db)
            m_db = std::make_unique<LocalDatabase>(folder.file(QStringLiteral("quorvane.db")));
        return *m_db;
    }
    // Closes that connection, as a start finds the file when no other program holds it open.
    void closeDb() { m_db.reset(); }
    QHash<QString, QString> objectRows()
    {
        QHash<QString, QString> rows;
        for (const QStringList& row : db().query("SELECT id,envelope FROM objects"))
            rows.insert(row.value(0), row.value(1));
        return rows;
    }
    QStringList recordTitles() const
    {
        QStringList titles;
        for (const VaultRecord& record : store->records)
            titles.append(record.title);
        titles.sort();
        return titles;
    }

private:
    std::unique_ptr<LocalDatabase> m_db;
};

}  // namespace quorvane::test
