#pragma once
// The test server's view of the signed formats: every signature, certificate, assertion, profile
// and authenticator check goes through the shared crypto library, so the server verifies exactly
// what the security library signs. Failures come back as nullopt; the callers choose the refusal.
// Stateless; any thread.

#include "base/strict_json.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace zrtest::crypto {

QByteArray sha256(const QByteArray& bytes);
QString base64Url(const QByteArray& bytes);
QString proofHash(const QString& text);
// `bytes` random bytes as unpadded base64url.
QString randomToken(int bytes);

// The claims of a compact token without any check of its signature, for matching and logging;
// nullopt unless it has three parts and a strict JSON object payload.
std::optional<quorvane::JsonObject> unverifiedPayload(const QString& token);

struct Certificate {
    QString identityId;
    QString deviceId;
    QString origin;
    QString organizationId;
    QString rootKey;
    QByteArray deviceKey;
    qint64 issuedAt = 0;
    qint64 expiresAt = 0;
};

bool isIdentityId(const QString& text);
// Whether `identityId` is the hash of the canonical root key text `rootKey`.
bool rootKeyBelongsTo(const QString& rootKey, const QString& identityId);

// A certificate issued by the root key it carries (self-certifying: its identity is the hash of
// that key) for `origin`. With a non-empty `rootKey`, the carried key must also be that one.
std::optional<Certificate> verifyCertificate(const QString& certificate, const QString& origin,
                                             const QString& rootKey = {});

struct Assertion {
    QString nonce;
    qint64 issuedAt = 0;
    qint64 expiresAt = 0;
};
std::optional<Assertion> verifyAssertion(const QString& assertion, const QString& certificate,
                                         const QString& rootKey, const QString& origin,
                                         const QString& purpose);

// A statement signed by the device of `certificate`; times are not judged here.
std::optional<quorvane::JsonObject> verifyStatement(const QString& token, const QString& certificate,
                                                    const QString& rootKey, const QString& origin);

struct Profile {
    qint64 version = 0;
    QString sharingKey;
};
std::optional<Profile> verifyProfile(const QString& statement, const QString& rootKey,
                                     const QString& identityId, const QString& origin);

// A new authenticator secret (base32) and the address an authenticator app reads.
QString newTotpSecret();
QString totpUri(const QString& account, const QString& secret);
QString totpCode(const QString& secret, qint64 unixTime);
// The step whose code `code` is, within one step of `now`.
std::optional<qint64> matchTotp(const QString& secret, const QString& code, qint64 now);

}  // namespace zrtest::crypto
