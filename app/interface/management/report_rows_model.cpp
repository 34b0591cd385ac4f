/*
 * Keeps a list of report rows as shared JSON and serves it to a table view one cell at a time. The
 * constructor and setRows both pass through indexRows, which records the positions of the elements
 * that are maps; counts, row lookups and cell texts then go through that index, so it must always
 * match the list held. reportRowsView builds the matching table with a fixed row height.
 */
#include "app/interface/management/report_rows_model.h"

#include <QHeaderView>
#include <QTableView>

namespace quorvane {

namespace {

// The view's fixed height comes from these two: 30 × 12 = 360 pixels of rows, plus the header and
// 2 more.
constexpr int kRowHeight = 30;
constexpr int kVisibleRows = 12;

}  // namespace

ReportRowsModel::ReportRowsModel(JsonValue rows, QList<ReportColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), m_rows(std::move(rows)), m_columns(std::move(columns))
{
    indexRows();
}

void ReportRowsModel::setRows(JsonValue rows)
{
    // List and index change together between begin and end, so an attached view never pairs old
    // positions with the new list.
    beginResetModel();
    m_rows = std::move(rows);
    indexRows();
    endResetModel();
}

void ReportRowsModel::indexRows()
{
    // For a list of map, text, map the index becomes 0, 2: two rows are shown, and shown row 1
    // reads element 2. A value that is not a list leaves the index empty.
    m_shown.clear();
    if (!m_rows.isList())
        return;
    // Read through a const view: the mutable accessor would copy the shared list.
    const JsonArray& list = std::as_const(m_rows).toList();
    m_shown.reserve(list.size());
    for (qsizetype position = 0; position < list.size(); ++position)
        if (list[position].isObject())
            m_shown.append(int(position));
}

const JsonObject& ReportRowsModel::row(int index) const
{
    // No bounds check here: index must be from 0 to rowCount() - 1. The reference points into the
    // held list, so it must not be kept across setRows.
    return m_rows.toList()[m_shown[index]].toObject();
}

int ReportRowsModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: cells have no children, so a valid parent has none to count.
    return parent.isValid() ? 0 : int(m_shown.size());
}

int ReportRowsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant ReportRowsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_shown.size() || index.column() >= m_columns.size())
        return {};
    // The tooltip repeats the cell's text, which lets a value cut short by the view be read in
    // full.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    const ReportColumn& column = m_columns[index.column()];
    // A column without a text function shows empty cells.
    return column.text ? column.text(row(index.row())) : QString();
}

QVariant ReportRowsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_columns.size())
        return {};
    return m_columns[section].title;
}

QTableView* reportRowsView(ReportRowsModel* model, QWidget* parent)
{
    auto* view = new QTableView(parent);
    view->setModel(model);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideRight);
    view->verticalHeader()->hide();
    // Fixed heights and widths: the header never asks every row or cell for its size.
    view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view->verticalHeader()->setDefaultSectionSize(kRowHeight);
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    view->horizontalHeader()->setStretchLastSection(true);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The console's page scrolls as a whole; the list keeps a height of its own and scrolls inside.
    view->setFixedHeight(kRowHeight * kVisibleRows + view->horizontalHeader()->sizeHint().height() + 2);
    return view;
}

}  // namespace quorvane
