#pragma once
// Which records of the current workspace the user sees and in which order, and the small texts
// the record list derives from the same state. Pure functions over plain values, no widgets:
// usable from any thread, and fast enough to run on every keystroke.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "app/core/domain.h"

namespace quorvane {

// The part of the home state that narrows the record list.
struct RecordFilter {
    QString workspace = QStringLiteral("local");
    std::optional<QString> groupId;
    QString listFilter;  // "", "favorites", "recent" or "weak"
    QString typeFilter;  // "" for all types
    QString search;      // used as typed, never trimmed
    // The workspace can be browsed: the sample vault, the local vault or an open organization vault.
    bool browsable = true;
};

// The records the list shows, in its order: records of the workspace (and of the selected group,
// not its subgroups) that the user may read, narrowed by the list filter, the type filter and the
// search text; newest change first for "recent", else by lower-case title in code-unit order.
// A new list at every call: never cache it.
QList<VaultRecord> visibleRecords(const QList<VaultRecord>& records, const QList<VaultGroup>& groups,
                                  const RecordFilter& filter);

// The type ids the type drop-down offers after "All types": the built-in templates in template
// order, "legacy", the current type filter, then the types of the workspace's records, each once.
QStringList recordTypeChoices(const QList<VaultRecord>& records, const QString& workspace, const QString& typeFilter);

// The record list's title: the selected group's name, else the list filter's title, else "All records".
QString recordListTitle(const VaultGroup* group, const QString& listFilter);

// The short date of a time from its own calendar fields: "2024-03-07".
QString workspaceDate(const Timestamp& time);

namespace Workspace {
// The short date form of the record detail and the sync page.
inline QString date(const Timestamp& time)
{
    return workspaceDate(time);
}
}  // namespace Workspace

}  // namespace quorvane
