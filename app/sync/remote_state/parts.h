#pragma once
// The stored form of a personal remote state document in parts: the names its rows and members
// go by, shared by the load and the save. Any thread.

#include "app/core/local_database.h"
#include "base/sha256.h"

#include <QString>
#include <QStringList>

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
    // Every part row a save seals is digested here on the interface thread: through libsodium,
    // which takes about half the time of Qt's own SHA-256 (the same digest).
    return QString::fromLatin1(sha256(payload.toUtf8()).toHex());
}

// The key and payload of every row whose key starts with `prefix`, in the order the rows were
// written (a scan of the table's order: replays apply them in it). The key range [prefix, prefix
// with its last character one higher) holds exactly those keys, so the search walks the key index
// instead of reading every row of the table; the prefix test stays as the filter.
inline QList<QStringList> rowsUnder(LocalDatabase& db, const QString& prefix)
{
    const QChar last = prefix.isEmpty() ? QChar() : prefix.back();
    if (prefix.isEmpty() || last.isSurrogate() || last.unicode() == 0xffff)
        return db.query("SELECT origin, payload FROM remote_states WHERE substr(origin, 1, length(?1)) = ?1", {prefix});
    QString end = prefix;
    end.back() = QChar(static_cast<char16_t>(last.unicode() + 1));
    return db.query("SELECT origin, payload FROM remote_states WHERE origin >= ?1 AND origin < ?2 "
                    "AND substr(origin, 1, length(?1)) = ?1 ORDER BY rowid",
                    {prefix, end});
}

}  // namespace quorvane::remote_parts
