#pragma once
// The typed record the list benchmarks fill their vaults with: record `i` of a large vault in
// `workspace`, with a title, a username, a password, a website and one custom field, every 17th a
// favourite. Callers set group and permissions.

#include "app/core/domain.h"

#include <QStringList>

namespace quorvane::bench {

inline VaultRecord benchRecord(int i, const QString& id, const QString& workspace)
{
    static const QStringList types{QStringLiteral("website"), QStringLiteral("database"), QStringLiteral("server"),
                                   QStringLiteral("api_credential"), QStringLiteral("secure_note")};
    static const QStringList words{QStringLiteral("billing"), QStringLiteral("console"),
                                   QStringLiteral("staging"), QStringLiteral("replica"),
                                   QStringLiteral("gateway"), QStringLiteral("mailer")};
    VaultRecord record(id, QStringLiteral("%1 %2 · %3").arg(words.at(i % words.size()), QString::number(i),
                                                           words.at((i / 7) % words.size())));
    record.server = workspace;
    record.applyTemplate(types.at(i % types.size()));
    for (CustomField& field : record.fields) {
        if (field.role == QStringLiteral("username"))
            field.value = QStringLiteral("user%1@mail.example.org").arg(i);
        else if (field.type == fieldType::password)
            field.value = QStringLiteral("Pw-%1-correct-horse").arg(i);
        else if (field.role == QStringLiteral("website.urls"))
            field.value = QStringLiteral("https://host%1.example.org").arg(i % 300);
    }
    record.fields.append(CustomField(newId(), QStringLiteral("Environment"), fieldType::text,
                                     i % 2 ? QStringLiteral("Production") : QStringLiteral("Staging")));
    record.favorite = i % 17 == 0;
    return record;
}

}  // namespace quorvane::bench
