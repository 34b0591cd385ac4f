// The user's decisions on the conflicts a personal sync pass recorded: a revision conflict is
// settled by taking the server's version or keeping the local one, an item held because the server
// deleted one of its ancestor groups is recovered at the top level or discarded. Every decision is
// checked whole before anything changes, then saved with the vault and followed by a pass that
// sends what it left to send. Interface thread only.

#include "app/sync/personal_sync.h"

#include "app/core/vault_store.h"
#include "base/errors.h"

#include <algorithm>

namespace quorvane {

namespace {

const QString kConflicts = QStringLiteral("conflicts");
const QString kItems = QStringLiteral("items");
const QString kPending = QStringLiteral("pending");
const QString kResource = QStringLiteral("resource");
const QString kItem = QStringLiteral("item");
const QString kKind = QStringLiteral("kind");
const QString kValue = QStringLiteral("value");
const QString kGroup = QStringLiteral("group");
const QString kRecord = QStringLiteral("record");
const QString kParent = QStringLiteral("parent");
const QString kLocal = QStringLiteral("local");

const QString kNotHeld = QStringLiteral("This item does not have a deleted-parent conflict");

JsonObject copyOf(const JsonObject& value)
{
    return strictJsonDecode(strictJsonEncode(value), 64).toObject();
}

bool isLocal(const QString& server)
{
    return server == kLocal;
}

// Whether a local group or record of the store lies directly inside the group `id`.
bool holdsLocalChildren(const VaultStore& store, const QString& id)
{
    return std::any_of(store.groups.cbegin(), store.groups.cend(),
                       [&id](const VaultGroup& g) { return isLocal(g.server) && g.parent == id; })
        || std::any_of(store.records.cbegin(), store.records.cend(),
                       [&id](const VaultRecord& r) { return isLocal(r.server) && r.group == id; });
}

}  // namespace

QCoro::Task<> PersonalSync::resolve(QString id, bool takeServer)
{
    ensureUnlocked();
    const JsonValue conflict = conflicts().value(id);
    const JsonValue resourceValue = conflict[kResource];
    const JsonValue itemValue = conflict[kItem];
    if (!resourceValue.isObject() || !itemValue.isObject())
        throw TypeError(QStringLiteral("This item does not have a revision conflict"));
    const JsonObject resource = copyOf(resourceValue.toObject());
    const JsonObject serverItem = copyOf(itemValue.toObject());
    const bool serverDeleted = resource.value(QStringLiteral("deleted")) == JsonValue(true);

    // A group the server deleted must be empty here before either side can win: taking the server
    // version would leave its children pointing nowhere, keeping it moves it to a new id without them.
    if (serverDeleted && serverItem.value(kKind) == JsonValue(kGroup)) {
        const bool pointedAt =
            std::any_of(m_store.groups.cbegin(), m_store.groups.cend(), [&id](const VaultGroup& g) { return g.parent == id; })
            || std::any_of(m_store.records.cbegin(), m_store.records.cend(), [&id](const VaultRecord& r) { return r.group == id; });
        if (pointedAt)
            throw StateError(QStringLiteral("Move or remove local children before resolving a deleted group"));
    }

    if (takeServer) {
        apply(resource, serverItem);
    } else if (serverDeleted) {
        // A deleted id is never written again: the kept copy goes up as a new item.
        for (VaultRecord& record : m_store.records) {
            if (isLocal(record.server) && record.id == id)
                record.id = newId();
        }
        for (VaultGroup& group : m_store.groups) {
            if (isLocal(group.server) && group.id == id)
                group.id = newId();
        }
    }

    setStateEntry(kItems, id,
                  JsonObject{{QStringLiteral("revision"), resource.value(QStringLiteral("revision"))},
                             {QStringLiteral("hash"), serverDeleted ? JsonValue() : JsonValue(fingerprint(serverItem))},
                             {kResource, resource}});
    setStateEntry(kConflicts, id, std::nullopt);
    co_await saveState(true);
    m_store.refresh();
    co_await sync();
}

QCoro::Task<> PersonalSync::recoverDeletedParentConflict(QString id)
{
    ensureUnlocked();
    const JsonValue conflict = conflicts().value(id);
    if (conflict[QStringLiteral("reason")] != JsonValue("parent_deleted"))
        throw StateError(kNotHeld);
    if (m_store.personalDeletions.count(id))
        throw StateError(QStringLiteral("This item was deleted on this device. Discard the conflict instead of recovering it."));

    std::optional<JsonObject> source = localItem(id);
    if (!source && conflict[QStringLiteral("localItem")].isObject())
        source = conflict[QStringLiteral("localItem")].toObject();
    if (!source && conflict[kPending][kItem].isObject())
        source = conflict[kPending][kItem].toObject();
    if (!source)
        throw StateError(QStringLiteral("The original encrypted upload is preserved. Restore a local backup containing "
                                        "this item before recovering it."));

    const JsonValue kind = source->value(kKind);
    const JsonValue sourceValue = source->value(kValue);
    if (!sourceValue.isObject() || (kind != JsonValue(kGroup) && kind != JsonValue(kRecord)))
        throw TypeError(QStringLiteral("The held item is not a record or a group"));
    JsonObject value = copyOf(sourceValue.toObject());
    const QString recoveredId = newId();
    value.insert(QStringLiteral("id"), recoveredId);
    // Read before the store changes, so a copy that does not read back refuses without a trace.
    if (kind == JsonValue(kGroup)) {
        value.insert(kParent, JsonValue());
        const VaultGroup group = VaultGroup::fromJson(value);
        m_store.groups.removeIf([&id](const VaultGroup& g) { return isLocal(g.server) && g.id == id; });
        m_store.groups.append(group);
        for (VaultGroup& child : m_store.groups) {
            if (isLocal(child.server) && child.parent == id)
                child.parent = recoveredId;
        }
        for (VaultRecord& child : m_store.records) {
            if (isLocal(child.server) && child.group == id)
                child.group = recoveredId;
        }
    } else {
        value.insert(kGroup, JsonValue());
        const VaultRecord record = VaultRecord::fromJson(value);
        m_store.records.removeIf([&id](const VaultRecord& r) { return isLocal(r.server) && r.id == id; });
        m_store.records.append(record);
    }

    // The old id lives on only while the server still holds a live copy of it: that copy is
    // deleted there by the closing pass, or it would come back to this device (and to every
    // other one) as a second copy under the deleted group, held all over again.
    const JsonValue stored = stateMap(kItems).value(id)[kResource];
    if (stored.isObject() && stored[QStringLiteral("deleted")] != JsonValue(true))
        m_store.personalDeletions.insert(id);
    else
        m_store.personalDeletions.erase(id);
    setStateEntry(kConflicts, id, std::nullopt);
    co_await saveState(true);
    m_store.refresh();
    co_await sync();
}

QCoro::Task<> PersonalSync::discardDeletedParentConflict(QString id)
{
    ensureUnlocked();
    const JsonValue conflict = conflicts().value(id);
    if (conflict[QStringLiteral("reason")] != JsonValue("parent_deleted"))
        throw StateError(kNotHeld);
    if (holdsLocalChildren(m_store, id))
        throw StateError(QStringLiteral("Move or remove the items inside this group before discarding it"));

    m_store.records.removeIf([&id](const VaultRecord& r) { return isLocal(r.server) && r.id == id; });
    m_store.groups.removeIf([&id](const VaultGroup& g) { return isLocal(g.server) && g.id == id; });
    // A copy the server holds goes away with an uploaded deletion; one it never had leaves no mark.
    if (stateMap(kItems).contains(id))
        m_store.personalDeletions.insert(id);
    else
        m_store.personalDeletions.erase(id);

    setStateEntry(kConflicts, id, std::nullopt);
    JsonObject& document = loadedState();
    if (document.value(kPending)[QStringLiteral("id")] == JsonValue(id))
        document.remove(kPending);
    co_await saveState(true);
    m_store.refresh();
    co_await sync();
}

}  // namespace quorvane
