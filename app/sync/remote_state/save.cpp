// Saving the remote state document and its checkpoint rows, and the questions asked of the
// stored documents before personal sync moves to another server.
#include "app/sync/remote_state.h"

#include "app/core/local_database.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/sync/remote_state/parts.h"
#include "base/errors.h"

#include <QCryptographicHash>

#include <algorithm>
#include <deque>

namespace quorvane {

namespace {

const QString kItems = QStringLiteral("items");
const QString kObserved = QStringLiteral("observed");
const QString kResource = QStringLiteral("resource");
const QString kRevision = QStringLiteral("revision");

// Uploads a checkpoint may leave to their acknowledgment rows: at least one run of checkpoints,
// and otherwise half the items, so the seals of a long run of new items double in size from one
// to the next and their total stays about twice the final document (a quarter made it four
// times, each of them sealing, digesting and writing nearly every part row again).
constexpr qsizetype kAcknowledgmentsBeforeSeal = 25;
constexpr qsizetype kItemsPerAcknowledgmentBeforeSeal = 2;
// Part rows handed to the security worker before the first of them is taken back.
constexpr size_t kSealsAhead = 16;

// Adds to `changed` the ids whose entry in `now` differs from the one in `before` or is gone.
void collectChanged(const JsonObject& now, const JsonValue& before, QSet<QString>& changed)
{
    const JsonObject empty;
    const JsonObject& earlier = before.isObject() ? before.toObject() : empty;
    for (const auto& [id, value] : now) {
        const JsonValue* sealed = earlier.find(id);
        if (!sealed || *sealed != value)
            changed.insert(id);
    }
    for (const auto& [id, value] : earlier) {
        if (!now.contains(id))
            changed.insert(id);
    }
}

// Sets the connection's synchronous level back to `level` ("0" to "3", as PRAGMA synchronous
// reads it; FULL when it could not be read).
void restoreSynchronous(LocalDatabase& db, const QString& level)
{
    static const char* const levels[] = {"PRAGMA synchronous=OFF", "PRAGMA synchronous=NORMAL",
                                         "PRAGMA synchronous=FULL", "PRAGMA synchronous=EXTRA"};
    bool numeric = false;
    const int value = level.toInt(&numeric);
    db.execute(numeric && value >= 0 && value <= 3 ? levels[value] : levels[2]);
}

}  // namespace

void RemoteState::ensureSavingSession(qint64 generation, const QString& key) const
{
    ensureUnlocked();
    if (m_connection.generation() != generation || storageKey() != key)
        throw StateError(QStringLiteral("Connection locked during save"));
}

JsonObject RemoteState::pendingCheckpointRows(const QString& storageKey) const
{
    JsonObject rows;
    LocalDatabase& db = database();
    const QString pendingKey = QStringLiteral("pending/") + storageKey;
    if (const std::optional<QString> payload = db.queryText("SELECT payload FROM remote_states WHERE origin=?", {pendingKey}))
        rows.insert(pendingKey, *payload);
    const QString ackPrefix = QStringLiteral("ack/") + storageKey + QLatin1Char('/');
    for (const QStringList& row : remote_parts::rowsUnder(db, ackPrefix))
        rows.insert(row.value(0), row.value(1));
    return rows;
}

QCoro::Task<QString> RemoteState::seal(QString context, JsonValue content)
{
    JsonObject request{{QStringLiteral("op"), QStringLiteral("seal")},
                       {QStringLiteral("context"), context},
                       {QStringLiteral("plaintext"), strictJsonEncode(content)}};
    const JsonObject sealed = co_await m_store.security().call(std::move(request));
    co_return jsonEncode(sealed);
}

QString RemoteState::partOf(const QString& id)
{
    // 1,024 buckets: a few items each at 10,000, so a page of changes reseals a few dozen of them.
    const QByteArray digest = QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256);
    const int bucket = ((static_cast<unsigned char>(digest[0]) << 8) | static_cast<unsigned char>(digest[1])) & 0x3ff;
    return QStringLiteral("%1").arg(bucket, 3, 16, QLatin1Char('0'));
}

QCoro::Task<> RemoteState::saveState(bool cache)
{
    ensureUnlocked();
    // One save at a time: each one seals only what changed since the one before it, so it starts
    // from what that one wrote.
    const std::optional<Completion<>> previous = m_saveTail;
    const Completion<> tail;
    m_saveTail = tail;
    std::exception_ptr failure;
    if (previous)
        co_await *previous;  // completes on success and on failure alike
    try {
        co_await saveSerially(cache);
    } catch (...) {
        failure = std::current_exception();
    }
    Completion<> finished = tail;
    finished.complete();
    if (m_saveTail && *m_saveTail == tail)
        m_saveTail.reset();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> RemoteState::saveSerially(bool cache)
{
    using namespace remote_parts;
    ensureUnlocked();
    const qint64 generation = m_connection.generation();
    const QString key = storageKey();
    // Read before sealing: a checkpoint written while the seal runs is newer than this document
    // and must survive it (the deletes below match on the payload read here).
    const JsonObject retire = pendingCheckpointRows(key);
    if (!m_state)
        throw StateError(QStringLiteral("Connection is not loaded"));
    JsonObject document = *m_state;
    if (organizationControl())
        document.remove(QStringLiteral("session"));
    LocalDatabase& db = database();
    // Nothing changed since the last save (an idle pass saves after every page and at its end):
    // sealing the whole document again would only rewrite the same content. The row is checked
    // too, so a row that was replaced or removed meanwhile is written again.
    const bool known = m_saved && m_savedKey == key;
    if (retire.isEmpty() && known && document == *m_saved
        && db.queryText("SELECT payload FROM remote_states WHERE origin=?", {key}) == m_savedEnvelope) {
        if (cache)
            co_await m_store.persist();
        co_return;
    }

    const JsonValue items = document.value(kItems);
    const JsonValue observed = document.value(kObserved);
    // The personal document in parts; a control connection's (no items) and a document whose
    // maps are not maps, whole.
    const bool split = !organizationControl() && (items.isNull() || items.isObject())
        && (observed.isNull() || observed.isObject());
    // Part row key -> payload to write, or null to remove.
    JsonObject partRows;
    std::optional<StoredParts> parts;
    JsonObject stored = document;
    if (split) {
        const JsonObject empty;
        const JsonObject& itemMap = items.isObject() ? items.toObject() : empty;
        const JsonObject& observedMap = observed.isObject() ? observed.toObject() : empty;
        // The ids whose entries differ from the last save; every id when nothing is known of
        // the stored parts (the first save of a session, or one after the whole form).
        QSet<QString> changedIds;
        QSet<QString> changedBuckets;
        const bool incremental = known && m_savedParts;
        parts = incremental ? *m_savedParts : StoredParts{};
        if (incremental) {
            if (items != m_saved->value(kItems))
                collectChanged(itemMap, m_saved->value(kItems), changedIds);
            if (observed != m_saved->value(kObserved))
                collectChanged(observedMap, m_saved->value(kObserved), changedIds);
        } else {
            collectChanged(itemMap, JsonValue(), changedIds);
            collectChanged(observedMap, JsonValue(), changedIds);
            // Part rows a save of another session left behind are rewritten or removed.
            const QString prefix = rowPrefix(key);
            for (const QStringList& row :
                 db.query("SELECT origin FROM remote_states WHERE substr(origin, 1, length(?1)) = ?1", {prefix}))
                changedBuckets.insert(row.value(0).mid(prefix.size()));
        }
        for (const QString& id : std::as_const(changedIds)) {
            const QString bucket = partOf(id);
            parts->members[bucket].insert(id);
            changedBuckets.insert(bucket);
        }
        QStringList buckets(changedBuckets.cbegin(), changedBuckets.cend());
        std::sort(buckets.begin(), buckets.end());
        // The part rows to seal: bucket and its ids in order; a bucket left empty goes at once.
        std::vector<std::pair<QString, QStringList>> toSeal;
        for (const QString& bucket : std::as_const(buckets)) {
            QStringList ids;
            for (const QString& id : parts->members.value(bucket)) {
                if (itemMap.contains(id) || observedMap.contains(id))
                    ids.append(id);
            }
            std::sort(ids.begin(), ids.end());
            if (ids.isEmpty()) {
                parts->members.remove(bucket);
                parts->digests.remove(bucket);
                partRows.insert(rowKey(key, bucket), JsonValue());
                continue;
            }
            toSeal.emplace_back(bucket, std::move(ids));
        }
        auto startSeal = [&](const std::pair<QString, QStringList>& part) {
            JsonObject partItems;
            JsonObject partObserved;
            for (const QString& id : part.second) {
                if (const JsonValue* item = itemMap.find(id))
                    partItems.insert(id, *item);
                if (const JsonValue* sighting = observedMap.find(id))
                    partObserved.insert(id, *sighting);
            }
            JsonObject content{{kVersion, 1}, {kItems, std::move(partItems)}, {kObserved, std::move(partObserved)}};
            return seal(QStringLiteral("remote-") + rowKey(key, part.first), std::move(content));
        };
        // Handed to the worker a window ahead: it seals one part after another instead of
        // waiting for this thread between them (a save after a long run of uploads reseals
        // hundreds), while only a window's plaintexts are held at once. Taken in order.
        std::deque<QCoro::Task<QString>> sealing;
        size_t started = 0;
        for (size_t index = 0; index < toSeal.size(); ++index) {
            for (; started < toSeal.size() && started < index + kSealsAhead; ++started)
                sealing.push_back(startSeal(toSeal[started]));
            QCoro::Task<QString> next = std::move(sealing.front());
            sealing.pop_front();
            const QString payload = co_await std::move(next);
            ensureSavingSession(generation, key);
            const QString& bucket = toSeal[index].first;
            const QStringList& ids = toSeal[index].second;
            parts->members.insert(bucket, QSet<QString>(ids.cbegin(), ids.cend()));
            parts->digests.insert(bucket, payloadDigest(payload));
            partRows.insert(rowKey(key, bucket), payload);
        }
        JsonObject digests;
        for (auto digest = parts->digests.cbegin(); digest != parts->digests.cend(); ++digest)
            digests.insert(digest.key(), digest.value());
        stored.remove(kItems);
        stored.remove(kObserved);
        stored.insert(kParts, JsonObject{{kVersion, 1},
                                         {kItemCount, static_cast<qint64>(itemMap.size())},
                                         {kHasObserved, observed.isObject()},
                                         {kRows, std::move(digests)}});
    } else if (!organizationControl()) {
        // Stored whole: no part row may outlive the form it belonged to.
        for (const QStringList& row : db.query("SELECT origin FROM remote_states WHERE substr(origin, 1, length(?1)) = ?1",
                                               {rowPrefix(key)}))
            partRows.insert(row.value(0), JsonValue());
    }

    m_saved.reset();
    const QHash<QString, Acknowledged> folded = m_acknowledged;
    const QString envelope = co_await seal(QStringLiteral("remote-state/") + key, std::move(stored));
    ensureSavingSession(generation, key);

    if (cache) {
        PersistOptions options;
        options.syncOrigin = key;
        options.syncEnvelope = envelope;
        options.syncRows = std::move(partRows);
        options.retireRemoteStates = retire;
        co_await m_store.persist(std::move(options));
    } else {
        LocalDatabase& db = database();
        ImmediateTransaction transaction(db);
        db.execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {key, envelope});
        for (const JsonObject::Entry& row : partRows) {
            if (row.second.isNull())
                db.execute("DELETE FROM remote_states WHERE origin=?", {row.first});
            else
                db.execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {row.first, row.second.toText()});
        }
        for (const auto& [rowKey, payload] : retire)
            db.execute("DELETE FROM remote_states WHERE origin=? AND payload=?", {rowKey, payload.toText()});
        transaction.commit();
    }
    // Only a save of this session counts: a lock meanwhile has dropped the document.
    if (m_connection.generation() == generation && m_origin && storageKey() == key) {
        m_saved = std::move(document);
        m_savedKey = key;
        m_savedEnvelope = envelope;
        m_savedParts = std::move(parts);
        // The sealed document holds these uploads now; a row written again meanwhile survived
        // the save, and forgetting it here only makes the next checkpoint seal.
        for (auto entry = folded.cbegin(); entry != folded.cend(); ++entry) {
            if (m_acknowledged.value(entry.key()).item == entry.value().item)
                m_acknowledged.remove(entry.key());
        }
    }
}

bool RemoteState::onlyAcknowledgedChanges(const JsonObject& document) const
{
    const JsonObject& saved = *m_saved;
    for (const auto& [key, value] : document) {
        if (key != kItems && key != kObserved && saved.value(key) != value)
            return false;
    }
    for (const auto& [key, value] : saved) {
        if (key != kItems && key != kObserved && !document.contains(key))
            return false;
    }
    const JsonValue items = document.value(kItems);
    const JsonValue savedItems = saved.value(kItems);
    const JsonValue observed = document.value(kObserved);
    const JsonValue savedObserved = saved.value(kObserved);
    if (!items.isObject() || !savedItems.isObject() || (!observed.isNull() && !observed.isObject())
        || (!savedObserved.isNull() && !savedObserved.isObject()))
        return items == savedItems && observed == savedObserved;
    // Every acknowledged item as its row holds it, observed as the replay of that row observes it.
    for (auto entry = m_acknowledged.cbegin(); entry != m_acknowledged.cend(); ++entry) {
        const JsonValue* current = items.toObject().find(entry.key());
        if (!current || *current != entry->item || !observed.isObject())
            return false;
        const JsonValue* seen = observed.toObject().find(entry.key());
        if (!seen || *seen != entry->sighting)
            return false;
    }
    // Every other entry as sealed, none gone.
    auto sameBesidesAcknowledged = [this](const JsonValue& now, const JsonValue& before) {
        const JsonObject empty;
        const JsonObject& current = now.isObject() ? now.toObject() : empty;
        const JsonObject& earlier = before.isObject() ? before.toObject() : empty;
        // An entry changes in place and a new one goes last, so the sealed entries usually lead
        // the current ones key for key: then each is compared at its place, with no look-up by
        // id (a checkpoint of a long upload would otherwise look up the whole vault), and every
        // entry after them is new.
        const std::vector<JsonObject::Entry>& currentEntries = current.entries();
        const std::vector<JsonObject::Entry>& earlierEntries = earlier.entries();
        if (earlierEntries.size() <= currentEntries.size()) {
            size_t index = 0;
            for (; index < earlierEntries.size(); ++index) {
                const JsonObject::Entry& entry = currentEntries[index];
                if (entry.first != earlierEntries[index].first)
                    break;
                if (entry.second != earlierEntries[index].second && !m_acknowledged.contains(entry.first))
                    return false;
            }
            if (index == earlierEntries.size()) {
                for (; index < currentEntries.size(); ++index) {
                    if (!m_acknowledged.contains(currentEntries[index].first))
                        return false;
                }
                return true;
            }
        }
        for (const auto& [id, value] : current) {
            if (m_acknowledged.contains(id))
                continue;
            const JsonValue* sealed = earlier.find(id);
            if (!sealed || *sealed != value)
                return false;
        }
        for (const auto& [id, value] : earlier) {
            if (!current.contains(id))
                return false;
        }
        return true;
    };
    return sameBesidesAcknowledged(items, savedItems) && sameBesidesAcknowledged(observed, savedObserved);
}

QCoro::Task<> RemoteState::saveProgress()
{
    ensureUnlocked();
    if (!m_state)
        throw StateError(QStringLiteral("Connection is not loaded"));
    const QString key = storageKey();
    // Read in place: value() hands back a temporary, and its object would be copied whole.
    const JsonValue* itemMap = std::as_const(*m_state).find(kItems);
    const qsizetype items = itemMap && itemMap->isObject() ? itemMap->toObject().size() : 0;
    const qsizetype allowed = std::max(kAcknowledgmentsBeforeSeal, items / kItemsPerAcknowledgmentBeforeSeal);
    if (!organizationControl() && m_saved && m_savedKey == key && m_acknowledged.size() < allowed
        && onlyAcknowledgedChanges(*m_state)
        && database().queryText("SELECT payload FROM remote_states WHERE origin=?", {key}) == m_savedEnvelope) {
        co_await m_store.persist();
        co_return;
    }
    co_await saveState(true);
}

QCoro::Task<> RemoteState::saveCheckpoint(QString rowKey, QString context, JsonValue content,
                                          std::optional<QString> sealed)
{
    const qint64 generation = m_connection.generation();
    const QString key = storageKey();
    QString envelope;
    if (sealed)
        envelope = std::move(*sealed);
    else
        envelope = co_await seal(std::move(context), std::move(content));
    ensureUnlocked();
    if (m_connection.generation() != generation || storageKey() != key)
        throw StateError(QStringLiteral("Connection locked"));
    // A checkpoint row is written without waiting for the disk: the statement has handed it to
    // the write-ahead log when it returns, so a crash of the program keeps it, and the next save
    // with the vault (at the latest 25 uploads on) waits for the log and everything before it. A
    // power cut before that drops only the newest rows, in order, and the server's change feed
    // brings their uploads back. Waiting for the disk here cost more than sealing the row.
    LocalDatabase& db = database();
    const QString level = db.queryText("PRAGMA synchronous").value_or(QString());
    db.execute("PRAGMA synchronous=NORMAL");
    std::exception_ptr failure;
    try {
        db.execute("INSERT OR REPLACE INTO remote_states VALUES (?,?)", {rowKey, envelope});
    } catch (...) {
        failure = std::current_exception();
    }
    // Every other statement of the program keeps the level the connection had.
    restoreSynchronous(db, level);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> RemoteState::savePendingCheckpoint()
{
    ensureUnlocked();
    const QString key = storageKey();
    if (!m_state)
        throw StateError(QStringLiteral("Connection is not loaded"));
    const JsonValue pending = m_state->value(QStringLiteral("pending"));
    std::optional<QString> sealed;
    if (m_sealedPending && m_sealedPending->generation == m_connection.generation() && m_sealedPending->key == key
        && m_sealedPending->content == pending)
        sealed = m_sealedPending->envelope;
    m_sealedPending.reset();
    co_await saveCheckpoint(QStringLiteral("pending/") + key, QStringLiteral("remote-pending/") + key, pending,
                            std::move(sealed));
}

QCoro::Task<> RemoteState::sealPendingAhead(JsonValue pending)
{
    ensureUnlocked();
    const qint64 generation = m_connection.generation();
    const QString key = storageKey();
    const QString envelope = co_await seal(QStringLiteral("remote-pending/") + key, pending);
    if (m_connection.generation() == generation && m_origin && storageKey() == key)
        m_sealedPending = SealedPending{std::move(pending), envelope, generation, key};
}

QCoro::Task<> RemoteState::saveAcknowledgment(JsonObject pending)
{
    ensureUnlocked();
    if (!m_state)
        throw StateError(QStringLiteral("Connection is not loaded"));
    const QString id = pending.value(QStringLiteral("id")).toText();
    const QString rowKey = QStringLiteral("ack/") + storageKey() + QLatin1Char('/') + id;
    const JsonValue items = m_state->value(QStringLiteral("items"));
    const JsonObject acknowledgment{
        {QStringLiteral("version"), 1},
        {QStringLiteral("proof"), pending.value(QStringLiteral("signed"))[QStringLiteral("signed")]},
        {QStringLiteral("item"), items.isObject() ? items.toObject().value(id) : JsonValue()}};
    co_await saveCheckpoint(rowKey, QStringLiteral("remote-") + rowKey, acknowledgment);
    m_acknowledged.insert(id, acknowledged(acknowledgment.value(QStringLiteral("item"))));
}

RemoteState::Acknowledged RemoteState::acknowledged(const JsonValue& item) const
{
    const JsonObject resource = item[kResource].isObject() ? item[kResource].toObject() : JsonObject();
    return Acknowledged{item, JsonObject{{kRevision, resource.value(kRevision)},
                                         {QStringLiteral("fingerprint"), knownRevisionFingerprint(resource)}}};
}

QCoro::Task<QSet<QString>> RemoteState::syncedOrigins() const
{
    QSet<QString> origins;
    LocalDatabase* db = m_store.database();
    if (!m_store.unlocked() || m_store.sampleMode() || !db)
        co_return origins;
    const QList<QStringList> rows =
        db->query("SELECT origin, payload FROM remote_states WHERE origin LIKE ?1", {QStringLiteral("https://%")});
    for (const QStringList& row : rows) {
        const QString key = row.value(0);
        // A document that cannot be read may hold items: it counts as synced.
        bool synced = true;
        try {
            JsonObject request{{QStringLiteral("op"), QStringLiteral("open")},
                               {QStringLiteral("context"), QStringLiteral("remote-state/") + key},
                               {QStringLiteral("envelope"), strictJsonDecode(row.value(1))}};
            const JsonObject reply = co_await m_store.security().call(std::move(request));
            const JsonValue document = storedJsonDecode(reply.value(QStringLiteral("plaintext")).toText());
            const JsonValue items = document[QStringLiteral("items")];
            const JsonValue itemCount = document[remote_parts::kParts][remote_parts::kItemCount];
            if (document.isObject() && document.toObject().contains(remote_parts::kParts))
                synced = !itemCount.isInteger() || itemCount.toInteger() > 0;
            else if (!document.isObject() || items.isNull())
                synced = false;
            else if (items.isObject())
                synced = !items.toObject().isEmpty();
        } catch (...) {
        }
        if (synced)
            origins.insert(key);
    }
    co_return origins;
}

QCoro::Task<bool> RemoteState::migrationBlocked(QString newOrigin) const
{
    const QSet<QString> synced = co_await syncedOrigins();
    for (const QString& origin : synced) {
        if (origin != newOrigin)
            co_return true;
    }
    if (m_state) {
        const JsonValue items = m_state->value(QStringLiteral("items"));
        if (items.isObject() && !items.toObject().isEmpty())
            co_return m_origin != newOrigin;
    }
    co_return false;
}

}  // namespace quorvane
