#pragma once
// RemoteState: the remote state document of one server connection (device, session, personal
// items as last seen on the server, change cursor, conflicts, pending upload, observations and,
// on control connections, the organization bookkeeping) and its sealed rows in `remote_states`:
// the document row, the pending-upload checkpoint and the write acknowledgments. Also the
// rollback and fork guard over every item revision and the canonical JSON fingerprint.
//
// The personal document is stored in parts, so a save seals only what changed: its item and
// observation maps go into part rows ("part/" + storageKey + "/" + bucket), the items of one
// bucket of ids each, and the document row holds the rest with the SHA-256 of every part row's
// payload. A part row swapped, dropped or older than the document row fails the load. All rows
// of one save are written in one transaction. A document row of the older whole form loads as
// before and is stored in parts by the next save.
// Interface thread only; database statements run synchronously on it, sealing and opening wait
// for the security worker, after which the connection's generation is checked again.

#include "app/core/completion.h"
#include "app/core/domain.h"
#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>

#include <optional>

namespace quorvane {

class LocalDatabase;
class VaultStore;

// What the document needs of the connection that owns it. The connection's generation is bumped
// by its lock; its status line and last sync time are shown by the screens and written by more
// than the document, so they stay with the connection.
class RemoteStateConnection {
public:
    virtual qint64 generation() const = 0;
    virtual void setStatus(const QString& status) = 0;
    virtual void setLastSync(std::optional<Timestamp> lastSync) = 0;

protected:
    ~RemoteStateConnection() = default;
};

class RemoteState {
public:
    // `store` and `connection` are not owned and outlive this object. Without `serverOrigin`
    // this is the personal connection's document, with it a control connection's.
    RemoteState(VaultStore& store, std::optional<QString> serverOrigin, RemoteStateConnection& connection);
    Q_DISABLE_COPY_MOVE(RemoteState)

    bool organizationControl() const { return m_serverOrigin.has_value(); }
    // The decrypted document while loaded; other parts of the connection read and extend it and
    // then call saveState.
    std::optional<JsonObject>& state() { return m_state; }
    const std::optional<JsonObject>& state() const { return m_state; }
    // The normalised https origin the document was loaded for.
    const std::optional<QString>& origin() const { return m_origin; }
    // A document is loaded and holds a session.
    bool connected() const;
    // The row key of the document: the origin, or "control/" + origin for a control connection.
    QString storageKey() const;
    // The origin the connection should use now: the organization server for a control connection;
    // for the personal one the self-hosted address ("" for every other hosting mode or an empty
    // address). parseServer's FormatError passes through.
    QString configuredOrigin() const;
    // Refuses unless a real identity is unlocked and the loaded origin is still the configured one.
    void ensureUnlocked() const;
    // Forgets the document and its origin (the connection locked); the rows stay.
    void reset();

    // Brings origin and document up to date with the configuration and the database, replaying
    // the checkpoints a crash or a lock left behind. A failure after the origin was taken resets
    // document and origin (unless a lock or another load moved them meanwhile).
    QCoro::Task<> load();
    // Seals and stores the document and retires the checkpoint rows read before sealing. With
    // `cache` the rows go into the vault store's next save, in the same transaction as the vault.
    // A document equal to the one this object last stored or loaded, whose row still holds what
    // was written and with no checkpoint rows to retire, is not sealed again (with `cache` the
    // vault is still saved); otherwise only the part rows whose items changed are sealed again,
    // with the document row. Saves run one after another.
    QCoro::Task<> saveState(bool cache = false);
    // The save at a checkpoint of an upload run. While the document differs from the one last
    // sealed only by uploads whose acknowledgment rows still hold them (and their observations),
    // those rows already bring them back at the next load: the whole document is sealed again
    // only once they are many against its size, so a long run seals it a bounded number of times
    // rather than once per checkpoint. The vault is saved either way. Otherwise saveState(true).
    QCoro::Task<> saveProgress();
    // Row key -> payload of the pending row and the acknowledgment rows of `storageKey`.
    JsonObject pendingCheckpointRows(const QString& storageKey) const;
    // Stores the document's pending upload as its own row.
    QCoro::Task<> savePendingCheckpoint();
    // Seals `pending` as the pending row of this session would hold it, ahead of its turn: the
    // next savePendingCheckpoint writes that envelope when the document's pending upload is
    // equal to it and the session the same, and seals afresh otherwise. Writes nothing.
    QCoro::Task<> sealPendingAhead(JsonValue pending);
    // Drops a pending row sealed ahead that no save took (the run it was made for ended).
    void forgetSealedAhead() { m_sealedPending.reset(); }
    // Stores that the server accepted `pending`: its token and the document's item of its id.
    QCoro::Task<> saveAcknowledgment(JsonObject pending);
    // The https origins whose stored document holds personal items (or cannot be read).
    QCoro::Task<QSet<QString>> syncedOrigins() const;
    // Whether personal sync may not be moved to `newOrigin`.
    QCoro::Task<bool> migrationBlocked(QString newOrigin) const;

    // Refuses a revision of a known item that is lower than one already seen ("Server attempted a
    // revision rollback") or equal with another revision fingerprint ("Conflicting signed
    // history"); otherwise records it as the item's newest observation.
    void observe(const JsonObject& resource);

    // The bucket of the part row that stores the item `id` of a personal document.
    static QString partOf(const QString& id);

    // The fingerprint of a resource's revision, proof, certificate and ciphertext.
    static QString revisionFingerprint(const JsonObject& resource);
    // `value` with the keys of every map in ascending UTF-16 code unit order.
    static JsonValue canonical(const JsonValue& value);
    // The compact JSON text of canonical(value) in the one fixed form fingerprints are taken of.
    static QString canonicalText(const JsonValue& value);
    // Lower-case hex SHA-256 of the UTF-8 bytes of canonicalText(value).
    static QString fingerprint(const JsonValue& value);

private:
    // The part rows as last written or read: bucket -> SHA-256 of its payload, and the ids whose
    // items or observations it holds.
    struct StoredParts {
        QMap<QString, QString> digests;
        QHash<QString, QSet<QString>> members;
    };

    QCoro::Task<> loadRows(qint64 generation, QString storageKey);
    QCoro::Task<> loadParts(JsonObject& document, QString storageKey, qint64 generation);
    QCoro::Task<> saveSerially(bool cache);
    // After a seal of a save: refuses unless the session and the document's row key are the same.
    void ensureSavingSession(qint64 generation, const QString& key) const;
    QCoro::Task<QString> openRow(QString payload, QString context, qint64 generation);
    void applyAcknowledgment(const QString& rowKey, const QString& storageKey, const JsonValue& acknowledgment,
                             QSet<QString>& acknowledgedProofs);
    QCoro::Task<QString> seal(QString context, JsonValue content);
    bool onlyAcknowledgedChanges(const JsonObject& document) const;
    // `sealed`, when given, is the envelope of `content` already sealed under `context`.
    QCoro::Task<> saveCheckpoint(QString rowKey, QString context, JsonValue content,
                                 std::optional<QString> sealed = std::nullopt);
    JsonObject& loadedState();
    LocalDatabase& database() const;

    VaultStore& m_store;
    std::optional<QString> m_serverOrigin;
    RemoteStateConnection& m_connection;
    std::optional<JsonObject> m_state;
    std::optional<QString> m_origin;
    // The document as last sealed into the row m_savedKey, and the envelope written there. The
    // copy shares its maps with m_state until one of them changes, so it costs one level.
    std::optional<JsonObject> m_saved;
    QString m_savedKey;
    QString m_savedEnvelope;
    // The part rows of m_saved; none while it was stored whole (or nothing is known of it).
    std::optional<StoredParts> m_savedParts;
    // The save running or queued last.
    std::optional<Completion<>> m_saveTail;
    // An acknowledgment row's item, and the observation its replay records ({revision,
    // fingerprint} of the item's resource), taken once when the row is written or replayed so a
    // checkpoint compares them instead of fingerprinting every acknowledged revision again.
    struct Acknowledged {
        JsonValue item;
        JsonValue sighting;
    };
    // Item id -> its acknowledgment, for the rows written or replayed since the document was
    // last sealed.
    QHash<QString, Acknowledged> m_acknowledged;
    // A pending row sealed ahead of its turn (sealPendingAhead), with its session.
    struct SealedPending {
        JsonValue content;
        QString envelope;
        qint64 generation = 0;
        QString key;
    };
    std::optional<SealedPending> m_sealedPending;
    Acknowledged acknowledged(const JsonValue& item) const;
    // revisionFingerprint through a memo: an upload's revision is taken at its acknowledgment and
    // again at its row, and a held revision at every newer one of the item.
    QString knownRevisionFingerprint(const JsonObject& resource) const;
    // Item id -> the fields a revision's fingerprint is taken of (compared in full) and that
    // fingerprint, for the revision of each id taken last.
    struct RevisionPrint {
        JsonValue revision;
        JsonValue proof;
        JsonValue certificate;
        JsonValue ciphertext;
        QString print;
    };
    mutable QHash<QString, RevisionPrint> m_revisionPrints;
    // parseServerOrigin of an address, with the address it was taken from.
    QString parsedOrigin(const QString& address) const;
    mutable std::optional<std::pair<QString, QString>> m_parsedOrigin;
};

}  // namespace quorvane
