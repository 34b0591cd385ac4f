// The two stages of reaching an organization server: the server sign-in through its control
// connection (prepare, authenticate, discover, createOrganization), then one short organization
// session per organization (unlock by authenticator code or Windows Hello, the session ticker
// and the Windows Hello configuration).

#include "app/organization/connection/organization_connections.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/invitations.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"

#include <cmath>

namespace quorvane {

namespace {

constexpr char kIdentityLocked[] = "Identity locked or operation cancelled";
constexpr char kUnlockCancelled[] = "Unlock cancelled";
constexpr char kSetupInterrupted[] = "Organization locked during setup";
// This caps a session whatever the server grants: unlock keeps the smaller of this and the reply's
// "expiresIn", so a grant of 3600 becomes 900 seconds and a grant of 300 stays 300.
constexpr qint64 kMaxSessionSeconds = 900;
// The limit applies to ids left after filtering and removing duplicates: 1,000 pass, 1,001 are
// refused.
constexpr qsizetype kMaxListedOrganizations = 1'000;

// These are keys in the state of a server's control connection. The first maps an organization id
// to its device object, the second maps it to the device id the server last accepted, and unlock
// compares the two to tell whether the stored device is enrolled. The third is a plain list of
// organization ids.
const QString kOrganizationDevices = QStringLiteral("organizationDevices");
const QString kOrganizationEnrolments = QStringLiteral("organizationEnrolments");
const QString kHelloOrganizations = QStringLiteral("helloOrganizations");

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// Exactly six ASCII digits: a space, a sign or a full-width digit is not a code.
bool sixAsciiDigits(const QString& code)
{
    if (code.size() != 6)
        return false;
    for (const QChar c : code)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// A session lifetime or expiry in whole seconds: an integer as it stands, a real cut to its whole
// part. A real beyond the 64-bit range, which no cast may take, and anything but a number make the
// reply malformed.
qint64 wholeSeconds(const JsonValue& value)
{
    if (value.isInteger())
        return value.toInteger();
    if (!value.isReal())
        throw TypeError(QStringLiteral("The session lifetime is not a number"));
    // -2^63 and 2^63 are exact doubles; every real in between truncates to a 64-bit integer.
    constexpr double kBound = 9223372036854775808.0;
    const double seconds = value.toReal();
    // The condition is written as a negation so that NaN is refused too, since every comparison
    // with NaN is false. The upper end is exclusive because 2^63 itself does not fit in a qint64.
    if (!(seconds >= -kBound && seconds < kBound))
        throw TypeError(QStringLiteral("The session lifetime is out of range"));
    // Truncation goes toward zero: 899.9 gives 899 and -0.5 gives 0.
    return static_cast<qint64>(std::trunc(seconds));
}

// A missing or wrongly typed value reads as an empty object, so a caller can insert into it at
// once. The result is separate from the stored state: whoever changes it must insert it back under
// its key.
JsonObject objectOr(const JsonValue& value)
{
    return value.isObject() ? value.toObject() : JsonObject();
}

// The stored list without `id`, plus `id` at the end when `enabled`.
JsonArray helloListWith(const JsonValue& stored, const QString& id, bool enabled)
{
    // Every match is dropped before the id is appended, so duplicates collapse: a stored [a, b, a]
    // with id a becomes [b, a] when enabled and [b] when not. Entries that are not text are kept,
    // and a stored value that is no list counts as empty.
    JsonArray list;
    if (stored.isList())
        for (const JsonValue& entry : stored.toList())
            if (!(entry.isText() && entry.toText() == id))
                list.append(entry);
    if (enabled)
        list.append(id);
    return list;
}

// The sign-in steps take the origin from here, so the same text keys m_controls and starts the
// "origin/id" keys of the organizations.
QString originOf(const ServerConnection& server)
{
    return parseServerOrigin(server.url);
}

}  // namespace

// Exactly 32 characters, digits or lower-case a to f. Upper case is refused, so an id has one
// spelling and "origin/id" keys can be compared as plain text.
bool acceptableOrganizationId(const QString& id)
{
    if (id.size() != 32)
        return false;
    for (const QChar c : id)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

// --- Server sign-in -----------------------------------------------------------------------------------

QCoro::Task<JsonObject> OrganizationConnections::prepare(ServerConnection server, std::optional<QString> bootstrapToken,
                                                         std::optional<QString> invitationToken,
                                                         std::optional<JsonObject> setup)
{
    // The lock generation is read before the first wait. The check after the wait throws if it has
    // moved, so a reply that arrives after a lock is not handed to the caller.
    const qint64 generation = m_lockGeneration;
    const QString origin = originOf(server);
    JsonObject result = co_await control(origin).prepare(std::move(bootstrapToken), std::move(setup),
                                                         std::move(invitationToken));
    check(generation);
    co_return result;
}

// Signs in with the code, settles an invitation left pending in the connection's state, then runs
// discover so that the organizations are registered before the codes are returned. A failure in
// any of these steps reaches the caller instead of the codes.
QCoro::Task<QStringList> OrganizationConnections::authenticate(ServerConnection server, QString code,
                                                               std::optional<QString> invitationToken)
{
    const qint64 generation = m_lockGeneration;
    const QString origin = originOf(server);
    const QStringList codes = co_await control(origin).authenticate(std::move(code));
    check(generation);

    // The connection is looked up again after the wait rather than kept from before it.
    PersonalSync& connection = control(origin);
    const JsonValue pending =
        connection.state() ? connection.state()->value(QStringLiteral("pendingInvitationId")) : JsonValue();
    if (pending.isText()) {
        // Without a token the pending invitation cannot be accepted, so its mark is removed and
        // the removal saved; otherwise the next sign-in would find it again.
        if (!invitationToken) {
            connection.state()->remove(QStringLiteral("pendingInvitationId"));
            co_await connection.saveState();
        } else {
            co_await OrganizationAuthority::acceptOrganizationInvitation(*this, &connection, pending.toText(),
                                                                         *invitationToken);
        }
    }
    check(generation);
    co_await discover(server);
    co_return codes;
}

QCoro::Task<> OrganizationConnections::discover(ServerConnection server)
{
    const qint64 generation = m_lockGeneration;
    const QString origin = originOf(server);
    // Looked up again after every wait: a forget of the server destroys its connection.
    const auto connection = [&]() -> PersonalSync& {
        // The lock check comes before the lookup, so each use of the connection also confirms that
        // the identity is still the one that started this discovery.
        check(generation);
        const auto found = m_controls.find(origin);
        if (found == m_controls.end())
            throw StateError(text(kIdentityLocked));
        return *found->second;
    };

    co_await control(origin).load();
    const JsonObject scopes = co_await connection().request(QStringLiteral("GET"), QStringLiteral("/v1/scopes"));
    check(generation);
    const bool available = co_await m_hello.available();
    // The answer is stored before the lock check, so it is kept even when that check then ends the
    // discovery.
    m_helloAvailable = available;
    check(generation);
    const JsonObject me = co_await connection().request(QStringLiteral("GET"), QStringLiteral("/admin/me"));
    // The state is optional and the lines below dereference it, so an empty one ends the discovery
    // here.
    if (!connection().state())
        throw StateError(text(kIdentityLocked));
    // A reply without a role removes the stored one, so a role the server no longer reports does
    // not stay from an earlier discovery.
    if (me.contains(QStringLiteral("role")))
        connection().state()->insert(QStringLiteral("serverRole"), me.value(QStringLiteral("role")));
    else
        connection().state()->remove(QStringLiteral("serverRole"));
    co_await connection().renewExpiringCertificate();
    check(generation);

    // The list is examined only after the last server request, so a failure up to here leaves the
    // registered organizations as they were. A reply without a proper list must throw: read as
    // empty, it would remove every organization of this server further down.
    const JsonValue items = scopes.value(QStringLiteral("items"));
    if (!items.isList())
        throw TypeError(QStringLiteral("The server's scope list is not a list"));
    QStringList listedIds;
    QSet<QString> listedKeys;
    // Items of another kind are skipped and so is an organization with an ill-formed id, but an
    // organization whose id is not text fails the whole discovery.
    for (const JsonValue& item : items.toList()) {
        if (!item.isObject() || item[QStringLiteral("kind")] != JsonValue(QStringLiteral("organization")))
            continue;
        const JsonValue id = item[QStringLiteral("id")];
        if (!id.isText())
            throw TypeError(QStringLiteral("An organization id is not text"));
        // The id becomes a request path, a storage key and a sealing context: one this system did
        // not make (a "personal-" scope, a path piece) is passed over, and nothing is kept of it.
        if (!acceptableOrganizationId(id.toText()))
            continue;
        const QString key = origin + QLatin1Char('/') + id.toText();
        if (listedKeys.contains(key))
            continue;
        // The set answers membership, here for repeated items and later for removals, while the
        // list keeps the server's order for registering and storing.
        listedKeys.insert(key);
        listedIds.append(id.toText());
    }
    // Each listed organization becomes a workspace: a list past any real server's size is refused
    // whole, before any of it is kept.
    if (listedIds.size() > kMaxListedOrganizations)
        throw StateError(QStringLiteral("The server lists more than 1,000 organizations; none of them were added"));
    for (const QString& id : listedIds) {
        // An organization already registered keeps its access object, so repeating the discovery
        // does not end a session that is open on it.
        if (!organization(origin + QLatin1Char('/') + id))
            registerOrganization(origin, id, server.id);
    }

    // The keys are collected first because removeOrganization changes m_organizations, which this
    // loop walks. Personal workspaces and those saved under "personal-sharing" are spared, since
    // their absence from the organization list says nothing about them.
    std::vector<QString> unlisted;
    for (const auto& access : m_organizations)
        if (access->origin == origin && !access->personal()
            && access->serverId != QLatin1String("personal-sharing") && !listedKeys.contains(access->key()))
            unlisted.push_back(access->key());
    for (const QString& key : unlisted) {
        if (OrganizationAccess* access = organization(key)) {
            // Locking comes first, while the access still exists; after the removal the reference
            // must not be used.
            lock(*access);
            removeOrganization(key);
        }
    }

    // Only bare ids are stored: the state belongs to the connection of one origin, which supplies
    // the rest of the key.
    JsonArray stored;
    for (const QString& id : listedIds)
        stored.append(id);
    connection().state()->insert(QStringLiteral("organizations"), stored);
    co_await connection().saveState();
    check(generation);

    // The server parameter is the coroutine's own copy, so the status has to be written to the
    // saved entry with the same id. If that entry has gone meanwhile, nothing is changed.
    for (ServerConnection& saved : m_store.servers)
        if (saved.id == server.id)
            saved.status = QStringLiteral("Connected · organizations unlock separately");
    co_await m_store.persist();
    check(generation);
    refresh();
}

QCoro::Task<> OrganizationConnections::createOrganization(ServerConnection server, QString name)
{
    const qint64 generation = m_lockGeneration;
    const QString origin = originOf(server);
    const QString id = newId();

    // The name travels as record, JSON text, sealed envelope, envelope JSON, base64 and signed
    // action. What is posted carries the id in the open and the name only inside the envelope. The
    // sealing context contains origin and id, which ties the envelope to this one organization.
    JsonObject record{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}};
    JsonObject sealRequest{{QStringLiteral("op"), QStringLiteral("seal")},
                           {QStringLiteral("context"), QStringLiteral("organization/") + origin + QLatin1Char('/') + id},
                           {QStringLiteral("plaintext"), jsonEncode(record)}};
    const JsonObject envelope = co_await m_store.security().call(std::move(sealRequest));
    check(generation);

    const QByteArray ciphertext = jsonEncode(envelope).toUtf8().toBase64();
    JsonObject data{{QStringLiteral("id"), id}, {QStringLiteral("ciphertext"), QString::fromLatin1(ciphertext)}};
    JsonObject body = co_await signedAction(&control(origin), QStringLiteral("organization.create"), std::move(data));
    check(generation);
    RequestOptions post;
    post.body = std::move(body);
    co_await control(origin).request(QStringLiteral("POST"), QStringLiteral("/v1/organizations"), std::move(post));
    check(generation);

    // Only after the server took the new organization is the identity id of the creating device
    // noted under its id. This is saved before discover runs, so a failure there does not lose the
    // note.
    PersonalSync& connection = control(origin);
    if (!connection.state())
        throw StateError(text(kIdentityLocked));
    JsonObject created = objectOr(connection.state()->value(QStringLiteral("createdOrganizations")));
    created.insert(id, connection.state()->value(QStringLiteral("device"))[QStringLiteral("identityId")]);
    connection.state()->insert(QStringLiteral("createdOrganizations"), created);
    co_await connection.saveState();
    check(generation);
    // The new workspace is registered from the server's list like any other, not from the data
    // built here.
    co_await discover(server);
}

// --- Organization session -------------------------------------------------------------------------

QCoro::Task<> OrganizationConnections::unlock(OrganizationAccess* access, QString code, bool useHello)
{
    // Both refusals come before the lock below, so a second attempt or a mistyped code leaves the
    // access as it is, including a session that is still open.
    if (access->unlocking)
        throw StateError(QStringLiteral("Unlock is already in progress"));
    if (!useHello && !sixAsciiDigits(code))
        throw StateError(QStringLiteral("Enter a six-digit authenticator code"));

    // Any earlier session ends first. The session generation is read after this call, so that
    // ending the old session does not count as cancelling the new attempt.
    lock(*access);
    // Two counters guard the waits: this one covers the whole identity, the access's own
    // generation covers only this organization. Both have to be compared after a wait, because
    // either can move without this coroutine being told.
    const qint64 lockGeneration = m_lockGeneration;
    const qint64 session = access->generation;
    // forget and lockAll destroy accesses; nothing touches this one after that.
    const std::weak_ptr<const void> alive = access->lifetime();
    const QString origin = access->origin;
    const QString organizationId = access->organizationId;
    access->unlocking = true;
    access->reason = useHello ? QStringLiteral("Waiting for Windows Hello") : QStringLiteral("Verifying authenticator code");
    refresh();
    // The session's time counts from here, so a slow exchange shortens it rather than the server's
    // grant outliving what the user was promised.
    Stopwatch watch = startStopwatch();

    // The lifetime is tested first, and the short circuit keeps a destroyed access from being
    // read.
    const auto current = [&] { return !alive.expired() && access->generation == session; };
    const auto sessionCheck = [&](const char* message) {
        if (!current())
            throw StateError(text(message));
    };
    // Each call repeats the lock check, the lookup and the test for a state, so callers may
    // dereference the state of the returned connection up to their next wait.
    const auto connection = [&]() -> PersonalSync& {
        check(lockGeneration);
        const auto found = m_controls.find(origin);
        if (found == m_controls.end() || !found->second->state())
            throw StateError(text(kIdentityLocked));
        return *found->second;
    };

    // These live outside the try block because the failure handling needs them: device and
    // enrolled decide whether the device is dropped, and token tells whether the server already
    // granted a session that must be ended.
    std::optional<JsonObject> device;  // the organization device in use
    bool enrolled = false;
    std::optional<QString> token;
    bool tokenHandedToLock = false;
    // The exception is stored and handled after the try block because C++ does not allow co_await
    // inside a catch handler, and the handling has to wait for a save.
    std::exception_ptr failure;
    try {
        check(lockGeneration);
        co_await control(origin).load();
        check(lockGeneration);

        // Device choice.
        JsonObject& state = *connection().state();
        if (!state.value(kOrganizationDevices).isObject())
            state.insert(kOrganizationDevices, JsonObject());
        if (!state.value(kOrganizationEnrolments).isObject())
            state.insert(kOrganizationEnrolments, JsonObject());
        const JsonValue stored = state.value(kOrganizationDevices)[organizationId];
        const JsonValue enrolment = state.value(kOrganizationEnrolments)[organizationId];
        if (stored.isObject())
            device = stored.toObject();
        // A device counts as enrolled only if the recorded enrolment names that same device: a
        // stored device d2 beside an enrolment of d1 does not.
        enrolled = device && enrolment.isText() && device->value(QStringLiteral("deviceId")) == enrolment;

        // Only a device that is not enrolled can be discarded here. With a code, the attempt goes
        // on to make a new device below; with Windows Hello it stops at the next check.
        if (device && !enrolled && deviceCertificateExceedsEnrolmentBound(device->value(QStringLiteral("certificate")))) {
            JsonObject devices = objectOr(connection().state()->value(kOrganizationDevices));
            devices.remove(organizationId);
            connection().state()->insert(kOrganizationDevices, devices);
            device.reset();
            co_await connection().saveState();
            check(lockGeneration);
        }
        // Windows Hello is set up from within an unlocked session, so a device made only now could
        // not have it yet.
        if (!device && useHello)
            throw StateError(QStringLiteral("Unlock with TOTP and set up Windows Hello first"));
        if (!device) {
            JsonObject nativeRequest{{QStringLiteral("op"), QStringLiteral("remote_device")},
                                     {QStringLiteral("origin"), origin},
                                     {QStringLiteral("deviceId"), newId()},
                                     {QStringLiteral("organizationId"), organizationId}};
            const JsonObject created = co_await m_store.security().call(std::move(nativeRequest));
            check(lockGeneration);
            // This check stands before the device is stored, so a cancelled attempt leaves no new
            // device in the state.
            sessionCheck(kUnlockCancelled);
            device = created;
            // The map is fetched afresh through connection() because the state reference taken
            // above must not be used across a wait. The changed map is then inserted back as a
            // whole.
            JsonObject devices = objectOr(connection().state()->value(kOrganizationDevices));
            devices.insert(organizationId, created);
            connection().state()->insert(kOrganizationDevices, devices);
            // The new device is saved before the server is contacted with it, so if a later step
            // fails the next unlock can use the same one again.
            co_await connection().saveState();
            check(lockGeneration);
        } else if (enrolled) {
            // Renewal is judged by the server's time as this device tracks it, not by the local
            // clock alone.
            const qint64 now = m_store.security().serverNow(origin).toSecsSinceEpoch();
            if (organizationDeviceRenewable(*device, enrolment.toText(), now)) {
                JsonObject nativeRequest{{QStringLiteral("op"), QStringLiteral("remote_renew")},
                                         {QStringLiteral("origin"), origin},
                                         {QStringLiteral("deviceId"), device->value(QStringLiteral("deviceId"))},
                                         {QStringLiteral("device"), *device}};
                const JsonObject renewed = co_await m_store.security().call(std::move(nativeRequest));
                check(lockGeneration);
                sessionCheck(kUnlockCancelled);
                device = renewed;
                JsonObject devices = objectOr(connection().state()->value(kOrganizationDevices));
                devices.insert(organizationId, renewed);
                connection().state()->insert(kOrganizationDevices, devices);
                co_await connection().saveState();
                check(lockGeneration);
            }
        }

        // Challenge and device assertion.
        const QString purpose = useHello ? QStringLiteral("organization_hello") : QStringLiteral("organization");
        // Both ids are read after the device choice, so they belong to the device as created or
        // renewed. The session reply is later compared with these same values.
        const JsonValue identityId = device->value(QStringLiteral("identityId"));
        const JsonValue deviceId = device->value(QStringLiteral("deviceId"));
        OrganizationHttpOptions challengeCall;
        challengeCall.body = JsonObject{{QStringLiteral("identityId"), identityId},
                                        {QStringLiteral("deviceId"), deviceId},
                                        {QStringLiteral("purpose"), purpose},
                                        {QStringLiteral("organizationId"), organizationId}};
        const JsonObject challenge = co_await http(origin, QStringLiteral("/auth/challenge"), std::move(challengeCall));
        check(lockGeneration);
        sessionCheck(kUnlockCancelled);
        // The challenge must be meant for this origin, purpose and organization before its nonce
        // is passed on for an assertion. For a Windows Hello unlock the audience has to be the
        // origin followed by "/auth/organization_hello", so a challenge for a code unlock does not
        // match.
        if (challenge.value(QStringLiteral("audience")) != JsonValue(origin + QStringLiteral("/auth/") + purpose)
            || challenge.value(QStringLiteral("organizationId")) != JsonValue(organizationId))
            throw StateError(QStringLiteral("Incorrect authentication scope"));

        JsonObject assertRequest{{QStringLiteral("op"), QStringLiteral("remote_assert")},
                                 {QStringLiteral("origin"), origin},
                                 {QStringLiteral("deviceId"), deviceId},
                                 {QStringLiteral("device"), *device},
                                 {QStringLiteral("purpose"), purpose},
                                 {QStringLiteral("nonce"), challenge.value(QStringLiteral("nonce"))},
                                 {QStringLiteral("organizationId"), organizationId}};
        const JsonObject asserted = co_await m_store.security().call(std::move(assertRequest));
        check(lockGeneration);
        sessionCheck(kUnlockCancelled);
        const JsonValue assertion = asserted.value(QStringLiteral("assertion"));
        const JsonValue certificate = device->value(QStringLiteral("certificate"));

        // Exchange.
        JsonObject reply;
        // A code unlock is a single request that carries code, certificate and assertion together.
        // Windows Hello takes three steps: options from the server, the ceremony with the user,
        // then the ticket and credential sent back.
        if (!useHello) {
            OrganizationHttpOptions call;
            call.body = JsonObject{{QStringLiteral("organizationId"), organizationId},
                                   {QStringLiteral("certificate"), certificate},
                                   {QStringLiteral("assertion"), assertion},
                                   {QStringLiteral("code"), code}};
            reply = co_await http(origin, QStringLiteral("/auth/organization/unlock"), std::move(call));
        } else {
            OrganizationHttpOptions call;
            call.body = JsonObject{{QStringLiteral("organizationId"), organizationId},
                                   {QStringLiteral("certificate"), certificate},
                                   {QStringLiteral("assertion"), assertion}};
            const JsonObject options =
                co_await http(origin, QStringLiteral("/auth/organization/hello/unlock/options"), std::move(call));
            check(lockGeneration);
            // The scope is compared before the ceremony, so the user is not prompted on behalf of
            // another organization.
            if (!current() || options.value(QStringLiteral("organizationId")) != JsonValue(organizationId))
                throw StateError(QStringLiteral("Unlock cancelled or scope changed"));
            const QString operationId = newId();
            // The id of the running ceremony is kept on the access while it lasts and is cleared
            // at the end of the attempt, provided the attempt is still the current one.
            access->helloOperationId = operationId;
            const JsonObject credential = co_await m_hello.ceremony(operationId, origin, options, false);
            check(lockGeneration);
            sessionCheck(kUnlockCancelled);
            OrganizationHttpOptions finish;
            finish.body = JsonObject{{QStringLiteral("ticket"), options.value(QStringLiteral("ticket"))},
                                     {QStringLiteral("credential"), credential}};
            reply = co_await http(origin, QStringLiteral("/auth/organization/hello/unlock/finish"), std::move(finish));
        }

        // The token is taken before any check can throw. The server's session exists from this
        // point on, and the failure handling can only end it if it knows the token.
        const JsonValue accessToken = reply.value(QStringLiteral("accessToken"));
        if (accessToken.isText())
            token = accessToken.toText();
        check(lockGeneration);
        sessionCheck(kUnlockCancelled);

        // A session of another organization, device or method, or one that could be renewed
        // without a fresh proof, is not the session this unlock asked for.
        if (reply.value(QStringLiteral("organizationId")) != JsonValue(organizationId)
            || reply.value(QStringLiteral("identityId")) != identityId
            || reply.value(QStringLiteral("deviceId")) != deviceId
            || reply.value(QStringLiteral("authenticationMethod"))
                   != JsonValue(useHello ? QStringLiteral("windows_hello") : QStringLiteral("totp"))
            || reply.contains(QStringLiteral("refreshToken")))
            throw StateError(QStringLiteral("Unexpected session policy"));

        // Only a literal true counts: a missing value or a number 1 reads as not enabled.
        const bool helloEnabled = reply.value(QStringLiteral("windowsHelloEnabled")) == JsonValue(true);
        {
            // The server has accepted the device, so its id is recorded as the enrolment, which is
            // what makes the next unlock treat it as enrolled. The Windows Hello list follows the
            // reply both ways, adding or removing the organization.
            JsonObject enrolments = objectOr(connection().state()->value(kOrganizationEnrolments));
            enrolments.insert(organizationId, deviceId);
            connection().state()->insert(kOrganizationEnrolments, enrolments);
            connection().state()->insert(
                kHelloOrganizations,
                helloListWith(connection().state()->value(kHelloOrganizations), organizationId, helloEnabled));
        }
        // Saving comes before the session opens: if it fails, the unlock fails and the granted
        // token is revoked.
        co_await connection().saveState();
        check(lockGeneration);
        sessionCheck(kUnlockCancelled);

        const qint64 grantedIn = wholeSeconds(reply.value(QStringLiteral("expiresIn")));
        const qint64 endsAt = wholeSeconds(reply.value(QStringLiteral("expiresAt")));
        // With "expiresIn" 1200 the lifetime is 900, so an exchange that took 900 seconds is
        // refused. Elapsed time is cut to whole seconds: 299.9 counts as 299 and still passes a
        // lifetime of 300. A grant of zero or less is refused at once.
        const qint64 lifetime = std::min<qint64>(grantedIn, kMaxSessionSeconds);
        if (watch.elapsedMicroseconds() / 1'000'000 >= lifetime)
            throw StateError(QStringLiteral("Session already expired"));
        // In UTC: every workspace guard compares against it, and a local time would go through
        // the time zone rules on each comparison.
        access->expiresAt = QDateTime::fromSecsSinceEpoch(endsAt, Qt::UTC);
        // The expiry above is in the server's time, so the clock offset for this origin is kept
        // beside it.
        access->clockOffset = m_store.security().serverClockOffset(origin);
        access->expiresIn = lifetime;
        // The watch started before the exchange is handed over as it runs: with 300 seconds
        // granted and 20 already spent, 280 remain.
        access->sessionWatch = watch;
        access->accessToken = token;

        // The fields just set are judged by the same test the rest of the program uses. The flag
        // is set before lock takes over the token, so the failure handling does not revoke it a
        // second time.
        if (!access->unlocked()) {
            tokenHandedToLock = true;
            lock(*access);
            throw StateError(QStringLiteral("Session already expired; check the device clock"));
        }

        access->revokePending = false;
        access->helloEnabled = helloEnabled;
        access->reason = useHello ? QStringLiteral("Unlocked · Windows Hello verified") : QStringLiteral("Unlocked · TOTP verified");
        // One timer serves all organizations and is made at the first successful unlock. It is
        // also the context object of its own connection, so destroying it ends the callbacks.
        if (!m_sessionTicker) {
            m_sessionTicker = std::make_unique<QTimer>();
            m_sessionTicker->setInterval(1000);
            QObject::connect(m_sessionTicker.get(), &QTimer::timeout, m_sessionTicker.get(), [this] { sessionTick(); });
            m_sessionTicker->start();
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        // After a lock or a newer attempt these fields belong to someone else, so they are reset
        // only while this attempt is the current one.
        if (current()) {
            access->unlocking = false;
            access->helloOperationId.reset();
        }
        refresh();
        co_return;
    }

    // Failure handling, in this order whatever the cause.
    std::optional<QString> refusalCode;
    // Rethrowing sorts the failure by type. Only a RemoteFailure supplies a code; anything else
    // leaves it empty, and the reason shown below becomes "unlock failed".
    try {
        std::rethrow_exception(failure);
    } catch (const RemoteFailure& refusal) {
        refusalCode = refusal.code();
    } catch (...) {
    }
    if (refusalCode == QLatin1String("expired_or_invalid_assertion") && device && !enrolled) {
        // A device the server never accepted and now refuses is dropped, so the next unlock makes
        // a new one; an enrolled device stays whatever the server says about one assertion.
        const auto found = m_controls.find(origin);
        // The conditions are tested here rather than enforced with check, because a new exception
        // would replace the failure that the caller is to receive.
        if (m_lockGeneration == lockGeneration && found != m_controls.end() && found->second->state()) {
            PersonalSync& owner = *found->second;
            JsonObject devices = objectOr(owner.state()->value(kOrganizationDevices));
            // The stored device is removed only if it is still the one this attempt used; another
            // unlock may have stored a different one during the waits.
            if (devices.value(organizationId) == JsonValue(*device)) {
                devices.remove(organizationId);
                owner.state()->insert(kOrganizationDevices, devices);
                // A failed save is swallowed so that the original failure still reaches the
                // caller.
                try {
                    co_await owner.saveState();
                } catch (...) {
                }
            }
        }
    }
    // The access is tested again because the save above may have waited, and it can have been
    // locked or destroyed meanwhile.
    if (current())
        access->reason = QStringLiteral("Locked · ") + refusalCode.value_or(QStringLiteral("unlock failed"));
    if (token && !tokenHandedToLock) {
        if (!alive.expired()) {
            access->revokePending = true;
            revoke(access, *token, access->generation);
        } else {
            // The access is gone; the server still has to end the session.
            [](OrganizationConnections* connections, QString origin, QString token) -> QCoro::Task<> {
                // This coroutine takes its values as parameters, not captures: parameters are kept
                // in the coroutine frame, whereas the captures would die with the temporary lambda
                // at the end of this statement, while the request may still be waiting.
                try {
                    OrganizationHttpOptions options;
                    options.token = std::move(token);
                    options.survivesLock = true;
                    co_await connections->http(std::move(origin), QStringLiteral("/auth/organization/lock"),
                                               std::move(options));
                } catch (...) {
                }
            }(this, origin, *token);
        }
    }
    if (current()) {
        access->unlocking = false;
        access->helloOperationId.reset();
    }
    refresh();
    std::rethrow_exception(failure);
}

void OrganizationConnections::sessionTick()
{
    // The loop runs over a copy of the pointers, so locking one access does not disturb a walk
    // through m_organizations. Accesses without a token are passed over, which keeps the reason of
    // one already locked from being overwritten every second.
    std::vector<OrganizationAccess*> snapshot;
    for (const auto& access : m_organizations)
        snapshot.push_back(access.get());
    for (OrganizationAccess* access : snapshot)
        if (access->accessToken && !access->unlocked())
            lock(*access, QStringLiteral("Session expired · unlock again"));
}

QCoro::Task<> OrganizationConnections::configureHello(OrganizationAccess* access, QString code, bool disable)
{
    if (!access->unlocked() || access->configuringHello)
        throw StateError(QStringLiteral("Unlock the organization first"));
    if (!sixAsciiDigits(code))
        throw StateError(QStringLiteral("Enter a fresh six-digit code"));

    const qint64 lockGeneration = m_lockGeneration;
    // Unlike unlock, this works inside the running session, so its generation is taken as it
    // stands and any lock during the setup makes current() false.
    const qint64 generation = access->generation;
    const std::weak_ptr<const void> alive = access->lifetime();
    const QString origin = access->origin;
    const QString organizationId = access->organizationId;
    const auto current = [&] { return !alive.expired() && access->generation == generation; };

    // Stored with the connection's next save; nothing reads them yet.
    if (std::optional<JsonObject>& state = control(origin).state()) {
        for (const QString& key : {QStringLiteral("mobileCredentials"), QStringLiteral("pendingMobileCredentials")})
            if (!state->value(key).isObject())
                state->insert(key, JsonObject());
    }
    access->configuringHello = true;
    refresh();

    // This is set only after the server has answered the finishing or disabling request. It tells
    // the failure handling whether the setting has already changed there.
    bool accepted = false;  // the server enrolled or disabled
    std::exception_ptr failure;
    try {
        bool enabled = false;
        if (!disable) {
            OrganizationRequestOptions optionsCall;
            optionsCall.method = QStringLiteral("POST");
            optionsCall.body = JsonObject{{QStringLiteral("code"), code}};
            const JsonObject options =
                co_await request(access, QStringLiteral("/auth/organization/hello/enroll/options"), std::move(optionsCall));
            // The options are checked for scope before the user is asked to create a credential.
            if (options.value(QStringLiteral("organizationId")) != JsonValue(organizationId))
                throw StateError(QStringLiteral("Incorrect organization scope"));
            const QString operationId = newId();
            access->helloOperationId = operationId;
            // The last argument distinguishes the two ceremonies: true here for enrolment, false
            // when unlocking.
            const JsonObject credential = co_await m_hello.ceremony(operationId, origin, options, true);
            check(lockGeneration);
            // The ceremony can outlast the session. An expired session keeps its generation until
            // the ticker locks it, so unlocked() is asked as well as current().
            if (!current() || !access->unlocked())
                throw StateError(text(kSetupInterrupted));
            OrganizationRequestOptions finish;
            finish.method = QStringLiteral("POST");
            finish.body = JsonObject{{QStringLiteral("ticket"), options.value(QStringLiteral("ticket"))},
                                     {QStringLiteral("credential"), credential}};
            co_await request(access, QStringLiteral("/auth/organization/hello/enroll/finish"), std::move(finish));
            accepted = true;
            enabled = true;
        } else {
            OrganizationRequestOptions call;
            call.method = QStringLiteral("POST");
            call.body = JsonObject{{QStringLiteral("code"), code}};
            co_await request(access, QStringLiteral("/auth/organization/hello/disable"), std::move(call));
            accepted = true;
        }
        // The flag follows the server as soon as it has accepted the change, even if the checks
        // below then throw; only a destroyed access is left alone.
        if (!alive.expired())
            access->helloEnabled = enabled;

        check(lockGeneration);
        if (!current())
            throw StateError(text(kSetupInterrupted));
        const auto found = m_controls.find(origin);
        if (found == m_controls.end() || !found->second->state())
            throw StateError(text(kIdentityLocked));
        JsonObject& state = *found->second->state();
        // Both directions go through the same helper: enabling appends the organization's id,
        // disabling takes it out.
        state.insert(kHelloOrganizations, helloListWith(state.value(kHelloOrganizations), organizationId, enabled));
        co_await found->second->saveState();

        // The session always ends: the user unlocks again, with the method now set up.
        lock(*access, enabled ? QStringLiteral("Windows Hello set up - unlock to continue")
                              : QStringLiteral("Windows Hello disabled - use TOTP"));
        refresh();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;

    // Once the server has changed the setting, the session ends even if a local step failed
    // afterwards. If the request was not accepted, the session stays open and the user can try
    // again with another code.
    if (accepted && current() && access->accessToken)
        lock(*access);
    if (current()) {
        access->configuringHello = false;
        access->helloOperationId.reset();
    }
    refresh();
    std::rethrow_exception(failure);
}

}  // namespace quorvane
