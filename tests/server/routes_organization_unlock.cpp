// Organization sessions: the organization challenge, the unlock with an organization device and a
// fresh authenticator code, and Windows Hello enrolment, unlock and disabling with real WebAuthn
// checks (attestation "none", Ed25519 credentials, user presence and verification required).

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"
#include "tests/server/webauthn.h"

namespace zrtest {

// Declared in zrtest itself, because inside the unnamed namespace below it would name a different,
// file-local function. verifiedDevice calls it twice on the same certificate, first with an empty
// root key and then with the account's own.
crypto::Certificate checkedCertificate(const ServerCore& core, const JsonValue& value, const QString& rootKey,
                                       bool allowExpired);

namespace {

// Seconds by which an assertion's issuedAt may lie ahead of this server's clock. The expiry check
// in verifiedDevice gets no such allowance.
constexpr qint64 kClockTolerance = 30;
// Life of a Windows Hello ticket, from the options answer to the finish call. It has to outlast
// the 60000 ms prompt timeout sent to the client, or a slow but valid answer would find its ticket
// expired.
constexpr qint64 kTicketSeconds = 300;
const QString kHelloPolicy = QStringLiteral("user-verification-pin-or-biometric-v1");

// Reads one binary field of a credential. A value that is not text and text that does not decode
// end in the same 400, with `what` naming the field in the message. The dereference at the end
// relies on refuse() not returning.
QByteArray bytesOf(const JsonValue& value, const char* what)
{
    const std::optional<QByteArray> bytes = value.isText() ? webauthn::decode(value.toText()) : std::nullopt;
    if (!bytes)
        refuse(400, "invalid_credential", QStringLiteral("%1 is not base64url").arg(QString::fromLatin1(what)));
    return *bytes;
}

// One credential is kept per organization, identity and device, so enrolling again on the same
// device replaces the earlier one. Enrolment, unlock and disabling must all build the key here,
// since another order of the parts would miss the stored row.
QString credentialKey(const QString& organizationId, const QString& identityId, const QString& deviceId)
{
    return organizationId + QLatin1Char('/') + identityId + QLatin1Char('/') + deviceId;
}

QString rpIdOf(const QString& origin)
{
    // "https://host:port" -> "host"
    QString rest = origin.mid(origin.indexOf(QStringLiteral("://")) + 3);
    return rest.left(rest.lastIndexOf(QLatin1Char(':')) < 0 ? rest.size() : rest.lastIndexOf(QLatin1Char(':')));
}

// The verified organization device of an unlock and its account.
struct OrganizationDevice {
    // Points at the stored account row and does not own it, so devices added through it change the
    // server state directly.
    AccountRow* account = nullptr;
    QString identityId;
    QString deviceId;
    // The certificate text exactly as the client sent it; unlockOrganization compares it with the
    // stored text to notice a renewal.
    QString certificate;
};

}  // namespace

// Starts either kind of organization unlock. The answer gives the client the nonce and audience to
// sign into its assertion, and verifiedDevice later redeems the stored row. Membership is decided
// at that point, not here.
Answer ServerCore::organizationChallenge(const JsonObject& body, const QString& identityId, const QString& deviceId,
                                         const QString& purpose)
{
    const QString organizationId = requiredText(body, "organizationId");
    // Abandoned challenges are swept whenever a new one is issued, so the map does not keep them
    // for good. A row whose expiresAt equals now() stays.
    std::erase_if(state.challenges, [this](const auto& entry) { return entry.second.expiresAt < now(); });
    const QString nonce = crypto::randomToken(32);
    // The organization is stored with the nonce because takeChallenge is not given it;
    // verifiedDevice compares it afterwards, so a nonce requested for one organization cannot
    // unlock another.
    state.challenges[nonce] = ChallengeRow{identityId, deviceId, purpose, now() + options.challengeTtl, false, organizationId};
    return jsonAnswer(JsonObject{
        {QStringLiteral("audience"), originText + QStringLiteral("/auth/") + purpose},
        {QStringLiteral("organizationId"), organizationId},
        {QStringLiteral("nonce"), nonce},
        {QStringLiteral("expiresIn"), options.challengeTtl},
    });
}

namespace {

// Checks the organization device certificate under the identity root key, the assertion with its
// single-use nonce for `purpose` and this organization, and the membership.
OrganizationDevice verifiedDevice(ServerCore& core, State& state, const JsonObject& body, const QString& organizationId,
                                  const QString& purpose)
{
    // The carried root key finds the account; the account's own key then decides.
    const crypto::Certificate carried = checkedCertificate(core, body.value(QStringLiteral("certificate")), {}, false);
    AccountRow& account = core.accountOf(carried.identityId);
    // From here on `certificate` is used and `carried` is not: the identity, device and
    // organization below all come from the check under the stored root key.
    const crypto::Certificate certificate =
        checkedCertificate(core, body.value(QStringLiteral("certificate")), account.rootKey, false);
    if (certificate.organizationId != organizationId)
        refuse(400, "invalid_certificate", QStringLiteral("The device belongs to another organization"));
    const QString certificateText = body.value(QStringLiteral("certificate")).toText();

    const JsonValue assertion = body.value(QStringLiteral("assertion"));
    if (!assertion.isText())
        refuse(400, "invalid_request", QStringLiteral("Missing assertion"));
    const auto claims =
        crypto::verifyAssertion(assertion.toText(), certificateText, account.rootKey, core.originText, purpose);
    // With now() at 1000, an expiresAt of 1000 still passes and 999 is refused, while an issuedAt
    // of 1030 passes and 1031 is refused. The empty result is tested first because the other two
    // conditions dereference it.
    if (!claims || claims->expiresAt < core.now() || claims->issuedAt > core.now() + kClockTolerance)
        refuse(401, "expired_or_invalid_assertion", QStringLiteral("Assertion not accepted"));
    // The nonce is read from the verified claims, so this has to follow verifyAssertion. Passing
    // identity, device and purpose ties the challenge to the device it was issued to and to this
    // kind of unlock.
    const ChallengeRow challenge = core.takeChallenge(claims->nonce, certificate.identityId, certificate.deviceId, purpose);
    if (challenge.organizationId != organizationId)
        refuse(401, "expired_or_invalid_assertion", QStringLiteral("The challenge was for another organization"));

    // find() is used instead of operator[], which would create an empty organization or member
    // list for an unknown id.
    const auto organization = state.organizations.find(organizationId);
    const auto members = state.members.find(organizationId);
    const MemberRow* member = nullptr;
    if (members != state.members.end()) {
        const auto row = members->second.find(certificate.identityId);
        if (row != members->second.end())
            member = &row->second;
    }
    // The order matters: the end() test guards the access to the organization, and the null test
    // guards the access to the member. All these cases share one answer, so the caller does not
    // learn which of them applied.
    if (organization == state.organizations.end() || organization->second.suspended || !member
        || member->role == QLatin1String("removed") || member->suspended || account.suspended)
        refuse(403, "organization_forbidden", QStringLiteral("Organization access is not allowed"));
    // A device without a row passes, because the row is first created by unlockOrganization after
    // this function returns. A caller that needs a known device must test for it, as
    // helloUnlockOptions does.
    if (const DeviceRow* known = account.device(certificate.deviceId); known && known->blocked)
        refuse(403, "device_blocked", QStringLiteral("This device was blocked"));
    return OrganizationDevice{&account, certificate.identityId, certificate.deviceId, certificateText};
}

// The client data of a ceremony: its exact type, the ticket's challenge and this server's origin.
void checkClientData(const QByteArray& clientData, const char* type, const QByteArray& challenge, const QString& origin)
{
    // Declared outside the try block because the comparison after it needs the value.
    JsonValue parsed;
    try {
        parsed = quorvane::strictJsonDecodeUtf8(clientData, 8);
    } catch (const std::exception&) {
        refuse(400, "invalid_credential", QStringLiteral("The client data is not JSON"));
    }
    // The type separates the two ceremonies, so a "webauthn.create" response cannot finish an
    // unlock. The challenge is compared as base64url text, the form in which client data carries
    // it. Only a crossOrigin of true is refused; a value of false or a missing member passes.
    if (!parsed.isObject() || parsed[QStringLiteral("type")] != JsonValue(QString::fromLatin1(type))
        || parsed[QStringLiteral("challenge")] != JsonValue(webauthn::encode(challenge))
        || parsed[QStringLiteral("origin")] != JsonValue(origin)
        || parsed[QStringLiteral("crossOrigin")] == JsonValue(true))
        refuse(400, "invalid_credential", QStringLiteral("The client data does not match the ceremony"));
}

void checkFlags(const webauthn::AuthenticatorData& data, const QString& rpId)
{
    // Authenticator data carries the SHA-256 of the relying party id instead of its text, so the
    // expected host is hashed for the comparison.
    if (data.rpIdHash != crypto::sha256(rpId.toUtf8()))
        refuse(400, "invalid_credential", QStringLiteral("The credential is for another relying party"));
    // Both bits are required. In WebAuthn user presence is bit 0 and user verification bit 2, so
    // flags of 0x01, a mere touch, are refused and 0x05 passes.
    if (!(data.flags & webauthn::kUserPresent) || !(data.flags & webauthn::kUserVerified))
        refuse(400, "invalid_credential", QStringLiteral("User presence and verification are required"));
}

}  // namespace

// Unlocks with two proofs in sequence: verifiedDevice establishes the account from certificate and
// assertion, then the code is checked against that account's secret. Devices and sessions are
// written only after both have passed, so a refused unlock enrols nothing.
Answer ServerCore::unlockOrganization(Exchange& exchange)
{
    const JsonObject body = requestObject(exchange);
    const QString organizationId = requiredText(body, "organizationId");
    const OrganizationDevice device = verifiedDevice(*this, state, body, organizationId, QStringLiteral("organization"));
    checkCode(device.account->codes, device.account->totpSecret, body.value(QStringLiteral("code")));

    // The first accepted unlock enrols the organization device; a renewed certificate replaces
    // the old one, which stays for statements signed before.
    DeviceRow* known = device.account->device(device.deviceId);
    // Three cases: an unknown device gets a new row, a known one with another certificate is
    // updated, and a repeated unlock with the same certificate leaves the row as it is.
    if (!known) {
        device.account->devices.push_back(DeviceRow{device.deviceId, device.certificate, organizationId, false, {}});
    } else if (known->certificate != device.certificate) {
        // The old certificate must go into the history before the next line overwrites it.
        known->history.push_back(known->certificate);
        known->certificate = device.certificate;
    }
    const qint64 lifetime = options.organizationSessionTtl;
    const QString token = issueOrganizationSession(organizationId, device.identityId, device.deviceId, lifetime);
    // The version moves when sessions, devices or credentials change. Issuing a challenge or a
    // Windows Hello ticket alone leaves it as it is.
    ++state.version;
    return jsonAnswer(JsonObject{
        {QStringLiteral("accessToken"), token},
        {QStringLiteral("organizationId"), organizationId},
        {QStringLiteral("identityId"), device.identityId},
        {QStringLiteral("deviceId"), device.deviceId},
        {QStringLiteral("authenticationMethod"), QStringLiteral("totp")},
        {QStringLiteral("windowsHelloEnabled"),
         state.helloCredentials.count(credentialKey(organizationId, device.identityId, device.deviceId)) > 0},
        {QStringLiteral("expiresIn"), lifetime},
        {QStringLiteral("expiresAt"), now() + lifetime},
    });
}

// First half of the Windows Hello unlock. The device proves itself with certificate and assertion
// as in unlockOrganization, under a purpose of its own and without an authenticator code. The
// ticket then carries the proven identity, device and organization to helloUnlockFinish, which
// does not ask for the certificate again.
Answer ServerCore::helloUnlockOptions(Exchange& exchange)
{
    const JsonObject body = requestObject(exchange);
    const QString organizationId = requiredText(body, "organizationId");
    const OrganizationDevice device =
        verifiedDevice(*this, state, body, organizationId, QStringLiteral("organization_hello"));
    const auto credential = state.helloCredentials.find(credentialKey(organizationId, device.identityId, device.deviceId));
    // The device row is required as well as the credential, since verifiedDevice lets a device
    // without a row through.
    if (credential == state.helloCredentials.end() || !device.account->device(device.deviceId))
        refuse(403, "windows_hello_not_enabled", QStringLiteral("Windows Hello is not set up for this device"));

    std::erase_if(state.helloTickets, [this](const auto& entry) { return entry.second.expiresAt < now(); });
    const QString ticket = QStringLiteral("wt_") + crypto::randomToken(32);
    // The enrolment mark is left at its default here, while helloEnrollOptions sets it. Each
    // finish route refuses tickets of the other kind.
    HelloTicket row;
    row.organizationId = organizationId;
    row.identityId = device.identityId;
    row.deviceId = device.deviceId;
    // The random text is decoded to raw bytes, which are what the ticket keeps. The options below
    // and checkClientData both encode these bytes again, so the two texts compared later are built
    // the same way.
    row.challenge = QByteArray::fromBase64(crypto::randomToken(32).toLatin1(), QByteArray::Base64UrlEncoding);
    row.userId = credential->second.userId;
    row.expiresAt = now() + kTicketSeconds;
    state.helloTickets[ticket] = row;
    return jsonAnswer(JsonObject{
        {QStringLiteral("organizationId"), organizationId},
        {QStringLiteral("ticket"), ticket},
        {QStringLiteral("origin"), originText},
        {QStringLiteral("policy"), kHelloPolicy},
        {QStringLiteral("options"),
         JsonObject{
             {QStringLiteral("challenge"), webauthn::encode(row.challenge)},
             {QStringLiteral("rpId"), rpIdOf(originText)},
             {QStringLiteral("allowCredentials"),
              JsonArray{JsonObject{{QStringLiteral("type"), QStringLiteral("public-key")},
                                   {QStringLiteral("id"), webauthn::encode(credential->second.credentialId)}}}},
             {QStringLiteral("userVerification"), QStringLiteral("required")},
             {QStringLiteral("timeout"), 60000},
         }},
    });
}

// Second half of the unlock. Identity, device and organization come from the ticket alone. The
// checks run from ticket to credential, client data, authenticator data, signature and counter,
// and a session is issued only after the last of them.
Answer ServerCore::helloUnlockFinish(Exchange& exchange)
{
    const JsonObject body = requestObject(exchange);
    const auto found = state.helloTickets.find(requiredText(body, "ticket"));
    if (found == state.helloTickets.end() || found->second.enrolment || found->second.expiresAt < now())
        refuse(401, "invalid_ticket", QStringLiteral("The Windows Hello ticket is unknown, spent or expired"));
    // Copied because erase() invalidates the iterator. The ticket is spent before the credential
    // is looked at, so a failed attempt also uses it up and the client has to ask for new options.
    const HelloTicket ticket = found->second;
    state.helloTickets.erase(found);

    // Looked up afresh, because the credential may have been disabled or replaced since the
    // options were sent.
    const auto stored = state.helloCredentials.find(credentialKey(ticket.organizationId, ticket.identityId, ticket.deviceId));
    if (stored == state.helloCredentials.end())
        refuse(403, "windows_hello_not_enabled", QStringLiteral("Windows Hello is not set up for this device"));
    HelloCredential& credential = stored->second;
    const JsonValue posted = body.value(QStringLiteral("credential"));
    const JsonValue response = posted[QStringLiteral("response")];
    if (!posted.isObject() || !response.isObject() || posted[QStringLiteral("type")] != JsonValue("public-key"))
        refuse(400, "invalid_credential", QStringLiteral("Not a public-key credential"));
    if (bytesOf(posted[QStringLiteral("rawId")], "rawId") != credential.credentialId)
        refuse(401, "invalid_credential", QStringLiteral("Another credential answered"));

    // These bytes are kept exactly as received: the signature covers the authenticator data
    // followed by the SHA-256 of the client data, so re-serialized JSON would no longer verify.
    const QByteArray clientData = bytesOf(response[QStringLiteral("clientDataJSON")], "clientDataJSON");
    const QByteArray authenticatorData = bytesOf(response[QStringLiteral("authenticatorData")], "authenticatorData");
    const QByteArray signature = bytesOf(response[QStringLiteral("signature")], "signature");
    checkClientData(clientData, "webauthn.get", ticket.challenge, originText);
    const std::optional<webauthn::AuthenticatorData> data = webauthn::readAuthenticatorData(authenticatorData);
    if (!data)
        refuse(400, "invalid_credential", QStringLiteral("The authenticator data cannot be read"));
    checkFlags(*data, rpIdOf(originText));
    const JsonValue userHandle = response[QStringLiteral("userHandle")];
    // An authenticator may leave the user handle null, which is accepted; one that is given must
    // equal the id stored at enrolment.
    if (!userHandle.isNull() && bytesOf(userHandle, "userHandle") != credential.userId)
        refuse(401, "invalid_credential", QStringLiteral("The credential answered for another user"));
    if (!webauthn::assertionSignatureValid(credential.publicKey, authenticatorData, clientData, signature))
        refuse(401, "invalid_credential", QStringLiteral("The assertion signature does not verify"));
    // A counter that does not move forward points at a cloned authenticator.
    if ((data->signCount != 0 || credential.signCount != 0) && data->signCount <= credential.signCount)
        refuse(401, "invalid_credential", QStringLiteral("The signature counter went back"));
    // Written through the reference into the stored row, once signature and counter have passed.
    // With 5 stored, 6 is accepted and 5 or 0 refused. Zero on both sides passes, as
    // authenticators without a counter report 0 each time.
    credential.signCount = data->signCount;

    const qint64 lifetime = options.organizationSessionTtl;
    const QString token = issueOrganizationSession(ticket.organizationId, ticket.identityId, ticket.deviceId, lifetime);
    // issueOrganizationSession does not set the method, so it is set on the row just inserted
    // under this token.
    state.organizationSessions[token].method = QStringLiteral("windows_hello");
    ++state.version;
    return jsonAnswer(JsonObject{
        {QStringLiteral("accessToken"), token},
        {QStringLiteral("organizationId"), ticket.organizationId},
        {QStringLiteral("identityId"), ticket.identityId},
        {QStringLiteral("deviceId"), ticket.deviceId},
        {QStringLiteral("authenticationMethod"), QStringLiteral("windows_hello")},
        {QStringLiteral("windowsHelloEnabled"), true},
        {QStringLiteral("expiresIn"), lifetime},
        {QStringLiteral("expiresAt"), now() + lifetime},
    });
}

// First half of enrolment, for a caller who already holds an organization session. Organization,
// identity and device are taken from the exchange, not from the body, and a code is required on
// top of the session.
Answer ServerCore::helloEnrollOptions(Exchange& exchange)
{
    const JsonObject body = requestObject(exchange);
    AccountRow& account = accountOf(exchange.identityId);
    checkCode(account.codes, account.totpSecret, body.value(QStringLiteral("code")));

    std::erase_if(state.helloTickets, [this](const auto& entry) { return entry.second.expiresAt < now(); });
    const QString ticket = QStringLiteral("wt_") + crypto::randomToken(32);
    HelloTicket row;
    row.enrolment = true;
    row.organizationId = exchange.organizationId;
    row.identityId = exchange.identityId;
    row.deviceId = exchange.deviceId;
    row.challenge = QByteArray::fromBase64(crypto::randomToken(32).toLatin1(), QByteArray::Base64UrlEncoding);
    // Derived by hashing organization and identity, so it is the same on each enrolment and for
    // each device of that member, and the authenticator is not handed the plain ids in this field.
    row.userId = crypto::sha256((exchange.organizationId + QLatin1Char('/') + exchange.identityId).toUtf8());
    row.expiresAt = now() + kTicketSeconds;
    state.helloTickets[ticket] = row;

    // Listing the credential already enrolled makes an authenticator that still holds it decline
    // to create a second one. The list stays empty on a first enrolment.
    JsonArray exclude;
    const auto existing = state.helloCredentials.find(credentialKey(row.organizationId, row.identityId, row.deviceId));
    if (existing != state.helloCredentials.end())
        exclude.append(JsonObject{{QStringLiteral("type"), QStringLiteral("public-key")},
                                  {QStringLiteral("id"), webauthn::encode(existing->second.credentialId)}});
    // The request offers a single algorithm, -8, which is EdDSA in COSE, and asks for an
    // authenticator built into the device with user verification.
    return jsonAnswer(JsonObject{
        {QStringLiteral("organizationId"), row.organizationId},
        {QStringLiteral("ticket"), ticket},
        {QStringLiteral("origin"), originText},
        {QStringLiteral("policy"), kHelloPolicy},
        {QStringLiteral("options"),
         JsonObject{
             {QStringLiteral("challenge"), webauthn::encode(row.challenge)},
             {QStringLiteral("rp"), JsonObject{{QStringLiteral("id"), rpIdOf(originText)}, {QStringLiteral("name"), QStringLiteral("Velmaris")}}},
             {QStringLiteral("user"), JsonObject{{QStringLiteral("id"), webauthn::encode(row.userId)},
                                                 {QStringLiteral("name"), row.identityId},
                                                 {QStringLiteral("displayName"), row.identityId}}},
             {QStringLiteral("pubKeyCredParams"),
              JsonArray{JsonObject{{QStringLiteral("type"), QStringLiteral("public-key")}, {QStringLiteral("alg"), -8}}}},
             {QStringLiteral("excludeCredentials"), exclude},
             {QStringLiteral("authenticatorSelection"),
              JsonObject{{QStringLiteral("authenticatorAttachment"), QStringLiteral("platform")},
                         {QStringLiteral("userVerification"), QStringLiteral("required")}}},
             {QStringLiteral("attestation"), QStringLiteral("none")},
             {QStringLiteral("timeout"), 60000},
         }},
    });
}

Answer ServerCore::helloEnrollFinish(Exchange& exchange)
{
    const JsonObject body = requestObject(exchange);
    const auto found = state.helloTickets.find(requiredText(body, "ticket"));
    // The ticket must belong to the very session that finishes it: same organization, identity and
    // device. A mismatch is refused before the erase below, so the rightful session can still use
    // its ticket.
    if (found == state.helloTickets.end() || !found->second.enrolment || found->second.expiresAt < now()
        || found->second.organizationId != exchange.organizationId || found->second.identityId != exchange.identityId
        || found->second.deviceId != exchange.deviceId)
        refuse(401, "invalid_ticket", QStringLiteral("The Windows Hello ticket is unknown, spent or expired"));
    const HelloTicket ticket = found->second;
    state.helloTickets.erase(found);

    const JsonValue posted = body.value(QStringLiteral("credential"));
    const JsonValue response = posted[QStringLiteral("response")];
    if (!posted.isObject() || !response.isObject() || posted[QStringLiteral("type")] != JsonValue("public-key"))
        refuse(400, "invalid_credential", QStringLiteral("Not a public-key credential"));
    const QByteArray rawId = bytesOf(posted[QStringLiteral("rawId")], "rawId");
    const QByteArray clientData = bytesOf(response[QStringLiteral("clientDataJSON")], "clientDataJSON");
    checkClientData(clientData, "webauthn.create", ticket.challenge, originText);
    const std::optional<webauthn::AuthenticatorData> data =
        webauthn::readNoneAttestation(bytesOf(response[QStringLiteral("attestationObject")], "attestationObject"));
    // Authenticator data may parse without containing a new credential; the empty public key
    // catches that case.
    if (!data || data->publicKey.isEmpty())
        refuse(400, "invalid_credential", QStringLiteral("The attestation object cannot be read"));
    checkFlags(*data, rpIdOf(originText));
    // The id appears twice, once beside the response and once inside the attested data. They must
    // agree, since the attested one is stored and later compared with rawId at unlock.
    if (data->credentialId != rawId)
        refuse(400, "invalid_credential", QStringLiteral("The attested credential is another one"));

    // Replaces any earlier credential of this device. The reported counter becomes the baseline
    // that the first unlock is measured against.
    state.helloCredentials[credentialKey(ticket.organizationId, ticket.identityId, ticket.deviceId)] =
        HelloCredential{data->credentialId, data->publicKey, ticket.userId, data->signCount};
    ++state.version;
    return jsonAnswer(JsonObject{});
}

// Removes only the credential of the session's own device. Erasing a missing key does nothing, so
// a second call also succeeds. An unlock ticket still open then fails in helloUnlockFinish, which
// looks the credential up again; sessions already issued are not touched.
Answer ServerCore::helloDisable(Exchange& exchange)
{
    const JsonObject body = requestObject(exchange);
    AccountRow& account = accountOf(exchange.identityId);
    checkCode(account.codes, account.totpSecret, body.value(QStringLiteral("code")));
    state.helloCredentials.erase(credentialKey(exchange.organizationId, exchange.identityId, exchange.deviceId));
    ++state.version;
    return jsonAnswer(JsonObject{});
}

}  // namespace zrtest
