// Hashes, encodings and random tokens of the test server; the signed formats live in
// server_verify.cpp on the shared crypto library.

#include "tests/server/server_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QStringList>

#include <stdexcept>

namespace zrtest::crypto {

QByteArray sha256(const QByteArray& bytes)
{
    unsigned char digest[32];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

QString base64Url(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString proofHash(const QString& text)
{
    return base64Url(sha256(text.toUtf8()));
}

QString randomToken(int bytes)
{
    QByteArray random(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), bytes) != 1)
        throw std::runtime_error("No random bytes");
    return base64Url(random);
}

std::optional<quorvane::JsonObject> unverifiedPayload(const QString& token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(parts[1].toLatin1(),
                                                        QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    try {
        const quorvane::JsonValue payload = quorvane::strictJsonDecodeUtf8(*decoded, 24, true);
        if (payload.isObject())
            return payload.toObject();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace zrtest::crypto
