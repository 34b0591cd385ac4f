#pragma once
// Helpers shared by the files of VaultStore; not part of its interface.

#include "base/errors.h"
#include "app/core/vault_store.h"

#include <QCoro/QCoroTask>

#include <exception>

namespace quorvane {
class LocalDatabase;
}

namespace quorvane::store_detail {

// Awaits `task`; when it fails after a lock moved the unlock generation, the failure becomes
// "Unlock cancelled." so that one event reads one way, whether the native library refused the
// stale request or the store's own check noticed the lock first.
template <typename T>
QCoro::Task<T> cancellable(const VaultStore* store, qint64 generation, QCoro::Task<T> task)
{
    try {
        co_return co_await std::move(task);
    } catch (...) {
        store->checkUnlockGeneration(generation);
        throw;
    }
}

inline QCoro::Task<> cancellable(const VaultStore* store, qint64 generation, QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        store->checkUnlockGeneration(generation);
        throw;
    }
}

// The rowids of the object rows whose envelope holds more than kBackupMaxBytes bytes, in rowid
// order: no stored object of this program's is that large, and none is read to find them (the
// sizes come from each row's header). A null envelope text in `quarantinedObjects` stands for
// such a row: it stays in the table unread. With `readableBytes`, adds the sizes of every other
// row's envelope to it.
QList<qint64> oversizeObjectRows(LocalDatabase& database, qint64* readableBytes = nullptr);

// Makes the store's tables where they are missing and switches the file to write-ahead logging;
// throws when the tables are there but are not a vault's.
void createSchema(LocalDatabase& database);

// The exception to report for a failure seen at a point where the generation may have moved.
inline std::exception_ptr cancelledOr(const VaultStore* store, qint64 generation, std::exception_ptr failure)
{
    if (store->unlockGeneration() != generation)
        return std::make_exception_ptr(StateError(QStringLiteral("Unlock cancelled.")));
    return failure;
}

}  // namespace quorvane::store_detail
