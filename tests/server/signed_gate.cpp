// The checks every signed POST passes before its endpoint looks at it, in a fixed order so each
// failure has one answer: form, signer, device, signature, audience, time, operation, replay.

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

namespace zrtest {

namespace {

// A statement may claim an issue time this far ahead of the server clock.
constexpr qint64 kIssueTolerance = 30;
constexpr qint64 kMaxStatementLifetime = 3600;

}  // namespace

SignedRequest ServerCore::checkSigned(const Exchange& exchange, const std::vector<QString>& operations)
{
    JsonValue body;
    try {
        body = quorvane::strictJsonDecodeUtf8(exchange.body, 24);
    } catch (const std::exception&) {
        refuse(400, "invalid_json", QStringLiteral("The body is not strict JSON"));
    }
    if (!body.isObject() || !body["signed"].isText())
        refuse(400, "invalid_request", QStringLiteral("A signed statement is required"));
    SignedRequest request;
    request.token = body["signed"].toText();
    const auto claims = crypto::unverifiedPayload(request.token);
    if (!claims)
        refuse(400, "invalid_signature", QStringLiteral("Malformed statement"));
    const JsonObject& payload = *claims;

    // Statements are signed by the device of the session that posts them.
    if (payload.value(QStringLiteral("iss")).textOr() != exchange.identityId
        || payload.value(QStringLiteral("sub")).textOr() != exchange.deviceId)
        refuse(403, "signer_mismatch", QStringLiteral("The statement was signed by another device"));
    AccountRow& account = accountOf(exchange.identityId);
    const DeviceRow* device = account.device(exchange.deviceId);
    if (!device || device->blocked)
        refuse(403, "device_blocked", QStringLiteral("Device blocked"));

    // Renewal keeps the device key, so statements signed before it verify with either certificate.
    std::vector<QString> certificates{device->certificate};
    certificates.insert(certificates.end(), device->history.rbegin(), device->history.rend());
    std::optional<JsonObject> verified;
    for (const QString& certificate : certificates) {
        verified = crypto::verifyStatement(request.token, certificate, account.rootKey, originText);
        if (verified)
            break;
    }
    if (!verified || verified->value(QStringLiteral("aud")).textOr() != originText + QStringLiteral("/v1"))
        refuse(401, "expired_or_invalid_assertion", QStringLiteral("Statement signature not accepted"));

    const JsonValue issuedAt = payload.value(QStringLiteral("iat"));
    const JsonValue expiresAt = payload.value(QStringLiteral("exp"));
    if (!issuedAt.isInteger() || !expiresAt.isInteger())
        refuse(400, "invalid_request", QStringLiteral("Statement times missing"));
    // Both lifetime refusals are 401: the client re-signs only on 401.
    if (issuedAt.toInteger() > now() + kIssueTolerance)
        refuse(401, "action_clock_ahead", QStringLiteral("Statement issued in the future"));
    if (expiresAt.toInteger() < now())
        refuse(401, "expired_or_invalid_assertion", QStringLiteral("Statement expired"));
    if (expiresAt.toInteger() - issuedAt.toInteger() > kMaxStatementLifetime)
        refuse(400, "invalid_request", QStringLiteral("Statement lifetime too long"));

    request.op = payload.value(QStringLiteral("op")).textOr();
    if (std::find(operations.begin(), operations.end(), request.op) == operations.end())
        refuse(400, "wrong_operation", QStringLiteral("This endpoint does not take %1").arg(request.op));
    if (!payload.value(QStringLiteral("data")).isObject() || !payload.value(QStringLiteral("jti")).isText())
        refuse(400, "invalid_request", QStringLiteral("Statement data missing"));
    // A device whose certificate lapsed may sign in and renew it, and nothing else until then.
    const auto current = crypto::verifyCertificate(device->certificate, originText, account.rootKey);
    if (request.op != QStringLiteral("device.renew") && (!current || current->expiresAt <= now()))
        refuse(401, "expired_or_invalid_assertion", QStringLiteral("The device certificate expired; renew it first"));

    request.payload = payload;
    request.data = payload.value(QStringLiteral("data")).toObject();
    request.replayKey = exchange.identityId + QLatin1Char('\n') + payload.value(QStringLiteral("jti")).toText();
    const auto stored = state.statements.find(request.replayKey);
    if (stored != state.statements.end() && stored->second.token != request.token)
        refuse(409, "statement_replayed", QStringLiteral("This operation id was already used"));
    return request;
}

std::optional<Answer> ServerCore::replayed(const SignedRequest& request) const
{
    // The very token again (a retry after a lost answer) gets the answer it got the first time.
    const auto stored = state.statements.find(request.replayKey);
    if (stored == state.statements.end())
        return std::nullopt;
    Answer answer;
    answer.status = stored->second.status;
    answer.body = stored->second.reply;
    return answer;
}

Answer ServerCore::commitSigned(const SignedRequest& request, const JsonValue& reply)
{
    Answer answer = jsonAnswer(reply);
    state.statements[request.replayKey] = StoredStatement{request.token, answer.status, answer.body};
    ++state.version;
    return answer;
}

}  // namespace zrtest
