/*
 * Shows a long list as cards inside a page that scrolls as a whole. The view asks the model for
 * values, the model calls the row function for them, the delegate paints them, and a click or key
 * turns a row back into its id for the `open` callback. The number of rows is set at construction
 * and fixes the height of the view, so a list of another length needs a new view. Because the view
 * itself has nothing to scroll, keeping the current row visible means moving the scroll area
 * around it.
 */
#include "app/interface/pages/page_rows.h"

#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>

#include "app/interface/design.h"
#include "app/interface/record_icons.h"

namespace quorvane {

namespace {

constexpr int kIconSide = 20;
constexpr int kChevronSide = 16;
constexpr int kPadding = 14;

}  // namespace

// --- PageRowsModel ------------------------------------------------------------------------------

PageRowsModel::PageRowsModel(int count, RowAt rowAt, QObject* parent)
    : QAbstractListModel(parent), m_count(count), m_rowAt(std::move(rowAt))
{
}

int PageRowsModel::rowCount(const QModelIndex& parent) const
{
    // The top level is asked for with an invalid parent; a valid one is a row, and rows of a list
    // have no children.
    return parent.isValid() ? 0 : m_count;
}

QVariant PageRowsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_count)
        return {};
    // The whole row is made again for each role asked: painting one card reads four roles and so
    // calls the function four times. It should therefore be cheap and give the same answer each
    // time.
    const PageRow row = m_rowAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return row.title;
    case Qt::DecorationRole:
        return row.icon;
    case IdRole:
        return row.id;
    case SubtitleRole:
    case Qt::AccessibleDescriptionRole:
        return row.subtitle;
    case ChevronRole:
        return row.chevron;
    default:
        return {};
    }
}

// --- PageRowDelegate ----------------------------------------------------------------------------

PageRowDelegate::PageRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent),
      m_titleFont(vaultFont(13, QFont::Medium)),
      m_subtitleFont(textStyleFont(TextStyle::Small))
{
}

QSize PageRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // The rectangle may have no width yet when the view asks for a size, so 200 stands in. The
    // height has to stay the constant from which PageRowsView computes its fixed height.
    return {option.rect.width() > 0 ? option.rect.width() : 200, kRowHeight};
}

void PageRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const VaultTheme& theme = activeVaultTheme();
    // Two pixels less at the top and bottom make a 48 pixel card of a 52 pixel row and leave 4
    // pixels between neighbours.
    const QRect row = option.rect.adjusted(0, 2, 0, -2);
    // The same painter goes on to the next row, so the pen, brush and font set here must be undone
    // at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const bool hovered = option.state & QStyle::State_MouseOver;
    const bool focused = (option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_Selected);
    QColor tint = theme.primary;
    tint.setAlpha(28);
    painter->setPen(QPen(focused ? theme.primary : theme.outline, 1));
    painter->setBrush(theme.surface);
    // The half-pixel inset puts the one-pixel outline on pixel centres, which keeps its straight
    // edges sharp under antialiasing.
    painter->drawRoundedRect(QRectF(row).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    // The tint has an alpha of 28 out of 255 and goes over the surface fill just drawn, which
    // still shows through.
    if (hovered || focused)
        painter->setBrush(tint);
    painter->drawRoundedRect(QRectF(row).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);

    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    const QRect iconRect(row.left() + kPadding, row.center().y() - kIconSide / 2, kIconSide, kIconSide);
    icon.paint(painter, iconRect);

    const bool chevron = index.data(PageRowsModel::ChevronRole).toBool();
    // In a row 400 pixels wide starting at 0, right() is 399. With a chevron the text ends at 399
    // - 14 - 26 = 359; the icon covers 14 to 33, so the text starts at 45 and is 314 wide. The max
    // below keeps a very narrow row from giving a negative width.
    const int right = row.right() - kPadding - (chevron ? kChevronSide + 10 : 0);
    const int left = iconRect.right() + 12;
    const int width = std::max(0, right - left);
    const QString title = index.data(Qt::DisplayRole).toString();
    const QString subtitle = index.data(PageRowsModel::SubtitleRole).toString();
    const QFontMetrics titleMetrics(m_titleFont);
    const QFontMetrics subtitleMetrics(m_subtitleFont);
    const int block = titleMetrics.height() + 2 + subtitleMetrics.height();
    const int top = row.center().y() - block / 2;
    painter->setFont(m_titleFont);
    painter->setPen(theme.onSurface);
    painter->drawText(QRect(left, top, width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(title, Qt::ElideRight, width));
    painter->setFont(m_subtitleFont);
    painter->setPen(theme.smallBody);
    painter->drawText(QRect(left, top + titleMetrics.height() + 2, width, subtitleMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, subtitleMetrics.elidedText(subtitle, Qt::ElideRight, width));
    if (chevron) {
        static const QIcon arrow = symbolIcon(Symbol::ChevronRight);
        arrow.paint(painter, QRect(row.right() - kPadding - kChevronSide, row.center().y() - kChevronSide / 2,
                                   kChevronSide, kChevronSide));
    }
    painter->restore();
}

// --- PageRowsView -------------------------------------------------------------------------------

PageRowsView::PageRowsView(int count, PageRowsModel::RowAt rowAt, std::function<void(const QString&)> open,
                           QWidget* parent)
    : QListView(parent), m_open(std::move(open)), m_model(new PageRowsModel(count, std::move(rowAt), this))
{
    setModel(m_model);
    setItemDelegate(new PageRowDelegate(this));
    // Every row has one height, so the view lays out thousands of rows without asking each one.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    viewport()->setAutoFillBackground(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // An empty list takes no focus, so Tab passes over it.
    setFocusPolicy(count > 0 ? Qt::StrongFocus : Qt::NoFocus);
    // As tall as its rows: the page around it scrolls, not the list.
    setFixedHeight(count * PageRowDelegate::kRowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QListView::clicked, this, [this](const QModelIndex& index) { openRow(index.row()); });
}

void PageRowsView::openRow(int row)
{
    // An invalid index has row -1 and is turned away here too.
    if (row < 0 || row >= m_model->rowCount())
        return;
    // The id and the callback are both copied into the queued call, since `open` may delete this
    // view, and m_open with it, while it runs. If the view is destroyed before the call is
    // delivered, Qt discards it.
    const QString id = m_model->index(row).data(PageRowsModel::IdRole).toString();
    // Opening a row usually replaces the page, and with it this view, while the toolkit is still
    // inside the view's own mouse or key handling: the action runs once that has returned.
    QMetaObject::invokeMethod(
        this,
        [open = m_open, id] {
            if (open)
                open(id);
        },
        Qt::QueuedConnection);
}

void PageRowsView::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    // These keys are taken before the base class can use them for its own activation and
    // selection; the arrow keys still reach it and move the current row.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && currentIndex().isValid()) {
        event->accept();
        openRow(currentIndex().row());
        return;
    }
    QListView::keyPressEvent(event);
}

void PageRowsView::focusInEvent(QFocusEvent* event)
{
    // Tabbing into the list puts the keyboard on its first row, so Enter opens something visible.
    if (!currentIndex().isValid() && m_model->rowCount() > 0)
        setCurrentIndex(m_model->index(0));
    // A row newly made current above has already been revealed through currentChanged. The call
    // after this one is for coming back to a list whose current row was set earlier and has since
    // been scrolled away.
    QListView::focusInEvent(event);
    revealCurrent();
}

void PageRowsView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QListView::currentChanged(current, previous);
    revealCurrent();
}

void PageRowsView::revealCurrent()
{
    if (!currentIndex().isValid())
        return;
    // The view never scrolls itself; the page's scroll area has to bring the row into sight.
    for (QWidget* above = parentWidget(); above; above = above->parentWidget()) {
        // The nearest scroll area that has a widget is the one moved; without such an ancestor
        // nothing happens.
        auto* scroll = qobject_cast<QScrollArea*>(above);
        if (!scroll || !scroll->widget())
            continue;
        const QRect row = visualRect(currentIndex());
        const QPoint centre = viewport()->mapTo(scroll->widget(), row.center());
        // The vertical margin is a full row height on each side of the row's centre: 52 pixels, of
        // which 26 cover the row itself and 26 show part of its neighbour, where the area is tall
        // enough.
        scroll->ensureVisible(centre.x(), centre.y(), 0, row.height());
        return;
    }
}

}  // namespace quorvane
