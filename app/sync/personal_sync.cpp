/*
 * Runs the requests of the personal connection and keeps its session usable. request() sends
 * through exchange(), which makes one HTTP exchange and decodes the answer; on a 401 it has the
 * signed statement renewed or refreshes the session, then sends again. Both ways obtain their
 * signatures through the store's security call. m_generation guards the waits: locked() raises it
 * and resets the remote state, and exchange() compares it on resuming, so an answer that arrives
 * after a lock is not handed on.
 */
#include "app/sync/personal_sync.h"

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/sync/paged_response.h"
#include "app/sync/personal_vault.h"
#include "app/sync/response_transport.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/json_utf8.h"

#include <QStringDecoder>
#include <QUrl>

#include <optional>
#include <utility>

namespace quorvane {

namespace {

// The most answer bytes a request gathers; exactly this many are accepted.
constexpr qint64 kMaxAnswerBytes = 16'777'216;

// Statements that bind content their callers must rebuild; never re-signed here.
bool bindsContent(const QString& operation)
{
    static const QStringList operations{QStringLiteral("resource.write"), QStringLiteral("keys.rotate"),
                                        QStringLiteral("keys.rotation-fence"), QStringLiteral("grant.offer"),
                                        QStringLiteral("grant.revoke")};
    return operations.contains(operation);
}

}  // namespace

// m_remote is built from the member m_serverOrigin because the parameter has already been moved
// from; m_serverOrigin must therefore stay declared before m_remote.
PersonalSync::PersonalSync(VaultStore& store, std::optional<QString> serverOrigin)
    : m_store(store),
      m_serverOrigin(std::move(serverOrigin)),
      m_httpClientFactory(systemHttpClientFactory()),
      m_remote(store, m_serverOrigin, *this)
{
}

void PersonalSync::setStatus(const QString& status)
{
    m_status = status;
}

void PersonalSync::setLastSync(std::optional<Timestamp> lastSync)
{
    m_lastSync = std::move(lastSync);
}

QString PersonalSync::scope() const
{
    return QStringLiteral("personal-") + device().value(QStringLiteral("identityId")).textOr();
}

JsonObject PersonalSync::conflicts() const
{
    return m_remote.state() ? m_remote.state()->value(QStringLiteral("conflicts")).toObject() : JsonObject();
}

// Gives an empty object when no state is loaded or the entry is not an object, so callers can look
// up fields without checking first.
JsonObject PersonalSync::device() const
{
    const JsonValue device = m_remote.state() ? m_remote.state()->value(QStringLiteral("device")) : JsonValue();
    return device.isObject() ? device.toObject() : JsonObject();
}

PersonalSync::~PersonalSync() = default;

void PersonalSync::setPersonalVault(std::unique_ptr<PersonalVault> vault)
{
    m_personalVault = std::move(vault);
}

QCoro::Task<> PersonalSync::load()
{
    // Held in the coroutine's frame until it ends, so it spans the wait on m_remote.
    const auto keep = keepAlive();
    co_await m_remote.load();
}

QCoro::Task<> PersonalSync::saveState(bool cache)
{
    const auto keep = keepAlive();
    co_await m_remote.saveState(cache);
}

// The caller copies m_generation before it waits and passes the copy here afterwards. A request
// begun at 4 finds 5 after a lock and throws, even if an unlock has followed, because unlocking
// does not bring the old number back.
void PersonalSync::checkGeneration(qint64 generation, const char* sentence) const
{
    if (generation != m_generation)
        throw StateError(QString::fromUtf8(sentence));
}

// The generation goes up before anything is cleared and the requests are cancelled last. Their
// waiters resume later from the event loop, so they find both the new number and the emptied
// state.
void PersonalSync::locked()
{
    ++m_generation;
    m_remote.reset();
    m_currentEnvelopes.clear();
    m_localPrints.clear();
    m_passStart.reset();
    m_pendingToken.reset();
    m_setupRequired = false;
    m_loginMode.reset();
    m_status = QStringLiteral("Locked");
    // A request of the locked identity does not wait for its answer or its time-out; the waits
    // in `exchange` turn the cancellation into the sentence of a lock.
    m_running.cancelAll(QStringLiteral("Authentication cancelled by lock"));
}

// ---------------------------------------------------------------------------------------------
// Request road

QCoro::Task<PersonalSync::Answer> PersonalSync::exchange(QString method, QString path, RequestOptions options)
{
    const auto keep = keepAlive();
    ensureUnlocked();
    const qint64 generation = m_generation;
    const QString origin = *m_remote.origin();
    // Taken before the connection is opened, so the server's date can be judged against the local
    // times on both sides of it.
    const QDateTime sent = m_store.clock().now();

    std::vector<std::pair<QByteArray, QByteArray>> headers{{"Accept", "application/json"}};
    if (options.adminToken)
        headers.emplace_back("X-ZR-Admin-Token", options.adminToken->toUtf8());
    // A missing session is refused here, before a client is made, so nothing reaches the network.
    if (options.authorized) {
        const JsonValue session = m_remote.state() ? m_remote.state()->value(QStringLiteral("session")) : JsonValue();
        if (session.isNull())
            throw StateError(QStringLiteral("Sign in to this server first"));
        headers.emplace_back("Authorization", "Bearer " + session[QStringLiteral("accessToken")].textOr().toUtf8());
    }
    std::optional<QByteArray> body;
    if (options.body) {
        headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        body = jsonEncode(*options.body).toUtf8();
    }
    // Strict parsing does not repair the address: `path` must arrive already percent-encoded,
    // which is what pathSegment does for an id.
    const QUrl url = QUrl::fromEncoded((origin + path).toUtf8(), QUrl::StrictMode);
    if (!url.isValid())
        throw FormatError(QStringLiteral("Invalid request address"));

    // Closed (forcibly) when this frame ends, whatever the outcome.
    const std::unique_ptr<HttpClient> client = m_httpClientFactory();
    // `call` belongs to `client` and is gone once the client closes, so head and body are copied
    // into locals of this frame.
    HttpExchange& call = client->open(method.toUtf8(), url, headers, std::move(body), kMaxAnswerBytes);
    m_running.add(call);
    HttpHead head;
    QByteArray bytes;
    try {
        head = co_await call.head();
        // Done as soon as the head is in, before the body is read or the status looked at, so an
        // error answer such as a 401 supplies its date too.
        m_store.security().observeServerClock(origin, head.date, sent, m_store.clock().now());
        bytes = co_await call.body();
    } catch (...) {
        // Ended by a lock (or failed while one happened): the lock's sentence, as for an answer
        // that arrives after it.
        if (generation != m_generation) {
            // If the store was unlocked again in the meantime, the first check passes and the
            // second still throws, because the generation has moved on.
            ensureUnlocked();
            checkGeneration(generation, "Authentication cancelled by lock");
        }
        // A time-out is the network's failure: told apart so nobody reads it as tampering.
        try {
            // Thrown again only to sort it by type. Failures other than StateError leave from here
            // unchanged, and a StateError with another message, such as ServerUnreachable, is
            // passed on with its own type.
            throw;
        } catch (const StateError& failure) {
            if (failure.message() != QLatin1String(kHttpTimeoutMessage))
                throw;
        }
        throw RequestTimedOut(QString::fromLatin1(kHttpTimeoutMessage));
    }
    client->close();

    // A lock can also fall between the arrival of the body and the moment this coroutine resumes,
    // when nothing was left to cancel.
    ensureUnlocked();
    checkGeneration(generation, "Authentication cancelled by lock");
    Answer answer;
    answer.status = head.status;
    // An error answer without a body gets an error code here, so request() reports it like any
    // other: an empty 429 becomes "rate_limited", an empty 503 "request_failed". An empty answer
    // below 400 goes to the decoder instead.
    if (bytes.isEmpty() && head.status >= 400)
        answer.decoded = JsonObject{{QStringLiteral("error"), head.status == 429 ? QStringLiteral("rate_limited")
                                                                                  : QStringLiteral("request_failed")}};
    else
        answer.decoded = decodeAnswer(bytes);
    co_return answer;
}

// Repeats itself by recursion, with one flag for each kind of repeat: clockRetry is set after a
// renewed signature and retry is cleared after a refresh. Both are carried along in the copied
// options, so one call sends its own request at most three times.
QCoro::Task<JsonObject> PersonalSync::request(QString method, QString path, RequestOptions options)
{
    const auto keep = keepAlive();
    const qint64 generation = m_generation;
    const Answer answer = co_await exchange(method, path, options);

    if (answer.status == 401) {
        const QString code = answer.decoded[QStringLiteral("error")].textOr();
        // These codes complain about the lifetime of the signed statement, not about the session,
        // so they lead to a new signature and never to a refresh.
        const bool lifetime = answer.decoded.isObject() && actionLifetimeFailure(code);
        if (lifetime && options.body && options.body->isObject() && !options.clockRetry) {
            std::optional<JsonObject> resigned = co_await renewActionForClock(options.body->toObject(), device());
            // Without a renewed body the 401 falls through to the RemoteFailure below, as
            // `lifetime` also bars the refresh.
            if (resigned) {
                RequestOptions again = options;
                again.body = std::move(*resigned);
                again.clockRetry = true;
                co_return co_await request(method, path, std::move(again));
            }
        }
        const JsonValue refreshToken = m_remote.state() ? m_remote.state()->value(QStringLiteral("session"))[QStringLiteral("refreshToken")] : JsonValue();
        if (options.authorized && !lifetime && options.retry && !refreshToken.isNull()) {
            const QString proof = co_await assertion(QStringLiteral("refresh"));
            RequestOptions refresh;
            refresh.body = JsonObject{{QStringLiteral("refreshToken"), refreshToken}, {QStringLiteral("assertion"), proof}};
            // Sent without the session, which also means that a 401 to the refresh itself cannot
            // start another refresh.
            refresh.authorized = false;
            refresh.clockRetry = options.clockRetry;
            const JsonObject session = co_await request(QStringLiteral("POST"), QStringLiteral("/auth/refresh"), std::move(refresh));
            // Must come before the state is touched: a lock during the wait has reset m_remote,
            // and this session belongs to the identity that was locked.
            checkGeneration(generation, "Authentication cancelled by lock");
            m_remote.state()->insert(QStringLiteral("session"), session);
            // Stored before anything else, so a crash keeps the rotated refresh token.
            co_await saveState(!m_serverOrigin);
            RequestOptions again = options;
            again.authorized = true;
            again.retry = false;
            co_return co_await request(method, path, std::move(again));
        }
    }

    if (answer.status < 200 || answer.status > 299) {
        // Stands when the answer is not an object or has no "error" field.
        QString code = QStringLiteral("request_failed");
        // A present error code of any other kind than text, null included, is a malformed reply.
        const JsonValue* error =
            answer.decoded.isObject() ? std::as_const(answer.decoded).toObject().find(QStringLiteral("error")) : nullptr;
        if (error) {
            if (!error->isText())
                throw TypeError(QStringLiteral("The server's error code is not text"));
            code = error->toText();
        }
        throw RemoteFailure(answer.status, code);
    }

    JsonObject result = answerObject(answer.decoded);
    if (method == QLatin1String("GET") && options.assemble) {
        // The fetch carries the generation of the first answer, so the parts of one response
        // cannot come from both sides of a lock.
        AnswerFetch fetch = [this, generation, method, options](QString next) {
            return continuation(generation, method, std::move(next), options);
        };
        co_return co_await assembleResponse(std::move(result), path, std::move(fetch), &responseChanged);
    }
    co_return result;
}

QCoro::Task<JsonObject> PersonalSync::continuation(qint64 generation, QString method, QString path, RequestOptions options)
{
    const auto keep = keepAlive();
    ensureUnlocked();
    checkGeneration(generation, "Connection locked");
    // The parts are assembled by the first request; left on, each part would begin an assembly of
    // its own.
    options.assemble = false;
    co_return co_await request(std::move(method), std::move(path), std::move(options));
}

QCoro::Task<QString> PersonalSync::assertion(QString purpose)
{
    const auto keep = keepAlive();
    // Copied before the wait, so the challenge is asked for and signed with the same device even
    // if the state changes in between.
    const JsonObject current = device();
    RequestOptions options;
    options.authorized = false;
    options.body = JsonObject{{QStringLiteral("identityId"), current.value(QStringLiteral("identityId"))},
                              {QStringLiteral("deviceId"), current.value(QStringLiteral("deviceId"))},
                              {QStringLiteral("purpose"), purpose}};
    const QString origin = m_remote.origin().value_or(QString());
    const JsonObject challenge = co_await request(QStringLiteral("POST"), QStringLiteral("/auth/challenge"), std::move(options));
    // The audience must name this origin and this purpose, for "refresh" the origin followed by
    // "/auth/refresh". Otherwise a challenge issued for another use would be signed.
    if (challenge.value(QStringLiteral("audience")) != JsonValue(origin + QStringLiteral("/auth/") + purpose))
        throw StateError(QStringLiteral("Incorrect challenge audience"));
    JsonObject nativeRequest{
        {QStringLiteral("op"), QStringLiteral("remote_assert")},
        {QStringLiteral("origin"), origin},
        {QStringLiteral("deviceId"), current.value(QStringLiteral("deviceId"))},
        {QStringLiteral("device"), current},
        {QStringLiteral("purpose"), purpose},
        {QStringLiteral("nonce"), challenge.value(QStringLiteral("nonce"))},
    };
    const JsonObject reply = co_await m_store.security().call(std::move(nativeRequest));
    co_return reply.value(QStringLiteral("assertion")).toText();
}

// Gives nothing when the body has no signed text or the statement binds content, and the caller
// then reports the original failure. A statement made for another origin, device or identity
// throws instead.
QCoro::Task<std::optional<JsonObject>> PersonalSync::renewActionForClock(JsonObject body, JsonObject device)
{
    const auto keep = keepAlive();
    const JsonValue token = body.value(QStringLiteral("signed"));
    if (!token.isText())
        co_return std::nullopt;
    const JsonObject payload = signedTokenPayload(token.toText());
    if (bindsContent(payload.value(QStringLiteral("op")).textOr()))
        co_return std::nullopt;
    const QString origin = m_remote.origin().value_or(QString());
    if (payload.value(QStringLiteral("aud")) != JsonValue(origin + QStringLiteral("/v1"))
        || payload.value(QStringLiteral("sub")) != device.value(QStringLiteral("deviceId"))
        || payload.value(QStringLiteral("iss")) != device.value(QStringLiteral("identityId")))
        throw StateError(QStringLiteral("Signed request device binding changed"));
    // The operation id, operation and data are taken over from the old payload, so the new
    // signature covers the same operation and not a second one.
    JsonObject nativeRequest{
        {QStringLiteral("op"), QStringLiteral("remote_sign")},
        {QStringLiteral("origin"), origin},
        {QStringLiteral("deviceId"), device.value(QStringLiteral("deviceId"))},
        {QStringLiteral("device"), device},
        {QStringLiteral("operationId"), payload.value(QStringLiteral("jti"))},
        {QStringLiteral("operation"), payload.value(QStringLiteral("op"))},
        {QStringLiteral("data"), payload.value(QStringLiteral("data"))},
    };
    const JsonObject reply = co_await m_store.security().call(std::move(nativeRequest));
    // The reply's fields go into the body under their own keys; the remaining fields are sent as
    // they were.
    for (const auto& [key, value] : reply)
        body.insert(key, value);
    co_return body;
}

QCoro::Task<JsonArray> PersonalSync::readGrants()
{
    const auto keep = keepAlive();
    // Each page is a request() of its own, so a 401 in the middle of the list is dealt with there
    // and the pages already read are kept.
    AnswerFetch fetch = [this](QString path) { return request(QStringLiteral("GET"), std::move(path)); };
    co_return co_await readPages(std::move(fetch));
}

bool mfaCodeFailure(const QString& code)
{
    return code == QLatin1String("invalid_or_reused_mfa") || code == QLatin1String("invalid_mfa");
}

bool actionLifetimeFailure(const QString& code)
{
    return code == QLatin1String("expired_or_invalid_assertion") || code == QLatin1String("action_clock_ahead");
}

// Read straight from the token's text: a vault load reads the claims of every creation, whose
// payload carries the whole item, and copies of the token's parts would cost more than the
// decoding itself. A payload of plain forms is read from its UTF-8 bytes without a UTF-16 copy;
// anything else (an escape, a real, a duplicate key, invalid UTF-8) is read the strict way,
// where it is read or refused in that reader's own words.
JsonObject signedTokenPayload(const QString& token)
{
    const qsizetype first = token.indexOf(QLatin1Char('.'));
    if (first < 0)
        throw FormatError(QStringLiteral("Invalid compact token"));
    // The payload lies between the first two dots, or runs to the end when there is no second one.
    // In "aa.bbbb.cc" the dots are at 2 and 7, which leaves 7 - 2 - 1 = 4 characters.
    qsizetype end = token.indexOf(QLatin1Char('.'), first + 1);
    if (end < 0)
        end = token.size();
    const QStringView part = QStringView(token).sliced(first + 1, end - first - 1);
    // The part with its padding put back, for the base64url reader.
    QByteArray base64((part.size() + 3) / 4 * 4, '=');
    // The buffer starts out as all "=" and the part is written over its front: 6 characters give
    // (6 + 3) / 4 * 4 = 8 bytes, of which the last two stay padding.
    char* out = base64.data();
    for (const QChar c : part) {
        // Checked before the cast, which keeps only the low byte: U+0141 would otherwise turn into
        // 0x41, a valid "A".
        if (c.unicode() >= 128)
            throw FormatError(QStringLiteral("Invalid base64url data"));
        *out++ = char(c.unicode());
    }
    // With the abort option a character outside the alphabet is an error; by default Qt would skip
    // it and decode the rest.
    const auto bytes = QByteArray::fromBase64Encoding(std::move(base64), QByteArray::Base64UrlEncoding
                                                                             | QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes)
        throw FormatError(QStringLiteral("Invalid base64url data"));
    if (std::optional<JsonValue> plain = quickJsonDecodeUtf8(*bytes, kAnswerMaxDepth); plain && plain->isObject())
        return std::move(*plain).toObject();
    // Stateless makes a sequence cut off at the end of the bytes an error, instead of keeping it
    // for a next call that never comes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("Invalid UTF-8 byte sequence"));
    const JsonValue payload = strictJsonDecode(text, kAnswerMaxDepth, true);
    if (!payload.isObject())
        throw TypeError(QStringLiteral("The token payload is not an object"));
    return payload.toObject();
}

// Encodes "/" and "?" as well, so an id stays one segment: "a/b" becomes "a%2Fb". The result is
// plain ASCII, so reading it as Latin-1 loses nothing.
QString pathSegment(const QString& id)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

}  // namespace quorvane
