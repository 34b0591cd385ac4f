#pragma once
// The Audit section of the management console: the organization's server audit events with the
// retention captions, the search, operation and date filters, the event list and the CSV export.
// The list is a model over the report's own rows; what the filters compare (each row's lower-cased
// JSON text, its event name and its instant) is worked out once per report, not per keystroke.
// Interface thread only.

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QVector>

#include <functional>
#include <optional>

#include "base/strict_json.h"

class QWidget;

namespace quorvane {

class OrganizationManagementPageState;
struct ManagementSections;

// The event name: action, else operation, else kind; none when the row has none of them.
QString auditEventName(const JsonObject& row);

// The bounds a "From" or "Through" text sets, in milliseconds since the epoch; none for an empty
// or unparsable text. A plain date (YYYY-MM-DD) is a day of `zone`: "From" starts at its first
// instant, "Through" runs to the first instant of the next day, so a day of 23 or 25 hours is
// covered exactly. A date-time is taken as given (in `zone` when it names no offset).
std::optional<qint64> auditFromBound(const QString& text, const QTimeZone& zone);
// The first instant that "Through" excludes.
std::optional<qint64> auditThroughEnd(const QString& text, const QTimeZone& zone);

// What the filters read of each audit row, worked out once for a report's list.
class AuditIndex {
public:
    struct Filter {
        QString search;
        QString operation;
        std::optional<qint64> from;
        std::optional<qint64> throughEnd;
    };

    // `rows` is shared, not copied; elements that are not maps are left out.
    explicit AuditIndex(JsonValue rows = {});

    // Whether this index was built from the very list `rows` holds.
    bool covers(const JsonValue& rows) const;
    const JsonValue& rows() const { return m_rows; }
    const JsonObject& row(int position) const;
    int size() const { return int(m_entries.size()); }
    // The distinct non-empty event names, in order of first occurrence.
    const QStringList& operations() const { return m_operations; }
    // The positions of the rows that pass, in report order.
    QVector<int> filter(const Filter& filter) const;

private:
    struct Entry {
        int position;     // in m_rows
        QString name;     // auditEventName
        qint64 instant;   // ms since the epoch, when `timed`
        bool timed;
    };
    JsonValue m_rows;
    std::vector<Entry> m_entries;
    QStringList m_operations;
    // Every row's JSON text, lower-cased, one after another with a NUL after each, and where each
    // begins: one pass of a string search finds the rows that hold a text.
    QString m_text;
    std::vector<qsizetype> m_starts;
};

// The shown rows of an AuditIndex: one line per event (time, event, actor, target, detail); the
// full details of the current row are shown beside the list.
class AuditRowsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // `time` writes an event time as the console does.
    using TimeText = std::function<QString(const JsonValue&)>;
    explicit AuditRowsModel(TimeText time, QObject* parent = nullptr);

    // Shows the rows of `index` at `shown` (the index must outlive the model or the next call).
    void show(const AuditIndex* index, QVector<int> shown);
    const JsonObject& row(int shownRow) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    TimeText m_time;
    const AuditIndex* m_index = nullptr;
    QVector<int> m_shown;
};

// The recent observations of a coverage event, one line each.
QStringList coverageWindow(const OrganizationManagementPageState& state, const JsonObject& row);
QStringList coverageWindow(const AuditRowsModel::TimeText& time, const JsonObject& row);
// The selectable details of one event (time, actor, target, detail and coverage lines).
QString auditDetails(const OrganizationManagementPageState& state, const JsonObject& row);
QString auditDetails(const AuditRowsModel::TimeText& time, const JsonObject& row);
// One event row: icon, the event name as title, the details as selectable subtitle.
QWidget* auditTile(const OrganizationManagementPageState& state, const JsonObject& row);
// The export copy of an audit row: lastObservedAt as console time text, recentObservations as
// the observation lines.
JsonObject auditExportRow(const OrganizationManagementPageState& state, const JsonObject& row);
// The column keys of the audit export, in order.
QStringList auditExportColumns();

// The index of the console's current audit rows (kept with the console state, rebuilt when the
// report's list changes).
const AuditIndex& auditIndex(OrganizationManagementPageState& state);
// The console's audit filters as bounds, in the system's time zone.
AuditIndex::Filter auditFilter(const OrganizationManagementPageState& state);

QWidget* auditPage(OrganizationManagementPageState& state);
void installAuditSection(ManagementSections& sections);

}  // namespace quorvane
