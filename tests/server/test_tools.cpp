// The test-facing tools of the server: its clock, gates, faults, inspection, seeding and the
// resource tools. Each call takes the state lock; all are safe from any thread.

#include "tests/server/test_server.h"

#include "base/clock.h"
#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

#include <stdexcept>

namespace zrtest {

// ---------------------------------------------------------------------------------------------
// Clock and gates

qint64 ServerClock::now() const
{
    // The frozen second is read once, so a freeze() on another thread cannot change it between the
    // test and the use. A negative value means the clock runs. Frozen at 1000 with an offset of
    // 30, now() stays at 1030.
    const qint64 frozenAt = m_frozenAt;
    return (frozenAt >= 0 ? frozenAt : quorvane::Clock::system().nowSeconds()) + m_offset;
}

// Stores the bare system second without m_offset, because now() adds the offset itself. Freezing
// again moves the stop to the then current second.
void ServerClock::freeze()
{
    m_frozenAt = quorvane::Clock::system().nowSeconds();
}

// The skew is added on top of now(), so advance() moves this value too, while skewDateHeader()
// leaves now() as it was.
qint64 ServerClock::dateHeaderNow() const
{
    return now() + m_dateSkew;
}

// Follows now() plus its own lead, so advanceTotp(30) brings a later code step without moving
// now().
qint64 ServerClock::totpNow() const
{
    return now() + m_totpOffset;
}

bool Gate::arrived() const
{
    std::lock_guard lock(m_mutex);
    return m_arrived;
}

// The release latches: a request that arrives afterwards passes straight through, and every thread
// already waiting is woken.
void Gate::release()
{
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

void Gate::arriveAndWait()
{
    std::unique_lock lock(m_mutex);
    m_arrived = true;
    m_changed.notify_all();
    // The wait gives up the mutex while it sleeps, which lets release() and abandon() in. The
    // predicate covers spurious wakeups and a release that came before the arrival.
    m_changed.wait(lock, [this] { return m_released; });
}

bool Gate::waitReleased()
{
    arriveAndWait();
    // Locked again here because arriveAndWait() has let go of the mutex by the time it returns. It
    // cannot be called with the lock held, as std::mutex is not recursive.
    std::lock_guard lock(m_mutex);
    return !m_abandoned;
}

// Sets m_released as well, since the wait looks at that flag alone. m_abandoned then tells
// waitReleased() why it woke.
void Gate::abandon()
{
    std::lock_guard lock(m_mutex);
    m_abandoned = true;
    m_released = true;
    m_changed.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Faults

FaultBuilder::FaultBuilder(ServerCore* core, FaultMatch match) : m_core(core), m_fault(std::make_shared<Fault>())
{
    m_fault->match = std::move(match);
    // Compiled once here, so a malformed pattern throws std::regex_error from on(), before the
    // fault is armed. For an empty path the pattern stays default-constructed, which matches
    // nothing, so "any path" must be read from match.path.
    if (!m_fault->match.path.empty())
        m_fault->pathPattern = std::regex(m_fault->match.path);
}

// Like after() and always(), this has to come before the action call. That call arms the fault and
// shares it with the server, and these setters take no lock.
FaultBuilder& FaultBuilder::times(int count)
{
    m_fault->remaining = count;
    return *this;
}

// Combines with times(): after(2).times(1) leaves two matching requests alone and applies the
// fault to the third.
FaultBuilder& FaultBuilder::after(int count)
{
    m_fault->skip = count;
    return *this;
}

FaultBuilder& FaultBuilder::always()
{
    // Any value but 0 counts as still armed in pending(), so this fault stays pending until
    // clear() removes it.
    m_fault->remaining = -1;
    return *this;
}

// Every action calls this last. The core gets the same Fault object, not a copy, so all its fields
// must be set by then.
void FaultBuilder::arm()
{
    m_core->addFault(m_fault);
}

// Only encodes the body; replyRaw() fills in the action and arms the fault, so arming here too
// would add it twice.
void FaultBuilder::reply(int status, const JsonValue& body)
{
    replyRaw(status, quorvane::jsonEncode(body).toUtf8());
}

void FaultBuilder::replyRaw(int status, const QByteArray& bytes)
{
    m_fault->action = Fault::Action::Reply;
    m_fault->status = status;
    m_fault->body = bytes;
    arm();
}

void FaultBuilder::replyCoded(int status, const QByteArray& bytes, const std::string& coding)
{
    // Must be added before replyRaw(), which arms the fault. The bytes are not compressed here, so
    // the caller passes them already encoded, or deliberately wrong.
    m_fault->headers.emplace_back("Content-Encoding", coding);
    replyRaw(status, bytes);
}

void FaultBuilder::drip(int status, const QByteArray& bytes, int intervalMs)
{
    m_fault->action = Fault::Action::Drip;
    m_fault->status = status;
    m_fault->body = bytes;
    m_fault->dripMs = intervalMs;
    arm();
}

void FaultBuilder::emptyBody(int status)
{
    m_fault->action = Fault::Action::EmptyBody;
    m_fault->status = status;
    arm();
}

void FaultBuilder::redirect(int status, const QString& location)
{
    m_fault->action = Fault::Action::Redirect;
    m_fault->status = status;
    m_fault->location = location;
    arm();
}

void FaultBuilder::drop()
{
    m_fault->action = Fault::Action::Drop;
    arm();
}

std::shared_ptr<Gate> FaultBuilder::hold()
{
    m_fault->action = Fault::Action::Hold;
    // The gate is made before arming, so a request that meets the fault finds it in place. The
    // test shares ownership, so its pointer stays valid after clear() drops the fault.
    m_fault->gate = std::make_shared<Gate>();
    arm();
    return m_fault->gate;
}

void FaultBuilder::commitThenReply(int status, std::optional<JsonValue> body)
{
    m_fault->action = Fault::Action::CommitThenReply;
    m_fault->status = status;
    // With nullopt the fault's body is left as constructed, whereas a given value is always
    // encoded, even an empty object.
    if (body)
        m_fault->body = quorvane::jsonEncode(*body).toUtf8();
    arm();
}

void FaultBuilder::mutate(ReplyMutation mutation)
{
    m_fault->action = Fault::Action::Mutate;
    m_fault->mutation = std::move(mutation);
    arm();
}

void FaultBuilder::padTo(qint64 bytes)
{
    m_fault->action = Fault::Action::PadTo;
    m_fault->padBytes = bytes;
    arm();
}

void FaultBuilder::fragment(FragmentPlan plan)
{
    m_fault->action = Fault::Action::Fragment;
    m_fault->plan = std::move(plan);
    arm();
}

std::shared_ptr<Gate> FaultBuilder::stallBody(qint64 afterBytes)
{
    m_fault->action = Fault::Action::StallBody;
    // The field padTo() uses for its target size here holds the number of bytes to send before the
    // stall. The action tells the two meanings apart.
    m_fault->padBytes = afterBytes;
    m_fault->gate = std::make_shared<Gate>();
    arm();
    return m_fault->gate;
}

FaultBuilder Faults::on(FaultMatch match)
{
    return FaultBuilder(m_core, std::move(match));
}

// Takes the state lock first and each gate's lock inside it. A thread parked on a gate must
// therefore not hold the state lock, or this call could never reach release().
void Faults::clear()
{
    std::lock_guard lock(m_core->mutex);
    for (const auto& fault : m_core->faults) {
        // Only hold() and stallBody() set a gate. It is released, not abandoned, so waitReleased()
        // reports a normal release and the parked request goes on.
        if (fault->gate)
            fault->gate->release();
    }
    m_core->faults.clear();
}

int Faults::pending() const
{
    std::lock_guard lock(m_core->mutex);
    int count = 0;
    for (const auto& fault : m_core->faults) {
        // Negative means unlimited and 0 means used up: faults with 3, -1 and 0 remaining give a
        // count of 2.
        if (fault->remaining != 0)
            ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Inspection

std::vector<LoggedRequest> Inspect::requests() const
{
    std::lock_guard lock(m_core->mutex);
    // Returns a copy taken under the lock, so requests logged later do not show up in it.
    return m_core->log;
}

// The pattern must match the whole path, not a part of it: "/v1/grants" does not count
// "/v1/grants/7". An empty method counts every method.
int Inspect::count(const std::string& method, const std::string& pathRegex) const
{
    const std::regex pattern(pathRegex);
    std::lock_guard lock(m_core->mutex);
    int count = 0;
    for (const LoggedRequest& request : m_core->log) {
        if ((method.empty() || request.method == method) && std::regex_match(request.path, pattern))
            ++count;
    }
    return count;
}

std::optional<LoggedRequest> Inspect::lastSigned(const QString& op) const
{
    std::lock_guard lock(m_core->mutex);
    // Walks the log from its end, so the newest request with this operation wins. The claims are
    // unverified, and the request may have been refused.
    for (auto request = m_core->log.rbegin(); request != m_core->log.rend(); ++request) {
        if (request->signedPayload.value(QStringLiteral("op")).textOr() == op)
            return *request;
    }
    return std::nullopt;
}

std::vector<JsonObject> Inspect::revisions(const QString& resourceId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.resources.find(resourceId);
    // Edits made by replaceServed() are kept apart in the row's `replaced` map and so do not
    // appear here. An unknown id gives an empty list.
    return found == m_core->state.resources.end() ? std::vector<JsonObject>{} : found->second.revisions;
}

int Inspect::liveSessions(const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    int count = 0;
    for (const auto& [token, session] : m_core->state.sessions) {
        // Expiry is strict: a session with expiresAt 1000 is live at 999 and no longer at 1000.
        if (session.identityId == identityId && !session.revoked && session.expiresAt > m_core->now())
            ++count;
    }
    return count;
}

int Inspect::liveOrganizationSessions(const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    int count = 0;
    for (const auto& [token, session] : m_core->state.organizationSessions) {
        // Counts tokens, not organizations, so two live sessions for the same organization count
        // as 2.
        if (session.identityId == identityId && !session.revoked && session.expiresAt > m_core->now())
            ++count;
    }
    return count;
}

std::optional<QString> Inspect::memberRole(const QString& organizationId, const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto members = m_core->state.members.find(organizationId);
    // Looks up with find() at both levels, because operator[] would create the rows a test is
    // asking about. A member seeded as "removed" still has a row and returns that role.
    if (members == m_core->state.members.end())
        return std::nullopt;
    const auto row = members->second.find(identityId);
    return row == members->second.end() ? std::nullopt : std::optional<QString>(row->second.role);
}

std::optional<std::pair<QString, QString>> Inspect::memberNames(const QString& organizationId,
                                                                const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto members = m_core->state.members.find(organizationId);
    if (members == m_core->state.members.end())
        return std::nullopt;
    const auto row = members->second.find(identityId);
    if (row == members->second.end())
        return std::nullopt;
    return std::pair{row->second.displayName, row->second.username};
}

std::optional<QString> Inspect::displayName(const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.accounts.find(identityId);
    // The stored name is itself optional, so none means either an unknown account or an account
    // without a name. profile() works the same way.
    return found == m_core->state.accounts.end() ? std::nullopt : found->second.displayName;
}

std::optional<JsonObject> Inspect::profile(const QString& identityId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.accounts.find(identityId);
    return found == m_core->state.accounts.end() ? std::nullopt : found->second.profile;
}

std::optional<QString> Inspect::deviceCertificate(const QString& identityId, const QString& deviceId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.accounts.find(identityId);
    if (found == m_core->state.accounts.end())
        return std::nullopt;
    const DeviceRow* device = found->second.device(deviceId);
    return device ? std::optional<QString>(device->certificate) : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Seeding

QString Seed::account(const QString& identityId, const QString& rootKey, const QString& totpSecret)
{
    std::lock_guard lock(m_core->mutex);
    // Creates the account or reuses the existing row. Seeding an identity again replaces its root
    // key and secret but keeps its devices.
    AccountRow& account = m_core->state.accounts[identityId];
    account.identityId = identityId;
    account.rootKey = rootKey;
    account.totpSecret = totpSecret.isEmpty() ? crypto::newTotpSecret() : totpSecret;
    return account.totpSecret;
}

void Seed::device(const QString& identityId, const QString& deviceId, const QString& certificate)
{
    std::lock_guard lock(m_core->mutex);
    // Throws std::out_of_range unless the account was seeded first.
    AccountRow& account = m_core->state.accounts.at(identityId);
    // For a known device only the certificate changes, so a blocked device stays blocked.
    if (DeviceRow* existing = account.device(deviceId))
        existing->certificate = certificate;
    else
        account.devices.push_back(DeviceRow{deviceId, certificate, {}, false, {}});
}

SeededSession Seed::session(const QString& identityId, const QString& deviceId)
{
    std::lock_guard lock(m_core->mutex);
    JsonObject session;
    m_core->issueSession(session, identityId, deviceId);
    return {session.value(QStringLiteral("accessToken")).toText(), session.value(QStringLiteral("refreshToken")).toText()};
}

void Seed::expireSessions(const QString& identityId)
{
    std::lock_guard lock(m_core->mutex);
    for (auto& [token, session] : m_core->state.sessions) {
        // One second in the past, so the session has ended even on a frozen clock and whether
        // expiry is compared with < or <=.
        if (session.identityId == identityId)
            session.expiresAt = m_core->now() - 1;
    }
}

void Seed::blockDevice(const QString& identityId, const QString& deviceId)
{
    std::lock_guard lock(m_core->mutex);
    if (DeviceRow* device = m_core->state.accounts.at(identityId).device(deviceId))
        device->blocked = true;
    // Sessions carry their own revoked flag, so blocking the device row alone would leave them
    // counted as live. This also runs when the device id has no row.
    for (auto& [token, session] : m_core->state.sessions) {
        if (session.identityId == identityId && session.deviceId == deviceId)
            session.revoked = true;
    }
}

void Seed::suspend(const QString& identityId)
{
    std::lock_guard lock(m_core->mutex);
    // Sets only the account's flag. Unlike blockDevice(), it revokes no sessions, so
    // liveSessions() still counts them.
    m_core->state.accounts.at(identityId).suspended = true;
}

void Seed::organization(const QString& organizationId, const QString& ownerId)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.organizations[organizationId] =
        OrganizationRow{ownerId, QStringLiteral("c2VhbGVkIG5hbWU="), false};
    // Replaces the owner's row but keeps any other member rows already seeded for this
    // organization.
    m_core->state.members[organizationId][ownerId] = MemberRow{QStringLiteral("owner"), false};
}

void Seed::organizationName(const QString& organizationId, const QString& ciphertext)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.organizations.at(organizationId).ciphertext = ciphertext;
}

void Seed::member(const QString& organizationId, const QString& identityId, const QString& role)
{
    std::lock_guard lock(m_core->mutex);
    // Creates the row when there is none. On an existing row only the role changes, so its names
    // and suspension stay.
    m_core->state.members[organizationId][identityId].role = role;
}

void Seed::suspendMember(const QString& organizationId, const QString& identityId)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.members.at(organizationId).at(identityId).suspended = true;
}

void Seed::suspendOrganization(const QString& organizationId)
{
    std::lock_guard lock(m_core->mutex);
    m_core->state.organizations.at(organizationId).suspended = true;
}

QString Seed::organizationSession(const QString& organizationId, const QString& identityId, const QString& deviceId,
                                  qint64 lifetimeSeconds)
{
    std::lock_guard lock(m_core->mutex);
    return m_core->issueOrganizationSession(organizationId, identityId, deviceId, lifetimeSeconds);
}

void Seed::expireOrganizationSessions(const QString& identityId)
{
    std::lock_guard lock(m_core->mutex);
    for (auto& [token, session] : m_core->state.organizationSessions) {
        // Compares the identity alone, so its sessions end in every organization.
        if (session.identityId == identityId)
            session.expiresAt = m_core->now() - 1;
    }
}

void Seed::grant(const JsonObject& grant)
{
    std::lock_guard lock(m_core->mutex);
    // Keyed by the grant's own id, so seeding the same id again replaces the earlier grant.
    m_core->state.grants[grant.value(QStringLiteral("id")).toText()] = grant;
}

void Seed::resourceRevision(const JsonObject& resource)
{
    std::lock_guard lock(m_core->mutex);
    const QString id = resource.value(QStringLiteral("id")).toText();
    ResourceRow& row = m_core->state.resources[id];
    row.scopeId = resource.value(QStringLiteral("scopeId")).toText();
    // Keeps revision n at index n - 1, which replaceServed() relies on. A row whose latest
    // revision is 2 accepts only 3.
    if (resource.value(QStringLiteral("revision")).toInteger() != row.latest() + 1)
        throw std::invalid_argument("Seeded revisions must be consecutive");
    row.revisions.push_back(resource);
    // Runs after the push, so latest() is already the new revision's number.
    m_core->addFeedEntry(row.scopeId, id, row.latest());
    ++m_core->state.version;
}

// ---------------------------------------------------------------------------------------------
// Resource tools

void ResourceTools::serveRevision(const QString& id, qint64 revision)
{
    std::lock_guard lock(m_core->mutex);
    ResourceRow& row = m_core->state.resources.at(id);
    // 0 is refused because servedRevision uses it for "no override", as flag() shows.
    if (revision < 1 || revision > row.latest())
        throw std::invalid_argument("No such revision");
    row.servedRevision = revision;
    m_core->addFeedEntry(row.scopeId, id, revision);
}

void ResourceTools::replaceServed(const QString& id, qint64 revision, const ReplyMutation& edit, bool announce)
{
    std::lock_guard lock(m_core->mutex);
    ResourceRow& row = m_core->state.resources.at(id);
    // Starts from an earlier replacement if there is one, so repeated edits add up; otherwise from
    // the committed revision, with revision 3 at index 2. A number outside the list makes at()
    // throw.
    JsonObject served = row.replaced.count(revision) ? row.replaced[revision] : row.revisions.at(revision - 1);
    // Edits a copy that is stored only afterwards, so an edit that throws leaves the served
    // revision unchanged. It runs with the state lock held.
    edit(served);
    row.replaced[revision] = served;
    if (announce)
        m_core->addFeedEntry(row.scopeId, id, revision);
}

void ResourceTools::status(const QString& id, int httpStatus)
{
    std::lock_guard lock(m_core->mutex);
    // Adds no feed entry, so the change feed does not announce the new status.
    m_core->state.resources.at(id).status = httpStatus;
}

void ResourceTools::flag(const QString& id, const QString& key, bool value)
{
    std::lock_guard lock(m_core->mutex);
    ResourceRow& row = m_core->state.resources.at(id);
    // Clearing a flag removes its key instead of storing false.
    if (value)
        row.flags.insert(key, true);
    else
        row.flags.remove(key);
    // Announces the revision being served: with latest 5 and an override to 2 it names 2, without
    // an override 5.
    m_core->addFeedEntry(row.scopeId, id, row.servedRevision ? row.servedRevision : row.latest());
}

}  // namespace zrtest
