// Server information, challenges, registration, the three sign-in steps and session refresh.

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

#include <QRegularExpression>

namespace zrtest {

namespace {

// Device certificates may live at most 366 days; a longer one is refused at enrolment.
constexpr qint64 kMaxCertificateLifetime = 31'622'400;
// How far ahead of the server clock a certificate or assertion may claim to be issued.
constexpr qint64 kCertificateIssueTolerance = 600;
constexpr qint64 kClockTolerance = 30;
constexpr int kRecoveryCodes = 10;

const QRegularExpression& deviceIdPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{1,128}$"));
    return pattern;
}

}  // namespace

JsonObject requestObject(const Exchange& exchange)
{
    JsonValue body;
    try {
        body = quorvane::strictJsonDecodeUtf8(exchange.body, 24);
    } catch (const std::exception&) {
        refuse(400, "invalid_json", QStringLiteral("The body is not strict JSON"));
    }
    if (!body.isObject())
        refuse(400, "invalid_request", QStringLiteral("The body must be an object"));
    return body.toObject();
}

QString requiredText(const JsonObject& body, const char* key)
{
    const JsonValue value = body.value(QString::fromLatin1(key));
    if (!value.isText() || value.toText().isEmpty())
        refuse(400, "invalid_request", QStringLiteral("Missing %1").arg(QString::fromLatin1(key)));
    return value.toText();
}

// An account certificate for this server, within its lifetime bounds; with `rootKey`, issued by it.
crypto::Certificate checkedCertificate(const ServerCore& core, const JsonValue& value, const QString& rootKey,
                                       bool allowExpired)
{
    if (!value.isText())
        refuse(400, "invalid_certificate", QStringLiteral("Certificate missing"));
    const auto certificate = crypto::verifyCertificate(value.toText(), core.originText, rootKey);
    if (!certificate)
        refuse(400, "invalid_certificate", QStringLiteral("Certificate does not verify for this server"));
    const qint64 now = core.now();
    if (certificate->expiresAt - certificate->issuedAt > kMaxCertificateLifetime
        || certificate->issuedAt > now + kCertificateIssueTolerance || certificate->expiresAt <= certificate->issuedAt
        || (!allowExpired && certificate->expiresAt <= now))
        refuse(400, "invalid_certificate", QStringLiteral("Certificate lifetime not accepted"));
    return *certificate;
}

Answer ServerCore::info(Exchange&)
{
    return jsonAnswer(JsonObject{
        {QStringLiteral("origin"), originText},
        {QStringLiteral("apiVersion"), 1},
        {QStringLiteral("authentication"), QStringLiteral("zr-jws-1")},
        {QStringLiteral("personalVaults"), options.personalVaults},
        {QStringLiteral("organizationUnlock"), JsonObject{{QStringLiteral("version"), 1}}},
        {QStringLiteral("setupRequired"), state.setupRequired},
        {QStringLiteral("mode"), options.publicMode ? QStringLiteral("Public") : QStringLiteral("Private")},
    });
}

Answer ServerCore::setupStatus(Exchange&)
{
    return jsonAnswer(JsonObject{
        {QStringLiteral("setupRequired"), state.setupRequired},
        {QStringLiteral("ownerRecoveryRequired"), false},
        {QStringLiteral("setupMode"), options.setup == SetupState::FreshOpen ? QStringLiteral("Open") : QStringLiteral("Token")},
        {QStringLiteral("maxUsers"), options.maxUsers},
        {QStringLiteral("maxOrganizationsPerIdentity"), options.maxOrganizationsPerIdentity},
        {QStringLiteral("maxResourcesPerScope"), options.maxResourcesPerScope},
    });
}

Answer ServerCore::challenge(Exchange& exchange)
{
    const JsonObject body = requestObject(exchange);
    const QString identityId = requiredText(body, "identityId");
    const QString deviceId = requiredText(body, "deviceId");
    const QString purpose = requiredText(body, "purpose");
    static const QStringList purposes{QStringLiteral("register"), QStringLiteral("confirm"), QStringLiteral("login"),
                                      QStringLiteral("enroll"), QStringLiteral("refresh")};
    const bool organizationPurpose =
        purpose == QLatin1String("organization") || purpose == QLatin1String("organization_hello");
    if (!crypto::isIdentityId(identityId) || !deviceIdPattern().match(deviceId).hasMatch()
        || !(purposes.contains(purpose) || organizationPurpose))
        refuse(400, "invalid_request", QStringLiteral("Unknown challenge purpose or malformed ids"));
    if (organizationPurpose)
        return organizationChallenge(body, identityId, deviceId, purpose);
    std::erase_if(state.challenges, [this](const auto& entry) { return entry.second.expiresAt < now(); });
    const QString nonce = crypto::randomToken(32);
    state.challenges[nonce] = ChallengeRow{identityId, deviceId, purpose, now() + options.challengeTtl, false, {}};
    return jsonAnswer(JsonObject{
        {QStringLiteral("audience"), originText + QStringLiteral("/auth/") + purpose},
        {QStringLiteral("nonce"), nonce},
        {QStringLiteral("expiresIn"), options.challengeTtl},
    });
}

// Verifies a challenge answer for `purpose` made with the device of `certificate` and spends its
// nonce, which must have been issued to that identity and device for that purpose.
void checkAssertion(ServerCore& core, const JsonValue& assertion, const QString& certificate, const QString& rootKey,
                    const QString& identityId, const QString& deviceId, const QString& purpose)
{
    if (!assertion.isText())
        refuse(400, "invalid_request", QStringLiteral("Missing assertion"));
    const auto claims = crypto::verifyAssertion(assertion.toText(), certificate, rootKey, core.originText, purpose);
    if (!claims || claims->expiresAt < core.now() || claims->issuedAt > core.now() + kClockTolerance)
        refuse(401, "expired_or_invalid_assertion", QStringLiteral("Assertion not accepted"));
    core.takeChallenge(claims->nonce, identityId, deviceId, purpose);
}

ChallengeRow ServerCore::takeChallenge(const QString& nonce, const QString& identityId, const QString& deviceId,
                                       const QString& purpose)
{
    const auto found = state.challenges.find(nonce);
    if (found == state.challenges.end() || found->second.used || found->second.expiresAt < now()
        || found->second.identityId != identityId || found->second.deviceId != deviceId
        || found->second.purpose != purpose)
        refuse(401, "expired_or_invalid_assertion", QStringLiteral("Challenge unknown, spent or for something else"));
    found->second.used = true;
    return found->second;
}

void ServerCore::refuseLockedCodeEntry(const CodeState& state) const
{
    // A run of wrong codes locks code entry for a while, so six digits cannot be guessed online.
    if (state.lockedUntil > now())
        refuse(429, "too_many_attempts", QStringLiteral("Too many wrong authenticator codes; try again later"));
}

void ServerCore::checkCode(CodeState& state, const QString& secret, const JsonValue& code)
{
    refuseLockedCodeEntry(state);
    const auto wrong = [&](const char* errorCode, const QString& message) {
        if (++state.wrongCodes >= options.maxWrongCodes) {
            state.wrongCodes = 0;
            state.lockedUntil = now() + options.wrongCodeLockSeconds;
        }
        refuse(401, errorCode, message);
    };
    static const QRegularExpression sixDigits(QStringLiteral("^[0-9]{6}$"));
    if (!code.isText() || !sixDigits.match(code.toText()).hasMatch())
        wrong("invalid_mfa", QStringLiteral("Enter the six-digit authenticator code"));
    auto step = crypto::matchTotp(secret, code.toText(), clock.totpNow());
    if (!options.acceptedAuthenticatorCode.isEmpty() && code.toText() == options.acceptedAuthenticatorCode)
        step = clock.totpNow() / 30;
    // A code may be used once: a step at or below the last accepted one is refused.
    if (!step || *step <= state.lastStep)
        wrong("invalid_or_reused_mfa", QStringLiteral("Authenticator code rejected"));
    state.lastStep = *step;
    state.wrongCodes = 0;
}

QString ServerCore::issueSession(JsonObject& into, const QString& identityId, const QString& deviceId)
{
    const QString access = QStringLiteral("s_") + crypto::randomToken(32);
    const QString refresh = QStringLiteral("r_") + crypto::randomToken(32);
    state.sessions[access] = SessionRow{identityId, deviceId, refresh, now() + options.accessTtl,
                                        now() + options.refreshTtl, false};
    state.refreshTokens[refresh] = access;
    into.insert(QStringLiteral("accessToken"), access);
    into.insert(QStringLiteral("refreshToken"), refresh);
    into.insert(QStringLiteral("expiresIn"), options.accessTtl);
    return access;
}

Answer ServerCore::registerDevice(Exchange& exchange)
{
    const JsonObject body = requestObject(exchange);
    // An identity that exists is answered as such even when this device's certificate lapsed:
    // the client then signs in with the device the server knows and renews it.
    const crypto::Certificate certificate = checkedCertificate(*this, body.value(QStringLiteral("certificate")), {}, true);
    if (!certificate.organizationId.isEmpty())
        refuse(400, "invalid_certificate", QStringLiteral("An account device cannot belong to an organization"));
    checkAssertion(*this, body.value(QStringLiteral("assertion")), body.value(QStringLiteral("certificate")).toText(),
                   certificate.rootKey, certificate.identityId, certificate.deviceId, QStringLiteral("register"));
    if (state.accounts.count(certificate.identityId))
        refuse(409, "identity_already_registered", QStringLiteral("This identity is already registered"));
    if (certificate.expiresAt <= now())
        refuse(400, "invalid_certificate", QStringLiteral("Certificate lifetime not accepted"));
    bool ownerSetup = false;
    JsonObject setup;
    const JsonValue invitationToken = body.value(QStringLiteral("invitationToken"));
    const QString invitationId =
        invitationToken.isText() ? invitationForToken(certificate.identityId, invitationToken.toText()) : QString();
    if (state.setupRequired) {
        if (!body.value(QStringLiteral("setup")).isObject())
            refuse(400, "setup_required", QStringLiteral("The server needs its setup first"));
        if (options.setup == SetupState::FreshToken
            && body.value(QStringLiteral("bootstrapToken")).textOr() != options.bootstrapToken)
            refuse(403, "invalid_bootstrap_token", QStringLiteral("Bootstrap token rejected"));
        setup = body.value(QStringLiteral("setup")).toObject();
        ownerSetup = true;
    } else {
        if (state.config.registration == QStringLiteral("disabled"))
            refuse(403, "registration_closed", QStringLiteral("Registration is closed"));
        if (state.config.registration == QStringLiteral("invitation") && invitationId.isEmpty())
            refuse(403, "invitation_required", QStringLiteral("Registration needs an invitation"));
        if (static_cast<qint64>(state.accounts.size()) >= state.config.maxUsers)
            refuse(403, "user_limit_reached", QStringLiteral("The server has no room for more accounts"));
    }
    std::erase_if(state.pending, [this](const auto& entry) { return entry.second.expiresAt < now(); });
    const QString pendingToken = QStringLiteral("pt_") + crypto::randomToken(32);
    const QString secret = crypto::newTotpSecret();
    state.pending[pendingToken] = PendingRegistration{certificate.identityId, certificate.deviceId,
                                                      body.value(QStringLiteral("certificate")).toText(),
                                                      certificate.rootKey, secret, CodeState{},
                                                      now() + options.pendingRegistrationTtl, ownerSetup,
                                                      invitationId, setup};
    return jsonAnswer(JsonObject{
        {QStringLiteral("pendingToken"), pendingToken},
        {QStringLiteral("totpSecret"), secret},
        {QStringLiteral("otpauthUri"), crypto::totpUri(certificate.identityId, secret)},
    });
}

Answer ServerCore::signIn(Exchange& exchange)
{
    const QString mode = exchange.capture(0);
    const JsonObject body = requestObject(exchange);
    JsonObject session;

    if (mode == QStringLiteral("confirm")) {
        const auto found = state.pending.find(body.value(QStringLiteral("pendingToken")).textOr());
        if (found == state.pending.end() || found->second.expiresAt < now())
            refuse(400, "invalid_pending_token", QStringLiteral("Registration expired; register again"));
        PendingRegistration& pending = found->second;
        checkAssertion(*this, body.value(QStringLiteral("assertion")), pending.certificate, pending.rootKey,
                       pending.identityId, pending.deviceId, QStringLiteral("confirm"));
        checkCode(pending.codes, pending.totpSecret, body.value(QStringLiteral("code")));
        if (state.accounts.count(pending.identityId))
            refuse(409, "identity_already_registered", QStringLiteral("This identity is already registered"));
        const bool owner = pending.ownerSetup && state.setupRequired;
        const JsonValue pendingInvitation =
            pending.invitationId.isEmpty() ? JsonValue() : JsonValue(pending.invitationId);
        AccountRow account;
        account.identityId = pending.identityId;
        account.rootKey = pending.rootKey;
        account.totpSecret = pending.totpSecret;
        account.codes = pending.codes;
        account.role = owner ? QStringLiteral("superadmin") : QStringLiteral("user");
        account.devices.push_back(DeviceRow{pending.deviceId, pending.certificate, {}, false, {}});
        JsonArray codes;
        for (int index = 0; index < kRecoveryCodes; ++index) {
            const QString token = crypto::randomToken(6).toLower().replace(QLatin1Char('_'), QLatin1Char('x')).replace(QLatin1Char('-'), QLatin1Char('y'));
            const QString code = token.left(4) + QLatin1Char('-') + token.mid(4, 4);
            account.recoveryCodes.emplace_back(crypto::proofHash(code), false);
            codes.append(code);
        }
        const QString identityId = pending.identityId;
        const QString deviceId = pending.deviceId;
        const JsonObject setup = pending.setup;
        state.accounts[identityId] = std::move(account);
        state.pending.erase(found);
        if (owner) {
            state.config = setupConfiguration(setup);
            state.setupRequired = false;
        }
        issueSession(session, identityId, deviceId);
        ++state.version;
        return jsonAnswer(JsonObject{
            {QStringLiteral("session"), session},
            {QStringLiteral("serverOwner"), owner},
            {QStringLiteral("pendingInvitationId"), pendingInvitation},
            {QStringLiteral("mfaRecoveryCodes"), codes},
        });
    }

    const QString identityId = requiredText(body, "identityId");
    const QString deviceId = requiredText(body, "deviceId");
    AccountRow& account = accountOf(identityId);
    QString certificate;
    if (mode == QStringLiteral("login")) {
        DeviceRow* device = account.device(deviceId);
        if (!device || device->blocked)
            refuse(403, "device_blocked", QStringLiteral("This device is not enrolled or was blocked"));
        certificate = device->certificate;
    } else {
        if (!deviceIdPattern().match(deviceId).hasMatch())
            refuse(400, "invalid_request", QStringLiteral("Malformed device id"));
        const crypto::Certificate checked = checkedCertificate(*this, body.value(QStringLiteral("certificate")), account.rootKey, false);
        if (checked.identityId != identityId || checked.deviceId != deviceId || !checked.organizationId.isEmpty())
            refuse(400, "invalid_certificate", QStringLiteral("The certificate names another device"));
        certificate = body.value(QStringLiteral("certificate")).toText();
        const DeviceRow* existing = account.device(deviceId);
        if (existing && (existing->blocked || existing->certificate != certificate))
            refuse(409, "device_exists", QStringLiteral("This device id is taken"));
    }
    checkAssertion(*this, body.value(QStringLiteral("assertion")), certificate, account.rootKey, identityId, deviceId, mode);

    // Sign-in also takes an unused server recovery code in place of the authenticator code, but
    // not while code entry is locked: otherwise the lock-out would not hold for them.
    const QString code = body.value(QStringLiteral("code")).textOr();
    bool recovered = false;
    refuseLockedCodeEntry(account.codes);
    if (mode == QStringLiteral("login")) {
        for (auto& [hash, used] : account.recoveryCodes) {
            if (!used && hash == crypto::proofHash(code.trimmed().toLower())) {
                used = true;
                recovered = true;
                break;
            }
        }
    }
    if (!recovered)
        checkCode(account.codes, account.totpSecret, body.value(QStringLiteral("code")));
    if (account.suspended)
        refuse(403, "account_suspended", QStringLiteral("Account suspended"));
    if (mode == QStringLiteral("enroll") && !account.device(deviceId))
        account.devices.push_back(DeviceRow{deviceId, certificate, {}, false, {}});
    issueSession(session, identityId, deviceId);
    session.insert(QStringLiteral("serverOwner"), false);
    session.insert(QStringLiteral("pendingInvitationId"), nullptr);
    ++state.version;
    return jsonAnswer(session);
}

Answer ServerCore::refresh(Exchange& exchange)
{
    const JsonObject body = requestObject(exchange);
    const auto token = state.refreshTokens.find(body.value(QStringLiteral("refreshToken")).textOr());
    if (token == state.refreshTokens.end())
        refuse(401, "session_expired", QStringLiteral("Refresh token unknown or spent"));
    const auto old = state.sessions.find(token->second);
    if (old == state.sessions.end() || old->second.revoked || old->second.refreshExpiresAt < now())
        refuse(401, "session_expired", QStringLiteral("Session ended"));
    const SessionRow previous = old->second;
    AccountRow& account = accountOf(previous.identityId);
    DeviceRow* device = account.device(previous.deviceId);
    if (!device || device->blocked)
        refuse(401, "session_expired", QStringLiteral("Session ended"));
    checkAssertion(*this, body.value(QStringLiteral("assertion")), device->certificate, account.rootKey,
                   previous.identityId, previous.deviceId, QStringLiteral("refresh"));
    // Rotation: the old access and refresh tokens stop working the moment new ones exist.
    old->second.revoked = true;
    state.refreshTokens.erase(token);
    JsonObject session;
    issueSession(session, previous.identityId, previous.deviceId);
    ++state.version;
    return jsonAnswer(session);
}

}  // namespace zrtest
