#pragma once
// PersonalSync: the authenticated connection to one server origin. Without a server origin it is
// the store's personal connection, which also carries the personal synchronisation engine; with
// one it is the control connection of an organization server. It owns the remote state document
// while the vault is unlocked, and every call over it goes through `request`, one fresh HTTP
// client per call. Interface thread only; nothing is locked: after every wait the connection's
// generation and the store's unlock state are checked again.

#include "app/core/domain.h"
#include "app/sync/http_client.h"
#include "app/sync/personal_vault.h"
#include "app/sync/remote_state.h"
#include "base/fingerprint.h"
#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <set>

namespace quorvane {

class PersonalUploadBlocked;
class PersonalVault;
class VaultStore;

// A request that got no answer in time: the network or the server failed, not the data. Its
// message is the transport's own sentence.
class RequestTimedOut : public StateError {
public:
    using StateError::StateError;
};

// The named arguments of PersonalSync::request.
struct RequestOptions {
    std::optional<JsonValue> body;      // sent as JSON when present
    bool authorized = true;             // adds the bearer session
    bool retry = true;                  // allows one session refresh on 401
    std::optional<QString> adminToken;  // the administration header
    bool assemble = true;               // joins fragmented GET answers
    // Set on the single re-send of a signed call refused for clock or lifetime reasons, and on
    // everything that re-send starts, so a request tree is re-signed at most once.
    bool clockRetry = false;
};

class PersonalSync final : public RemoteStateConnection, public std::enable_shared_from_this<PersonalSync> {
public:
    // `store` is not owned and outlives the connection. Without `serverOrigin` this is the
    // store's personal connection, with it the control connection of one organization server.
    explicit PersonalSync(VaultStore& store, std::optional<QString> serverOrigin = std::nullopt);
    ~PersonalSync();

    // --- Fields and getters ------------------------------------------------------------------------
    VaultStore& store() const { return m_store; }
    const QString& status() const { return m_status; }
    bool syncing() const { return m_syncing; }
    const std::optional<QString>& origin() const { return m_remote.origin(); }
    const std::optional<QString>& serverOrigin() const { return m_serverOrigin; }
    qint64 generation() const override { return m_generation; }
    // The decrypted remote state document, or none while it is not loaded.
    const std::optional<JsonObject>& state() const { return m_remote.state(); }
    std::optional<JsonObject>& state() { return m_remote.state(); }
    // The document with its checkpoints, observations and rollback guard.
    RemoteState& remoteState() { return m_remote; }
    const std::optional<QString>& pendingToken() const { return m_pendingToken; }
    const std::optional<QString>& loginMode() const { return m_loginMode; }
    bool setupRequired() const { return m_setupRequired; }
    bool serverOwner() const { return m_serverOwner; }

    bool organizationControl() const { return m_serverOrigin.has_value(); }
    // A state is loaded and holds a non-null session.
    bool connected() const { return m_remote.connected(); }
    // The origin (personal connection) or "control/" + origin: the key of the stored state row.
    QString storageKey() const { return m_remote.storageKey(); }
    // "personal-" + the identity id of the state's device.
    QString scope() const;
    // The origin this connection should use now; "" when personal sync has no endpoint.
    QString configuredOrigin() const { return m_remote.configuredOrigin(); }

    // Replaces how each request's HTTP client is made (a test server's authority, shorter
    // time-outs). The registry installs its own on control connections.
    void setHttpClientFactory(HttpClientFactory factory) { m_httpClientFactory = std::move(factory); }

    // Item id -> conflict record, in the order the conflicts arose (a copy; empty with no state).
    JsonObject conflicts() const;
    // Local time of the last completed pass, or none.
    const std::optional<Timestamp>& lastSync() const { return m_lastSync; }
    // One synchronisation pass of the personal connection; failures end up in `status`, never
    // with the caller. Nothing happens for a control connection, while a pass runs, while the
    // store is locked or holds the sample vault, or when the personal vault is local only.
    QCoro::Task<> sync();
    // How many passes were started since this connection was made.
    int passesStarted() const { return m_passesStarted; }

    // --- Personal sync engine (personal_sync_pass.cpp) ---------------------------------------------
    // The personal vault's workspace services; the composition point installs them. Without them
    // a pass that reaches the server ends with a validation failure in `status`.
    void setPersonalVault(std::unique_ptr<PersonalVault> vault);
    PersonalVault& personalVault();
    // The marker of the current authorization page (a pulled page or a run of uploads), or none.
    const std::optional<qint64>& authorizationPage() const { return m_authorizationPage; }
    // Item id -> {kind, value} of every local group, then every local record, in the store's order.
    JsonObject localItems() const;
    // Item id -> the server resource last stored for it, a conflict's resource replacing it.
    JsonObject remoteResources() const;
    // The local item {kind, value} of one id, or none.
    std::optional<JsonObject> localItem(const QString& id) const;
    // The known server resource of one id (a conflict's before the stored one); empty when none.
    JsonObject knownResource(const QString& id) const;
    // The known resources of the chain that starts at `parentId`, following their parents: what
    // remoteResources holds of an item's ancestors, without building the whole map.
    JsonObject knownAncestors(const JsonValue& parentId) const;
    // Receives `resource` after the ancestor groups this pass has not received yet; the chain of
    // the item and its ancestors holds at most 64 ids.
    QCoro::Task<> receiveWithAncestors(JsonObject resource, bool persist = true,
                                       std::optional<qint64> page = std::nullopt, QSet<QString> trail = {});
    // Validates and observes one served revision, then applies it or records a revision conflict.
    QCoro::Task<> receive(JsonObject resource, bool persist = true, std::optional<qint64> page = std::nullopt);
    // The server's local item {kind, value} of a served revision, after its verification.
    QCoro::Task<JsonObject> validate(JsonObject resource, std::optional<qint64> page = std::nullopt);
    // Writes the item into the store's lists (or drops it for a deleted resource); no save.
    void apply(const JsonObject& resource, const JsonObject& serverItem);
    // Seals and signs one item (or its deletion) as the pending upload, replacing any earlier one.
    QCoro::Task<> queue(JsonObject item, std::optional<JsonObject> stored, std::optional<QString> print, bool deleted);
    // Posts and settles the pending upload, if any.
    QCoro::Task<> uploadPending(int retries = 0, bool revalidate = false);
    // Re-signs the pending upload with the data it had and posts it again.
    QCoro::Task<> renewPending(int retries);
    // Checks a pending upload of an earlier pass against the server; the server's copy when it
    // already holds this very write.
    QCoro::Task<std::optional<JsonObject>> revalidatePendingUpload();
    // Records a refused upload in the pass's blocked list and drops its pending upload.
    QCoro::Task<> blockItem(PersonalUploadBlocked blocked);
    // The first ancestor group of the local item that the server deleted, or none.
    std::optional<QString> deletedParentOf(const JsonObject& item) const;
    // Holds the item under a deleted-parent conflict (or drops it when deleted here).
    QCoro::Task<> holdDeletedParentConflict(QString id, QString parentId, std::optional<JsonObject> localItem,
                                            std::optional<JsonObject> resource = std::nullopt);

    // --- The user's decisions on conflicts (personal_sync_conflicts.cpp) ---------------------------
    // Each refuses with a StateError and changes nothing, or changes the vault and the state
    // document, saves them and completes after a closing pass (which reports into `status`).
    // A revision conflict: `takeServer` puts the server's version in place of the local item (or
    // removes it when the server deleted it); otherwise the local item stays and is uploaded on top
    // of the server revision, under a new id when the server deleted the old one.
    QCoro::Task<> resolve(QString id, bool takeServer);
    // A deleted-parent conflict: the held item comes back at the top level under a new id (a
    // group's local children move along) and is uploaded as a new item.
    QCoro::Task<> recoverDeletedParentConflict(QString id);
    // A deleted-parent conflict: the held item and its unsent upload are dropped; a copy the server
    // holds is deleted there by the closing pass.
    QCoro::Task<> discardDeletedParentConflict(QString id);

    // Refuses unless a real identity is unlocked and the loaded origin is the configured one.
    void ensureUnlocked() const { m_remote.ensureUnlocked(); }
    // Never fails: a new generation, the state and every per-session field dropped, "Locked",
    // and every request still under way on this connection ended.
    void locked();

    // --- Request road --------------------------------------------------------------------------------
    // The one road to the server: `path` (query included) is appended to the origin unchanged.
    // Returns the decoded answer as an object (a non-object v as {"items": v}).
    QCoro::Task<JsonObject> request(QString method, QString path, RequestOptions options = {});
    // An assertion proving possession of the device key for one challenge of `purpose`.
    QCoro::Task<QString> assertion(QString purpose);
    // The signed request body re-signed with the operation id it had, its other keys kept; none
    // when it holds no statement or its operation binds content the caller must rebuild.
    QCoro::Task<std::optional<JsonObject>> renewActionForClock(JsonObject body, JsonObject device);
    // Reads the whole grant list of this connection's server.
    QCoro::Task<JsonArray> readGrants();

    // --- State document ------------------------------------------------------------------------------
    // Brings origin and state up to date with the configuration and the database.
    QCoro::Task<> load();
    // Seals and stores the document; with `cache` inside the vault store's next save.
    QCoro::Task<> saveState(bool cache = false);

    // --- Enrolment and sign-in -----------------------------------------------------------------------
    // Checks the server, creates (once) and saves the device, registers it. Returns the
    // registration answer, or {"existing": true} when the identity was registered before.
    QCoro::Task<JsonObject> prepare(std::optional<QString> bootstrapToken = std::nullopt,
                                    std::optional<JsonObject> setup = std::nullopt,
                                    std::optional<QString> invitationToken = std::nullopt);
    // Completes the sign-in step with an authenticator code; returns the recovery codes issued.
    QCoro::Task<QStringList> authenticate(QString code);
    QCoro::Task<> publishDisplayName();
    QCoro::Task<> ensureSharingProfile();
    // Renews the device certificate when it expires within 60 days; true when renewed.
    QCoro::Task<bool> renewDeviceCertificate();
    // The same, ignoring a server refusal.
    QCoro::Task<> renewExpiringCertificate();

    // Lower-case hex SHA-256 of the JSON text of `value` with keys sorted at every level.
    static QString fingerprint(const JsonObject& value) { return jsonFingerprint(value); }

    // The document's reports to its connection.
    void setStatus(const QString& status) override;
    void setLastSync(std::optional<Timestamp> lastSync) override;

private:
    struct Answer {
        int status = 0;
        JsonValue decoded;
    };
    // The owner's hold on this connection while one of its operations runs, so an operation that
    // waits outlives a forget or lockAll that drops the connection and then fails its generation
    // check instead of resuming on freed memory. Null for a connection nobody shares (the store's
    // personal one, which lives as long as the store).
    std::shared_ptr<PersonalSync> keepAlive() { return weak_from_this().lock(); }
    QCoro::Task<Answer> exchange(QString method, QString path, RequestOptions options);
    QCoro::Task<JsonObject> continuation(qint64 generation, QString method, QString path, RequestOptions options);
    QCoro::Task<JsonObject> signedBody(QString operation, JsonObject data);
    JsonObject device() const;
    QCoro::Task<> runPass();
    QCoro::Task<> pull();
    QCoro::Task<bool> uploadCounted(JsonObject item, std::optional<JsonObject> stored, std::optional<QString> print,
                                    bool deleted);
    QCoro::Task<> checkpoint();
    QCoro::Task<> savePending();
    // The next upload of the local phase after the one at `position` of `order`, when it is a
    // new item without parent that the pass will reach before its next checkpoint; none else.
    struct Upcoming {
        QString id;
        JsonObject item;
        std::optional<QString> print;
        std::optional<qint64> page;
        qint64 generation = 0;
    };
    std::optional<Upcoming> upcomingAfter(const QStringList& order, qsizetype position, const JsonObject& local);
    // What an upload prepared ahead of its turn made: the prepared write (with its seal), the
    // "remote_sign" request and the library's statement. Its turn takes each part only for an
    // equal request of the same session, and makes it afresh otherwise.
    struct Ahead {
        PreparedWrite prepared;
        JsonObject signRequest;
        JsonObject statement;
        qint64 generation = 0;
    };
    // Seals, signs and seals the pending row of `upcoming` while the write before it is on its
    // way; changes no state. Any failure gives none: the turn meets it again in order.
    QCoro::Task<std::optional<Ahead>> prepareUploadAhead(Upcoming upcoming);
    // The verification ahead of the pending upload's own statement (PersonalVault::verifyAhead),
    // held by this connection while it runs.
    QCoro::Task<> verifyPendingAhead(QString token);
    PersonalUploadBlocked takeBlocked();
    // Whether the stored `resource` of item `id` holds an envelope of the current version.
    bool currentEnvelope(const QString& id, const JsonValue& resource);
    // The fingerprint of local item `id`, through m_localPrints.
    QString localPrint(const QString& id, const JsonObject& item);
    // Whether the running pass changed anything the vault's save must carry with the document:
    // items, conflicts, observations, the pending upload, deletion marks or the vault's items.
    bool passChangedVault() const;
    // Whether a local group or record of the store lies directly inside the group `groupId`.
    bool holdsLiveItem(const QString& groupId) const;
    int localDepth(const JsonObject& local, const QString& id, QSet<QString>& visited) const;
    int storedDepth(const JsonObject& items, const QString& id, QSet<QString>& visited) const;
    JsonObject& loadedState();
    // The map under `key` of the loaded document (an empty one when absent); valid until the
    // document changes.
    const JsonObject& stateMap(const QString& key) const;
    void setStateEntry(const QString& key, const QString& id, std::optional<JsonValue> value);
    void newAuthorizationPage();
    void endAuthorizationPage();
    void checkGeneration(qint64 generation, const char* sentence) const;

    VaultStore& m_store;
    std::optional<QString> m_serverOrigin;
    HttpClientFactory m_httpClientFactory;
    QString m_status = QStringLiteral("Not connected");
    bool m_syncing = false;
    std::optional<Timestamp> m_lastSync;
    std::optional<QString> m_pendingToken;
    std::optional<QString> m_loginMode;
    bool m_setupRequired = false;
    bool m_serverOwner = false;
    qint64 m_generation = 0;
    int m_passesStarted = 0;
    bool m_checkpointing = false;
    QHash<QString, qint64> m_receivedAncestors;
    // Item id -> the stored ciphertext last found to hold a current (version 2) envelope, so an
    // unchanged item is not decoded again by every pass.
    QHash<QString, QString> m_currentEnvelopes;
    // Item id -> a local item and its fingerprint, as the last pass took it: an item equal to it
    // has the same fingerprint. Holds the store's own strings; dropped at lock.
    QHash<QString, std::pair<JsonObject, QString>> m_localPrints;
    // What the running pass found (the document, the deletion marks) and whether it applied a
    // server copy to the vault: a pass that changed none of them saves the document alone.
    std::optional<JsonObject> m_passStart;
    std::set<QString> m_passDeletions;
    bool m_passApplied = false;
    // Server revisions the pulls of this connection applied or recorded as conflicts, so a page
    // that brought nothing new is told from one that did.
    qint64 m_changesTaken = 0;
    std::optional<qint64> m_authorizationPage;
    qint64 m_lastPageMarker = 0;
    // The upload the local phase comes to next, to prepare while the current write is posted,
    // and that preparation under way for the item m_aheadId.
    std::optional<Upcoming> m_upcoming;
    std::optional<QCoro::Task<std::optional<Ahead>>> m_ahead;
    QString m_aheadId;
    // A PersonalUploadBlocked caught where it cannot be awaited on, handed to blockItem next.
    std::exception_ptr m_blockedFailure;
    std::unique_ptr<PersonalVault> m_personalVault;
    RunningRequests m_running;
    // Last: it refers to the fields above and to this connection.
    RemoteState m_remote;
};

// True exactly for "invalid_or_reused_mfa" and "invalid_mfa".
bool mfaCodeFailure(const QString& code);
// True exactly for "expired_or_invalid_assertion" and "action_clock_ahead".
bool actionLifetimeFailure(const QString& code);

// Certificate predicates; an unreadable certificate makes each false. Times in seconds.
bool deviceCertificateExpiring(const JsonValue& certificate, qint64 now);
bool organizationDeviceRenewable(const JsonValue& device, const std::optional<QString>& deviceId, qint64 now);
bool deviceCertificateExceedsEnrolmentBound(const JsonValue& certificate);

// The claims of a compact signed token, unverified: its second part as base64url, UTF-8 and a
// strict JSON object (nesting 24, replay mode). Throws FormatError or TypeError otherwise.
JsonObject signedTokenPayload(const QString& token);

// An id as one percent-encoded path segment.
QString pathSegment(const QString& id);

}  // namespace quorvane
