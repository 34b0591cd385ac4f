// The member list: which actions a row offers, the model, the painting delegate and the view.

#include "app/interface/organization/member_rows.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>

#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/record_icons.h"

namespace quorvane {

namespace {

// Rows the list shows before it scrolls on its own.
constexpr int kVisibleRows = 6;

const QString kIdentityId = QStringLiteral("identityId");
const QString kRole = QStringLiteral("role");
const QString kActive = QStringLiteral("active");
const QString kVerification = QStringLiteral("verification");
const QString kOwner = QStringLiteral("owner");

// Compares with the JSON boolean itself instead of converting the field, so a row counts as active
// only when the stored value equals true.
bool activeRow(const JsonObject& row)
{
    return row.value(kActive) == JsonValue(true);
}

// The same string is painted, measured for the button width and shown as the tooltip, so a changed
// wording moves the layout with it. The empty result after the switch is reached only by a value
// outside the enum.
QString actionText(MemberAction action, const JsonObject& row)
{
    switch (action) {
    case MemberAction::EditNames:
        return QStringLiteral("Edit organization name");
    case MemberAction::ShowVerification:
        return QStringLiteral("Organization verified");
    case MemberAction::Verify:
        // The wording follows the verification object in the row, not the set of checked
        // identities. A member who has such an object but is missing from that set still reads
        // "Manage verification".
        return row.value(kVerification).isObject() ? QStringLiteral("Manage verification")
                                                   : QStringLiteral("Verify member");
    case MemberAction::ChangeRole:
        return QStringLiteral("Change role");
    }
    return {};
}

}  // namespace

// Each name falls back on its own: without a shown display name the identity ID stands in, and
// without a shown username the word "member" does. A row with ID "abc" and neither name reads "abc
// · @member".
QString memberRowTitle(const JsonObject& row)
{
    const JsonValue displayName = row.value(QStringLiteral("displayName"));
    const JsonValue username = row.value(QStringLiteral("username"));
    return VaultHomeState::shownText(displayName).value_or(row.value(kIdentityId).textOr()) + QString::fromUtf8(" · @")
        + VaultHomeState::shownText(username).value_or(QStringLiteral("member"));
}

// The order of the result matters: rectangles, texts and the focused action refer to an action by
// its position here, and Enter runs the first one when none is focused. An owner looking at an
// active, verified member gets all four, at positions 0 to 3. An owner looking at a removed member
// gets only the role change.
QList<MemberAction> memberRowActions(const JsonObject& row, bool verified, const QString& ownRole, const QString& ownId)
{
    const bool active = activeRow(row);
    const bool owner = ownRole == kOwner;
    QList<MemberAction> actions;
    // Someone who is not an owner may edit only their own names, and only while the row carries no
    // verification object, because a verification locks both names.
    const bool ownUnverifiedRow = row.value(kIdentityId) == JsonValue(ownId) && !row.value(kVerification).isObject();
    if (active && (owner || ownUnverifiedRow))
        actions.append(MemberAction::EditNames);
    if (verified && active)
        actions.append(MemberAction::ShowVerification);
    if (owner && active)
        actions.append(MemberAction::Verify);
    // There is no test for an active row here, so a removed member still offers the role change to
    // an owner.
    if (owner)
        actions.append(MemberAction::ChangeRole);
    return actions;
}

// --- MemberRowsModel -------------------------------------------------------------------------------

MemberRowsModel::MemberRowsModel(QObject* parent) : QAbstractListModel(parent) {}

// Replaces the whole content as a model reset, which makes a view forget its current row and
// selection. MemberRowsView::setMembers therefore saves and restores them around this call.
void MemberRowsModel::setMembers(JsonArray members, QSet<QString> verified, QString ownRole, QString ownId, bool busy)
{
    beginResetModel();
    m_members = std::move(members);
    m_verified = std::move(verified);
    m_ownRole = std::move(ownRole);
    m_ownId = std::move(ownId);
    m_busy = busy;
    // Must run after the members are assigned and before the reset ends, since the row count comes
    // from the index built here and views read it as soon as the reset ends.
    indexRows();
    endResetModel();
}

// Maps model rows to positions in the member array, leaving out entries that are not objects. For
// an object, a null and another object the result is 0 and 2, so model row 1 is array entry 2.
void MemberRowsModel::indexRows()
{
    m_shown.clear();
    m_shown.reserve(m_members.size());
    for (qsizetype position = 0; position < m_members.size(); ++position)
        if (m_members[position].isObject())
            m_shown.append(int(position));
}

// The index is a model row, not an array position, and is not checked: the caller must keep it
// below rowCount(). The reference points into the member array and must not be kept across
// setMembers.
const JsonObject& MemberRowsModel::row(int index) const
{
    return m_members[m_shown[index]].toObject();
}

QList<MemberAction> MemberRowsModel::actions(int index) const
{
    const JsonObject& shown = row(index);
    return memberRowActions(shown, m_verified.contains(shown.value(kIdentityId).textOr()), m_ownRole, m_ownId);
}

// The list is flat, so a valid parent, which is one of the rows, has no children.
int MemberRowsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_shown.size());
}

QVariant MemberRowsModel::data(const QModelIndex& index, int role) const
{
    // row() below does no bounds check, so an invalid or outdated index has to be turned away
    // here.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_shown.size())
        return {};
    const JsonObject& shown = row(index.row());
    const QString identity = shown.value(kIdentityId).textOr();
    // Made only for the roles that show it: a painted row asks for several roles.
    const auto subtitle = [&] {
        // The line break is a separator that the delegate relies on: paint splits the text there
        // into the role line and the identity line.
        return shown.value(kRole).textOr() + QString::fromUtf8(" · ")
            + (activeRow(shown) ? QStringLiteral("Active") : QStringLiteral("Removed")) + QLatin1Char('\n') + identity;
    };
    switch (role) {
    case Qt::DisplayRole:
        return memberRowTitle(shown);
    case Qt::AccessibleTextRole:
        return memberRowTitle(shown) + QLatin1Char('\n') + subtitle();
    case IdentityRole:
        return identity;
    case SubtitleRole:
        return subtitle();
    case VerifiedRole:
        return m_verified.contains(identity);
    // The same condition under which memberRowActions offers ShowVerification; the two have to
    // change together.
    case BadgeRole:
        return m_verified.contains(identity) && activeRow(shown);
    // The actions travel through QVariant as plain integers, and the delegate casts them back.
    // This list and the one for ActionTextsRole come from the same call, so equal positions belong
    // together.
    case ActionsRole: {
        QList<int> kinds;
        for (MemberAction action : actions(index.row()))
            kinds.append(int(action));
        return QVariant::fromValue(kinds);
    }
    case ActionTextsRole: {
        QStringList texts;
        for (MemberAction action : actions(index.row()))
            texts.append(actionText(action, shown));
        return texts;
    }
    default:
        return {};
    }
}

// --- MemberRowDelegate -------------------------------------------------------------------------------

namespace {

constexpr int kPadding = 12;
constexpr int kLeading = 36;    // the edit icon's column
constexpr int kButtonHeight = 30;
constexpr int kPillHeight = 22;

}  // namespace

// The fonts are made once and kept, because layout and painting need them for each row. Both must
// use the same ones, or the measured widths would not fit the drawn text.
MemberRowDelegate::MemberRowDelegate(QObject* parent)
    : QStyledItemDelegate(parent),
      m_title(textStyleFont(TextStyle::TitleMedium)),
      m_small(textStyleFont(TextStyle::Small)),
      m_mono(vaultMonoFont(12)),
      m_button(vaultFont(13, QFont::DemiBold))
{
}

// The height is the same for each row, which the view's uniform item sizes depend on. The width of
// 400 is used only while the option has no width yet.
QSize MemberRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    return {option.rect.width() > 0 ? option.rect.width() : 400, kRowHeight};
}

// Used for clicks and tooltips. It shares placeActions with paint, so the hit areas match what is
// drawn, provided the rectangle passed is the row's visual rectangle.
QList<QRect> MemberRowDelegate::actionRects(const QRect& rect, const QModelIndex& index) const
{
    return placeActions(rect, index.data(MemberRowsModel::ActionsRole).value<QList<int>>(),
                        index.data(MemberRowsModel::ActionTextsRole).toStringList(), index.data().toString());
}

// Returns one rectangle per action, at the same position as in `kinds`. Two passes are needed: the
// text buttons take their space from the right first, and what is left decides how far the title
// may reach and where the verification pill goes.
QList<QRect> MemberRowDelegate::placeActions(const QRect& rect, const QList<int>& kinds, const QStringList& texts,
                                             const QString& title) const
{
    QList<QRect> rects(kinds.size());
    const QFontMetrics buttons(m_button);
    // The text buttons line up from the right edge, the last action rightmost.
    int right = rect.right() - kPadding;
    for (qsizetype at = kinds.size() - 1; at >= 0; --at) {
        const auto action = MemberAction(kinds[at]);
        if (action != MemberAction::Verify && action != MemberAction::ChangeRole)
            continue;
        const int width = buttons.horizontalAdvance(texts[at]) + 24;
        // In a row from x 0 to 399 `right` starts at 387. A text 80 wide gives a button of 104,
        // from 284 to 387, and `right` drops to 275, which leaves 8 free pixels before the next
        // button. The +1 is there because QRect's right edge is its last pixel.
        rects[at] = QRect(right - width + 1, rect.center().y() - kButtonHeight / 2, width, kButtonHeight);
        right -= width + 8;
    }
    const int textLeft = rect.left() + kPadding + kLeading;
    const int titleRoom = right - textLeft;
    for (qsizetype at = 0; at < kinds.size(); ++at) {
        const auto action = MemberAction(kinds[at]);
        if (action == MemberAction::EditNames) {
            rects[at] = QRect(rect.left() + kPadding, rect.top() + 8, 28, 28);
        } else if (action == MemberAction::ShowVerification) {
            QFont pillFont = m_small;
            pillFont.setWeight(QFont::DemiBold);
            // The 40 extra pixels hold the 28 left of the text for the check mark and the 8 right
            // of it, as paint insets them, plus 4 spare.
            const int pillWidth = QFontMetrics(pillFont).horizontalAdvance(texts[at]) + 40;
            // A few pixels beyond the advance, so the painter's own metrics never cut the name short.
            const int titleWidth = std::min(QFontMetrics(m_title).horizontalAdvance(title) + 4,
                                            std::max(0, titleRoom - pillWidth - 10));
            // The pill follows the title, but a long title gives way to it. With 227 pixels of
            // room, a pill of 160 and a title needing 154, the title gets 57 and the pill still
            // ends inside the room. The lower bound of 0 keeps the title width from going negative
            // in a narrow row.
            rects[at] = QRect(textLeft + titleWidth + 10, rect.top() + 9, pillWidth, kPillHeight);
        }
    }
    return rects;
}

void MemberRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const VaultTheme& theme = activeVaultTheme();
    const QRect rect = option.rect;
    // Qt sets this state on the current row while the list has the keyboard focus. It deepens the
    // selection fill and allows the ring around the chosen action.
    const bool current = option.state & QStyle::State_HasFocus;
    // The cast is unchecked, so the delegate works only on a view whose model is a MemberRowsModel
    // itself, not a proxy in front of one.
    const bool busy = static_cast<const MemberRowsModel*>(index.model())->busy();
    // The view passes the same painter on to the next row, so pens, fonts and hints set below must
    // be undone by the restore at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (option.state & QStyle::State_Selected) {
        QColor fill = theme.primary;
        fill.setAlpha(current ? 40 : 24);
        painter->fillRect(rect, fill);
    } else if (option.state & QStyle::State_MouseOver) {
        QColor fill = theme.outline;
        fill.setAlpha(60);
        painter->fillRect(rect, fill);
    }
    painter->setPen(theme.outline);
    painter->drawLine(rect.bottomLeft(), rect.bottomRight());

    // Each derived text of the row is asked for once per paint.
    const QList<int> kinds = index.data(MemberRowsModel::ActionsRole).value<QList<int>>();
    const QStringList texts = index.data(MemberRowsModel::ActionTextsRole).toStringList();
    const QString name = index.data().toString();
    const QList<QRect> rects = placeActions(rect, kinds, texts, name);
    int textRight = rect.right() - kPadding;
    // All text lines stop 8 pixels before the leftmost text button, because the buttons are
    // centred on the row's height and would otherwise be overdrawn.
    for (qsizetype at = 0; at < kinds.size(); ++at)
        if (MemberAction(kinds[at]) == MemberAction::Verify || MemberAction(kinds[at]) == MemberAction::ChangeRole)
            textRight = std::min(textRight, rects[at].left() - 8);
    const int textLeft = rect.left() + kPadding + kLeading;
    const int textWidth = std::max(0, textRight - textLeft);

    // The name line, cut before the badge.
    int titleWidth = textWidth;
    for (qsizetype at = 0; at < kinds.size(); ++at)
        if (MemberAction(kinds[at]) == MemberAction::ShowVerification)
            titleWidth = rects[at].left() - 10 - textLeft;
    painter->setFont(m_title);
    painter->setPen(theme.onSurface);
    const QString title = QFontMetrics(m_title).elidedText(name, Qt::ElideRight, titleWidth);
    painter->drawText(QRect(textLeft, rect.top() + 10, titleWidth, 20), Qt::AlignLeft | Qt::AlignVCenter, title);

    // Role and status, then the full identity ID.
    const QStringList subtitle = index.data(MemberRowsModel::SubtitleRole).toString().split(QLatin1Char('\n'));
    painter->setFont(m_small);
    painter->setPen(theme.smallBody);
    painter->drawText(QRect(textLeft, rect.top() + 32, textWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
                      subtitle.value(0));
    painter->setFont(m_mono);
    // Cut in the middle, so that both ends of a long identity ID stay readable.
    painter->drawText(QRect(textLeft, rect.top() + 50, textWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(m_mono).elidedText(subtitle.value(1), Qt::ElideMiddle, textWidth));
    if (!index.data(MemberRowsModel::VerifiedRole).toBool()) {
        painter->setFont(m_small);
        painter->drawText(QRect(textLeft, rect.top() + 70, textWidth, 16), Qt::AlignLeft | Qt::AlignVCenter,
                          QStringLiteral("Not organization verified"));
    }

    for (qsizetype at = 0; at < kinds.size(); ++at) {
        const QRect area = rects[at];
        switch (MemberAction(kinds[at])) {
        case MemberAction::EditNames:
            // Being busy changes colours only; the rectangles stay as they are, so the row does
            // not shift when work starts or ends.
            symbolIcon(Symbol::Pencil, busy ? theme.smallBody : theme.onSurface)
                .paint(painter, area.adjusted(5, 5, -5, -5));
            break;
        case MemberAction::ShowVerification: {
            painter->setPen(QPen(QColor(0x8F, 0xD6, 0xB5), 1));
            painter->setBrush(QColor(0x1F, 0x6B, 0x4F));
            // The half-pixel inset puts the one-pixel outline on whole pixels when antialiased,
            // and a radius of half the height gives fully round ends.
            painter->drawRoundedRect(QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5), area.height() / 2.0,
                                     area.height() / 2.0);
            // The check mark in a circle, as the badge shows it.
            const QRectF mark(area.left() + 6, area.top() + 3, 16, 16);
            painter->setPen(QPen(Qt::white, 1.5));
            painter->setBrush(Qt::NoBrush);
            painter->drawEllipse(mark);
            QPainterPath tick;
            // Relative to the 16 by 16 circle, the tick runs from (4.5, 8) down to (7, 10.5) and
            // up to (12, 5).
            tick.moveTo(mark.left() + 4.5, mark.center().y());
            tick.lineTo(mark.left() + 7, mark.center().y() + 2.5);
            tick.lineTo(mark.right() - 4, mark.top() + 5);
            painter->drawPath(tick);
            QFont pillFont = m_small;
            pillFont.setWeight(QFont::DemiBold);
            painter->setFont(pillFont);
            painter->drawText(area.adjusted(28, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter, texts[at]);
            break;
        }
        case MemberAction::Verify:
        case MemberAction::ChangeRole:
            painter->setFont(m_button);
            painter->setPen(busy ? theme.smallBody : theme.primary);
            painter->drawText(area, Qt::AlignCenter, texts[at]);
            break;
        }
        // A focused action of -1 matches no position, so no ring is drawn until the arrow keys or
        // a click choose an action.
        if (current && at == focusedAction) {
            painter->setPen(QPen(theme.primary, 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(area).adjusted(-2, -2, 2, 2), 8, 8);
        }
    }
    painter->restore();
}

// --- MemberRowsView -------------------------------------------------------------------------------------

MemberRowsView::MemberRowsView(Run run, QWidget* parent)
    : QListView(parent), m_run(std::move(run)), m_model(new MemberRowsModel(this)), m_delegate(new MemberRowDelegate(this))
{
    setObjectName(QStringLiteral("members-list"));
    setAccessibleName(QStringLiteral("Organization members"));
    setAccessibleDescription(QStringLiteral("Up and Down choose a member, Left and Right choose one of its actions, "
                                            "Enter runs it."));
    setModel(m_model);
    setItemDelegate(m_delegate);
    // Holds only because sizeHint gives the same height for each row; rows of differing height
    // would need this off.
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
}

// The current row is found again by identity ID, not by number, since members may have been added,
// removed or reordered. If the member is gone, no row is made current.
void MemberRowsView::setMembers(JsonArray members, QSet<QString> verified, QString ownRole, QString ownId, bool busy)
{
    const QString currentId = currentIndex().data(MemberRowsModel::IdentityRole).toString();
    // Read before the update, because making a row current below runs currentChanged, which sets
    // the focused action back to -1.
    const int focused = m_delegate->focusedAction;
    const int scrolled = verticalScrollBar()->value();
    m_model->setMembers(std::move(members), std::move(verified), std::move(ownRole), std::move(ownId), busy);
    visibleRowsChanged();
    if (!currentId.isEmpty()) {
        for (int row = 0; row < m_model->rowCount(); ++row)
            if (m_model->row(row).value(kIdentityId) == JsonValue(currentId)) {
                setCurrentIndex(m_model->index(row));
                // Has to follow setCurrentIndex for that reason. The position is restored only if
                // it still exists: position 3 is dropped when the row now offers two actions.
                if (focused < m_model->actions(row).size())
                    m_delegate->focusedAction = focused;
                break;
            }
    }
    // Comes last, since the reset and setCurrentIndex can both move the scroll position. The bar
    // limits the value to its current range.
    verticalScrollBar()->setValue(scrolled);
}

void MemberRowsView::visibleRowsChanged()
{
    // An empty list keeps the height of one row, and nine members show six and scroll. The height
    // has to be set again whenever the row count changes.
    const int rows = std::clamp(m_model->rowCount(), 1, kVisibleRows);
    setFixedHeight(rows * MemberRowDelegate::kRowHeight + 2 * frameWidth());
}

void MemberRowsView::setRun(Run run)
{
    m_run = std::move(run);
}

// The one way to run an action, for keys and mouse alike. It does nothing when the row is out of
// range, the action is not offered there, or no callback is set. The range is tested first because
// actions() does not check it.
void MemberRowsView::runAction(int row, MemberAction action)
{
    if (row < 0 || row >= m_model->rowCount() || !m_model->actions(row).contains(action) || !m_run)
        return;
    // A copy: the action may rebuild the page and with it this list.
    const JsonObject shown = m_model->row(row);
    // Nothing after this call may use the list's members, for the reason given above; callers
    // should leave right after it as well.
    m_run(shown, action);
}

// Empty when no row is current, when no action was chosen, or when the stored position lies beyond
// the actions the row offers now.
std::optional<MemberAction> MemberRowsView::focusedAction() const
{
    const QModelIndex current = currentIndex();
    if (!current.isValid())
        return std::nullopt;
    const QList<MemberAction> actions = m_model->actions(current.row());
    if (m_delegate->focusedAction < 0 || m_delegate->focusedAction >= actions.size())
        return std::nullopt;
    return actions[m_delegate->focusedAction];
}

void MemberRowsView::keyPressEvent(QKeyEvent* event)
{
    const QModelIndex current = currentIndex();
    // Keys with a modifier go to the base class. The keypad modifier is let through because Enter
    // on the number pad carries it.
    if (!current.isValid() || (event->modifiers() != Qt::NoModifier && event->modifiers() != Qt::KeypadModifier)) {
        QListView::keyPressEvent(event);
        return;
    }
    const QList<MemberAction> actions = m_model->actions(current.row());
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right: {
        if (actions.isEmpty())
            break;
        const int step = event->key() == Qt::Key_Right ? 1 : -1;
        // With nothing chosen, the starting point lies just outside the list, so that one step
        // lands on an end: with four actions, Right gives 0 and Left gives 3. The clamp then stops
        // at the ends instead of wrapping around.
        const int from = m_delegate->focusedAction < 0 ? (step > 0 ? -1 : int(actions.size())) : m_delegate->focusedAction;
        m_delegate->focusedAction = std::clamp(from + step, 0, int(actions.size()) - 1);
        viewport()->update(visualRect(current));
        event->accept();
        return;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // Without a chosen action the row's first one runs. A row without actions still swallows
        // the key.
        if (!actions.isEmpty()) {
            const std::optional<MemberAction> chosen = focusedAction();
            runAction(current.row(), chosen.value_or(actions.first()));
        }
        event->accept();
        return;
    default:
        break;
    }
    QListView::keyPressEvent(event);
}

void MemberRowsView::mouseReleaseEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid() && event->button() == Qt::LeftButton) {
        // Computed afresh from the row's present rectangle, which is in viewport coordinates like
        // the event position, so scrolling needs no correction.
        const QList<QRect> rects = m_delegate->actionRects(visualRect(index), index);
        const QList<MemberAction> actions = m_model->actions(index.row());
        for (qsizetype at = 0; at < rects.size(); ++at)
            if (rects[at].contains(event->position().toPoint())) {
                m_delegate->focusedAction = int(at);
                // The base class finishes its release handling before the action runs, because the
                // action may rebuild this list.
                QListView::mouseReleaseEvent(event);
                runAction(index.row(), actions[at]);
                return;
            }
    }
    QListView::mouseReleaseEvent(event);
}

bool MemberRowsView::viewportEvent(QEvent* event)
{
    // Each painted action names itself, as a button's tooltip would.
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        if (index.isValid()) {
            const QList<QRect> rects = m_delegate->actionRects(visualRect(index), index);
            const QStringList texts = index.data(MemberRowsModel::ActionTextsRole).toStringList();
            for (qsizetype at = 0; at < rects.size(); ++at)
                if (rects[at].contains(help->pos())) {
                    // The action's rectangle is passed along so that the tooltip disappears once
                    // the pointer leaves that action.
                    QToolTip::showText(help->globalPos(), texts[at], viewport(), rects[at]);
                    return true;
                }
        }
        // Between actions an older tooltip is taken down, and returning true keeps the base class
        // from handling the request.
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QListView::viewportEvent(event);
}

void MemberRowsView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    // A position chosen in one row could mean a different action in the next, so each newly
    // current row starts with none chosen.
    m_delegate->focusedAction = -1;
    QListView::currentChanged(current, previous);
}

}  // namespace quorvane
