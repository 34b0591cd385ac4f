// The administration CSV file as it lands on disk: one table of cells written through the export's
// own writer and read back byte for byte (every guarded first character, quotes, lists, line breaks,
// text outside ASCII with no byte-order mark, CR LF between lines and none after the last); an
// existing file is replaced; a path that cannot be written fails with the file system's words.
#include "app/interface/management/management_csv.h"
#include "app/interface/management/management_export.h"
#include "base/errors.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace quorvane::test {
namespace {

QByteArray readBack(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

struct FileCell {
    const char* name;
    JsonValue value;
    QByteArray field;  // as written, quotes included
};

TEST(ManagementExportTest, TheFileHoldsEachCellExactly)
{
    const FileCell cells[] = {
        {"equals", QStringLiteral("=SUM(A1)"), "\"'=SUM(A1)\""},
        {"plus", QStringLiteral("+31 20"), "\"'+31 20\""},
        {"at", QStringLiteral("@import"), "\"'@import\""},
        {"minus", QStringLiteral("-1+1"), "\"'-1+1\""},
        {"negative number", qint64(-3), "\"'-3\""},
        {"tab first", QStringLiteral("\t=1"), "\"'\t=1\""},
        {"carriage return first", QStringLiteral("\rtext"), "\"'\rtext\""},
        {"spaces then minus", QStringLiteral("  -2"), "\"'  -2\""},
        {"no-break space then equals", QString(QChar(0x00A0)) + QStringLiteral("=1"), "\"'\xC2\xA0=1\""},
        {"equals later on", QStringLiteral("a=b"), "\"a=b\""},
        {"quote and comma", QStringLiteral("say \"hi\", then"), "\"say \"\"hi\"\", then\""},
        {"line break", QStringLiteral("one\ntwo"), "\"one\ntwo\""},
        {"list", JsonArray{"read", "edit"}, "\"read | edit\""},
        {"list of maps", JsonArray{JsonObject{{"grantId", "g-1"}, {"state", "accepted"}}}, "\"{grantId: g-1, state: accepted}\""},
        {"empty list", JsonArray{}, "\"\""},
        {"absent", JsonValue(), "\"\""},
        {"true", true, "\"true\""},
        {"outside ASCII", QStringLiteral("Zoë ✓"), "\"Zo\xC3\xAB \xE2\x9C\x93\""},
    };
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("velmaris-access-2026-03-04.csv"));
    for (const FileCell& c : cells) {
        SCOPED_TRACE(c.name);
        writeAdministrationCsv(path, managementCsv({QStringLiteral("value"), QStringLiteral("id")},
                                                   {JsonObject{{"value", c.value}, {"id", "x"}}}));
        EXPECT_EQ(readBack(path), "\"value\",\"id\"\r\n" + c.field + ",\"x\"");
    }
}

TEST(ManagementExportTest, AnExistingFileIsReplacedAndAnUnwritablePathFails)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("export"));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(4096, 'x'));
    old.close();
    writeAdministrationCsv(path, managementCsv({QStringLiteral("id")}, {}));
    EXPECT_EQ(readBack(path), "\"id\"");

    try {
        writeAdministrationCsv(folder.filePath(QStringLiteral("missing/export.csv")), QStringLiteral("\"id\""));
        ADD_FAILURE() << "written into a folder that does not exist";
    } catch (const StateError& failure) {
        EXPECT_FALSE(failure.message().isEmpty()) << "the file system says why";
    }
}

}  // namespace
}  // namespace quorvane::test
