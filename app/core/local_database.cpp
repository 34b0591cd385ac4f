#include "app/core/local_database.h"

#include "base/errors.h"

#include <sqlite3.h>

#include <atomic>

namespace quorvane {

namespace {

std::atomic<LocalDatabase::StatementObserver> statementObserver{nullptr};

[[noreturn]] void throwFailure(sqlite3* db, int code)
{
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    const int primary = code & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
        // SQLite's own words for a damaged file name no way out; the restore replaces every row
        // and leaves a file that passes SQLite's check. Its words stay in the log.
        qWarning("Velmaris: the local database is damaged: %s", message ? message : sqlite3_errstr(code));
        throw StateError(QString::fromLatin1(kDamagedDatabase));
    }
    throw StateError(QString::fromUtf8(message ? message : sqlite3_errstr(code)));
}

// Statements kept prepared per connection: the texts the program runs are a few dozen fixed ones.
constexpr size_t kPreparedLimit = 128;

}  // namespace

// One run of a statement: taken from the connection's prepared ones (or prepared for this run),
// and on every path reset with its bindings cleared, or finalized when it is not kept.
class LocalDatabase::Statement {
public:
    Statement(LocalDatabase& database, const char* sql, const QStringList& parameters) : m_db(database.m_db)
    {
        acquire(database, sql);
        for (int i = 0; i < parameters.size(); ++i) {
            const QByteArray utf8 = parameters[i].toUtf8();
            bind(i, utf8, SQLITE_TRANSIENT);
        }
    }
    // Binds the texts where they are: `utf8` must outlive the statement.
    Statement(LocalDatabase& database, const char* sql, const QList<QByteArray>& utf8) : m_db(database.m_db)
    {
        acquire(database, sql);
        for (int i = 0; i < utf8.size(); ++i)
            bind(i, utf8[i], SQLITE_STATIC);
    }
    ~Statement()
    {
        if (!m_kept) {
            sqlite3_finalize(m_statement);
            return;
        }
        // Ends the run (and any read it holds) and lets go of the bound texts before they die.
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
        m_kept->busy = false;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // True while a row is available.
    bool step()
    {
        const int result = sqlite3_step(m_statement);
        if (result == SQLITE_ROW)
            return true;
        if (result == SQLITE_DONE)
            return false;
        throwFailure(m_db, result);
    }

    QStringList row() const
    {
        QStringList columns;
        const int count = sqlite3_column_count(m_statement);
        for (int c = 0; c < count; ++c) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, c));
            const int bytes = sqlite3_column_bytes(m_statement, c);
            // NULL reads as a null text, an empty text as an empty but not null one.
            columns.append(text ? QString::fromUtf8(text, bytes) : QString());
        }
        return columns;
    }

private:
    void acquire(LocalDatabase& database, const char* sql)
    {
        if (const auto observer = statementObserver.load(std::memory_order_relaxed))
            observer(sql);
        const std::string_view text(sql);
        auto known = database.m_prepared.find(text);
        if (known != database.m_prepared.end() && !known->second.busy) {
            m_statement = known->second.statement;
            m_kept = &known->second;
            m_kept->busy = true;
            return;
        }
        const bool keep = known == database.m_prepared.end() && database.m_prepared.size() < kPreparedLimit;
        const int prepared = sqlite3_prepare_v3(m_db, sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &m_statement, nullptr);
        if (prepared != SQLITE_OK)
            throwFailure(m_db, prepared);
        // Only a single statement is kept: a text with more after its first statement runs its
        // first one only, as before, but is not worth remembering.
        if (!keep || !m_statement)
            return;
        // The key owns a copy of the text: the caller's may be a temporary.
        m_kept = &database.m_prepared.emplace(std::string(text), Prepared{m_statement, true}).first->second;
    }
    void bind(int index, const QByteArray& utf8, sqlite3_destructor_type lifetime)
    {
        const int bound = sqlite3_bind_text64(m_statement, index + 1, utf8.constData(), sqlite3_uint64(utf8.size()),
                                              lifetime, SQLITE_UTF8);
        if (bound != SQLITE_OK)
            throwFailure(m_db, bound);
    }

    sqlite3* m_db;
    sqlite3_stmt* m_statement = nullptr;
    Prepared* m_kept = nullptr;
};

LocalDatabase::LocalDatabase(const QString& path) : m_path(path)
{
    const int opened = sqlite3_open_v2(path.toUtf8().constData(), &m_db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        const QString message = QString::fromUtf8(m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(opened));
        sqlite3_close(m_db);
        m_db = nullptr;
        throw StateError(message);
    }
    sqlite3_extended_result_codes(m_db, 1);
}

void LocalDatabase::fail(int code) const
{
    throwFailure(m_db, code);
}

void LocalDatabase::resetToEmpty()
{
    // The kept statements name tables that are about to go.
    for (const auto& [text, prepared] : m_prepared)
        sqlite3_finalize(prepared.statement);
    m_prepared.clear();
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
    const int vacuumed = sqlite3_exec(m_db, "VACUUM", nullptr, nullptr, nullptr);
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
    if (vacuumed != SQLITE_OK)
        throwFailure(m_db, vacuumed);
}

void LocalDatabase::setStatementObserver(StatementObserver observer)
{
    statementObserver.store(observer);
}

LocalDatabase::~LocalDatabase()
{
    for (const auto& [text, prepared] : m_prepared)
        sqlite3_finalize(prepared.statement);
    sqlite3_close(m_db);
}

void LocalDatabase::execute(const char* sql, const QStringList& parameters)
{
    Statement statement(*this, sql, parameters);
    while (statement.step()) {
    }
}

void LocalDatabase::executeUtf8(const char* sql, const QList<QByteArray>& parameters)
{
    Statement statement(*this, sql, parameters);
    while (statement.step()) {
    }
}

QList<QStringList> LocalDatabase::query(const char* sql, const QStringList& parameters)
{
    Statement statement(*this, sql, parameters);
    QList<QStringList> rows;
    while (statement.step())
        rows.append(statement.row());
    return rows;
}

std::optional<QString> LocalDatabase::queryText(const char* sql, const QStringList& parameters)
{
    Statement statement(*this, sql, parameters);
    if (!statement.step())
        return std::nullopt;
    return statement.row().value(0);
}

ImmediateTransaction::ImmediateTransaction(LocalDatabase& database) : m_database(database)
{
    m_database.execute("BEGIN IMMEDIATE");
}

ImmediateTransaction::~ImmediateTransaction()
{
    if (!m_open)
        return;
    try {
        m_database.execute("ROLLBACK");
    } catch (...) {
        // SQLite may already have rolled back on its own (for instance after a full disk).
    }
}

void ImmediateTransaction::commit()
{
    m_database.execute("COMMIT");
    m_open = false;
}

}  // namespace quorvane
