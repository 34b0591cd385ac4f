#pragma once
// The group editor: creates a group or subgroup in the workspace that was current when it opened,
// or edits the name and description of an existing group. It saves while open, keeps failures in
// a red notice and stays open; after a save it selects the group. Interface thread only.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>

#include <optional>

#include "app/core/domain.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;

namespace quorvane {

class DialogFrame;
class Notice;
class VaultHomeState;

class GroupEditorDialog : public QDialog {
    Q_OBJECT
public:
    // `state` outlives the dialog. `group` is none for a new group.
    GroupEditorDialog(VaultHomeState& state, std::optional<VaultGroup> group, QWidget* parent = nullptr);
    ~GroupEditorDialog() override;

    const QString& targetWorkspace() const { return m_workspace; }
    qint64 expectedRevision() const { return m_expectedRevision; }
    std::optional<QString> error() const { return m_error; }
    // The ids the "Parent group" drop-down offers after "Root group".
    QStringList parentChoices() const;

private:
    void buildUi();
    void setError(std::optional<QString> error);
    QCoro::Task<> save();

    VaultHomeState& m_state;
    std::optional<VaultGroup> m_group;
    QString m_workspace;
    QString m_id;
    qint64 m_expectedRevision = 0;
    std::optional<QString> m_parent;
    bool m_restricted = false;
    std::optional<QString> m_error;

    std::unique_ptr<DialogFrame> m_frame;
    QLineEdit* m_name = nullptr;
    QPlainTextEdit* m_description = nullptr;
    QComboBox* m_parentBox = nullptr;
    QCheckBox* m_restrictedSwitch = nullptr;
    QPointer<Notice> m_errorNotice;
};

}  // namespace quorvane
