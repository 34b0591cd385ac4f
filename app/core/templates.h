#pragma once
// The built-in record templates with their field lists, the field types, and the effective
// rights of a user on a group or record computed over the group tree. Constant data and pure
// functions: usable from any thread.

#include "app/core/domain.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace quorvane {

// The eight known field types.
namespace fieldType {
inline const QString text = QStringLiteral("Text");
inline const QString multiline = QStringLiteral("Multiline");
inline const QString password = QStringLiteral("Password");
inline const QString concealed = QStringLiteral("Concealed");
inline const QString url = QStringLiteral("URL");
inline const QString number = QStringLiteral("Number");
inline const QString boolean = QStringLiteral("Boolean");
inline const QString date = QStringLiteral("Date");
}  // namespace fieldType

// The known field types in their fixed order.
const QStringList& knownFieldTypes();
bool isKnownFieldType(const QString& type);
// "Password", "Concealed" and every unknown type.
bool isConcealedFieldType(const QString& type);

// The record type of records without a template.
inline const QString legacyRecordType = QStringLiteral("legacy");

// One field a template starts a record with.
struct TemplateField {
    QString label;
    QString type;
    QString role;
    bool multiline = false;
};

// A built-in record type. The only instances are those of recordTemplates().
class RecordTemplate {
public:
    QString typeId;
    QString name;
    QString description;
    QList<TemplateField> fields;

    // One new empty field per template field, in order, each with a fresh id.
    QList<CustomField> createFields() const;
};

// website, database, recovery_key, api_credential, server, secure_note, custom: in this order.
const QList<RecordTemplate>& recordTemplates();
// The template of a type id, or nullptr ("legacy" has none). Points into static storage.
const RecordTemplate* templateFor(const QString& typeId);
// The template's name, "Legacy record" for "legacy", "Unknown record type" otherwise.
QString recordTypeName(const QString& typeId);

// All eight rights, and the five that apply to records, in their fixed order.
const PermissionSet& allGroupRights();
const PermissionSet& allRecordRights();

// The group's own rights plus, unless it is restricted, those inherited from its parent in the
// same workspace; "owner" gives all eight. StateError("Group hierarchy contains a cycle") when
// the parent chain returns to a group already visited.
PermissionSet effectiveGroup(const VaultGroup& group, const QList<VaultGroup>& groups);
PermissionSet effectiveGroup(const VaultGroup& group, const QList<VaultGroup>& groups,
                             QSet<QString>& visited);
// The record's own rights plus what its group gives its records ("read", "share", "owner";
// "editrecord" as "write", "deleterecord" as "delete"); "owner" gives all five record rights.
PermissionSet effectiveRecord(const VaultRecord& record, const QList<VaultGroup>& groups);

}  // namespace quorvane
