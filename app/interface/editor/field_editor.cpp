/*
 * Shows one field of a shared draft and writes each edit of its name, type or value straight back
 * into that draft. The contents are rebuilt rather than patched: a change of mode, type, masking
 * or saving state sets a member and calls build(), which makes new controls from the draft and
 * m_value, hands over the focus and then discards the old ones. Value edits run through
 * setValue(), which keeps m_value, the draft and the copy button in step. The two coroutines can
 * outlast the row, so they check that it still exists after each wait.
 */
#include "app/interface/editor/field_editor.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/secure_wipe.h"
#include "app/core/templates.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/editor/editor_icons.h"
#include "app/interface/editor/secret_text_area.h"
#include "app/interface/icons.h"
#include "app/interface/secure_secret_widgets.h"

namespace quorvane {

namespace {

constexpr int kWideHeader = 380;
constexpr int kTypeBoxWidth = 125;

QString hintFor(const QString& type, bool templateField)
{
    if (type == fieldType::boolean)
        return QStringLiteral("true or false");
    if (type == fieldType::date)
        return QStringLiteral("YYYY-MM-DD");
    return templateField ? QString() : QStringLiteral("Field value");
}

// The single-line value input with the selection controls and the menu of the secret inputs; the
// boundary announces it as a protected value only while the field is concealed.
SecretClipboardBoundary* singleLineInput(QLineEdit* input, bool concealed, QWidget* parent)
{
    if (concealed)
        return secretInput(input, parent);
    // Values that are not concealed still keep the keyboard from predicting words or capitalising,
    // either of which could alter what is typed.
    input->setInputMethodHints(input->inputMethodHints() | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    secretSelectionControls().attach(input);
    input->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(input, &QLineEdit::customContextMenuRequested, input, [input](const QPoint& position) {
        QMenu* menu = secretContextMenu(input, input);
        // popup() returns at once, so the menu has to delete itself when it closes; otherwise
        // nothing here would free it after use.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(input->mapToGlobal(position));
    });
    return new SecretClipboardBoundary(input, false, parent);
}

}  // namespace

RecordFieldEditor::RecordFieldEditor(VaultHomeState& state, std::shared_ptr<VaultRecord> draft, QString fieldId,
                                     Operations operations, bool disabled, bool templateField, QWidget* parent)
    : QWidget(parent),
      m_state(state),
      m_draft(std::move(draft)),
      m_fieldId(std::move(fieldId)),
      m_operations(std::move(operations)),
      m_disabled(disabled),
      m_templateField(templateField)
{
    setObjectName(QStringLiteral("field-") + m_fieldId);
    // The value is copied before build(), because the inputs are filled from m_value and not from
    // the draft.
    if (const CustomField* edited = field())
        m_value = edited->value;
    // This outer layout lasts as long as the row; build() only swaps the content widget inside it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    build();
}

RecordFieldEditor::~RecordFieldEditor()
{
    // The child widgets still exist here, since QWidget's destructor deletes them after this body,
    // so the text area can still be reached.
    if (m_area)
        m_area->wipeText();
    wipe(m_value);
}

// Searches by id on each call, since a kept pointer would dangle once the draft's list grew or
// lost an entry. The result is null when the field has left the draft, and it must not be held
// across a wait or a change to the list.
CustomField* RecordFieldEditor::field() const
{
    for (CustomField& candidate : m_draft->fields)
        if (candidate.id == m_fieldId)
            return &candidate;
    return nullptr;
}

bool RecordFieldEditor::wantsFullWidth() const
{
    const CustomField* edited = field();
    return edited && edited->multiline;
}

// Rebuilding loses nothing the user typed, because name, type and value are already in the draft
// or in m_value. A revealed value stays revealed.
void RecordFieldEditor::setSaving(bool saving)
{
    if (saving == m_disabled)
        return;
    m_disabled = saving;
    build();
}

void RecordFieldEditor::setTemplateField(bool templateField)
{
    if (templateField == m_templateField)
        return;
    m_templateField = templateField;
    build();
}

void RecordFieldEditor::setOperations(Operations operations)
{
    // Read before the assignment overwrites it. The buttons look up m_operations when clicked, so
    // new callbacks work without a rebuild; only the enabled state of the move-up button is fixed
    // at build time. A field that becomes the first one loses moveUp, and that alone triggers
    // build().
    const bool couldMoveUp = bool(m_operations.moveUp);
    m_operations = std::move(operations);
    if (couldMoveUp != bool(m_operations.moveUp))
        build();
}

// Does not touch the input: text typed there arrives here through textChanged, and a caller that
// changes the value from elsewhere, as generateValue() does, must call build() afterwards to show
// it.
void RecordFieldEditor::setValue(const QString& value)
{
    if (value == m_value)
        return;
    wipe(m_value);
    m_value = value;
    if (CustomField* edited = field())
        edited->value = value;
    updateCopy();
}

void RecordFieldEditor::updateCopy()
{
    // An empty value has nothing to copy.
    if (m_copy)
        m_copy->setEnabled(!m_disabled && !m_value.isEmpty());
}

QWidget* RecordFieldEditor::buildValueLine(QWidget* parent)
{
    const CustomField* edited = field();
    const QString type = edited ? edited->type : fieldType::text;
    const bool concealed = isConcealedFieldType(type);
    const bool masked = concealed && !m_revealed;
    // A masked value gets the single-line input even when it is multi-line, because the password
    // echo mode belongs to QLineEdit. Revealing such a field therefore swaps the line for a text
    // area, and hiding it swaps back.
    const bool threeLines = !masked && edited && (edited->multiline || type == fieldType::multiline);
    // Both kinds of input carry the same object name, so passFocus() finds the successor even when
    // a rebuild turns the line into a text area.
    const QString key = QStringLiteral("field-value-") + m_fieldId;
    const QString hint = hintFor(type, m_templateField);

    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);

    QWidget* input = nullptr;
    if (threeLines) {
        auto* area = new SecretTextArea(concealed, line);
        area->setObjectName(key);
        area->setPlaceholderText(hint);
        area->setVisibleLines(1, 3);
        area->setPlainText(m_value);
        area->setEnabled(!m_disabled);
        if (m_templateField && edited)
            area->setAccessibleName(edited->name);
        // Connected after setPlainText(), so filling the new area does not report back as an edit.
        // The single-line input below keeps the same order.
        connect(area, &QPlainTextEdit::textChanged, this, [this, area] { setValue(area->toPlainText()); });
        m_area = area;
        input = area;
    } else {
        auto* edit = new QLineEdit;
        edit->setObjectName(key);
        edit->setPlaceholderText(hint);
        edit->setText(m_value);
        edit->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
        edit->setEnabled(!m_disabled);
        if (m_templateField && edited)
            edit->setAccessibleName(edited->name);
        connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { setValue(text); });
        // m_line keeps the edit itself, while `input` is the boundary widget around it that goes
        // into the row. Focus and the caption's buddy need the edit.
        m_line = edit;
        input = singleLineInput(edit, concealed, line);
    }
    row->addWidget(input, 1);

    if (concealed) {
        QToolButton* reveal = tinyIcon(vaultIcon(m_revealed ? VaultIcon::EyeOff : VaultIcon::Eye),
                                       m_revealed ? QStringLiteral("Hide value") : QStringLiteral("Reveal value"),
                                       [this] {
                                           // The rebuild replaces this very button while its click
                                           // is still being handled, which is why build() deletes
                                           // the old contents later and not at once.
                                           m_revealed = !m_revealed;
                                           build();
                                       },
                                       line);
        reveal->setObjectName(QStringLiteral("field-reveal-") + m_fieldId);
        reveal->setEnabled(!m_disabled);
        row->addWidget(reveal, 0, Qt::AlignTop);
    }
    if (type == fieldType::password) {
        QToolButton* generate = tinyIcon(editorIcon(EditorIcon::Sparkle), QStringLiteral("Generate password"),
                                         [this] { generateValue(); }, line);
        generate->setObjectName(QStringLiteral("field-generate-") + m_fieldId);
        // Off while a generation runs, so the button cannot start a second one; generateValue()
        // rebuilds the row at both ends to update this.
        generate->setEnabled(!m_disabled && !m_generating);
        row->addWidget(generate, 0, Qt::AlignTop);
    }
    QToolButton* copy = tinyIcon(vaultIcon(VaultIcon::Copy), QStringLiteral("Copy"), [this] {
        // Passes m_value as it is at the click, so copying works while the value is masked and
        // needs no reveal.
        if (m_operations.onCopy)
            m_operations.onCopy(m_value);
    }, line);
    copy->setObjectName(QStringLiteral("field-copy-") + m_fieldId);
    row->addWidget(copy, 0, Qt::AlignTop);
    m_copy = copy;
    updateCopy();
    return line;
}

// Replaces the whole contents of the row. The new controls are complete, visible and focused
// before the old ones are hidden, and the old ones are held in guarded pointers in case they
// vanish on the way.
void RecordFieldEditor::build()
{
    QPointer<QWidget> old = m_content;
    QPointer<SecretTextArea> oldArea = m_area;
    // The control that holds the keyboard focus is replaced too: its successor takes the focus
    // over before the old one is hidden, which would hand it to the dialog's first control.
    QString focusedKey;
    // Object names are made from the field id and so stay the same across rebuilds, which lets a
    // name stand for the focused control. The key stays empty on the first build or when the focus
    // is outside this row.
    if (QWidget* focused = QApplication::focusWidget(); old && focused && old->isAncestorOf(focused))
        focusedKey = focused->objectName();
    // Each form of the row creates only some of these controls. The header pointers are plain
    // ones, so without the reset they would dangle once the old contents are deleted, and
    // resizeEvent() would go on to use them.
    m_line = nullptr;
    m_area = nullptr;
    m_copy = nullptr;
    m_header = nullptr;
    m_name = nullptr;
    m_type = nullptr;
    m_moveUp = nullptr;
    m_remove = nullptr;

    const CustomField* edited = field();
    auto* content = new QWidget(this);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    if (m_templateField) {
        auto* caption = new QLabel(edited ? edited->name : QString(), content);
        caption->setObjectName(QStringLiteral("field-label-") + m_fieldId);
        // The name is user text; as plain text, anything in it that looks like markup is shown
        // literally.
        caption->setTextFormat(Qt::PlainText);
        setTextStyle(caption, TextStyle::FieldLabel);
        layout->addWidget(caption);
        layout->addWidget(gap(7, content));
        QWidget* line = buildValueLine(content);
        layout->addWidget(line);
        // buildValueLine() sets exactly one of the two pointers, so the caption is tied to
        // whichever input was made.
        if (m_line)
            caption->setBuddy(m_line);
        else if (m_area)
            caption->setBuddy(m_area);
    } else {
        auto* inner = new QWidget;
        auto* column = new QVBoxLayout(inner);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);

        m_header = new QGridLayout;
        m_header->setContentsMargins(0, 0, 0, 0);
        m_header->setHorizontalSpacing(0);
        m_header->setVerticalSpacing(8);
        m_name = new QLineEdit(inner);
        m_name->setObjectName(QStringLiteral("field-name-") + m_fieldId);
        m_name->setPlaceholderText(QStringLiteral("Field name"));
        m_name->setAccessibleName(QStringLiteral("Field name"));
        m_name->setText(edited ? edited->name : QString());
        m_name->setEnabled(!m_disabled);
        connect(m_name, &QLineEdit::textChanged, this, [this](const QString& text) {
            // Untrimmed: the save checks the name as typed.
            if (CustomField* target = field())
                target->name = text;
        });
        m_type = new QComboBox(inner);
        m_type->setObjectName(QStringLiteral("field-type-") + m_fieldId);
        m_type->setAccessibleName(QStringLiteral("Field type"));
        // The drop-down arrow takes its own room at the right edge; in this narrow box the common
        // right padding on top of it would leave too little for "Concealed".
        m_type->setStyleSheet(QStringLiteral("QComboBox { padding-left: 10px; padding-right: 0px; }"));
        m_type->addItems(knownFieldTypes());
        // A type that is not in the known list gives index -1, which leaves the box without a
        // selection; the draft keeps its type until the user picks another.
        m_type->setCurrentIndex(int(knownFieldTypes().indexOf(edited ? edited->type : fieldType::text)));
        m_type->setProperty("typeResetCount", m_typeResetCount);
        m_type->setEnabled(!m_disabled);
        // `activated` fires only for a choice made by the user, so setCurrentIndex() above does
        // not start a type change.
        connect(m_type, &QComboBox::activated, this, [this](int index) {
            if (index >= 0 && index < knownFieldTypes().size())
                changeFieldType(knownFieldTypes().at(index));
        });
        m_moveUp = tinyIcon(editorIcon(EditorIcon::ArrowUp), QStringLiteral("Move field up"), [this] {
            if (m_operations.moveUp)
                m_operations.moveUp();
        }, inner);
        m_moveUp->setObjectName(QStringLiteral("field-move-up-") + m_fieldId);
        m_moveUp->setEnabled(!m_disabled && bool(m_operations.moveUp));
        m_remove = tinyIcon(editorIcon(EditorIcon::Close), QStringLiteral("Remove field"), [this] {
            if (m_operations.remove)
                m_operations.remove();
        }, inner);
        m_remove->setObjectName(QStringLiteral("field-remove-") + m_fieldId);
        m_remove->setEnabled(!m_disabled);
        // A width of 0 means no size has been given yet and counts as wide; resizeEvent() corrects
        // the guess. At 380 pixels the header takes one line, at 379 two.
        m_headerWide = width() >= kWideHeader || width() == 0;
        placeHeader();
        column->addLayout(m_header);
        column->addWidget(gap(8, inner));
        column->addWidget(buildValueLine(inner));
        auto* panel = new Panel(inner, 12, content);
        layout->addWidget(panel);
    }
    // The local variable hides QWidget::layout(), so `this->` is needed to reach the row's outer
    // layout.
    this->layout()->addWidget(content);
    // At once rather than on the layout's next turn, so the row never shows without its input.
    content->show();
    m_content = content;
    if (!focusedKey.isEmpty())
        passFocus(focusedKey);
    // The old contents may be the sender of the signal that asked for this rebuild.
    if (old) {
        // deleteLater() waits for the event loop, so the old contents are hidden now to keep two
        // copies of the row from showing, and the old area is told to wipe its text without
        // waiting for the deletion.
        old->hide();
        old->deleteLater();
        if (oldArea)
            oldArea->wipeText();
    }
    // The new contents may want another height, for example after a line became a text area, so
    // the parent layout is told to ask again.
    updateGeometry();
}

void RecordFieldEditor::passFocus(const QString& key)
{
    // The new control of the same key, else the value input (the generator's button is off while
    // it runs); a row that is all disabled while it saves takes nothing.
    QWidget* successor = m_content->findChild<QWidget*>(key);
    if (!successor || !successor->isEnabled())
        successor = m_line ? static_cast<QWidget*>(m_line) : static_cast<QWidget*>(m_area);
    if (successor && successor->isEnabled())
        successor->setFocus(Qt::OtherFocusReason);
}

// Rearranges the existing controls instead of rebuilding, so typed text, cursor and focus survive
// a resize. removeWidget() only takes a control out of the grid; it remains a child of the panel.
void RecordFieldEditor::placeHeader()
{
    if (!m_header)
        return;
    for (QWidget* control : {static_cast<QWidget*>(m_name), static_cast<QWidget*>(m_type),
                             static_cast<QWidget*>(m_moveUp), static_cast<QWidget*>(m_remove)})
        m_header->removeWidget(control);
    // A grid keeps stretch and minimum widths after its items leave. Without the reset, the 8
    // pixel gap of column 1 in the wide form would carry over to the narrow one, where that column
    // holds the move-up button. Six columns cover the five in use.
    for (int column = 0; column < 6; ++column) {
        m_header->setColumnStretch(column, 0);
        m_header->setColumnMinimumWidth(column, 0);
    }
    if (m_headerWide) {
        // Name, 8 pixels, the type at 125, move up, remove: one line.
        m_type->setFixedWidth(kTypeBoxWidth);
        m_header->addWidget(m_name, 0, 0);
        m_header->setColumnStretch(0, 1);
        m_header->setColumnMinimumWidth(1, 8);
        m_header->addWidget(m_type, 0, 2);
        m_header->addWidget(m_moveUp, 0, 3);
        m_header->addWidget(m_remove, 0, 4);
    } else {
        // The name on a line of its own; below it the type takes the free space.
        m_type->setMinimumWidth(0);
        // setFixedWidth() pins both the minimum and the maximum to 125, so both have to be
        // released before the box can stretch.
        m_type->setMaximumWidth(QWIDGETSIZE_MAX);
        m_header->addWidget(m_name, 0, 0, 1, 3);
        m_header->addWidget(m_type, 1, 0);
        m_header->setColumnStretch(0, 1);
        m_header->addWidget(m_moveUp, 1, 1);
        m_header->addWidget(m_remove, 1, 2);
    }
}

void RecordFieldEditor::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool wide = event->size().width() >= kWideHeader;
    // Acts only when the width crosses the threshold, so dragging from 500 to 400 pixels moves
    // nothing, while 400 to 370 rearranges the header once.
    if (m_header && wide != m_headerWide) {
        m_headerWide = wide;
        placeHeader();
    }
}

// The type is taken by value because the coroutine can still be waiting after the caller's
// argument is gone.
QCoro::Task<> RecordFieldEditor::changeFieldType(std::optional<QString> type)
{
    CustomField* edited = field();
    if (!type || m_templateField || m_disabled || !edited)
        co_return;
    // The row may be deleted while the question is open; this pointer then turns null, and no
    // member may be used.
    QPointer<RecordFieldEditor> self(this);
    // Asks only when a stored value would be exposed: an empty field, or a move from one concealed
    // type to another, changes at once.
    if (edited->concealed() && !isConcealedFieldType(*type) && !edited->value.isEmpty()) {
        QCoro::Task<bool> asking = Dialogs::ask(
            m_state, QStringLiteral("Make this field visible?"),
            QStringLiteral("This changes a concealed field to a visible field. Its value is preserved."),
            QStringLiteral("Make visible"));
        const bool confirmed = co_await std::move(asking);
        if (!self)
            co_return;
        if (!confirmed) {
            // A new drop-down starts again from the type the field still has.
            ++m_typeResetCount;
            // The drop-down already shows the rejected choice, so it is rebuilt from the draft,
            // whose type has not been touched.
            build();
            co_return;
        }
        // Looked up again because the draft's list may have changed during the wait, which would
        // leave the earlier pointer invalid.
        edited = field();
        if (!edited)
            co_return;
    }
    edited->type = *type;
    // A value revealed under the old type starts masked again if the new type is concealed too.
    m_revealed = false;
    build();
}

QCoro::Task<> RecordFieldEditor::generateValue()
{
    if (!m_operations.onGenerate)
        co_return;
    QPointer<RecordFieldEditor> self(this);
    m_generating = true;
    build();
    // The local copy keeps the callable alive through the wait. setOperations() may replace
    // m_operations meanwhile, and a coroutine started from a lambda still uses that lambda's
    // captures after it resumes.
    auto generate = m_operations.onGenerate;
    QCoro::Task<std::optional<QString>> generating = generate();
    std::optional<QString> password = co_await std::move(generating);
    // With the row gone there is nowhere to put the password, so it is wiped and no member is
    // touched.
    if (!self) {
        if (password)
            wipe(*password);
        co_return;
    }
    if (password) {
        setValue(*password);
        wipe(*password);
        m_revealed = false;
    }
    // Also reached when no password was chosen: value and masking then stay as they were. The flag
    // is cleared before build(), which turns the button back on and puts the new value into the
    // input.
    m_generating = false;
    build();
}

}  // namespace quorvane
