/*
 * Shows a list of records through a Qt model, delegate and view. The view passes a new set of
 * records to the model, which chooses between a repaint and a full reset; the view then settles
 * the keyboard's row and whether to scroll. For painting, the delegate reads a row's values from
 * the model by role and draws them at fixed offsets in the row's rectangle. A click, Enter or
 * Space ends in openRow(), which gives the record's id to the callback from the constructor. The
 * highlighted id is kept twice: in the model for painting, in the view to notice a change.
 */
#include "app/interface/workspace/record_rows.h"

#include <QHelpEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPainter>
#include <QScopeGuard>
#include <QToolTip>

#include <utility>

#include "app/core/templates.h"
#include "app/interface/design.h"
#include "app/interface/record_icons.h"

namespace quorvane {

namespace {

// Pixels, shared by the geometry helpers and paint(): the space at both ends of a row, the gap
// beside the text, and the side of the star's square.
constexpr int kSideSpace = 14;
constexpr int kInnerGap = 10;
constexpr int kStarSide = 14;

}  // namespace

// --- Model --------------------------------------------------------------------------------------

RecordListModel::RecordListModel(QObject* parent) : QAbstractListModel(parent) {}

RecordListModel::~RecordListModel()
{
    m_records.release();
}

void RecordListModel::setRecords(VisibleRecords records, const std::optional<QString>& highlighted)
{
    // Rows are the same when the sizes match and the ids match position by position: a changed
    // title keeps them the same, a swapped pair does not. The size is tested first, so reading the
    // old list at i stays in range.
    bool sameRows = records.size() == m_records.size();
    for (qsizetype i = 0; sameRows && i < records.size(); ++i)
        sameRows = records.at(i).id == m_records.at(i).id;
    // The records share their texts with the store's; once the store has let go of them (a lock)
    // or changed its list, the model is the last holder of these and wipes them.
    VisibleRecords previous;
    // Declared after previous, so it runs while previous still exists, on both ways out of the
    // function and after the signals below have been sent.
    const auto wipePrevious = qScopeGuard([&previous] { previous.release(); });
    if (!sameRows) {
        // The records and the highlight both change between the begin and end calls, so a view
        // that reads the model on the reset signal finds the new rows with the new mark.
        beginResetModel();
        previous = std::exchange(m_records, std::move(records));
        m_highlighted = highlighted.value_or(QString());
        endResetModel();
        return;
    }
    // The row count and the id at each row are unchanged here, so indexes held by a view still
    // point at the same records and no reset is needed.
    previous = std::exchange(m_records, std::move(records));
    m_highlighted = highlighted.value_or(QString());
    // Titles, favourites or the highlight may have changed; the view repaints only what it shows.
    if (!m_records.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_records.size()) - 1));
}

int RecordListModel::rowOf(const QString& id) const
{
    // A linear search from the top: if an id is repeated, its first row wins.
    for (qsizetype row = 0; row < m_records.size(); ++row)
        if (m_records.at(row).id == id)
            return int(row);
    return -1;
}

int RecordListModel::rowCount(const QModelIndex& parent) const
{
    // Only the invalid root index has rows; a valid parent is a record, and records have no
    // children in a flat list.
    return parent.isValid() ? 0 : int(m_records.size());
}

QVariant RecordListModel::data(const QModelIndex& index, int role) const
{
    // A row past the end gets an empty value, as an unknown role does, instead of reaching into
    // the list out of range.
    if (!index.isValid() || index.row() >= m_records.size())
        return {};
    const VaultRecord& record = m_records.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return record.title;
    case Qt::AccessibleDescriptionRole: {
        // The badge and the star are only painted, so their meaning is given here as words for
        // assistive tools.
        QStringList parts{recordTypeName(record.recordType), record.subtitle()};
        if (record.favorite)
            parts.append(QStringLiteral("Favorite"));
        return parts.join(QStringLiteral(", "));
    }
    case IdRole:
        return record.id;
    case SubtitleRole:
        return record.subtitle();
    case TypeRole:
        return record.recordType;
    case TypeNameRole:
        return recordTypeName(record.recordType);
    case FavoriteRole:
        return record.favorite;
    case HighlightedRole:
        // An empty string stands for no highlight, so it must not match a record whose id is
        // empty.
        return !m_highlighted.isEmpty() && record.id == m_highlighted;
    case ElementKeyRole:
        return QStringLiteral("record-row-") + record.id;
    default:
        return {};
    }
}

QHash<int, QByteArray> RecordListModel::roleNames() const
{
    // Starting from the base names keeps standard ones such as display; the model's own are added
    // to them.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(IdRole, "id");
    names.insert(SubtitleRole, "subtitle");
    names.insert(TypeRole, "recordType");
    names.insert(TypeNameRole, "typeName");
    names.insert(FavoriteRole, "favorite");
    names.insert(HighlightedRole, "highlighted");
    names.insert(ElementKeyRole, "elementKey");
    return names;
}

// --- Delegate -----------------------------------------------------------------------------------

RecordRowDelegate::RecordRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent),
      m_titleFont(vaultFont(13, QFont::Medium)),
      m_subtitleFont(textStyleFont(TextStyle::Small)),
      m_star(symbolIcon(Symbol::StarFilled, QColor::fromRgba(kAmber)))
{
}

QRect RecordRowDelegate::badgeRect(const QRect& row)
{
    // In a row 48 pixels high the 32-pixel badge starts 14 pixels in and (48 - 32) / 2 = 8 down.
    // paint() and helpEvent() both use this rectangle, so the tooltip's area follows the drawing.
    return QRect(row.left() + kSideSpace, row.top() + (row.height() - kBadgeSide) / 2, kBadgeSide, kBadgeSide);
}

QRect RecordRowDelegate::starRect(const QRect& row)
{
    // QRect::right() is the last pixel inside, hence the 1 added. In a row 300 wide from 0 the
    // star starts at 299 + 1 - 14 - 14 = 272 and ends at 285, leaving 14 pixels free.
    return QRect(row.right() + 1 - kSideSpace - kStarSide, row.top() + (row.height() - kStarSide) / 2, kStarSide,
                 kStarSide);
}

const QIcon& RecordRowDelegate::typeIcon(const QString& type) const
{
    // An icon is made on the first use of its type and kept, as paint() asks for one per row
    // drawn. The returned reference points into the hash, and a later insert may move the entries,
    // so use it at once and do not store it.
    auto known = m_typeIcons.constFind(type);
    if (known == m_typeIcons.constEnd())
        known = m_typeIcons.insert(type, recordIcon(type, QColor::fromRgba(kJade)));
    return *known;
}

void RecordRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const VaultTheme& theme = activeVaultTheme();
    const QColor accent = QColor::fromRgba(kJade);
    const QRect row = option.rect;
    const bool highlighted = index.data(RecordListModel::HighlightedRole).toBool();
    const bool hovered = option.state & QStyle::State_MouseOver;
    // The view's painter goes on to other rows, so the font, pen, brush and hints set here must be
    // undone. A return added before restore() would leak them.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    if (highlighted || hovered) {
        // The highlight wins over the hover: a highlighted row keeps its 9 percent jade under the
        // mouse, other rows get 4 percent of the text colour.
        QColor fill = highlighted ? accent : theme.onSurface;
        fill.setAlphaF(highlighted ? 0.09 : 0.04);
        painter->fillRect(row, fill);
        if (highlighted)
            painter->fillRect(QRect(row.left(), row.top(), 2, row.height()), accent);
    }

    const QRect badge = badgeRect(row);
    painter->setPen(QPen(theme.outline, 1));
    painter->setBrush(Qt::NoBrush);
    // A 1-pixel pen is centred on its path; moving the path in by half a pixel keeps the line on
    // whole pixels inside the badge.
    painter->drawRoundedRect(QRectF(badge).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    // Integer arithmetic: 32 * 5 / 9 = 160 / 9 = 17 pixels.
    const int iconSide = kBadgeSide * 5 / 9;
    QRect iconArea(0, 0, iconSide, iconSide);
    iconArea.moveCenter(badge.center());
    typeIcon(index.data(RecordListModel::TypeRole).toString()).paint(painter, iconArea);

    // The first pixel past the text. In a row 300 wide from 0 it is 286, or 272 - 10 = 262 when a
    // star takes its place at the right.
    int textRight = row.right() + 1 - kSideSpace;
    if (index.data(RecordListModel::FavoriteRole).toBool()) {
        const QRect star = starRect(row);
        m_star.paint(painter, star);
        textRight = star.left() - kInnerGap;
    }

    const int textLeft = badge.right() + 1 + kInnerGap;
    // In that row the text starts at 14 + 32 + 10 = 56 and is 230 wide without a star. A very
    // narrow row would give a negative width, so it is held at 0.
    const int textWidth = std::max(0, textRight - textLeft);
    const QFontMetrics titleMetrics(m_titleFont);
    const QFontMetrics subtitleMetrics(m_subtitleFont);
    // Title, a 2-pixel gap and subtitle are centred as one block, whatever heights the fonts have.
    const int textHeight = titleMetrics.height() + 2 + subtitleMetrics.height();
    const int top = row.top() + (row.height() - textHeight) / 2;
    painter->setFont(m_titleFont);
    painter->setPen(theme.onSurface);
    painter->drawText(QRect(textLeft, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, textWidth));
    painter->setFont(m_subtitleFont);
    painter->setPen(theme.smallBody);
    painter->drawText(QRect(textLeft, top + titleMetrics.height() + 2, textWidth, subtitleMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      subtitleMetrics.elidedText(index.data(RecordListModel::SubtitleRole).toString(), Qt::ElideRight,
                                                 textWidth));

    // The keyboard's row, while the list has focus: a jade outline inside the row.
    if (option.state & QStyle::State_HasFocus) {
        // At the left, 3.5 less half the pen (0.75) leaves 2.75 pixels, so the outline stays clear
        // of the 2-pixel highlight bar.
        painter->setPen(QPen(accent, 1.5));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(row).adjusted(3.5, 2.5, -3.5, -2.5), 6, 6);
    }
    painter->restore();
}

QSize RecordRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // The height must stay the same for all rows: the view is set to uniform item sizes and does
    // not measure them one by one.
    return QSize(option.rect.width(), kRowHeight);
}

bool RecordRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                  const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    // Only the badge has a tooltip: the type's display name, as its accessibility label says.
    if (index.isValid() && badgeRect(option.rect).contains(event->pos()))
        QToolTip::showText(event->globalPos(), index.data(RecordListModel::TypeNameRole).toString(), view);
    else
        QToolTip::hideText();
    // Handled in both cases, so a request away from the badge ends here with any open tooltip
    // closed.
    return true;
}

// --- View ---------------------------------------------------------------------------------------

RecordRowsView::RecordRowsView(std::function<void(const QString&)> open, QWidget* parent)
    : QListView(parent), m_open(std::move(open)), m_model(new RecordListModel(this))
{
    // The style sheet below selects the view by this name; change the two together.
    setObjectName(QStringLiteral("record-rows"));
    setAccessibleName(QStringLiteral("Records"));
    setModel(m_model);
    setItemDelegate(new RecordRowDelegate(this));
    // Every row has the same height: the view lays out 10,000 rows without asking each one.
    setUniformItemSizes(true);
    // The visible mark comes from the model's highlight and the keyboard's place is the current
    // index, so nothing is ever selected. That is why the current index is moved with NoUpdate
    // below.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAttribute(Qt::WA_Hover);
    viewport()->setCursor(Qt::PointingHandCursor);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView#record-rows { background: transparent; border: none; }"));
    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) { openRow(index.row()); });
}

void RecordRowsView::showRecords(VisibleRecords visible, const std::optional<QString>& highlighted)
{
    // Read before setRecords(), because a model reset clears the current index. With no current
    // index the id is empty and counts as no row.
    const QString current = currentIndex().data(RecordListModel::IdRole).toString();
    m_model->setRecords(std::move(visible), highlighted);
    int row = current.isEmpty() ? -1 : m_model->rowOf(current);
    // A record shown anew while the keyboard is elsewhere (a saved record, a search's first match)
    // takes the keyboard row along: the list is entered at the record shown beside it. Within the
    // list the keyboard row stays where the keys put it.
    if (highlighted && highlighted != m_highlighted && !hasFocus())
        row = -1;
    // Used when the current record is gone, was never set or was given up above. Example: the
    // keyboard is on B and the new list is A, C with C highlighted; B is not found, so row becomes
    // 1. If the highlighted record is not listed either, row stays -1 and nothing moves.
    if (row < 0 && highlighted)
        row = m_model->rowOf(*highlighted);
    if (row >= 0 && currentIndex().row() != row)
        selectionModel()->setCurrentIndex(m_model->index(row), QItemSelectionModel::NoUpdate);
    // A record shown anew (a save, a search's first match) is brought into view; the same record
    // shown again leaves the list where the user scrolled it.
    if (highlighted != m_highlighted) {
        // Stored whether or not the record is listed, so the scroll is tried once per change of
        // highlight.
        m_highlighted = highlighted;
        const int shown = highlighted ? m_model->rowOf(*highlighted) : -1;
        if (shown >= 0)
            scrollTo(m_model->index(shown), QAbstractItemView::EnsureVisible);
    }
}

void RecordRowsView::bringToRow(const QString& id)
{
    // An id that is not listed changes nothing. Unlike showRecords(), this moves the keyboard's
    // row even while the list has the focus, and it leaves the highlight alone.
    const int row = m_model->rowOf(id);
    if (row < 0)
        return;
    selectionModel()->setCurrentIndex(m_model->index(row), QItemSelectionModel::NoUpdate);
    scrollTo(m_model->index(row), QAbstractItemView::EnsureVisible);
}

void RecordRowsView::openRow(int row)
{
    // Any row number may be passed in: one out of range, or an empty callback, does nothing.
    if (row < 0 || row >= m_model->rowCount() || !m_open)
        return;
    // A copy of the id, not a reference: the callback may replace the model's records while it
    // still uses the id.
    const QString id = m_model->records().at(row).id;
    // Opening rebuilds the list (and may delete this view): run a copy of the action.
    const std::function<void(const QString&)> open = m_open;
    // Nothing of this object may be touched after this call.
    open(id);
}

void RecordRowsView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // Without a current row these keys go on to QListView, like the other keys.
        if (currentIndex().isValid()) {
            event->accept();
            openRow(currentIndex().row());
            return;
        }
        break;
    default:
        break;
    }
    QListView::keyPressEvent(event);
}

}  // namespace quorvane
