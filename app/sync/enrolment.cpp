// Device enrolment and sign-in of a connection: the server's compatibility, the device key made
// once and saved before registering, the three sign-in steps, the sharing profile, the display
// name and the renewal of the device certificate.

#include "app/sync/personal_sync.h"

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// A certificate within this many seconds of its expiry is renewed.
constexpr qint64 kRenewBeforeSeconds = 5'184'000;
// The longest certificate lifetime a server accepts at enrolment (366 days).
constexpr qint64 kEnrolmentBoundSeconds = 31'622'400;

// Non-text input and a token that fails to parse both come back as nullopt, so the checks built on
// this see an unreadable certificate as one without claims, not as an error.
std::optional<JsonObject> certificatePayload(const JsonValue& certificate)
{
    if (!certificate.isText())
        return std::nullopt;
    try {
        return signedTokenPayload(certificate.toText());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Runs before authenticate and decides its mode. A successful registration leaves the pending
// token and the mode confirm; a refusal because the identity is already registered leaves login or
// enroll, and the caller gets a plain existing marker in place of the server's answer. Another
// refusal is rethrown with the mode unchanged.
QCoro::Task<JsonObject> PersonalSync::prepare(std::optional<QString> bootstrapToken, std::optional<JsonObject> setup,
                                              std::optional<QString> invitationToken)
{
    const auto keep = keepAlive();
    co_await load();
    ensureUnlocked();
    RequestOptions plain;
    plain.authorized = false;
    const JsonObject info = co_await request(QStringLiteral("GET"), QStringLiteral("/v1/info"), plain);
    // A connection with m_serverOrigin set needs a server offering organizationUnlock at version
    // 1; one without it needs personalVaults to be true.
    const bool kindMatches = m_serverOrigin
                                 ? info.value(QStringLiteral("organizationUnlock")).isObject()
                                       && info.value(QStringLiteral("organizationUnlock"))[QStringLiteral("version")] == JsonValue(1)
                                 : info.value(QStringLiteral("personalVaults")) == JsonValue(true);
    // Checked before a device key is made or anything is registered, so an answer that names
    // another origin than this connection's stops here.
    if (info.value(QStringLiteral("origin")) != JsonValue(m_remote.origin().value_or(QString()))
        || info.value(QStringLiteral("apiVersion")) != JsonValue(1)
        || info.value(QStringLiteral("authentication")) != JsonValue(QStringLiteral("zr-jws-1")) || !kindMatches)
        throw StateError(QStringLiteral("This is not a compatible personal vault server"));

    // Kept as a member because authenticate reads it in a later call, where it demands that the
    // server confirm ownership.
    m_setupRequired = info.value(QStringLiteral("setupRequired")) == JsonValue(true);
    m_serverOwner = false;
    if (m_setupRequired && !setup)
        throw StateError(QStringLiteral("This server needs setup. Connect it from Manage servers to run the setup wizard."));

    if (m_remote.state()->value(QStringLiteral("device")).isNull()) {
        // The native call below suspends, and the connection may be replaced meanwhile. Comparing
        // this number afterwards keeps the new device out of a state it was not made for. The same
        // pattern guards the awaits in authenticate, ensureSharingProfile and
        // renewDeviceCertificate.
        const qint64 generation = m_generation;
        JsonObject nativeRequest{
            {QStringLiteral("op"), QStringLiteral("remote_device")},
            {QStringLiteral("origin"), *m_remote.origin()},
            {QStringLiteral("deviceId"), newId()},
        };
        const JsonObject created = co_await m_store.security().call(std::move(nativeRequest));
        ensureUnlocked();
        checkGeneration(generation, "Connection changed");
        m_remote.state()->insert(QStringLiteral("device"), created);
    }
    // Saved before registering, so a refused registration keeps the one device key.
    co_await saveState();

    JsonObject body{{QStringLiteral("certificate"), device().value(QStringLiteral("certificate"))}};
    body.insert(QStringLiteral("assertion"), co_await assertion(QStringLiteral("register")));
    body.insert(QStringLiteral("invitationToken"), invitationToken ? JsonValue(*invitationToken) : JsonValue());
    body.insert(QStringLiteral("bootstrapToken"), bootstrapToken ? JsonValue(*bootstrapToken) : JsonValue());
    if (m_setupRequired)
        body.insert(QStringLiteral("setup"), *setup);
    RequestOptions options;
    options.authorized = false;
    options.body = std::move(body);
    std::exception_ptr failure;
    try {
        const JsonObject answer = co_await request(QStringLiteral("POST"), QStringLiteral("/auth/register"), options);
        const JsonValue token = answer.value(QStringLiteral("pendingToken"));
        m_pendingToken = token.isText() ? std::optional<QString>(token.toText()) : std::nullopt;
        m_loginMode = QStringLiteral("confirm");
        co_return answer;
    } catch (const RemoteFailure& refusal) {
        if (refusal.code() != QLatin1String("identity_already_registered"))
            throw;
    }
    // The enrolled flag is set by authenticate and kept in the state. With it the device signs in
    // through login; without it the identity is known but this state has not completed a sign-in,
    // so enroll is chosen and the certificate goes along.
    m_loginMode = m_remote.state() && m_remote.state()->value(QStringLiteral("enrolled")) == JsonValue(true) ? QStringLiteral("login")
                                                                                           : QStringLiteral("enroll");
    JsonObject existing{{QStringLiteral("existing"), true}};
    co_return existing;
}

// Finishes what prepare began, or assumes login when no mode is set. The mode picks the assertion,
// the body and the endpoint: enroll posts the ids and the certificate to /auth/enroll. The
// returned list holds the answer's recovery codes and is empty when it has none.
QCoro::Task<QStringList> PersonalSync::authenticate(QString code)
{
    const auto keep = keepAlive();
    ensureUnlocked();
    const qint64 generation = m_generation;
    const JsonObject current = device();
    const QString mode = m_loginMode.value_or(QStringLiteral("login"));
    JsonObject body;
    if (mode == QLatin1String("confirm")) {
        body.insert(QStringLiteral("pendingToken"), m_pendingToken ? JsonValue(*m_pendingToken) : JsonValue());
        body.insert(QStringLiteral("assertion"), co_await assertion(mode));
        body.insert(QStringLiteral("code"), code);
    } else {
        body.insert(QStringLiteral("identityId"), current.value(QStringLiteral("identityId")));
        body.insert(QStringLiteral("deviceId"), current.value(QStringLiteral("deviceId")));
        body.insert(QStringLiteral("assertion"), co_await assertion(mode));
        body.insert(QStringLiteral("code"), code);
        body.insert(QStringLiteral("certificate"),
                    mode == QLatin1String("enroll") ? current.value(QStringLiteral("certificate")) : JsonValue());
    }
    RequestOptions options;
    options.authorized = false;
    options.body = std::move(body);
    const JsonObject answer = co_await request(QStringLiteral("POST"), QStringLiteral("/auth/") + mode, options);
    checkGeneration(generation, "Connection changed");

    const bool owner = answer.value(QStringLiteral("serverOwner")) == JsonValue(true);
    // Thrown before the session is written, so an unconfirmed owner leaves neither a session nor
    // the enrolled flag from this answer in the state.
    if (m_setupRequired && !owner)
        throw StateError(QStringLiteral("Server ownership was not confirmed. Do not use this server as its owner."));
    m_serverOwner = m_setupRequired && owner;
    m_setupRequired = false;
    // The confirm answer carries the session as a member, while the login and enroll answers are
    // themselves the session.
    m_remote.state()->insert(QStringLiteral("session"),
                    mode == QLatin1String("confirm") ? answer.value(QStringLiteral("session")) : JsonValue(answer));
    m_remote.state()->insert(QStringLiteral("enrolled"), true);
    m_remote.state()->insert(QStringLiteral("pendingInvitationId"), answer.value(QStringLiteral("pendingInvitationId")));
    m_pendingToken.reset();
    m_loginMode.reset();
    m_status = QStringLiteral("Connected");

    // Saved ahead of the follow-up calls, since an exception from one of them would otherwise lose
    // a session the server has already opened. Renewal comes first so that the signed requests
    // after it use the renewed device.
    co_await saveState();
    co_await renewExpiringCertificate();
    co_await ensureSharingProfile();
    co_await publishDisplayName();

    QStringList codes;
    for (const JsonValue& recovery : answer.value(QStringLiteral("mfaRecoveryCodes")).isList()
                                         ? answer.value(QStringLiteral("mfaRecoveryCodes")).toList()
                                         : JsonArray())
        codes.append(recovery.toText());
    co_return codes;
}

// Turns an operation name and its data into the body of a signed request. The signing is done by
// the security component's remote_sign, which gets the whole device record and a fresh
// operationId, so two calls with equal data still carry different ids.
QCoro::Task<JsonObject> PersonalSync::signedBody(QString operation, JsonObject data)
{
    const auto keep = keepAlive();
    const JsonObject current = device();
    JsonObject nativeRequest{
        {QStringLiteral("op"), QStringLiteral("remote_sign")},
        {QStringLiteral("origin"), m_remote.origin().value_or(QString())},
        {QStringLiteral("deviceId"), current.value(QStringLiteral("deviceId"))},
        {QStringLiteral("device"), current},
        {QStringLiteral("operationId"), newId()},
        {QStringLiteral("operation"), operation},
        {QStringLiteral("data"), data},
    };
    co_return co_await m_store.security().call(std::move(nativeRequest));
}

// Makes the server's directory entry and the local sharing key agree. With no profile registered,
// the local statement is signed and posted; with one, nothing is posted, and a differing key is
// reported and not overwritten.
QCoro::Task<> PersonalSync::ensureSharingProfile()
{
    const auto keep = keepAlive();
    const qint64 generation = m_generation;
    const QString identityId = device().value(QStringLiteral("identityId")).textOr();
    const JsonObject entry = co_await request(QStringLiteral("GET"), QStringLiteral("/v1/identities/") + pathSegment(identityId));
    const JsonValue profile = entry.value(QStringLiteral("profile"));
    const JsonValue version = profile[QStringLiteral("version")];
    // The local profile is asked for in the registered version, or 1 when there is none, so the
    // comparison below sets keys of the same version side by side: a registered version 3 asks for
    // 3 here.
    JsonObject nativeRequest{
        {QStringLiteral("op"), QStringLiteral("remote_profile")},
        {QStringLiteral("origin"), m_remote.origin().value_or(QString())},
        {QStringLiteral("version"), version.isNull() ? JsonValue(1) : version},
    };
    const JsonObject local = co_await m_store.security().call(std::move(nativeRequest));
    ensureUnlocked();
    checkGeneration(generation, "Connection changed");
    if (!profile.isNull()) {
        JsonObject directoryRequest{
            {QStringLiteral("op"), QStringLiteral("remote_directory")},
            {QStringLiteral("origin"), m_remote.origin().value_or(QString())},
            {QStringLiteral("identityId"), identityId},
            {QStringLiteral("directory"), entry},
        };
        co_await m_store.security().call(std::move(directoryRequest));
        if (profile[QStringLiteral("sharingKey")] != local.value(QStringLiteral("sharingKey")))
            throw StateError(QStringLiteral("The registered sharing key does not match this identity"));
        co_return;
    }
    JsonObject data{{QStringLiteral("statement"), local.value(QStringLiteral("statement"))}};
    JsonObject body = co_await signedBody(QStringLiteral("identity.profile"), std::move(data));
    ensureUnlocked();
    checkGeneration(generation, "Connection changed");
    RequestOptions options;
    options.body = std::move(body);
    co_await request(QStringLiteral("POST"), QStringLiteral("/v1/identity/profile"), options);
}

// Posts m_store.name without comparing it to what the server holds. A failure is not caught here
// and reaches the caller.
QCoro::Task<> PersonalSync::publishDisplayName()
{
    const auto keep = keepAlive();
    ensureUnlocked();
    RequestOptions options;
    JsonObject data{{QStringLiteral("displayName"), m_store.name}};
    options.body = co_await signedBody(QStringLiteral("identity.name"), std::move(data));
    co_await request(QStringLiteral("POST"), QStringLiteral("/v1/identity/name"), options);
}

// Returns true once the server has accepted a new certificate and the state is saved, and false
// when there is no session, no device or no need. An exception before the insert leaves the old
// device in use.
QCoro::Task<bool> PersonalSync::renewDeviceCertificate()
{
    const auto keep = keepAlive();
    ensureUnlocked();
    const qint64 generation = m_generation;
    if (m_remote.state()->value(QStringLiteral("session")).isNull() || m_remote.state()->value(QStringLiteral("device")).isNull())
        co_return false;
    const JsonObject current = device();
    const qint64 now = m_store.security().serverNow(*m_remote.origin()).toSecsSinceEpoch();
    if (!deviceCertificateExpiring(current.value(QStringLiteral("certificate")), now))
        co_return false;
    JsonObject nativeRequest{
        {QStringLiteral("op"), QStringLiteral("remote_renew")},
        {QStringLiteral("origin"), *m_remote.origin()},
        {QStringLiteral("deviceId"), current.value(QStringLiteral("deviceId"))},
        {QStringLiteral("device"), current},
    };
    const JsonObject renewed = co_await m_store.security().call(std::move(nativeRequest));
    ensureUnlocked();
    checkGeneration(generation, "Connection changed");
    // Signed by the old device, which the server still knows as this session's device.
    RequestOptions options;
    JsonObject data{{QStringLiteral("certificate"), renewed.value(QStringLiteral("certificate"))}};
    options.body = co_await signedBody(QStringLiteral("device.renew"), std::move(data));
    co_await request(QStringLiteral("POST"), QStringLiteral("/v1/devices/renew"), options);
    ensureUnlocked();
    checkGeneration(generation, "Connection changed");
    // Replaced after the server's acceptance and not before: signedBody reads device(), so an
    // earlier swap would sign the renewal with the new record.
    m_remote.state()->insert(QStringLiteral("device"), renewed);
    co_await saveState();
    co_return true;
}

// Lets a sign-in go on although the server refused the renewal. RemoteFailure is held back; an
// exception of an unrelated type still reaches the caller.
QCoro::Task<> PersonalSync::renewExpiringCertificate()
{
    const auto keep = keepAlive();
    try {
        co_await renewDeviceCertificate();
    } catch (const RemoteFailure&) {
        // A server that refuses the renewal now will be asked again at the next sign-in or pass.
    }
}

bool deviceCertificateExpiring(const JsonValue& certificate, qint64 now)
{
    const std::optional<JsonObject> payload = certificatePayload(certificate);
    if (!payload || !payload->value(QStringLiteral("exp")).isInteger())
        return false;
    // The window is 60 days. With 59 days left the difference is 5,097,600 and the result true;
    // with exactly 60 days it is false. An expired certificate gives a negative difference and
    // counts as expiring too.
    return payload->value(QStringLiteral("exp")).toInteger() - now < kRenewBeforeSeconds;
}

// Applies the same expiry window, but to a record that carries the expected id. A non-object or a
// missing deviceId gives false before a field is read.
bool organizationDeviceRenewable(const JsonValue& device, const std::optional<QString>& deviceId, qint64 now)
{
    return device.isObject() && deviceId && device[QStringLiteral("deviceId")] == JsonValue(*deviceId)
        && deviceCertificateExpiring(device[QStringLiteral("certificate")], now);
}

bool deviceCertificateExceedsEnrolmentBound(const JsonValue& certificate)
{
    const std::optional<JsonObject> payload = certificatePayload(certificate);
    if (!payload)
        return false;
    const JsonValue issued = payload->value(QStringLiteral("iat"));
    const JsonValue expires = payload->value(QStringLiteral("exp"));
    // The lifetime is exp minus iat and does not depend on the current time. Exactly 366 days is
    // within the bound and one second more exceeds it. A missing or non-integer claim gives false.
    return issued.isInteger() && expires.isInteger() && expires.toInteger() - issued.toInteger() > kEnrolmentBoundSeconds;
}

}  // namespace quorvane
