#include "app/interface/workspace/visible_records.h"

#include <QDateTime>
#include <QHash>

#include <algorithm>
#include <array>
#include <deque>
#include <string_view>

#include "app/core/templates.h"

namespace quorvane {

namespace {

std::u16string_view view(const QString& text)
{
    return {reinterpret_cast<const char16_t*>(text.constData()), size_t(text.size())};
}

// Equal texts, compared inline: these comparisons run several times per record and keystroke.
inline bool sameText(const QString& a, const QString& b)
{
    return a.size() == b.size() && (a.constData() == b.constData() || view(a) == view(b));
}

// Whether the user may read a record: its own rights with its group's rights folded in. Its own
// "read" or "owner" settles it; otherwise only the group can lend "read", so the answer is worked
// out once per group and call (every record tested here lies in the one filtered workspace). A
// group whose parent chain loops lends nothing: the list must still draw, and such a group is
// never shown in the side bar either.
class ReadRights {
public:
    explicit ReadRights(const QList<VaultGroup>& groups) : m_groups(groups) {}

    bool canRead(const VaultRecord& record)
    {
        for (const QString& value : record.permissions)
            if (sameText(value, right::read) || sameText(value, right::owner))
                return true;
        if (!record.group)
            return false;
        const auto known = m_byGroup.constFind(*record.group);
        if (known != m_byGroup.constEnd())
            return *known;
        VaultRecord probe{QString(), QString()};
        probe.server = record.server;
        probe.group = record.group;
        probe.permissions = {};
        bool readable = false;
        try {
            readable = effectiveRecord(probe, m_groups).contains(right::read);
        } catch (const std::exception&) {
            readable = false;
        }
        m_byGroup.insert(*record.group, readable);
        return readable;
    }

private:
    const QList<VaultGroup>& m_groups;
    QHash<QString, bool> m_byGroup;
};

// The instant of an update time in microseconds. Placing a local time through the system time
// zone is slow, so the zone's offset is looked up once per wall-clock hour and call.
class Instants {
public:
    qint64 of(const Timestamp& time)
    {
        if (time.isUtc())
            return time.wallMicros();
        constexpr qint64 kHour = 3'600'000'000;
        const qint64 wall = time.wallMicros();
        const qint64 hour = wall >= 0 ? wall / kHour : -((-wall + kHour - 1) / kHour);
        auto offset = m_offsets.constFind(hour);
        if (offset == m_offsets.constEnd())
            offset = m_offsets.insert(hour, Timestamp::fromLocalWallMicros(hour * kHour).toMicrosSinceEpoch() - hour * kHour);
        return wall + *offset;
    }

private:
    QHash<qint64, qint64> m_offsets;
};

// Whether a character lowers by the 26-letter table alone: ASCII and the Latin-1 signs without case.
inline bool simpleCase(char16_t c)
{
    return c < 0x80 || (c < 0xC0 && c != 0xAA && c != 0xB5 && c != 0xBA) || c == 0xD7 || c == 0xF7;
}

inline char16_t lowerSimple(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

// QString::toLower, taking the 26-letter table when every character allows it.
QString lowered(const QString& text)
{
    for (const char16_t c : view(text))
        if (!simpleCase(c))
            return text.toLower();
    QString lower = text;
    QChar* data = lower.data();
    for (qsizetype i = 0; i < lower.size(); ++i)
        data[i] = QChar(lowerSimple(data[i].unicode()));
    return lower;
}

// Where a title sorts: its first 12 units in lower case, four to a word with the first unit in the
// highest bits, so that comparing the words compares those units in code-unit order (a shorter
// title is padded with zeros). Two titles whose words are equal and that both fit in them
// (`whole`) are ordered by length; any other tie is settled by the whole lower-case titles.
struct TitleKey {
    static constexpr qsizetype kUnits = 12;
    std::array<quint64, 3> words{};
    qsizetype length = 0;  // of the lower-case title, when whole
    bool whole = false;
};

TitleKey packedTitleKey(std::u16string_view lower)
{
    TitleKey key;
    const size_t count = std::min(lower.size(), size_t(TitleKey::kUnits));
    for (size_t i = 0; i < count; ++i)
        key.words[i / 4] |= quint64(lower[i]) << (48 - 16 * (i % 4));
    key.whole = lower.size() <= size_t(TitleKey::kUnits);
    key.length = qsizetype(lower.size());
    return key;
}

TitleKey titleKey(const QString& title)
{
    const std::u16string_view units = view(title);
    // Lowering character by character is only the same as lowering the text as a whole for
    // simple-case characters (toLower may change a text's length or look at the next character).
    for (const char16_t c : units)
        if (!simpleCase(c))
            return packedTitleKey(view(lowered(title)));
    TitleKey key;
    const size_t count = std::min(units.size(), size_t(TitleKey::kUnits));
    for (size_t i = 0; i < count; ++i)
        key.words[i / 4] |= quint64(lowerSimple(units[i])) << (48 - 16 * (i % 4));
    key.whole = units.size() <= size_t(TitleKey::kUnits);
    key.length = qsizetype(units.size());
    return key;
}

// Search over a record's search text (VaultRecord::searchText: title, username, website lines,
// the type's display name and the name and value of every field that is not concealed, joined by
// single spaces) in lower case, without building that text where it can be avoided: a needle
// without a blank can only match inside one of the joined parts.
class RecordSearch {
public:
    // `needle` is the search already in lower case, not empty.
    explicit RecordSearch(QString needle) : m_needle(std::move(needle))
    {
        m_perPart = !m_needle.contains(QLatin1Char(' '));
        for (const char16_t c : view(m_needle))
            m_simpleNeedle = m_simpleNeedle && simpleCase(c);
    }

    bool matches(const VaultRecord& record)
    {
        if (!m_perPart) {
            const QString& type = typeName(record.recordType);
            QString text;
            text.reserve(192);
            text += record.title;
            text += QLatin1Char(' ');
            text += record.username;
            text += QLatin1Char(' ');
            text += record.urls;
            text += QLatin1Char(' ');
            text += type;
            for (const CustomField& field : record.fields) {
                if (!shownType(field.type))
                    continue;
                text += QLatin1Char(' ');
                text += field.name;
                text += QLatin1Char(' ');
                text += field.value;
            }
            return std::move(text).toLower().contains(m_needle);
        }
        if (partContains(record.title) || partContains(record.username) || partContains(record.urls) ||
            partContains(typeName(record.recordType)))
            return true;
        for (const CustomField& field : record.fields)
            if (shownType(field.type) && (partContains(field.name) || partContains(field.value)))
                return true;
        return false;
    }

private:
    // The six field types whose values are not concealed (every unknown type is concealed).
    static bool shownType(const QString& type)
    {
        const std::u16string_view t = view(type);
        return t == u"Text" || t == u"Multiline" || t == u"URL" || t == u"Number" || t == u"Boolean" || t == u"Date";
    }

    // Whether the part in lower case contains the needle. Simple-case characters are lowered on
    // the fly in one pass; a part that holds any other character goes through QString::toLower
    // unless a match among its simple characters already settled it (lowering them is the same
    // either way).
    bool partContains(const QString& part) const
    {
        const std::u16string_view hay = view(part);
        const std::u16string_view needle = view(m_needle);
        if (!m_simpleNeedle)
            return lowered(part).contains(m_needle);
        if (hay.size() < needle.size())
            return false;
        const char16_t first = needle.front();
        const size_t last = hay.size() - needle.size();
        bool simple = true;
        for (size_t at = 0; at < hay.size(); ++at) {
            const char16_t c = hay[at];
            if (!simpleCase(c)) {
                simple = false;
                continue;
            }
            if (at > last || lowerSimple(c) != first)
                continue;
            size_t i = 1;
            while (i < needle.size() && lowerSimple(hay[at + i]) == needle[i])
                ++i;
            if (i == needle.size())
                return true;
        }
        return !simple && lowered(part).contains(m_needle);
    }

    // The display name of a type id. A vault has a handful of types: a short list searched in
    // place is cheaper than hashing the id of every record.
    const QString& typeName(const QString& type)
    {
        for (const auto& [id, name] : m_names)
            if (sameText(id, type))
                return name;
        m_names.emplace_back(type, recordTypeName(type));
        return m_names.back().second;
    }

    QString m_needle;
    bool m_perPart = true;
    bool m_simpleNeedle = true;
    std::deque<std::pair<QString, QString>> m_names;  // stable references while it grows
};

}  // namespace

VisibleRecords::VisibleRecords(QList<VaultRecord> records) : m_all(std::move(records))
{
    m_positions.reserve(m_all.size());
    for (qsizetype i = 0; i < m_all.size(); ++i)
        m_positions.append(i);
}

void VisibleRecords::release()
{
    if (m_all.isDetached())
        for (VaultRecord& record : m_all)
            wipe(record);
    m_all.clear();
    m_positions.clear();
}

VisibleRecords visibleRecords(const QList<VaultRecord>& records, const QList<VaultGroup>& groups,
                              const RecordFilter& filter)
{
    if (!filter.browsable)
        return {};
    const bool favorites = filter.listFilter == QLatin1String("favorites");
    const bool weak = filter.listFilter == QLatin1String("weak");
    const bool recent = filter.listFilter == QLatin1String("recent");
    const QString needle = filter.search.toLower();

    // Sort keys are computed once per kept record, not once per comparison: the first units of
    // the lower-case title as three words, and the whole lower-case title only for the records
    // whose words tie.
    struct Kept {
        qsizetype index;
        TitleKey key;
        qint64 updated;
        mutable QString lower;  // made on the first tie
    };
    std::vector<Kept> kept;
    ReadRights rights(groups);
    Instants instants;
    std::optional<RecordSearch> search;
    if (!needle.isEmpty())
        search.emplace(needle);
    for (qsizetype i = 0; i < records.size(); ++i) {
        const VaultRecord& record = records.at(i);
        if (record.server != filter.workspace)
            continue;
        if (filter.groupId && record.group != filter.groupId)
            continue;
        if (!rights.canRead(record))
            continue;
        if (favorites && !record.favorite)
            continue;
        if (weak && !record.hasShortPassword())
            continue;
        if (!filter.typeFilter.isEmpty() && record.recordType != filter.typeFilter)
            continue;
        if (search && !search->matches(record))
            continue;
        kept.push_back({i, recent ? TitleKey() : titleKey(record.title), recent ? instants.of(record.updated) : 0, {}});
    }
    if (recent) {
        std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.updated > b.updated; });
    } else {
        const auto lower = [&records](const Kept& entry) -> const QString& {
            if (entry.lower.isNull())
                entry.lower = lowered(records.at(entry.index).title);
            return entry.lower;
        };
        std::sort(kept.begin(), kept.end(), [&lower](const Kept& a, const Kept& b) {
            // Plain UTF-16 code-unit order, without locale collation.
            if (a.key.words != b.key.words)
                return a.key.words < b.key.words;
            if (a.key.whole && b.key.whole)
                return a.key.length < b.key.length;
            return view(lower(a)) < view(lower(b));
        });
    }

    QList<qsizetype> positions;
    positions.reserve(qsizetype(kept.size()));
    for (const Kept& entry : kept)
        positions.append(entry.index);
    return VisibleRecords(records, std::move(positions));
}

QStringList recordTypeChoices(const QList<VaultRecord>& records, const QString& workspace, const QString& typeFilter)
{
    // Runs over every record at each rebuild; a vault has few types, so the short list is searched
    // in place rather than hashing every record's type.
    QStringList choices;
    auto add = [&](const QString& type) {
        for (const QString& known : std::as_const(choices))
            if (sameText(known, type))
                return;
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
