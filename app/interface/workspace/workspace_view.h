#pragma once
// The workspace page: in the wide layout the record list beside the detail of the shown record
// (or the empty state), in the compact layout the record list or, once a record is opened, its
// detail. It follows the home state at every rebuild. Interface thread only.

#include <QPointer>
#include <QWidget>

#include "app/interface/workspace/record_detail.h"
#include "app/interface/workspace/record_list.h"

class QHBoxLayout;

namespace quorvane {

class VaultHomeState;

class WorkspaceView : public QWidget {
    Q_OBJECT
public:
    // `state` outlives the view.
    explicit WorkspaceView(VaultHomeState& state, QWidget* parent = nullptr);

    void refresh();

    RecordListPanel* recordList() const { return m_list; }
    RecordDetailView* recordDetail() const { return m_detail; }

private:
    void buildUi();
    void replace(QPointer<QWidget>& slot, QWidget* widget, int stretch);

    VaultHomeState& m_state;
    QHBoxLayout* m_layout = nullptr;
    bool m_compact = false;
    QPointer<RecordListPanel> m_list;
    QPointer<RecordDetailView> m_detail;
    QPointer<QWidget> m_empty;
};

namespace Workspace {
// The workspace area for the current state.
QWidget* workspace(VaultHomeState& state);
}  // namespace Workspace

}  // namespace quorvane
