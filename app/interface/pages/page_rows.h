#pragma once
// The long lists of the group pages as model/view: a list model whose rows are made on demand by
// a function over the caller's data (a vault's records are never copied into rows), a delegate
// that paints a row (icon, title, muted second line, optional chevron) and a view as tall as its
// rows, for a page that scrolls as a whole, that opens a row on a click, Enter or Space and keeps
// the keyboard's row visible in the page. Interface thread only.

#include <QAbstractListModel>
#include <QIcon>
#include <QListView>
#include <QStyledItemDelegate>

#include <functional>

namespace quorvane {

// One row as the delegate paints it.
struct PageRow {
    QString id;
    QIcon icon;
    QString title;
    QString subtitle;
    bool chevron = true;
};

class PageRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        SubtitleRole,
        ChevronRole,
    };
    using RowAt = std::function<PageRow(int)>;

    // `rowAt` is called for rows being painted or read, with 0 <= row < count; it must stay valid
    // as long as the model.
    PageRowsModel(int count, RowAt rowAt, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    int m_count;
    RowAt m_rowAt;
};

class PageRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 52;

    explicit PageRowDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QFont m_titleFont;
    QFont m_subtitleFont;
};

class PageRowsView : public QListView {
    Q_OBJECT
public:
    // `open` runs with a row's id when the user opens it; it may rebuild or delete the view.
    PageRowsView(int count, PageRowsModel::RowAt rowAt, std::function<void(const QString&)> open,
                 QWidget* parent = nullptr);

    PageRowsModel* rowModel() const { return m_model; }
    // Opens a row as a click does.
    void openRow(int row);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void revealCurrent();

    std::function<void(const QString&)> m_open;
    PageRowsModel* m_model;
};

}  // namespace quorvane
