#pragma once
// RecordFieldEditor: one field row of the record editor. It edits one field of the draft in place:
// a template field as a labelled value input with a fixed name and type, an additional field in a
// panel that also renames it, changes its type, moves it up and removes it. Concealed values are
// masked until revealed; "Password" fields can be filled from the generator. Interface thread
// only; the draft outlives the row.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "app/core/domain.h"

class QComboBox;
class QGridLayout;
class QLineEdit;
class QToolButton;
class QVBoxLayout;

namespace quorvane {

class SecretTextArea;
class VaultHomeState;

class RecordFieldEditor : public QWidget {
    Q_OBJECT
public:
    struct Operations {
        // Opens the password generator; the password chosen there, or none.
        std::function<QCoro::Task<std::optional<QString>>()> onGenerate;
        // Copies a value through the protected clipboard.
        std::function<void(QString)> onCopy;
        // Takes the field out of the draft.
        std::function<void()> remove;
        // Moves the field up among the additional fields; empty for the first of them.
        std::function<void()> moveUp;
    };

    // Edits the field `fieldId` of `draft`. `state` asks the question before a concealed value
    // becomes visible; it outlives the row.
    RecordFieldEditor(VaultHomeState& state, std::shared_ptr<VaultRecord> draft, QString fieldId,
                      Operations operations, bool disabled, bool templateField, QWidget* parent = nullptr);
    ~RecordFieldEditor() override;

    const QString& fieldId() const { return m_fieldId; }
    bool templateField() const { return m_templateField; }
    bool saving() const { return m_disabled; }
    bool revealed() const { return m_revealed; }
    bool generating() const { return m_generating; }
    // The field's multi-line flag or type "Multiline": the row wants three lines once visible.
    bool wantsFullWidth() const;
    // What the value input holds.
    const QString& value() const { return m_value; }

    // Each setter rebuilds the row only when something changed.
    void setSaving(bool saving);
    void setTemplateField(bool templateField);
    void setOperations(Operations operations);

    // Sets the field's type, asking first when a concealed value would become visible.
    QCoro::Task<> changeFieldType(std::optional<QString> type);
    // Fills the value from the generator; the new password is masked.
    QCoro::Task<> generateValue();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    CustomField* field() const;
    void build();
    // Gives the keyboard focus to the new control under `key`, or to the value input.
    void passFocus(const QString& key);
    QWidget* buildValueLine(QWidget* parent);
    void placeHeader();
    void setValue(const QString& value);
    void updateCopy();

    VaultHomeState& m_state;
    std::shared_ptr<VaultRecord> m_draft;
    QString m_fieldId;
    Operations m_operations;
    bool m_disabled;
    bool m_templateField;

    QString m_value;
    bool m_revealed = false;
    bool m_generating = false;
    int m_typeResetCount = 0;

    QPointer<QWidget> m_content;
    QPointer<QLineEdit> m_line;
    QPointer<SecretTextArea> m_area;
    QPointer<QToolButton> m_copy;
    // The additional field's header: one line from 380 pixels up, else the name on its own line.
    QGridLayout* m_header = nullptr;
    QLineEdit* m_name = nullptr;
    QComboBox* m_type = nullptr;
    QToolButton* m_moveUp = nullptr;
    QToolButton* m_remove = nullptr;
    bool m_headerWide = true;
};

}  // namespace quorvane
