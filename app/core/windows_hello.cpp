#include "app/core/windows_hello.h"

#include "base/host_channel.h"

#include <QTimer>
#include <QUrl>

namespace quorvane {

namespace {

const QString kPolicy = QStringLiteral("user-verification-pin-or-biometric-v1");

[[noreturn]] void policyRefused()
{
    throw StateError(QStringLiteral("Unexpected Windows Hello authentication policy"));
}

QByteArray bytesOf(const JsonValue& value, const char* key)
{
    std::optional<QByteArray> bytes = channelBytesOf(value);
    if (!bytes)
        throw TypeError(QStringLiteral("Expected a byte list for %1").arg(QLatin1String(key)));
    return *bytes;
}

}  // namespace

QCoro::Task<bool> WindowsHello::available()
{
    try {
        const QString method = QStringLiteral("available");
        const JsonValue answer = co_await channelCall(m_channel, method);
        co_return answer.boolOr(false);
    } catch (const ChannelMissing&) {
        co_return false;
    } catch (const ChannelError&) {
        co_return false;
    }
}

QCoro::Task<JsonObject> WindowsHello::ceremony(QString operationId, QString origin, JsonObject response, bool create)
{
    const JsonObject options = response.value(QStringLiteral("options")).toObject();
    const QString rpId = create ? options.value(QStringLiteral("rp")).toObject().value(QStringLiteral("id")).toText()
                                : options.value(QStringLiteral("rpId")).toText();
    const JsonValue verification =
        create ? options.value(QStringLiteral("authenticatorSelection")).toObject().value(QStringLiteral("userVerification"))
               : options.value(QStringLiteral("userVerification"));
    const JsonValue responseOrigin = response.value(QStringLiteral("origin"));
    if (!responseOrigin.isText() || responseOrigin.toText() != origin || rpId != QUrl(origin).host()
        || response.value(QStringLiteral("policy")) != JsonValue(kPolicy) || verification != JsonValue("required"))
        policyRefused();

    // Compact JSON with the keys in this order; the server checks these exact bytes.
    const JsonObject clientData{
        {QStringLiteral("type"), create ? QStringLiteral("webauthn.create") : QStringLiteral("webauthn.get")},
        {QStringLiteral("challenge"), options.value(QStringLiteral("challenge"))},
        {QStringLiteral("origin"), origin},
        {QStringLiteral("crossOrigin"), false},
    };
    const QByteArray clientDataBytes = jsonEncode(clientData).toUtf8();

    JsonObject request{
        {QStringLiteral("operationId"), operationId},
        {QStringLiteral("rpId"), rpId},
        {QStringLiteral("clientDataJSON"), channelBytes(clientDataBytes)},
    };
    if (create) {
        const JsonObject user = options.value(QStringLiteral("user")).toObject();
        request.insert(QStringLiteral("userId"), channelBytes(decode(user.value(QStringLiteral("id")).toText())));
        request.insert(QStringLiteral("userName"), user.value(QStringLiteral("name")));
        request.insert(QStringLiteral("displayName"), user.value(QStringLiteral("displayName")));
        JsonArray excluded;
        const JsonValue exclude = options.value(QStringLiteral("excludeCredentials"));
        if (!exclude.isNull())
            for (const JsonValue& entry : exclude.toList())
                excluded.append(channelBytes(decode(entry[QStringLiteral("id")].toText())));
        request.insert(QStringLiteral("excludeCredentials"), excluded);
    } else {
        const JsonValue allowed = options.value(QStringLiteral("allowCredentials"));
        if (!allowed.isList() || allowed.toList().size() != 1)
            throw StateError(QStringLiteral("Expected one organization credential"));
        request.insert(QStringLiteral("credentialId"),
                       channelBytes(decode(allowed.toList().first()[QStringLiteral("id")].toText())));
    }

    const QString method = create ? QStringLiteral("create") : QStringLiteral("get");
    const JsonValue answer = co_await channelCall(m_channel, method, request);
    if (answer.isNull())
        throw StateError(QStringLiteral("Windows Hello returned no proof"));

    const QString id = encode(bytesOf(answer[QStringLiteral("rawId")], "rawId"));
    JsonObject proof{{QStringLiteral("clientDataJSON"), encode(clientDataBytes)}};
    if (create) {
        proof.insert(QStringLiteral("attestationObject"),
                     encode(bytesOf(answer[QStringLiteral("attestationObject")], "attestationObject")));
    } else {
        proof.insert(QStringLiteral("authenticatorData"),
                     encode(bytesOf(answer[QStringLiteral("authenticatorData")], "authenticatorData")));
        proof.insert(QStringLiteral("signature"), encode(bytesOf(answer[QStringLiteral("signature")], "signature")));
        const QByteArray handle = bytesOf(answer[QStringLiteral("userHandle")], "userHandle");
        proof.insert(QStringLiteral("userHandle"), handle.isEmpty() ? JsonValue() : JsonValue(encode(handle)));
    }
    co_return JsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("rawId"), id},
        {QStringLiteral("type"), QStringLiteral("public-key")},
        {QStringLiteral("clientExtensionResults"), JsonObject{}},
        {QStringLiteral("response"), proof},
    };
}

QCoro::Task<> WindowsHello::cancel(QString operationId)
{
    try {
        const QString method = QStringLiteral("cancel");
        co_await channelCall(m_channel, method, operationId);
    } catch (const ChannelMissing&) {
    } catch (const ChannelError&) {
    }
}

DeviceLocks& WindowsHello::deviceLocks(HostChannel* channel)
{
    static DeviceLocks* stream = nullptr;
    if (!stream) {
        stream = new DeviceLocks;
        if (channel)
            channel->setNoticeHandler([](const QString& notice) {
                if (notice == QLatin1String("deviceLocked"))
                    QTimer::singleShot(0, stream, [] { Q_EMIT stream->deviceLocked(); });
            });
    }
    return *stream;
}

QString WindowsHello::encode(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray WindowsHello::decode(const QString& text)
{
    QByteArray padded = text.toLatin1();
    while (padded.size() % 4 != 0)
        padded.append('=');
    auto result = QByteArray::fromBase64Encoding(padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result || text.size() % 4 == 1)
        throw FormatError(QStringLiteral("Invalid base64 text"));
    return *result;
}

}  // namespace quorvane
