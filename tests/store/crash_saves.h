#pragma once
// The saves that the crash-test child makes, shared with the test that checks what survived: one
// change per save to the records of a vault that starts with the one record "Base".

#include "app/core/domain.h"

#include <QList>
#include <QStringList>

namespace quorvane::test {

inline constexpr int kCrashSaves = 3;

// Applies the change of save `save` (1 to kCrashSaves) to the local records.
inline void applyCrashSave(QList<VaultRecord>& records, int save)
{
    auto find = [&records](const char* id) -> VaultRecord& {
        for (VaultRecord& record : records)
            if (record.id == QLatin1String(id))
                return record;
        return records.first();
    };
    switch (save) {
    case 1:  // an edit and an addition
        find("base").title = QStringLiteral("Base, edited");
        records.append(VaultRecord(QStringLiteral("c1"), QStringLiteral("First")));
        break;
    case 2:  // an addition and a deletion
        records.append(VaultRecord(QStringLiteral("c2"), QStringLiteral("Second")));
        records.removeIf([](const VaultRecord& record) { return record.id == QLatin1String("c1"); });
        break;
    default:  // an edit and an addition
        find("c2").title = QStringLiteral("Second, edited");
        records.append(VaultRecord(QStringLiteral("c3"), QStringLiteral("Third")));
        break;
    }
}

// The sorted titles of the vault after the first `saves` saves.
inline QStringList crashTitlesAfter(int saves)
{
    QList<VaultRecord> records{VaultRecord(QStringLiteral("base"), QStringLiteral("Base"))};
    for (int save = 1; save <= saves; ++save)
        applyCrashSave(records, save);
    QStringList titles;
    for (const VaultRecord& record : records)
        titles.append(record.title);
    titles.sort();
    return titles;
}

}  // namespace quorvane::test
