#pragma once
// Internals of the test server: the state tables, the request pipeline and the route handlers.
// Handlers run on the HTTP library's worker threads under the one state mutex; a held request
// waits outside it, so it never blocks the others.

#include "tests/server/test_pki.h"
#include "tests/server/test_server.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace zrtest {

using quorvane::JsonArray;
using quorvane::JsonObject;
using quorvane::JsonValue;

// A refusal: answered as {"error": code, "message": message} with the status.
struct HttpError {
    int status;
    QString code;
    QString message;
};

struct Fault {
    enum class Action { Reply, EmptyBody, Redirect, Drop, Hold, CommitThenReply, Mutate, PadTo, Fragment, StallBody, Drip };
    FaultMatch match;
    std::optional<std::regex> pathPattern;
    int remaining = 1;  // negative: never runs out
    int skip = 0;       // matching requests still let through before it applies
    Action action = Action::Reply;
    int status = 0;
    std::optional<QByteArray> body;
    QString location;
    std::shared_ptr<Gate> gate;
    ReplyMutation mutation;
    qint64 padBytes = 0;       // PadTo: the body size; StallBody: the bytes sent before the stall
    FragmentPlan plan;
    std::vector<std::pair<std::string, std::string>> headers;  // Reply: added to the answer
    int dripMs = 0;            // Drip: the pause before each byte

    bool beforeHandling() const
    {
        return action == Action::Reply || action == Action::EmptyBody || action == Action::Redirect
            || action == Action::Drop || action == Action::Hold || action == Action::Drip;
    }
};

// One request as the handlers see it.
struct Exchange {
    std::string method;
    std::string path;
    std::string query;
    std::multimap<std::string, std::string> params;
    std::vector<std::string> captures;  // the route's groups
    QByteArray body;
    QString bearer;
    QString adminToken;                 // the "X-ZR-Admin-Token" header
    JsonObject claims;                  // unverified claims of `signed`, for matching
    // Filled when the route takes a session.
    QString identityId;
    QString deviceId;
    QString organizationId;  // set when the bearer is an organization session

    QString param(const std::string& name) const;
    bool hasParam(const std::string& name) const { return params.count(name) > 0; }
    QString capture(size_t index) const { return QString::fromStdString(captures.at(index)); }
};

struct Answer {
    int status = 200;
    QByteArray body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool drop = false;
    // Set: the body stops after `stallAfter` bytes until the gate is released.
    std::shared_ptr<Gate> stall;
    qint64 stallAfter = 0;
    // Positive: the body goes out one byte after each pause of this many milliseconds.
    int dripMs = 0;
};

// The authenticator state of an account or pending registration: the last step accepted (each
// is accepted once) and the run of wrong codes that locks code entry for a while.
struct CodeState {
    qint64 lastStep = -1;
    int wrongCodes = 0;
    qint64 lockedUntil = 0;
};

struct DeviceRow {
    QString id;
    QString certificate;
    QString organizationId;
    bool blocked = false;
    std::vector<QString> history;  // earlier certificates, so old statements keep verifying
};

struct AccountRow {
    QString identityId;
    QString rootKey;
    QString totpSecret;
    CodeState codes;
    std::vector<std::pair<QString, bool>> recoveryCodes;  // hash, used
    QString role = QStringLiteral("user");
    bool suspended = false;
    bool canCreateOrganizations = false;  // approved to create organizations by an administrator
    std::optional<JsonObject> profile;
    std::optional<QString> displayName;
    std::vector<DeviceRow> devices;

    DeviceRow* device(const QString& deviceId);
};

struct PendingRegistration {
    QString identityId;
    QString deviceId;
    QString certificate;
    QString rootKey;
    QString totpSecret;
    CodeState codes;
    qint64 expiresAt = 0;
    bool ownerSetup = false;
    QString invitationId;  // the invitation the registration's invitation token names
    JsonObject setup;      // the setup configuration an owner registration carries
};

struct ChallengeRow {
    QString identityId;
    QString deviceId;
    QString purpose;
    qint64 expiresAt = 0;
    bool used = false;
    QString organizationId;  // organization challenges only
};

// A Windows Hello credential registered for one organization device of an account.
struct HelloCredential {
    QByteArray credentialId;
    QByteArray publicKey;   // Ed25519
    QByteArray userId;
    quint32 signCount = 0;
};

// The state between a Windows Hello options call and its finish call; used once.
struct HelloTicket {
    bool enrolment = false;
    QString organizationId;
    QString identityId;
    QString deviceId;
    QByteArray challenge;
    QByteArray userId;
    qint64 expiresAt = 0;
};

struct SessionRow {
    QString identityId;
    QString deviceId;
    QString refreshToken;
    qint64 expiresAt = 0;
    qint64 refreshExpiresAt = 0;
    bool revoked = false;
};

struct ResourceRow {
    QString scopeId;
    std::vector<JsonObject> revisions;     // revision n at n - 1, as committed
    std::map<qint64, JsonObject> replaced; // served instead of the committed revision
    qint64 servedRevision = 0;             // 0: the latest
    int status = 0;                        // non-zero: reads answer this status
    JsonObject flags;                      // extra keys added to every served revision
    JsonValue epochProof;                  // the rotation that set the current epoch, when one did
    JsonValue epochCertificate;
    // The creation record the personal authorization document listed for this row last time, and
    // its JSON: every reading lists every creation, and one equal to the record listed before is
    // not encoded again.
    JsonValue listedCreation;
    QByteArray listedCreationJson;

    qint64 latest() const { return static_cast<qint64>(revisions.size()); }
    JsonObject served(qint64 revision) const;
    // served(revision).value(key), without copying the revision.
    JsonValue servedValue(qint64 revision, const QString& key) const;
};

// The fields a write signs and the server stores unchanged, in the order it serves them.
const QStringList& signedResourceFields();

// The revision of `resourceId` that a signed "resource.write" or "keys.rotate" makes, as a write
// or a rotation stores it: the signed fields unchanged, "revision" its base + 1, "proof" and
// "certificate", and the epoch's rotation when the revision is no rotation itself. Unchecked.
JsonObject signedRevision(const ResourceRow& row, const QString& resourceId, const QString& token,
                          const JsonValue& certificate);

struct OrganizationRow {
    QString ownerId;
    JsonValue ciphertext;  // the sealed name, opaque here
    bool suspended = false;
    bool deleted = false;
};

// The server's policies and limits, as its administrators set them.
struct ServerConfigRow {
    QString name;
    QString registration;          // "open", "invitation" or "disabled"
    QString organizationCreation;  // "any", "approved", "admins" or "disabled"
    qint64 maxUsers = 0;
    qint64 maxOrganizationsPerIdentity = 0;
    qint64 maxResourcesPerScope = 0;
    qint64 revision = 1;

    JsonObject toJson() const;
};

// An unlocked administration session ("X-ZR-Admin-Token"); never renewed.
struct AdminSessionRow {
    QString identityId;
    qint64 expiresAt = 0;
};

struct MemberRow {
    explicit MemberRow(QString role = {}, bool suspended = false) : role(std::move(role)), suspended(suspended) {}

    QString role;  // "owner", "admin", "member" or "removed"
    bool suspended = false;
    // The member's names in the organization; every change (and every verification) moves the
    // profile revision on.
    QString displayName;
    QString username;
    qint64 profileRevision = 1;
    JsonValue verification;  // {proof, ownerId, verifiedAt} of the owner verification, or null
};

// An organization session (an "O" bearer).
struct OrganizationSessionRow {
    QString organizationId;
    QString identityId;
    QString deviceId;
    QString method = QStringLiteral("totp");
    qint64 expiresAt = 0;
    bool revoked = false;
};

struct FeedEntry {
    QString resourceId;
    qint64 revision;
};

// A rotation the server settled: applied ("keys.rotate" committed) or fenced (it never can).
struct RotationRow {
    QString scopeId;
    bool fenced = false;
    QStringList resourceIds;
};

// A share preparation named by a committed "keys.rotate": its root, and whether it was cancelled.
struct SharePreparationRow {
    QString scopeId;
    QString rootId;
    bool cancelled = false;
};

struct StoredStatement {
    QString token;
    int status;
    QByteArray reply;
};

struct FrozenDocument {
    JsonObject firstPageHead;  // the scalars of the first page, extras included
    JsonObject repeatedHead;   // the scalars every later page repeats
    std::vector<std::pair<QString, JsonValue>> items;  // list name, item
    // The JSON of the items at the same places, where it was kept from an earlier reading; an
    // item beyond it, or with an empty text, is encoded when its page is served.
    std::vector<QByteArray> itemJson;
};

// A journal statement as the authorization document lists it (with its "id"), and its JSON,
// kept for the next reading of the same journal.
struct ListedStatement {
    JsonObject statement;
    JsonValue item;
    QByteArray json;
};

// One scope's signed authority journal: the entries the authorization document lists under
// "statements" ({"proof", "certificate"}), in journal order, so the statement at position p
// carries authorityRevision p; `head` is the proof hash of the last one (empty before the first).
struct AuthorityJournal {
    std::vector<JsonObject> statements;
    QString head;

    qint64 revision() const { return static_cast<qint64>(statements.size()); }

    // How the journal's authorization document is served (JournalTools). Each first page freezes
    // a new snapshot, so a reader that pages sees one document whatever changes meanwhile,
    // unless `frozen` is off: continuations are then cut from the current state.
    JsonObject documentFields;                          // overrides of the document's scalars
    std::vector<std::pair<QString, JsonValue>> items;   // list name, item: the other lists
    PageHook pageHook;
    bool frozen = true;
    qint64 readings = 0;                                // first pages served, for snapshot ids
    std::map<QString, int> pagesServed;                 // snapshot id -> pages served of it
    // Every reading lists the whole journal: a statement equal to the one listed last time at its
    // position is neither rebuilt nor encoded again.
    std::vector<ListedStatement> listed;
    // The same for `items`: each one listed last time at its place, and its JSON.
    std::vector<std::pair<JsonValue, QByteArray>> listedItems;
};

// One proposal of an organization's two-person approval: "pending", then "approved" or
// "rejected" by a different owner, and "consumed" by the change it authorized.
struct ProposalRow {
    QString operation;
    JsonObject targetData;
    QString targetHash;
    QString proposer;
    QString approver;
    QString state = QStringLiteral("pending");
    qint64 expiresAt = 0;
};

// An organization's governance records as the server enforces them.
struct GovernanceState {
    JsonObject policy = defaultPolicy();           // revision and the five policy fields
    std::map<QString, ProposalRow> proposals;      // by proposal id

    static JsonObject defaultPolicy();
};

// One signed invitation to an organization: "pending" until its recipient accepts it.
struct InvitationRow {
    QString scopeId;
    QString proof;
    QString certificate;
    QString recipientId;
    QString role;
    QString tokenHash;  // empty for an invitation without a link token
    JsonValue displayName;  // the inviter's choice, or null
    QString username;       // the inviter's choice, or allocated
    qint64 expires = 0;
    QString state = QStringLiteral("pending");
};

struct FragmentSet {
    std::vector<std::pair<qint64, QByteArray>> pieces;  // start offset, answer bytes
    // The session the first piece was served to; continuations need a live session of the same
    // identity and device. Empty for answers served without a session.
    QString identityId;
    QString deviceId;
};

struct State {
    bool setupRequired = false;
    ServerConfigRow config;
    std::map<QString, AdminSessionRow> adminSessions;  // by administration token
    std::vector<JsonObject> serverAudit;               // {action, actor, target}, oldest first
    std::map<QString, AccountRow> accounts;
    std::map<QString, PendingRegistration> pending;
    std::map<QString, ChallengeRow> challenges;
    std::map<QString, SessionRow> sessions;          // by access token
    std::map<QString, QString> refreshTokens;        // refresh token -> access token
    std::map<QString, ResourceRow> resources;
    std::map<QString, OrganizationRow> organizations;                 // by organization id
    std::map<QString, std::map<QString, MemberRow>> members;          // organization id -> identity -> row
    std::map<QString, OrganizationSessionRow> organizationSessions;   // by token
    std::map<QString, AuthorityJournal> journals;                     // by scope id
    // organization id + "/" + identity + "/" + organization device id -> credential
    std::map<QString, HelloCredential> helloCredentials;
    std::map<QString, HelloTicket> helloTickets;                      // by ticket
    std::map<QString, GovernanceState> governance;                    // by organization id
    std::map<QString, InvitationRow> invitations;                     // by invitation id
    std::map<QString, JsonArray> administrationResources;             // organization id -> report resources
    // organization id -> item -> the recovery custodian whose committed rotation took the item's
    // custody, until an owner restores its ownership or hands its custody on
    std::map<QString, std::map<QString, QString>> recoveryTakeovers;
    // organization id -> report ("audit", "incidents", "access", "teams", "templates", "reviews")
    // -> its items; every change moves the organization's report version, which ends the
    // snapshots taken before it.
    std::map<QString, std::map<QString, JsonArray>> reports;
    std::map<QString, qint64> reportVersions;
    std::map<QString, std::vector<FeedEntry>> feeds; // by scope; the cursor is the entry count
    std::map<QString, JsonObject> grants;            // by id: code-unit order is the list order
    // organization id -> its verified-only sharing policy {scopeId, revision, verifiedOnly, proof?,
    // certificate?}; absent: the default policy of revision 0.
    std::map<QString, JsonObject> sharingPolicies;
    std::map<QString, StoredStatement> statements;   // by iss + "\n" + jti
    std::map<QString, RotationRow> rotations;        // by the rotation's jti
    std::map<QString, SharePreparationRow> sharePreparations;  // by share id
    std::map<QString, FrozenDocument> snapshots;
    std::deque<QString> snapshotOrder;               // oldest first; a few are kept
    std::map<std::string, FragmentSet> fragments;    // by request without continuation + hash
    std::deque<std::string> fragmentOrder;
    qint64 version = 0;
};

// The checked claims of a signed request body.
struct SignedRequest {
    QString token;
    JsonObject payload;
    JsonObject data;
    QString op;
    QString replayKey;
};

class ServerCore {
public:
    explicit ServerCore(ServerOptions options);
    ~ServerCore();

    void start();
    void stop();

    ServerOptions options;
    ServerClock clock;
    QString originText;
    QByteArray caPem;
    quint16 port = 0;

    // Everything below is guarded by `mutex`.
    mutable std::mutex mutex;
    State state;
    std::vector<std::shared_ptr<Fault>> faults;
    std::vector<LoggedRequest> log;
    qint64 nextSeq = 1;

    void addFault(std::shared_ptr<Fault> fault);
    void addFeedEntry(const QString& scopeId, const QString& resourceId, qint64 revision);

private:
    using Handler = Answer (ServerCore::*)(Exchange&);
    // Session: an account session ("S" bearer); Organization: an organization session ("O");
    // Either: whichever the bearer is.
    enum class Auth { None, Session, Organization, Either };
    struct Route {
        std::string method;
        std::regex pattern;
        Auth auth;
        Handler handler;
    };

    void serve(const httplib::Request& request, httplib::Response& response);
    Answer dispatch(Exchange& exchange, std::shared_ptr<Fault> postFault);
    std::shared_ptr<Fault> takeFault(const Exchange& exchange, bool beforeHandling);
    void resolveSession(Exchange& exchange);
    void resolveOrganizationSession(Exchange& exchange);
    void resolveBearer(Exchange& exchange);
    std::optional<Answer> continuation(Exchange& exchange);
    Answer fragmentAnswer(const Exchange& exchange, const Answer& whole, const FragmentPlan& plan);
    void finish(Answer& answer, httplib::Response& response) const;

    // Stage 1: information, sign-in, directory.
    Answer info(Exchange& exchange);
    Answer setupStatus(Exchange& exchange);
    Answer challenge(Exchange& exchange);
    Answer registerDevice(Exchange& exchange);
    Answer signIn(Exchange& exchange);
    Answer refresh(Exchange& exchange);
    Answer identity(Exchange& exchange);
    Answer publishProfile(Exchange& exchange);
    Answer publishName(Exchange& exchange);
    Answer renewDevice(Exchange& exchange);
    // Stage 2: personal resources, the change feed, grants, the authorization document.
    Answer grants(Exchange& exchange);
    Answer changes(Exchange& exchange);
    Answer authorization(Exchange& exchange);
    Answer resource(Exchange& exchange);
    Answer scopeResources(Exchange& exchange);
    Answer resourceRevision(Exchange& exchange);
    Answer writeResource(Exchange& exchange);
    // Stage 3: organizations and their sessions.
    Answer scopes(Exchange& exchange);
    Answer adminMe(Exchange& exchange);
    Answer createOrganization(Exchange& exchange);
    Answer lockOrganization(Exchange& exchange);
    // Stage 4: the authorization document of an organization scope, from its journal.
    Answer organizationAuthorization(Exchange& exchange);
    // Stage 3, second half: organization unlock and Windows Hello (routes_organization_unlock.cpp).
    Answer unlockOrganization(Exchange& exchange);
    Answer helloUnlockOptions(Exchange& exchange);
    Answer helloUnlockFinish(Exchange& exchange);
    Answer helloEnrollOptions(Exchange& exchange);
    Answer helloEnrollFinish(Exchange& exchange);
    Answer helloDisable(Exchange& exchange);
    // Stage 4: governance.
    Answer governanceAction(Exchange& exchange);
    Answer membershipChange(Exchange& exchange);
    Answer memberSecurity(Exchange& exchange);
    Answer accessRevoke(Exchange& exchange);
    // Security incidents (routes_incidents.cpp): the incident a suspension's data names is opened
    // in the incidents report unless it is there; updates close it or change a credential task.
    void openIncident(const QString& organizationId, const JsonObject& data);
    Answer incidentUpdate(Exchange& exchange);
    // Custody reassignment and ownership after recovery (routes_recovery.cpp).
    Answer recoveryCustody(Exchange& exchange);
    // Teams, permission templates and access reviews (routes_governance_lists.cpp).
    Answer governanceListAction(Exchange& exchange);
    Answer deviceSecurity(Exchange& exchange);
    // Invitations (routes_invitations.cpp).
    Answer createInvitation(Exchange& exchange);
    Answer listInvitations(Exchange& exchange);
    Answer acceptInvitation(Exchange& exchange);
    // The authority checkpoint (routes_authority_checkpoint.cpp).
    Answer authorityCheckpoint(Exchange& exchange);
    // Server administration (routes_server_admin.cpp).
    Answer adminUnlock(Exchange& exchange);
    Answer adminOverview(Exchange& exchange);
    Answer adminChange(Exchange& exchange);
    // The caller's live administration session, else 401 "admin_session_expired".
    void requireAdminSession(const Exchange& exchange) const;
    // Organization administration report and the authorization upgrade (routes_administration.cpp).
    Answer administrationReport(Exchange& exchange);
    Answer authorizationUpgrade(Exchange& exchange);
    // The paged audit, incident, access and governance reports (routes_reports.cpp).
    Answer pagedReport(Exchange& exchange);
    // The report frozen for one reading: its items in order (governance: by collection), the
    // report version it was taken at in the repeated head, the governance policy in the first.
    FrozenDocument frozenReport(const Exchange& exchange, const QString& report);
    // The administration report's fields beyond resources and grants.
    JsonObject administrationDetails(const QString& scope) const;
    // Member directory, owner verification and the sharing policy (routes_members.cpp).
    Answer memberDirectory(Exchange& exchange);
    Answer sharingPolicy(Exchange& exchange);
    Answer verifyMembership(Exchange& exchange);
    Answer memberProfile(Exchange& exchange);
    // Refuses names that are not canonical or that another member of `organizationId` holds
    // (409 "canonical_names_required", "display_name_taken", "username_taken"); a null display
    // name is not checked.
    void requireFreeNames(const QString& organizationId, const QString& identityId, const JsonValue& displayName,
                          const QString& username) const;
    // A username no member or pending invitation of `organizationId` holds.
    QString allocateUsername(const QString& organizationId) const;
    Answer setSharingPolicy(Exchange& exchange);
    // Grant offers and their answers (routes_grants.cpp).
    Answer offerGrant(Exchange& exchange);
    Answer answerGrant(Exchange& exchange);
    // Key rotation and rotation fences (routes_rotation.cpp).
    Answer rotateKeys(Exchange& exchange);
    Answer fenceRotation(Exchange& exchange);
    Answer cancelSharing(Exchange& exchange);
    void journalRotation(const Exchange& exchange, const QString& scope, const SignedRequest& request,
                         const QString& certificate);
    void recordRecoveryTakeovers(const Exchange& exchange, const QString& scope, const SignedRequest& request,
                                 const QString& certificate, const QStringList& ids);
    // Grant answers (routes_grants.cpp).
    void addRecoveryCustodyEvidence(const Exchange& exchange, const JsonObject& grant);
    // In a personal scope, records the body's "authorityLink" with the statement just journaled
    // and makes the link's hash the head, as the chain of a personal scope runs through its links.
    void linkPersonalStatement(const Exchange& exchange, const QString& scope);
    // The signed gate, the organization named by the statement and a fresh authenticator code;
    // `again` is set to the stored answer when the very statement was posted before.
    SignedRequest checkGovernance(Exchange& exchange, const QString& operation, std::optional<Answer>& again);
    // The signer is an active owner (or, unless `ownerOnly`, an active administrator).
    void requireSignerRole(const Exchange& exchange, bool ownerOnly);
    // While two-person approval is on: an approved, unexpired proposal of the signer for exactly
    // this change; the caller marks it consumed once the change is journaled. Null when off.
    ProposalRow* requireApproval(const Exchange& exchange, const SignedRequest& request);
    // Journals the statement and commits the answer {ok, authorityRevision, authorityHead}.
    Answer commitGovernance(const Exchange& exchange, const SignedRequest& request);

public:
    // A challenge of purpose "organization" or "organization_hello" for one organization.
    Answer organizationChallenge(const JsonObject& body, const QString& identityId, const QString& deviceId,
                                 const QString& purpose);
    // Shared checks.
    ChallengeRow takeChallenge(const QString& nonce, const QString& identityId, const QString& deviceId,
                               const QString& purpose);
    // 429 "too_many_attempts" while a run of wrong codes keeps code entry locked.
    void refuseLockedCodeEntry(const CodeState& state) const;
    void checkCode(CodeState& state, const QString& secret, const JsonValue& code);
    SignedRequest checkSigned(const Exchange& exchange, const std::vector<QString>& operations);
    std::optional<Answer> replayed(const SignedRequest& request) const;
    Answer commitSigned(const SignedRequest& request, const JsonValue& reply);
    QString issueSession(JsonObject& into, const QString& identityId, const QString& deviceId);
    QString issueOrganizationSession(const QString& organizationId, const QString& identityId, const QString& deviceId,
                                     qint64 lifetimeSeconds);
    AccountRow& accountOf(const QString& identityId);
    // Checks a configuration against the installation's bounds; 400 "invalid_configuration".
    ServerConfigRow checkedConfiguration(const JsonObject& configuration) const;
    // The configuration the first owner's setup makes: its valid fields over the current ones.
    ServerConfigRow setupConfiguration(const JsonObject& setup) const;
    // The authorization document, shared by personal and organization scopes: the limits every
    // document announces, added to the repeated head, which then becomes the first page's head
    // with its one extra limit; the frozen snapshot kept under `id` (a few are kept, oldest
    // dropped first); and the page of `document` that starts at `offset`.
    static void finishDocumentHeads(FrozenDocument& document);
    void keepSnapshot(const QString& id, FrozenDocument document);
    JsonObject documentPage(const FrozenDocument& document, bool continuing, qint64 offset) const;
    // The page of documentPage as an answer: handed to the journal's page hook when it has one,
    // else written from the items' kept JSON.
    Answer documentAnswer(AuthorityJournal* journal, const QString& snapshotId, bool continuing, qint64 offset);
    // The page offset of a continuation ("after", a positive integer) and its snapshot, which
    // must still be kept; none for a first page.
    std::optional<std::pair<qint64, QString>> documentContinuation(const Exchange& exchange) const;
    // Appends a verified signed statement to `scopeId`'s journal after checking that it extends
    // it: data "authorityRevision" equals the journal's revision and "authorityPrevious" its head
    // (null for the first), else 409 "authority_conflict". `certificate` is the signing device's.
    void appendAuthorityStatement(const QString& scopeId, const SignedRequest& request, const QString& certificate);
    // The authorization document of an organization scope as it stands now, frozen under
    // `snapshotId`; `proofRefs` replaces grant proofs that are journal statements by references.
    FrozenDocument organizationDocument(const QString& scopeId, const QString& snapshotId, bool proofRefs);
    // A personal scope's document also serves what its journal holds, once the scope has one
    // (statements, added items such as older grants awaiting migration, field overrides).
    void addScopeJournal(const QString& scopeId, FrozenDocument& document);
    GovernanceState& governanceOf(const QString& organizationId);
    // Records an invitation from its "invitation.create" token (claims read unverified: callers
    // verify first where it matters). Fails 400 "invalid_request" on a malformed statement.
    void addInvitation(const QString& proof, const QString& certificate);
    // The pending invitation for `identityId` whose token hash is the proof hash of `token`.
    QString invitationForToken(const QString& identityId, const QString& token) const;
    const MemberRow* memberRow(const QString& organizationId, const QString& identityId) const;
    qint64 now() const { return clock.now(); }
    QString ownScope(const Exchange& exchange) const { return QStringLiteral("personal-") + exchange.identityId; }
    // The rights that live grants of `scope` give `identityId` on `resourceId` or on a group above
    // it; `pending` counts offers not yet answered too. Empty when no grant covers the resource.
    QStringList sharedRights(const QString& identityId, const QString& scope, const QString& resourceId,
                             bool pending) const;
    // The scope whose resources the caller reads: its organization's, else its personal one.
    QString readerScope(const Exchange& exchange) const
    {
        return exchange.organizationId.isEmpty() ? ownScope(exchange) : exchange.organizationId;
    }
    // The caller's scope, which a signed write's "scopeId" must name; 403 "wrong_resource_scope"
    // with `refusal` otherwise.
    QString namedScope(const Exchange& exchange, const JsonObject& data, const QString& refusal) const;

private:
    std::vector<Route> m_routes;
    std::unique_ptr<httplib::SSLServer> m_http;
    std::thread m_thread;
    // Set while stopping, so that a dripping answer ends instead of keeping a worker busy.
    std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<Gate>> heldGates() const;
};

Answer jsonAnswer(const JsonValue& value, int status = 200);
[[noreturn]] void refuse(int status, const char* code, const QString& message = {});
// The request body as a JSON object, else 400 "invalid_json" or "invalid_request".
JsonObject requestObject(const Exchange& exchange);
// A non-empty text under `key` of a request body, else 400 "invalid_request".
QString requiredText(const JsonObject& body, const char* key);
QString rfc1123(qint64 unixSeconds);

}  // namespace zrtest
