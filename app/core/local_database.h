#pragma once
// LocalDatabase: the vault's SQLite file through the C API. Positional parameters only (every
// value is bound, never spliced into SQL), write-ahead logging, immediate transactions. SQLite
// failures become StateError with SQLite's message here and nowhere else.
// Interface thread only; statements run synchronously.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane {

// What a statement that meets a damaged file fails with, in place of SQLite's own words.
inline constexpr char kDamagedDatabase[] = "The local database is damaged. Restore an encrypted backup.";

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
    // Throws what a call on handle() that answered `code` failed with, as every statement here does.
    [[noreturn]] void fail(int code) const;
    // Empties the file in place, every table with it, with SQLite's own reset, which works where
    // pages cannot be read. Only for a restore that writes everything anew over a damaged file.
    void resetToEmpty();

    // For crash tests only: called with each statement's text just before it runs, on any
    // connection of the process. Null (the default) in the program.
    using StatementObserver = void (*)(const char* sql);
    static void setStatementObserver(StatementObserver observer);

private:
    class Statement;
    // A prepared statement kept for the next run of the same text: compiling the SQL cost about
    // as much as running the small statements a sync checkpoint is made of.
    struct Prepared {
        sqlite3_stmt* statement = nullptr;
        bool busy = false;  // held by a running statement; a nested run of its text prepares anew
    };

    QString m_path;
    sqlite3* m_db = nullptr;
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    // SQL text -> its statement, reset and unbound between runs (a node map: a running
    // statement's entry stays where it is while others are added). Bounded: a text past the
    // bound is prepared for each run and finalized after it.
    std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> m_prepared;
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
