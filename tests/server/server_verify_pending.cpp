// Stand-in until the shared crypto library is merged: nothing signed verifies.
#include "tests/server/server_crypto.h"

#include <QRegularExpression>

namespace zrtest::crypto {

bool isIdentityId(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
    return pattern.match(text).hasMatch();
}
bool rootKeyBelongsTo(const QString&, const QString&) { return false; }
std::optional<Certificate> verifyCertificate(const QString&, const QString&, const QString&) { return std::nullopt; }
std::optional<Assertion> verifyAssertion(const QString&, const QString&, const QString&, const QString&, const QString&) { return std::nullopt; }
std::optional<quorvane::JsonObject> verifyStatement(const QString&, const QString&, const QString&, const QString&) { return std::nullopt; }
std::optional<Profile> verifyProfile(const QString&, const QString&, const QString&, const QString&) { return std::nullopt; }
QString newTotpSecret() { return QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"); }
QString totpUri(const QString&, const QString&) { return {}; }
QString totpCode(const QString&, qint64) { return {}; }
std::optional<qint64> matchTotp(const QString&, const QString&, qint64) { return std::nullopt; }

}  // namespace zrtest::crypto
