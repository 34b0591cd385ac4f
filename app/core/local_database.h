#pragma once
// LocalDatabase: the vault's SQLite file through the C API. Positional parameters only (every
// value is bound, never spliced into SQL), write-ahead logging, immediate transactions. SQLite
// failures become StateError with SQLite's message here and nowhere else.
// Interface thread only; statements run synchronously.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>

struct sqlite3;

namespace quorvane {

class LocalDatabase {
public:
    // Opens (creating when missing) the file at `path`.
    explicit LocalDatabase(const QString& path);
    ~LocalDatabase();
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    const QString& path() const { return m_path; }

    // Runs one statement with its texts bound to ?1, ?2, ... in order; discards any rows.
    void execute(const char* sql, const QStringList& parameters = {});
    // The same with texts already encoded as UTF-8, bound without a copy: a text of tens of
    // megabytes need not pass through UTF-16 on its way in.
    void executeUtf8(const char* sql, const QList<QByteArray>& parameters);
    // Runs one query and returns every row, each column read as text (NULL reads as a null
    // QString, which compares equal to "": tell them apart with isNull()).
    QList<QStringList> query(const char* sql, const QStringList& parameters = {});
    // The first column of the first row, or none.
    std::optional<QString> queryText(const char* sql, const QStringList& parameters = {});

    // Raw handle for callers that need SQLite directly (kept open for the object's lifetime).
    sqlite3* handle() const { return m_db; }

    // For crash tests only: called with each statement's text just before it runs, on any
    // connection of the process. Null (the default) in the program.
    using StatementObserver = void (*)(const char* sql);
    static void setStatementObserver(StatementObserver observer);

private:
    QString m_path;
    sqlite3* m_db = nullptr;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() ran.
class ImmediateTransaction {
public:
    explicit ImmediateTransaction(LocalDatabase& database);
    ~ImmediateTransaction();
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
    void commit();

private:
    LocalDatabase& m_database;
    bool m_open = true;
};

}  // namespace quorvane
