/*
 * Lets the user create or edit a vault record in a modal dialog, from the permission checks before
 * it opens to the home screen showing the saved result. The flow at the end builds a private draft
 * and hands the dialog a set of callbacks; the dialog changes the draft and reports through those
 * callbacks, so it does not talk to the store itself. The draft is shared by the dialog, its field
 * rows and the callbacks, and the view is rebuilt from it by refresh after a change. Most steps
 * are coroutines that wait on other dialogs or on the store, so guarded pointers are tested again
 * after a wait before the home state or the editor is touched.
 */
#include "app/interface/editor/record_editor.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/errors.h"
#include "base/secure_wipe.h"
#include "app/core/templates.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/dialogs/generator_dialog.h"
#include "app/interface/editor/editor_icons.h"
#include "app/interface/editor/field_editor.h"
#include "app/interface/editor/field_validation.h"
#include "app/interface/editor/secret_text_area.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/record_icons.h"
#include "app/interface/vault_home.h"
#include "app/interface/workspace/visible_records.h"
#include "app/organization/connection/organization_connections.h"
#include "app/sync/personal_sync.h"

namespace quorvane {

namespace {

// Outer size of the dialog when it is not compact. With 16 pixels of padding on both sides, 688
// pixels remain for the fields, which is enough for two columns.
constexpr int kWideWidth = 720;
constexpr int kWideHeight = 640;
constexpr int kPadding = 16;
constexpr int kFieldSpacing = 12;
constexpr int kTwoColumns = 600;
// The value of the "Save in" entry that stands for no group. It is turned back into an empty group
// by chooseSaveIn and must not be stored as a group id.
const QString kPersonal = QStringLiteral("personal");
// The server and workspace value of records kept on this device; other values are treated as an
// organization.
const QString kLocal = QStringLiteral("local");

// Takes the technical marker out of an exception text before it reaches the user, in the editor's
// notice or in a toast.
QString withoutBadState(QString text)
{
    return withoutFirst(std::move(text), QStringLiteral("Bad state: "));
}

// The protected copy of a field: a refusal of the host shows nothing, as everywhere else.
QCoro::Task<> copyField(QPointer<VaultHomeState> state, QString value)
{
    if (state) {
        // An exception is swallowed here so that the wipe below still runs when the copy is
        // refused. The caller drops the returned task, so nobody could receive the exception
        // anyway.
        try {
            QCoro::Task<> copying = state->copy(value, QStringLiteral("Field"));
            co_await std::move(copying);
        } catch (...) {
        }
    }
    wipe(value);
}

}  // namespace

// The template fields: rows of one or two fields, 12 pixels apart. From 600 pixels of width a
// field without the multi-line flag takes half the width less the gap, so two stand side by side.
class FieldFlowLayout : public QLayout {
public:
    explicit FieldFlowLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~FieldFlowLayout() override
    {
        // Deleting a layout item leaves its widget alone; the rows belong to their parent widgets.
        // takeAt gives null once the list is empty, which ends the loop.
        while (QLayoutItem* item = takeAt(0))
            delete item;
    }

    // Appends without marking the layout stale, so whoever adds rows has to call invalidate
    // afterwards, as placeFields does.
    void addItem(QLayoutItem* item) override { m_items.append(item); }
    int count() const override { return int(m_items.size()); }
    // QList::value gives null for an index out of range, which is how Qt's layout code recognises
    // the end of the items.
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override
    {
        // Unlike value, QList::takeAt requires a valid index, so the range is tested first and the
        // end is reported as null.
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override
    {
        // Before the first placement there is no width to measure with, so 300 pixels stand in.
        // The returned width is 0 so that the layout does not force the body wider; only the
        // height is a demand.
        const int width = geometry().width() > 0 ? geometry().width() : 300;
        return {0, heightForWidth(width)};
    }
    void setGeometry(const QRect& rect) override
    {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

private:
    // Measures and places with the same pass, so the height promised by heightForWidth matches
    // what setGeometry uses. With apply false nothing moves and only the total height is returned;
    // an empty layout gives 0.
    int arrange(const QRect& rect, bool apply) const
    {
        const int available = rect.width();
        int x = 0;
        int y = 0;
        int rowHeight = 0;
        for (QLayoutItem* item : m_items) {
            const auto* row = qobject_cast<RecordFieldEditor*>(item->widget());
            // An item that is not a field row counts as full width, because the cast gives null.
            const bool half = available >= kTwoColumns && row && !row->wantsFullWidth();
            // At 688 pixels half a row is (688 - 12) / 2 = 338. The second field starts at 350 and
            // ends at 688, so it fits; a third would start at 700 and wraps. An odd width rounds
            // down, so two halves and the gap still fit.
            const int width = half ? (available - kFieldSpacing) / 2 : available;
            // The test on x keeps the first item of a row where it is, so no empty row appears.
            // After a full-width item x is already past the edge, which sends the next item to a
            // new row.
            if (x > 0 && x + width > available) {
                x = 0;
                y += rowHeight + kFieldSpacing;
                rowHeight = 0;
            }
            const int height = item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
            if (apply)
                item->setGeometry(QRect(rect.x() + x, rect.y() + y, width, height));
            x += width + kFieldSpacing;
            // A row is as tall as its tallest field; the next row starts below that, not below the
            // last field placed.
            rowHeight = std::max(rowHeight, height);
        }
        return y + rowHeight;
    }

    QList<QLayoutItem*> m_items;
};

// --- RecordEditor -----------------------------------------------------------------------------------------

RecordEditor::RecordEditor(VaultHomeState& state, std::shared_ptr<VaultRecord> draft, QList<VaultGroup> saveInGroups,
                           bool creating, Operations operations, bool compact, QWidget* parent)
    : QDialog(parent),
      m_state(state),
      m_draft(std::move(draft)),
      m_saveInGroups(std::move(saveInGroups)),
      m_creating(creating),
      m_operations(std::move(operations))
{
    setObjectName(QStringLiteral("record-editor"));
    // Done before the first refresh, so the rows are created from the normalised field list.
    m_draft->normalizeTemplateFields();
    buildUi(compact);
    refresh();
    if (!compact)
        m_title->setFocus(Qt::OtherFocusReason);
}

RecordEditor::~RecordEditor()
{
    // Nothing typed stays behind in the inputs of a closed editor.
    QString title = m_title->text();
    wipe(title);
    m_title->clear();
    m_notes->wipeText();
}

void RecordEditor::buildUi(bool compact)
{
    setWindowTitle(m_creating ? QStringLiteral("Create a record") : QStringLiteral("Edit record"));
    if (compact) {
        // Full window, no margin: the editor covers the home screen.
        setWindowFlag(Qt::FramelessWindowHint);
        // Without a parent there is no window to cover, and the size is left to Qt. The size is
        // read once, when the dialog is built.
        if (QWidget* window = parentWidget() ? parentWidget()->window() : nullptr) {
            setFixedSize(window->size());
            // Maps the top left corner of the window's contents, so the frameless dialog covers
            // the contents and not the window's own title bar.
            move(window->mapToGlobal(QPoint(0, 0)));
        }
    } else {
        setFixedSize(kWideWidth, kWideHeight);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    layout->addWidget(divider(this));
    // The stretch gives the body all the height the header and footer leave, so those two stay in
    // place while the fields scroll.
    layout->addWidget(buildBody(), 1);
    layout->addWidget(divider(this));
    // The footer is built last because buildFooter also changes the push buttons it finds in the
    // whole dialog, including those already made for the body.
    layout->addWidget(buildFooter());
}

QWidget* RecordEditor::buildHeader()
{
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(kPadding, 12, 10, 12);
    row->setSpacing(10);
    m_icon = new QLabel(header);
    m_icon->setObjectName(QStringLiteral("record-editor-icon"));
    row->addWidget(m_icon);
    auto* heading = new QLabel(m_creating ? QStringLiteral("Create a record") : QStringLiteral("Edit record"), header);
    heading->setObjectName(QStringLiteral("record-editor-heading"));
    setTextStyle(heading, TextStyle::TitleMedium);
    row->addWidget(heading, 1);
    m_close = tinyIcon(editorIcon(EditorIcon::Close), QStringLiteral("Cancel editing"), [this] { reject(); }, header);
    m_close->setObjectName(QStringLiteral("close-record-editor"));
    row->addWidget(m_close);
    return header;
}

QWidget* RecordEditor::buildBody()
{
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("record-editor-body"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves between the fields, not onto the area around them.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // Created without a parent; the scroll area takes ownership when it is set as its widget
    // below.
    m_body = new QWidget;
    auto* layout = new QVBoxLayout(m_body);
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout->setSpacing(0);

    auto* typeRow = new QHBoxLayout;
    typeRow->setSpacing(8);
    m_typeName = new QLabel(m_body);
    m_typeName->setObjectName(QStringLiteral("record-type-name"));
    m_typeName->setFont(vaultFont(13, QFont::Medium));
    typeRow->addWidget(m_typeName);
    typeRow->addStretch(1);
    m_changeType = vaultButton(QStringLiteral("Change type"), ButtonKind::Text, m_body);
    m_changeType->setObjectName(QStringLiteral("change-type"));
    // The lambda drops the returned task. A QCoro task starts at once and runs on without its
    // handle, so the work is not cancelled by this.
    connect(m_changeType, &QPushButton::clicked, this, [this] { changeType(); });
    typeRow->addWidget(m_changeType);
    layout->addLayout(typeRow);
    layout->addWidget(gap(12, m_body));

    // The typed title and notes stay in their inputs while the user edits; save copies them into
    // the draft once the checks have passed.
    m_title = new QLineEdit(m_draft->title);
    m_title->setObjectName(QStringLiteral("record-title"));
    m_title->setPlaceholderText(QStringLiteral("Give this record a name"));
    layout->addWidget(labelField(QStringLiteral("Title"), m_title, m_body));
    layout->addWidget(gap(16, m_body));

    // The choice exists only for a new record. When editing, m_saveIn has no box behind it, which
    // is why refresh and chooseSaveIn test it first.
    if (m_creating) {
        m_saveIn = new QComboBox;
        m_saveIn->setObjectName(QStringLiteral("save-in"));
        m_saveIn->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        m_saveIn->setMinimumContentsLength(10);
        const QString server = m_draft->server;
        // A draft for an https server gets no root entry, so it can be saved only in one of the
        // listed groups. A local draft and one for a server without https both get the root entry,
        // under different names.
        if (server == kLocal || !server.startsWith(QLatin1String("https://")))
            m_saveIn->addItem(server == kLocal ? QStringLiteral("Personal vault")
                                               : QStringLiteral("Organization root (local draft)"),
                              kPersonal);
        for (const VaultGroup& group : m_saveInGroups)
            m_saveIn->addItem(group.name, group.id);
        // A draft without a group looks for the root entry. When neither the group nor the root is
        // listed the result is -1; it stays -1 if the box is empty, and then nothing is selected.
        int selected = m_saveIn->findData(m_draft->group.value_or(kPersonal));
        if (selected < 0 && m_saveIn->count() > 0) {
            // The remembered group is not one the user may save in: show, and use, the first choice.
            selected = 0;
            chooseSaveIn(0);
        }
        m_saveIn->setCurrentIndex(selected);
        // The activated signal comes from a choice by the user, not from setCurrentIndex. That is
        // why the fallback above has to call chooseSaveIn itself to keep the draft in step with
        // the box.
        connect(m_saveIn, &QComboBox::activated, this, &RecordEditor::chooseSaveIn);
        layout->addWidget(labelField(QStringLiteral("Save in"), m_saveIn, m_body));
        layout->addWidget(gap(16, m_body));
    }

    m_recoveryNotice = new Notice(QStringLiteral("Store service-issued keys exactly as supplied. Keep your "
                                                 "Velmaris emergency kit outside this vault."),
                                  QColor::fromRgba(kAmber), m_body);
    m_recoveryNotice->setObjectName(QStringLiteral("recovery-key-notice"));
    layout->addWidget(m_recoveryNotice);

    // Template fields get a container of their own, so that the whole block can be hidden when the
    // draft has none.
    m_templateBox = new QWidget(m_body);
    m_templateBox->setObjectName(QStringLiteral("template-fields"));
    m_templateFields = new FieldFlowLayout(m_templateBox);
    layout->addWidget(m_templateBox);

    // The gaps and the heading are kept as members because placeFields hides them together when
    // there are no additional fields; otherwise empty space would remain.
    m_additionalGap = gap(16, m_body);
    layout->addWidget(m_additionalGap);
    m_additionalHeading = new QLabel(QStringLiteral("Additional fields"), m_body);
    m_additionalHeading->setObjectName(QStringLiteral("additional-fields"));
    setTextStyle(m_additionalHeading, TextStyle::TitleMedium);
    layout->addWidget(m_additionalHeading);
    m_headingGap = gap(8, m_body);
    layout->addWidget(m_headingGap);
    m_additionalFields = new QVBoxLayout;
    m_additionalFields->setSpacing(8);
    layout->addLayout(m_additionalFields);
    layout->addWidget(gap(8, m_body));

    m_addField = vaultButton(QStringLiteral("Add custom field"), ButtonKind::Text, m_body);
    m_addField->setObjectName(QStringLiteral("add-custom-field"));
    m_addField->setIcon(symbolIcon(Symbol::Plus, QColor::fromRgba(kJade)));
    connect(m_addField, &QPushButton::clicked, this, &RecordEditor::addCustomField);
    layout->addWidget(m_addField, 0, Qt::AlignLeft);
    layout->addWidget(gap(16, m_body));

    m_notes = new SecretTextArea(true);
    m_notes->setObjectName(QStringLiteral("record-notes"));
    m_notes->setPlaceholderText(QStringLiteral("Optional context or instructions"));
    m_notes->setAccessibleName(QStringLiteral("Notes"));
    m_notes->setVisibleLines(1, 3);
    m_notes->setPlainText(m_draft->notes);
    layout->addWidget(labelField(QStringLiteral("Notes"), m_notes, m_body));

    // Starts without text; refresh fills it from m_error and hides it while there is no error.
    m_errorNotice = new Notice(QString(), QColor::fromRgba(kRed), m_body);
    m_errorNotice->setObjectName(QStringLiteral("record-error"));
    layout->addWidget(gap(12, m_body));
    layout->addWidget(m_errorNotice);
    layout->addStretch(1);

    m_scroll->setWidget(m_body);
    // The scroll bar takes its width out of the right padding, so the fields keep their width.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, &RecordEditor::fitBodyPadding);
    return m_scroll;
}

QWidget* RecordEditor::buildFooter()
{
    auto* footer = new QWidget(this);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(kPadding, 12, kPadding, 12);
    row->setSpacing(8);
    auto* where = new QLabel(m_draft->server == kLocal ? QStringLiteral("Encrypted on this device")
                                                       : QStringLiteral("Encrypted before syncing to your organization"),
                             footer);
    where->setObjectName(QStringLiteral("record-encryption"));
    setTextStyle(where, TextStyle::Small);
    row->addWidget(where, 1);
    m_cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, footer);
    m_cancel->setObjectName(QStringLiteral("cancel-record"));
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(m_cancel);
    m_save = vaultButton(QStringLiteral("Save record"), ButtonKind::Filled, footer);
    m_save->setObjectName(QStringLiteral("save-record"));
    connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    row->addWidget(m_save);
    // Return in the title or a field must not press a button of the dialog.
    for (QPushButton* button : findChildren<QPushButton*>()) {
        // A push button in a QDialog is auto-default from the start, so clearing the default flag
        // alone would still let Return pick one.
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    return footer;
}

// Keeps the right padding plus the scroll bar equal to the usual padding: a bar 10 pixels wide
// leaves 16 - 10 = 6. A bar wider than the padding gives 0, not a negative margin, and then the
// fields do get narrower.
void RecordEditor::fitBodyPadding()
{
    QScrollBar* bar = m_scroll->verticalScrollBar();
    // Judged by the range, not by visibility: the bar has something to scroll exactly when its
    // maximum is above its minimum.
    const bool shown = bar->maximum() > bar->minimum();
    const int right = shown ? std::max(0, kPadding - bar->sizeHint().width()) : kPadding;
    m_body->layout()->setContentsMargins(kPadding, kPadding, right, kPadding);
}

void RecordEditor::addCustomField()
{
    if (m_saving)
        return;
    CustomField field;
    // Copied before the field is moved into the draft, because the moved-from field can no longer
    // be relied on for its id.
    const QString id = field.id;
    m_draft->fields.append(std::move(field));
    refresh();
    // The new field's name is what the user types next, with the keyboard as with the pointer.
    if (RecordFieldEditor* row = m_rows.value(id))
        if (QWidget* name = row->findChild<QWidget*>(QStringLiteral("field-name-") + id); name && name->isEnabled())
            name->setFocus(Qt::OtherFocusReason);
}

void RecordEditor::removeField(const QString& id)
{
    if (m_saving)
        return;
    // Changes only the draft; refresh then finds a row without a field and removes it.
    m_draft->fields.removeIf([&id](const CustomField& field) { return field.id == id; });
    refresh();
}

// Moves an additional field before the nearest additional field above it, stepping over template
// fields, since those are shown in a separate block. With fields T1, A, T2, B, moving B finds A at
// index 1 and gives T1, B, A, T2. Swapping with the direct neighbour T2 would change nothing on
// the screen.
void RecordEditor::moveFieldUp(const QString& id)
{
    if (m_saving)
        return;
    QList<CustomField>& fields = m_draft->fields;
    qsizetype at = -1;
    for (qsizetype i = 0; i < fields.size(); ++i)
        if (fields[i].id == id)
            at = i;
    qsizetype before = -1;
    for (qsizetype i = at - 1; i >= 0; --i)
        if (!m_draft->isTemplateField(fields[i])) {
            before = i;
            break;
        }
    // An unknown id, or a field with no additional field above it, leaves the draft as it is.
    if (at < 0 || before < 0)
        return;
    // The target index lies before the one taken out, so removing the field does not shift it.
    CustomField moved = fields.takeAt(at);
    fields.insert(before, std::move(moved));
    refresh();
}

void RecordEditor::chooseSaveIn(int index)
{
    // An index of -1 means nothing is selected, and the draft then keeps its group and
    // permissions.
    if (!m_saveIn || index < 0)
        return;
    const QString value = m_saveIn->itemData(index).toString();
    // A record in a group takes its rights from the group; one at the root is the user's own.
    if (value == kPersonal) {
        m_draft->group.reset();
        m_draft->permissions = PermissionSet{right::owner};
    } else {
        m_draft->group = value;
        m_draft->permissions = PermissionSet{};
    }
}

// Brings the view in line with the draft, m_saving and m_error, and has to follow a change to one
// of them. It does not touch the title, the notes or the "Save in" choice, so typed text survives
// it.
void RecordEditor::refresh()
{
    m_icon->setPixmap(recordIcon(m_draft->recordType, QColor::fromRgba(kJade)).pixmap(22, 22));
    m_typeName->setText(recordTypeName(m_draft->recordType));
    m_recoveryNotice->setVisible(m_draft->recordType == QLatin1String("recovery_key"));
    placeFields();

    m_close->setEnabled(!m_saving);
    m_changeType->setEnabled(!m_saving);
    if (m_saveIn)
        m_saveIn->setEnabled(!m_saving);
    m_addField->setEnabled(!m_saving);
    m_cancel->setEnabled(!m_saving);
    m_save->setEnabled(!m_saving);
    m_save->setText(m_saving ? QStringLiteral("Saving…") : QStringLiteral("Save record"));
    m_errorNotice->setMessage(m_error.value_or(QString()));
    m_errorNotice->setVisible(m_error.has_value());
}

// Matches the rows to the draft by field id: rows without a field are dropped, both layouts are
// emptied, then rows are put back in draft order. Existing rows are reused and not recreated,
// which keeps what the user has open or focused in them.
void RecordEditor::placeFields()
{
    // Rows that belong to fields no longer in the draft go; the others keep their state.
    QSet<QString> ids;
    for (const CustomField& field : m_draft->fields)
        ids.insert(field.id);
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        // An entry can also hold a null row, when its widget was destroyed elsewhere; it is erased
        // so that a new row can be made for the field.
        if (!ids.contains(it.key()) || !it.value()) {
            if (it.value()) {
                // Hiding the focused row would hand the focus to the dialog's first control, the
                // close button; the keyboard stays below the fields instead.
                QWidget* focused = QApplication::focusWidget();
                if (focused && it.value()->isAncestorOf(focused) && m_addField->isEnabled())
                    m_addField->setFocus(Qt::OtherFocusReason);
                it.value()->hide();
                // Deletion waits for the event loop because the removal may have been started by a
                // control of this very row, whose handler is still running. Until then the row has
                // to be hidden, since it no longer has a place in a layout.
                it.value()->deleteLater();
            }
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
    // Only the layout items are deleted here; the row widgets live on and are added again below.
    while (QLayoutItem* item = m_templateFields->takeAt(0))
        delete item;
    while (QLayoutItem* item = m_additionalFields->takeAt(0))
        delete item;

    QPointer<VaultHomeState> state(&m_state);
    bool firstAdditional = true;
    for (const CustomField& field : m_draft->fields) {
        const QString id = field.id;
        const bool templateField = m_draft->isTemplateField(field);
        RecordFieldEditor::Operations operations;
        operations.onGenerate = m_operations.onGenerate;
        operations.onCopy = m_operations.onCopy;
        if (templateField) {
            operations.remove = [] {};
        } else {
            // The callbacks hold the field's id, not its index, because moving or removing a field
            // shifts the indices of others.
            operations.remove = [this, id] { removeField(id); };
            // The first additional field gets no moveUp callback, as moveFieldUp would find no
            // place for it. After a reordering this is worked out again for the whole list.
            if (!firstAdditional)
                operations.moveUp = [this, id] { moveFieldUp(id); };
            firstAdditional = false;
        }
        QWidget* parent = templateField ? m_templateBox : m_body;
        RecordFieldEditor* row = m_rows.value(id);
        if (!row) {
            row = new RecordFieldEditor(m_state, m_draft, id, operations, m_saving, templateField, parent);
            m_rows.insert(id, row);
        } else {
            // A change of type can turn an additional field into a template field or back, and the
            // row then moves to the other container with its state.
            if (row->parentWidget() != parent)
                row->setParent(parent);
            row->setOperations(operations);
            row->setTemplateField(templateField);
            row->setSaving(m_saving);
        }
        if (templateField)
            m_templateFields->addWidget(row);
        else
            m_additionalFields->addWidget(row);
        // Needed after a change of parent, because setParent hides the widget.
        row->show();
    }
    m_templateBox->setVisible(m_templateFields->count() > 0);
    const bool additional = m_additionalFields->count() > 0;
    m_additionalGap->setVisible(additional);
    m_additionalHeading->setVisible(additional);
    m_headingGap->setVisible(additional);
    // The rows were only appended, so the cached sizes are stale; this makes the surrounding
    // layouts measure the block again.
    m_templateFields->invalidate();
}

// Asks for a new type and applies it to the draft. Choosing and confirming happen in the callback,
// which leaves the draft alone, so a cancelled choice changes nothing here.
QCoro::Task<> RecordEditor::changeType()
{
    if (m_saving || !m_operations.onChangeType)
        co_return;
    // The wait below can outlast the editor. Members may be used afterwards only when this pointer
    // is still set.
    QPointer<RecordEditor> self(this);
    // A copy held by this coroutine, so the callback stays alive even if the editor and its
    // m_operations go away during the wait.
    auto ask = m_operations.onChangeType;
    QCoro::Task<std::optional<QString>> asking = ask();
    const std::optional<QString> type = co_await std::move(asking);
    if (!self || !type)
        co_return;
    try {
        m_draft->applyTemplate(*type);
    } catch (const std::exception& error) {
        m_error = withoutBadState(errorText(error));
        revealError();
    }
    refresh();
}

// Checks the draft, takes over the title and notes, and waits for the store callback. A broken
// rule and a failed store both arrive as exceptions and end in the same notice, with the editor
// open and the input kept.
QCoro::Task<> RecordEditor::save()
{
    if (m_saving)
        co_return;
    QPointer<RecordEditor> self(this);
    // The fields and buttons are off while the save runs; the focus would fall to the title,
    // scrolled out of view in a long form, where what the keyboard typed after a refusal
    // replaced it unseen.
    FocusHold hold(this);
    // Set before the first wait, so a second click returns at the test above, and refresh locks
    // the controls that could change the draft meanwhile.
    m_saving = true;
    refresh();
    std::optional<QString> failure;
    try {
        // The title is passed as typed because the draft still holds the old one. Only after this
        // check do the title and notes reach the draft, so a refused rule leaves both unchanged
        // there.
        if (std::optional<QString> invalid = FieldValidation::draftError(*m_draft, m_title->text()))
            throw StateError(*invalid);
        m_draft->title = m_title->text().trimmed();
        m_draft->notes = m_notes->toPlainText();
        auto store = m_operations.onSave;
        QCoro::Task<> storing = store();
        co_await std::move(storing);
    } catch (const std::exception& error) {
        failure = withoutBadState(errorText(error));
    } catch (...) {
        failure = QStringLiteral("Unexpected failure");
    }
    // The callback closes the editor on success, so it may be gone by now; nothing of it may be
    // touched then.
    if (!self)
        co_return;
    if (failure) {
        m_error = *failure;
        // This only queues the scrolling. The refresh below runs first and shows the notice, which
        // the queued step needs to find visible.
        revealError();
    }
    m_saving = false;
    refresh();
    // Released after refresh has enabled the controls again, because a disabled widget cannot take
    // the focus.
    hold.release();
}

void RecordEditor::revealError()
{
    // The notice sits below the last field: in a form taller than the dialog it would appear out
    // of view, and a refused save would seem to do nothing. Scrolled to once the layout has given
    // the shown notice its place.
    QTimer::singleShot(0, this, [this] {
        // The error may have gone or the dialog may be hidden by the time this runs. The 16 pixels
        // keep some space between the notice and the edge of the view.
        if (m_errorNotice->isVisible())
            m_scroll->ensureWidgetVisible(m_errorNotice, 0, 16);
    });
}

// --- The flow ---------------------------------------------------------------------------------------------

namespace TypedRecords {

QString changeTypeTitle(const QString& templateName)
{
    return QStringLiteral("Change to ") + templateName + QStringLiteral("?");
}

// For Host and Port the middle sentence reads "Default fields to add: Host, Port."; an empty list
// gives "No fields need adding." instead.
QString changeTypeBody(const QStringList& fieldsToAdd)
{
    return QStringLiteral("All existing fields and values will be kept. ") +
           (fieldsToAdd.isEmpty() ? QStringLiteral("No fields need adding.")
                                  : QStringLiteral("Default fields to add: ") + fieldsToAdd.join(QStringLiteral(", ")) +
                                        QStringLiteral(".")) +
           QStringLiteral(" Ownership and access stay the same.");
}

namespace {

const QString kReadOnly =
    QStringLiteral("This record is read-only. A compatible client and write permission are required.");

// Returns the chosen type once the user has confirmed it, or none when a step is cancelled, the
// type has no template, or the vault was locked meanwhile. The draft is only read, to tell the
// user what would be added.
QCoro::Task<std::optional<QString>> askForType(QPointer<VaultHomeState> state, std::shared_ptr<VaultRecord> draft)
{
    if (!state)
        co_return std::nullopt;
    QCoro::Task<std::optional<QString>> picking = pickRecordType(*state);
    const std::optional<QString> type = co_await std::move(picking);
    if (!type || !state || !state->s().unlocked())
        co_return std::nullopt;
    const RecordTemplate* chosen = templateFor(*type);
    if (!chosen)
        co_return std::nullopt;
    // Fields are matched by role, not by name. A draft with roles A and B, set against a template
    // with B and C, lists only the name of the field for C, even if the user has renamed B.
    // Template fields without a role are not listed.
    QSet<QString> roles;
    for (const CustomField& field : draft->fields)
        if (field.role)
            roles.insert(*field.role);
    QStringList toAdd;
    for (const CustomField& field : chosen->createFields())
        if (field.role && !roles.contains(*field.role))
            toAdd.append(field.name);
    QCoro::Task<bool> asking =
        Dialogs::ask(*state, changeTypeTitle(chosen->name), changeTypeBody(toAdd), QStringLiteral("Change type"));
    const bool confirmed = co_await std::move(asking);
    // The lock is tested a second time because the confirmation is another wait during which the
    // vault may have been locked.
    if (!confirmed || !state || !state->s().unlocked())
        co_return std::nullopt;
    co_return type;
}

QCoro::Task<std::optional<QString>> generateFor(QPointer<VaultHomeState> state)
{
    if (!state)
        co_return std::nullopt;
    QCoro::Task<std::optional<QString>> generating = Dialogs::generator(*state);
    co_return co_await std::move(generating);
}

// What the stored record looked like when editing began. It is taken before the dialogs open and
// handed to saveRecord together with the draft.
struct SaveTarget {
    // Set only for an existing record of this device; none for a new record or one of an
    // organization.
    std::optional<QString> fingerprint;
    // The organization's revision of an existing record; stays 0 when there is none or it is not
    // an integer.
    qint64 revision = 0;
};

// Stores the draft, closes the editor and then points the home screen at the saved record. An
// exception from the store leaves before the editor is closed, so save can show it there. The
// editor comes through a shared holder because this callback is created before the dialog exists.
QCoro::Task<> storeDraft(QPointer<VaultHomeState> state, std::shared_ptr<VaultRecord> draft, SaveTarget target,
                         std::shared_ptr<QPointer<RecordEditor>> editor)
{
    // Reaches the user through save, which turns the exception into the editor's notice.
    if (!state)
        throw StateError(QStringLiteral("Identity is locked"));
    VaultStore& store = state->s();
    QCoro::Task<> saving = store.saveRecord(*draft, target.fingerprint, target.revision);
    co_await std::move(saving);
    // Not awaited: the pass reports its own outcome in the sync status, never to the editor.
    QCoro::Task<> pass = store.personalSync().sync();
    Q_UNUSED(pass);
    if (*editor)
        (*editor)->done(QDialog::Accepted);
    if (!state)
        co_return;
    // A copy for the steps below, so that they do not depend on the draft shared with the editor.
    const VaultRecord saved = *draft;
    state->mutate([&] {
        state->recordId = saved.id;
        state->detailOpen = true;
        state->groupId = saved.group;
        state->server(saved.server);
        state->page = QStringLiteral("workspace");
        state->typeFilter.clear();
        // A search the saved record does not match would show another record in its place.
        if (!state->search.isEmpty()) {
            // Asked after the group, server, page and type filter have been set, so the search is
            // judged against the list the user is about to see. It is kept when the saved record
            // is in that list.
            const VisibleRecords shown = state->visibleRecords();
            if (std::none_of(shown.begin(), shown.end(), [&saved](const VaultRecord& r) { return r.id == saved.id; }))
                state->search.clear();
        }
    });
    // Sample mode is tested first, because a record in the sample vault may carry the local server
    // too.
    const QString where = store.sampleMode()         ? QStringLiteral("in sample vault")
                           : saved.server == kLocal ? QStringLiteral("locally")
                                                    : QStringLiteral("to organization server");
    state->toast(QStringLiteral("Record saved ") + where);
}

// Refuses with a toast what the user may not do, then picks a type for a new record, prepares the
// draft and waits for the dialog. The state must be set on entry, since it is used before the
// first test.
QCoro::Task<> runEditRecord(QPointer<VaultHomeState> state, std::optional<VaultRecord> record)
{
    VaultStore& store = state->s();
    const bool sample = store.sampleMode();
    const bool local = state->workspace == kLocal;

    // Both are required: a record format this client can edit, and the write right that results
    // once the groups are taken into account.
    if (record && (!record->editable() || !effectiveRecord(*record, store.groups).contains(right::write))) {
        state->toast(kReadOnly);
        co_return;
    }
    if (!sample && !local && !state->remoteVaultOpen()) {
        state->toast(QStringLiteral("Unlock and open the organization vault first"));
        co_return;
    }
    // A new organization record needs a selected group; only the sample and local vaults accept
    // one at the root here.
    if (!sample && !local && !record && !state->groupId) {
        state->toast(QStringLiteral("Create or select a group before adding an organization record"));
        co_return;
    }
    SaveTarget target;
    if (const OrganizationAccess* access = state->activeOrganization(); access && record) {
        const JsonValue revision = access->resources.value(record->id)[QStringLiteral("revision")];
        // A missing or non-integer revision leaves the 0 from SaveTarget in place.
        if (revision.isInteger())
            target.revision = revision.toInteger();
    }
    // The record as it is now: a change underneath the editor must not be overwritten silently.
    if (record && record->server == kLocal)
        target.fingerprint = VaultStore::recordFingerprint(*record);
    // Only a new record needs the right to add. Without a selected group there is nothing to test,
    // and the record goes to the root.
    if (!record) {
        if (const VaultGroup* group = state->group();
            group && !effectiveGroup(*group, store.groups).contains(right::addRecord)) {
            state->toast(QStringLiteral("Add record permission is required"));
            co_return;
        }
    }

    // Copied before the type picker opens, because the selection can change while it waits. The
    // draft then goes to the workspace and group for which the rights were checked above.
    const QString workspace = state->workspace;
    const std::optional<QString> groupId = state->groupId;
    std::optional<QString> type;
    if (record) {
        type = record->recordType;
    } else {
        QCoro::Task<std::optional<QString>> picking = pickRecordType(*state);
        type = co_await std::move(picking);
        if (!type)
            co_return;
    }
    // While the picker was open the home screen may have closed or the vault may have been locked,
    // and the steps below need both.
    if (!state || !state->home() || !state->s().unlocked())
        co_return;

    // Held by the editor and the callbacks alike, so a type applied in the dialog is what the
    // store receives. For an existing record it starts as a copy, so cancelling leaves the
    // caller's record as it was.
    auto draft = std::make_shared<VaultRecord>();
    if (record) {
        *draft = record->copy();
        draft->materializeLegacyFields();
        draft->normalizeTemplateFields();
    } else {
        *draft = VaultRecord(newId(), QString());
        draft->server = workspace;
        draft->group = groupId;
        // The same rule as in chooseSaveIn: owner rights at the root, an empty set inside a group,
        // where the group decides.
        draft->permissions = groupId ? PermissionSet{} : PermissionSet{right::owner};
        draft->applyTemplate(*type);
    }

    // The groups offered for saving: those on the draft's server in which the user may add
    // records. A selected group outside this list is replaced by the first entry in buildBody.
    QList<VaultGroup> saveIn;
    for (const VaultGroup& group : store.groups)
        if (group.server == draft->server && effectiveGroup(group, store.groups).contains(right::addRecord))
            saveIn.append(group);

    // Empty until the dialog is built. Sharing the holder lets the save callback, created first,
    // find the editor later, and the guarded pointer inside turns null when the dialog is
    // destroyed.
    auto editor = std::make_shared<QPointer<RecordEditor>>();
    RecordEditor::Operations operations;
    operations.onGenerate = [state] { return generateFor(state); };
    operations.onChangeType = [state, draft] { return askForType(state, draft); };
    // The copy runs on by itself and its task is dropped; copyField keeps its own copy of the
    // value and wipes it at the end.
    operations.onCopy = [state](QString value) { copyField(state, std::move(value)); };
    operations.onSave = [state, draft, target, editor] { return storeDraft(state, draft, target, editor); };
    const bool creating = !record;
    const bool compact = state->compactNavigation();
    QPointer<VaultHomeState> owner = state;
    std::function<QDialog*(QWidget*)> build = [owner, draft, saveIn, creating, operations, compact,
                                               editor](QWidget* parent) -> QDialog* {
        // The home state may be gone when the dialog is asked for; null then means there is no
        // dialog to show.
        if (!owner)
            return nullptr;
        auto* dialog = new RecordEditor(*owner, draft, saveIn, creating, operations, compact, parent);
        *editor = dialog;
        return dialog;
    };
    QCoro::Task<std::optional<int>> closing = state->managedDialog(std::move(build), false);
    // Keeps the flow, with the draft and the callbacks, alive until the dialog closes. The result
    // code is not needed, since a successful save has already done its work in storeDraft.
    co_await std::move(closing);
}

}  // namespace

// Entry point for both cases: a record opens it for editing, none creates a new one. Exceptions
// raised before or around the dialog end as a toast; those raised while saving are shown inside
// the editor.
QCoro::Task<> editRecord(VaultHomeState& state, std::optional<VaultRecord> record)
{
    // Taken before the first wait, because the reference may no longer be valid when an error
    // arrives later.
    QPointer<VaultHomeState> guard(&state);
    try {
        QCoro::Task<> flow = runEditRecord(guard, std::move(record));
        co_await std::move(flow);
    } catch (const std::exception& error) {
        if (guard)
            guard->toast(withoutBadState(errorText(error)));
    }
}

}  // namespace TypedRecords

}  // namespace quorvane
