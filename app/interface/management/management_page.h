#pragma once
// The management console: the home screen's page "administration" for an organization workspace.
// The entry decides what the page shows; OrganizationManagementPage is the console's frame
// (heading, progress, notices, section chips, the cards above every section and the section),
// redrawn from its state whenever that changes; the building blocks below are what every section
// builds with. Interface thread only.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/interface/kept_elements.h"
#include "app/interface/management/admin_field.h"
#include "app/interface/management/management_state.h"

class QPushButton;
class QVBoxLayout;

namespace quorvane {

class VaultHomeState;

namespace OrganizationManagement {

// The element of the page "administration": the authority-migration page while the active
// organization needs one, the console while it is unlocked, else the organization access page.
QWidget* organizationAdministrationPage(VaultHomeState& home);

// The console state the home screen holds now (created by the entry), or null.
OrganizationManagementPageState* consoleState(VaultHomeState& home);

}  // namespace OrganizationManagement

class OrganizationManagementPage : public QWidget {
    Q_OBJECT
public:
    // `state` is not owned; the page shows nothing more once it is gone.
    explicit OrganizationManagementPage(OrganizationManagementPageState& state, QWidget* parent = nullptr);

    OrganizationManagementPageState* state() const { return m_state; }
    // Draws the frame from the state now (tests; the page otherwise redraws once per turn of the
    // event loop after a change).
    void redrawNow();

    // During a redraw: the element kept under `key` by the page being drawn, made by `make` the
    // first time and handed back afterwards, so a text being typed keeps its focus. Outside a
    // redraw: a fresh element.
    static QWidget* keep(const QString& key, const std::function<QWidget*()>& make);

private:
    void scheduleRedraw();
    QWidget* build();
    QWidget* chips();

    QPointer<OrganizationManagementPageState> m_state;
    QVBoxLayout* m_layout = nullptr;
    QWidget* m_content = nullptr;
    bool m_pending = false;
    KeptElements m_kept;
};

// --- Building blocks of the sections ------------------------------------------------------------

namespace ManagementBlocks {

// A surface card: the title, the subtitle (if any) as a caption, then the children (owned).
QWidget* card(const QString& title, const QList<QWidget*>& children, const std::optional<QString>& subtitle = std::nullopt);
QWidget* caption(const QString& text);
QWidget* emptyState(const QString& text);

struct ActionOptions {
    bool enabled = true;
    std::optional<QIcon> icon{};  // a right chevron when none
};
// An outlined button; without a handler (disabled) while the console is busy or loading, when not
// `enabled`, or when the server does not offer the capability its label needs.
QPushButton* action(OrganizationManagementPageState& state, const QString& label, std::function<void()> handler,
                    ActionOptions options = {});

// The label above a dense drop-down (element key "management-select-" and the label) showing `value` (the first option when it is none of them); disabled while
// the console is busy. Choosing an entry calls `onChanged` with its key.
QWidget* select(OrganizationManagementPageState& state, const QString& label, const QString& value,
                  const AdminOptions& options, std::function<void(const QString&)> onChanged, int width = 185);

// The label above a dense text field (element key "management-input-" and the label) that calls `onChanged` with the whole text after every change; it keeps its
// text and focus across redraws.
QWidget* input(OrganizationManagementPageState& state, const QString& label,
                 std::function<void(const QString&)> onChanged, const QString& initial, int width = 300);

}  // namespace ManagementBlocks

}  // namespace quorvane
