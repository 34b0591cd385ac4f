#pragma once
// The record editor driven the way a user drives it: start the flow from the home screen, pick a
// type, type into the inputs, press the buttons, read the red notice.

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <QCoro/QCoroTask>

#include "app/interface/editor/field_editor.h"
#include "app/interface/editor/record_editor.h"
#include "app/interface/design.h"
#include "tests/workspace/workspace_fixture.h"

namespace quorvane::test {

// The record editor (or any dialog) opened last through the home state.
class EditorDriver {
public:
    explicit EditorDriver(VaultHomeState& state) : m_state(state) {}

    QDialog* dialog() const
    {
        const QList<QDialog*> open = m_state.openDialogs();
        return open.isEmpty() ? nullptr : open.last();
    }
    RecordEditor* editor() const
    {
        for (QDialog* open : m_state.openDialogs())
            if (auto* found = qobject_cast<RecordEditor*>(open))
                return found;
        return nullptr;
    }

    // Starts the flow for a new record and picks `typeId` in the type picker.
    void startNew(const QString& typeId)
    {
        flow.emplace(TypedRecords::editRecord(m_state));
        settle();
        pickType(typeId);
    }
    // Starts the flow on an existing record.
    void startEdit(const VaultRecord& record)
    {
        flow.emplace(TypedRecords::editRecord(m_state, record));
        settle();
    }
    // Chooses a row of the open record type picker.
    void pickType(const QString& typeId)
    {
        QDialog* picker = dialog();
        if (!picker)
            return;
        if (auto* row = picker->findChild<QWidget*>(QStringLiteral("type-") + typeId)) {
            QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() / 2));
            settle();
        }
    }

    template <typename T = QWidget>
    T* find(const QString& key) const
    {
        QDialog* open = dialog();
        return open ? open->findChild<T*>(key) : nullptr;
    }
    // A row's replaced controls stay hidden until they are deleted: the shown one counts.
    template <typename T = QWidget>
    T* inEditor(const QString& key) const
    {
        RecordEditor* open = editor();
        if (!open)
            return nullptr;
        for (T* found : open->findChildren<T*>(key))
            if (!found->isHidden() && found->isVisibleTo(open))
                return found;
        return open->findChild<T*>(key);
    }
    void click(const QString& key) const
    {
        if (auto* button = find<QAbstractButton>(key))
            button->click();
        settle();
    }

    // The id of the draft's first field with this name ("" when none).
    QString fieldId(const QString& name) const
    {
        if (RecordEditor* open = editor())
            for (const CustomField& field : open->draft().fields)
                if (field.name == name)
                    return field.id;
        return {};
    }
    const CustomField* field(const QString& name) const
    {
        if (RecordEditor* open = editor())
            for (const CustomField& field : open->draft().fields)
                if (field.name == name)
                    return &field;
        return nullptr;
    }
    RecordFieldEditor* row(const QString& name) const
    {
        return inEditor<RecordFieldEditor>(QStringLiteral("field-") + fieldId(name));
    }
    // The value input of a field: a single-line input or a multi-line area.
    QLineEdit* lineInput(const QString& name) const
    {
        return inEditor<QLineEdit>(QStringLiteral("field-value-") + fieldId(name));
    }
    void setValue(const QString& name, const QString& value) const
    {
        const QString key = QStringLiteral("field-value-") + fieldId(name);
        if (auto* line = inEditor<QLineEdit>(key))
            line->setText(value);
        else if (auto* area = inEditor<QPlainTextEdit>(key))
            area->setPlainText(value);
    }
    void setTitle(const QString& title) const
    {
        if (auto* input = inEditor<QLineEdit>(QStringLiteral("record-title")))
            input->setText(title);
    }
    // Appends an additional field through "Add custom field" and names and types it.
    void addField(const QString& name, const QString& type) const
    {
        RecordEditor* open = editor();
        if (!open)
            return;
        open->findChild<QAbstractButton*>(QStringLiteral("add-custom-field"))->click();
        settle();
        const QString id = open->draft().fields.last().id;
        open->findChild<QLineEdit*>(QStringLiteral("field-name-") + id)->setText(name);
        chooseType(id, type);
    }
    // Picks a type in a field's drop-down as a user does.
    void chooseType(const QString& id, const QString& type) const
    {
        auto* box = inEditor<QComboBox>(QStringLiteral("field-type-") + id);
        if (!box)
            return;
        const int index = box->findText(type);
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
        settle();
    }
    void save() const
    {
        if (auto* button = inEditor<QAbstractButton>(QStringLiteral("save-record")))
            button->click();
        settle();
    }
    // The red notice of the editor, "" when none shows.
    QString error() const
    {
        auto* notice = inEditor<Notice>(QStringLiteral("record-error"));
        return notice && notice->isVisibleTo(editor()) ? notice->message() : QString();
    }

    std::optional<QCoro::Task<>> flow;

private:
    VaultHomeState& m_state;
};

}  // namespace quorvane::test

