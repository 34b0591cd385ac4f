#include "app/sync/personal_sync.h"

#include <QCryptographicHash>

#include <algorithm>

namespace quorvane {

namespace {

JsonValue canonical(const JsonValue& value)
{
    if (value.isList()) {
        JsonArray list;
        for (const JsonValue& element : value.toList())
            list.append(canonical(element));
        return list;
    }
    if (!value.isObject())
        return value;
    QList<QString> keys = value.toObject().keys();
    std::sort(keys.begin(), keys.end());
    JsonObject sorted;
    for (const QString& key : keys)
        sorted.insert(key, canonical(value.toObject().value(key)));
    return sorted;
}

}  // namespace

PersonalSync::PersonalSync(VaultStore& store, std::optional<QString> serverOrigin)
    : m_store(store), m_serverOrigin(std::move(serverOrigin))
{
}

void PersonalSync::locked()
{
    ++m_generation;
    m_origin.reset();
    m_syncing = false;
    m_connected = false;
    m_status = QStringLiteral("Locked");
}

QCoro::Task<> PersonalSync::sync()
{
    ++m_passesStarted;
    if (!m_connected || m_syncing)
        co_return;
}

QString PersonalSync::fingerprint(const JsonObject& value)
{
    const QByteArray text = jsonEncode(canonical(value)).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

}  // namespace quorvane
