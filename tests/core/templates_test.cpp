/*
 * Exercises how a vault record takes on typed fields from a built-in template, what is derived
 * from its fields, and which rights it and its groups end up with. Most tests walk a table of
 * cases, run one library call per row and compare the result with plain strings. Fields are
 * flattened by describe() and rights by values(), so the order of fields and rights counts as well
 * as their content. The helpers build fresh records, fields and groups, and stateError() turns a
 * thrown StateError into a comparable text. The rights tests pass the full group list along with
 * each group or record, because parents are found by id and server in that list.
 */
#include "app/core/templates.h"

#include "base/errors.h"
#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using namespace quorvane;

// Readable texts in failure messages.
inline void PrintTo(const QString& value, std::ostream* out)
{
    *out << '"' << value.toStdString() << '"';
}

namespace {

// "label|type|role" with "|multiline" when set: one line per field, easy to compare as a list.
QStringList describe(const QList<CustomField>& fields)
{
    // Ids are left out, since newId() makes them differ on each run; tests that care about ids
    // compare them directly.
    QStringList lines;
    for (const CustomField& field : fields) {
        // A field without a role shows "-", so losing a role is visible: a text field "port" with
        // value 5432 and no role becomes "port|Text|-=5432".
        QString line = field.name + QLatin1Char('|') + field.type + QLatin1Char('|') +
                       field.role.value_or(QStringLiteral("-"));
        if (field.multiline)
            line += QStringLiteral("|multiline");
        // An empty value adds no "=", which lets the same notation serve for untouched template
        // fields and for filled ones.
        if (!field.value.isEmpty())
            line += QStringLiteral("=") + field.value;
        lines.append(line);
    }
    return lines;
}

CustomField field(const QString& name, const QString& type, const QString& value = {},
                  std::optional<QString> role = std::nullopt)
{
    // Each call draws a new id, so two fields built with equal arguments are still distinct. The
    // role is set afterwards because the constructor call takes only id, name, type and value.
    CustomField made(newId(), name, type, value);
    made.role = std::move(role);
    return made;
}

VaultRecord legacyRecord(const QString& username, const QString& password, const QString& urls)
{
    // Only the three old-style values are filled. Type, version and fields stay as the constructor
    // leaves them, and applyTemplate() has to move these values into fields.
    VaultRecord record(newId(), QStringLiteral("Legacy"));
    record.username = username;
    record.password = password;
    record.urls = urls;
    return record;
}

QString stateError(const std::function<void()>& call)
{
    // Only StateError is caught. Any other exception escapes to the test framework and fails the
    // test, and a call that returns normally yields "ok", which matches none of the expected
    // messages.
    try {
        call();
    } catch (const StateError& error) {
        return error.message();
    }
    return QStringLiteral("ok");
}

// -------------------------------------------------------------------------------------------------

TEST(RecordTemplates, ListTheBuiltInTypesWithTheirFields)
{
    // Rows stand in the order of recordTemplates(), and the fields in the order createFields()
    // returns them, so reordering a template breaks this test. No row has a "=" part because new
    // fields start empty.
    const struct {
        const char* typeId;
        const char* name;
        QStringList fields;
    } expected[] = {
        {"website", "Website credential",
         {"Website URLs|URL|website.urls|multiline", "Username or email|Text|username",
          "Password|Password|password"}},
        {"database", "Database credential",
         {"Engine|Text|database.engine", "Host|Text|host", "Port|Number|port",
          "Database name|Text|database.name", "Username|Text|username", "Password|Password|password",
          "Connection string|Concealed|database.connection"}},
        {"recovery_key", "Backup or recovery key",
         {"Service / product|Text|service", "Account identifier|Text|account",
          "Recovery key or codes|Concealed|recovery.codes|multiline", "Related URL|URL|recovery.url"}},
        {"api_credential", "API credential",
         {"Service|Text|service", "Endpoint URL|URL|api.endpoint", "Token / key|Concealed|api.token",
          "Client ID|Text|api.client_id", "Client secret|Concealed|api.client_secret",
          "Expiration date|Date|expires"}},
        {"server", "Server credential",
         {"Host / address|Text|host", "Protocol|Text|protocol", "Port|Number|port",
          "Username|Text|username", "Password|Password|password"}},
        {"secure_note", "Secure note", {"Note body|Multiline|note.body"}},
        {"custom", "Custom record", {}},
    };
    // This must be an ASSERT: the loop below indexes expected[] by the template's position, and a
    // longer template list would read past the end of the array.
    ASSERT_EQ(recordTemplates().size(), qsizetype(std::size(expected)));
    for (qsizetype i = 0; i < recordTemplates().size(); ++i) {
        const auto& want = expected[i];
        SCOPED_TRACE(want.typeId);
        const RecordTemplate& recordTemplate = recordTemplates()[i];
        EXPECT_EQ(recordTemplate.typeId, want.typeId);
        EXPECT_EQ(recordTemplate.name, want.name);
        EXPECT_FALSE(recordTemplate.description.isEmpty());
        // Compares addresses, not contents: templateFor() has to return a pointer into the list
        // that recordTemplates() hands out, so that list must stay the same object between calls.
        EXPECT_EQ(templateFor(want.typeId), &recordTemplate);

        const QList<CustomField> fields = recordTemplate.createFields();
        EXPECT_EQ(describe(fields), want.fields);
        // Collects the ids to show that one createFields() call gives no two fields the same id; a
        // duplicate would make the set smaller than the list.
        QSet<QString> ids;
        for (const CustomField& made : fields) {
            EXPECT_EQ(made.id.size(), 32);
            EXPECT_TRUE(made.extra.isEmpty());
            ids.insert(made.id);
        }
        EXPECT_EQ(ids.size(), fields.size());
    }
    // "legacy" is a valid record type with a display name but has no template, and the lookup is
    // case-sensitive, so "Website" finds nothing. Both come back as a null pointer that callers
    // have to check.
    EXPECT_EQ(templateFor("legacy"), nullptr);
    EXPECT_EQ(templateFor("Website"), nullptr);
}

TEST(RecordTemplates, TypeNames)
{
    // "legacy" gets its name although it has no template, while "Legacy", the empty string and
    // unlisted types share one fallback text instead of raising an error.
    const struct {
        const char* typeId;
        const char* name;
    } cases[] = {
        {"secure_note", "Secure note"},
        {"api_credential", "API credential"},
        {"legacy", "Legacy record"},
        {"Legacy", "Unknown record type"},
        {"", "Unknown record type"},
        {"payment_card", "Unknown record type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typeId);
        EXPECT_EQ(recordTypeName(c.typeId), c.name);
    }
}

// -------------------------------------------------------------------------------------------------

TEST(ApplyTemplate, TurnsLegacyValuesIntoTypedFields)
{
    // Non-empty old values come first, in the order username, password, URLs, and then the
    // template fields still missing, in template order. If the template has a field with the
    // matching role, the value takes that field's name: "a" lands in "Username or email" for a
    // website. Otherwise it keeps a general name such as "Websites" and is not counted as a
    // template field. Empty old values create no extra field, so a custom record made from nothing
    // has none.
    const struct {
        const char* name;
        VaultRecord record;
        const char* typeId;
        QStringList fields;
        QStringList templateFields;  // names of the fields isTemplateField holds for
    } cases[] = {
        {"username and password into a website", legacyRecord("a", "b", ""), "website",
         {"Username or email|Text|username=a", "Password|Password|password=b",
          "Website URLs|URL|website.urls|multiline"},
         {"Username or email", "Password", "Website URLs"}},
        {"only urls into a database", legacyRecord("", "", "https://db.example.com"), "database",
         {"Websites|URL|website.urls|multiline=https://db.example.com", "Engine|Text|database.engine",
          "Host|Text|host", "Port|Number|port", "Database name|Text|database.name",
          "Username|Text|username", "Password|Password|password",
          "Connection string|Concealed|database.connection"},
         {"Engine", "Host", "Port", "Database name", "Username", "Password", "Connection string"}},
        {"everything into a secure note", legacyRecord("u", "p", "example.com"), "secure_note",
         {"Username|Text|username=u", "Password|Password|password=p",
          "Websites|URL|website.urls|multiline=example.com", "Note body|Multiline|note.body"},
         {"Note body"}},
        {"nothing into a custom record", legacyRecord("", "", ""), "custom", {}, {}},
    };
    // Each row is copied because applyTemplate() changes the record in place and the table is
    // const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a version other than 1, so that the check for 1 below proves applyTemplate()
        // sets it.
        c.record.templateVersion = 3;
        c.record.applyTemplate(c.typeId);
        EXPECT_EQ(describe(c.record.fields), c.fields);
        EXPECT_EQ(c.record.recordType, c.typeId);
        EXPECT_EQ(c.record.templateVersion, 1);
        // The old values must be emptied once moved, or the same username or password would be
        // stored twice and could drift apart after an edit.
        EXPECT_EQ(c.record.username, "");
        EXPECT_EQ(c.record.password, "");
        EXPECT_EQ(c.record.urls, "");
        // Separates real template fields from carried-over ones. In the secure note case
        // "Username" keeps the role "username", yet only "Note body" passes, because that template
        // has no such role.
        QStringList templateFields;
        for (const CustomField& made : c.record.fields) {
            if (c.record.isTemplateField(made))
                templateFields.append(made.name);
        }
        EXPECT_EQ(templateFields, c.templateFields);
    }
}

TEST(ApplyTemplate, RefusesTypesWithoutTemplateAndLeavesTheRecordUnchanged)
{
    for (const char* typeId : {"legacy", "", "payment_card"}) {
        SCOPED_TRACE(typeId);
        VaultRecord record = legacyRecord("a", "b", "c");
        // The encoded JSON serves as a snapshot of the record. Comparing it after the refused call
        // shows that the type is checked before any value is moved or cleared.
        const QString before = strictJsonEncode(record.toJson());
        EXPECT_EQ(stateError([&] { record.applyTemplate(typeId); }), "Unsupported record type");
        EXPECT_EQ(strictJsonEncode(record.toJson()), before);
    }
}

TEST(NormalizeTemplateFields, KeepsFittingFieldsAndSetsAsideMistypedOnes)
{
    // Fields are matched by role and then checked by type. "Login" and "Host name" fit, so they
    // take the template's names and keep their values. "port" has the right role but is Text where
    // the template wants Number, so it loses its role, keeps 5432, and a new empty "Port" is
    // added. Existing fields stay in place and missing ones are appended in template order.
    VaultRecord record(newId(), QStringLiteral("Reporting DB"));
    record.recordType = QStringLiteral("database");
    record.fields = {
        field("My note", "Text", "keep me"),
        field("port", "Text", "5432", "port"),
        field("Login", "Text", "report", "username"),
        field("Host name", "Text", "db.example.org", "host"),
    };
    // The template's username field is single-line, so this flag has to be gone afterwards;
    // describe() would otherwise add "|multiline" to the "Username" entry.
    record.fields[2].multiline = true;
    const QString loginId = record.fields[2].id;
    record.normalizeTemplateFields();
    EXPECT_EQ(describe(record.fields),
              (QStringList{"My note|Text|-=keep me", "port|Text|-=5432", "Username|Text|username=report",
                           "Host|Text|host=db.example.org", "Engine|Text|database.engine",
                           "Port|Number|port", "Database name|Text|database.name",
                           "Password|Password|password", "Connection string|Concealed|database.connection"}));
    // The field is updated in place rather than replaced, so anything that refers to it by id
    // still finds it.
    EXPECT_EQ(record.fields[2].id, loginId);

    // A second pass changes nothing.
    const QStringList once = describe(record.fields);
    // The set-aside "port" field no longer has a role, so it is not matched again, and the new
    // Number field now fills that role. A second pass therefore adds no further "Port".
    record.normalizeTemplateFields();
    EXPECT_EQ(describe(record.fields), once);
}

TEST(NormalizeTemplateFields, DoesNothingWithoutTemplate)
{
    // A password role on a Text field would be a mismatch under a template that has that role.
    // Without a template there is nothing to compare with, so type, role and value all stay.
    for (const char* typeId : {"legacy", "payment_card"}) {
        SCOPED_TRACE(typeId);
        VaultRecord record(newId(), QStringLiteral("R"));
        record.recordType = typeId;
        record.fields = {field("Password", "Text", "x", "password")};
        record.normalizeTemplateFields();
        EXPECT_EQ(describe(record.fields), QStringList{"Password|Text|password=x"});
        EXPECT_FALSE(record.isTemplateField(record.fields[0]));
    }
}

// -------------------------------------------------------------------------------------------------

TEST(FieldTypes, UnknownTypesAreConcealed)
{
    // Type names match exactly, so "password" in lower case is as unknown as "Color". Unknown
    // types count as concealed, which keeps a value of an unrecognised kind out of places that
    // show or search plain values.
    const struct {
        const char* type;
        bool known;
        bool concealed;
    } cases[] = {
        {"Text", true, false},      {"Multiline", true, false}, {"Password", true, true},
        {"Concealed", true, true},  {"URL", true, false},       {"Number", true, false},
        {"Boolean", true, false},   {"Date", true, false},      {"Color", false, true},
        {"password", false, true},  {"", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(isKnownFieldType(c.type), c.known);
        EXPECT_EQ(field("f", c.type).concealed(), c.concealed);
    }
}

TEST(VaultRecordDerived, Editable)
{
    // Each false row breaks one condition: a template version above 1, a record type that is
    // neither legacy nor backed by a template, or a field of unknown type. The last condition
    // holds for legacy records too.
    const struct {
        const char* name;
        const char* recordType;
        qint64 templateVersion;
        const char* fieldType;  // nullptr: no field
        bool editable;
    } cases[] = {
        {"legacy", "legacy", 1, nullptr, true},
        {"typed", "website", 1, "URL", true},
        {"newer layout", "website", 2, nullptr, false},
        {"type without template", "payment_card", 1, nullptr, false},
        {"unknown field type", "custom", 1, "Color", false},
        {"legacy with unknown field type", "legacy", 1, "Color", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultRecord record(newId(), QStringLiteral("R"));
        record.recordType = c.recordType;
        record.templateVersion = c.templateVersion;
        // With a null type the record stays without fields, so the result depends on the record
        // type and version alone.
        if (c.fieldType)
            record.fields.append(field("f", c.fieldType, "v"));
        EXPECT_EQ(record.editable(), c.editable);
    }
}

TEST(VaultRecordDerived, ShortPasswords)
{
    const QString fifteen(15, QLatin1Char('x'));
    const QString sixteen(16, QLatin1Char('x'));
    // The limit is 16 UTF-16 code units: 15 is short, 16 is not. Eight key symbols take two units
    // each, 8 * 2 = 16, and so pass. Empty passwords don't count as short. The old password and
    // the Password fields are judged separately, so one "1234" field is enough even beside a
    // 16-character old password. Concealed fields are not measured.
    const struct {
        const char* name;
        QString legacyPassword;
        QList<CustomField> fields;
        bool shortPassword;
    } cases[] = {
        {"15-character legacy password", fifteen, {}, true},
        {"16-character legacy password", sixteen, {}, false},
        {"no password", "", {}, false},
        {"short password field", sixteen, {field("PIN", "Password", "1234")}, true},
        {"long password field", "", {field("Password", "Password", sixteen)}, false},
        {"empty password field", "", {field("Password", "Password", "")}, false},
        {"short concealed field is not a password", "", {field("Token", "Concealed", "abc")}, false},
        {"surrogate pairs count as two code units", QStringLiteral("🔑").repeated(8), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultRecord record(newId(), QStringLiteral("R"));
        record.password = c.legacyPassword;
        record.fields = c.fields;
        EXPECT_EQ(record.hasShortPassword(), c.shortPassword);
    }
}

TEST(VaultRecordDerived, SearchTextLeavesOutNotesAndConcealedValues)
{
    VaultRecord record(newId(), QStringLiteral("Mail"));
    record.recordType = QStringLiteral("website");
    record.username = QStringLiteral("old");
    record.urls = QStringLiteral("mail.example.com");
    record.notes = QStringLiteral("private note");
    record.password = QStringLiteral("legacy-secret");
    // Mixes plain, concealed and unknown field types. "Shade" has the unknown type "Color", so it
    // counts as concealed and must be missing from the search text.
    record.fields = {field("Username or email", "Text", "alice@example.com", "username"),
                     field("Password", "Password", "hunter2", "password"),
                     field("Recovery", "Concealed", "codes"), field("Shade", "Color", "teal"),
                     field("Since", "Date", "2020-01-01")};
    // The parts are joined by single spaces in this order: title, old username, old URLs, type
    // name, then name and value of each field that is not concealed. For a concealed field the
    // name is dropped as well, so "Password" and "Recovery" don't appear.
    EXPECT_EQ(record.searchText(),
              "Mail old mail.example.com Website credential Username or email alice@example.com "
              "Since 2020-01-01");
}

TEST(VaultRecordDerived, Subtitle)
{
    // The rows fix the order of choice: first a non-empty, unconcealed field with the role
    // "username", then the old username, then the type name. In the first row the empty "Login" is
    // passed over and "alice" wins over "old". Matching is by role, so a field merely named
    // "Username" is ignored.
    const struct {
        const char* name;
        const char* recordType;
        const char* legacyUsername;
        QList<CustomField> fields;
        const char* subtitle;
    } cases[] = {
        {"username field", "website", "old",
         {field("Login", "Text", "", "username"), field("User", "Text", "alice", "username")}, "alice"},
        {"concealed username field skipped", "website", "old",
         {field("User", "Concealed", "hidden", "username")}, "old"},
        {"field without role skipped", "custom", "", {field("Username", "Text", "bob")}, "Custom record"},
        {"legacy username", "legacy", "carol", {}, "carol"},
        {"type name", "server", "", {}, "Server credential"},
        {"unknown type", "payment_card", "", {}, "Unknown record type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultRecord record(newId(), QStringLiteral("R"));
        record.recordType = c.recordType;
        record.username = c.legacyUsername;
        record.fields = c.fields;
        EXPECT_EQ(record.subtitle(), c.subtitle);
    }
}

// -------------------------------------------------------------------------------------------------

VaultGroup group(const char* id, std::optional<QString> parent, PermissionSet permissions,
                 bool restricted = false, const char* server = "local")
{
    // An id is unique only within one server, which is why tests can build two groups with the
    // same id and different servers.
    VaultGroup made(id, QStringLiteral("Group ") + id, server);
    made.parent = std::move(parent);
    // Holds only the rights given to this group itself; what it inherits is worked out by
    // effectiveGroup().
    made.permissions = std::move(permissions);
    made.restricted = restricted;
    return made;
}

// What owner expands to, in the order values() lists it. Once owner is present this fixed order
// replaces the order in which rights were collected.
const QStringList kAllGroupRights{"read", "write", "delete", "share", "owner", "addrecord", "deleterecord", "editrecord"};
// For a record, owner stands for these five; the rights to add, delete or edit records exist on
// groups only.
const QStringList kAllRecordRights{"read", "write", "delete", "share", "owner"};

TEST(EffectiveGroup, InheritsAlongTheParentChainUntilARestrictedGroup)
{
    // A <- B <- C, owner on A.
    const struct {
        const char* name;
        bool restrictB;
        bool restrictC;
        QStringList rightsOfC;
    } cases[] = {
        {"nothing restricted", false, false, kAllGroupRights},
        {"B restricted", true, false, {"addrecord", "read", "share"}},
        {"C restricted", false, true, {"addrecord"}},
        {"both restricted", true, true, {"addrecord"}},
    };
    // C starts with addrecord and collects from its parents on the way up. With B restricted it
    // still receives B's read and share, but the walk ends there and A's owner never arrives. With
    // C restricted it keeps only addrecord. Own rights come first in the result, then the
    // inherited ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The groups are listed out of tree order on purpose of the lookup: parents are found by
        // id, so neither a parent before its child nor the reverse is required.
        const QList<VaultGroup> groups{
            group("C", "B", {right::addRecord}, c.restrictC),
            group("A", std::nullopt, {right::owner}),
            group("B", "A", {right::read, right::share}, c.restrictB),
        };
        EXPECT_EQ(effectiveGroup(groups[0], groups).values(), c.rightsOfC);
        EXPECT_EQ(effectiveGroup(groups[1], groups).values(), kAllGroupRights);
    }
}

TEST(EffectiveGroup, ParentsAreLookedUpInTheSameWorkspaceOnly)
{
    // Both workspaces have a group "top". The child must reach the one with read; picking the
    // local one with owner would give it every group right.
    const QString org = QStringLiteral("https://vault.example.com/9c1e");
    const QList<VaultGroup> groups{
        group("top", std::nullopt, {right::owner}, false, "local"),
        group("top", std::nullopt, {right::read}, false, "https://vault.example.com/9c1e"),
        group("child", "top", {right::addRecord}, false, "https://vault.example.com/9c1e"),
        group("orphan", "missing", {right::share}),
    };
    EXPECT_EQ(effectiveGroup(groups[2], groups).values(), (QStringList{"addrecord", "read"}));
    // A parent id that matches no group ends the walk without an error, leaving the group with its
    // own rights.
    EXPECT_EQ(effectiveGroup(groups[3], groups).values(), QStringList{"share"});
}

TEST(EffectiveGroup, RefusesCycles)
{
    // The third row starts outside the loop: C leads to A, A to B and B back to A. Comparing each
    // step only with the starting group would never end here, so visited groups have to be
    // remembered. C's own owner right doesn't cut the walk short either.
    const struct {
        const char* name;
        QList<VaultGroup> groups;
    } cases[] = {
        {"two groups", {group("A", "B", {right::read}), group("B", "A", {right::write})}},
        {"own parent", {group("A", "A", {right::read})}},
        {"cycle above an owner", {group("C", "A", {right::owner}), group("A", "B", {}), group("B", "A", {})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stateError([&] { effectiveGroup(c.groups[0], c.groups); }),
                  "Group hierarchy contains a cycle");
        // A record's rights are worked out through its group's chain, so the same error has to
        // come out of effectiveRecord() instead of a partial set of rights.
        VaultRecord record(newId(), QStringLiteral("R"));
        record.group = c.groups[0].id;
        EXPECT_EQ(stateError([&] { effectiveRecord(record, c.groups); }),
                  "Group hierarchy contains a cycle");
    }
    // A restricted group stops the walk before the cycle.
    const QList<VaultGroup> stopped{group("A", "B", {right::read}, true), group("B", "A", {})};
    EXPECT_EQ(effectiveGroup(stopped[0], stopped).values(), QStringList{"read"});
}

TEST(EffectiveRecord, TakesWhatItsGroupGivesRecords)
{
    // Group rights are translated, not copied: read gives read, editrecord gives write, and
    // deleterecord gives delete. So a record with share in a group with read and editrecord ends
    // up with share, read, write. The group's own write and delete concern the group itself and
    // add nothing, while owner on either side gives all five record rights.
    const struct {
        const char* name;
        PermissionSet own;
        PermissionSet groupRights;
        QStringList expected;
    } cases[] = {
        {"read and editrecord", {right::share}, {right::read, right::editRecord}, {"share", "read", "write"}},
        {"deleterecord", {}, {right::deleteRecord}, {"delete"}},
        {"group write, delete and addrecord give nothing", {right::read},
         {right::write, right::remove, right::addRecord}, {"read"}},
        {"own owner", {right::owner}, {}, kAllRecordRights},
        {"group owner", {}, {right::owner}, kAllRecordRights},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<VaultGroup> groups{group("g", std::nullopt, c.groupRights)};
        VaultRecord record(newId(), QStringLiteral("R"));
        record.permissions = c.own;
        record.group = QStringLiteral("g");
        EXPECT_EQ(effectiveRecord(record, groups).values(), c.expected);
    }
}

TEST(EffectiveRecord, InheritsThroughTheGroupTreeOfItsOwnWorkspace)
{
    // "team" exists in two workspaces with the same read right, but only the remote one has a
    // parent with owner. The result thus shows which of the two was used.
    const QList<VaultGroup> groups{
        group("root", std::nullopt, {right::owner}, false, "https://vault.example.com/1"),
        group("team", "root", {right::read}, false, "https://vault.example.com/1"),
        group("team", std::nullopt, {right::read}, false, "local"),
    };
    VaultRecord shared(newId(), QStringLiteral("Shared"));
    shared.server = QStringLiteral("https://vault.example.com/1");
    // With no rights of its own, whatever this record and its copies gain must come from the
    // groups; only the ungrouped copy below is given a right.
    shared.permissions = {};
    shared.group = QStringLiteral("team");
    EXPECT_EQ(effectiveRecord(shared, groups).values(), kAllRecordRights);

    VaultRecord local = shared;
    local.server = QStringLiteral("local");
    EXPECT_EQ(effectiveRecord(local, groups).values(), QStringList{"read"});

    // No group "team" exists on this server, so the record inherits nothing, and the result is an
    // empty set rather than an error or a match from another workspace.
    VaultRecord elsewhere = shared;
    elsewhere.server = QStringLiteral("https://vault.example.org/2");
    EXPECT_TRUE(effectiveRecord(elsewhere, groups).isEmpty());

    // Without a group there is nothing to walk, so the record's own rights are the whole result.
    VaultRecord ungrouped = shared;
    ungrouped.group.reset();
    ungrouped.permissions = {right::read};
    EXPECT_EQ(effectiveRecord(ungrouped, groups).values(), QStringList{"read"});
}

}  // namespace
