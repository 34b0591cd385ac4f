// Record, group and activity operations: local items are checked against the effective rights
// and saved with the vault; server-workspace items go to the organization vault writer.
#include "app/core/vault_store.h"

#include "base/errors.h"
#include "app/core/templates.h"
#include "app/core/vault_engines.h"
#include "base/fingerprint.h"

namespace quorvane {

namespace {

// Server value of the items held in this vault itself. Outside the sample vault, the save and
// delete operations below compare against it to choose between the lists in memory and the
// organization writer.
const QString kLocal = QStringLiteral("local");

// Called first in the save and delete operations, before any list is touched. Those are
// coroutines, so the exception reaches the caller when it awaits the task.
void requireUnlocked(const VaultStore& store)
{
    if (!store.unlocked())
        throw StateError(QStringLiteral("Identity is locked"));
}

// The result refers to an element of the list passed in, so it must be used before that list
// changes or the coroutine suspends. Only the id is compared; a caller that cares about the
// workspace checks it itself, as saveGroup() does.
const VaultGroup& findGroup(const QList<VaultGroup>& groups, const QString& id, const char* missing)
{
    for (const VaultGroup& group : groups)
        if (group.id == id)
            return group;
    throw StateError(QString::fromUtf8(missing));
}

}  // namespace

// Compares records by their JSON form: a difference that toJson() leaves out does not count as a
// change. Both sides of a comparison have to come from this function.
QString VaultStore::recordFingerprint(const VaultRecord& record)
{
    return jsonFingerprint(record.toJson());
}

// Puts the newest entry first, in memory only; storing it is left to the persist() call that
// follows in the callers here.
void VaultStore::event(const QString& message)
{
    activity.prepend(JsonObject{{QStringLiteral("message"), message},
                                {QStringLiteral("time"), Timestamp::now(clock()).toIsoString()}});
}

// Hands a set-aside envelope over once: it is copied out before the erase invalidates the
// iterator, and a second call for the same id gives nullopt.
std::optional<QString> VaultStore::repairedPersonalRecord(const QString& recordId)
{
    const auto it = m_quarantinedObjects.find(QStringLiteral("local/") + recordId);
    if (it == m_quarantinedObjects.end())
        return std::nullopt;
    QString envelope = it.value();
    m_quarantinedObjects.erase(it);
    return envelope;
}

// The two guards belong to different paths: expectedRevision is passed on only for server items,
// fingerprint is compared only for local ones. A new record comes without a fingerprint; one that
// arrives with a fingerprint but is no longer in the list is refused, so an edit cannot bring back
// a record deleted meanwhile.
QCoro::Task<> VaultStore::saveRecord(VaultRecord record, std::optional<QString> fingerprint,
                                     std::optional<qint64> expectedRevision)
{
    requireUnlocked(*this);
    // In sample mode, server items take the local path too: saving the sample record "dns" of
    // "sample-team" changes the list and never reaches writeItem().
    if (!m_sampleMode && record.server != kLocal) {
        if (!record.editable())
            throw StateError(QStringLiteral("Unsupported record format is read-only"));
        record.updated = Timestamp::now(clock());
        const QString kind = QStringLiteral("record");
        co_await m_engines->writeItem(record.server, kind, record.toJson(), expectedRevision, false);
        co_return;
    }
    if (!record.editable())
        throw StateError(QStringLiteral("Unsupported record format is read-only"));

    // Points into the records list, so it is good only until removeIf() below.
    const VaultRecord* stored = nullptr;
    for (const VaultRecord& candidate : records)
        if (candidate.id == record.id && candidate.server == record.server) {
            stored = &candidate;
            break;
        }
    // The editor's fingerprint names the record as it was opened; a change since then (a sync,
    // another window) must not be overwritten silently.
    if (fingerprint && (!stored || recordFingerprint(*stored) != *fingerprint))
        throw StateError(QStringLiteral("This record changed while you were editing. Reopen it to use the latest values."));
    // Rights are taken from the stored record, not from the edited one, whose contents the caller
    // supplies.
    if (stored && !effectiveRecord(*stored, groups).contains(right::write))
        throw StateError(QStringLiteral("Write permission is required"));
    // A new record needs a right only when it goes into a group, and then it is the group's right
    // to add records that counts.
    if (!stored && record.group) {
        const VaultGroup& target = findGroup(groups, *record.group, "The record's group is no longer available.");
        if (!effectiveGroup(target, groups).contains(right::addRecord))
            throw StateError(QStringLiteral("Add record permission is required"));
    }

    // All checks are done and nothing suspends between them and persist(), so the state they saw
    // is still the state changed here.
    record.updated = Timestamp::now(clock());
    // Undoes the mark deleteRecord() leaves; otherwise a record saved again under the same id
    // would still be listed as deleted.
    personalDeletions.erase(record.id);
    // The returned envelope is dropped on purpose: the record being saved takes its place.
    repairedPersonalRecord(record.id);
    const QString id = record.id;
    // Replacing is a removal followed by an append, so an edited record moves to the end of the
    // list.
    records.removeIf([&](const VaultRecord& candidate) { return candidate.id == id; });
    records.append(std::move(record));
    event(QStringLiteral("Record saved locally"));
    co_await persist();
}

QCoro::Task<> VaultStore::saveGroup(VaultGroup group, qint64 expectedRevision)
{
    requireUnlocked(*this);
    if (!m_sampleMode && group.server != kLocal) {
        const QString kind = QStringLiteral("group");
        co_await m_engines->writeItem(group.server, kind, group.toJson(), expectedRevision, false);
        co_return;
    }
    // Parent and child must share a workspace, and the user must own the parent; either failure
    // gives the same message. The parent reference is last used before removeIf() changes the
    // list.
    if (group.parent) {
        const VaultGroup& parent = findGroup(groups, *group.parent, "The parent group is no longer available.");
        if (parent.server != group.server || !effectiveGroup(parent, groups).contains(right::owner))
            throw StateError(QStringLiteral("Parent owner permission is required"));
    }
    // Groups and records share this one set of deleted ids.
    personalDeletions.erase(group.id);
    const QString id = group.id;
    groups.removeIf([&](const VaultGroup& candidate) { return candidate.id == id; });
    groups.append(std::move(group));
    event(QStringLiteral("Group saved locally"));
    co_await persist();
}

// No expected revision goes with a server deletion; the final true asks writeItem() to delete
// rather than save.
QCoro::Task<> VaultStore::deleteRecord(VaultRecord record)
{
    requireUnlocked(*this);
    if (!m_sampleMode && record.server != kLocal) {
        const QString kind = QStringLiteral("record");
        co_await m_engines->writeItem(record.server, kind, record.toJson(), std::nullopt, true);
        co_return;
    }
    if (!effectiveRecord(record, groups).contains(right::remove))
        throw StateError(QStringLiteral("Delete permission is required"));
    personalDeletions.insert(record.id);
    const QString id = record.id;
    records.removeIf([&](const VaultRecord& candidate) { return candidate.id == id; });
    event(QStringLiteral("Record deleted locally"));
    co_await persist();
}

QCoro::Task<> VaultStore::deleteGroup(VaultGroup group)
{
    requireUnlocked(*this);
    if (!m_sampleMode && group.server != kLocal) {
        const QString kind = QStringLiteral("group");
        co_await m_engines->writeItem(group.server, kind, group.toJson(), std::nullopt, true);
        co_return;
    }
    if (!effectiveGroup(group, groups).contains(right::remove))
        throw StateError(QStringLiteral("Delete permission is required"));
    const QString id = group.id;
    // Every record counts, whatever its workspace: a group id shared across workspaces must not
    // leave records pointing at a deleted group.
    const bool hasChildren =
        std::any_of(groups.cbegin(), groups.cend(), [&](const VaultGroup& g) { return g.parent == id; })
        || std::any_of(records.cbegin(), records.cend(), [&](const VaultRecord& r) { return r.group == id; });
    // Tested before the first change, so a refusal leaves everything as it was. An unset parent or
    // group equals no id. In the sample vault "production" counts as occupied because "database"
    // and "queues" name it as parent.
    if (hasChildren)
        throw StateError(QStringLiteral("Empty the group before deleting it"));
    personalDeletions.insert(id);
    const QString server = group.server;
    // The server is compared as well, so a group with the same id in another workspace stays.
    groups.removeIf([&](const VaultGroup& candidate) { return candidate.id == id && candidate.server == server; });
    co_await persist();
}

QCoro::Task<> VaultStore::loadWorkspace(QString key)
{
    co_await m_engines->loadWorkspace(std::move(key));
}

// Goes through saveRecord() for the unlock and rights checks, and hands it both guards because
// saveRecord() picks the path by server.
QCoro::Task<> VaultStore::toggleFavorite(QString recordId, QString server)
{
    const VaultRecord* stored = nullptr;
    for (const VaultRecord& candidate : records)
        if (candidate.id == recordId && candidate.server == server) {
            stored = &candidate;
            break;
        }
    if (!stored)
        throw StateError(QStringLiteral("This record is no longer available."));
    const std::optional<qint64> revision = m_engines->itemRevision(server, recordId);
    // The round trip through JSON gives a separate record, leaving the stored one unchanged until
    // saveRecord() replaces it.
    VaultRecord copy = VaultRecord::fromJson(stored->toJson());
    copy.favorite = !stored->favorite;
    // Must be taken from the stored record, which is what saveRecord() compares with; the copy
    // already has its favorite flag flipped.
    const QString fingerprint = recordFingerprint(*stored);
    co_await saveRecord(std::move(copy), fingerprint, revision);
}

}  // namespace quorvane
