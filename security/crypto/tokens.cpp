#include "security/crypto/tokens.h"

#include "security/crypto/text_forms.h"
#include "security/crypto/keys.h"
#include "base/errors.h"
#include "base/json_utf8.h"

#include <QStringDecoder>

namespace quorvane::crypto {
namespace {

const QString& malformed()
{
    static const QString text = QStringLiteral("SECURITY: Signed token is malformed.");
    return text;
}

std::optional<QString> strictUtf8(const QByteArray& bytes)
{
    // A byte order mark is kept as a character so the strict decoder refuses it like any other stray byte.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

}  // namespace

int jsonNesting(const JsonValue& value)
{
    int deepest = 0;
    if (value.isList()) {
        for (const JsonValue& element : value.toList())
            deepest = std::max(deepest, jsonNesting(element));
        return deepest + 1;
    }
    if (value.isObject()) {
        for (const auto& [key, element] : value.toObject())
            deepest = std::max(deepest, jsonNesting(element));
        return deepest + 1;
    }
    return 0;
}

QString tokenHeaderJson(TokenKind kind)
{
    switch (kind) {
    case TokenKind::Statement: return QStringLiteral(R"({"alg":"EdDSA","typ":"zr-stmt-1"})");
    case TokenKind::Certificate: return QStringLiteral(R"({"alg":"EdDSA","typ":"zr-cert-1"})");
    case TokenKind::Assertion: return QStringLiteral(R"({"alg":"EdDSA","typ":"zr-assert-1"})");
    case TokenKind::Profile: return QStringLiteral(R"({"alg":"EdDSA","typ":"zr-profile-1"})");
    }
    return {};
}

QString tokenHeaderPart(TokenKind kind)
{
    return base64Url(tokenHeaderJson(kind).toUtf8());
}

QString signToken(TokenKind kind, const JsonObject& payload, const SigningKey& key)
{
    if (jsonNesting(JsonValue(payload)) > kTokenPayloadMaxDepth)
        throw ArgumentError(QStringLiteral("payload"), QStringLiteral("Statement data is nested too deeply."));
    const QString signingInput = tokenHeaderPart(kind) + QLatin1Char('.') + base64Url(strictJsonEncodeUtf8(payload));
    return signingInput + QLatin1Char('.') + base64Url(key.sign(signingInput.toLatin1()));
}

ParsedToken parseToken(const QString& text, TokenKind kind)
{
    const QList<QStringView> parts = QStringView(text).split(QLatin1Char('.'));
    if (parts.size() != 3 || parts[0] != tokenHeaderPart(kind))
        throw StateError(malformed());
    const std::optional<QByteArray> payloadBytes = decodeBase64Url(parts[1]);
    const std::optional<QByteArray> signature = decodeBase64Url(parts[2]);
    if (!payloadBytes || !signature || signature->size() != kSignatureBytes)
        throw StateError(malformed());
    // The usual payload is read straight from its bytes; anything the quick reader does not take
    // (a real, an escape, a negative zero, a fault) gets the strict reading as a text.
    JsonValue payload;
    if (std::optional<JsonValue> quick = quickJsonDecodeUtf8(*payloadBytes, kTokenPayloadMaxDepth)) {
        payload = std::move(*quick);
    } else {
        const std::optional<QString> payloadText = strictUtf8(*payloadBytes);
        if (!payloadText)
            throw StateError(malformed());
        try {
            payload = strictJsonDecode(*payloadText, kTokenPayloadMaxDepth, true);
        } catch (const FormatError&) {
            throw StateError(malformed());
        }
    }
    if (!payload.isObject())
        throw StateError(malformed());
    // The parts are pure ASCII once decoded, so the signed bytes are the text's own characters.
    // Read straight from the text, and the payload moved out of its only holder: a journal replay
    // parses thousands of these.
    const qsizetype signedLength = parts[0].size() + 1 + parts[1].size();
    return ParsedToken{text, QStringView(text).first(signedLength).toLatin1(), *signature, std::move(payload.toObject())};
}

JsonObject verifyToken(const QString& text, TokenKind kind, const QByteArray& publicKey)
{
    ParsedToken token = parseToken(text, kind);
    if (!verifySignature(token.signature, token.signingInput, publicKey))
        throw StateError(QStringLiteral("SECURITY: Signed token signature is invalid."));
    return std::move(token.payload);
}

JsonObject tokenPayload(const QString& text)
{
    const QList<QStringView> parts = QStringView(text).split(QLatin1Char('.'));
    if (parts.size() < 2)
        throw FormatError(QStringLiteral("Invalid compact token"));
    QString middle = parts[1].toString();
    while (middle.size() % 4 != 0)
        middle += QLatin1Char('=');
    const auto decoded = QByteArray::fromBase64Encoding(
        middle.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw FormatError(QStringLiteral("Invalid base64url in compact token"));
    const std::optional<QString> payloadText = strictUtf8(decoded.decoded);
    if (!payloadText)
        throw FormatError(QStringLiteral("Invalid UTF-8 in compact token"));
    return strictJsonDecode(*payloadText, kTokenPayloadMaxDepth, true).toObject();
}

}  // namespace quorvane::crypto
