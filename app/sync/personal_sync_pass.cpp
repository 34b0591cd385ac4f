// The personal synchronisation pass: the pull of the server's change feed with the verification
// and application of every revision, the upload of local changes one signed write at a time, the
// reconciliation of items only the server still holds, and the status line that reports it all.
// A pass never fails towards its caller. Interface thread only.

#include "app/sync/personal_sync.h"

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/sync/personal_vault.h"
#include "base/errors.h"
#include "base/json_maps.h"

#include <QStringDecoder>

#include <algorithm>

namespace quorvane {

namespace {

// These strings are keys of the stored sync document and of the server's JSON. Entries saved under
// one spelling are not found under another, so changing a value here orphans state already on
// disk.
const QString kItems = QStringLiteral("items");
const QString kConflicts = QStringLiteral("conflicts");
const QString kPending = QStringLiteral("pending");
const QString kBlocked = QStringLiteral("blocked");
const QString kCursor = QStringLiteral("cursor");
const QString kResource = QStringLiteral("resource");
const QString kRevision = QStringLiteral("revision");
const QString kHash = QStringLiteral("hash");
const QString kKind = QStringLiteral("kind");
const QString kValue = QStringLiteral("value");
const QString kId = QStringLiteral("id");
const QString kParentId = QStringLiteral("parentId");
const QString kDeleted = QStringLiteral("deleted");
const QString kProof = QStringLiteral("proof");
const QString kSigned = QStringLiteral("signed");
const QString kData = QStringLiteral("data");
const QString kItem = QStringLiteral("item");
const QString kGroup = QStringLiteral("group");
const QString kRecord = QStringLiteral("record");

const QString kCycle = QStringLiteral("Group hierarchy contains a cycle");
// Uploads between two checkpoints (a save and a fresh authorization page).
constexpr int kCheckpointEvery = 25;
// The item and at most 63 ancestors are fetched for one revision.
constexpr int kMaxTrail = 64;
// One pass reads at most this many change pages (100,000 changes) and pulls for at most this
// long. A feed that goes on past either ends the pass with what was read kept, and the next pass
// goes on from the stored cursor: a server with a very large vault gets through in a few passes,
// one that always announces another page cannot keep the vault syncing.
constexpr int kMaxPagesPerPass = 4000;
// This works out to 180,000 ms. The limit is compared between pages, so a page already under way
// is finished and its changes are kept.
constexpr qint64 kMaxPullMs = 3 * 60 * 1000;
// Pages that only move the cursor are saved together, at most once per this many pages: sealing
// the whole document for each of them costs far more than reading them again after a crash.
constexpr int kCursorPagesPerSave = 25;

const QString kStopped = QStringLiteral("Security or data validation failure — sync stopped: ");
const QString kFeedUnfinished = QStringLiteral("The server's change feed did not end within one sync; the changes "
                                               "read so far are kept and the next sync goes on from there");

// A pull cut short by its bounds: the server's doing, and no sign of tampering by itself.
class FeedUnfinished : public StateError {
public:
    // sync() recognises this type ahead of its general branch and shows the text alone. As a plain
    // StateError it would get the "Security or data validation failure" prefix.
    FeedUnfinished() : StateError(kFeedUnfinished) {}
};

// A missing or mistyped entry becomes an empty map, so lookups on the result find nothing and the
// caller's own checks on id, revision or proof do the refusing.
JsonObject objectOr(const JsonValue& value)
{
    return value.isObject() ? value.toObject() : JsonObject();
}

// The parent of a local item: a group's "parent", a record's "group".
JsonValue parentOf(const JsonObject& item)
{
    const JsonValue value = item.value(kValue);
    return value[item.value(kKind) == JsonValue(kGroup) ? QStringLiteral("parent") : kGroup];
}

// A deep copy through the JSON writer and reader.
JsonObject deepCopy(const JsonObject& value)
{
    return strictJsonDecode(strictJsonEncode(value), 64).toObject();
}

// The parsed envelope of a served resource's ciphertext: standard base64 of UTF-8 strict JSON.
JsonValue storedEnvelope(const JsonValue& ciphertext)
{
    if (!ciphertext.isText())
        throw TypeError(QStringLiteral("The stored resource has no ciphertext"));
    // The abort option matters because Qt's default base64 decoding skips invalid characters,
    // which would let a damaged ciphertext decode to other bytes without an error.
    const auto bytes = QByteArray::fromBase64Encoding(ciphertext.toText().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes)
        throw FormatError(QStringLiteral("Invalid base64 data"));
    // Stateless makes a sequence cut off at the end count as an error instead of being held for a
    // next call. The decoding runs when the result is turned into a QString, so hasError() must be
    // asked after that line.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("Invalid UTF-8 byte sequence"));
    return strictJsonDecode(text, 64);
}

// A failure's text form with its first "Bad state: " removed.
QString sentenceOf(const std::exception& error)
{
    // The prefix is looked for anywhere in the text, not just at its start, and one occurrence is
    // cut out: "Bad state: Connection is not loaded" becomes "Connection is not loaded".
    QString text = errorText(error);
    const QString prefix = QStringLiteral("Bad state: ");
    const qsizetype at = text.indexOf(prefix);
    if (at >= 0)
        text.remove(at, prefix.size());
    return text;
}

// The native request that signs one resource write of this device.
JsonObject resourceWriteRequest(const QString& origin, const JsonObject& device, JsonValue data)
{
    // Each call draws a new operation id, so signing the same data again yields a distinct
    // request. queue, prepareUploadAhead and renewPending all build through here, which keeps
    // their requests comparable.
    return JsonObject{
        {QStringLiteral("op"), QStringLiteral("remote_sign")},
        {QStringLiteral("origin"), origin},
        {QStringLiteral("deviceId"), device.value(QStringLiteral("deviceId"))},
        {QStringLiteral("device"), device},
        {QStringLiteral("operationId"), newId()},
        {QStringLiteral("operation"), QStringLiteral("resource.write")},
        {kData, std::move(data)},
    };
}

// Whether two "remote_sign" requests ask for the same statement: equal but for their fresh
// operation ids.
bool sameSignRequest(JsonObject made, JsonObject wanted)
{
    // Both arguments are taken by value, so dropping the id here leaves the callers' requests
    // whole.
    made.remove(QStringLiteral("operationId"));
    wanted.remove(QStringLiteral("operationId"));
    return made == wanted;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Item views

JsonObject PersonalSync::localItems() const
{
    JsonObject items;
    for (const VaultGroup& group : m_store.groups) {
        if (group.server == QLatin1String("local"))
            items.insert(group.id, JsonObject{{kKind, kGroup}, {kValue, group.toJson()}});
    }
    // Read only: a write access would give the list storage of its own, a copy of every record,
    // and make the pass's saves compare every record again.
    for (const VaultRecord& record : std::as_const(m_store.records)) {
        if (record.server == QLatin1String("local"))
            items.insert(record.id, JsonObject{{kKind, kRecord}, {kValue, record.toJson()}});
    }
    return items;
}

JsonObject PersonalSync::remoteResources() const
{
    // Conflicts are walked after items, so for an id in both lists the copy held by the conflict
    // replaces the older one. knownResource keeps the same preference by searching conflicts
    // first.
    JsonObject resources;
    if (!m_remote.state())
        return resources;
    for (const QString& list : {kItems, kConflicts}) {
        for (const auto& [id, entry] : objectOr(m_remote.state()->value(list))) {
            const JsonValue resource = entry[kResource];
            if (resource.isObject())
                resources.insert(id, resource);
        }
    }
    return resources;
}

JsonObject& PersonalSync::loadedState()
{
    // Callers get a reference into the live state and change it in place. After a wait the vault
    // may have locked, which is why the code calls ensureUnlocked() before it goes on writing.
    if (!m_remote.state())
        throw StateError(QStringLiteral("Connection is not loaded"));
    return *m_remote.state();
}

const JsonObject& PersonalSync::stateMap(const QString& key) const
{
    static const JsonObject none;
    return m_remote.state() ? mapIn(*m_remote.state(), key) : none;
}

// A value sets the entry and nullopt removes it. If the key is absent or holds something other
// than a map, an empty map is put there first, and the pointer is looked up again because the
// insert replaced what it pointed to.
void PersonalSync::setStateEntry(const QString& key, const QString& id, std::optional<JsonValue> value)
{
    // In place: the item map holds every synced item, and copying it per change would make a
    // pass quadratic in the size of the vault.
    JsonObject& document = loadedState();
    JsonValue* map = document.find(key);
    if (!map || !map->isObject()) {
        document.insert(key, JsonObject());
        map = document.find(key);
    }
    if (value)
        map->toObject().insert(id, std::move(*value));
    else
        map->toObject().remove(id);
}

std::optional<JsonObject> PersonalSync::localItem(const QString& id) const
{
    // The last local record of the id, else the last local group of it: searched from the end,
    // comparing the id first, since every change a pass receives asks this of the whole vault.
    for (auto record = m_store.records.crbegin(); record != m_store.records.crend(); ++record) {
        if (record->id == id && record->server == QLatin1String("local"))
            return JsonObject{{kKind, kRecord}, {kValue, record->toJson()}};
    }
    for (auto group = m_store.groups.crbegin(); group != m_store.groups.crend(); ++group) {
        if (group->id == id && group->server == QLatin1String("local"))
            return JsonObject{{kKind, kGroup}, {kValue, group->toJson()}};
    }
    return std::nullopt;
}

// Only direct children are looked at. That is enough, because a deeper item sits in a subgroup
// which is itself a direct child and already gives the answer.
bool PersonalSync::holdsLiveItem(const QString& groupId) const
{
    return std::any_of(m_store.groups.cbegin(), m_store.groups.cend(),
                       [&groupId](const VaultGroup& g) { return g.server == QLatin1String("local") && g.parent == groupId; })
        || std::any_of(m_store.records.cbegin(), m_store.records.cend(),
                       [&groupId](const VaultRecord& r) { return r.server == QLatin1String("local") && r.group == groupId; });
}

// A conflict entry holds the revision that could not be applied, while the item entry still holds
// the last agreed one, so the conflict goes first. A conflict without a resource falls through to
// the item, and an id known to neither gives an empty object.
JsonObject PersonalSync::knownResource(const QString& id) const
{
    for (const QString& list : {kConflicts, kItems}) {
        const JsonValue resource = stateMap(list).value(id)[kResource];
        if (resource.isObject())
            return resource.toObject();
    }
    return JsonObject();
}

JsonObject PersonalSync::knownAncestors(const JsonValue& parentId) const
{
    // A repeated id or an unknown ancestor ends the walk quietly with what was gathered, unlike
    // localDepth, which throws on a cycle. Sizes 0 to 64 let the loop go on, so the chain can
    // reach 65 entries.
    JsonObject chain;
    JsonValue current = parentId;
    // One more than the longest chain a tree may have, so the walk that uses it sees the excess.
    while (current.isText() && !chain.contains(current.toText()) && chain.size() <= kMaxTrail) {
        const JsonObject resource = knownResource(current.toText());
        if (resource.isEmpty())
            break;
        chain.insert(current.toText(), resource);
        current = resource.value(kParentId);
    }
    return chain;
}

// The counter only rises here, so a marker captured for one page differs from the markers given
// out after it. The vault's authority cache is cleared with every new marker, so nothing cached
// for the last page carries over.
void PersonalSync::newAuthorizationPage()
{
    m_authorizationPage = ++m_lastPageMarker;
    if (m_personalVault)
        m_personalVault->clearAuthorityCache();
}

// With the marker gone, later calls pass nullopt as their page. The cache is cleared as well, so
// authority looked up for the finished page is not used beyond it.
void PersonalSync::endAuthorizationPage()
{
    m_authorizationPage.reset();
    if (m_personalVault)
        m_personalVault->clearAuthorityCache();
}

PersonalVault& PersonalSync::personalVault()
{
    if (!m_personalVault)
        throw StateError(QStringLiteral("Personal sync is not available in this build"));
    return *m_personalVault;
}

// ---------------------------------------------------------------------------------------------
// The pass

QCoro::Task<> PersonalSync::sync()
{
    const auto keep = keepAlive();
    // The count goes up before the checks below, so a call that is turned away at once is counted
    // too.
    ++m_passesStarted;
    // A second call during a running pass returns at once and is not queued. Two interleaved
    // passes would share the single pending slot, the cursor and the authorization page.
    if (m_serverOrigin || m_syncing || !m_store.unlocked() || m_store.sampleMode()
        || m_store.personalHosting.mode == QLatin1String("local"))
        co_return;
    m_syncing = true;
    m_receivedAncestors.clear();
    m_status = QStringLiteral("Syncing");
    m_store.refresh();
    // The generation is remembered so that the handler below can tell a lock during the pass from
    // a real failure, even if the vault has been unlocked again by then.
    const qint64 generation = m_generation;

    try {
        co_await runPass();
    } catch (const std::exception& failure) {
        // Whatever a lock interrupted (a request, a save, a verification) fails with its own
        // words; the pass only stopped because the vault locked, and says so.
        if (m_generation != generation || !m_store.unlocked())
            m_status = QStringLiteral("Locked");
        else if (const auto* refused = dynamic_cast<const RemoteFailure*>(&failure))
            m_status = refused->text();
        else if (dynamic_cast<const RequestTimedOut*>(&failure)
                 || dynamic_cast<const ServerUnreachable*>(&failure))
            m_status = QStringLiteral("Network failure — sync stopped: ") + sentenceOf(failure);
        else if (dynamic_cast<const FeedUnfinished*>(&failure))
            m_status = kFeedUnfinished;
        else
            m_status = kStopped + sentenceOf(failure);
    }

    // The flag is raised at the start of the local phase and stays up until here, on success as on
    // failure. Uploads in those phases were saved by the lighter checkpoints, so the full save is
    // made here. It must come before m_passStart is reset, because passChangedVault() answers true
    // without that baseline.
    if (m_checkpointing && m_store.unlocked() && !m_store.sampleMode() && m_remote.state()) {
        try {
            co_await saveState(passChangedVault());
        } catch (const std::exception& failure) {
            // A failed save replaces the status the pass itself left, since progress that did not
            // reach the disk matters more to the user.
            m_status = QStringLiteral("Sync checkpoint failed: ") + errorText(failure);
        }
    }
    // The clean-up runs on both paths because every std::exception was turned into a status above.
    // m_syncing falls before the last refresh, so whatever the refresh triggers no longer finds a
    // pass running.
    m_checkpointing = false;
    m_passStart.reset();
    m_upcoming.reset();
    m_ahead.reset();
    m_remote.forgetSealedAhead();
    endAuthorizationPage();
    m_syncing = false;
    m_receivedAncestors.clear();
    m_store.refresh();
}

QCoro::Task<> PersonalSync::runPass()
{
    co_await load();
    if (!m_remote.state() || !connected()) {
        m_status = QStringLiteral("Sign in required");
        co_return;
    }
    // The vault can lock while the coroutine is suspended, so the lock is checked again after each
    // of these waits before state is touched.
    ensureUnlocked();
    co_await renewExpiringCertificate();
    ensureUnlocked();

    // These three fields are the baseline for passChangedVault(). They are taken after loading and
    // certificate renewal, so what those steps changed does not count as a change made by the
    // pass.
    m_passStart = loadedState();
    m_passDeletions = m_store.personalDeletions;
    m_passApplied = false;
    co_await pull();

    // The list starts empty in every pass, so an item blocked last time is tried again. A write
    // left pending by an earlier pass goes first: there is one pending slot, and the next queue()
    // would overwrite it.
    loadedState().insert(kBlocked, JsonObject());
    if (loadedState().value(kPending).isObject()) {
        try {
            co_await uploadPending(0, true);
        } catch (const PersonalUploadBlocked& blocked) {
            // C++ does not allow co_await inside a catch handler. The failure is parked in
            // m_blockedFailure and dealt with after the block; uploadCounted does the same.
            m_blockedFailure = std::make_exception_ptr(blocked);
        }
        if (m_blockedFailure)
            co_await blockItem(takeBlocked());
    }

    // keys() returns a list of its own, so entries can be removed while looping. Dropping the
    // conflict of an item the user has since deleted lets the remote-only phase send that
    // deletion.
    for (const QString& id : stateMap(kConflicts).keys()) {
        if (stateMap(kConflicts).value(id)[QStringLiteral("reason")] == JsonValue("parent_deleted")
            && m_store.personalDeletions.count(id))
            setStateEntry(kConflicts, id, std::nullopt);
    }

    // Local phase: parents before children.
    const JsonObject local = localItems();
    // From here the phases work on the snapshot in `local`. Items that apply() adds later in the
    // pass are not in it and do not join this upload round.
    QStringList order = local.keys();
    {
        // A group at the root has depth 0, a group inside it 1 and a record in that one 2, so they
        // go up in that order. The sort is stable, so items of equal depth keep their key order,
        // and a cycle among the parents ends the pass here.
        QHash<QString, int> depths;
        for (const QString& id : order) {
            QSet<QString> visited;
            depths.insert(id, localDepth(local, id, visited));
        }
        std::stable_sort(order.begin(), order.end(),
                         [&depths](const QString& a, const QString& b) { return depths.value(a) < depths.value(b); });
    }
    // While this flag is up, savePending() and uploadPending() use the small progress saves
    // instead of sealing the whole document for each item.
    m_checkpointing = true;
    newAuthorizationPage();
    int uploads = 0;
    for (qsizetype position = 0; position < order.size(); ++position) {
        const QString& id = order.at(position);
        if (stateMap(kConflicts).contains(id))
            continue;
        const JsonObject item = local.value(id).toObject();
        // An item below a group deleted on the server is not uploaded. It is kept as a conflict
        // with its local content, so the user can decide where it belongs.
        if (const std::optional<QString> deletedParent = deletedParentOf(item)) {
            co_await holdDeletedParentConflict(id, *deletedParent, item, std::nullopt);
            continue;
        }
        const QString print = localPrint(id, item);
        const JsonValue storedValue = stateMap(kItems).value(id);
        const std::optional<JsonObject> stored =
            storedValue.isObject() ? std::optional<JsonObject>(storedValue.toObject()) : std::nullopt;
        // Equal content alone is not enough to skip an item: one whose stored envelope is not
        // version 2 is uploaded again to renew the envelope. A stored deletion has a null hash and
        // so never equals a fingerprint.
        if (stored && stored->value(kHash) == JsonValue(print) && currentEnvelope(id, stored->value(kResource)))
            continue;
        if (stored && stored->value(kResource)[kDeleted] == JsonValue(true))
            throw StateError(QStringLiteral("A deleted record must be copied to a new ID before upload"));
        // The next item is prepared while this one's write is posted, unless a checkpoint (and
        // with it a fresh authorization) comes in between.
        m_upcoming.reset();
        // When uploads is 24, the current write is the 25th and a checkpoint follows it. Work
        // prepared now would carry the old authorization page, so none is started.
        if ((uploads + 1) % kCheckpointEvery != 0)
            m_upcoming = upcomingAfter(order, position, local);
        const bool counted = co_await uploadCounted(item, stored, print, false);
        m_upcoming.reset();
        // A blocked item gives false and leaves the counter alone, so checkpoints are spaced by
        // uploads that went through.
        if (counted && ++uploads % kCheckpointEvery == 0)
            co_await checkpoint();
    }
    // A preparation still held belongs to the local phase, and nothing in the next phase will
    // collect it.
    m_ahead.reset();

    // Remote-only phase: the deepest items first.
    QStringList remoteOnly;
    // These are items the server has and the local snapshot lacks. Each is either a deletion still
    // to be sent or an item missing here that must be restored; the deletion mark decides which.
    for (const QString& id : stateMap(kItems).keys()) {
        if (!local.contains(id) && !stateMap(kConflicts).contains(id))
            remoteOnly.append(id);
    }
    {
        const JsonObject items = stateMap(kItems);
        QHash<QString, int> depths;
        for (const QString& id : remoteOnly) {
            QSet<QString> visited;
            depths.insert(id, storedDepth(items, id, visited));
        }
        // Sorting by falling depth sends the deletion of a group's contents before that of the
        // group, so no live child is left under a deleted parent halfway through.
        std::stable_sort(remoteOnly.begin(), remoteOnly.end(),
                         [&depths](const QString& a, const QString& b) { return depths.value(a) > depths.value(b); });
    }
    for (const QString& id : remoteOnly) {
        const JsonObject entry = stateMap(kItems).value(id).toObject();
        // A null hash means the agreed state is already "deleted". There is nothing left to send,
        // so only a leftover deletion mark is cleared.
        if (entry.value(kHash).isNull()) {
            m_store.personalDeletions.erase(id);
            continue;
        }
        JsonObject resource = deepCopy(entry.value(kResource).toObject());
        std::optional<qint64> page = m_authorizationPage;
        const JsonObject serverItem = co_await validate(resource, page);
        // Without a deletion mark the item is missing here for some other reason than the user
        // deleting it, so the server's validated copy is put back.
        if (!m_store.personalDeletions.count(id)) {
            apply(resource, serverItem);
            continue;
        }
        // A group deleted here that another device has since filed an item into (this pass's pull
        // brought it): deleting it on the server would leave that item under a deleted group on
        // every device. The group stays; once empty it can be deleted again.
        if (serverItem.value(kKind) == JsonValue(kGroup) && holdsLiveItem(id)) {
            // apply() also erases the deletion mark, so the deletion is not attempted again in the
            // next pass.
            apply(resource, serverItem);
            continue;
        }
        // No print is passed, so the acknowledged entry gets a null hash and the next pass skips
        // it by the check above. The counter runs on from the local phase and keeps the checkpoint
        // rhythm.
        if (co_await uploadCounted(serverItem, entry, std::nullopt, true) && ++uploads % kCheckpointEvery == 0)
            co_await checkpoint();
    }

    // Deletion marks of items the server never had, or no longer holds.
    for (auto mark = m_store.personalDeletions.begin(); mark != m_store.personalDeletions.end();) {
        // A mark survives while anything still refers to its id: a synced item, a conflict or the
        // pending write. erase() returns the following iterator, which keeps the loop valid.
        const bool keepMark = stateMap(kItems).contains(*mark) || stateMap(kConflicts).contains(*mark)
            || loadedState().value(kPending)[kId] == JsonValue(*mark);
        mark = keepMark ? std::next(mark) : m_store.personalDeletions.erase(mark);
    }

    const Timestamp now = Timestamp::now(m_store.clock());
    m_lastSync = now;
    loadedState().insert(QStringLiteral("lastSync"), now.toIsoString());
    // This is a copy on purpose: the status text below still needs the entries after an empty list
    // has been removed from the state.
    const JsonObject blocked = stateMap(kBlocked);
    if (blocked.isEmpty())
        loadedState().remove(kBlocked);

    QStringList parts;
    // With two conflicts and one blocked item the status reads "2 conflicts need attention; 1 item
    // could not be uploaded: " plus the reason. Only the first blocked item's reason is shown,
    // whatever their number.
    const qsizetype conflictCount = stateMap(kConflicts).size();
    if (conflictCount > 0)
        parts.append(QString::number(conflictCount)
                     + (conflictCount == 1 ? QStringLiteral(" conflict needs attention")
                                           : QStringLiteral(" conflicts need attention")));
    if (!blocked.isEmpty())
        parts.append(QString::number(blocked.size())
                     + (blocked.size() == 1 ? QStringLiteral(" item could not be uploaded: ")
                                            : QStringLiteral(" items could not be uploaded: "))
                     + blocked.entries().front().second.textOr());
    m_status = parts.isEmpty() ? QStringLiteral("Up to date") : parts.join(QStringLiteral("; "));
    // A pass that changed nothing but its sync time leaves the vault as it found it: its save
    // would only digest every record to write nothing.
    co_await saveState(passChangedVault());
}

bool PersonalSync::passChangedVault() const
{
    // When there is no baseline or no state to compare, the answer is true, so doubt leads to a
    // fuller save and not to a lost change.
    if (!m_passStart || m_passApplied || m_store.personalDeletions != m_passDeletions || !m_remote.state())
        return true;
    // Only these keys are compared. "lastSync" is left out because it changes in every successful
    // pass and would make the answer always true; the blocked list is saved by blockItem() itself.
    for (const QString& key : {kItems, kConflicts, QStringLiteral("observed"), kPending, kCursor}) {
        if (m_passStart->value(key) != m_remote.state()->value(key))
            return true;
    }
    return false;
}

// The fingerprint is cached per id together with the item it was made from. An unchanged item
// costs a comparison instead of a digest, and a changed one fails the comparison and overwrites
// its entry.
QString PersonalSync::localPrint(const QString& id, const JsonObject& item)
{
    const auto known = m_localPrints.constFind(id);
    if (known != m_localPrints.cend() && known->first == item)
        return known->second;
    QString print = fingerprint(item);
    m_localPrints.insert(id, {item, print});
    return print;
}

// Only positive answers are cached, tied to the exact ciphertext, so a new ciphertext for the id
// is parsed again. A stored resource without a text ciphertext throws in storedEnvelope() and is
// not reported as merely outdated.
bool PersonalSync::currentEnvelope(const QString& id, const JsonValue& resource)
{
    const JsonValue ciphertext = resource[QStringLiteral("ciphertext")];
    if (ciphertext.isText()) {
        const auto known = m_currentEnvelopes.constFind(id);
        if (known != m_currentEnvelopes.cend() && *known == ciphertext.toText())
            return true;
    }
    if (storedEnvelope(ciphertext)[QStringLiteral("version")] != JsonValue(2))
        return false;
    m_currentEnvelopes.insert(id, ciphertext.toText());
    return true;
}

// The field must hold a failure when this is called, since rethrowing a null exception_ptr is
// undefined. The exchange empties it first, so the next item's check does not find this one's
// failure.
PersonalUploadBlocked PersonalSync::takeBlocked()
{
    std::exception_ptr failure = std::exchange(m_blockedFailure, nullptr);
    try {
        std::rethrow_exception(failure);
    } catch (const PersonalUploadBlocked& blocked) {
        return blocked;
    }
}

// True means the item was not blocked, which includes an upload that ended as a conflict. A
// blocked item is noted and the pass goes on with the next; any other failure leaves through here
// and ends the pass.
QCoro::Task<bool> PersonalSync::uploadCounted(JsonObject item, std::optional<JsonObject> stored,
                                              std::optional<QString> print, bool deleted)
{
    try {
        co_await queue(std::move(item), std::move(stored), std::move(print), deleted);
        co_await uploadPending(0, false);
    } catch (const PersonalUploadBlocked& blocked) {
        m_blockedFailure = std::make_exception_ptr(blocked);
    }
    if (!m_blockedFailure)
        co_return true;
    co_await blockItem(takeBlocked());
    co_return false;
}

QCoro::Task<> PersonalSync::checkpoint()
{
    // Progress is saved under the old page first, then a fresh one is opened for the uploads that
    // follow.
    co_await m_remote.saveProgress();
    newAuthorizationPage();
}

// The set follows one climb, so meeting an id twice means a cycle: A in B in A throws. A parent
// that is not among the local items counts as depth 0, which puts its child at 1. Callers must
// start each item with an empty set.
int PersonalSync::localDepth(const JsonObject& local, const QString& id, QSet<QString>& visited) const
{
    if (visited.contains(id))
        throw StateError(kCycle);
    visited.insert(id);
    const JsonValue item = local.value(id);
    if (!item.isObject() || item[kValue].isNull())
        return 0;
    const JsonValue parent = parentOf(item.toObject());
    if (!parent.isText())
        return 0;
    return 1 + localDepth(local, parent.toText(), visited);
}

// This climbs by the parentId in the stored resources, so the order can be found without opening
// any ciphertext. An id that is not stored ends the climb at 0.
int PersonalSync::storedDepth(const JsonObject& items, const QString& id, QSet<QString>& visited) const
{
    if (visited.contains(id))
        throw StateError(kCycle);
    visited.insert(id);
    const JsonValue parent = items.value(id)[kResource][kParentId];
    if (!parent.isText())
        return 0;
    return 1 + storedDepth(items, parent.toText(), visited);
}

// ---------------------------------------------------------------------------------------------
// Pull

QCoro::Task<> PersonalSync::pull()
{
    const qint64 started = m_store.clock().nowMs();
    int pages = 0;
    // Pages read since the cursor was last saved.
    int unsaved = 0;
    bool more = true;
    while (more) {
        if (pages >= kMaxPagesPerPass || m_store.clock().nowMs() - started >= kMaxPullMs) {
            // Pages that only moved the cursor may still be unsaved. Without this save the next
            // pass would read them again.
            if (unsaved > 0)
                co_await saveState(true);
            throw FeedUnfinished();
        }
        ++pages;
        // Without a stored cursor the feed is read from 0. The value is also the yardstick for the
        // cursor that the page returns.
        const qint64 previous = loadedState().value(kCursor).integerOr(0);
        const QString path = QStringLiteral("/v1/scopes/personal-") + device().value(QStringLiteral("identityId")).textOr()
            + QStringLiteral("/changes?after=") + QString::number(previous) + QStringLiteral("&limit=25");
        const JsonObject page = co_await request(QStringLiteral("GET"), path);
        newAuthorizationPage();
        // The failure is held until the page is closed and saved, since a handler cannot await.
        // Changes taken before it are kept, but the cursor has not moved, so the next pass reads
        // the page again and finds those revisions already stored.
        std::exception_ptr failure;
        const qint64 taken = m_changesTaken;
        try {
            const JsonValue changes = page.value(QStringLiteral("changes"));
            if (!changes.isList())
                throw TypeError(QStringLiteral("The change page carries no change list"));
            for (const JsonValue& change : changes.toList()) {
                if (change[kKind] != JsonValue("resource"))
                    continue;
                const JsonValue payload = change[QStringLiteral("payload")];
                if (!payload.isText())
                    throw TypeError(QStringLiteral("A change carries no resource text"));
                const JsonValue resource = strictJsonDecode(payload.toText(), 64);
                if (!resource.isObject())
                    throw TypeError(QStringLiteral("A change's resource is not a map"));
                std::optional<qint64> marker = m_authorizationPage;
                // Nothing is saved per change here; the save at the end of the page covers them
                // together.
                co_await receiveWithAncestors(resource.toObject(), false, marker, {});
            }
            more = page.value(QStringLiteral("hasMore")) == JsonValue(true);
            const JsonValue cursor = page.value(kCursor);
            // With a previous cursor of 40, a last page may return 40 again, but a page announcing
            // more must return at least 41, and 39 is refused either way. Otherwise the server
            // could loop the pull or send it back over old changes.
            if (!cursor.isInteger() || cursor.toInteger() < previous || (more && cursor.toInteger() <= previous))
                throw StateError(QStringLiteral("SECURITY: Server change cursor did not advance"));
            // The cursor moves only after every change of the page has been received, so a failure
            // in the middle cannot skip the rest of the page.
            loadedState().insert(kCursor, cursor);
        } catch (...) {
            failure = std::current_exception();
        }
        endAuthorizationPage();
        // A page that changed items is saved with the vault when it ends; one that only moved the
        // cursor waits for the next such save, at most kCursorPagesPerSave pages, or the feed's end.
        if (loadedState().value(kCursor).integerOr(0) != previous)
            ++unsaved;
        if (failure || m_changesTaken != taken || (unsaved > 0 && (!more || unsaved >= kCursorPagesPerSave))) {
            co_await saveState(true);
            unsaved = 0;
        }
        if (failure)
            std::rethrow_exception(failure);
    }
}

// The parent chain is fetched and received before the resource itself, so a group is known by the
// time something inside it is validated. `trail` holds the ids below on this climb; a repeated id
// or a 65th level is refused.
QCoro::Task<> PersonalSync::receiveWithAncestors(JsonObject resource, bool persist, std::optional<qint64> page,
                                                 QSet<QString> trail)
{
    const JsonValue id = resource.value(kId);
    if (!id.isText())
        throw TypeError(QStringLiteral("The resource has no text id"));
    if (trail.contains(id.toText()) || trail.size() >= kMaxTrail)
        throw StateError(QStringLiteral("Invalid remote group hierarchy"));
    const JsonValue parentId = resource.value(kParentId);
    // An ancestor already received is not requested again, so many changed items in one group cost
    // one fetch of that group.
    if (parentId.isText() && !m_receivedAncestors.contains(parentId.toText())) {
        const JsonObject answer =
            co_await request(QStringLiteral("GET"), QStringLiteral("/v1/resources/") + pathSegment(parentId.toText()));
        const JsonValue parent = answer.value(kResource);
        // The answer must be the very group asked for, in this user's scope. Anything else would
        // let a wrong resource stand in as the parent.
        if (!parent.isObject() || parent[kId] != parentId || parent[QStringLiteral("scopeId")] != JsonValue(scope())
            || parent[kKind] != JsonValue(kGroup))
            throw StateError(QStringLiteral("Invalid remote ancestor"));
        QSet<QString> longer = trail;
        longer.insert(id.toText());
        co_await receiveWithAncestors(parent.toObject(), persist, page, std::move(longer));
        const JsonValue parentRevision = parent[kRevision];
        if (!parentRevision.isInteger())
            throw TypeError(QStringLiteral("The ancestor's revision is not an integer"));
        m_receivedAncestors.insert(parentId.toText(), parentRevision.toInteger());
    }
    // The feed can still list an older revision of a group that was just fetched as an ancestor.
    // If revision 7 was received and the feed brings 5, it is skipped, because receive() would see
    // a different revision and put the older content back. Revision 7 itself passes.
    if (resource.value(kRevision).integerOr(0) < m_receivedAncestors.value(id.toText(), 0))
        co_return;
    co_await receive(std::move(resource), persist, page);
}

// A three-way comparison of the last agreed entry, the local item and the server's revision.
// Validation comes first, so a resource that fails it changes neither the observed state nor the
// vault.
QCoro::Task<> PersonalSync::receive(JsonObject resource, bool persist, std::optional<qint64> page)
{
    const JsonObject serverItem = co_await validate(resource, page);
    m_remote.observe(resource);
    const QString id = resource.value(kId).toText();
    const JsonValue storedValue = stateMap(kItems).value(id);
    const std::optional<JsonObject> local = localItem(id);
    const JsonValue localValue = local ? JsonValue(*local) : JsonValue();
    const bool deletedHere = m_store.personalDeletions.count(id) > 0;
    const bool serverDeleted = resource.value(kDeleted) == JsonValue(true);

    if (!storedValue.isObject() || resource.value(kRevision) != storedValue[kRevision]) {
        // A null hash stands for "no item", on the local side when it is absent and on the server
        // side when it is deleted. An item deleted on both sides therefore compares equal.
        const JsonValue localHash = localValue.isObject() ? JsonValue(fingerprint(localValue.toObject())) : JsonValue();
        const JsonValue serverHash = serverDeleted ? JsonValue() : JsonValue(fingerprint(serverItem));
        const bool unchangedHere = !localValue.isObject() || (storedValue.isObject() && storedValue[kHash] == localHash);
        ++m_changesTaken;
        // The server's version is taken when nothing was changed here or when both sides arrived
        // at the same content. A different local edit, or a local deletion of something the server
        // has since changed, becomes a conflict, and the agreed entry stays as it was.
        if ((!deletedHere && unchangedHere) || localHash == serverHash) {
            apply(resource, serverItem);
            setStateEntry(kItems, id, JsonObject{{kRevision, resource.value(kRevision)}, {kHash, serverHash}, {kResource, resource}});
        } else {
            setStateEntry(kConflicts, id, JsonObject{{kResource, resource}, {kItem, serverItem}});
        }
    } else if (!localValue.isObject() && !deletedHere && !serverDeleted) {
        // The revision is already known, but the item is missing locally and was not deleted by
        // the user, so it is restored from the server's copy.
        ++m_changesTaken;
        apply(resource, serverItem);
    }
    if (persist)
        co_await saveState(true);
}

QCoro::Task<JsonObject> PersonalSync::validate(JsonObject resource, std::optional<qint64> page)
{
    co_return co_await personalVault().validate(std::move(resource), page);
}

void PersonalSync::apply(const JsonObject& resource, const JsonObject& serverItem)
{
    // The flag goes up before the checks, so even an attempt that throws makes passChangedVault()
    // report a change.
    m_passApplied = true;
    const QString id = resource.value(kId).textOr();
    const JsonValue kind = serverItem.value(kKind);
    const JsonValue value = serverItem.value(kValue);
    std::optional<VaultRecord> record;
    std::optional<VaultGroup> group;
    if (value.isObject() && kind == JsonValue(kRecord))
        record = VaultRecord::fromJson(value.toObject());
    else if (value.isObject() && kind == JsonValue(kGroup))
        group = VaultGroup::fromJson(value.toObject());
    const QString builtId = record ? record->id : group ? group->id : QString();
    const QString builtServer = record ? record->server : group ? group->server : QString();
    // The decrypted content must name the same id as the resource around it and belong to the
    // "local" list. This is checked before anything is removed, so a mismatch leaves the vault
    // untouched.
    if ((!record && !group) || builtId != id || builtServer != QLatin1String("local"))
        throw StateError(QStringLiteral("Invalid personal resource"));

    // Whatever the server's revision now says replaces the local decision, so an earlier deletion
    // mark must not outlive it and delete the item again.
    m_store.personalDeletions.erase(id);
    m_store.repairedPersonalRecord(id);
    const bool deleted = resource.value(kDeleted) == JsonValue(true);
    // The old entry is removed and the new one appended, so a replaced item moves to the end of
    // its list. A deleted resource is only removed.
    if (group) {
        m_store.groups.removeIf([&id](const VaultGroup& g) { return g.server == QLatin1String("local") && g.id == id; });
        if (!deleted)
            m_store.groups.append(*group);
    } else {
        m_store.records.removeIf([&id](const VaultRecord& r) { return r.server == QLatin1String("local") && r.id == id; });
        if (!deleted)
            m_store.records.append(*record);
    }
}

// ---------------------------------------------------------------------------------------------
// Upload

QCoro::Task<> PersonalSync::queue(JsonObject item, std::optional<JsonObject> stored, std::optional<QString> print,
                                  bool deleted)
{
    // Builds and signs a write, then stores it in the single pending slot before anything is sent.
    // The caller must have settled the earlier pending write, because the slot is overwritten.
    ensureUnlocked();
    JsonObject copy = deepCopy(item);
    const QString id = copy.value(kValue)[kId].textOr();
    // What was prepared of this item ahead of its turn; every step below still runs in order
    // and takes a part of it only for an equal request.
    std::optional<Ahead> ahead;
    // The running preparation is taken out of the member before the wait, so it can be used once
    // at most. It is awaited only if it was started for this item.
    if (m_ahead) {
        QCoro::Task<std::optional<Ahead>> running = std::move(*m_ahead);
        m_ahead.reset();
        if (m_aheadId == id)
            ahead = co_await std::move(running);
    }
    // A new generation means the vault's session changed since the preparation began, so its
    // sealed data and signature are dropped and everything is made again.
    if (ahead && ahead->generation != m_generation)
        ahead.reset();
    std::optional<SealedAhead> sealed;
    if (ahead)
        sealed = ahead->prepared.sealed;
    std::optional<qint64> page = m_authorizationPage;
    const PreparedWrite prepared = co_await personalVault().prepareWrite(copy, stored, deleted, page, std::move(sealed));
    JsonObject nativeRequest = resourceWriteRequest(*m_remote.origin(), device(), prepared.data);
    JsonObject statement;
    // The early signature is used only if the request built now asks for exactly the same data. If
    // anything in it differs, a new one is signed.
    if (ahead && sameSignRequest(ahead->signRequest, nativeRequest))
        statement = ahead->statement;
    else
        statement = co_await m_store.security().call(std::move(nativeRequest));
    ensureUnlocked();
    JsonValue hash;
    if (print)
        hash = *print;
    // The signed token is stored before the POST, so a crash in between can be settled later by
    // comparing proofs. The ancestors and their binding version are kept so that
    // revalidatePendingUpload() can tell whether the parents' keys changed meanwhile.
    loadedState().insert(kPending, JsonObject{{kId, id},
                                              {kSigned, statement},
                                              {kItem, copy},
                                              {kHash, hash},
                                              {QStringLiteral("ancestorBindingVersion"), 2},
                                              {QStringLiteral("ancestors"), prepared.ancestors}});
    co_await savePending();
}

QCoro::Task<> PersonalSync::savePending()
{
    if (m_checkpointing)
        co_await m_remote.savePendingCheckpoint();
    else
        co_await saveState(false);
}

// Conflicts are passed over because the upload loop skips them too. The first other item decides:
// if it does not qualify, nothing is prepared, as queue() would drop work meant for a later item.
std::optional<PersonalSync::Upcoming> PersonalSync::upcomingAfter(const QStringList& order, qsizetype position,
                                                                  const JsonObject& local)
{
    for (qsizetype next = position + 1; next < order.size(); ++next) {
        const QString& id = order.at(next);
        if (stateMap(kConflicts).contains(id))
            continue;
        const JsonObject item = local.value(id).toObject();
        // Only a new item without parent: it has no stored copy to compare, no deleted parent to
        // hold it and nothing for the guards to verify.
        if (stateMap(kItems).contains(id) || !parentOf(item).isNull() || m_store.personalDeletions.count(id))
            return std::nullopt;
        try {
            return Upcoming{id, item, localPrint(id, item), m_authorizationPage, m_generation};
        } catch (const std::exception&) {
            // Its own turn meets the failure, in order.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A head start only: each failure gives nullopt and queue() then does the steps itself, where an
// error is reported in its proper place. The generation is compared after the waits, so a lock
// during one discards the result.
QCoro::Task<std::optional<PersonalSync::Ahead>> PersonalSync::prepareUploadAhead(Upcoming upcoming)
{
    const auto keep = keepAlive();
    try {
        ensureUnlocked();
        const JsonObject copy = deepCopy(upcoming.item);
        std::optional<PreparedWrite> prepared = co_await personalVault().prepareAhead(copy, upcoming.page);
        if (!prepared || m_generation != upcoming.generation)
            co_return std::nullopt;
        ensureUnlocked();
        JsonObject signRequest = resourceWriteRequest(*m_remote.origin(), device(), prepared->data);
        // The native call consumes its request, so a copy is sent and the original is returned for
        // the comparison in queue().
        JsonObject nativeRequest = signRequest;
        const JsonObject statement = co_await m_store.security().call(std::move(nativeRequest));
        if (m_generation != upcoming.generation)
            co_return std::nullopt;
        ensureUnlocked();
        JsonValue hash;
        if (upcoming.print)
            hash = *upcoming.print;
        // These are the same fields in the same order as the entry queue() stores, because the
        // seal made here is meant for that entry. A change to one list belongs in the other.
        const JsonObject pending{{kId, upcoming.id},
                                 {kSigned, statement},
                                 {kItem, copy},
                                 {kHash, hash},
                                 {QStringLiteral("ancestorBindingVersion"), 2},
                                 {QStringLiteral("ancestors"), prepared->ancestors}};
        co_await m_remote.sealPendingAhead(pending);
        co_return Ahead{std::move(*prepared), std::move(signRequest), statement, upcoming.generation};
    } catch (...) {
        co_return std::nullopt;
    }
}

namespace {

// The write's data is read back out of the signed token, so later decisions on revision and parent
// rest on what was really signed.
JsonObject pendingData(const JsonObject& pending)
{
    const JsonValue token = pending.value(kSigned)[kSigned];
    if (!token.isText())
        throw TypeError(QStringLiteral("The pending upload holds no signed token"));
    const JsonValue data = signedTokenPayload(token.toText()).value(kData);
    if (!data.isObject())
        throw TypeError(QStringLiteral("The pending upload's statement carries no data"));
    return data.toObject();
}

}  // namespace

// Sends the pending write and settles its outcome: acknowledged, turned into a conflict, renewed
// with a fresh signature, or blocked. Starting from 0, each renewal adds one, so tries 0, 1 and 2
// run and a third renewal fails. The pending entry stays stored when this throws.
QCoro::Task<> PersonalSync::uploadPending(int retries, bool revalidate)
{
    if (retries > 2)
        throw StateError(QStringLiteral("Server repeatedly rejected a fresh signed request; retry later."));
    std::optional<JsonObject> serverCopy;
    if (revalidate)
        serverCopy = co_await revalidatePendingUpload();
    // Revalidation may have removed the write or replaced it with a newly signed one, so the slot
    // is read only after it.
    if (!loadedState().value(kPending).isObject())
        co_return;
    JsonObject pending = loadedState().value(kPending).toObject();
    const QString id = pending.value(kId).toText();
    const JsonValue token = pending.value(kSigned)[kSigned];

    JsonObject candidate;
    // The server already holds this very write from an earlier attempt, so it is not posted again
    // and goes straight to the acknowledgment checks.
    if (serverCopy) {
        candidate = *serverCopy;
    } else {
        bool settle = false;
        std::optional<RemoteFailure> refusal;
        // QCoro tasks start running when they are called, so the next item's preparation is under
        // way before the POST below suspends.
        if (m_upcoming && m_checkpointing) {
            m_aheadId = m_upcoming->id;
            m_ahead = prepareUploadAhead(*std::exchange(m_upcoming, std::nullopt));
        }
        // The answer is validated once it comes: its signature check, the same for the served
        // copy as for this statement, runs beside the write instead of after it.
        std::optional<QCoro::Task<>> verifying;
        if (m_checkpointing && token.isText())
            verifying = verifyPendingAhead(token.toText());
        try {
            RequestOptions options;
            options.body = pending.value(kSigned);
            candidate = co_await request(QStringLiteral("POST"), QStringLiteral("/v1/resources"), std::move(options));
        } catch (const RemoteFailure& failure) {
            // A 409 or an expired action does not tell whether the write arrived, for instance if
            // an earlier answer was lost. Those are settled by reading the server's copy; other
            // failures leave with the write still pending.
            if (failure.status() != 409 && !actionLifetimeFailure(failure.code()))
                throw;
            refusal = failure;
            settle = true;
        }
        if (verifying)
            co_await std::move(*verifying);
        if (settle) {
            const bool lifetime = actionLifetimeFailure(refusal->code());
            const JsonValue baseRevision = pendingData(pending).value(QStringLiteral("baseRevision"));
            // The id may come from server data or a restored backup: one encoded path segment.
            std::optional<JsonObject> current;
            bool missing = false;
            try {
                const JsonObject answer =
                    co_await request(QStringLiteral("GET"), QStringLiteral("/v1/resources/") + pathSegment(id));
                current = objectOr(answer.value(kResource));
            } catch (const RemoteFailure& failure) {
                if (failure.status() != 404)
                    throw;
                missing = true;
            }
            if (missing) {
                // The server has no such item. An expired request simply needs a fresh signature,
                // while a 409 for an absent item is a refusal of the write itself and blocks it.
                if (lifetime) {
                    co_await renewPending(retries + 1);
                    co_return;
                }
                throw PersonalUploadBlocked(id, refusal->text());
            }
            // The server is still at the revision this write builds on, so the write did not land,
            // and only its signature has to be renewed.
            if (lifetime && current->value(kRevision) == baseRevision) {
                co_await renewPending(retries + 1);
                co_return;
            }
            // A different proof means the server's copy is not this write. With a base of 4, a 409
            // while the server is still at 4 blocks the item; a server at 6 has another write in
            // between, so its validated copy is kept as a conflict. An equal proof means the write
            // had landed after all and is treated as acknowledged.
            if (current->value(kProof) != token) {
                if (!lifetime && current->value(kRevision) == baseRevision)
                    throw PersonalUploadBlocked(id, refusal->text());
                std::optional<qint64> page = m_authorizationPage;
                const JsonObject serverItem = co_await validate(*current, page);
                m_remote.observe(*current);
                setStateEntry(kConflicts, id, JsonObject{{kResource, *current}, {kItem, serverItem}});
                loadedState().remove(kPending);
                co_await saveState(true);
                co_return;
            }
            candidate = *current;
        }
    }

    // The server may answer with an id and revision in place of the resource. That exact revision
    // is fetched, so a newer write by another device cannot be returned instead.
    if (candidate.contains(QStringLiteral("resourceReference"))) {
        const JsonValue reference = candidate.value(QStringLiteral("resourceReference"));
        if (!reference.isObject() || reference[kId] != JsonValue(id) || !reference[kRevision].isInteger()
            || reference[kRevision].toInteger() < 1)
            throw StateError(QStringLiteral("Invalid committed resource reference"));
        const JsonObject answer = co_await request(
            QStringLiteral("GET"), QStringLiteral("/v1/resources/") + pathSegment(id) + QStringLiteral("/revisions/")
                                       + QString::number(reference[kRevision].toInteger()));
        const JsonObject resource = objectOr(answer.value(kResource));
        if (resource.value(kId) != reference[kId] || resource.value(kRevision) != reference[kRevision])
            throw StateError(QStringLiteral("Committed resource reference mismatch"));
        candidate = resource;
    }
    // The item counts as uploaded only if the returned copy carries the token that was sent. This
    // holds for the posted, the referenced and the re-read copy alike.
    if (candidate.value(kProof) != token)
        throw StateError(QStringLiteral("Server did not acknowledge the signed pending write"));
    std::optional<qint64> page = m_authorizationPage;
    co_await validate(candidate, page);
    m_remote.observe(candidate);
    // The deletion mark goes only now that the server has confirmed the deletion. Clearing it
    // earlier would bring the item back if the write failed.
    if (candidate.value(kDeleted) == JsonValue(true))
        m_store.personalDeletions.erase(id);
    // The hash comes from the pending entry, so it describes the content that was sent. An edit
    // made during the upload has another fingerprint and is sent by the next pass.
    setStateEntry(kItems, id, JsonObject{{kRevision, candidate.value(kRevision)}, {kHash, pending.value(kHash)}, {kResource, candidate}});
    // The acknowledgment is written while the pending entry is still in the state, and the entry
    // is dropped afterwards. Outside checkpointing, one full save covers both changes.
    if (m_checkpointing)
        co_await m_remote.saveAcknowledgment(pending);
    loadedState().remove(kPending);
    if (!m_checkpointing)
        co_await saveState(true);
}

QCoro::Task<> PersonalSync::verifyPendingAhead(QString token)
{
    const auto keep = keepAlive();
    const JsonValue certificate = device().value(QStringLiteral("certificate"));
    if (m_personalVault)
        co_await m_personalVault->verifyAhead(std::move(token), certificate);
}

// Signs the same data again, where resourceWriteRequest() supplies a new operation id, and
// replaces only the signature. The upload then revalidates first, as the server may have moved on
// meanwhile.
QCoro::Task<> PersonalSync::renewPending(int retries)
{
    JsonObject pending = loadedState().value(kPending).toObject();
    JsonObject nativeRequest = resourceWriteRequest(*m_remote.origin(), device(), pendingData(pending));
    const JsonObject statement = co_await m_store.security().call(std::move(nativeRequest));
    ensureUnlocked();
    pending.insert(kSigned, statement);
    loadedState().insert(kPending, pending);
    co_await savePending();
    co_await uploadPending(retries, true);
}

// Returns the server's copy if it already holds this write. Otherwise it returns nullopt, and the
// caller goes by the pending slot, which may be unchanged, rebuilt with a new signature, or empty
// because the write gave way to the server's version or a conflict.
QCoro::Task<std::optional<JsonObject>> PersonalSync::revalidatePendingUpload()
{
    const JsonObject pending = loadedState().value(kPending).toObject();
    const QString id = pending.value(kId).toText();
    const JsonObject data = pendingData(pending);
    const JsonValue baseRevision = data.value(QStringLiteral("baseRevision"));
    const JsonValue token = pending.value(kSigned)[kSigned];
    co_await personalVault().loadResourceAuthority();
    personalVault().clearAuthorityCache();

    const JsonValue parentId = data.value(kParentId);
    if (parentId.isText()) {
        // The ancestors remembered so far are forgotten, so the parent chain is fetched again and
        // the checks below see its current keys and deletions.
        m_receivedAncestors.clear();
        const JsonObject answer =
            co_await request(QStringLiteral("GET"), QStringLiteral("/v1/resources/") + pathSegment(parentId.toText()));
        co_await receiveWithAncestors(objectOr(answer.value(kResource)), true, std::nullopt, {});
    }

    std::optional<JsonObject> serverCopy;
    try {
        const JsonObject answer = co_await request(QStringLiteral("GET"), QStringLiteral("/v1/resources/") + pathSegment(id));
        serverCopy = objectOr(answer.value(kResource));
    } catch (const RemoteFailure& failure) {
        // A missing item is expected only for a write that creates it, with base revision 0. For
        // any other base the server should hold the item, so the failure is passed on.
        if (failure.status() != 404 || baseRevision != JsonValue(0))
            throw;
    }
    if (serverCopy) {
        co_await validate(*serverCopy, std::nullopt);
        m_remote.observe(*serverCopy);
        // The proof is compared before the revision, since this write's own success also raises
        // it. With base 4 and a foreign proof, revision 5 is received as a change and the write is
        // dropped, 4 lets the write go on, and 3 is refused as a rollback.
        if (serverCopy->value(kProof) == token)
            co_return serverCopy;
        const qint64 revision = serverCopy->value(kRevision).integerOr(0);
        if (revision > baseRevision.integerOr(0)) {
            co_await receive(*serverCopy, false, std::nullopt);
            loadedState().remove(kPending);
            co_await saveState(true);
            co_return std::nullopt;
        }
        if (revision < baseRevision.integerOr(0))
            throw StateError(QStringLiteral("SECURITY: Saved upload revision was rolled back"));
    }

    const JsonObject known = remoteResources();
    if (parentId.isText()) {
        const JsonValue parent = known.value(parentId.toText());
        // The parent was deleted on the server while the write waited. The write moves into a
        // conflict along with the local content instead of being sent under a deleted group.
        if (parent.isObject() && parent[kDeleted] == JsonValue(true)) {
            const JsonValue local = localItems().value(id);
            std::optional<JsonObject> localItem;
            if (local.isObject())
                localItem = local.toObject();
            co_await holdDeletedParentConflict(id, parentId.toText(), localItem, serverCopy);
            co_return std::nullopt;
        }
        if (!parent.isObject())
            throw StateError(QStringLiteral("The saved upload parent is unavailable; its signed upload is retained."));
    }

    const JsonObject descriptor{{kId, id},
                                {QStringLiteral("scopeId"), data.value(QStringLiteral("scopeId"))},
                                {kParentId, parentId},
                                {QStringLiteral("restricted"), data.value(QStringLiteral("restricted")) == JsonValue(true)}};
    const JsonObject bindings = personalVault().parentEpochBindings(known, descriptor);
    // The parents' bindings are computed again and compared with those saved at signing time, in
    // canonical text so that key order does not matter. An entry without binding version 2 always
    // counts as changed.
    const JsonValue saved = pending.value(QStringLiteral("ancestors"));
    const bool ancestorsChanged = pending.value(QStringLiteral("ancestorBindingVersion")) != JsonValue(2)
        || RemoteState::canonicalText(bindings) != RemoteState::canonicalText(saved.isObject() ? saved : JsonValue(JsonObject()));
    const JsonObject base = personalVault().authorityBase();
    const JsonValue signedRevision = data.value(QStringLiteral("authorityRevision"));
    const bool authorityChanged = signedRevision != base.value(QStringLiteral("authorityRevision"));
    if (!ancestorsChanged && !authorityChanged)
        co_return std::nullopt;

    // Rebuilding is allowed only on an authority at least as new as the signed one. With 7 signed,
    // a current 7 or 9 rebuilds and 6 throws, so a write cannot be moved back to older keys. A
    // missing current revision counts as -1 and also throws.
    if (signedRevision.isInteger() && base.value(QStringLiteral("authorityRevision")).integerOr(-1) >= signedRevision.toInteger()) {
        const bool deleted = data.value(kDeleted) == JsonValue(true);
        const JsonValue local = localItems().value(id);
        JsonObject item;
        // The current local content is preferred, so an edit made since the write was queued goes
        // along. Otherwise the server's validated copy is used, for example when the item is no
        // longer held here.
        if (local.isObject()) {
            item = local.toObject();
        } else if (serverCopy) {
            item = co_await validate(*serverCopy, std::nullopt);
        } else {
            throw StateError(QStringLiteral("The local content for this saved upload is unavailable."));
        }
        std::optional<JsonObject> stored;
        if (serverCopy)
            stored = JsonObject{{kRevision, serverCopy->value(kRevision)}, {kResource, *serverCopy}};
        std::optional<QString> print;
        if (!deleted)
            print = fingerprint(item);
        // This overwrites the pending slot with the rebuilt write, and uploadPending() then reads
        // and sends the new one.
        co_await queue(item, stored, print, deleted);
        co_return std::nullopt;
    }
    throw StateError(QStringLiteral("A saved upload uses older parent keys. Refresh authenticated authority before "
                                    "rebuilding it; the signed upload is retained."));
}

// The reason is noted per id for the status line. The pending slot is emptied only if it holds
// this item, so the next upload can use it without losing another item's write.
QCoro::Task<> PersonalSync::blockItem(PersonalUploadBlocked blocked)
{
    JsonObject& document = loadedState();
    JsonObject list = objectOr(document.value(kBlocked));
    list.insert(blocked.id(), blocked.message());
    document.insert(kBlocked, std::move(list));
    if (document.value(kPending)[kId] == JsonValue(blocked.id()))
        document.remove(kPending);
    co_await saveState(true);
}

// ---------------------------------------------------------------------------------------------
// Deleted parents

std::optional<QString> PersonalSync::deletedParentOf(const JsonObject& item) const
{
    // Climbs from the item to its nearest deleted ancestor, not just the direct parent. The item's
    // own id is counted first, so at most 63 ancestors are followed; beyond that, or on a repeated
    // id, it throws the cycle error.
    QSet<QString> visited{item.value(kValue)[kId].textOr()};
    JsonValue current = parentOf(item);
    while (current.isText()) {
        const QString id = current.toText();
        if (visited.contains(id) || visited.size() + 1 > 64)
            throw StateError(kCycle);
        visited.insert(id);
        const JsonObject resource = knownResource(id);
        if (resource.value(kDeleted) == JsonValue(true))
            return id;
        const auto group = std::find_if(m_store.groups.cbegin(), m_store.groups.cend(), [&id](const VaultGroup& g) {
            return g.server == QLatin1String("local") && g.id == id;
        });
        // A local group's own parent is followed ahead of the server's, so a group moved here but
        // not yet uploaded is judged by its new place.
        if (group != m_store.groups.cend() && group->parent)
            current = *group->parent;
        else
            current = resource.value(kParentId);
    }
    return std::nullopt;
}

QCoro::Task<> PersonalSync::holdDeletedParentConflict(QString id, QString parentId, std::optional<JsonObject> localItem,
                                                      std::optional<JsonObject> resource)
{
    JsonObject& document = loadedState();
    const qint64 generation = m_generation;
    const JsonValue pendingValue = document.value(kPending);
    const bool ownPending = pendingValue[kId] == JsonValue(id);
    const JsonValue earlierConflict = stateMap(kConflicts).value(id);
    // The user has deleted the item, so there is no content left to rescue. The conflict and the
    // item's own pending write are dropped, and the deletion mark remains for the remote-only
    // phase.
    if (m_store.personalDeletions.count(id)) {
        setStateEntry(kConflicts, id, std::nullopt);
        if (ownPending)
            document.remove(kPending);
        co_await saveState(true);
        co_return;
    }
    // When the caller has no local content, what was about to be uploaded is the last copy
    // available and is kept in the conflict.
    if (!localItem && ownPending)
        localItem = pendingValue[kItem].toObject();
    JsonValue served;
    if (resource)
        served = deepCopy(*resource);
    else if (stateMap(kItems).value(id)[kResource].isObject())
        served = deepCopy(stateMap(kItems).value(id)[kResource].toObject());
    JsonObject conflict{{QStringLiteral("reason"), QStringLiteral("parent_deleted")},
                        {kParentId, parentId},
                        {QStringLiteral("localItem"), localItem ? JsonValue(deepCopy(*localItem)) : JsonValue()},
                        {kResource, served}};
    // The signed write moves into the conflict instead of being lost when the pending slot is
    // cleared below.
    if (ownPending)
        conflict.insert(kPending, deepCopy(pendingValue.toObject()));
    setStateEntry(kConflicts, id, std::move(conflict));
    if (ownPending)
        document.remove(kPending);
    // The state's address serves as its identity for the handler below, which must know whether
    // the same document is still loaded.
    const JsonObject* noted = &document;
    try {
        co_await saveState(true);
    } catch (...) {
        // A failed save would leave memory ahead of the disk, so the earlier conflict and pending
        // write are put back. This is done only if the same state is loaded and the generation is
        // unchanged, since a state reloaded meanwhile must not receive old entries.
        if (m_remote.state() && &*m_remote.state() == noted && m_generation == generation) {
            setStateEntry(kConflicts, id, earlierConflict.isNull() ? std::nullopt : std::optional<JsonValue>(earlierConflict));
            if (ownPending)
                loadedState().insert(kPending, pendingValue);
        }
        throw;
    }
}

}  // namespace quorvane
