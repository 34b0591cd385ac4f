// Which records the list shows and in which order, the type choices, the list title and the short
// date: the sample vault for the everyday filters, small fixtures for the edge cases.
#include "app/interface/workspace/visible_records.h"

#include <gtest/gtest.h>

#include "app/core/templates.h"
#include "app/core/vault_store.h"
#include "app/interface/record_icons.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

// Checks the plain functions behind the record list, without any window: what is shown and in
// which order, which types are offered, and which titles, dates and symbols go with them.
// SampleVault runs them on the demo store, while EdgeVault runs them on records and groups that a
// test builds in memory. In both, shown() turns a few arguments into a RecordFilter, calls
// visibleRecords and reduces the answer to ids in display order, so each expected list checks the
// sorting too.
QStringList ids(const VisibleRecords& records)
{
    QStringList out;
    for (const VaultRecord& record : records)
        out.append(record.id);
    return out;
}

// Each test gets a new fixture and with it a newly opened demo store, so a test may change the
// records without disturbing the next one.
class SampleVault : public ::testing::Test {
protected:
    void SetUp() override
    {
        VaultStoreOptions options;
        options.dataFolder = m_data.path();
        m_store = std::make_unique<VaultStore>(options);
        m_store->openDemo();
    }

    QStringList shown(const RecordFilter& filter) const
    {
        return ids(visibleRecords(m_store->records, m_store->groups, filter));
    }

    // Declared before the store, and so destroyed after it: the folder object outlives the store
    // that works in it.
    test::TempDataDir m_data;
    std::unique_ptr<VaultStore> m_store;
};

TEST_F(SampleVault, FiltersSearchAndTypesShowTheirRecords)
{
    // An unset group means any group, and an empty string means that the list, type or search
    // filter is off.
    struct Case {
        const char* name;
        QString workspace;
        std::optional<QString> group;
        QString list;
        QString type;
        QString search;
        QStringList expected;
    };
    const QString team = QStringLiteral("sample-team");
    const QStringList allTeam{"cloud-root", "code-hosting", "dns", "payments", "postgres"};
    // The word "database" appears both as a group and as a type. The group holds four records, of
    // which postgres alone has that type, so the group with the type "website" leaves three. The
    // "production" group shows nothing, because records of its subgroups are not counted in.
    const Case cases[] = {
        {"whole workspace by lower-case title", team, {}, "", "", "", allTeam},
        {"one group, not its subgroups", team, "database", "", "", "", {"cloud-root", "code-hosting", "dns", "postgres"}},
        {"another group", team, "finance", "", "", "", {"payments"}},
        {"a group with only subgroups", team, "production", "", "", "", {}},
        {"favourites", team, {}, "favorites", "", "", {"cloud-root"}},
        {"no short password in the sample", team, {}, "weak", "", "", {}},
        {"type filter", team, {}, "", "database", "", {"postgres"}},
        {"type filter with a group", team, "database", "", "website", "", {"cloud-root", "code-hosting", "dns"}},
        {"type without records", team, {}, "", "secure_note", "", {}},
        {"search a custom field value", team, {}, "", "", "5432", {"postgres"}},
        {"search ignores case", team, {}, "", "", "DB-PRIMARY", {"postgres"}},
        {"search a username field", team, {}, "", "", "billing@", {"payments"}},
        {"search the type's display name", team, {}, "", "", "website credential",
         {"cloud-root", "code-hosting", "dns", "payments"}},
        {"a field's name and value joined by one blank", team, {}, "", "", "port 5432", {"postgres"}},
        {"passwords are never searched", team, {}, "", "", "trial_demos", {}},
        {"notes are never searched", team, {}, "", "", "break-glass", {}},
        {"a search that matches nothing", team, {}, "", "", "zzqx", {}},
        {"search and favourites together", team, {}, "favorites", "", "console", {"cloud-root"}},
        {"the local vault", "local", {}, "", "", "", {"personal"}},
        {"a workspace without records", "sample-partner", {}, "", "", "", {}},
    };
    for (const Case& c : cases) {
        // A new filter for each case, so nothing set by one row carries over to the next. The
        // browsable flag stays at its default.
        RecordFilter filter;
        filter.workspace = c.workspace;
        filter.groupId = c.group;
        filter.listFilter = c.list;
        filter.typeFilter = c.type;
        filter.search = c.search;
        EXPECT_EQ(shown(filter), c.expected) << c.name;
    }
}

TEST_F(SampleVault, NothingIsShownWhenTheWorkspaceCannotBeBrowsed)
{
    RecordFilter filter;
    filter.workspace = QStringLiteral("sample-team");
    // This overrides everything else: with the flag at its default, the same workspace shows its
    // five records.
    filter.browsable = false;
    EXPECT_TRUE(shown(filter).isEmpty());
}

TEST_F(SampleVault, TypeChoicesStartWithTheTemplatesThenLegacyThenTheFilterThenTheWorkspace)
{
    // These eight are offered in this order even where no record uses them. The sample team, for
    // one, has no secure notes.
    const QStringList builtIn{"website", "database", "recovery_key", "api_credential", "server", "secure_note",
                              "custom", "legacy"};
    EXPECT_EQ(recordTypeChoices(m_store->records, QStringLiteral("sample-team"), QString()), builtIn);

    m_store->records.first().recordType = QStringLiteral("future_type");
    // The copy makes "future_type" occur twice in the workspace, so the expected list below also
    // shows that repeated types are merged.
    m_store->records.append(m_store->records.first());
    // The type being filtered for comes before the types found in the records. It stays in the
    // list although no record has it, so the current choice can still be displayed.
    const QStringList withMore = builtIn + QStringList{"chosen_elsewhere", "future_type"};
    EXPECT_EQ(recordTypeChoices(m_store->records, QStringLiteral("sample-team"), QStringLiteral("chosen_elsewhere")),
              withMore)
        << "the current filter stays offered, and each type once";
    EXPECT_EQ(recordTypeChoices(m_store->records, QStringLiteral("local"), QString()), builtIn)
        << "types of other workspaces are not offered";
    // A type without a template gets a general name instead of its raw identifier.
    EXPECT_EQ(recordTypeName(QStringLiteral("future_type")), QStringLiteral("Unknown record type"));
}

// A small vault whose records each show one edge of the rules.
class EdgeVault : public ::testing::Test {
protected:
    // Puts the record into workspace "w", the one shown() asks for; in any other it would be
    // filtered out. The common change time leaves a test to set its own where the order by time
    // matters.
    VaultRecord record(const char* id, const char* title)
    {
        VaultRecord made(QString::fromUtf8(id), QString::fromUtf8(title));
        made.server = QStringLiteral("w");
        made.updated = Timestamp::fromUtcMicros(1'700'000'000'000'000);
        return made;
    }

    QStringList shown(const QString& list = {}, const QString& search = {}) const
    {
        RecordFilter filter;
        filter.workspace = QStringLiteral("w");
        filter.listFilter = list;
        filter.search = search;
        return ids(visibleRecords(records, groups, filter));
    }

    // Both lists start empty, and a test fills them before it calls shown().
    QList<VaultRecord> records;
    QList<VaultGroup> groups;
};

TEST_F(EdgeVault, ReadRightComesFromTheRecordOrItsGroup)
{
    VaultGroup readable(QStringLiteral("readable"), QStringLiteral("Readable"), QStringLiteral("w"));
    readable.permissions = {right::read};
    VaultGroup closed(QStringLiteral("closed"), QStringLiteral("Closed"), QStringLiteral("w"));
    closed.permissions = {right::share};
    // The two loop groups are each other's parent, so a walk up the parents that does not watch
    // for repeats would never end.
    VaultGroup loopA(QStringLiteral("loop-a"), QStringLiteral("A"), QStringLiteral("w"));
    loopA.parent = QStringLiteral("loop-b");
    // Set to empty explicitly, so that the case does not depend on the rights a new group starts
    // with.
    loopA.permissions = {};
    VaultGroup loopB(QStringLiteral("loop-b"), QStringLiteral("B"), QStringLiteral("w"));
    loopB.parent = QStringLiteral("loop-a");
    loopB.permissions = {right::read};
    groups = {readable, closed, loopA, loopB};

    struct Row {
        const char* id;
        PermissionSet own;
        std::optional<QString> group;
    };
    // Owner and read each make a record visible, and write alone does not. A record without rights
    // of its own is visible through a readable group, but not through loop-a, even though its
    // parent loop-b grants read.
    const Row rows[] = {
        {"own-owner", {right::owner}, {}},
        {"own-read", {right::read}, {}},
        {"own-write-only", {right::write}, {}},
        {"from-group", {}, QStringLiteral("readable")},
        {"group-without-read", {right::write}, QStringLiteral("closed")},
        {"group-in-a-cycle", {}, QStringLiteral("loop-a")},
        {"own-read-in-a-cycle", {right::read}, QStringLiteral("loop-a")},
    };
    for (const Row& row : rows) {
        VaultRecord made = record(row.id, row.id);
        made.permissions = row.own;
        made.group = row.group;
        records.append(made);
    }
    // The titles equal the ids, so the order is alphabetical, with "own-read" ahead of the longer
    // title that begins with it.
    EXPECT_EQ(shown(), (QStringList{"from-group", "own-owner", "own-read", "own-read-in-a-cycle"}));
    // The title "own-write-only" contains the searched word, so only the missing read right can
    // keep that record out.
    EXPECT_EQ(shown(QString(), QStringLiteral("write")), QStringList{}) << "not even a search finds an unreadable record";
}

TEST_F(EdgeVault, ShortPasswordsCountCodeUnitsOfThePasswordAndPasswordFields)
{
    // The limit lies between these two: 16 units pass and 15 count as short.
    VaultRecord sixteen = record("sixteen", "a");
    sixteen.password = QString(16, QLatin1Char('x'));
    VaultRecord fifteen = record("fifteen", "b");
    fifteen.password = QString(15, QLatin1Char('x'));
    VaultRecord field = record("field", "c");
    field.fields.append(CustomField(QStringLiteral("f"), QStringLiteral("PIN"), fieldType::password, QStringLiteral("123")));
    // An empty password field is not a short password. The record's own password is left unset
    // here as well, and that does not count either.
    VaultRecord emptyField = record("empty-field", "d");
    emptyField.fields.append(CustomField(QStringLiteral("f"), QStringLiteral("PIN"), fieldType::password, QString()));
    // Just as short as the PIN above, but in a text field, which the check does not look at.
    VaultRecord textField = record("text-field", "e");
    textField.fields.append(CustomField(QStringLiteral("f"), QStringLiteral("Note"), fieldType::text, QStringLiteral("abc")));
    VaultRecord surrogates = record("surrogates", "f");
    // Each key symbol takes two UTF-16 units, so 8 of them make 16 and reach the limit. Counting
    // visible characters would wrongly report this record.
    surrogates.password = QString::fromUtf8("🔑🔑🔑🔑🔑🔑🔑🔑");  // 8 characters, 16 code units
    records = {sixteen, fifteen, field, emptyField, textField, surrogates};
    EXPECT_EQ(shown(QStringLiteral("weak")), (QStringList{"fifteen", "field"}));
}

TEST_F(EdgeVault, SearchSkipsConcealedAndUnknownFieldsAndIsNotTrimmed)
{
    VaultRecord fields = record("fields", "Router");
    // One field of each kind that matters: plain text, concealed, a type the program does not
    // know, and text beyond ASCII. Concealed and unknown fields stay out of the search with both
    // name and value, so a search cannot reveal what they hold.
    fields.fields = {
        CustomField(QStringLiteral("1"), QStringLiteral("Serial"), fieldType::text, QStringLiteral("SN-4471")),
        CustomField(QStringLiteral("2"), QStringLiteral("Admin PIN"), fieldType::concealed, QStringLiteral("9911")),
        CustomField(QStringLiteral("3"), QStringLiteral("Seed"), QStringLiteral("Hologram"), QStringLiteral("tangerine")),
        CustomField(QStringLiteral("4"), QStringLiteral("Größe"), fieldType::text, QStringLiteral("ÄRGER")),
    };
    fields.notes = QStringLiteral("basement rack");
    records = {fields};
    struct Case {
        const char* name;
        QString search;
        bool found;
    };
    // Lower case is applied unit by unit, without spelling rules: "GRÖSSE" becomes "grösse", which
    // is not "größe", while "ÄRGER" does become "ärger". The serial field is searched as "serial
    // sn-4471", which is why "serial sn" finds it.
    const Case cases[] = {
        {"text field value", "sn-4471", true},
        {"concealed field name and value", "admin pin", false},
        {"concealed value", "9911", false},
        {"unknown field type", "tangerine", false},
        {"notes", "basement", false},
        {"a name and its value joined by one blank", "serial sn", true},
        {"leading blank is kept", " router", false},
        {"non-ASCII lower case", "ärger", true},
        {"non-ASCII search in capitals", "GRÖSSE", false},
        {"non-ASCII search", "größe", true},
    };
    for (const Case& c : cases) {
        // The vault holds one record, so a size of 1 means found and 0 means not found.
        EXPECT_EQ(shown(QString(), c.search).size() == 1, c.found) << c.name;
        // The quick search must agree with the record's own search text.
        EXPECT_EQ(fields.searchText().toLower().contains(c.search.toLower()), c.found) << c.name;
    }
}

TEST_F(EdgeVault, TitlesSortByLowerCaseCodeUnitsAndRecentByNewestChange)
{
    // Listed in an order that is neither alphabetical nor newest first, so neither result can come
    // from leaving the records as they are.
    const char* titles[][2] = {{"zed", "Zed"}, {"apple", "apple"}, {"banana", "Banana"}, {"eclair", "Éclair"},
                               {"apricot", "APRICOT"}};
    qint64 micros = 1'600'000'000'000'000;
    for (const auto& [id, title] : titles) {
        VaultRecord made = record(id, title);
        made.updated = Timestamp::fromUtcMicros(micros);
        // Each record is one minute, or 60 million microseconds, newer than the one before, which
        // makes the last one, apricot, the newest so far.
        micros += 60'000'000;
        records.append(made);
    }
    // This puts apple about 1,157 days ahead of the others. No time zone offset comes near that,
    // so the result is the same wherever the test runs.
    records[1].updated = Timestamp::fromLocalWallMicros(1'700'000'000'000'000);  // a local time, newest
    EXPECT_EQ(shown(), (QStringList{"apple", "apricot", "banana", "zed", "eclair"}))
        << "no locale collation: É comes after z";
    // After apple, the rest come in the reverse of the order they were added in.
    EXPECT_EQ(shown(QStringLiteral("recent")), (QStringList{"apple", "apricot", "eclair", "banana", "zed"}));
}

// The order looks at the first twelve units of a title first: titles that agree on them, or are
// no longer than them, still sort by the whole lower-case title.
TEST_F(EdgeVault, TitlesThatShareTheirFirstUnitsSortByTheWholeTitle)
{
    // The service titles all agree on "service acco", their first twelve units, so only the
    // remainder can order them. The alphabet titles have 11, 12 and 13 units, just below, at and
    // just above that length.
    const char* titles[][2] = {{"acct-9", "Service account 9"}, {"acct-10", "service account 10"},
                               {"acct", "Service account"},     {"twelve", "abcdefghijkl"},
                               {"eleven", "ABCDEFGHIJK"},       {"thirteen", "abcdefghijklm"},
                               {"nul", "abcdefghijk\0"},        {"upper-tail", "Service account É"},
                               {"sharp", "Service account ß1"}, {"sharp-first", "ẞ account"}};
    for (const auto& [id, title] : titles) {
        QString text = QString::fromUtf8(title);
        text.replace(QStringLiteral("\\0"), QString(QChar(0)));
        records.append(record(id, ""));
        records.last().title = text;
    }
    // Digits compare as characters, so "10" comes before "9". In lower case ẞ becomes ß, which
    // sorts after every ASCII letter, so "ẞ account" goes last, and ß comes before é.
    EXPECT_EQ(shown(), (QStringList{"eleven", "nul", "twelve", "thirteen", "acct", "acct-10", "acct-9", "sharp",
                                    "upper-tail", "sharp-first"}));
}

TEST(RecordListTexts, TitleAndDate)
{
    VaultGroup group(QStringLiteral("g"), QStringLiteral("Finance"), QStringLiteral("w"));
    // A chosen group names the list even when a list filter is set too. The filter's title is used
    // only without a group.
    EXPECT_EQ(recordListTitle(&group, QStringLiteral("favorites")), QStringLiteral("Finance"));
    EXPECT_EQ(recordListTitle(nullptr, QStringLiteral("favorites")), QStringLiteral("Favorites"));
    EXPECT_EQ(recordListTitle(nullptr, QStringLiteral("recent")), QStringLiteral("Recently changed"));
    EXPECT_EQ(recordListTitle(nullptr, QStringLiteral("weak")), QStringLiteral("Short passwords"));
    EXPECT_EQ(recordListTitle(nullptr, QString()), QStringLiteral("All records"));

    // The date is cut off, not rounded: a millisecond before midnight still belongs to the 7th.
    EXPECT_EQ(workspaceDate(Timestamp::parse(QStringLiteral("2024-03-07T23:59:59.999"))), QStringLiteral("2024-03-07"));
    EXPECT_EQ(workspaceDate(Timestamp::parse(QStringLiteral("2024-12-31T23:30:00Z"))), QStringLiteral("2024-12-31"))
        << "a UTC time keeps its own calendar date";
    // Half a second before the epoch is a negative time. Dividing it into days with rounding
    // toward zero would give 1970-01-01, so the day has to be rounded down.
    EXPECT_EQ(workspaceDate(Timestamp::parse(QStringLiteral("1969-12-31T23:59:59.5"))), QStringLiteral("1969-12-31"));
}

TEST(RecordIcons, EachBuiltInTypeHasItsOwnSymbolAndEverythingElseTheArchive)
{
    // Type names are matched with their case, so "Website" is treated as unknown. The empty name
    // and unknown names share the symbol of "legacy".
    const std::pair<const char*, Symbol> cases[] = {
        {"website", Symbol::Globe},          {"database", Symbol::Storage},
        {"recovery_key", Symbol::Key},       {"api_credential", Symbol::CodeBrackets},
        {"server", Symbol::ServerRack},      {"secure_note", Symbol::Document},
        {"custom", Symbol::Sliders},         {"legacy", Symbol::Archive},
        {"", Symbol::Archive},               {"Website", Symbol::Archive},
    };
    for (const auto& [type, symbol] : cases)
        EXPECT_EQ(recordSymbol(QString::fromUtf8(type)), symbol) << type;
}

}  // namespace
}  // namespace quorvane
