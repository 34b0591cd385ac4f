#pragma once
// The stored form of a personal remote state document in parts: the names its rows and members
// go by, shared by the load and the save. Any thread.

#include <QCryptographicHash>
#include <QString>

namespace quorvane::remote_parts {

// The document row's member that lists the part rows, and the maps the part rows hold.
inline const QString kParts = QStringLiteral("parts");
inline const QString kRows = QStringLiteral("rows");
inline const QString kVersion = QStringLiteral("version");
inline const QString kItemCount = QStringLiteral("itemCount");
inline const QString kHasObserved = QStringLiteral("hasObserved");

// The key of a part row of the document stored under `storageKey`.
inline QString rowKey(const QString& storageKey, const QString& bucket)
{
    return QStringLiteral("part/") + storageKey + QLatin1Char('/') + bucket;
}

inline QString rowPrefix(const QString& storageKey)
{
    return QStringLiteral("part/") + storageKey + QLatin1Char('/');
}

// Lower-case hex SHA-256 of a row's payload text: the document row names each part row by it.
inline QString payloadDigest(const QString& payload)
{
    return QString::fromLatin1(QCryptographicHash::hash(payload.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace quorvane::remote_parts
