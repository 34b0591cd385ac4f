// The vault metadata object: its validation, how it is applied to the store and built from it.
#include "app/core/vault_store.h"

#include "base/errors.h"

#include <algorithm>
#include <optional>

namespace quorvane {

namespace {

// Moves the vault's settings, groups, servers and activity between a JSON object and the store's
// members. A load goes through readMetadata, which converts the whole object into a MetadataFields
// value, and applyMetadata then moves that value into the store. checkMetadataApplies runs
// validateMetadata and the same reads but keeps nothing, so it can test an object without changing
// the store. metadataObject goes the other way, and persistSnapshot seals its result as the
// "metadata" row. The constant below caps how many activity entries are written.
constexpr int kStoredActivity = 100;

// Callers rely on this not returning: after the shape checks, validateMetadata reads the values as
// the types it has just tested for.
[[noreturn]] void invalidMetadata()
{
    throw FormatError(QStringLiteral("Invalid vault metadata"));
}

// Missing and null read as the fallback.
JsonValue orDefault(const JsonObject& object, const char* key, JsonValue fallback)
{
    const JsonValue value = object.value(QLatin1String(key));
    return value.isNull() ? fallback : value;
}

}  // namespace

// Rejects by throwing and returns nothing, so conversions whose result is dropped are there only
// for the errors they raise. It does not look at "dark"; that value is first converted in
// readMetadata.
void VaultStore::validateMetadata(const JsonObject& metadata)
{
    if (!metadata.value(QStringLiteral("name")).isText() || !metadata.value(QStringLiteral("groups")).isList()
        || !metadata.value(QStringLiteral("servers")).isList())
        invalidMetadata();
    const JsonValue pending = metadata.value(QStringLiteral("pendingRecoveryKit"));
    if (!pending.isNull() && !pending.isText())
        invalidMetadata();

    // The named variable keeps the list's owner alive for the whole loop, whether toList() returns
    // a copy or a reference.
    const JsonValue deletionList = orDefault(metadata, "personalDeletions", JsonArray{});
    for (const JsonValue& deletion : deletionList.toList())
        deletion.toText();

    const JsonValue hosting = metadata.value(QStringLiteral("personalHosting"));
    if (!hosting.isNull())
        PersonalHosting::fromJson(hosting.toObject());

    const JsonValue showPublic = metadata.value(QStringLiteral("showPublicServer"));
    if (!showPublic.isNull() && !showPublic.isBool())
        throw TypeError(QStringLiteral("Expected a boolean for showPublicServer"));

    // Null or missing passes, since readMetadata then uses 5 and 30. Otherwise the value must be
    // an integer of at least 1: 1 passes, while 0 throws.
    for (const char* key : {"lockMinutes", "clipboardSeconds"}) {
        const JsonValue value = metadata.value(QLatin1String(key));
        if (!value.isNull() && (!value.isInteger() || value.toInteger() < 1))
            throw FormatError(QStringLiteral("Invalid device settings"));
    }

    const JsonValue groupList = metadata.value(QStringLiteral("groups"));
    for (const JsonValue& group : groupList.toList())
        VaultGroup::fromJson(group.toObject());
    const JsonValue serverList = metadata.value(QStringLiteral("servers"));
    // Only this check parses the URL; readMetadata builds the connection without doing so.
    for (const JsonValue& server : serverList.toList())
        parseServer(ServerConnection::fromJson(server.toObject()).url);

    const JsonValue activityList = orDefault(metadata, "activity", JsonArray{});
    for (const JsonValue& entry : activityList.toList())
        entry.toObject();
}

namespace {

// Everything the load takes from a metadata object, read in full before any of it is applied, so
// that a restore can run the very same reads on a backup before it replaces anything.
struct MetadataFields {
    std::optional<QString> pendingRecoveryKit;
    QString name;
    QStringList personalDeletions;
    PersonalHosting personalHosting;
    // readMetadata overwrites this and the other three initialised settings with its own orDefault
    // fallbacks, so a default has to be changed in both places to stay in step.
    bool dark = true;
    qint64 lockMinutes = 5;
    qint64 clipboardSeconds = 30;
    bool showPublicServer = true;
    QList<VaultGroup> groups;
    QList<VaultGroup> foreignGroups;
    QList<ServerConnection> servers;
    QList<JsonObject> activity;
};

MetadataFields readMetadata(const JsonObject& metadata)
{
    MetadataFields fields;
    const JsonValue pending = metadata.value(QStringLiteral("pendingRecoveryKit"));
    if (!pending.isNull())
        fields.pendingRecoveryKit = pending.toText();
    fields.name = metadata.value(QStringLiteral("name")).toText();
    const JsonValue deletionList = orDefault(metadata, "personalDeletions", JsonArray{});
    for (const JsonValue& deletion : deletionList.toList())
        fields.personalDeletions.append(deletion.toText());
    const JsonValue hosting = metadata.value(QStringLiteral("personalHosting"));
    if (!hosting.isNull())
        fields.personalHosting = PersonalHosting::fromJson(hosting.toObject());
    fields.dark = orDefault(metadata, "dark", true).toBool();
    fields.lockMinutes = orDefault(metadata, "lockMinutes", 5).toInteger();
    fields.clipboardSeconds = orDefault(metadata, "clipboardSeconds", 30).toInteger();
    fields.showPublicServer = orDefault(metadata, "showPublicServer", true).toBool();

    const JsonValue groupList = metadata.value(QStringLiteral("groups"));
    for (const JsonValue& value : groupList.toList()) {
        VaultGroup group = VaultGroup::fromJson(value.toObject());
        // Splits the groups by owner: one whose server is "local" goes to groups, one with any
        // other server value to foreignGroups. metadataObject joins the two again, local ones
        // first, so foreign groups survive a load and save.
        if (group.server == QLatin1String("local"))
            fields.groups.append(std::move(group));
        else
            fields.foreignGroups.append(std::move(group));
    }
    const JsonValue serverList = metadata.value(QStringLiteral("servers"));
    for (const JsonValue& value : serverList.toList())
        fields.servers.append(ServerConnection::fromJson(value.toObject()));
    const JsonValue activityList = orDefault(metadata, "activity", JsonArray{});
    for (const JsonValue& entry : activityList.toList())
        fields.activity.append(entry.toObject());
    return fields;
}

}  // namespace

void VaultStore::checkMetadataApplies(const JsonObject& metadata)
{
    validateMetadata(metadata);
    // The result is dropped; what counts is that each conversion applyMetadata will need has run
    // once without throwing.
    readMetadata(metadata);
}

// All reads finish before the first member is assigned, so a throw from them leaves the store as
// it was. Single values are replaced, and a missing recovery kit clears the old one. Lists are
// appended to, so entries already present stay, and applying the same object twice would double
// its groups, servers and activity.
void VaultStore::applyMetadata(const JsonObject& metadata)
{
    MetadataFields fields = readMetadata(metadata);
    m_pendingRecoveryKit = std::move(fields.pendingRecoveryKit);
    name = std::move(fields.name);
    for (const QString& deletion : fields.personalDeletions)
        personalDeletions.insert(deletion);
    personalHosting = std::move(fields.personalHosting);
    dark = fields.dark;
    lockMinutes = fields.lockMinutes;
    clipboardSeconds = fields.clipboardSeconds;
    showPublicServer = fields.showPublicServer;
    groups.append(std::move(fields.groups));
    foreignGroups.append(std::move(fields.foreignGroups));
    servers.append(std::move(fields.servers));
    // Called after both showPublicServer and servers hold the loaded values.
    applyPublicServerSetting();
    activity.append(std::move(fields.activity));
}

// persistSnapshot compares a digest of this object's encoded text with the stored one, so equal
// state should give equal text, or the row is sealed again at every save.
JsonObject VaultStore::metadataObject() const
{
    JsonObject metadata;
    metadata.insert(QStringLiteral("name"), name);
    // Left out when unset, which readMetadata turns back into an empty optional.
    if (m_pendingRecoveryKit)
        metadata.insert(QStringLiteral("pendingRecoveryKit"), *m_pendingRecoveryKit);
    JsonArray deletions;  // std::set keeps them sorted ascending
    for (const QString& id : personalDeletions)
        deletions.append(id);
    metadata.insert(QStringLiteral("personalDeletions"), deletions);
    metadata.insert(QStringLiteral("personalHosting"), personalHosting.toJson());
    metadata.insert(QStringLiteral("dark"), dark);
    metadata.insert(QStringLiteral("lockMinutes"), lockMinutes);
    metadata.insert(QStringLiteral("clipboardSeconds"), clipboardSeconds);
    metadata.insert(QStringLiteral("showPublicServer"), showPublicServer);
    JsonArray groupList;
    for (const VaultGroup& group : groups)
        if (group.server == QLatin1String("local"))
            groupList.append(group.toJson());
    for (const VaultGroup& group : foreignGroups)
        groupList.append(group.toJson());
    metadata.insert(QStringLiteral("groups"), groupList);
    JsonArray serverList;
    for (const ServerConnection& server : servers)
        serverList.append(server.toJson());
    metadata.insert(QStringLiteral("servers"), serverList);
    JsonArray activityList;
    // Keeps the entries at the front of the list: with 250 entries, indexes 0 to 99 are written;
    // with 3, all of them. The explicit template argument is needed because size() and the
    // constant have different integer types.
    for (qsizetype i = 0; i < std::min<qsizetype>(activity.size(), kStoredActivity); ++i)
        activityList.append(activity[i]);
    metadata.insert(QStringLiteral("activity"), activityList);
    return metadata;
}

}  // namespace quorvane
