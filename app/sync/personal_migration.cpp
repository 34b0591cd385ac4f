#include "app/sync/personal_migration.h"

#include "app/sync/personal_sync.h"
#include "app/sync/remote_state.h"

namespace quorvane {

namespace {

// A connection for a document that is never loaded: only the stored rows are read through it.
class RowsOnly final : public RemoteStateConnection {
public:
    qint64 generation() const override { return 0; }
    void setStatus(const QString&) override {}
    void setLastSync(std::optional<Timestamp>) override {}
};

}  // namespace

QCoro::Task<bool> personalMigrationBlocked(VaultStore& store, PersonalSync& sync, QString newOrigin)
{
    RowsOnly rows;
    const RemoteState stored(store, std::nullopt, rows);
    const QSet<QString> synced = co_await stored.syncedOrigins();
    for (const QString& origin : synced)
        if (origin != newOrigin)
            co_return true;
    // The loaded document may hold items that were not stored yet.
    if (const std::optional<JsonObject>& document = sync.state()) {
        const JsonValue items = document->value(QStringLiteral("items"));
        if (items.isObject() && !items.toObject().isEmpty())
            co_return sync.origin().value_or(QString()) != newOrigin;
    }
    co_return false;
}

}  // namespace quorvane
