/*
 * Turns the audit rows of the management report into a filterable list, a details tile and a CSV
 * export. One index per page state holds the searchable text, times and operation names, and is
 * rebuilt when the report carries a different row list. Each build of the page fetches that index,
 * filters it with the texts stored in the state, and hands the model a pointer to the index with
 * the surviving positions. The list widget outlives a redraw, so the model must be given fresh
 * positions each time the page is built. The export runs the same filter again when its button is
 * pressed.
 */
#include "app/interface/management/audit_section.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringMatcher>
#include <QTableView>
#include <QVBoxLayout>

#include "app/interface/design.h"
#include "app/interface/management/management_export.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/management_state.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/record_icons.h"
#include "app/organization/management/organization_management_api.h"

namespace quorvane {

namespace {

// Rows with this event name summarise observed activity: they get the grid icon and the extra
// lines in auditDetails.
const QString kCoverage = QStringLiteral("observation.coverage");

// The order of the keys is their precedence. A key that holds null is passed over, so {"actor":
// null, "actorId": "a1"} yields "a1".
JsonValue firstOf(const JsonObject& row, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        const JsonValue value = row.value(QLatin1String(key));
        if (!value.isNull())
            return value;
    }
    return {};
}

// Text comes back without JSON quotes, other values as their JSON encoding, and null as an empty
// string, so callers that want a placeholder must test for null first.
QString textOf(const JsonValue& value)
{
    if (value.isNull())
        return {};
    return value.isText() ? value.toText() : jsonEncode(value);
}

JsonValue eventTime(const JsonObject& row)
{
    return firstOf(row, {"time", "created", "timestamp"});
}

// A row that names nobody is credited to the server, so the Actor column is not left blank for a
// missing value.
QString actorOf(const JsonObject& row)
{
    const JsonValue actor = firstOf(row, {"actor", "actorId", "identityId"});
    return actor.isNull() ? QStringLiteral("Server") : textOf(actor);
}

QString targetOf(const JsonObject& row)
{
    return textOf(firstOf(row, {"target", "targetId", "resourceId"}));
}

// The placeholder is for display only. The index and the operation filter use auditEventName,
// where a nameless row stays empty, so "Server event" is not offered as an operation on its
// account.
QString shownName(const JsonObject& row)
{
    const QString name = auditEventName(row);
    return name.isEmpty() ? QStringLiteral("Server event") : name;
}

// A real number is cut towards zero, so 2.9 gives 2. Text, null and other kinds give the fallback,
// even when the text spells a number.
qint64 wholeOr(const JsonValue& value, qint64 fallback)
{
    if (value.isInteger())
        return value.toInteger();
    if (value.isReal())
        return qint64(value.toReal());
    return fallback;
}

// A date alone, or a date with a time of day and an optional offset; anything shorter (a
// half-typed date) is no bound yet.
const QRegularExpression kPlainDate(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})$"));
const QRegularExpression kDateTime(
    QStringLiteral("^\\d{4}-\\d{2}-\\d{2}[T ]\\d{2}:\\d{2}(:\\d{2}(\\.\\d{1,9})?)?(Z|[+-]\\d{2}(:?\\d{2})?)?$"));

// The pattern checks only the shape. 2024-02-30 matches it but is no calendar day, so it yields
// nothing.
std::optional<QDate> plainDate(const QString& text)
{
    const QRegularExpressionMatch match = kPlainDate.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate day(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    return day.isValid() ? std::optional<QDate>(day) : std::nullopt;
}

// Reads a date with a time of day as milliseconds since the epoch. An offset in the text wins;
// without one the clock time is taken in `zone`.
std::optional<qint64> givenInstant(const QString& text, const QTimeZone& zone)
{
    if (!kDateTime.match(text).hasMatch())
        return std::nullopt;
    QString iso = text;
    // The pattern guarantees ten characters of date, so index 10 is the separator. Writing T there
    // gives both accepted spellings the one ISO form.
    iso[10] = QLatin1Char('T');
    QDateTime parsed = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!parsed.isValid())
        return std::nullopt;
    // Local time here means the text had no offset. The same date and clock time are then rebuilt
    // in the caller's zone instead of being converted, so 10:00 stays 10:00.
    if (parsed.timeSpec() == Qt::LocalTime)
        parsed = QDateTime(parsed.date(), parsed.time(), zone);
    return parsed.isValid() ? std::optional<qint64>(parsed.toMSecsSinceEpoch()) : std::nullopt;
}

// Keeps the index of a console's audit rows for as long as the console state lives.
class AuditIndexHolder : public QObject {
public:
    // auditIndex finds the holder again by this object name, so the two strings must stay equal
    // and no other direct child of the state may use the name.
    explicit AuditIndexHolder(QObject* parent) : QObject(parent) { setObjectName(QStringLiteral("audit-index")); }
    AuditIndex index;
};

// The label has no parent yet; the caller must put it in a layout that belongs to a widget.
QLabel* selectableText(const QString& text)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTextStyle(label, TextStyle::Small);
    return label;
}

QString retentionCaption(const JsonObject& retention)
{
    const auto shown = [&](const char* key) {
        const JsonValue value = retention.value(QLatin1String(key));
        // An absent value is said as unknown rather than as a number the server never sent.
        return value.isNull() ? QStringLiteral("an unreported number of") : textOf(value);
    };
    return QStringLiteral("Observed activity is retained for up to ") + shown("days") + QStringLiteral(" days, with ") +
           shown("maxEventsPerActor") + QStringLiteral(" detailed events per actor and ") +
           shown("maxDetailedEventsPerScope") + QStringLiteral(" per organization. Each event includes at most ") +
           shown("maxResourceIdsPerEvent") + QStringLiteral(" resource IDs. Duplicate observations within ") +
           shown("duplicateWindowSeconds") + QStringLiteral(" seconds are combined. Administrative audit records are separate.");
}

}  // namespace

// The raw name that filtering, the operation list and the coverage test compare; it is empty when
// the row carries none of the three keys.
QString auditEventName(const JsonObject& row)
{
    return textOf(firstOf(row, {"action", "operation", "kind"}));
}

// Gives the inclusive lower bound. A plain date means the first instant of that day in `zone`, and
// text that is neither form gives no bound, so the list stays unrestricted while a date is being
// typed.
std::optional<qint64> auditFromBound(const QString& text, const QTimeZone& zone)
{
    if (const std::optional<QDate> day = plainDate(text))
        return day->startOfDay(zone).toMSecsSinceEpoch();
    return givenInstant(text, zone);
}

// Gives an exclusive upper bound, so that a "through" date takes in its whole day: 2024-03-05
// yields the start of 2024-03-06, and filter keeps rows strictly before it.
std::optional<qint64> auditThroughEnd(const QString& text, const QTimeZone& zone)
{
    // The next day's first instant, not a fixed 24 hours: a day the clocks change is 23 or 25
    // hours long.
    if (const std::optional<QDate> day = plainDate(text))
        return day->addDays(1).startOfDay(zone).toMSecsSinceEpoch();
    // A time of day given is the last instant wanted, not the start of a day to add.
    const std::optional<qint64> instant = givenInstant(text, zone);
    // One millisecond is added because the bound is exclusive: through 10:00:00.000 becomes
    // 10:00:00.001, and a row stamped exactly 10:00 is kept.
    return instant ? std::optional<qint64>(*instant + 1) : std::nullopt;
}

// --- AuditIndex -----------------------------------------------------------------------------------

AuditIndex::AuditIndex(JsonValue rows) : m_rows(std::move(rows))
{
    if (!m_rows.isList())
        return;
    // Read through a const reference: the non-const one would copy the list away from the
    // report's, and `covers` would then never match again.
    const JsonArray& list = std::as_const(m_rows).toList();
    m_entries.reserve(size_t(list.size()));
    // Tracks the names already taken, so m_operations lists each name once, in order of first
    // appearance.
    QSet<QString> seen;
    for (qsizetype position = 0; position < list.size(); ++position) {
        const JsonValue& element = list[position];
        // Elements that are not objects get no entry, so entry numbers and list positions can
        // differ: for [object, 5, object] the entries hold positions 0 and 2. Entry::position
        // keeps the way back.
        if (!element.isObject())
            continue;
        const JsonObject& row = element.toObject();
        // The start is noted before the row is appended and a NUL follows each row. Rows of 10 and
        // 20 characters therefore start at 0 and 11, and the text ends at 32.
        m_starts.push_back(m_text.size());
        m_text += jsonEncode(element);
        m_text += QChar(0);
        // The separate `timed` flag is needed because 0 is itself a valid instant, the epoch, and
        // cannot stand for an unreadable time.
        Entry entry{int(position), auditEventName(row), 0, false};
        if (const std::optional<QDateTime> instant = managementInstant(eventTime(row))) {
            entry.instant = instant->toMSecsSinceEpoch();
            entry.timed = true;
        }
        if (!entry.name.isEmpty() && !seen.contains(entry.name)) {
            seen.insert(entry.name);
            m_operations.append(entry.name);
        }
        m_entries.push_back(std::move(entry));
    }
    // Lowering the text once here lets filter lower just the search and then compare
    // case-sensitively, instead of folding the rows on each keystroke.
    m_text = std::move(m_text).toLower();
    // The closing element marks the end of the last row, so filter can read m_starts[row + 1] for
    // the last row too.
    m_starts.push_back(m_text.size());
}

// Tells whether the index was built from this very list, by identity and not by content. An equal
// list at another address counts as different and leads to a rebuild, while an unchanged report
// costs one pointer comparison.
bool AuditIndex::covers(const JsonValue& rows) const
{
    if (!rows.isList() || !m_rows.isList())
        return rows.isNull() && m_rows.isNull();
    // m_rows keeps its list alive, so a newer list cannot turn up at the same address and be
    // mistaken for it.
    return &rows.toList() == &m_rows.toList();
}

// `position` counts entries, as filter returns them, not elements of the report's list. The
// reference points into m_rows and is good only until this index is replaced.
const JsonObject& AuditIndex::row(int position) const
{
    return m_rows.toList()[m_entries[size_t(position)].position].toObject();
}

// Returns the entry numbers, in report order, of the rows that pass every condition set. The text
// search runs once over the joined text before the loop, which then only looks up a flag per row.
QVector<int> AuditIndex::filter(const Filter& filter) const
{
    const QString needle = filter.search.toLower();
    // The rows whose text holds the search: after a hit the search goes on at the next row. A row's
    // JSON text holds no NUL (the encoder escapes it), so no hit runs from one row into the next.
    std::vector<char> found;
    if (!needle.isEmpty()) {
        found.assign(m_entries.size(), 0);
        const QStringMatcher matcher(needle, Qt::CaseSensitive);
        // A search containing NUL could match across the separator between rows, so the scan is
        // skipped and no row is found.
        qsizetype from = needle.contains(QChar(0)) ? m_text.size() : 0;
        while (from < m_text.size()) {
            const qsizetype hit = matcher.indexIn(m_text, from);
            if (hit < 0)
                break;
            // upper_bound finds the first start beyond the hit, and the row is the one before it.
            // With starts 0, 11 and 32, a hit at 15 lands on index 2, which makes it row 1.
            const size_t row = size_t(std::upper_bound(m_starts.begin(), m_starts.end(), hit) - m_starts.begin()) - 1;
            found[row] = 1;
            // Further hits in the same row would add nothing. Jumping to the next start bounds the
            // loop to one hit per row.
            from = m_starts[row + 1];
        }
    }
    QVector<int> shown;
    shown.reserve(int(m_entries.size()));
    for (int i = 0; i < int(m_entries.size()); ++i) {
        const Entry& entry = m_entries[size_t(i)];
        if (!filter.operation.isEmpty() && entry.name != filter.operation)
            continue;
        // Once either bound is set, a row without a readable time is left out, since it cannot be
        // placed inside the range.
        if ((filter.from || filter.throughEnd) && !entry.timed)
            continue;
        if (filter.from && entry.instant < *filter.from)
            continue;
        // The upper end is exclusive, as auditThroughEnd prepares it, while the lower end above is
        // inclusive.
        if (filter.throughEnd && entry.instant >= *filter.throughEnd)
            continue;
        if (!needle.isEmpty() && !found[size_t(i)])
            continue;
        shown.append(i);
    }
    return shown;
}

// --- AuditRowsModel -------------------------------------------------------------------------------

AuditRowsModel::AuditRowsModel(TimeText time, QObject* parent) : QAbstractTableModel(parent), m_time(std::move(time))
{
}

// Keeps the pointer without copying the index, so the index must outlive its use here. `shown`
// must come from that same index, because the numbers mean nothing in another. The reset also
// clears the details under the list.
void AuditRowsModel::show(const AuditIndex* index, QVector<int> shown)
{
    beginResetModel();
    m_index = index;
    m_shown = std::move(shown);
    endResetModel();
}

// Goes from the visible row to the entry number and from there to the report's object. It checks
// nothing, so callers compare the row with rowCount or m_shown first.
const JsonObject& AuditRowsModel::row(int shownRow) const
{
    return m_index->row(m_shown[shownRow]);
}

int AuditRowsModel::rowCount(const QModelIndex& parent) const
{
    // A table has no child rows, so a valid parent gets 0, as does a model that has not been given
    // an index yet.
    return parent.isValid() || !m_index ? 0 : int(m_shown.size());
}

int AuditRowsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 5;
}

QVariant AuditRowsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_shown.size())
        return {};
    const JsonObject& shown = row(index.row());
    if (role == Qt::DecorationRole && index.column() == 1) {
        if (auditEventName(shown) != kCoverage)
            return symbolIcon(Symbol::History);
        // Only the JSON value true turns the icon amber; a missing field, 1 or "true" leaves it
        // plain.
        return shown.value(QStringLiteral("detailCapacityReached")) == JsonValue(true)
                   ? symbolIcon(Symbol::Grid, QColor::fromRgba(kAmber))
                   : symbolIcon(Symbol::Grid);
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    // The tooltip is the same in every column and gives the full details, including what the
    // one-line Detail cell cuts off.
    if (role == Qt::ToolTipRole)
        return auditDetails(m_time, shown);
    switch (index.column()) {
    case 0:
        return m_time(eventTime(shown));
    case 1:
        return shownName(shown);
    case 2:
        return actorOf(shown);
    case 3:
        return targetOf(shown);
    default:
        // Rows have a fixed height, so the cell shows just the first line of the detail.
        return textOf(shown.value(QStringLiteral("detail"))).section(QLatin1Char('\n'), 0, 0);
    }
}

QVariant AuditRowsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const QStringList titles{QStringLiteral("Time"), QStringLiteral("Event"), QStringLiteral("Actor"),
                                    QStringLiteral("Target"), QStringLiteral("Detail")};
    return titles.value(section);
}

// --- Rows -----------------------------------------------------------------------------------------

QStringList coverageWindow(const OrganizationManagementPageState& state, const JsonObject& row)
{
    return coverageWindow([&state](const JsonValue& value) { return state.time(value); }, row);
}

// Builds one line per retained observation, such as "<time> · read · target ab12 ×3 · 2 resources
// (r1, r2)". A missing or non-list value gives no lines, and entries that are not objects are
// skipped.
QStringList coverageWindow(const AuditRowsModel::TimeText& time, const JsonObject& row)
{
    QStringList lines;
    const JsonValue observations = row.value(QStringLiteral("recentObservations"));
    if (!observations.isList())
        return lines;
    for (const JsonValue& entry : observations.toList()) {
        if (!entry.isObject())
            continue;
        const JsonObject& seen = entry.toObject();
        const auto orUnavailable = [&](const char* key) {
            const JsonValue value = seen.value(QLatin1String(key));
            return value.isNull() ? QStringLiteral("Unavailable") : textOf(value);
        };
        QString line = time(seen.value(QStringLiteral("at"))) + QStringLiteral(" · ") + orUnavailable("action") +
                       QStringLiteral(" · target ") + orUnavailable("targetHash");
        // A missing count means the observation was seen once, and the multiplier appears only
        // from 2 upwards.
        const qint64 repeats = wholeOr(seen.value(QStringLiteral("repeats")), 1);
        if (repeats > 1)
            line += QStringLiteral(" ×") + QString::number(repeats);
        // The number shown is the server's count, not the length of the ID list, so the two may
        // differ. Without a positive count the IDs are not shown either.
        const qint64 resources = wholeOr(seen.value(QStringLiteral("resourceCount")), 0);
        if (resources > 0) {
            line += QStringLiteral(" · ") + QString::number(resources) + QStringLiteral(" resources");
            const JsonValue ids = seen.value(QStringLiteral("resourceIds"));
            if (ids.isList() && !ids.toList().isEmpty()) {
                QStringList named;
                for (const JsonValue& id : ids.toList())
                    named.append(textOf(id));
                line += QStringLiteral(" (") + named.join(QStringLiteral(", ")) + QLatin1Char(')');
            }
        }
        lines.append(line);
    }
    return lines;
}

QString auditDetails(const OrganizationManagementPageState& state, const JsonObject& row)
{
    // The lambda borrows the state by reference, which is enough because the call below uses it
    // before returning and does not keep it.
    return auditDetails([&state](const JsonValue& value) { return state.time(value); }, row);
}

// Builds the text shared by tooltip and tile. Ordinary rows end after the detail; coverage rows go
// on with their counters and the retained observations.
QString auditDetails(const AuditRowsModel::TimeText& time, const JsonObject& row)
{
    QString text = time(eventTime(row)) + QStringLiteral("\nActor: ") + actorOf(row) + QStringLiteral("\nTarget: ") +
                   targetOf(row);
    const JsonValue detail = row.value(QStringLiteral("detail"));
    if (!detail.isNull())
        text += QLatin1Char('\n') + textOf(detail);
    if (auditEventName(row) != kCoverage)
        return text;
    const auto orUnavailable = [&](const char* key) {
        const JsonValue value = row.value(QLatin1String(key));
        return value.isNull() ? QStringLiteral("Unavailable") : textOf(value);
    };
    const JsonValue requests = row.value(QStringLiteral("observedRequests"));
    text += QStringLiteral("\nObserved requests: ") + (requests.isNull() ? QStringLiteral("0") : textOf(requests)) +
            QStringLiteral("\nLast observed action: ") + orUnavailable("lastObservedAction") +
            QStringLiteral("\nLast observed target hash: ") + orUnavailable("lastObservedTargetHash") +
            QStringLiteral("\nDetailed event capacity: ") +
            (row.value(QStringLiteral("detailCapacityReached")) == JsonValue(true)
                 ? QStringLiteral("Reached; coverage counting continues")
                 : QStringLiteral("Available"));
    const JsonValue lastObserved = row.value(QStringLiteral("lastObservedAt"));
    if (!lastObserved.isNull())
        text += QStringLiteral("\nLast observed: ") + time(lastObserved);
    const QStringList window = coverageWindow(time, row);
    // Counts the lines actually built, so skipped entries do not make the number larger than the
    // list beneath it.
    text += QStringLiteral("\nRecent observed targets retained: ") + QString::number(window.size());
    if (!window.isEmpty())
        text += QLatin1Char('\n') + window.join(QLatin1Char('\n'));
    return text;
}

// The tile is returned without a parent, and the caller takes it over by adding it to a layout.
QWidget* auditTile(const OrganizationManagementPageState& state, const JsonObject& row)
{
    auto* tile = new QWidget;
    tile->setObjectName(QStringLiteral("audit-tile"));
    auto* layout = new QHBoxLayout(tile);
    layout->setContentsMargins(0, 4, 0, 4);
    auto* icon = new QLabel(tile);
    const bool coverage = auditEventName(row) == kCoverage;
    const bool full = row.value(QStringLiteral("detailCapacityReached")) == JsonValue(true);
    const QIcon shown = !coverage ? symbolIcon(Symbol::History)
                        : full    ? symbolIcon(Symbol::Grid, QColor::fromRgba(kAmber))
                                  : symbolIcon(Symbol::Grid);
    icon->setPixmap(shown.pixmap(20, 20));
    // The object name separates the amber state from the plain one, which cannot be told from the
    // pixmap.
    icon->setObjectName(coverage && full ? QStringLiteral("audit-icon-capacity") : QStringLiteral("audit-icon"));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    auto* title = new QLabel(shownName(row), tile);
    setTextStyle(title, TextStyle::TitleMedium);
    column->addWidget(title);
    QLabel* details = selectableText(auditDetails(state, row));
    details->setObjectName(QStringLiteral("audit-details"));
    column->addWidget(details);
    // The column belongs to no widget until here; adding it to the tile's layout also gives the
    // details label its parent.
    layout->addLayout(column, 1);
    return tile;
}

// Works on a copy, so the report keeps the server's values. Two fields change: the last observed
// time becomes display text, empty when absent, and the observations become the lines that
// coverageWindow builds.
JsonObject auditExportRow(const OrganizationManagementPageState& state, const JsonObject& row)
{
    JsonObject copy = row;
    const JsonValue lastObserved = row.value(QStringLiteral("lastObservedAt"));
    copy.insert(QStringLiteral("lastObservedAt"), lastObserved.isNull() ? QString() : state.time(lastObserved));
    JsonArray window;
    for (const QString& line : coverageWindow(state, row))
        window.append(line);
    copy.insert(QStringLiteral("recentObservations"), window);
    return copy;
}

QStringList auditExportColumns()
{
    return {QStringLiteral("id"),
            QStringLiteral("scopeId"),
            QStringLiteral("time"),
            QStringLiteral("action"),
            QStringLiteral("actor"),
            QStringLiteral("target"),
            QStringLiteral("detail"),
            QStringLiteral("observedRequests"),
            QStringLiteral("lastObservedAction"),
            QStringLiteral("lastObservedTargetHash"),
            QStringLiteral("detailCapacityReached"),
            QStringLiteral("lastObservedAt"),
            QStringLiteral("recentObservations")};
}

// Fetches the state's index, creating or refreshing it as needed. The holder is a child of the
// state and is deleted with it.
const AuditIndex& auditIndex(OrganizationManagementPageState& state)
{
    auto* holder = state.findChild<AuditIndexHolder*>(QStringLiteral("audit-index"), Qt::FindDirectChildrenOnly);
    if (!holder)
        holder = new AuditIndexHolder(&state);
    const JsonValue* rows = state.report.find(QStringLiteral("audit"));
    // A report without audit rows is treated as null, which an index built from null covers, so it
    // is not rebuilt each time.
    const JsonValue current = rows ? *rows : JsonValue();
    // The new index is assigned into the same holder, so references and pointers to it stay valid,
    // but entry numbers from an earlier filter belong to the old rows and must be computed again.
    if (!holder->index.covers(current))
        holder->index = AuditIndex(current);
    return holder->index;
}

// Dates are read in the computer's own time zone, and on each call, so both the list and the
// export follow what the fields hold at that moment.
AuditIndex::Filter auditFilter(const OrganizationManagementPageState& state)
{
    const QTimeZone zone = QTimeZone::systemTimeZone();
    return {state.auditSearch, state.auditOperation, auditFromBound(state.auditFrom, zone),
            auditThroughEnd(state.auditThrough, zone)};
}

// --- The section ----------------------------------------------------------------------------------

namespace {

// The QPointer is taken by value so that it lives in the coroutine's frame. The rows are collected
// as copies before the first suspension, so a report that arrives during the export does not
// change what is written.
QCoro::Task<> exportFiltered(QPointer<OrganizationManagementPageState> target)
{
    if (!target)
        co_return;
    OrganizationManagementPageState& state = *target;
    const AuditIndex& index = auditIndex(state);
    QList<JsonObject> rows;
    for (int position : index.filter(auditFilter(state)))
        rows.append(auditExportRow(state, index.row(position)));
    QCoro::Task<> written = exportAdministrationCsv(state, QStringLiteral("audit"), std::move(rows), auditExportColumns());
    co_await std::move(written);
}

QCoro::Task<> runExport(QPointer<OrganizationManagementPageState> target)
{
    if (!target)
        co_return;
    // The lambda is no coroutine itself; it passes a copy of the pointer on, so exportFiltered
    // does not depend on the lambda's lifetime.
    QCoro::Task<> ran = target->run([target]() { return exportFiltered(target); }, false);
    co_await std::move(ran);
}

// The list and the full details of its current row, kept across redraws so the view keeps its
// place and the keyboard focus while a filter is typed.
QWidget* keptList(OrganizationManagementPageState& state)
{
    return OrganizationManagementPage::keep(QStringLiteral("audit-list"), [&state] {
        auto* block = new QWidget;
        block->setObjectName(QStringLiteral("audit-list-block"));
        auto* layout = new QVBoxLayout(block);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* view = new QTableView(block);
        view->setObjectName(QStringLiteral("audit-list"));
        QPointer<OrganizationManagementPageState> owner(&state);
        // The model is a child of the view and goes with it. Its time formatter checks the state
        // first and gives an empty text once the state is gone.
        auto* model = new AuditRowsModel(
            [owner](const JsonValue& value) { return owner ? owner->time(value) : QString(); }, view);
        view->setModel(model);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        view->setWordWrap(false);
        view->verticalHeader()->hide();
        // One height for every row: the view never measures rows it does not paint.
        view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        view->verticalHeader()->setDefaultSectionSize(28);
        view->horizontalHeader()->setStretchLastSection(true);
        // Sets the first four columns; the fifth, Detail, stretches over what is left.
        for (int column = 0; column < 4; ++column)
            view->horizontalHeader()->resizeSection(column, column == 0 ? 150 : 190);
        view->setMinimumHeight(360);
        layout->addWidget(view);
        auto* details = new QWidget(block);
        details->setObjectName(QStringLiteral("audit-current"));
        auto* detailsLayout = new QVBoxLayout(details);
        detailsLayout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(details);
        const auto showCurrent = [model, details, &state](const QModelIndex& current) {
            QLayout* inner = details->layout();
            // takeAt hands the item over without deleting its widget, so both are deleted here
            // before the next tile goes in.
            while (QLayoutItem* item = inner->takeAt(0)) {
                delete item->widget();
                delete item;
            }
            if (current.isValid() && current.row() < model->rowCount())
                inner->addWidget(auditTile(state, model->row(current.row())));
        };
        QObject::connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, details,
                         [showCurrent](const QModelIndex& current) { showCurrent(current); });
        // A selection model drops its current row on a model reset without emitting
        // currentRowChanged, so without this connection the tile of a row no longer listed would
        // stay.
        QObject::connect(model, &QAbstractItemModel::modelReset, details, [showCurrent] { showCurrent({}); });
        return block;
    });
}

}  // namespace

// Builds the page from the state alone; a changed filter field goes through redraw, and the texts
// typed so far are passed back into the new controls.
QWidget* auditPage(OrganizationManagementPageState& state)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("audit-section"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* warning = new Notice(QStringLiteral("Audit records server interactions and administrative actions. It cannot "
                                              "prove a downloaded password was never viewed or copied offline."),
                               QColor::fromRgba(kAmber), page);
    warning->setObjectName(QStringLiteral("audit-notice"));
    layout->addWidget(warning);

    // The captions appear only when the server reports its retention policy, and the two optional
    // ones only when their fields have the expected kind.
    const JsonValue retention = state.report.value(QStringLiteral("observationRetention"));
    if (retention.isObject()) {
        const JsonObject& policy = retention.toObject();
        layout->addWidget(ManagementBlocks::caption(retentionCaption(policy)));
        const JsonValue overflow = policy.value(QStringLiteral("overflow"));
        if (overflow.isText())
            layout->addWidget(ManagementBlocks::caption(QStringLiteral("When detail capacity is reached: ") +
                                                        overflow.toText() + QLatin1Char('.')));
        const JsonValue recent = policy.value(QStringLiteral("recentTargetsAfterLimit"));
        if (recent.isNumber()) {
            const JsonValue perTarget = policy.value(QStringLiteral("resourceIdsPerRecentTarget"));
            layout->addWidget(ManagementBlocks::caption(
                QStringLiteral("Past that limit the last ") + textOf(recent) +
                QStringLiteral(" observed targets per actor are still recorded, with up to ") +
                (perTarget.isNull() ? QStringLiteral("0") : textOf(perTarget)) + QStringLiteral(" resource IDs each.")));
        }
    }

    const AuditIndex& index = auditIndex(state);
    QPointer<OrganizationManagementPageState> target(&state);
    // Makes a change handler for one text field of the state, chosen by member pointer. The
    // handler does nothing once the state is gone.
    const auto store = [target](QString OrganizationManagementPageState::*field) {
        return [target, field](const QString& text) {
            if (target)
                target->redraw([&] { (*target).*field = text; });
        };
    };
    auto* controls = new QWidget(page);
    auto* flow = new FlowLayout(10, 8, controls);
    flow->addWidget(ManagementBlocks::input(state, QStringLiteral("Search actor, target or operation"),
                                            store(&OrganizationManagementPageState::auditSearch), state.auditSearch, 260));
    // The empty value of the first option is what filter reads as no restriction on the operation.
    AdminOptions operations{{QString(), QStringLiteral("All operations")}};
    for (const QString& name : index.operations())
        operations.append({name, name});
    flow->addWidget(ManagementBlocks::select(state, QStringLiteral("Operation"), state.auditOperation, operations,
                                             store(&OrganizationManagementPageState::auditOperation), 220));
    flow->addWidget(ManagementBlocks::input(state, QStringLiteral("From (YYYY-MM-DD)"),
                                            store(&OrganizationManagementPageState::auditFrom), state.auditFrom, 150));
    flow->addWidget(ManagementBlocks::input(state, QStringLiteral("Through (YYYY-MM-DD)"),
                                            store(&OrganizationManagementPageState::auditThrough), state.auditThrough, 150));
    QPushButton* exporting = ManagementBlocks::action(state, QStringLiteral("Export filtered audit"),
                                                      [target] { runExport(target); });
    exporting->setObjectName(QStringLiteral("audit-export"));
    flow->addWidget(exporting);
    layout->addWidget(controls);

    // Computed from the index fetched above, the same one handed to the model below, so the
    // numbers and the rows belong together.
    QVector<int> shown = index.filter(auditFilter(state));
    QWidget* count = ManagementBlocks::caption(QString::number(shown.size()) +
                                               QStringLiteral(" events from all available server audit pages."));
    count->setObjectName(QStringLiteral("audit-count"));
    layout->addWidget(count);
    if (shown.isEmpty())
        layout->addWidget(ManagementBlocks::emptyState(QStringLiteral("No audit events match these filters.")));
    QWidget* list = keptList(state);
    // The kept list is hidden rather than dropped when nothing matches, so it is still there when
    // the filter is loosened.
    list->setVisible(!shown.isEmpty());
    // Runs even for an empty result, since the model would otherwise hold numbers from the
    // previous filter. It comes after the count and the empty check because `shown` is moved away
    // here. The cast relies on keptList giving its only table view an AuditRowsModel.
    static_cast<AuditRowsModel*>(list->findChild<QTableView*>()->model())->show(&index, std::move(shown));
    layout->addWidget(list, 1);
    return page;
}

void installAuditSection(ManagementSections& sections)
{
    sections.pages.insert(QStringLiteral("Audit"), &auditPage);
}

}  // namespace quorvane
