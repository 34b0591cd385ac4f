#pragma once
// The console's long report lists (audit, incidents, access rows; up to the client's 100,000
// items) as a model and one view: the model reads the report's rows where they are, without a
// copy, and texts a cell only when the view paints it, so a list of any length costs the same to
// show. Interface thread only.

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QVector>

#include <functional>

#include "base/strict_json.h"

class QTableView;
class QWidget;

namespace quorvane {

// One column: its heading and the text of a row's cell.
struct ReportColumn {
    QString title;
    std::function<QString(const JsonObject& row)> text;
};

class ReportRowsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // `rows` is shared, not copied; elements that are not maps are left out, as the console's
    // row reader leaves them out.
    ReportRowsModel(JsonValue rows, QList<ReportColumn> columns, QObject* parent = nullptr);

    // Shows another list (a new report after a refresh).
    void setRows(JsonValue rows);
    // The map of a shown row.
    const JsonObject& row(int index) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void indexRows();

    JsonValue m_rows;
    QVector<int> m_shown;  // positions of the map elements of m_rows
    QList<ReportColumn> m_columns;
};

// A read-only table over `model` (owned by the caller) whose rows all have one height, so the
// view never measures rows it does not paint.
QTableView* reportRowsView(ReportRowsModel* model, QWidget* parent = nullptr);

}  // namespace quorvane
