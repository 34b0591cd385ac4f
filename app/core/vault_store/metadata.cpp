// The vault metadata object: its validation, how it is applied to the store and built from it.
#include "app/core/vault_store.h"

#include "base/errors.h"

#include <algorithm>

namespace quorvane {

namespace {

constexpr int kStoredActivity = 100;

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

void VaultStore::validateMetadata(const JsonObject& metadata)
{
    if (!metadata.value(QStringLiteral("name")).isText() || !metadata.value(QStringLiteral("groups")).isList()
        || !metadata.value(QStringLiteral("servers")).isList())
        invalidMetadata();
    const JsonValue pending = metadata.value(QStringLiteral("pendingRecoveryKit"));
    if (!pending.isNull() && !pending.isText())
        invalidMetadata();

    const JsonValue deletionList = orDefault(metadata, "personalDeletions", JsonArray{});
    for (const JsonValue& deletion : deletionList.toList())
        deletion.toText();

    const JsonValue hosting = metadata.value(QStringLiteral("personalHosting"));
    if (!hosting.isNull())
        PersonalHosting::fromJson(hosting.toObject());

    const JsonValue showPublic = metadata.value(QStringLiteral("showPublicServer"));
    if (!showPublic.isNull() && !showPublic.isBool())
        throw TypeError(QStringLiteral("Expected a boolean for showPublicServer"));

    for (const char* key : {"lockMinutes", "clipboardSeconds"}) {
        const JsonValue value = metadata.value(QLatin1String(key));
        if (!value.isNull() && (!value.isInteger() || value.toInteger() < 1))
            throw FormatError(QStringLiteral("Invalid device settings"));
    }

    const JsonValue groupList = metadata.value(QStringLiteral("groups"));
    for (const JsonValue& group : groupList.toList())
        VaultGroup::fromJson(group.toObject());
    const JsonValue serverList = metadata.value(QStringLiteral("servers"));
    for (const JsonValue& server : serverList.toList())
        parseServer(ServerConnection::fromJson(server.toObject()).url);

    const JsonValue activityList = orDefault(metadata, "activity", JsonArray{});
    for (const JsonValue& entry : activityList.toList())
        entry.toObject();
}

void VaultStore::applyMetadata(const JsonObject& metadata)
{
    const JsonValue pending = metadata.value(QStringLiteral("pendingRecoveryKit"));
    m_pendingRecoveryKit = pending.isNull() ? std::nullopt : std::optional<QString>(pending.toText());
    name = metadata.value(QStringLiteral("name")).toText();
    const JsonValue deletionList = orDefault(metadata, "personalDeletions", JsonArray{});
    for (const JsonValue& deletion : deletionList.toList())
        personalDeletions.insert(deletion.toText());
    const JsonValue hosting = metadata.value(QStringLiteral("personalHosting"));
    personalHosting = hosting.isNull() ? PersonalHosting{} : PersonalHosting::fromJson(hosting.toObject());
    dark = orDefault(metadata, "dark", true).toBool();
    lockMinutes = orDefault(metadata, "lockMinutes", 5).toInteger();
    clipboardSeconds = orDefault(metadata, "clipboardSeconds", 30).toInteger();
    showPublicServer = orDefault(metadata, "showPublicServer", true).toBool();

    const JsonValue groupList = metadata.value(QStringLiteral("groups"));
    for (const JsonValue& value : groupList.toList()) {
        VaultGroup group = VaultGroup::fromJson(value.toObject());
        if (group.server == QLatin1String("local"))
            groups.append(std::move(group));
        else
            foreignGroups.append(std::move(group));
    }
    const JsonValue serverList = metadata.value(QStringLiteral("servers"));
    for (const JsonValue& value : serverList.toList())
        servers.append(ServerConnection::fromJson(value.toObject()));
    applyPublicServerSetting();
    const JsonValue activityList = orDefault(metadata, "activity", JsonArray{});
    for (const JsonValue& entry : activityList.toList())
        activity.append(entry.toObject());
}

JsonObject VaultStore::metadataObject() const
{
    JsonObject metadata;
    metadata.insert(QStringLiteral("name"), name);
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
    for (qsizetype i = 0; i < std::min<qsizetype>(activity.size(), kStoredActivity); ++i)
        activityList.append(activity[i]);
    metadata.insert(QStringLiteral("activity"), activityList);
    return metadata;
}

}  // namespace quorvane
