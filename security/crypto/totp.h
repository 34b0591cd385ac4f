#pragma once
// Time-based one-time passwords (RFC 6238 over HMAC-SHA1, six digits, 30-second steps), as the
// server checks the codes that people type at sign-in. Stateless; any thread.

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorvane::crypto {

constexpr qint64 kTotpStepSeconds = 30;
constexpr int kTotpDigits = 6;

// The step that contains `unixTime` (floor division, also for times before 1970).
qint64 totpStep(qint64 unixTime);
// The six-digit code of one step (RFC 4226 dynamic truncation).
QString totpCodeAtStep(const QByteArray& secret, qint64 step);
QString totpCode(const QByteArray& secret, qint64 unixTime);

// The step within `window` steps of the one containing `now` whose code equals `code`, checked
// in constant time per step; nullopt when none matches or `code` is not six digits. The caller
// refuses a step at or below the last one it accepted.
std::optional<qint64> matchTotp(const QByteArray& secret, const QString& code, qint64 now, int window = 1);

// A new 20-byte secret and the "otpauth://totp/..." address that authenticator apps read.
QByteArray generateTotpSecret();
QString totpUri(const QString& issuer, const QString& account, const QByteArray& secret);

}  // namespace quorvane::crypto
