#include "security/crypto/totp.h"

#include "base/errors.h"
#include "security/crypto/sodium_init.h"
#include "security/crypto/text_forms.h"

#include <sodium.h>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

#include <QUrl>

namespace quorvane::crypto {

namespace {

constexpr std::size_t kSha1Bytes = 20;

// HMAC-SHA1 of `message` under `key`, which libsodium does not offer: the system's CNG on Windows,
// OpenSSL elsewhere. False when the system refuses.
bool hmacSha1(const QByteArray& key, const unsigned char* message, std::size_t messageSize,
              unsigned char (&mac)[kSha1Bytes])
{
#if defined(_WIN32)
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG)))
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool done = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0,
                                                reinterpret_cast<PUCHAR>(const_cast<char*>(key.constData())),
                                                static_cast<ULONG>(key.size()), 0));
    done = done && BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(message), static_cast<ULONG>(messageSize), 0));
    done = done && BCRYPT_SUCCESS(BCryptFinishHash(hash, mac, kSha1Bytes, 0));
    if (hash)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return done;
#else
    unsigned int macLength = 0;
    return HMAC(EVP_sha1(), key.constData(), static_cast<int>(key.size()), message, messageSize, mac, &macLength) &&
        macLength == kSha1Bytes;
#endif
}

}  // namespace

qint64 totpStep(qint64 unixTime)
{
    qint64 step = unixTime / kTotpStepSeconds;
    if (unixTime % kTotpStepSeconds < 0)
        --step;
    return step;
}

QString totpCodeAtStep(const QByteArray& secret, qint64 step)
{
    unsigned char counter[8];
    quint64 value = static_cast<quint64>(step);
    for (int i = 7; i >= 0; --i) {
        counter[i] = static_cast<unsigned char>(value & 0xff);
        value >>= 8;
    }
    unsigned char mac[kSha1Bytes];
    if (!hmacSha1(secret, counter, sizeof counter, mac))
        throw StateError(QStringLiteral("The one-time code cannot be computed."));
    const int offset = mac[kSha1Bytes - 1] & 0x0f;
    const quint32 binary = (quint32(mac[offset] & 0x7f) << 24) | (quint32(mac[offset + 1]) << 16)
        | (quint32(mac[offset + 2]) << 8) | quint32(mac[offset + 3]);
    sodium_memzero(mac, sizeof mac);
    return QStringLiteral("%1").arg(binary % 1'000'000, kTotpDigits, 10, QLatin1Char('0'));
}

QString totpCode(const QByteArray& secret, qint64 unixTime)
{
    return totpCodeAtStep(secret, totpStep(unixTime));
}

std::optional<qint64> matchTotp(const QByteArray& secret, const QString& code, qint64 now, int window)
{
    if (code.size() != kTotpDigits)
        return std::nullopt;
    for (const QChar c : code) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    const QByteArray typed = code.toLatin1();
    const qint64 current = totpStep(now);
    std::optional<qint64> matched;
    // Every step of the window is computed and compared so the time taken does not say which one matched.
    for (qint64 step = current - window; step <= current + window; ++step) {
        const QByteArray expected = totpCodeAtStep(secret, step).toLatin1();
        if (sodium_memcmp(expected.constData(), typed.constData(), kTotpDigits) == 0 && !matched)
            matched = step;
    }
    return matched;
}

QByteArray generateTotpSecret()
{
    QByteArray secret(20, Qt::Uninitialized);
    ensureSodium();
    randombytes_buf(secret.data(), static_cast<size_t>(secret.size()));
    return secret;
}

QString totpUri(const QString& issuer, const QString& account, const QByteArray& secret)
{
    const QString label = QString::fromLatin1(QUrl::toPercentEncoding(issuer)) + QLatin1Char(':')
        + QString::fromLatin1(QUrl::toPercentEncoding(account));
    return QStringLiteral("otpauth://totp/") + label + QStringLiteral("?secret=") + base32(secret)
        + QStringLiteral("&issuer=") + QString::fromLatin1(QUrl::toPercentEncoding(issuer))
        + QStringLiteral("&algorithm=SHA1&digits=6&period=30");
}

}  // namespace quorvane::crypto
