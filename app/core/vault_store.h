#pragma once
// VaultStore: the application model. Holds the identity, the lock state, the personal vault's
// records, groups, servers and settings, the local database and the bridge to the native
// security library, and emits `changed()` after every change. One store lives for the whole run.
// Interface thread only: every member is used from the Qt event loop that created the store;
// asynchronous operations are QCoro tasks that re-check the generations after each wait.

#include "app/core/completion.h"
#include "app/core/domain.h"
#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace quorvane {

class Clock;
class DataFolderLock;
class HostChannel;
class KeyStore;
class LocalDatabase;
class LocalIdentityHello;
class OrganizationConnections;
class PersonalSync;
class SecurityCore;
class VaultEngines;
class VaultStore;

// What a store needs from its surroundings. Every member has a working default, so production
// code passes nothing; tests inject a data folder, the library folder and the host channel.
struct VaultStoreOptions {
    // Folder of "quorvane.db"; empty: the per-user application data folder (defaultDataFolder()).
    QString dataFolder;
    // Folder that holds the native security library; empty: the folder of the running program.
    QString libraryFolder;
    // The secure key store of the device secret; null: the platform key store.
    std::shared_ptr<KeyStore> keyStore;
    // The channel to the host (Windows Hello, window handle). Not owned; must outlive the store.
    // Null: no host serves the channel (local Windows Hello then fails with its sentence).
    HostChannel* channel = nullptr;
    // Wall clock for activity entries, record times and the security bridge. Not owned; must
    // outlive the store. Null: Clock::system().
    Clock* clock = nullptr;
    // Creates the engines that build on the store (personal sync, organizations), called once by
    // the constructor. Empty: no engine; server workspaces then stay unavailable.
    std::function<std::unique_ptr<VaultEngines>(VaultStore&)> engines;
};

// Named arguments of VaultStore::persist.
struct PersistOptions {
    bool creatingIdentity = false;                 // also write the identity row
    std::optional<JsonObject> retireRemoteStates;  // remote_states key -> payload it must still hold
    std::optional<QString> syncEnvelope;           // sealed sync state written beside the vault ...
    std::optional<QString> syncOrigin;             // ... under this remote_states key
    JsonObject syncRows;                           // more sync rows: key -> payload, or null to remove
};

// The built-in entry for the public server in the saved servers.
inline constexpr char kPublicServerId[] = "public-velmaris";
inline constexpr char kPublicServerName[] = "Velmaris Public Server";
inline constexpr char kPublicServerUrl[] = "https://vault.velmaris.example";

// The backup file's format tag, suggested extension and size limit (UTF-8 bytes, inclusive).
inline constexpr char kBackupFormat[] = "quorvane-local-v1";
inline constexpr char kBackupExtension[] = "zrbackup";
inline constexpr qint64 kBackupMaxBytes = 33'554'432;

class VaultStore : public QObject {
    Q_OBJECT

public:
    enum class LockState { NoIdentity, Locked, Unlocked, Sample };

    explicit VaultStore(VaultStoreOptions options = {}, QObject* parent = nullptr);
    ~VaultStore() override;
    Q_DISABLE_COPY_MOVE(VaultStore)

    // The roaming per-user data folder followed by the company and product names.
    static QString defaultDataFolder();

    // --- Vault state that other subsystems read and write directly, then `persist` -------------
    // Records and groups in memory: the personal vault ("local") and server-workspace items.
    QList<VaultRecord> records;
    QList<VaultGroup> groups;
    // Metadata groups of server workspaces: kept and written back unchanged after the local ones.
    QList<VaultGroup> foreignGroups;
    QList<ServerConnection> servers;
    // Activity entries {"message", "time"}, newest first; only the first 100 are saved.
    QList<JsonObject> activity;
    // Ids of local records and groups deleted on this device (personal sync reads and prunes it).
    std::set<QString> personalDeletions;
    PersonalHosting personalHosting;
    QString name = QStringLiteral("Your identity");
    bool dark = true;
    bool showPublicServer = true;
    qint64 lockMinutes = 5;
    qint64 clipboardSeconds = 30;

    // --- Read-only state ---------------------------------------------------------------------------
    LockState lockState() const;
    bool unlocked() const { return m_unlocked; }      // an identity or the sample vault is open
    bool sampleMode() const { return m_sampleMode; }  // the in-memory sample vault is open
    bool busy() const { return m_busy; }              // create, unlock or restore is running
    bool helloBusy() const { return m_helloBusy; }    // local Windows Hello unlock or enrolment runs
    qint64 unlockGeneration() const { return m_unlockGeneration; }
    qint64 workspaceGeneration() const { return m_workspaceGeneration; }
    const QString& workspace() const { return m_workspace; }
    const std::optional<QString>& savedWorkspace() const { return m_savedWorkspace; }
    // The identity payload (row 1 of table identity), or null when there is none.
    const JsonObject* identity() const { return m_identity.get(); }
    const std::optional<JsonObject>& localUnlock() const { return m_localUnlock; }
    const std::optional<QString>& pendingRecoveryKit() const { return m_pendingRecoveryKit; }
    bool recoveryKitAuthorized() const { return m_recoveryKitAuthorized; }
    const QStringList& loadNotices() const { return m_loadNotices; }
    // Row id -> stored envelope text of foreign records and of objects that failed to open.
    const QMap<QString, QString>& foreignEnvelopes() const { return m_foreignEnvelopes; }
    const QMap<QString, QString>& quarantinedObjects() const { return m_quarantinedObjects; }

    QString identityId() const;               // "publicIdentity", or "Sample identity"
    QString accountSecretStorageKey() const;  // key of the device secret in the key store
    bool localHelloEnabled() const;
    QString lastWorkspace() const;
    int quarantinedObjectCount() const { return int(m_quarantinedObjects.size()); }

    // --- Owned engines and resources -------------------------------------------------------------
    SecurityCore& security();
    KeyStore& keyStore();
    LocalIdentityHello& localHello();
    // The engines handed over by VaultStoreOptions::engines, created on first use. Without
    // engines these fail with a StateError.
    PersonalSync& personalSync();
    OrganizationConnections& organizationConnections();
    // The open database; null before initialize(). Sync and trust code keep their own
    // remote_states rows through it.
    LocalDatabase* database() const { return m_database.get(); }
    HostChannel* channel() const { return m_options.channel; }
    Clock& clock() const;

    // --- Start-up and persistence ------------------------------------------------------------------
    // Takes the data folder (kDataFolderInUse when another store holds it), opens the database,
    // creates the tables, reads the identity and local unlock rows. Decrypts nothing and does not
    // touch the native library. An identity row that cannot be read gives an empty identity
    // payload (locked, refused as damaged at unlock, replaceable by a restore), and a local unlock
    // row that cannot be read gives none (the password still unlocks); a file that SQLite cannot
    // read starts locked with an empty identity payload, refused as a damaged database at unlock
    // and written anew by a restore; any other failure throws.
    void initialize();
    // Emits changed() (listeners are called synchronously).
    void refresh();
    // Saves the vault: one save chain, in call order; reseals only what changed; one transaction.
    QCoro::Task<> persist(PersistOptions options = {});
    // INSERT OR REPLACE of the identity row with the current identity payload.
    void saveIdentity();
    // Throws at the first rule that a decoded metadata object breaks.
    static void validateMetadata(const JsonObject& metadata);
    // Throws StateError("Unlock cancelled.") when a lock happened since `generation` was captured.
    void checkUnlockGeneration(qint64 generation) const;
    // Opens every object row into memory and unlocks the store; on failure locks and rethrows.
    QCoro::Task<> loadUnlocked(qint64 generation, bool authorizeRecoveryKit = false);

    // --- Identity lifecycle ----------------------------------------------------------------------
    // Returns the recovery key of the new identity.
    QCoro::Task<QString> create(QString name, QString password, PersonalHosting hosting);
    QCoro::Task<> unlock(QString password);
    QCoro::Task<> unlockWithHello();
    // Drops all plaintext at once and notifies; completes after the native "lock".
    QCoro::Task<> lock();
    QCoro::Task<> changePassword(QString newPassword);
    QCoro::Task<> validateMasterPassword(QString password);
    QCoro::Task<> authorizePendingRecoveryKit(QString password);
    QCoro::Task<> acknowledgeRecoveryKit(QString recoveryKey);
    QCoro::Task<> enableLocalHello(QString password);
    QCoro::Task<> disableLocalHello();

    // --- Workspace memory, public server entry, connection removal --------------------------------
    bool workspaceAvailable(const QString& id) const;
    QCoro::Task<> rememberWorkspace(QString id);
    QCoro::Task<> restoreWorkspace(qint64 generation);
    void applyPublicServerSetting();
    void removeConnectionData(const QString& connectionId, const QString& origin);

    // --- Record, group and activity operations ------------------------------------------------------
    QCoro::Task<> saveRecord(VaultRecord record, std::optional<QString> fingerprint = std::nullopt,
                             std::optional<qint64> expectedRevision = std::nullopt);
    QCoro::Task<> saveGroup(VaultGroup group, qint64 expectedRevision = 0);
    QCoro::Task<> deleteRecord(VaultRecord record);
    QCoro::Task<> deleteGroup(VaultGroup group);
    QCoro::Task<> toggleFavorite(QString recordId, QString server);
    // Opens, or refreshes, the server workspace `key`: its verified records and groups replace
    // the workspace's items here, beside the personal ones. Fails with "Unlock this organization
    // first" when no unlocked workspace has that key.
    QCoro::Task<> loadWorkspace(QString key);
    static QString recordFingerprint(const VaultRecord& record);
    // Inserts an activity entry at the front; neither saves nor notifies.
    void event(const QString& message);
    // Removes and returns the quarantined envelope of row "local/" + id.
    std::optional<QString> repairedPersonalRecord(const QString& recordId);

    // --- Backup and restore -------------------------------------------------------------------------
    QCoro::Task<QString> backup();
    QCoro::Task<> restore(QString backupText, QString recoveryKey, QString newPassword);
    QCoro::Task<> restoreValidated(QString backupText, QString recoveryKey, QString newPassword);

    // --- Sample vault --------------------------------------------------------------------------------
    // Fills the store with fictional data in memory; nothing is ever written, sealed or sent.
    void openDemo();

Q_SIGNALS:
    void changed();

private:
    void applyMetadata(const JsonObject& metadata);
    // validateMetadata and every read that applyMetadata makes, on no store; throws where they do.
    static void checkMetadataApplies(const JsonObject& metadata);
    JsonObject metadataObject() const;
    QCoro::Task<> persistSnapshot(std::function<void()> checkSession, bool creatingIdentity,
                                  std::shared_ptr<LocalDatabase> database, JsonObject retire,
                                  std::optional<QString> syncEnvelope, std::optional<QString> syncOrigin,
                                  JsonObject syncRows);
    QCoro::Task<std::optional<QString>> readDeviceSecret();
    // The end of every failed create, unlock, Windows Hello unlock and restore: locks to
    // completion (a failing native lock does not stop the rest), clears `*runningFlag` (m_busy or
    // m_helloBusy), notifies and rethrows `failure`, the operation's own error.
    QCoro::Task<> failUnlocking(bool* runningFlag, std::exception_ptr failure);
    // Runs `lock` to its end; its own failure is dropped, since the caller reports an earlier one.
    QCoro::Task<> lockAfterFailure();
    QCoro::Task<> removeLocalCredential(QString credentialId);

    VaultStoreOptions m_options;
    std::unique_ptr<SecurityCore> m_security;
    std::shared_ptr<KeyStore> m_keyStore;
    std::unique_ptr<LocalIdentityHello> m_localHello;
    // Never null: the engines of the options, or a stand-in that has no server workspace.
    std::unique_ptr<VaultEngines> m_engines;
    // The last queued save; a new save waits for it (success or failure) before it starts.
    std::optional<Completion<>> m_persistTail;
    // Held from initialize() on, for the store's life: no other store writes this folder's vault.
    // Declared before the database so that it is released after the database has closed.
    std::unique_ptr<DataFolderLock> m_folderLock;
    // Shared so that a save can tell "the very database/identity I was called for" by address.
    std::shared_ptr<LocalDatabase> m_database;
    std::shared_ptr<JsonObject> m_identity;

    std::optional<QString> m_pendingRecoveryKit;
    bool m_recoveryKitAuthorized = false;
    std::optional<JsonObject> m_localUnlock;
    // The start found a database file that SQLite cannot read; until a restore writes it anew,
    // the unlock refuses with the damaged-database sentence.
    bool m_databaseDamaged = false;
    bool m_helloBusy = false;
    bool m_busy = false;
    qint64 m_unlockGeneration = 0;
    QMap<QString, QString> m_foreignEnvelopes;
    QMap<QString, QString> m_quarantinedObjects;
    // What the database holds for a row as far as this run knows: keyed digests of the plaintext
    // the row was sealed from (none for rows written back unopened) and of its envelope text
    // (none for rows as the load found them, whose envelopes a save only ever keeps or
    // replaces). Enough to tell a changed row from an unchanged one without keeping either text.
    using RowDigest = std::array<unsigned char, 16>;
    struct StoredRow {
        std::optional<RowDigest> plaintext;
        std::optional<RowDigest> envelope;
        // The save (m_saveSerial) that last found this row unchanged and keeps it as it is: a
        // save marks the rows it keeps in place instead of copying every one into a new map.
        quint64 keptBy = 0;
    };
    RowDigest rowDigest(const QString& text) const;
    static RowDigest rowDigest(const std::array<unsigned char, 32>& key, const QString& text);
    // For an open's answer: sets `*digest` to the digest of its "plaintext", taken where the
    // answer is read (the security worker) with its own copy of the key.
    std::function<void(JsonObject&)> plaintextDigestStep(std::shared_ptr<std::optional<RowDigest>> digest) const;
    QHash<QString, StoredRow> m_storedRows;
    // Whether m_storedRows names every row of the objects table, and every copy in
    // m_digestedRecords has its row there under the copy's digest: so after a save of this
    // session has committed (it leaves exactly those rows), and never after a load or a reset,
    // which may leave rows it did not take in, nor after a save that failed (it may have taken
    // new digests, or written part of the table). A save that keeps every row then has no row to
    // delete and need not read the table's ids back.
    bool m_storedRowsComplete = false;
    // Counts the saves that took a snapshot; a row's keptBy names one of them.
    quint64 m_saveSerial = 0;
    // Record id -> a copy of the local record as a save last encoded it and the digest of that
    // plaintext, so a save encodes only the records that changed since: the copy shares its texts
    // with the record, and comparing the two costs far less than writing the record's JSON.
    struct DigestedRecord {
        VaultRecord record;
        RowDigest digest;
        QString rowId;  // "local/" + the record's id, built once
    };
    QHash<QString, DigestedRecord> m_digestedRecords;
    // The record list as the last save compared it with those copies. While `records` still
    // shares its storage with it, nothing has written to the list since (any write through the
    // list's own interface first gives it storage of its own), so the copies match the records
    // one for one and a save need not compare them again: a long upload saves the vault at every
    // checkpoint with no record changed.
    std::optional<QList<VaultRecord>> m_comparedRecords;
    // Drops m_comparedRecords, zero-filling the texts only it still holds.
    void forgetComparedRecords();
    // Drops the copies, zero-filling the texts only they still hold (earlier versions of records);
    // before the records themselves are wiped, so that their texts are theirs alone again.
    void forgetDigestedRecords();
    // The digests' key, drawn once per store: a digest says nothing about a text to anyone
    // without it, and nobody can make two texts meet on purpose.
    std::array<unsigned char, 32> m_digestKey{};
    QStringList m_loadNotices;
    bool m_unlocked = false;
    bool m_sampleMode = false;
    QString m_workspace = QStringLiteral("local");
    std::optional<QString> m_savedWorkspace;
    qint64 m_workspaceGeneration = 0;
};

}  // namespace quorvane
