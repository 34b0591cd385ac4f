#pragma once
// The record editor: the one screen in which records are created and changed, for the personal
// vault and organization workspaces alike. `TypedRecords::editRecord` checks that the user may
// edit here, prepares a working copy (the draft), shows RecordEditor and, on save, hands the draft
// to the store. Nothing typed reaches the stored record before a save succeeds. Interface thread
// only; the home state must outlive the editor.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "app/core/domain.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace quorvane {

class FieldFlowLayout;
class Notice;
class RecordFieldEditor;
class SecretTextArea;
class VaultHomeState;

class RecordEditor : public QDialog {
    Q_OBJECT
public:
    struct Operations {
        // Opens the password generator; the password chosen there, or none.
        std::function<QCoro::Task<std::optional<QString>>()> onGenerate;
        // Asks for a new record type; none when the user changed their mind.
        std::function<QCoro::Task<std::optional<QString>>()> onChangeType;
        // Copies a field value through the protected clipboard.
        std::function<void(QString)> onCopy;
        // Stores the draft; its failures become the editor's red notice.
        std::function<QCoro::Task<>()> onSave;
    };

    // `draft` is changed in place. `compact`: the full-window layout of narrow windows.
    RecordEditor(VaultHomeState& state, std::shared_ptr<VaultRecord> draft, QList<VaultGroup> saveInGroups,
                 bool creating, Operations operations, bool compact, QWidget* parent = nullptr);
    ~RecordEditor() override;

    const VaultRecord& draft() const { return *m_draft; }
    bool creating() const { return m_creating; }
    bool saving() const { return m_saving; }
    const std::optional<QString>& error() const { return m_error; }

    // Validates and stores the draft; one save at a time. A failure stays in the red notice and
    // leaves everything typed in place.
    QCoro::Task<> save();
    // Asks for a new type and applies its template to the draft.
    QCoro::Task<> changeType();

private:
    void buildUi(bool compact);
    QWidget* buildHeader();
    QWidget* buildBody();
    QWidget* buildFooter();
    void addCustomField();
    void removeField(const QString& id);
    void moveFieldUp(const QString& id);
    void chooseSaveIn(int index);
    // Shows the draft's type and fields and the saving and error states.
    void refresh();
    void placeFields();
    void fitBodyPadding();
    // Scrolls the form to the red notice once it is laid out.
    void revealError();

    VaultHomeState& m_state;
    std::shared_ptr<VaultRecord> m_draft;
    QList<VaultGroup> m_saveInGroups;
    bool m_creating;
    Operations m_operations;
    bool m_saving = false;
    std::optional<QString> m_error;

    QLabel* m_icon = nullptr;
    QToolButton* m_close = nullptr;
    QLabel* m_typeName = nullptr;
    QPushButton* m_changeType = nullptr;
    QLineEdit* m_title = nullptr;
    QComboBox* m_saveIn = nullptr;
    Notice* m_recoveryNotice = nullptr;
    QWidget* m_templateBox = nullptr;
    FieldFlowLayout* m_templateFields = nullptr;
    QWidget* m_additionalGap = nullptr;
    QLabel* m_additionalHeading = nullptr;
    QWidget* m_headingGap = nullptr;
    QVBoxLayout* m_additionalFields = nullptr;
    QPushButton* m_addField = nullptr;
    SecretTextArea* m_notes = nullptr;
    Notice* m_errorNotice = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_save = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_body = nullptr;
    // The row of each field, by field id, so that a row keeps its state when fields move.
    QHash<QString, QPointer<RecordFieldEditor>> m_rows;
};

namespace TypedRecords {

// Opens the editor on `record`, or for a new record of a type the user picks. Refusals are toasts
// of the home screen; completes when the editor has closed or the flow was refused. Never fails.
QCoro::Task<> editRecord(VaultHomeState& state, std::optional<VaultRecord> record = std::nullopt);

// The title of the type change question, and its body for the fields the new type adds.
QString changeTypeTitle(const QString& templateName);
QString changeTypeBody(const QStringList& fieldsToAdd);

}  // namespace TypedRecords

}  // namespace quorvane
