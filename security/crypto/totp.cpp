#include "security/crypto/totp.h"

#include "security/crypto/sodium_init.h"
#include "security/crypto/text_forms.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <QUrl>

namespace quorvane::crypto {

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
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    HMAC(EVP_sha1(), secret.constData(), static_cast<int>(secret.size()), counter, sizeof counter, mac, &macLength);
    const int offset = mac[macLength - 1] & 0x0f;
    const quint32 binary = (quint32(mac[offset] & 0x7f) << 24) | (quint32(mac[offset + 1]) << 16)
        | (quint32(mac[offset + 2]) << 8) | quint32(mac[offset + 3]);
    OPENSSL_cleanse(mac, sizeof mac);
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
        if (CRYPTO_memcmp(expected.constData(), typed.constData(), kTotpDigits) == 0 && !matched)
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
