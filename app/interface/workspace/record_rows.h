#pragma once
// The rows of the record list as model/view: a list model over the visible records, a delegate
// that paints each row (type badge, title, subtitle, favourite star, highlight, focus mark) and
// the view that opens a row on a click or on Enter. A vault of thousands of records costs one
// model reset per change, never a widget per row. Interface thread only.

#include <QAbstractListModel>
#include <QHash>
#include <QIcon>
#include <QListView>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

#include "app/core/domain.h"
#include "app/interface/workspace/visible_records.h"

namespace quorvane {

class RecordListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        SubtitleRole,
        TypeRole,      // the record type id
        TypeNameRole,  // its display name
        FavoriteRole,
        HighlightedRole,  // the row of the shown record
        ElementKeyRole,   // "record-row-" and the record id: how tests and tools address a row
    };

    explicit RecordListModel(QObject* parent = nullptr);
    // The model may hold the last copy of records that the store has dropped (after a lock).
    ~RecordListModel() override;

    // Shows `records` in their order with the row of `highlighted` marked. The same records in
    // the same order only repaint (the view keeps its scroll position); anything else resets.
    void setRecords(VisibleRecords records, const std::optional<QString>& highlighted);
    const VisibleRecords& records() const { return m_records; }
    // The row of a record id, or -1.
    int rowOf(const QString& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    VisibleRecords m_records;
    QString m_highlighted;  // "" when no row is highlighted
};

class RecordRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 48;
    static constexpr int kBadgeSide = 32;

    explicit RecordRowDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Where the parts of a row lie within the row's rectangle.
    static QRect badgeRect(const QRect& row);
    static QRect starRect(const QRect& row);

private:
    const QIcon& typeIcon(const QString& type) const;

    QFont m_titleFont;
    QFont m_subtitleFont;
    QIcon m_star;
    mutable QHash<QString, QIcon> m_typeIcons;
};

class RecordRowsView : public QListView {
    Q_OBJECT
public:
    // `open` runs with a record id when the user opens its row; it may rebuild or delete the view.
    explicit RecordRowsView(std::function<void(const QString&)> open, QWidget* parent = nullptr);

    RecordListModel* rowModel() const { return m_model; }
    // Shows the visible records. The keyboard's current row stays on its record while that record
    // is still listed; otherwise it moves to the highlighted row.
    void showRecords(VisibleRecords visible, const std::optional<QString>& highlighted);
    // Opens the record of a row as a click does.
    void openRow(int row);
    // Makes the row of `id` the keyboard's row and scrolls it into view, when it is listed.
    void bringToRow(const QString& id);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void(const QString&)> m_open;
    RecordListModel* m_model;
    std::optional<QString> m_highlighted;
};

}  // namespace quorvane
