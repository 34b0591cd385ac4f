// The signed formats, checked with the shared crypto library. Its refusals are exceptions; here
// they become nullopt so that each endpoint answers with its own error code.

#include "tests/server/server_crypto.h"

#include "base/errors.h"
#include "security/crypto/assertions.h"
#include "security/crypto/certificates.h"
#include "security/crypto/directory.h"
#include "security/crypto/keys.h"
#include "security/crypto/statements.h"
#include "security/crypto/text_forms.h"
#include "security/crypto/tokens.h"
#include "security/crypto/totp.h"

#include <QHash>

#include <mutex>

namespace zrtest::crypto {

namespace core = quorvane::crypto;

namespace {

Certificate fromCore(const core::DeviceCertificate& certificate)
{
    return Certificate{certificate.identityId, certificate.deviceId, certificate.origin, certificate.organizationId,
                       certificate.rootKey, certificate.deviceKey, certificate.issuedAt, certificate.expiresAt};
}

// Certificates verified before, by the exact texts they were verified with: every signed request
// presents its device's certificate (a write checks it twice), and the verdict depends on those
// texts alone. Only acceptances are kept, and only so many.
struct VerifiedCertificates {
    std::mutex mutex;
    QHash<QString, core::DeviceCertificate> byTexts;
};

VerifiedCertificates& verifiedCertificates()
{
    static VerifiedCertificates kept;
    return kept;
}

constexpr qsizetype kKeptCertificates = 4096;

std::optional<core::DeviceCertificate> verifyCoreCertificate(const QString& certificate, const QString& origin,
                                                             const QString& rootKey);

// The certificate verified under `rootKey`, or under the root key it carries when none is given.
std::optional<core::DeviceCertificate> coreCertificate(const QString& certificate, const QString& origin,
                                                       const QString& rootKey)
{
    // The lengths keep the three texts apart, whatever they hold.
    const QString texts = QString::number(certificate.size()) + QLatin1Char(':') + certificate
        + QString::number(origin.size()) + QLatin1Char(':') + origin + rootKey;
    VerifiedCertificates& kept = verifiedCertificates();
    {
        const std::lock_guard lock(kept.mutex);
        const auto known = kept.byTexts.constFind(texts);
        if (known != kept.byTexts.cend())
            return *known;
    }
    std::optional<core::DeviceCertificate> verified = verifyCoreCertificate(certificate, origin, rootKey);
    if (verified) {
        const std::lock_guard lock(kept.mutex);
        if (kept.byTexts.size() >= kKeptCertificates)
            kept.byTexts.clear();
        kept.byTexts.insert(texts, *verified);
    }
    return verified;
}

std::optional<core::DeviceCertificate> verifyCoreCertificate(const QString& certificate, const QString& origin,
                                                             const QString& rootKey)
{
    try {
        const QString carried = rootKey.isEmpty() ? core::readCertificate(certificate).rootKey : rootKey;
        const std::optional<core::PublicIdentity> identity = core::PublicIdentity::parse(carried);
        if (!identity)
            return std::nullopt;
        return core::verifyCertificate(certificate, *identity, origin);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<QByteArray> secretBytes(const QString& secret)
{
    return core::decodeBase32(secret);
}

}  // namespace

bool isIdentityId(const QString& text)
{
    return core::isIdentityId(text);
}

bool rootKeyBelongsTo(const QString& rootKey, const QString& identityId)
{
    const std::optional<core::PublicIdentity> identity = core::PublicIdentity::parse(rootKey);
    return identity && identity->identityId == identityId;
}

std::optional<Certificate> verifyCertificate(const QString& certificate, const QString& origin, const QString& rootKey)
{
    const auto verified = coreCertificate(certificate, origin, rootKey);
    if (!verified)
        return std::nullopt;
    return fromCore(*verified);
}

std::optional<Assertion> verifyAssertion(const QString& assertion, const QString& certificate, const QString& rootKey,
                                         const QString& origin, const QString& purpose)
{
    const auto device = coreCertificate(certificate, origin, rootKey);
    if (!device)
        return std::nullopt;
    try {
        const core::AssertionClaims claims = core::verifyAssertion(assertion, *device, origin, purpose);
        return Assertion{claims.nonce, claims.issuedAt, claims.expiresAt};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<quorvane::JsonObject> verifyStatement(const QString& token, const QString& certificate,
                                                    const QString& rootKey, const QString& origin)
{
    const auto device = coreCertificate(certificate, origin, rootKey);
    if (!device)
        return std::nullopt;
    try {
        // The workspace rules belong to the endpoints; only an organization device's own scope is
        // the library's to enforce.
        const auto claims = unverifiedPayload(token);
        const quorvane::JsonValue scope = claims ? claims->value(QStringLiteral("data"))[QStringLiteral("scopeId")] : quorvane::JsonValue();
        const QString scopeId = scope.isText() ? scope.toText() : device->organizationId;
        return core::verifyStatement(token, *device, origin, scopeId);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Profile> verifyProfile(const QString& statement, const QString& rootKey, const QString& identityId,
                                     const QString& origin)
{
    const std::optional<core::PublicIdentity> identity = core::PublicIdentity::parse(rootKey);
    if (!identity || identity->identityId != identityId)
        return std::nullopt;
    try {
        const core::ProfileClaims claims = core::verifyProfile(statement, *identity, origin, core::kSharingProfileVersion);
        return Profile{claims.version, claims.sharingKey};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString newTotpSecret()
{
    return core::base32(core::generateTotpSecret());
}

QString totpUri(const QString& account, const QString& secret)
{
    return core::totpUri(QStringLiteral("Velmaris"), account, secretBytes(secret).value_or(QByteArray()));
}

QString totpCode(const QString& secret, qint64 unixTime)
{
    const auto bytes = secretBytes(secret);
    return bytes ? core::totpCode(*bytes, unixTime) : QString();
}

std::optional<qint64> matchTotp(const QString& secret, const QString& code, qint64 now)
{
    const auto bytes = secretBytes(secret);
    if (!bytes)
        return std::nullopt;
    return core::matchTotp(*bytes, code, now);
}

}  // namespace zrtest::crypto
