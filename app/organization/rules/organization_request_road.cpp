// The organization request road: `http` (one JSON call to an organization server, with an
// optional bearer token) and `request` (one call within an unlocked workspace session, with the
// refusal rules), plus the small helpers every statement writer uses.

#include "app/organization/connection/organization_connections.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/rules/organization_security.h"
#include "app/sync/personal_sync.h"
#include "app/sync/response_transport.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/sha256.h"
#include "base/utf16.h"

#include <QUrl>

#include <algorithm>
#include <utility>

namespace quorvane {

namespace {

constexpr qint64 kMaxOrganizationAnswerBytes = 16'777'216;

// Connection, open, head and idle limits of organization calls.
constexpr HttpTimeouts kOrganizationTimeouts{8'000, 10'000, 15'000, 15'000};

// 401 codes that say nothing about the session itself.
bool keepsSessionOn401(const QString& code)
{
    return actionLifetimeFailure(code) || mfaCodeFailure(code);
}

// Codes that end the session whatever the status.
bool endsSession(const QString& code)
{
    return code == QLatin1String("organization_forbidden") || code == QLatin1String("organization_unlock_required")
        || code == QLatin1String("session_expired");
}

}  // namespace

QCoro::Task<JsonObject> OrganizationConnections::http(QString origin, QString path, OrganizationHttpOptions options)
{
    const qint64 lockGeneration = m_lockGeneration;
    const QDateTime sent = m_store.clock().now();

    std::vector<std::pair<QByteArray, QByteArray>> headers{{"Accept", "application/json"}};
    if (options.token)
        headers.emplace_back("Authorization", "Bearer " + options.token->toUtf8());
    std::optional<QByteArray> body;
    if (options.body) {
        headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        body = jsonEncode(*options.body).toUtf8();
    } else if (options.method != QLatin1String("GET")) {
        // A write without a body still states its length (0): servers may refuse one that
        // leaves the length open.
        body = QByteArray();
    }
    const QUrl url = QUrl::fromEncoded((origin + path).toUtf8(), QUrl::StrictMode);
    if (!url.isValid())
        throw FormatError(QStringLiteral("Invalid request address"));

    // Closed (forcibly) when this frame ends, whatever the outcome.
    const std::unique_ptr<HttpClient> client = m_httpClientFactory();
    client->timeouts = kOrganizationTimeouts;
    HttpExchange& call = client->open(options.method.toUtf8(), url, headers, std::move(body), kMaxOrganizationAnswerBytes);
    if (!options.survivesLock)
        m_running.add(call);
    // A background call (a revocation) may outlive the registry: nothing of it is touched then.
    const std::weak_ptr<const void> registry = m_lifetime;
    const HttpHead head = co_await call.head();
    if (registry.expired())
        throw StateError(QStringLiteral("Connection locked"));
    m_store.security().observeServerClock(origin, head.date, sent, m_store.clock().now());
    QByteArray bytes;
    try {
        bytes = co_await call.body();
    } catch (const StateError& failure) {
        if (failure.message() == QString::fromUtf8(kResponseSizeMessage))
            throw StateError(QStringLiteral("Response exceeds size limit"));
        throw;
    }
    client->close();
    if (registry.expired())
        throw StateError(QStringLiteral("Connection locked"));

    JsonValue decoded;
    if (bytes.isEmpty() && head.status >= 400)
        decoded = JsonObject{{QStringLiteral("error"), head.status == 429 ? QStringLiteral("rate_limited")
                                                                          : QStringLiteral("request_failed")}};
    else
        decoded = decodeAnswer(bytes);

    if (head.status < 200 || head.status > 299) {
        QString code = QStringLiteral("request_failed");
        // A present error code of any other kind than text, null included, is a malformed reply.
        const JsonValue* error = decoded.isObject() ? std::as_const(decoded).toObject().find(QStringLiteral("error")) : nullptr;
        if (error) {
            if (!error->isText())
                throw TypeError(QStringLiteral("The server's error code is not text"));
            code = error->toText();
        }
        throw RemoteFailure(head.status, code);
    }

    JsonObject result = answerObject(decoded);
    if (options.method == QLatin1String("GET") && options.assemble) {
        AnswerFetch fetch = [this, lockGeneration, origin, options](QString next) -> QCoro::Task<JsonObject> {
            // Not a coroutine itself: the continuation call gets copies of everything it needs.
            if (m_lockGeneration != lockGeneration)
                throw StateError(QStringLiteral("Connection locked"));
            OrganizationHttpOptions again = options;
            again.assemble = false;
            return http(origin, std::move(next), std::move(again));
        };
        co_return co_await assembleResponse(std::move(result), path, std::move(fetch), &responseChanged);
    }
    co_return result;
}

QCoro::Task<JsonObject> OrganizationConnections::request(OrganizationAccess* access, QString path,
                                                         OrganizationRequestOptions options)
{
    const qint64 lockGeneration = m_lockGeneration;
    check(lockGeneration);
    // Reads are never held back; a write waits for the workspace's security work unless it is
    // part of it.
    if (options.method != QLatin1String("GET") && access->securityProcessing
        && options.securityOrganization != access->key())
        throw StateError(QStringLiteral("Wait for organization security processing to finish"));
    if (!access->unlocked()) {
        lock(*access);
        throw StateError(QStringLiteral("Unlock this organization first"));
    }
    const qint64 generation = access->generation;
    // forget and lockAll destroy accesses; nothing touches this one after that.
    const std::weak_ptr<const void> alive = access->lifetime();
    const bool personal = access->personalSync != nullptr;

    JsonObject reply;
    std::optional<RemoteFailure> refusal;
    try {
        if (access->personalSync) {
            RequestOptions personal;
            if (options.body)
                personal.body = *options.body;
            personal.clockRetry = options.clockRetry;
            reply = co_await access->personalSync->request(options.method, path, std::move(personal));
        } else {
            OrganizationHttpOptions call;
            call.method = options.method;
            call.body = options.body;
            call.token = access->accessToken;
            reply = co_await http(access->origin, path, std::move(call));
        }
    } catch (const RemoteFailure& failure) {
        refusal = failure;
    } catch (...) {
        // A call that lockAll ended fails as every operation the lock overtook; the personal
        // connection gives its own lock sentence.
        if (!personal)
            check(lockGeneration);
        throw;
    }

    if (refusal) {
        if (alive.expired())
            throw *refusal;
        // A refusal of the session the call was sent with, after that session ended (a lock, or a
        // lock and a new unlock), says nothing about the current one: it is discarded like an answer.
        if (access->generation != generation) {
            check(lockGeneration);
            throw StateError(QStringLiteral("Organization locked during request"));
        }
        const QString code = refusal->code();
        if (!access->personalSync && actionLifetimeFailure(code) && options.body && !options.clockRetry) {
            PersonalSync& connection = control(access->origin);
            const JsonValue device = connection.state()
                ? connection.state()->value(QStringLiteral("organizationDevices"))[access->organizationId]
                : JsonValue();
            std::optional<JsonObject> resigned;
            if (device.isObject())
                resigned = co_await connection.renewActionForClock(*options.body, device.toObject());
            if (resigned) {
                const JsonObject payload = signedTokenPayload(resigned->value(QStringLiteral("signed")).toText());
                const JsonValue operation = payload.value(QStringLiteral("op"));
                if (!operation.isText() || !payload.value(QStringLiteral("data")).isObject())
                    throw TypeError(QStringLiteral("The signed request has no operation"));
                co_await OrganizationSecurity::rememberSignedExclusion(
                    *this, access, operation.toText(), resigned->value(QStringLiteral("signed")).toText(),
                    device[QStringLiteral("certificate")]);
                if (alive.expired())
                    throw StateError(QStringLiteral("Organization locked during operation"));
                OrganizationVault::checkVault(*this, *access, lockGeneration, generation);
                OrganizationRequestOptions again = options;
                again.body = std::move(*resigned);
                again.clockRetry = true;
                co_return co_await request(access, path, std::move(again));
            }
            // Not re-signable: the refusal reaches the caller and the session stays.
        } else if (((refusal->status() == 401 && !keepsSessionOn401(code)) || endsSession(code))
                   && access->generation == generation) {
            // Only the session the call was sent with ends: a newer one was not refused.
            lock(*access, QString::fromUtf8(kAccessRevokedReason));
        }
        throw *refusal;
    }

    check(lockGeneration);
    if (alive.expired() || access->generation != generation || !access->unlocked())
        throw StateError(QStringLiteral("Organization locked during request"));
    co_return reply;
}

QCoro::Task<JsonObject> OrganizationConnections::signedAction(PersonalSync* control, QString operation, JsonObject data)
{
    const JsonObject device =
        control->state() ? control->state()->value(QStringLiteral("device")).toObject() : JsonObject();
    JsonObject nativeRequest{
        {QStringLiteral("op"), QStringLiteral("remote_sign")},
        {QStringLiteral("origin"), control->origin().value_or(QString())},
        {QStringLiteral("deviceId"), device.value(QStringLiteral("deviceId"))},
        {QStringLiteral("device"), device},
        {QStringLiteral("operationId"), newId()},
        {QStringLiteral("operation"), operation},
        {QStringLiteral("data"), data},
    };
    co_return co_await m_store.security().call(std::move(nativeRequest));
}

QString authorityProofHash(const QString& text)
{
    // Tokens, the common input, are ASCII: their UTF-8 form is their Latin-1 form, which Qt
    // narrows many characters at a time. Any other text is hashed as its UTF-8 form.
    const QByteArray digest = sha256(isAscii(text) ? text.toLatin1() : text.toUtf8());
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString authorityProofHash(const OrganizationAccess& access, const QString& text)
{
    const auto known = access.proofHashes.constFind(text);
    if (known != access.proofHashes.cend())
        return *known;
    QString digest = authorityProofHash(text);
    access.proofHashes.insert(text, digest);
    return digest;
}

qint64 signedExpiryAt(VaultStore& store, const QString& origin, qint64 durationSeconds)
{
    const qint64 nowSeconds = store.security().serverNow(origin).toMSecsSinceEpoch() / 1000;
    return nowSeconds + durationSeconds - 60;
}

}  // namespace quorvane
