/*
 * Loads the security library at run time and exchanges JSON with it through its two C functions. A
 * request is encoded, sent by callRaw, decoded strictly and checked by call to hold exactly an
 * "ok" object or an "error" text. ok and error then return the wanted part, or record a test
 * failure and return an empty value. Problems are recorded without being thrown, so a test runs on
 * after one.
 */
#include "tests/security/security_library.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace quorvane::test {

SecurityLibrary::SecurityLibrary()
{
    const QByteArray path = (binaryDir() + QStringLiteral("/libquorvane_security.so")).toLocal8Bit();
    // The library is never unloaded: its state lives for the process, as in the application.
    void* handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        ADD_FAILURE() << "cannot load " << path.constData() << ": " << dlerror();
        return;
    }
    // dlsym returns an untyped address, so nothing checks that CallFn and FreeFn match the
    // exported functions; a changed signature must be changed in both places.
    m_call = reinterpret_cast<CallFn>(dlsym(handle, "zr_call"));
    m_free = reinterpret_cast<FreeFn>(dlsym(handle, "zr_free"));
    EXPECT_NE(m_call, nullptr);
    EXPECT_NE(m_free, nullptr);
}

QByteArray SecurityLibrary::callRaw(const char* request) const
{
    // Both functions are required, since a reply could not be released without zr_free.
    if (!m_call || !m_free)
        return {};
    char* reply = m_call(request);
    if (!reply) {
        ADD_FAILURE() << "zr_call returned a null pointer";
        return {};
    }
    // QByteArray copies the text up to its zero byte, so the copy must be made before the reply is
    // freed.
    QByteArray text(reply);
    m_free(reply);
    return text;
}

JsonObject SecurityLibrary::call(const JsonObject& request) const
{
    // The temporary UTF-8 bytes live until the end of this statement, so the pointer stays valid
    // throughout the call.
    const QByteArray reply = callRaw(jsonEncode(request).toUtf8().constData());
    try {
        const JsonValue decoded = strictJsonDecodeUtf8(reply);
        if (!decoded.isObject()) {
            ADD_FAILURE() << "reply is not an object: " << reply.constData();
            return {};
        }
        const JsonObject& object = decoded.toObject();
        // The size check refuses a reply that carries both "ok" and "error".
        const bool isError = object.size() == 1 && object.value(QStringLiteral("error")).isText();
        const bool isOk = object.size() == 1 && object.value(QStringLiteral("ok")).isObject();
        EXPECT_TRUE(isError || isOk) << "reply is neither ok nor error: " << reply.constData();
        return object;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "reply is not strict JSON (" << e.what() << "): " << reply.constData();
        return {};
    }
}

JsonObject SecurityLibrary::ok(const JsonObject& request) const
{
    const JsonObject reply = call(request);
    if (!reply.contains(QStringLiteral("ok"))) {
        ADD_FAILURE() << "request " << jsonEncode(request).left(200).toStdString() << " failed: "
                      << reply.value(QStringLiteral("error")).textOr().toStdString();
        return {};
    }
    return reply.value(QStringLiteral("ok")).toObject();
}

QString SecurityLibrary::error(const JsonObject& request) const
{
    const JsonObject reply = call(request);
    if (!reply.contains(QStringLiteral("error"))) {
        ADD_FAILURE() << "request " << jsonEncode(request).left(200).toStdString() << " succeeded unexpectedly";
        return {};
    }
    return reply.value(QStringLiteral("error")).textOr();
}

qint64 SecurityLibrary::generation() const
{
    // After a failed request ok returns an empty object, and the result is -1.
    return ok(JsonObject{{QStringLiteral("op"), QStringLiteral("generation")}})
        .value(QStringLiteral("generation"))
        .integerOr(-1);
}

qint64 SecurityLibrary::lock() const
{
    return ok(JsonObject{{QStringLiteral("op"), QStringLiteral("lock")}})
        .value(QStringLiteral("generation"))
        .integerOr(-1);
}

}  // namespace quorvane::test
