/*
 * Hashes the decoded identity bytes into an ID; the separate form check looks only at length and
 * characters.
 */
#include "app/core/identity_id.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace quorvane {

std::optional<QString> identityIdOf(const QString& publicIdentity)
{
    if (publicIdentity.isEmpty())
        return std::nullopt;
    // Without the abort flag Qt skips invalid characters, so a malformed text would still get an
    // ID.
    const auto decoded = QByteArray::fromBase64Encoding(publicIdentity.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QByteArray digest = QCryptographicHash::hash(*decoded, QCryptographicHash::Sha256);
    // 32 digest bytes are 256 bits: 43 characters of six bits, plus one "=" dropped here.
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool isBase64Url43(QStringView text)
{
    if (text.size() != 43)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Explicit ASCII ranges, since QChar::isLetterOrNumber would also accept "é".
        const bool alphabet = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'-'
            || u == u'_';
        if (!alphabet)
            return false;
    }
    return true;
}

}  // namespace quorvane
