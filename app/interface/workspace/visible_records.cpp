#include "app/interface/workspace/visible_records.h"

#include <QDateTime>

#include <algorithm>

#include "app/core/templates.h"

namespace quorvane {

namespace {

// The rights a record holds, with its group's rights folded in. A group whose parent chain loops
// lends nothing: the list must still draw, and such a group is never shown in the side bar either.
bool canRead(const VaultRecord& record, const QList<VaultGroup>& groups)
{
    try {
        return effectiveRecord(record, groups).contains(right::read);
    } catch (const std::exception&) {
        PermissionSet own = record.permissions;
        return own.contains(right::read) || own.contains(right::owner);
    }
}

}  // namespace

QList<VaultRecord> visibleRecords(const QList<VaultRecord>& records, const QList<VaultGroup>& groups,
                                  const RecordFilter& filter)
{
    if (!filter.browsable)
        return {};
    const bool favorites = filter.listFilter == QLatin1String("favorites");
    const bool weak = filter.listFilter == QLatin1String("weak");
    const bool recent = filter.listFilter == QLatin1String("recent");
    const QString needle = filter.search.toLower();

    // Sort keys are computed once per kept record, not once per comparison.
    struct Kept {
        qsizetype index;
        QString title;
        qint64 updated;
    };
    std::vector<Kept> kept;
    for (qsizetype i = 0; i < records.size(); ++i) {
        const VaultRecord& record = records.at(i);
        if (record.server != filter.workspace)
            continue;
        if (filter.groupId && record.group != filter.groupId)
            continue;
        if (!canRead(record, groups))
            continue;
        if (favorites && !record.favorite)
            continue;
        if (weak && !record.hasShortPassword())
            continue;
        if (!filter.typeFilter.isEmpty() && record.recordType != filter.typeFilter)
            continue;
        if (!needle.isEmpty() && !record.searchText().toLower().contains(needle))
            continue;
        kept.push_back({i, recent ? QString() : record.title.toLower(),
                        recent ? record.updated.toMicrosSinceEpoch() : 0});
    }
    if (recent)
        std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.updated > b.updated; });
    else
        std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
            // QString's operator< compares UTF-16 code units, without locale collation.
            return a.title < b.title;
        });

    QList<VaultRecord> visible;
    visible.reserve(qsizetype(kept.size()));
    for (const Kept& entry : kept)
        visible.append(records.at(entry.index));
    return visible;
}

QStringList recordTypeChoices(const QList<VaultRecord>& records, const QString& workspace, const QString& typeFilter)
{
    QStringList choices;
    auto add = [&](const QString& type) {
        if (!choices.contains(type))
            choices.append(type);
    };
    for (const RecordTemplate& recordTemplate : recordTemplates())
        add(recordTemplate.typeId);
    add(legacyRecordType);
    if (!typeFilter.isEmpty())
        add(typeFilter);
    for (const VaultRecord& record : records)
        if (record.server == workspace)
            add(record.recordType);
    return choices;
}

QString recordListTitle(const VaultGroup* group, const QString& listFilter)
{
    if (group)
        return group->name;
    if (listFilter == QLatin1String("favorites"))
        return QStringLiteral("Favorites");
    if (listFilter == QLatin1String("recent"))
        return QStringLiteral("Recently changed");
    if (listFilter == QLatin1String("weak"))
        return QStringLiteral("Short passwords");
    return QStringLiteral("All records");
}

QString workspaceDate(const Timestamp& time)
{
    // The time's own wall clock gives its calendar fields: a local time keeps its local date.
    const qint64 micros = time.wallMicros();
    const qint64 millis = micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
    const QDate date = QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC).date();
    return QString::number(date.year()) + QLatin1Char('-') + QStringLiteral("%1").arg(date.month(), 2, 10, QLatin1Char('0')) +
           QLatin1Char('-') + QStringLiteral("%1").arg(date.day(), 2, 10, QLatin1Char('0'));
}

}  // namespace quorvane
