#pragma once
// The value types the whole system passes around (records, fields, groups, saved servers, the
// personal hosting choice) with their JSON forms, and the small value functions over them (ids,
// server origins, invitation links, website addresses, record times). Plain values: no shared
// state, usable from any thread.

#include "base/strict_json.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <initializer_list>
#include <optional>

namespace quorvane {

class Clock;

// The rights texts of permission sets.
namespace right {
inline const QString read = QStringLiteral("read");
inline const QString write = QStringLiteral("write");
inline const QString remove = QStringLiteral("delete");  // "delete" is a keyword in C++
inline const QString share = QStringLiteral("share");
inline const QString owner = QStringLiteral("owner");
inline const QString addRecord = QStringLiteral("addrecord");
inline const QString editRecord = QStringLiteral("editrecord");
inline const QString deleteRecord = QStringLiteral("deleterecord");
}  // namespace right

// A set of texts that remembers the order in which they were first added (a repeated text counts
// once). Used for permission sets, whose order is shown and written.
class PermissionSet {
public:
    PermissionSet() = default;
    PermissionSet(std::initializer_list<QString> values);
    static PermissionSet fromList(const QStringList& values);

    // True when the text was not there yet.
    bool insert(const QString& value);
    void insertAll(const PermissionSet& other);
    bool remove(const QString& value);
    bool contains(const QString& value) const { return m_values.contains(value); }
    qsizetype size() const { return m_values.size(); }
    bool isEmpty() const { return m_values.isEmpty(); }
    // The texts in insertion order.
    const QStringList& values() const { return m_values; }

    QStringList::const_iterator begin() const { return m_values.begin(); }
    QStringList::const_iterator end() const { return m_values.end(); }

    // Same texts in the same order.
    bool operator==(const PermissionSet& other) const { return m_values == other.m_values; }

private:
    QStringList m_values;
};

// A date and time of day with microseconds, either a local wall-clock time or a UTC time. It
// keeps exactly what was read, so a time read from a record writes back to the same text even
// across a daylight-saving change.
class Timestamp {
public:
    // 1970-01-01T00:00:00.000, local.
    Timestamp() = default;

    // The current local time of the clock.
    static Timestamp now(const Clock& clock);
    // The current local time of the system clock.
    static Timestamp now();
    // Local wall-clock time given as microseconds since 1970-01-01T00:00 of that wall clock.
    static Timestamp fromLocalWallMicros(qint64 wallMicros);
    // A UTC instant.
    static Timestamp fromUtcMicros(qint64 microsSinceEpoch);

    // Reads an ISO-8601 date-time: a date alone, or a date and a time with an optional fraction
    // and an optional "Z" or numeric offset. With "Z" or an offset the result is in UTC, otherwise
    // local. Throws FormatError("Invalid date format").
    static Timestamp parse(const QString& text);

    // YYYY-MM-DDTHH:MM:SS.mmm, then three more digits when the microseconds are not zero, then
    // "Z" for a UTC time. Years outside 0..9999 are written with a sign and six digits.
    QString toIsoString() const;

    bool isUtc() const { return m_utc; }
    // Microseconds since 1970-01-01T00:00 of the time's own clock (UTC or local wall clock).
    qint64 wallMicros() const { return m_wallMicros; }
    // The instant this time names; a local time is placed through the system time zone.
    qint64 toMicrosSinceEpoch() const;
    // Millisecond precision, as a UTC or a local QDateTime like the time itself.
    QDateTime toDateTime() const;

    // The same text form (same clock and same wall time).
    bool operator==(const Timestamp& other) const = default;

private:
    Timestamp(qint64 wallMicros, bool utc) : m_wallMicros(wallMicros), m_utc(utc) {}
    qint64 m_wallMicros = 0;
    bool m_utc = false;
};

// 32 lower-case hexadecimal characters from 16 bytes of the secure random source.
QString newId();

// One field of a record: a typed value, possibly filling a template role.
class CustomField {
public:
    // A field with a fresh id, name "", type "Text", value "".
    CustomField();
    CustomField(QString id, QString name, QString type, QString value);

    QString id;
    QString name;
    QString type = QStringLiteral("Text");
    QString value;
    std::optional<QString> role;
    bool multiline = false;
    // When read from JSON: the keys this version does not read, in their order, so that they
    // survive a later save.
    JsonObject extra;

    // "Password", "Concealed" and every type outside the eight known field types.
    bool concealed() const;

    // Every member, the key order read from JSON included: equal fields write the same JSON.
    bool operator==(const CustomField& other) const = default;

    // The keys of extra, then id, name, type ("Password" written as "password"), value, role
    // (null when none), multiline; a field read from JSON writes its keys where it read them.
    JsonObject toJson() const;
    // Throws TypeError for a missing required key or a value of the wrong kind.
    static CustomField fromJson(const JsonObject& json);

private:
    // Where the source object had its keys, when that differs from the written order above.
    QByteArray m_keyOrder;
};

// A record of the vault: a legacy record (title, username, password, urls, notes) or a typed
// record whose fields follow a template (templates.h).
class VaultRecord {
public:
    // A record of the local vault, updated now, with the default permissions {"owner"}.
    VaultRecord(QString id, QString title);
    // An empty id and title: only for containers that need a default value.
    VaultRecord() : VaultRecord(QString(), QString()) {}

    QString id;
    QString title;
    QString username;
    QString password;
    QString urls;
    QString notes;
    // "local" for the personal vault, otherwise the workspace key (origin "/" scope id).
    QString server = QStringLiteral("local");
    QString recordType = QStringLiteral("legacy");
    qint64 templateVersion = 1;
    std::optional<QString> group;
    bool favorite = false;
    Timestamp updated;
    QList<CustomField> fields;
    PermissionSet permissions{right::owner};
    // When read from JSON: the keys this version does not read, in their order, so that they
    // survive a later save.
    JsonObject extra;

    // The keys of extra, then id, title, username, password, urls, notes, group, server,
    // favorite, updated, recordType, templateVersion, fields, permissions. A record read from
    // JSON writes every key it read where it read it (unknown keys included) and appends the
    // listed keys that the source lacked, in that order.
    JsonObject toJson() const;
    // Throws TypeError (missing or wrong kind) or FormatError (unreadable updated time).
    static VaultRecord fromJson(const JsonObject& json);

    // Templates, typed fields and derived texts; defined in templates.cpp.

    // Moves the legacy username, password and urls into typed fields and clears them.
    void materializeLegacyFields();
    // Brings the fields in line with the record type's template (nothing without a template).
    void normalizeTemplateFields();
    // Turns the record into a typed record of the template; StateError("Unsupported record type")
    // when there is no such template, leaving the record unchanged.
    void applyTemplate(const QString& typeId);
    // An independent copy through the JSON text form, so ids, extra and times survive.
    VaultRecord copy() const;
    // Every member, the key order read from JSON included: equal records write the same JSON.
    bool operator==(const VaultRecord& other) const = default;
    // True when the record's template declares the field's role.
    bool isTemplateField(const CustomField& field) const;
    // Template version 1, a known layout and only known field types.
    bool editable() const;
    // Title, username, urls, type name and the name and value of every field not concealed.
    QString searchText() const;
    // A non-empty password shorter than 16 code units, legacy or in a "Password" field.
    bool hasShortPassword() const;
    // The first visible username field's value, else the legacy username, else the type name.
    QString subtitle() const;

private:
    struct ReadTag {};
    // For fromJson: the updated time comes from the object, so the clock is not read.
    VaultRecord(ReadTag, QString id, QString title);
    // Where the source object had its keys, when that differs from the written order above.
    QByteArray m_keyOrder;
};

// Zero-fills every text of the record (fields, unknown keys and all) that it alone holds, and
// leaves it empty; texts shared with another owner are only released, for that owner to wipe.
void wipe(VaultRecord& record);

// A group of records; groups form a tree per workspace.
class VaultGroup {
public:
    VaultGroup(QString id, QString name, QString server);
    // Empty id, name and server: only for containers that need a default value.
    VaultGroup() = default;

    QString id;
    QString name;
    QString server;
    QString description;
    std::optional<QString> parent;
    // A restricted group does not inherit its parent's rights.
    bool restricted = false;
    PermissionSet permissions{right::owner};

    // id, name, parent, server, restricted, description, permissions; no other keys.
    JsonObject toJson() const;
    // Throws TypeError for a missing required key or a value of the wrong kind.
    static VaultGroup fromJson(const JsonObject& json);
};

// A saved server: id, name, origin and the status text shown to the user.
class ServerConnection {
public:
    ServerConnection(QString id, QString name, QString url, QString status);
    // Empty texts: only for containers that need a default value.
    ServerConnection() = default;

    QString id;
    QString name;
    QString url;
    QString status;

    JsonObject toJson() const;
    // Throws TypeError for a missing key or a value of the wrong kind.
    static ServerConnection fromJson(const JsonObject& json);
};

// Where the personal vault is kept: "local", "hosted" or "self_hosted" (with a server origin).
class PersonalHosting {
public:
    PersonalHosting() = default;
    PersonalHosting(QString mode, QString url);

    QString mode = QStringLiteral("local");
    QString url;

    // "Local only", or "Setup pending · not syncing" for the other modes.
    QString status() const;

    JsonObject toJson() const;
    // A null value gives the default. StateError("Unsupported personal hosting mode") for an
    // unknown mode; a "self_hosted" url must pass parseServer (its FormatError passes through).
    static PersonalHosting fromJson(const JsonValue& json);
    static PersonalHosting fromJson(const JsonObject& json);
};

// The server origin check: an https URI with a host, no user information, no query, no fragment,
// and an empty or "/" path. Returns the URI with an empty path, the host in lower case and the
// port 443 dropped. Throws FormatError with the fixed "Enter an HTTPS server origin" message.
QUrl parseServer(const QString& text);
// The origin text of a URI from parseServer: "https://host" with ":port" when not 443.
QString serverOrigin(const QUrl& server);
// parseServer and serverOrigin in one step.
QString parseServerOrigin(const QString& text);

// An https invitation link whose path is "/invite/<token>". Throws FormatError with the fixed
// "Enter a valid HTTPS invitation link" message.
QUrl parseInvitation(const QString& text);
// The token of a link accepted by parseInvitation.
QString invitationToken(const QUrl& invitation);

// The address a record's website text opens: "https://" is put in front of a text without a
// scheme; none for empty text, text with white space, other schemes, no host or user information.
std::optional<QUrl> websiteUri(const QString& text);

}  // namespace quorvane
