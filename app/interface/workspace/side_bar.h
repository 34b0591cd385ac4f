#pragma once
// The side bar: the workspace header (opens "Switch workspace"), warnings about hidden data, the
// group tree of the current workspace, the list filters, the page entries and the identity row.
// It keeps no state of its own: every click changes the home state, and it redraws from the home
// state and the store at each rebuild. Interface thread only.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <set>

#include "app/core/domain.h"

class QScrollArea;
class QVBoxLayout;

namespace quorvane {

class VaultHomeState;

class SideBarPanel : public QWidget {
    Q_OBJECT
public:
    // `state` outlives the panel.
    explicit SideBarPanel(VaultHomeState& state, QWidget* parent = nullptr);

    // Redraws when anything the side bar shows has changed.
    void refresh();

private:
    QString signature() const;
    void buildUi();
    QWidget* buildHeader();
    QWidget* buildList();
    QWidget* buildFooter();
    // One entry: a 34-pixel row with a symbol and a label. A click closes the navigation drawer,
    // closes the compact record detail and runs `action`.
    QWidget* nav(const QString& label, int symbol, bool highlighted, std::function<void()> action,
                 QColor color = {});
    void groupNode(QVBoxLayout* layout, const VaultGroup& group, int depth, std::set<const VaultGroup*>& path);
    // Runs `step` after the current event, so a click never deletes the row it came from.
    void later(std::function<void(VaultHomeState&)> step);

    VaultHomeState& m_state;
    QVBoxLayout* m_layout = nullptr;
    QPointer<QWidget> m_content;
    QScrollArea* m_scroll = nullptr;
    QString m_signature;
};

namespace Workspace {
// The side bar for the current state.
QWidget* sidebar(VaultHomeState& state);
}  // namespace Workspace

}  // namespace quorvane
