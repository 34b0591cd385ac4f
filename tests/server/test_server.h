#pragma once
// A loopback HTTPS server that speaks the server protocol the client uses, for end-to-end tests.
// It keeps all state in memory, verifies what a production server verifies, and misbehaves only
// when a test asks through `faults()` or the resource tools. One instance per test; the public
// calls are safe from any thread while the server runs on its own threads.

#include "base/strict_json.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace zrtest {

class ServerCore;

enum class SetupState { Configured, FreshToken, FreshOpen };
enum class WriteAck { Resource, Reference };

struct ServerOptions {
    bool personalVaults = true;
    bool publicMode = false;
    SetupState setup = SetupState::Configured;
    QString bootstrapToken;             // required at registration while setup is FreshToken
    QString registration = QStringLiteral("open");  // "open" | "invitation" | "disabled"
    qint64 maxUsers = 1000;
    qint64 maxResourcesPerScope = 100000;
    qint64 maxOrganizationsPerIdentity = 100;
    // The configuration a configured server starts with (a fresh one takes its setup's); the
    // three maximums above stay the installation's bounds that "/setup/status" announces.
    QString serverName = QStringLiteral("Test server");
    QString organizationCreation = QStringLiteral("any");  // "any" | "approved" | "admins" | "disabled"
    qint64 adminTtl = 300;              // seconds an administration unlock lasts
    qint64 accessTtl = 900;
    qint64 refreshTtl = 2592000;
    qint64 challengeTtl = 120;
    qint64 pendingRegistrationTtl = 600;
    int authorizationPageItems = 500;   // tests set 2 to force multi-page documents
    int maxPageLimit = 100;             // highest `limit` a paged list accepts
    qint64 fragmentAboveBytes = 0;      // 0: GET answers are fragmented only when a fault asks
    WriteAck writeAck = WriteAck::Resource;
    bool untrustedCertificate = false;  // the TLS chain does not lead to caPem()
    bool expiredCertificate = false;    // the server certificate's validity ended a day ago
    // This many wrong authenticator codes in a row lock code entry of the account (or pending
    // registration) for `wrongCodeLockSeconds`: 429 "too_many_attempts".
    int maxWrongCodes = 5;
    qint64 wrongCodeLockSeconds = 300;
    // The lifetime of organization sessions an unlock grants (tests change it through the
    // unlock reply with faults().mutate to send what a misbehaving server would).
    qint64 organizationSessionTtl = 900;
    // When set, every account's authenticator also accepts this code as the current step's code
    // (still once per step), so a test can enter a fixed code such as "012345".
    QString acceptedAuthenticatorCode;
};

// What the `Date` header of every answer carries.
enum class DateHeader { Normal, Missing, Unparsable };

// The server's time: the system clock plus an offset. The `Date` header may be skewed on its own,
// and the authenticator clock may run ahead so tests get fresh codes without waiting.
class ServerClock {
public:
    qint64 now() const;                 // seconds since the epoch
    qint64 dateHeaderNow() const;
    qint64 totpNow() const;
    void setOffset(qint64 seconds) { m_offset = seconds; }
    void advance(qint64 seconds) { m_offset += seconds; }
    void skewDateHeader(qint64 seconds) { m_dateSkew = seconds; }
    void advanceTotp(qint64 seconds) { m_totpOffset += seconds; }
    // Answers without a `Date` header, or with one no HTTP date parser reads.
    void setDateHeader(DateHeader mode) { m_dateHeader = mode; }
    DateHeader dateHeader() const { return m_dateHeader; }
    // Stops the clock at the current second, so a test that steps it to an exact boundary is not
    // pushed over it by a real second passing; `advance` and `setOffset` still move it.
    void freeze();

private:
    std::atomic<qint64> m_frozenAt{-1};
    std::atomic<qint64> m_offset{0};
    std::atomic<qint64> m_dateSkew{0};
    std::atomic<qint64> m_totpOffset{0};
    std::atomic<DateHeader> m_dateHeader{DateHeader::Normal};
};

// Which requests a fault applies to. Empty fields match everything, except that the
// continuation of a fragmented answer (a GET with "responseOffset") meets only faults whose
// `query` is set: a fault counted for whole answers is not used up by their continuations.
struct FaultMatch {
    std::string method;
    std::string path;    // ECMAScript regular expression over the whole path, query excluded
    std::string query;   // text the query must contain, e.g. "responseOffset="
    QString op;          // the operation of the request's signed statement
    QString identity;    // the bearer session's identity
};

// A request parked by a `hold` fault until the test releases it. Other requests go on meanwhile.
class Gate {
public:
    bool arrived() const;
    void release();
    // Internal: called on the server thread.
    void arriveAndWait();
    // The same; false when the server stopped instead of the test releasing the gate.
    bool waitReleased();
    void abandon();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_released = false;
    bool m_abandoned = false;
};

using ReplyMutation = std::function<void(quorvane::JsonObject& reply)>;
// Called for each fragment answer (index from 0, count of pieces) before it is stored and served.
using FragmentMutation = std::function<void(int index, int count, quorvane::JsonObject& answer)>;

// Edits one page of an organization authorization document before it is served; `page` counts
// the pages of one reading from 0. Runs on the server thread under the state lock: it must not
// call back into the server.
using PageHook = std::function<void(int page, quorvane::JsonObject& answer)>;

struct FragmentPlan {
    int pieces = 3;
    FragmentMutation mutate;
};

struct Fault;

class FaultBuilder {
public:
    FaultBuilder& times(int count);
    FaultBuilder& always();
    // Lets the first `count` matching requests through untouched.
    FaultBuilder& after(int count);
    // Answer without touching state.
    void reply(int status, const quorvane::JsonValue& body);
    void replyRaw(int status, const QByteArray& bytes);
    // Answers `bytes` as they are, declared to be in the content coding `coding` (e.g. "deflate"),
    // whatever the request accepted.
    void replyCoded(int status, const QByteArray& bytes, const std::string& coding);
    // Sends the head at once, then `bytes` one byte every `intervalMs`, until all are sent, the
    // client hangs up or the server stops: a server that keeps an answer open without end.
    void drip(int status, const QByteArray& bytes, int intervalMs);
    void emptyBody(int status);
    void redirect(int status, const QString& location);
    void drop();                           // close the connection after the response head
    std::shared_ptr<Gate> hold();          // then handled normally once released
    // Run the request normally (state changes commit), then answer something else.
    void commitThenReply(int status, std::optional<quorvane::JsonValue> body);
    void mutate(ReplyMutation mutation);   // edit the JSON object answer after commit
    void padTo(qint64 bytes);              // grow the JSON answer to exactly this many bytes
    void fragment(FragmentPlan plan);      // GET answers only
    // Sends the head and the first `afterBytes` bytes of the normal answer, then stalls until
    // the gate is released (the rest follows) or the server stops.
    std::shared_ptr<Gate> stallBody(qint64 afterBytes);

private:
    friend class Faults;
    FaultBuilder(ServerCore* core, FaultMatch match);
    void arm();
    ServerCore* m_core;
    std::shared_ptr<Fault> m_fault;
};

class Faults {
public:
    explicit Faults(ServerCore* core) : m_core(core) {}
    FaultBuilder on(FaultMatch match);
    void clear();
    // How many armed faults have not run out yet.
    int pending() const;

private:
    ServerCore* m_core;
};

struct LoggedRequest {
    qint64 seq = 0;
    std::string method;
    std::string path;
    std::string query;
    QString identity;                     // bearer identity, empty without a session
    QByteArray body;
    quorvane::JsonObject signedPayload;   // decoded claims of `signed`, unverified; empty when none
    int status = 0;
    QByteArray reply;
    bool faulted = false;
    int remotePort = 0;            // the client's port: one TCP connection each
    bool resumedSession = false;   // the TLS session was resumed from an earlier one
};

class Inspect {
public:
    explicit Inspect(ServerCore* core) : m_core(core) {}
    std::vector<LoggedRequest> requests() const;
    int count(const std::string& method, const std::string& pathRegex) const;
    std::optional<LoggedRequest> lastSigned(const QString& op) const;
    // Every stored revision of a resource as committed (not as a fault serves it).
    std::vector<quorvane::JsonObject> revisions(const QString& resourceId) const;
    int liveSessions(const QString& identityId) const;
    std::optional<QString> displayName(const QString& identityId) const;
    std::optional<quorvane::JsonObject> profile(const QString& identityId) const;
    std::optional<QString> deviceCertificate(const QString& identityId, const QString& deviceId) const;
    // Organization sessions of the identity that are neither revoked nor expired.
    int liveOrganizationSessions(const QString& identityId) const;
    // The member row's role in the organization, none when there is no row.
    std::optional<QString> memberRole(const QString& organizationId, const QString& identityId) const;
    // The member row's display name and username, none when there is no row.
    std::optional<std::pair<QString, QString>> memberNames(const QString& organizationId,
                                                           const QString& identityId) const;
    // The scope's authority journal: {proof, certificate} of each statement in order.
    quorvane::JsonArray journal(const QString& scopeId) const;
    // The organization's security policy as the server enforces it (revision and five fields).
    quorvane::JsonObject securityPolicy(const QString& organizationId) const;
    // "pending", "approved", "rejected" or "consumed"; none for an unknown proposal.
    std::optional<QString> proposalState(const QString& organizationId, const QString& proposalId) const;
    // Whether the member row is suspended; none when there is no row.
    std::optional<bool> memberSuspended(const QString& organizationId, const QString& identityId) const;
    // The member row's owner verification {proof, ownerId, verifiedAt}, null when it has none.
    quorvane::JsonValue memberVerification(const QString& organizationId, const QString& identityId) const;
    // The organization's sharing policy as served.
    quorvane::JsonObject sharingPolicy(const QString& organizationId) const;
    // The grant record as stored; none for an unknown id.
    std::optional<quorvane::JsonObject> grant(const QString& grantId) const;
    // The server configuration as "/admin/overview" serves it.
    quorvane::JsonObject serverConfiguration() const;
    // An account as "/admin/overview" lists it; none for an unknown identity.
    std::optional<quorvane::JsonObject> serverAccount(const QString& identityId) const;
    // Whether the organization is suspended; none for an unknown organization.
    std::optional<bool> organizationSuspended(const QString& organizationId) const;

private:
    ServerCore* m_core;
};

struct SeededSession {
    QString accessToken;
    QString refreshToken;
};

// Raw rows for transport, paging and session tests. Nothing here is checked.
class Seed {
public:
    explicit Seed(ServerCore* core) : m_core(core) {}
    // Returns the account's authenticator secret (base32); one is made when `totpSecret` is empty.
    QString account(const QString& identityId, const QString& rootKey, const QString& totpSecret = {});
    void device(const QString& identityId, const QString& deviceId, const QString& certificate);
    SeededSession session(const QString& identityId, const QString& deviceId);
    void expireSessions(const QString& identityId);
    void blockDevice(const QString& identityId, const QString& deviceId);
    void suspend(const QString& identityId);
    void grant(const quorvane::JsonObject& grant);
    // Appends a served revision (its `revision` must be the next one) and its change feed entry.
    void resourceRevision(const quorvane::JsonObject& resource);
    // Commits what a signed "resource.write" (or each resource of a "keys.rotate") makes, without
    // the write's checks, so a test can serve any signer's revision; a rotation becomes the epoch
    // source of the revisions after it. Returns the last revision as served.
    quorvane::JsonObject signedRevision(const QString& token, const QString& certificate);
    // An organization owned by `ownerId` with the founder's member row and an opaque name.
    void organization(const QString& organizationId, const QString& ownerId);
    // Replaces the sealed name record the scope list serves the organization's owner.
    void organizationName(const QString& organizationId, const QString& ciphertext);
    // Adds or changes a member row ("owner", "admin", "member" or "removed").
    void member(const QString& organizationId, const QString& identityId, const QString& role);
    void suspendMember(const QString& organizationId, const QString& identityId);
    // Sets a member row's names and profile revision.
    void memberProfile(const QString& organizationId, const QString& identityId, const QString& displayName,
                       const QString& username, qint64 profileRevision = 1);
    void suspendOrganization(const QString& organizationId);
    // Sets an account's server role ("user", "admin" or "superadmin").
    void serverRole(const QString& identityId, const QString& role);
    // Sets an account's approval to create organizations, as an administrator grants it.
    void organizationCreationApproval(const QString& identityId, bool approved);
    // Marks an organization deleted (it stays listed to server administrators).
    void deleteOrganization(const QString& organizationId);
    // An organization session ("O" bearer) as an unlock would issue it; returns the token.
    QString organizationSession(const QString& organizationId, const QString& identityId, const QString& deviceId,
                                qint64 lifetimeSeconds = 900);
    // Ends every organization session of the identity now.
    void expireOrganizationSessions(const QString& identityId);
    // Lists an invitation from its signed "invitation.create" token, unverified, as if created;
    // to `listedTo` instead of the statement's recipient when given (a misbehaving server).
    void invitation(const QString& proof, const QString& certificate, const QString& listedTo = {});
    // Adds a resource row ({id, parentId, restricted, kind, deleted, custodianId}) to the
    // organization's administration report; its grants are the organization's seeded grants.
    void administrationResource(const QString& organizationId, const quorvane::JsonObject& resource);
    // Appends items to one of the organization's management reports ("audit", "incidents",
    // "access", or the governance collections "teams", "templates", "reviews"); the snapshots of
    // its reports taken before end with 409 "<report>_snapshot_changed".
    void reportItems(const QString& organizationId, const QString& report, const quorvane::JsonArray& items);

private:
    ServerCore* m_core;
};

// Makes the server serve resources other than they were committed.
class ResourceTools {
public:
    explicit ResourceTools(ServerCore* core) : m_core(core) {}
    // Serve an older revision as the current one and announce it in the change feed.
    void serveRevision(const QString& id, qint64 revision);
    // Edit how one revision is served (a fork or a field tamper); announced in the feed when asked.
    void replaceServed(const QString& id, qint64 revision, const ReplyMutation& edit, bool announce = true);
    // Answer reads of the resource with this status (403, 404, 410); 0 restores normal answers.
    void status(const QString& id, int httpStatus);
    void flag(const QString& id, const QString& key, bool value);
    // Serve, instead of `revision`, the revision another signed statement makes of the resource
    // (a revision signed by another identity, or other content under the same number).
    void serveSigned(const QString& id, qint64 revision, const QString& token, const QString& certificate);

private:
    ServerCore* m_core;
};

// Organization authority journals and the authorization documents served from them.
class JournalTools {
public:
    explicit JournalTools(ServerCore* core) : m_core(core) {}
    // Appends a statement to `scopeId`'s journal after verifying its signature with `certificate`
    // under the issuer's root key, and that it extends the journal (authorityRevision = the
    // journal's revision, authorityPrevious = its head). Returns the new head. Throws
    // std::invalid_argument when either check fails.
    QString append(const QString& scopeId, const QString& token, const QString& certificate);
    // Cuts the journal back to its first `revision` statements (a rollback of what it served).
    void rollback(const QString& scopeId, qint64 revision);
    // Replaces the journal from `position` on by one other statement signed on that position.
    QString fork(const QString& scopeId, qint64 position, const QString& token, const QString& certificate);
    qint64 revision(const QString& scopeId) const;
    QString head(const QString& scopeId) const;  // empty before the first statement
    // Overrides scalars of the document (e.g. "authorityProtocol3Enforced", "migrationRequired",
    // "maxSecurityStatementBytes"); a null value removes the key.
    void setFields(const QString& scopeId, const quorvane::JsonObject& fields);
    // Adds items to one of the document's lists other than the journal's "statements".
    void addItems(const QString& scopeId, const QString& list, const quorvane::JsonArray& items);
    // Replaces every item of such a list by `items`, in their order (inserts, removals, changes).
    void setItems(const QString& scopeId, const QString& list, const quorvane::JsonArray& items);
    // Edits each page served from now on; an empty hook serves pages unchanged.
    void onPage(const QString& scopeId, PageHook hook);
    // Off: continuation pages are cut from the current journal, as a server without snapshots.
    void freezeSnapshots(const QString& scopeId, bool frozen);

private:
    ServerCore* m_core;
};

// Key rotations as the server settled them, and refusals of the rotation endpoints for tests.
class RotationTools {
public:
    explicit RotationTools(ServerCore* core) : m_core(core) {}
    // The next `times` "keys.rotate" posts (or, with `fence`, "keys.rotation-fence" posts) are
    // refused with `status` and `code` before they are handled; later ones are handled normally.
    void refuse(const QString& code, int times = 1, int status = 409, bool fence = false);
    // The next `times` grant offers ("POST /v1/grants") are refused with `status` and `code` before
    // they are handled; later ones are handled normally.
    void refuseOffers(const QString& code, int times = 1, int status = 409);
    // The share preparation a committed rotation named: {"rootId", "cancelled"}; none when unknown.
    std::optional<quorvane::JsonObject> sharePreparation(const QString& shareId) const;
    // Whether the rotation with this jti was fenced (false: applied); none when it is unknown.
    std::optional<bool> fenced(const QString& rotationId) const;
    // The rotations settled so far, applied or fenced.
    int count() const;

private:
    ServerCore* m_core;
};

class TestServer {
public:
    explicit TestServer(ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Makes a fresh CA and certificate, binds 127.0.0.1 on a free port and serves on its own
    // threads. Throws std::runtime_error when it cannot.
    void start();
    // Stops serving, releases held requests and joins the threads. Idempotent.
    void stop();

    quint16 port() const;
    QString origin() const;   // "https://127.0.0.1:<port>"
    QByteArray caPem() const;

    ServerClock& clock();
    Faults& faults() { return m_faults; }
    Inspect& inspect() { return m_inspect; }
    Seed& seed() { return m_seed; }
    ResourceTools& resources() { return m_resources; }
    JournalTools& journals() { return m_journals; }
    RotationTools& rotations() { return m_rotations; }
    // The current authenticator code of an account (on the authenticator clock).
    QString totpCode(const QString& identityId) const;

private:
    std::unique_ptr<ServerCore> m_core;
    Faults m_faults;
    Inspect m_inspect;
    Seed m_seed;
    ResourceTools m_resources;
    JournalTools m_journals;
    RotationTools m_rotations;
};

}  // namespace zrtest
