// Loading the remote state document: the document row, then the write acknowledgments and the
// pending upload that a crash or a lock left behind since the last save.
#include "app/sync/remote_state.h"

#include "app/core/local_database.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/sync/remote_state/parts.h"
#include "base/errors.h"

#include <algorithm>

namespace quorvane {

namespace {

// Rebuilds the in-memory sync document of the configured server from sealed rows of the
// remote_states table. load() picks the origin and handles failure; loadRows() opens the document
// row, has loadParts() fill in the maps of a document stored in parts, then replays the
// acknowledgments and restores the pending upload. Rows are opened by openRow(), which waits for
// the security worker and afterwards checks that the session and origin are still the same.
// m_state and the m_saved members are shared with the save, which compares the two to decide what
// to write. A failed load resets them together, unless a lock or another load took over.
const QString kItems = QStringLiteral("items");
const QString kConflicts = QStringLiteral("conflicts");
const QString kObserved = QStringLiteral("observed");
const QString kPending = QStringLiteral("pending");
const QString kResource = QStringLiteral("resource");
const QString kRevision = QStringLiteral("revision");
const QString kProof = QStringLiteral("proof");
const QString kSigned = QStringLiteral("signed");

// It has no session member, so connected() stays false until a sign-in adds one.
JsonObject newDocument()
{
    return JsonObject{{kItems, JsonObject()}, {QStringLiteral("cursor"), 0}, {kConflicts, JsonObject()}};
}

[[noreturn]] void invalidState()
{
    throw StateError(QStringLiteral("Invalid local sync state"));
}

[[noreturn]] void invalidAcknowledgment()
{
    throw StateError(QStringLiteral("Invalid local write acknowledgment"));
}

// document[map][id] when both are maps, else null.
JsonValue entryOf(const JsonObject& document, const QString& map, const QString& id)
{
    const JsonValue entries = document.value(map);
    return entries.isObject() ? entries.toObject().value(id) : JsonValue();
}

}  // namespace

RemoteState::RemoteState(VaultStore& store, std::optional<QString> serverOrigin, RemoteStateConnection& connection)
    : m_store(store), m_serverOrigin(std::move(serverOrigin)), m_connection(connection)
{
}

bool RemoteState::connected() const
{
    return m_state && !m_state->value(QStringLiteral("session")).isNull();
}

// The prefix lets a personal and an organization document of one origin stand in separate rows. It
// also keeps the organization row out of syncedOrigins(), whose query matches keys that begin with
// the https scheme.
QString RemoteState::storageKey() const
{
    if (!m_origin)
        throw StateError(QStringLiteral("Connection is not loaded"));
    return organizationControl() ? QStringLiteral("control/") + *m_origin : *m_origin;
}

QString RemoteState::configuredOrigin() const
{
    // An origin handed to the constructor wins over the vault's own hosting setting. An empty
    // result means that there is no server to sync with.
    if (m_serverOrigin)
        return parsedOrigin(*m_serverOrigin);
    const PersonalHosting& hosting = m_store.personalHosting;
    if (hosting.mode != QLatin1String("self_hosted") || hosting.url.isEmpty())
        return {};
    return parsedOrigin(hosting.url);
}

QString RemoteState::parsedOrigin(const QString& address) const
{
    // Asked before and after every wait of a pass: the origin of the very same address is
    // remembered instead of parsed again. A failure is not remembered; it is met every time.
    if (!m_parsedOrigin || m_parsedOrigin->first != address)
        m_parsedOrigin = std::make_pair(address, parseServerOrigin(address));
    return m_parsedOrigin->second;
}

// Run again after waits, because a lock or a change of the hosting setting can happen while a
// coroutine is suspended.
void RemoteState::ensureUnlocked() const
{
    if (!m_store.unlocked() || m_store.sampleMode())
        throw StateError(QStringLiteral("Unlock a real identity first"));
    // An unset m_origin differs from any string, so a call before load() or after reset() throws
    // here too.
    if (m_origin != configuredOrigin())
        throw StateError(QStringLiteral("Personal server changed during synchronization"));
}

// Drops the document together with what was derived from it; a leftover m_saved would let a later
// save compare against a document that is no longer held. m_savedKey and m_savedEnvelope may stay,
// since they are read only while m_saved is set.
void RemoteState::reset()
{
    m_state.reset();
    m_origin.reset();
    m_saved.reset();
    m_savedParts.reset();
    m_acknowledged.clear();
    m_revisionPrints.clear();
}

// Call it again after a wait instead of keeping the reference, which dangles once reset() has run.
JsonObject& RemoteState::loadedState()
{
    // Another load of the same origin that failed meanwhile has dropped the document.
    if (!m_state)
        throw StateError(QStringLiteral("Connection locked during load"));
    return *m_state;
}

LocalDatabase& RemoteState::database() const
{
    LocalDatabase* database = m_store.database();
    if (!database)
        throw StateError(QStringLiteral("Unlock a real identity first"));
    return *database;
}

QCoro::Task<> RemoteState::load()
{
    // Taken before the first wait, so that each later step can tell whether it still belongs to
    // the session that started it.
    const qint64 generation = m_connection.generation();
    if (!m_store.unlocked() || m_store.sampleMode())
        co_return;
    const QString target = configuredOrigin();
    if (target.isEmpty()) {
        m_connection.setStatus(m_store.personalHosting.mode == QLatin1String("local")
                                   ? QStringLiteral("Local only")
                                   : QStringLiteral("Hosted endpoint not configured"));
        co_return;
    }
    // Both tests are needed: m_origin is set before the rows are read, so a matching origin alone
    // does not mean that a document is there.
    if (m_origin == target && m_state)
        co_return;
    // Must precede loadRows(): storageKey() builds the row keys from m_origin, and
    // ensureUnlocked() compares it with the configured origin.
    m_origin = target;
    m_saved.reset();
    m_savedParts.reset();
    m_acknowledged.clear();
    try {
        co_await loadRows(generation, storageKey());
    } catch (const std::exception& failure) {
        // Start again from the database next time, unless a lock or another load has taken over;
        // the status line then tells why nothing is ready, rather than an earlier step's text.
        if (m_connection.generation() == generation && m_origin == target) {
            reset();
            QString sentence = errorText(failure);
            // A RemoteFailure keeps its own text; other failures lose a leading "Bad state: " (11
            // characters) and get the validation prefix.
            if (!dynamic_cast<const RemoteFailure*>(&failure)) {
                if (sentence.startsWith(QLatin1String("Bad state: ")))
                    sentence.remove(0, 11);
                sentence.prepend(QStringLiteral("Security or data validation failure — sync stopped: "));
            }
            m_connection.setStatus(sentence);
        }
        // Rethrown even when the status was left alone, so the caller never goes on as if the load
        // had succeeded.
        throw;
    }
}

// The context must be the one the row was sealed under: a part row "part/K/03f" is opened with
// "remote-part/K/03f". The strings are taken by value because they have to outlive the suspension.
QCoro::Task<QString> RemoteState::openRow(QString payload, QString context, qint64 generation)
{
    JsonObject request{{QStringLiteral("op"), QStringLiteral("open")},
                       {QStringLiteral("context"), context},
                       {QStringLiteral("envelope"), strictJsonDecode(payload)}};
    const JsonObject reply = co_await m_store.security().call(std::move(request));
    ensureUnlocked();
    // ensureUnlocked() sees only the present moment; the generation also tells apart a session
    // that ended and was followed by another during the wait.
    if (m_connection.generation() != generation)
        throw StateError(QStringLiteral("Connection locked during load"));
    co_return reply.value(QStringLiteral("plaintext")).toText();
}

QCoro::Task<> RemoteState::loadRows(qint64 generation, QString key)
{
    LocalDatabase& db = database();
    if (const std::optional<QString> payload = db.queryText("SELECT payload FROM remote_states WHERE origin=?", {key})) {
        const QString plaintext = co_await openRow(*payload, QStringLiteral("remote-state/") + key, generation);
        JsonObject document = storedJsonDecode(plaintext).toObject();
        // An organization server needs a new sign-in after every lock or restart.
        if (organizationControl())
            document.remove(QStringLiteral("session"));
        // A document stored whole skips this and leaves m_saved unset, so the next save writes it
        // out in full.
        if (!organizationControl() && document.contains(remote_parts::kParts)) {
            co_await loadParts(document, key, generation);
            // As stored: a save that changes nothing writes nothing.
            m_saved = document;
            m_savedKey = key;
            // The text as read from the table: a later save compares the row with it to notice
            // that the row was replaced or removed.
            m_savedEnvelope = *payload;
        }
        // Assigned only after loadParts() has checked the parts, so a failure there never leaves
        // half a document in m_state. The snapshot in m_saved was taken before the replay below,
        // so replayed items count as changes for the next save.
        m_state = document;
        std::optional<Timestamp> lastSync;
        const JsonValue lastSyncText = document.value(QStringLiteral("lastSync"));
        if (lastSyncText.isText()) {
            // An unreadable time counts as no earlier sync and does not stop the load.
            try {
                lastSync = Timestamp::parse(lastSyncText.toText());
            } catch (const FormatError&) {
            }
        }
        m_connection.setLastSync(lastSync);
        m_connection.setStatus(connected() ? QStringLiteral("Ready to sync") : QStringLiteral("Sign in required"));
    } else {
        m_state = newDocument();
        m_connection.setStatus(QStringLiteral("Not connected"));
    }

    // Write acknowledgments: uploads the server accepted after the document was last saved.
    QSet<QString> acknowledgedProofs;
    // The closing slash keeps keys apart that begin alike: "ack/K/" does not match a row
    // "ack/K2/x".
    const QString ackPrefix = QStringLiteral("ack/") + key + QLatin1Char('/');
    const QList<QStringList> ackRows = remote_parts::rowsUnder(db, ackPrefix);
    for (const QStringList& row : ackRows) {
        const QString rowKey = row.value(0);
        const QString plaintext = co_await openRow(row.value(1), QStringLiteral("remote-") + rowKey, generation);
        // Called for its check alone: applyAcknowledgment() dereferences m_state without testing
        // it, and the wait above may have let a reset in.
        loadedState();
        applyAcknowledgment(rowKey, key, storedJsonDecode(plaintext), acknowledgedProofs);
    }

    // A save deletes this row once the document holds its content, so a row still present is taken
    // as the later one and replaces the document's own pending member.
    const QString pendingKey = QStringLiteral("pending/") + key;
    if (const std::optional<QString> payload = db.queryText("SELECT payload FROM remote_states WHERE origin=?", {pendingKey})) {
        const QString plaintext = co_await openRow(*payload, QStringLiteral("remote-pending/") + key, generation);
        JsonObject pending = storedJsonDecode(plaintext).toObject();
        loadedState().insert(kPending, std::move(pending));
    }

    // An upload that reached the server is not sent again.
    JsonObject& document = loadedState();
    const JsonValue pending = document.value(kPending);
    if (pending.isObject()) {
        const JsonValue token = pending[kSigned][kSigned];
        const JsonValue stored = entryOf(document, kItems, pending[QStringLiteral("id")].textOr())[kResource][kProof];
        // The proof may come from a row replayed above or from an item that an earlier save
        // already folded in. Without the null test, a pending upload with no signed token and no
        // stored item would compare null with null and be dropped.
        if ((token.isText() && acknowledgedProofs.contains(token.toText())) || (!token.isNull() && token == stored))
            document.remove(kPending);
    }
}

// Replaces the parts member by the items and observed maps it stands for. The document changes
// only after the last check has passed.
QCoro::Task<> RemoteState::loadParts(JsonObject& document, QString key, qint64 generation)
{
    using namespace remote_parts;
    const JsonValue parts = document.value(kParts);
    const JsonValue rows = parts[kRows];
    const JsonValue itemCount = parts[kItemCount];
    if (parts[kVersion] != JsonValue(1) || !rows.isObject() || !itemCount.isInteger() || !parts[kHasObserved].isBool())
        invalidState();
    LocalDatabase& db = database();
    JsonObject items;
    JsonObject observed;
    items.reserve(itemCount.toInteger());
    StoredParts stored;
    // (No structured bindings here: GCC 12 loses them across a co_await.)
    for (const JsonObject::Entry& row : rows.toObject().entries()) {
        const QString bucket = row.first;
        const QString partKey = rowKey(key, bucket);
        const std::optional<QString> payload = db.queryText("SELECT payload FROM remote_states WHERE origin=?", {partKey});
        // A part row gone, or another than this document row was sealed with (an older one).
        if (!payload || !row.second.isText() || payloadDigest(*payload) != row.second.toText())
            invalidState();
        const QString plaintext = co_await openRow(*payload, QStringLiteral("remote-") + partKey, generation);
        const JsonValue content = storedJsonDecode(plaintext);
        if (content[kVersion] != JsonValue(1) || !content[kItems].isObject() || !content[kObserved].isObject())
            invalidState();
        QSet<QString>& members = stored.members[bucket];
        for (const auto& [map, into] : {std::pair{kItems, &items}, std::pair{kObserved, &observed}}) {
            // The bucket is the low ten bits of the first two digest bytes, in three hex digits:
            // bytes a7 3f give 0xa73f & 0x3ff = 0x33f, so "33f". An id may stand in both maps, but
            // once in each.
            for (const auto& [id, value] : content[map].toObject()) {
                // Every id stands in its own bucket, once.
                if (partOf(id) != bucket || into->contains(id))
                    invalidState();
                into->insert(id, value);
                members.insert(id);
            }
        }
        // The next save lists unchanged buckets by these digests without sealing them again.
        stored.digests.insert(bucket, row.second.toText());
    }
    if (items.size() != itemCount.toInteger() || (!parts[kHasObserved].toBool() && !observed.isEmpty()))
        invalidState();
    document.remove(kParts);
    document.insert(kItems, std::move(items));
    // An empty observed map stays distinct from an absent one, so the document equals the one that
    // was saved.
    if (parts[kHasObserved].toBool())
        document.insert(kObserved, std::move(observed));
    m_savedParts = std::move(stored);
}

// Needs a loaded m_state. The row is checked in full before anything changes.
void RemoteState::applyAcknowledgment(const QString& rowKey, const QString& key, const JsonValue& acknowledgment,
                                      QSet<QString>& acknowledgedProofs)
{
    const JsonObject& ack = acknowledgment.toObject();
    const JsonObject item = ack.value(QStringLiteral("item")).toObject();
    const JsonObject resource = item.value(kResource).toObject();
    const JsonValue id = resource.value(QStringLiteral("id"));
    const JsonValue proof = ack.value(kProof);
    const QString scope = QStringLiteral("personal-") + entryOf(*m_state, QStringLiteral("device"), QStringLiteral("identityId")).textOr();
    const JsonValue revision = item.value(kRevision);
    // The row key must name the id found inside, the scope must be this document's identity, and
    // the revision and proof, each held twice, must agree.
    if (ack.value(QStringLiteral("version")) != JsonValue(1) || !id.isText()
        || rowKey != QStringLiteral("ack/") + key + QLatin1Char('/') + id.toText()
        || resource.value(QStringLiteral("scopeId")) != JsonValue(scope) || !revision.isInteger()
        || revision != resource.value(kRevision) || !proof.isText() || proof != resource.value(kProof))
        invalidAcknowledgment();
    acknowledgedProofs.insert(proof.toText());
    m_acknowledged.insert(id.toText(), acknowledged(item));

    // The highest integer revision known, or 0. With 4 in items, 6 in conflicts and 5 in observed
    // it is 6: a row at 5 returns early, while one at 6 goes on to observe(), which then demands
    // an equal fingerprint.
    qint64 known = 0;
    for (const JsonValue& earlier : {entryOf(*m_state, kItems, id.toText())[kRevision],
                                     entryOf(*m_state, kConflicts, id.toText())[kResource][kRevision],
                                     entryOf(*m_state, kObserved, id.toText())[kRevision]}) {
        if (earlier.isInteger())
            known = std::max(known, earlier.toInteger());
    }
    // An acknowledgment older than what is known counts for its proof but changes nothing.
    if (known > revision.toInteger())
        return;
    // Must follow the age test, since observe() throws on a lower revision, and precede the
    // insert, so that it compares with the item held until now.
    observe(resource);
    // In place: a copy of the map per row would make a long replay quadratic.
    if (!m_state->value(kItems).isObject())
        m_state->insert(kItems, JsonObject());
    m_state->find(kItems)->toObject().insert(id.toText(), item);
    if (resource.value(QStringLiteral("deleted")) == JsonValue(true))
        m_store.personalDeletions.erase(id.toText());
}

}  // namespace quorvane
