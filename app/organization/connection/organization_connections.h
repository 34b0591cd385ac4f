#pragma once
// OrganizationConnections: the registry the vault store keeps for everything organizational: one
// control connection per organization server and one OrganizationAccess per organization and per
// personal-sharing workspace, with the sessions, caches and generation counters that let
// asynchronous work notice that a workspace was locked underneath it. The organization request
// road (request, http, signed) lives here too. Interface thread only; nothing is locked: every
// asynchronous operation re-checks the registry's lockGeneration and the access's generation
// after each wait.

#include "app/core/windows_hello.h"
#include "app/sync/http_client.h"
#include "base/errors.h"
#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quorvane {

class Clock;
class PersonalSync;
class ServerConnection;
class VaultStore;
struct AuthorizationLoad;
struct VerifiedAuthorization;
struct TrustLoad;
struct TrustEncoding;
struct AcceptedStatementIndex;
struct RotationCommitmentIndex;

inline constexpr char kDefaultLockReason[] = "Locked · authenticator code required";
inline constexpr char kAccessRevokedReason[] = "Access expired or revoked";

// Measures the time since it was started: on a monotonic timer, or on an injected clock in tests
// so that a session can run out without waiting. Stopping it makes it read zero.
class Stopwatch {
public:
    // `clock` is not owned and must outlive the stopwatch; null measures on the monotonic timer.
    explicit Stopwatch(const Clock* clock = nullptr);
    qint64 elapsedMicroseconds() const;
    bool running() const { return m_running; }
    void stop() { m_running = false; }

private:
    const Clock* m_clock;
    qint64 m_startMs = 0;
    QElapsedTimer m_timer;
    bool m_running = true;
};

// The texts of a "remote_verify" request in the request's order, the key under which a workspace
// remembers the library's verdict, with their hash taken once. A load looks every listed creation
// up twice and inserts it once, and the memo rehashes its keys as it grows through thousands of
// them, each several kilobytes of token and certificate; hashing those texts again every time cost
// more than the rest of the memo's work. The hash is Qt's own, with the seed every QHash of this
// run uses. Two keys are equal only when their texts are equal, text for text.
struct VerifiedRequestKey {
    QStringList texts;
    size_t hash = 0;

    VerifiedRequestKey() = default;
    explicit VerifiedRequestKey(QStringList requestTexts);
    bool isEmpty() const { return texts.isEmpty(); }
    // The hashes only spare comparing the texts of keys that differ.
    bool operator==(const VerifiedRequestKey& other) const { return hash == other.hash && texts == other.texts; }
};
size_t qHash(const VerifiedRequestKey& key, size_t seed) noexcept;

// The whole client-side state of one workspace. Plain data: every organization layer reads and
// writes the fields directly; only `authorization`, `authorizationIncomplete` and `vaultBusy` go
// through setters. Equality is identity. Not copyable.
class OrganizationAccess {
public:
    OrganizationAccess(QString origin, QString organizationId, QString serverId);
    Q_DISABLE_COPY_MOVE(OrganizationAccess)

    QString origin;          // server origin
    QString organizationId;  // organization id, or "personal-" + identity ID for personal sharing
    QString serverId;        // id of the server's ServerConnection; "personal-sharing" for sharing
    // The connection of a personal-sharing workspace (not owned; outlives the access); null for
    // organizations.
    PersonalSync* personalSync = nullptr;
    QString reason = QString::fromUtf8(kDefaultLockReason);  // the card's status line
    qint64 clockOffset = 0;                                  // server clock offset at unlock, seconds
    std::optional<QString> accessToken;                      // the session token; memory only
    std::optional<QDateTime> expiresAt;                      // session end as the server sent it
    std::optional<Stopwatch> sessionWatch;                   // started when the unlock began
    qint64 expiresIn = 900;                                  // session lifetime granted, seconds
    qint64 generation = 0;                                   // bumped by every lock
    bool unlocking = false;
    bool revokePending = false;  // the server has not confirmed the end of the previous token
    std::optional<qint64> itemCount;
    bool helloEnabled = false;
    bool configuringHello = false;
    bool vaultLoaded = false;
    bool ownsScope = false;
    bool securityProcessing = false;  // security work (key rotation) runs for this workspace
    int securityBackoff = 0;          // 0..4, exponent of the background retry delay
    std::optional<QDateTime> securityDue;
    std::optional<QString> name;
    JsonObject resources;      // resource id -> verified server resource
    JsonArray grants;          // the workspace's grant list (maps)
    JsonArray members;         // member rows (maps)
    JsonObject directoryCache; // identity ID -> directory entry
    // The texts of a "remote_verify" request, in the request's order -> the claims it verified
    // (OrganizationSharing::verifyRemembered, and every verification during a vault load); a
    // request is found only by texts equal to the last byte. Emptied when the workspace locks.
    QHash<VerifiedRequestKey, JsonObject> verifiedStatements;
    // Pure functions of a signed token's text, remembered by the whole text because a load meets
    // each token several times (in the authorization, as the item's revision, for its epoch, for
    // every child's rights): the unchecked claims (OrganizationSharing::payload) and
    // authorityProofHash. Emptied when the workspace locks.
    mutable QHash<QString, JsonObject> tokenClaims;
    mutable QHash<QString, QString> proofHashes;
    // Another pure function of a text: the key envelope a ciphertext decodes to
    // (OrganizationSharing::decoded). A load meets each envelope as the item's own, as its epoch's
    // and as every child's ancestor; the maps it keeps share one storage. Emptied when the
    // workspace locks.
    mutable QHash<QString, JsonObject> envelopes;
    // Item id -> the last "tree_open" a vault load sent for it in this session: the request (its
    // envelopes and wrapped keys, nothing in the clear) and the library's reply (the item's
    // plaintext), so an item served again with the very same request is not opened again. The
    // reply is wiped and both are emptied when the workspace locks.
    struct OpenedTree {
        JsonObject request;
        JsonObject reply;
    };
    QHash<QString, OpenedTree> openedTrees;
    // Indexes of the journal record in `trust` for the rules that ask about one resource at a
    // time (JournalIndex): each keeps the part of the record it was built from and is built again
    // when that part no longer compares equal. Emptied when the workspace locks.
    mutable std::shared_ptr<AcceptedStatementIndex> acceptedIndex;
    mutable std::shared_ptr<RotationCommitmentIndex> commitmentIndex;
    QSet<QString> verifiedMembers;
    std::optional<JsonObject> sharingPolicy;
    std::optional<JsonObject> trust;  // the trust document, held until the workspace locks
    // The trust document as this session last wrote it: a save of an unchanged document writes
    // nothing. Shares its storage with `trust` until that changes, so it costs no copy.
    std::optional<JsonObject> savedTrust;
    // The JSON of the large parts of the document as last packed, for the next save to reuse
    // where they are unchanged (OrganizationTrust::saveTrust).
    std::shared_ptr<TrustEncoding> trustEncoding;
    // The first load of `trust` under way; later callers join it instead of installing a copy.
    std::shared_ptr<TrustLoad> trustLoad;
    // The authorization load under way; later callers join it.
    std::shared_ptr<AuthorizationLoad> authorizationLoad;
    // What the last authorization load of this session fetched and accepted, for the next one to
    // build on.
    std::shared_ptr<const VerifiedAuthorization> lastAuthorization;
    // Resource id -> the creation record ({id, proof, certificate}, as the authorization document
    // lists it) of each first revision verified since that load: the next load expects them in
    // the document, wherever they are listed, and fetches only around them.
    JsonObject servedCreations;
    JsonObject creations;             // resource id -> verified creation claims plus "_proof"
    JsonObject grantOffers;           // grant id -> verified grant.offer claims plus "_proof"
    QSet<QString> activeOwners;
    QSet<QString> activeAdministrators;  // active owners and administrators
    QStringList notices;
    QHash<QString, QSet<QString>> rightsCache;   // memo of computed author rights
    QHash<QString, JsonArray> grantIndex;        // "<recipientId>/<resourceId>" -> grants
    std::optional<QString> helloOperationId;     // the running Windows Hello ceremony
    // The clock `unlocked` reads the device time from (not owned); null: the system clock. The
    // registry sets the vault store's clock.
    const Clock* clock = nullptr;

    // The validated authorization document. A load replaces it with a new object, so comparing
    // the pointer before and after a wait tells whether it was reloaded.
    const std::shared_ptr<JsonObject>& authorization() const { return m_authorization; }
    void setAuthorization(std::shared_ptr<JsonObject> authorization) { m_authorization = std::move(authorization); }
    // The authorization could not be fully verified or needs review; sharing and rotation pause.
    bool authorizationIncomplete() const { return m_authorizationIncomplete; }
    void setAuthorizationIncomplete(bool incomplete) { m_authorizationIncomplete = incomplete; }
    // A vault load, write or rotation is running.
    bool vaultBusy() const { return m_vaultBusy; }
    void setVaultBusy(bool busy) { m_vaultBusy = busy; }

    // origin + "/" + organizationId; records and groups of the workspace carry it as `server`.
    QString key() const { return origin + QLatin1Char('/') + organizationId; }
    bool personal() const { return personalSync != nullptr; }
    // The user's own personal vault rather than another person's shared one.
    bool ownPersonal() const;
    // Personal sharing: its connection holds a session and the vault store is unlocked.
    // Organization: a token is held, the stopwatch is short of `expiresIn` whole seconds and the
    // server-adjusted device time is strictly before `expiresAt`.
    bool unlocked() const;

    // Expires when the access is destroyed: detached work holds it instead of the access.
    std::weak_ptr<const void> lifetime() const { return m_lifetime; }

private:
    std::shared_ptr<const void> m_lifetime = std::make_shared<int>(0);
    std::shared_ptr<JsonObject> m_authorization;
    bool m_authorizationIncomplete = false;
    bool m_vaultBusy = false;
};

// Thrown by the vault load and resource verification when the authorization was replaced while
// they waited.
class OrganizationAuthorityChanged : public StateError {
public:
    OrganizationAuthorityChanged() : StateError(QStringLiteral("Authorization changed during verification")) {}
    QString text() const override;
};

// Thrown by the journal replay after it stored the authorization: the founding owner must
// upgrade the authorization history.
class OrganizationAuthorityMigrationRequired : public QuorvaneError {
public:
    OrganizationAuthorityMigrationRequired();
    QString text() const override;
};

// Thrown by the journal replay after it stored the authorization: older two-person approvals
// need comparison with an already trusted device.
class OrganizationApprovalHistoryReviewRequired : public QuorvaneError {
public:
    OrganizationApprovalHistoryReviewRequired(qint64 revision, QString head, qint64 count);
    QString text() const override;

    qint64 revision;  // the verified authority revision
    qint64 count;     // older approvals without bound targets
    QString head;     // the verified authority head
};

// A job handed to the screens' runExclusive callback.
using ExclusiveJob = std::function<QCoro::Task<>()>;

// Named arguments of OrganizationConnections::request. The last two stand for values attached
// to a running request tree: callers pass them on to every call the tree makes.
struct OrganizationRequestOptions {
    std::optional<JsonObject> body;
    QString method = QStringLiteral("GET");
    // The organization key whose security work this call belongs to: writes to that workspace
    // pass while its securityProcessing flag is set.
    std::optional<QString> securityOrganization;
    // Set on the single re-send of a signed call refused for clock or lifetime reasons, so a
    // call is re-signed at most once.
    bool clockRetry = false;
};

// Named arguments of OrganizationConnections::http.
struct OrganizationHttpOptions {
    QString method = QStringLiteral("POST");
    std::optional<JsonObject> body;
    std::optional<QString> token;  // sent as the bearer token
    bool assemble = true;          // joins fragmented GET answers
    // A session revocation must reach the server even when the vault locks meanwhile; every
    // other call ends with the lock.
    bool survivesLock = false;
};

class OrganizationConnections {
public:
    // `store` is not owned and outlives the registry.
    explicit OrganizationConnections(VaultStore& store);
    ~OrganizationConnections();
    Q_DISABLE_COPY_MOVE(OrganizationConnections)

    // --- Fields ------------------------------------------------------------------------------------
    VaultStore& store() const { return m_store; }
    WindowsHello& hello() { return m_hello; }
    bool helloAvailable() const { return m_helloAvailable; }
    void setHelloAvailable(bool available) { m_helloAvailable = available; }
    // Server origin -> control connection. Shared: a call of a connection that forget or lockAll
    // drops holds it until the call has ended.
    const std::map<QString, std::shared_ptr<PersonalSync>>& controls() const { return m_controls; }
    // The accesses in insertion order; the key of each is its key().
    const std::vector<std::unique_ptr<OrganizationAccess>>& organizations() const { return m_organizations; }
    OrganizationAccess* organization(const QString& key) const;
    // Adds `access` under its key unless one is there; returns the registered one.
    OrganizationAccess& addOrganization(std::unique_ptr<OrganizationAccess> access);
    // The access of origin + "/" + organizationId, added (locked) when it is not there yet.
    OrganizationAccess& registerOrganization(const QString& origin, const QString& organizationId,
                                             const QString& serverId);
    // Removes the access under `key` (it is destroyed); nothing when there is none.
    void removeOrganization(const QString& key);
    std::unique_ptr<QTimer>& sessionTicker() { return m_sessionTicker; }      // 1-second ticker
    std::unique_ptr<QTimer>& securityTimer() { return m_securityTimer; }      // 30-second poll
    std::unique_ptr<QTimer>& kickTimer() { return m_kickTimer; }              // 500 ms kick
    bool securityPollRunning() const { return m_securityPollRunning; }
    void setSecurityPollRunning(bool running) { m_securityPollRunning = running; }
    const std::function<bool()>& isBusy() const { return m_isBusy; }
    void setIsBusy(std::function<bool()> isBusy) { m_isBusy = std::move(isBusy); }
    const std::function<QCoro::Task<>(ExclusiveJob)>& runExclusive() const { return m_runExclusive; }
    void setRunExclusive(std::function<QCoro::Task<>(ExclusiveJob)> run) { m_runExclusive = std::move(run); }
    qint64 lockGeneration() const { return m_lockGeneration; }
    // Expires when the registry is destroyed (with its store): detached work that may outlive it,
    // such as a background revocation, checks it before touching the registry again.
    std::weak_ptr<const void> lifetime() const { return m_lifetime; }

    // Replaces how each organization call's HTTP client is made, for the registry's own calls
    // and for the control connections it creates (tests trust their server's certificate).
    void setHttpClientFactory(HttpClientFactory factory);
    // A stopwatch started now, measured on the store's clock when a test injected one.
    Stopwatch startStopwatch() const;

    // --- Registry ----------------------------------------------------------------------------------
    // Rebuilds control connections and accesses from the stored server list; adds, never removes.
    QCoro::Task<> restore();
    // Ends one workspace's session, clears its caches and removes its records and groups from the
    // store; a held token is revoked on the server in the background.
    void lock(OrganizationAccess& access, QString reason = QString::fromUtf8(kDefaultLockReason));
    // Asks the server to end `token`'s session; clears revokePending when it confirms (or says
    // the token is no longer valid) and the access is still at `generation`. Never fails.
    QCoro::Task<> revoke(OrganizationAccess* access, QString token, qint64 generation);
    void lockAll();
    // Locks and removes every workspace of `origin` and its control connection.
    void forget(const QString& origin);
    // The control connection of `origin`, created on first use.
    PersonalSync& control(const QString& origin);
    // Throws "Identity locked or operation cancelled" unless the store is unlocked, not the
    // sample vault, and the lock generation is still `generation`.
    void check(qint64 generation) const;
    // Notifies the vault store's listeners.
    void refresh();

    // --- Request road ------------------------------------------------------------------------------
    // One call within the unlocked session of `access` (its personal connection for a
    // personal-sharing workspace, else `http` with the session token). See the .cpp for the rules.
    QCoro::Task<JsonObject> request(OrganizationAccess* access, QString path, OrganizationRequestOptions options = {});
    // One JSON call to an organization server with an optional bearer token.
    QCoro::Task<JsonObject> http(QString origin, QString path, OrganizationHttpOptions options = {});
    // `operation` over `data` signed with the server-account device of `control`: the body of a
    // signed call.
    QCoro::Task<JsonObject> signedAction(PersonalSync* control, QString operation, JsonObject data);

    // --- Sign-in, discovery, creation, unlock (organization_unlock.cpp) ----------------------------
    // Every operation captures lockGeneration at its start and fails with "Identity locked or
    // operation cancelled" once the vault locks.
    // Registers this identity's device with the server through its control connection.
    QCoro::Task<JsonObject> prepare(ServerConnection server, std::optional<QString> bootstrapToken,
                                    std::optional<QString> invitationToken, std::optional<JsonObject> setup);
    // Completes the server sign-in with an authenticator code, settles the pending invitation and
    // discovers the server's organizations; returns the recovery codes the server issued.
    QCoro::Task<QStringList> authenticate(ServerConnection server, QString code, std::optional<QString> invitationToken);
    // Lists the server's organizations, records the server role, renews the account device and
    // reconciles the accesses of this origin with the list. A list of more than 1,000 distinct
    // organizations fails and changes no access.
    QCoro::Task<> discover(ServerConnection server);
    // Creates an organization with a sealed name and a signed organization.create.
    QCoro::Task<> createOrganization(ServerConnection server, QString name);
    // Opens one organization session (at most 900 seconds) with an authenticator code or Windows
    // Hello. `access` must be registered; it may be destroyed while this runs.
    QCoro::Task<> unlock(OrganizationAccess* access, QString code, bool useHello = false);
    // Enrols (or, with `disable`, turns off) Windows Hello unlock for an unlocked organization;
    // the session always ends afterwards.
    QCoro::Task<> configureHello(OrganizationAccess* access, QString code, bool disable);
    // One tick of the 1-second session ticker: locks every organization whose session ran out.
    void sessionTick();

private:
    void dropItems(const QString& key);

    VaultStore& m_store;
    WindowsHello m_hello;
    bool m_helloAvailable = false;
    std::map<QString, std::shared_ptr<PersonalSync>> m_controls;
    std::vector<std::unique_ptr<OrganizationAccess>> m_organizations;
    std::unique_ptr<QTimer> m_sessionTicker;
    std::unique_ptr<QTimer> m_securityTimer;
    std::unique_ptr<QTimer> m_kickTimer;
    bool m_securityPollRunning = false;
    std::function<bool()> m_isBusy;
    std::function<QCoro::Task<>(ExclusiveJob)> m_runExclusive;
    qint64 m_lockGeneration = 0;
    HttpClientFactory m_httpClientFactory;
    RunningRequests m_running;
    std::shared_ptr<const void> m_lifetime = std::make_shared<int>(0);
};

// The 43-character identifier of proofs, heads and targets: unpadded base64url SHA-256 of the
// UTF-8 text.
QString authorityProofHash(const QString& text);
// The same, remembered in the workspace's memo.
QString authorityProofHash(const OrganizationAccess& access, const QString& text);
// Whether `id` has the form this system gives organization ids (32 lower-case hexadecimal
// digits). Ids a server lists become request paths, storage keys and sealing contexts, so any
// other text is refused.
bool acceptableOrganizationId(const QString& id);
// Server seconds since the epoch `durationSeconds` from now on `origin`'s clock, less 60.
qint64 signedExpiryAt(VaultStore& store, const QString& origin, qint64 durationSeconds);

}  // namespace quorvane
