/*
 * Sends enroll and unlock requests to the security core with the host window's handle added. Both
 * pass through call(), which awaits the channel first and the core second, while removal needs no
 * window and goes straight to the core.
 */
#include "app/core/local_identity_hello.h"

#include "base/errors.h"
#include "app/core/security.h"
#include "app/core/channel_call.h"

namespace quorvane {

LocalIdentityHello::LocalIdentityHello(SecurityCore& security, HostChannel* channel)
    : m_security(security), m_channel(channel)
{
}

QCoro::Task<JsonObject> LocalIdentityHello::enroll(JsonObject request)
{
    const QString op = QStringLiteral("local_hello_enroll");
    co_return co_await call(op, std::move(request));
}

QCoro::Task<JsonObject> LocalIdentityHello::unlock(JsonObject request)
{
    const QString op = QStringLiteral("local_hello_unlock");
    co_return co_await call(op, std::move(request));
}

QCoro::Task<> LocalIdentityHello::remove(QString credentialId)
{
    JsonObject request{{QStringLiteral("op"), QStringLiteral("local_hello_delete")},
                       {QStringLiteral("credentialId"), credentialId}};
    co_await m_security.call(std::move(request));
}

QCoro::Task<> LocalIdentityHello::cancel()
{
    // QCoro tasks start eagerly, so the count rises during the call itself, even when the returned
    // task is not awaited.
    ++m_cancellations;
    co_return;
}

QCoro::Task<JsonObject> LocalIdentityHello::call(QString op, JsonObject request)
{
    const QString method = QStringLiteral("windowHandle");
    const JsonValue handle = co_await channelCall(m_channel, method);
    // A null or integer zero handle ends the request here, before anything reaches the security
    // core.
    if (handle.isNull() || (handle.isInteger() && handle.toInteger() == 0))
        throw StateError(QStringLiteral("Windows Hello requires the desktop app."));
    request.insert(QStringLiteral("op"), op);
    request.insert(QStringLiteral("window"), handle.toInteger());
    co_return co_await m_security.call(std::move(request));
}

}  // namespace quorvane
