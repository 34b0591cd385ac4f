#pragma once
// The record detail: one record read-only with its place, type and change date, its values behind
// the secret-handling elements (protected copy, reveal), websites, fields, notes and the user's
// rights, and the actions on it. Redrawn from the record whenever the record or what is shown of
// it changes, in the same view when another record is shown; a value revealed before a redraw of
// the same record stays revealed, and a value of another record or field starts hidden.
// Interface thread only.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include "app/core/domain.h"
#include "app/interface/focus_handover.h"

class QScrollArea;
class QVBoxLayout;

namespace quorvane {

class VaultHomeState;

class RecordDetailView : public QWidget {
    Q_OBJECT
public:
    // `state` outlives the view.
    RecordDetailView(VaultHomeState& state, VaultRecord record, QWidget* parent = nullptr);
    // The view may hold the last copy of a record that the store has dropped (after a lock).
    ~RecordDetailView() override;

    const VaultRecord& record() const { return m_record; }
    // Shows `record`, this record again or another one: redraws when it or what is shown of it
    // changed, else only updates which actions the busy guard allows. Another record starts at
    // the top with its values hidden.
    void setRecord(const VaultRecord& record);

private:
    // What the drawing depends on; the record enters it as its fingerprint, never as its text.
    QString signature(const VaultRecord& record) const;
    void buildUi();
    void updateEnabled();

    VaultHomeState& m_state;
    VaultRecord m_record;
    QString m_signature;
    QVBoxLayout* m_layout = nullptr;
    QPointer<QScrollArea> m_scroll;
    QPointer<QWidget> m_column;  // the scroll area's content: everything shown of the record
    QPointer<QToolButton> m_favorite;
    QPointer<QPushButton> m_share;
    QPointer<QPushButton> m_access;
    bool m_canShare = false;
    // A guarded control that had the focus when the busy guard disabled it.
    FocusHandover m_waiting{nullptr};
};

namespace Workspace {
// The scrolling detail column of a record.
QWidget* recordDetail(VaultHomeState& state, const VaultRecord& record);
// Opens one website line of a record in the default browser, for http and https addresses only;
// anything else is refused with a toast.
QCoro::Task<> openWebsite(VaultHomeState& state, QString line);
// The record's rights as the detail lists them: "Can read · Can edit · …".
QString permissionLine(const PermissionSet& rights);
}  // namespace Workspace

}  // namespace quorvane
