#include "app/sync/personal_sync.h"

#include "app/core/secure_wipe.h"

#include <QCryptographicHash>

#include "app/core/vault_store.h"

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

QCoro::Task<> PersonalSync::sync()
{
    ++m_passesStarted;
    if (m_serverOrigin || m_syncing || !m_store.unlocked() || m_store.sampleMode() ||
        m_store.personalHosting.mode == QLatin1String("local"))
        co_return;
    // Without a session there is nothing to pull or upload; the pass ends at its sign-in check.
    if (!m_connected) {
        m_status = QStringLiteral("Sign in required");
        m_store.refresh();
    }
}

void PersonalSync::locked()
{
    ++m_generation;
    m_origin.reset();
    m_syncing = false;
    m_connected = false;
    m_conflicts = JsonObject();
    m_status = QStringLiteral("Locked");
}


QString PersonalSync::fingerprint(const JsonObject& value)
{
    // The texts are a whole record, secrets included: zero-filled once hashed.
    QString text = jsonEncode(canonical(value));
    QByteArray bytes = text.toUtf8();
    wipe(text);
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    wipe(bytes);
    return digest;
}

}  // namespace quorvane
