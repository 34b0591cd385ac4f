#include "app/organization/connection/server_administration.h"

#include <algorithm>

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"

namespace quorvane {

namespace {

const char kSessionExpired[] = "Administrative session expired. Close and unlock again.";
constexpr qint64 kMaxTimerMs = ServerAdministration::kSessionSeconds * 1000;

// The last dot-separated segment of an operation: "server.config" posts to "/admin/config".
QString lastSegment(const QString& operation)
{
    return operation.section(QLatin1Char('.'), -1);
}

bool isListOfObjects(const JsonValue& value)
{
    if (!value.isList())
        return false;
    const JsonArray& items = value.toList();
    return std::all_of(items.begin(), items.end(), [](const JsonValue& item) { return item.isObject(); });
}

}  // namespace

ServerAdministration::ServerAdministration(OrganizationConnections& connections, QString origin)
    : m_connections(connections), m_origin(std::move(origin))
{
}

ServerAdministration::~ServerAdministration()
{
    end();
}

PersonalSync& ServerAdministration::control() const
{
    // Looked up at every use: forgetting the server destroys its connection.
    const auto found = m_connections.controls().find(m_origin);
    if (found == m_connections.controls().end())
        throw StateError(QStringLiteral("Identity locked or operation cancelled"));
    return *found->second;
}

QCoro::Task<JsonObject> ServerAdministration::role()
{
    std::shared_ptr<PersonalSync> held = m_connections.control(m_origin).shared_from_this();
    co_return co_await held->request(QStringLiteral("GET"), QStringLiteral("/admin/me"));
}

QCoro::Task<bool> ServerAdministration::unlock(QString code)
{
    end();
    const qint64 generation = m_connections.lockGeneration();
    std::shared_ptr<PersonalSync> held = control().shared_from_this();
    JsonObject body = co_await m_connections.signedAction(held.get(), QStringLiteral("server.admin.unlock"), JsonObject());
    m_connections.check(generation);
    body.insert(QStringLiteral("code"), code.trimmed());
    RequestOptions options;
    options.body = JsonValue(body);
    options.retry = false;
    const JsonObject answer = co_await held->request(QStringLiteral("POST"), QStringLiteral("/admin/unlock"), options);
    m_connections.check(generation);
    const JsonValue expiresAt = answer.value(QStringLiteral("expiresAt"));
    if (!expiresAt.isInteger())
        throw StateError(QStringLiteral("The server's administration unlock answer has no valid expiry time"));
    const JsonValue token = answer.value(QStringLiteral("adminToken"));
    if (!token.isText() || token.toText().isEmpty())
        co_return false;
    m_token = token.toText();
    m_expiresAt = expiresAt.toInteger();
    m_generation = generation;
    m_watch = m_connections.startStopwatch();
    m_overview.reset();
    co_return true;
}

qint64 ServerAdministration::serverNowMs() const
{
    // The server's end is a time on the server's clock: a device clock that runs ahead must not
    // end the session early (or never open it).
    return m_connections.store().security().serverNow(m_origin).toMSecsSinceEpoch();
}

bool ServerAdministration::live() const
{
    return m_token && m_watch && m_watch->running()
        && m_watch->elapsedMicroseconds() / 1'000'000 < kSessionSeconds && serverNowMs() / 1000 < m_expiresAt;
}

void ServerAdministration::requireLive() const
{
    m_connections.check(m_generation);
    if (!live())
        throw StateError(QString::fromUtf8(kSessionExpired));
}

qint64 ServerAdministration::remainingMs() const
{
    const qint64 byServer = m_expiresAt * 1000 - serverNowMs();
    const qint64 byWatch = m_watch ? kMaxTimerMs - m_watch->elapsedMicroseconds() / 1000 : 0;
    return std::clamp<qint64>(std::min(byServer, byWatch), 0, kMaxTimerMs);
}

QCoro::Task<> ServerAdministration::loadOverview()
{
    requireLive();
    const qint64 generation = m_generation;
    std::shared_ptr<PersonalSync> held = control().shared_from_this();
    RequestOptions options;
    options.adminToken = m_token;
    options.retry = false;
    const JsonObject answer = co_await held->request(QStringLiteral("GET"), QStringLiteral("/admin/overview"), options);
    m_connections.check(generation);
    if (!answer.value(QStringLiteral("configuration")).isObject()
        || !isListOfObjects(answer.value(QStringLiteral("accounts")))
        || !isListOfObjects(answer.value(QStringLiteral("organizations")))
        || !isListOfObjects(answer.value(QStringLiteral("audit"))))
        throw StateError(QStringLiteral("The server's administration overview is incomplete"));
    // A session that ended meanwhile shows nothing more.
    if (m_token)
        m_overview = answer;
}

QCoro::Task<> ServerAdministration::change(QString operation, JsonObject data)
{
    requireLive();
    const qint64 generation = m_generation;
    std::shared_ptr<PersonalSync> held = control().shared_from_this();
    const JsonObject body = co_await m_connections.signedAction(held.get(), operation, std::move(data));
    m_connections.check(generation);
    if (!m_token)
        throw StateError(QString::fromUtf8(kSessionExpired));
    RequestOptions options;
    options.body = JsonValue(body);
    options.adminToken = m_token;
    options.retry = false;
    co_await held->request(QStringLiteral("POST"), QStringLiteral("/admin/") + lastSegment(operation), options);
    co_await loadOverview();
}

QCoro::Task<JsonObject> ServerAdministration::setupStatus()
{
    OrganizationHttpOptions options;
    options.method = QStringLiteral("GET");
    co_return co_await m_connections.http(m_origin, QStringLiteral("/setup/status"), options);
}

bool ServerAdministration::expireIfOver()
{
    if (live())
        return false;
    end();
    return true;
}

void ServerAdministration::end()
{
    m_token.reset();
    m_expiresAt = 0;
    m_overview.reset();
    if (m_watch)
        m_watch->stop();
    m_watch.reset();
}

}  // namespace quorvane
