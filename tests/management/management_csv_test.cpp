// The administration CSV file, byte for byte: quoting, lists, the formula guard, line endings.
#include "app/interface/management/management_csv.h"

#include <gtest/gtest.h>

namespace quorvane::test {
namespace {

// One value and the exact text expected for it. The tests put the value in a row with a single
// column named "v".
struct CellCase {
    const char* name;
    JsonValue value;
    QString field;  // the row's field as written, quotes included
};

TEST(ManagementCsvTest, EachValueBecomesOneQuotedField)
{
    // The guard is an apostrophe written inside the opening quote. It looks at the finished text,
    // so the number -3 is guarded too, and a list is joined with " | " first: "=1" and "b" become
    // "'=1 | b". A sign later in the text, as in a=b, needs none. Quotes are doubled, while commas
    // and line breaks stay as they are because every field is quoted.
    const CellCase cases[] = {
        {"plain text", QStringLiteral("alice"), QStringLiteral("\"alice\"")},
        {"absent value", JsonValue(), QStringLiteral("\"\"")},
        {"true", true, QStringLiteral("\"true\"")},
        {"integer", qint64(1712345678), QStringLiteral("\"1712345678\"")},
        {"negative integer", qint64(-3), QStringLiteral("\"'-3\"")},
        {"formula", QStringLiteral("=SUM(A1)"), QStringLiteral("\"'=SUM(A1)\"")},
        {"plus", QStringLiteral("+1"), QStringLiteral("\"'+1\"")},
        {"at", QStringLiteral("@cmd"), QStringLiteral("\"'@cmd\"")},
        {"spaces then minus", QStringLiteral("  -2"), QStringLiteral("\"'  -2\"")},
        {"no-break space then equals", QString(QChar(0x00A0)) + QStringLiteral("=1"), QStringLiteral("\"'") + QChar(0x00A0) + QStringLiteral("=1\"")},
        {"ideographic space then at", QString(QChar(0x3000)) + QStringLiteral("@x"), QStringLiteral("\"'") + QChar(0x3000) + QStringLiteral("@x\"")},
        {"tab alone", QStringLiteral("\tnote"), QStringLiteral("\"'\tnote\"")},
        {"carriage return alone", QStringLiteral("\rnote"), QStringLiteral("\"'\rnote\"")},
        {"equals later on", QStringLiteral("a=b"), QStringLiteral("\"a=b\"")},
        {"only spaces", QStringLiteral("   "), QStringLiteral("\"   \"")},
        {"quote, comma and line break", QStringLiteral("say \"hi\",\nbye"), QStringLiteral("\"say \"\"hi\"\",\nbye\"")},
        {"list", JsonArray{QStringLiteral("read"), QStringLiteral("edit")}, QStringLiteral("\"read | edit\"")},
        {"empty list", JsonArray{}, QStringLiteral("\"\"")},
        {"list starting with a formula", JsonArray{QStringLiteral("=1"), QStringLiteral("b")}, QStringLiteral("\"'=1 | b\"")},
        {"nested list and map", JsonArray{JsonArray{qint64(1), JsonValue()}, JsonObject{{"k", false}}},
         QStringLiteral("\"[1, null] | {k: false}\"")},
    };
    for (const CellCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = managementCsv({QStringLiteral("v")}, {JsonObject{{"v", c.value}}});
        // The header line ends with CR LF and the single row has no line end after it.
        EXPECT_EQ(text, QStringLiteral("\"v\"\r\n") + c.field);
    }
}

// Every white-space character a spreadsheet skips, and a run of them, still leaves the formula
// sign behind it guarded; characters that are not white space end the skipping.
TEST(ManagementCsvTest, AFormulaSignBehindAnyLeadingWhiteSpaceIsGuarded)
{
    const struct {
        const char* name;
        char16_t space;
    } spaces[] = {
        {"tab", 0x09},          {"line feed", 0x0A},         {"vertical tab", 0x0B},     {"form feed", 0x0C},
        {"carriage return", 0x0D}, {"space", 0x20},          {"no-break space", 0xA0},   {"ogham space", 0x1680},
        {"en quad", 0x2000},    {"hair space", 0x200A},      {"line separator", 0x2028}, {"paragraph separator", 0x2029},
        {"narrow no-break space", 0x202F}, {"medium mathematical space", 0x205F}, {"ideographic space", 0x3000},
        {"zero width no-break space", 0xFEFF},
    };
    // Cuts off the header, which is three characters for "v" with its quotes and two for CR LF,
    // and leaves the field alone.
    const auto field = [](const QString& value) {
        return managementCsv({QStringLiteral("v")}, {JsonObject{{"v", value}}}).mid(5);
    };
    for (const auto& space : spaces) {
        for (const QChar sign : {QLatin1Char('='), QLatin1Char('+'), QLatin1Char('-'), QLatin1Char('@')}) {
            SCOPED_TRACE(std::string(space.name) + " then " + char(sign.toLatin1()));
            // The white space is kept in the output and the apostrophe goes before it: a tab, then
            // =1, becomes an apostrophe, the tab and =1.
            const QString once = QString(QChar(space.space)) + sign + QStringLiteral("1");
            EXPECT_EQ(field(once), QStringLiteral("\"'") + once + QStringLiteral("\""));
            // Puts the character between a plain space and U+FEFF, so a guard that skipped only
            // one character, or only one kind, would miss the sign.
            const QString mixed = QStringLiteral(" ") + QChar(space.space) + QChar(0xFEFF) + sign + QStringLiteral("1");
            EXPECT_EQ(field(mixed), QStringLiteral("\"'") + mixed + QStringLiteral("\""));
        }
    }
    // U+200B and U+2060 are invisible but do not count as white space, so like the letter they are
    // the first real character, and the = behind them is left unguarded.
    const struct {
        const char* name;
        char16_t character;
    } others[] = {{"zero width space", 0x200B}, {"word joiner", 0x2060}, {"letter", u'a'}};
    for (const auto& other : others) {
        SCOPED_TRACE(other.name);
        const QString text = QString(QChar(other.character)) + QStringLiteral("=1");
        EXPECT_EQ(field(text), QStringLiteral("\"") + text + QStringLiteral("\""));
    }
}

TEST(ManagementCsvTest, FileIsHeaderThenRowsWithCrLfBetweenAndNoByteOrderMark)
{
    const QStringList columns{QStringLiteral("identityId"), QStringLiteral("displayName"), QStringLiteral("role")};
    // Without rows the file is the header alone, with no line end after it.
    EXPECT_EQ(managementCsv(columns, {}), QStringLiteral("\"identityId\",\"displayName\",\"role\""));

    // Cells are placed by column name and not by their order in the row. The second row names role
    // before identityId, yet gives "id-2", an empty displayName and "owner"; its extra key has no
    // column and is left out.
    const QString text = managementCsv(columns, {JsonObject{{"identityId", "id-1"}, {"displayName", QStringLiteral("Zoë")}},
                                                 JsonObject{{"role", "owner"}, {"identityId", "id-2"}, {"extra", "ignored"}}});
    EXPECT_EQ(text, QStringLiteral("\"identityId\",\"displayName\",\"role\"\r\n"
                                   "\"id-1\",\"Zoë\",\"\"\r\n"
                                   "\"id-2\",\"\",\"owner\""));
    // A byte order mark would show up as these three bytes once the text is encoded as UTF-8, so
    // the check is made on the bytes and not on the string.
    const QByteArray bytes = text.toUtf8();
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_FALSE(bytes.endsWith("\r\n"));
}

TEST(ManagementCsvTest, SuggestedNameCarriesKindAndLocalDate)
{
    // The date is passed in, so the result does not depend on the day of the run. March 4 shows
    // that month and day are padded to two digits, 03-04.
    EXPECT_EQ(managementCsvFileName(QStringLiteral("members"), QDate(2026, 3, 4)), QStringLiteral("velmaris-members-2026-03-04.csv"));
    EXPECT_EQ(managementCsvFileName(QStringLiteral("audit"), QDate(2026, 12, 15)), QStringLiteral("velmaris-audit-2026-12-15.csv"));
}

}  // namespace
}  // namespace quorvane::test
