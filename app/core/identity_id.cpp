#include "app/core/identity_id.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace quorvane {

std::optional<QString> identityIdOf(const QString& publicIdentity)
{
    if (publicIdentity.isEmpty())
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(publicIdentity.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QByteArray digest = QCryptographicHash::hash(*decoded, QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace quorvane
