// LocalDatabase keeps the statements it has prepared for the next run of the same text: a run
// must see only its own text and parameters, and must hold nothing of the file once it returns.
#include "app/core/local_database.h"

#include "base/errors.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

using namespace quorvane;

inline void PrintTo(const QString& value, std::ostream* out)
{
    *out << '"' << value.toStdString() << '"';
}

namespace {

class LocalDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        path = QDir(folder.path()).filePath(QStringLiteral("test.db"));
        db = std::make_unique<LocalDatabase>(path);
        db->execute("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)");
    }

    QTemporaryDir folder;
    QString path;
    std::unique_ptr<LocalDatabase> db;
};

TEST_F(LocalDatabaseTest, ARunSeesOnlyItsOwnParameters)
{
    // Each row: the parameters of one run of the same text and what it reads.
    struct Run {
        QStringList parameters;
        QString expected;
    };
    const Run runs[] = {
        {{QStringLiteral("a"), QStringLiteral("b")}, QStringLiteral("a|b")},
        {{QStringLiteral("c")}, QStringLiteral("c|-")},  // ?2 left unbound reads as NULL
        {{}, QStringLiteral("-|-")},
        {{QStringLiteral("d"), QStringLiteral("e")}, QStringLiteral("d|e")},
    };
    for (const Run& run : runs)
        EXPECT_EQ(db->queryText("SELECT ifnull(?1, '-') || '|' || ifnull(?2, '-')", run.parameters),
                  std::optional<QString>(run.expected))
            << run.parameters.join(QLatin1Char(',')).toStdString();

    for (const QString& key : {QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")})
        db->execute("INSERT INTO t VALUES (?1, ?2)", {key, key + key});
    EXPECT_EQ(db->query("SELECT k, v FROM t ORDER BY k").size(), 3);
    EXPECT_EQ(db->queryText("SELECT v FROM t WHERE k=?1", {QStringLiteral("y")}), std::optional<QString>("yy"));
    EXPECT_EQ(db->queryText("SELECT v FROM t WHERE k=?1", {QStringLiteral("w")}), std::nullopt);
    // A unique key refused, then the same text again with good parameters.
    EXPECT_THROW(db->execute("INSERT INTO t VALUES (?1, ?2)", {QStringLiteral("x"), QStringLiteral("again")}), StateError);
    db->execute("INSERT INTO t VALUES (?1, ?2)", {QStringLiteral("w"), QStringLiteral("ww")});
    EXPECT_EQ(db->queryText("SELECT v FROM t WHERE k=?1", {QStringLiteral("w")}), std::optional<QString>("ww"));
}

TEST_F(LocalDatabaseTest, TheTextIsReadEachRunNotRememberedByWhereItLies)
{
    // One buffer, rewritten in place between the runs: each run is of the text it holds then.
    QByteArray text("SELECT 'first'");
    EXPECT_EQ(db->queryText(text.constData()), std::optional<QString>("first"));
    text.replace(8, 5, "other");
    EXPECT_EQ(db->queryText(text.constData()), std::optional<QString>("other"));
    text.replace(8, 5, "first");
    EXPECT_EQ(db->queryText(text.constData()), std::optional<QString>("first"));
}

TEST_F(LocalDatabaseTest, ARunThatReturnedHoldsNoReadOfTheFile)
{
    db->execute("INSERT INTO t VALUES ('a', '1'), ('b', '2')");
    // A query left after its first row, and a query read to its end.
    EXPECT_EQ(db->queryText("SELECT v FROM t ORDER BY k"), std::optional<QString>("1"));
    EXPECT_EQ(db->query("SELECT k FROM t").size(), 2);
    // Another connection can then take the file for itself (a read still open would keep it out).
    LocalDatabase other(path);
    other.execute("PRAGMA busy_timeout=0");
    other.execute("BEGIN EXCLUSIVE");
    other.execute("INSERT INTO t VALUES ('c', '3')");
    other.execute("COMMIT");
    EXPECT_EQ(db->queryText("SELECT count(*) FROM t"), std::optional<QString>("3"));
    // And a change of the table's shape is seen by the text run before it.
    other.execute("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'n'");
    EXPECT_EQ(db->query("SELECT * FROM t ORDER BY k").value(0), (QStringList{"a", "1", "n"}));
}

}  // namespace
