#include "base/fingerprint.h"

#include <QCryptographicHash>

#include <algorithm>

namespace quorvane {

JsonValue canonicalJson(const JsonValue& value)
{
    if (value.isList()) {
        JsonArray list;
        for (const JsonValue& element : value.toList())
            list.append(canonicalJson(element));
        return list;
    }
    if (!value.isObject())
        return value;
    QList<QString> keys = value.toObject().keys();
    std::sort(keys.begin(), keys.end());
    JsonObject sorted;
    for (const QString& key : keys)
        sorted.insert(key, canonicalJson(value.toObject().value(key)));
    return sorted;
}

QString jsonFingerprint(const JsonObject& value)
{
    const QByteArray text = jsonEncode(canonicalJson(value)).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

}  // namespace quorvane
