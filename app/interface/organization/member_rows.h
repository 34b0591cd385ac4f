#pragma once
// The member list of the members page as a model and a painting delegate, so an organization of
// any size costs the same to show: rows are read from the organization's list where they are and
// texted only when painted, and each row's actions (edit names, the verification badge, verify,
// change role) are painted in the row and answer the mouse and the keyboard. Which actions a row
// offers follows from the viewer's own role alone. Interface thread only.

#include <QAbstractListModel>
#include <QListView>
#include <QSet>
#include <QString>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

#include "base/strict_json.h"

namespace quorvane {

// "<display name or identity ID> · @<username or member>" of a member row.
QString memberRowTitle(const JsonObject& row);

// What a viewer may do on one member row, derived from the viewer's own role alone.
enum class MemberAction {
    EditNames,           // the edit icon
    ShowVerification,    // the "Organization verified" badge
    Verify,              // "Verify member" or "Manage verification"
    ChangeRole,          // "Change role"
};

// The actions a viewer with `ownRole` ("owner", "admin", anything else or empty for none) and
// identity `ownId` has on `row`, in the order the row shows them. `verified`: the row's identity
// is in the organization's verified members.
QList<MemberAction> memberRowActions(const JsonObject& row, bool verified, const QString& ownRole,
                                     const QString& ownId);

// The member rows as a list model: rows are read from the organization's list where they are
// (it is shared, not copied) and texted only when painted.
class MemberRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdentityRole = Qt::UserRole + 1,
        SubtitleRole,
        VerifiedRole,       // the identity is in the verified members
        BadgeRole,          // the badge shows "Organization verified": verified and active
        ActionsRole,        // QList<int> of MemberAction
        ActionTextsRole,    // QStringList, the painted label of each action
    };

    MemberRowsModel(QObject* parent = nullptr);

    // Shows another list; the current row is kept by identity ID by the view.
    void setMembers(JsonArray members, QSet<QString> verified, QString ownRole, QString ownId, bool busy);
    const JsonObject& row(int index) const;
    QList<MemberAction> actions(int index) const;
    bool busy() const { return m_busy; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    void indexRows();

    JsonArray m_members;
    QVector<int> m_shown;  // positions of the map elements of m_members
    QSet<QString> m_verified;
    QString m_ownRole;
    QString m_ownId;
    bool m_busy = false;
};

// Paints one member row: the edit icon, the name line with its badge, the role and status line,
// the identity ID, the verification line and the action buttons; the action the keyboard points
// at is outlined.
class MemberRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 96;

    explicit MemberRowDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Where each action of the row at `rect` is painted, in the order of its actions.
    QList<QRect> actionRects(const QRect& rect, const QModelIndex& index) const;

    // The action the keyboard points at in the current row (-1: none).
    int focusedAction = -1;

private:
    QList<QRect> placeActions(const QRect& rect, const QList<int>& kinds, const QStringList& texts,
                              const QString& title) const;

    QFont m_title;
    QFont m_small;
    QFont m_mono;
    QFont m_button;
};

// The member list: Up and Down choose a member, Left and Right choose among its actions, Enter or
// Space runs the chosen one (the first when none was chosen); a click on a painted action runs it.
class MemberRowsView : public QListView {
    Q_OBJECT
public:
    // `run` is called with a row's map and one of its actions; it may rebuild the page.
    using Run = std::function<void(const JsonObject& row, MemberAction action)>;
    explicit MemberRowsView(Run run, QWidget* parent = nullptr);

    MemberRowsModel* rowModel() const { return m_model; }
    // The page gives the list its actions afresh on every build.
    void setRun(Run run);
    // Shows another list, keeping the current member and the scroll position.
    void setMembers(JsonArray members, QSet<QString> verified, QString ownRole, QString ownId, bool busy);
    // Runs an action of a row as a click on it does (nothing when the row does not offer it; the
    // page's actions refuse while the home screen is busy).
    void runAction(int row, MemberAction action);
    // The action the keyboard points at in the current row, if any.
    std::optional<MemberAction> focusedAction() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    bool viewportEvent(QEvent* event) override;

private:
    void visibleRowsChanged();

    Run m_run;
    MemberRowsModel* m_model;
    MemberRowDelegate* m_delegate;
};

}  // namespace quorvane
