/*
 * Defines the built-in record layouts, fits vault records to them and works out what a user may do
 * with a group or record. Fields are tied to a layout by their role string, so a value can follow
 * its role when a record changes type. Applying a layout first turns the old fixed username,
 * password and URL members into ordinary fields, then matches roles and adds what is lacking.
 * Rights are gathered up the parent groups of one server and then translated to the smaller set
 * that records use.
 */
#include "app/core/templates.h"

#include "base/secure_wipe.h"

#include "base/errors.h"
#include "base/strict_json.h"

namespace quorvane {

namespace {

TemplateField entry(const char* label, const QString& type, const char* role, bool multiline = false)
{
    return TemplateField{QString::fromUtf8(label), type, QString::fromUtf8(role), multiline};
}

// Roles repeated between layouts are deliberate links: "username" and "password" occur in website,
// database and server, so their values stay in place when a record moves between these types.
// Changing a role string here cuts off fields already stored under the old one. In "Note body" the
// word multiline is the field type from fieldType, not the flag of entry(), which stays false
// there.
QList<RecordTemplate> buildTemplates()
{
    using namespace fieldType;
    return {
        {QStringLiteral("website"), QStringLiteral("Website credential"),
         QStringLiteral("Sign in to a website or application"),
         {entry("Website URLs", url, "website.urls", true), entry("Username or email", text, "username"),
          entry("Password", password, "password")}},
        {QStringLiteral("database"), QStringLiteral("Database credential"),
         QStringLiteral("Database connection and credentials"),
         {entry("Engine", text, "database.engine"), entry("Host", text, "host"),
          entry("Port", number, "port"), entry("Database name", text, "database.name"),
          entry("Username", text, "username"), entry("Password", password, "password"),
          entry("Connection string", concealed, "database.connection")}},
        {QStringLiteral("recovery_key"), QStringLiteral("Backup or recovery key"),
         QStringLiteral("Keep service-issued recovery material"),
         {entry("Service / product", text, "service"), entry("Account identifier", text, "account"),
          entry("Recovery key or codes", concealed, "recovery.codes", true),
          entry("Related URL", url, "recovery.url")}},
        {QStringLiteral("api_credential"), QStringLiteral("API credential"),
         QStringLiteral("Tokens and application credentials"),
         {entry("Service", text, "service"), entry("Endpoint URL", url, "api.endpoint"),
          entry("Token / key", concealed, "api.token"), entry("Client ID", text, "api.client_id"),
          entry("Client secret", concealed, "api.client_secret"),
          entry("Expiration date", date, "expires")}},
        {QStringLiteral("server"), QStringLiteral("Server credential"),
         QStringLiteral("Access a server or remote machine"),
         {entry("Host / address", text, "host"), entry("Protocol", text, "protocol"),
          entry("Port", number, "port"), entry("Username", text, "username"),
          entry("Password", password, "password")}},
        {QStringLiteral("secure_note"), QStringLiteral("Secure note"),
         QStringLiteral("Private notes and instructions"),
         {entry("Note body", multiline, "note.body")}},
        {QStringLiteral("custom"), QStringLiteral("Custom record"),
         QStringLiteral("Start with your own fields"), {}},
    };
}

// Ids are compared together with the server, so equal ids on two servers stay apart. The result
// points into the caller's list and is valid only while that list is unchanged; null when nothing
// matches.
const VaultGroup* findGroup(const QList<VaultGroup>& groups, const QString& id, const QString& server)
{
    for (const VaultGroup& group : groups) {
        if (group.id == id && group.server == server)
            return &group;
    }
    return nullptr;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Field types

const QStringList& knownFieldTypes()
{
    // A type missing from this list is treated as concealed, and a record holding a field of that
    // type is not editable, so a new field type must be added here too.
    static const QStringList types{fieldType::text,    fieldType::multiline, fieldType::password,
                                   fieldType::concealed, fieldType::url,     fieldType::number,
                                   fieldType::boolean, fieldType::date};
    return types;
}

bool isKnownFieldType(const QString& type)
{
    return knownFieldTypes().contains(type);
}

bool isConcealedFieldType(const QString& type)
{
    // Unknown types count as concealed, so a value this code cannot classify stays out of the
    // search text and the subtitle.
    return type == fieldType::password || type == fieldType::concealed || !isKnownFieldType(type);
}

bool CustomField::concealed() const
{
    return isConcealedFieldType(type);
}

// -------------------------------------------------------------------------------------------------
// Templates

QList<CustomField> RecordTemplate::createFields() const
{
    // Fields start with an empty value and an id made by this call, so two records built from one
    // template do not share field ids.
    QList<CustomField> created;
    created.reserve(fields.size());
    for (const TemplateField& field : fields) {
        CustomField made(newId(), field.label, field.type, QString());
        made.role = field.role;
        made.multiline = field.multiline;
        created.append(std::move(made));
    }
    return created;
}

const QList<RecordTemplate>& recordTemplates()
{
    // Built once, on the first call, and never changed, so the pointers templateFor() hands out
    // into it stay valid until static destruction.
    static const QList<RecordTemplate> templates = buildTemplates();
    return templates;
}

const RecordTemplate* templateFor(const QString& typeId)
{
    for (const RecordTemplate& recordTemplate : recordTemplates()) {
        if (recordTemplate.typeId == typeId)
            return &recordTemplate;
    }
    return nullptr;
}

QString recordTypeName(const QString& typeId)
{
    if (const RecordTemplate* recordTemplate = templateFor(typeId))
        return recordTemplate->name;
    if (typeId == legacyRecordType)
        return QStringLiteral("Legacy record");
    return QStringLiteral("Unknown record type");
}

// -------------------------------------------------------------------------------------------------
// Records and their templates

void VaultRecord::materializeLegacyFields()
{
    // Holds references to this record's own members, so the table may not outlive the call.
    struct Legacy {
        const char* name;
        const QString& type;
        const char* role;
        QString& value;
    };
    const Legacy legacy[] = {
        {"Username", fieldType::text, "username", username},
        {"Password", fieldType::password, "password", password},
        {"Websites", fieldType::url, "website.urls", urls},
    };
    for (const Legacy& entry : legacy) {
        // Empty members produce no field; applyTemplate() later lets the layout supply a blank one
        // where it wants that role.
        if (entry.value.isEmpty())
            continue;
        CustomField field(newId(), QString::fromUtf8(entry.name), entry.type, entry.value);
        field.role = QString::fromUtf8(entry.role);
        field.multiline = field.role == QLatin1String("website.urls");
        fields.append(std::move(field));
    }
    // Clearing the members after the copy makes a second call add nothing and keeps each value in
    // one place only.
    username.clear();
    password.clear();
    urls.clear();
}

// Matches fields to the layout by role, keeps their ids and values, and resets name and multiline
// flag to the layout's. Fields with other roles are left alone. Example: a website record turned
// into "server" keeps its username and password, gains empty Host / address, Protocol and Port
// fields at the end, and still holds its "website.urls" field. An unknown record type changes
// nothing.
void VaultRecord::normalizeTemplateFields()
{
    const RecordTemplate* recordTemplate = templateFor(recordType);
    if (!recordTemplate)
        return;
    for (CustomField& created : recordTemplate->createFields()) {
        CustomField* found = nullptr;
        // The first field with the role wins. The search starts afresh for each template field
        // because an append below may move the list's elements.
        for (CustomField& field : fields) {
            if (field.role == created.role) {
                found = &field;
                break;
            }
        }
        // A field whose type no longer fits its role stays as an ordinary field with its value,
        // and the role gets a fresh field of the right type.
        if (found && found->type != created.type) {
            found->role.reset();
            found = nullptr;
        }
        if (found) {
            found->name = created.name;
            found->multiline = created.multiline;
        } else {
            fields.append(std::move(created));
        }
    }
}

void VaultRecord::applyTemplate(const QString& typeId)
{
    // Checked before anything is changed, so a refused type leaves the record as it was.
    if (!templateFor(typeId))
        throw StateError(QStringLiteral("Unsupported record type"));
    // Must come before normalizing: otherwise the layout would find no "username" or "password"
    // role, add blank fields, and the old values would end up in duplicates beside them.
    materializeLegacyFields();
    recordType = typeId;
    templateVersion = 1;
    normalizeTemplateFields();
}

VaultRecord VaultRecord::copy() const
{
    // Through the text form so nothing is shared; the stored reader also accepts what older
    // versions wrote into extra. The text is the whole record, secrets included.
    QString text = strictJsonEncode(toJson());
    // Declared after the text it refers to, so it is destroyed first, while the text still exists;
    // the same holds for the decoded value below. Both run only after the returned record has been
    // built, and also when decoding throws.
    const WipeOnExit<QString> wipeText(text);
    JsonValue decoded = storedJsonDecode(text);
    const WipeOnExit<JsonValue> wipeDecoded(decoded);
    return fromJson(std::as_const(decoded).toObject());
}

bool VaultRecord::isTemplateField(const CustomField& field) const
{
    if (!field.role)
        return false;
    const RecordTemplate* recordTemplate = templateFor(recordType);
    if (!recordTemplate)
        return false;
    for (const TemplateField& declared : recordTemplate->fields) {
        // Only the role is compared, not the type. Fields left over from an earlier record type
        // have a role the present layout lacks and so count as ordinary.
        if (declared.role == *field.role)
            return true;
    }
    return false;
}

bool VaultRecord::editable() const
{
    // Editing needs everything to be understood: the template version, the record type (the legacy
    // type passes without a template) and the type of every field. One unknown field type makes
    // the whole record not editable.
    if (templateVersion != 1)
        return false;
    if (recordType != legacyRecordType && !templateFor(recordType))
        return false;
    for (const CustomField& field : fields) {
        if (!isKnownFieldType(field.type))
            return false;
    }
    return true;
}

QString VaultRecord::searchText() const
{
    // The old members are listed beside the fields because a record that was never materialized
    // still has its values there. The password member is left out.
    QStringList parts{title, username, urls, recordTypeName(recordType)};
    for (const CustomField& field : fields) {
        // Concealed values and notes never reach the search text.
        if (!field.concealed())
            parts.append(field.name + QLatin1Char(' ') + field.value);
    }
    return parts.join(QLatin1Char(' '));
}

bool VaultRecord::hasShortPassword() const
{
    // Counted in UTF-16 units, as QString does: 15 is short, 16 is not. Empty passwords are not
    // reported, and fields of the concealed type are not measured.
    constexpr qsizetype kShort = 16;
    if (!password.isEmpty() && password.size() < kShort)
        return true;
    for (const CustomField& field : fields) {
        if (field.type == fieldType::password && !field.value.isEmpty() && field.value.size() < kShort)
            return true;
    }
    return false;
}

QString VaultRecord::subtitle() const
{
    for (const CustomField& field : fields) {
        // A username field that has a concealed type is passed over, so its value is not shown as
        // the subtitle.
        if (field.role == QLatin1String("username") && !field.concealed() && !field.value.isEmpty())
            return field.value;
    }
    if (!username.isEmpty())
        return username;
    return recordTypeName(recordType);
}

// -------------------------------------------------------------------------------------------------
// Effective rights

const PermissionSet& allGroupRights()
{
    // What owner expands to for a group. Records have their own, smaller set below, without the
    // three rights that concern a group's records.
    static const PermissionSet rights{right::read,  right::write,     right::remove,
                                      right::share, right::owner,     right::addRecord,
                                      right::deleteRecord, right::editRecord};
    return rights;
}

const PermissionSet& allRecordRights()
{
    static const PermissionSet rights{right::read, right::write, right::remove, right::share,
                                      right::owner};
    return rights;
}

PermissionSet effectiveGroup(const VaultGroup& group, const QList<VaultGroup>& groups)
{
    QSet<QString> visited;
    return effectiveGroup(group, groups, visited);
}

PermissionSet effectiveGroup(const VaultGroup& group, const QList<VaultGroup>& groups,
                             QSet<QString>& visited)
{
    // Walks up the parent chain instead of recursing, so a long chain from a server cannot
    // exhaust the stack; the union is collected in the same order as a recursive descent.
    PermissionSet rights;
    const VaultGroup* current = &group;
    while (current) {
        // The set belongs to the caller, so a group already in it counts as a cycle even on the
        // first step; pass an empty set for an independent query. Ids alone suffice within one
        // chain, since every parent is looked up on the same server.
        if (visited.contains(current->id))
            throw StateError(QStringLiteral("Group hierarchy contains a cycle"));
        visited.insert(current->id);
        rights.insertAll(current->permissions);
        // A restricted group still gives its own permissions but inherits none. Example: a group
        // with read whose parent is restricted with write, under a grandparent with owner, yields
        // read and write; were the parent not restricted, owner would be reached and all group
        // rights returned. A parent that is not in the list also ends the walk, keeping what was
        // gathered.
        if (current->restricted || !current->parent)
            break;
        current = findGroup(groups, *current->parent, current->server);
    }
    return rights.contains(right::owner) ? allGroupRights() : rights;
}

// Joins the record's own rights with those its group passes on; a group not in the list adds
// nothing. A cycle among the groups throws from here as well.
PermissionSet effectiveRecord(const VaultRecord& record, const QList<VaultGroup>& groups)
{
    PermissionSet rights = record.permissions;
    if (record.group) {
        if (const VaultGroup* group = findGroup(groups, *record.group, record.server)) {
            for (const QString& groupRight : effectiveGroup(*group, groups)) {
                // Group write and remove concern the group itself and give nothing on the record;
                // editRecord and deleteRecord become its write and remove. Example: a record with
                // read in a group with write and deleteRecord ends with read and remove.
                if (groupRight == right::read || groupRight == right::share ||
                    groupRight == right::owner)
                    rights.insert(groupRight);
                else if (groupRight == right::editRecord)
                    rights.insert(right::write);
                else if (groupRight == right::deleteRecord)
                    rights.insert(right::remove);
            }
        }
    }
    return rights.contains(right::owner) ? allRecordRights() : rights;
}

}  // namespace quorvane
