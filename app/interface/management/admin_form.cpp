/*
 * Shows a list of AdminField descriptions as a modal form and returns the checked answer to a
 * coroutine. adminForm has the home state create and run an AdminFormDialog, and waits for it to
 * close. While it is open, choices, people and check boxes write to m_inputs as the user acts,
 * whereas typed text and the code stay in their controls until Confirm. confirmChange then gathers
 * both, lets confirmAdminForm judge them and stores the result in an object shared with adminForm.
 * That store must come before accept, because closing the dialog empties the inputs.
 */
#include "app/interface/management/admin_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/interface/design.h"
#include "app/interface/dialogs/authenticator.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/home_state.h"
#include "base/errors.h"

namespace quorvane {

namespace {

constexpr int kContentWidth = 560;

// A drop-down whose entries are cut with an ellipsis instead of widening the dialog.
QComboBox* dropDown(const QString& key, QWidget* parent)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(key);
    // Sizes the box by the fixed minimum of 20 characters set below and not by its longest entry,
    // so a long member label cannot stretch the form.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(20);
    // The popup list gets a view of its own so that long entries are elided there as well.
    auto* view = new QListView(box);
    view->setTextElideMode(Qt::ElideRight);
    box->setView(view);
    return box;
}

QLabel* hint(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    setTextStyle(label, TextStyle::Small);
    return label;
}

// The text input of one "text" field: one line, or three for a multiline field, cut at the
// field's length, with a counter.
class AdminTextInput : public QWidget {
public:
    // Exactly one of m_line and m_lines is created, depending on the field. The counter is made
    // after the input, so the starting text is set before the change signal is connected; count
    // would otherwise run without a label to write to.
    AdminTextInput(const AdminField& field, const QString& text, QWidget* parent) : QWidget(parent), m_max(field.maxLength())
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        const QString key = QStringLiteral("admin-field-") + field.key();
        QWidget* input = nullptr;
        if (field.multiline()) {
            m_lines = new QPlainTextEdit;
            m_lines->setObjectName(key);
            // Tab moves on to the next input, as in the one-line fields, instead of typing a tab
            // character.
            m_lines->setTabChangesFocus(true);
            const int line = m_lines->fontMetrics().lineSpacing();
            // Room for three lines and the document margin above and below, plus 6. With a line
            // spacing of 16 and a margin of 4 that is 48 + 8 + 6 = 62.
            m_lines->setFixedHeight(3 * line + 2 * int(m_lines->document()->documentMargin()) + 6);
            m_lines->setPlainText(text.left(m_max));
            // QPlainTextEdit has no maximum length of its own, unlike QLineEdit, so the limit is
            // applied after each change.
            connect(m_lines, &QPlainTextEdit::textChanged, this, [this] { limitLines(); });
            input = m_lines;
        } else {
            m_line = new QLineEdit;
            m_line->setObjectName(key);
            m_line->setMaxLength(m_max);
            m_line->setText(text);
            connect(m_line, &QLineEdit::textChanged, this, [this] { count(); });
            input = m_line;
        }
        // This merely advises on-screen keyboards. Other characters can still be entered, and
        // confirmAdminForm is what refuses them.
        if (field.number())
            input->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        layout->addWidget(labelField(field.label(), input, this));
        auto* below = new QHBoxLayout;
        if (field.help())
            below->addWidget(hint(*field.help(), this), 1);
        else
            below->addStretch(1);
        m_counter = new QLabel(this);
        m_counter->setObjectName(QStringLiteral("admin-field-counter-") + field.key());
        setTextStyle(m_counter, TextStyle::Small);
        below->addWidget(m_counter, 0, Qt::AlignRight | Qt::AlignTop);
        layout->addLayout(below);
        // Shows the length of the starting text, for which no change signal was received.
        count();
    }

    QString text() const { return m_line ? m_line->text() : m_lines->toPlainText(); }

    // Empties the input and its undo history, so the typed text is gone from the control.
    void clear()
    {
        if (m_line)
            m_line->setText(QString());
        else
            m_lines->setPlainText(QString());
    }

private:
    // Cuts text that has grown too long by typing or pasting: with a limit of 240, a paste that
    // makes 250 keeps the first 240.
    void limitLines()
    {
        const QString typed = m_lines->toPlainText();
        if (typed.size() > m_max) {
            // Setting the text emits textChanged again; blocking it keeps this method from being
            // entered a second time from within itself.
            QSignalBlocker quiet(m_lines);
            m_lines->setPlainText(typed.left(m_max));
            // Setting the text puts the cursor at the start, so it is moved to the end, where the
            // kept text stops.
            m_lines->moveCursor(QTextCursor::End);
        }
        count();
    }

    // Counts UTF-16 units, as the limit does, so a character outside the basic plane, such as many
    // emoji, counts as two.
    void count() { m_counter->setText(QStringLiteral("%1/%2").arg(text().size()).arg(m_max)); }

    int m_max;
    QLineEdit* m_line = nullptr;
    QPlainTextEdit* m_lines = nullptr;
    QLabel* m_counter = nullptr;
};

// The form itself. Its controls are built once from m_fields, and their handlers capture copies of
// the field key, so they don't depend on references into the list. A refusal leaves the dialog
// open with the entries intact; accept and reject both end in done, which empties them.
class AdminFormDialog : public QDialog {
public:
    AdminFormDialog(AdminFormSession session, const QString& title, QList<AdminField> fields,
                    const AdminFormOptions& options, std::shared_ptr<std::optional<JsonObject>> answer, QWidget* parent)
        : QDialog(parent),
          m_session(std::move(session)),
          m_fields(std::move(fields)),
          m_mfa(options.mfa),
          m_inputs(initialAdminInputs(m_fields)),
          m_answer(std::move(answer))
    {
        setObjectName(QStringLiteral("admin-form-dialog"));
        setWindowTitle(title);
        buildUi(title, options);
    }

    // Every input loses its text before the dialog reports that it closed.
    void done(int result) override
    {
        clearInputs();
        QDialog::done(result);
    }

    // Runs from done, and from adminForm when the wait fails. It may run twice, as clearing empty
    // inputs changes nothing. The shared answer is left alone, since adminForm still has to return
    // it after the dialog has closed.
    void clearInputs()
    {
        for (AdminTextInput* input : std::as_const(m_texts))
            input->clear();
        // The code input exists only when the form was opened with mfa.
        if (m_code)
            m_code->setText(QString());
        m_inputs = AdminFormInputs();
    }

private:
    void buildUi(const QString& title, const AdminFormOptions& options)
    {
        DialogFrame frame(this, title, kContentWidth);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        layout->setSpacing(14);
        if (options.description) {
            auto* description = new QLabel(*options.description, content);
            description->setObjectName(QStringLiteral("admin-form-description"));
            description->setWordWrap(true);
            layout->addWidget(description);
        }
        for (const AdminField& field : std::as_const(m_fields))
            layout->addWidget(fieldWidget(field, content));
        if (m_mfa) {
            const Dialogs::FreshCodeField code = Dialogs::freshCodeField(content);
            m_code = code.input;
            layout->addWidget(code.field);
        }
        m_error = new Notice(QString(), QColor::fromRgba(kRed), content);
        m_error->setObjectName(QStringLiteral("admin-form-error"));
        // Stays hidden until confirmChange has a refusal to show.
        m_error->hide();
        layout->addWidget(m_error);

        QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        cancel->setObjectName(QStringLiteral("cancel"));
        // Cancelling never touches the shared answer, so adminForm returns none.
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(cancel);
        QPushButton* confirm = vaultButton(options.confirm, ButtonKind::Filled, this);
        confirm->setObjectName(QStringLiteral("confirm"));
        connect(confirm, &QPushButton::clicked, this, [this] { confirmChange(); });
        frame.actions()->addWidget(confirm);
    }

    QWidget* fieldWidget(const AdminField& field, QWidget* parent)
    {
        switch (field.kind()) {
        case AdminField::Kind::Text: {
            auto* input = new AdminTextInput(field, m_inputs.texts.value(field.key()), parent);
            // Registered by field key because confirmChange reads the typed text from the
            // controls; m_inputs.texts keeps just the starting text.
            m_texts.insert(field.key(), input);
            return input;
        }
        case AdminField::Kind::Choice:
            return choiceWidget(field, parent);
        case AdminField::Kind::Identity:
            return identityWidget(field, parent);
        case AdminField::Kind::Bool:
            return flagWidget(field, parent);
        case AdminField::Kind::Multi:
            return multiWidget(field, parent);
        }
        return new QWidget(parent);
    }

    QWidget* choiceWidget(const AdminField& field, QWidget* parent)
    {
        QComboBox* box = dropDown(QStringLiteral("admin-field-") + field.key(), nullptr);
        for (const auto& [key, text] : field.options())
            box->addItem(text, key);
        // initialAdminInputs has already moved a value that is not an option to the first option,
        // so the entry shown and the working value agree. Without options nothing is selected.
        box->setCurrentIndex(box->findData(m_inputs.values.value(field.key()).textOr()));
        const QString key = field.key();
        // The activated signal comes from the user's action and not from setCurrentIndex, so the
        // selection made above does not write back.
        connect(box, &QComboBox::activated, this,
                [this, box, key](int index) { m_inputs.values.insert(key, box->itemData(index).toString()); });
        return labelField(field.label(), box, parent);
    }

    QWidget* identityWidget(const AdminField& field, QWidget* parent)
    {
        auto* block = new QWidget(parent);
        auto* layout = new QVBoxLayout(block);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        QComboBox* box = dropDown(QStringLiteral("admin-field-") + field.key(), nullptr);
        box->setPlaceholderText(QStringLiteral("Choose a member"));
        for (const auto& [identityId, label] : field.options())
            box->addItem(label, identityId);
        // Nobody is preselected, which matches the field's null value and lets the placeholder
        // show. A default person could otherwise be confirmed by oversight.
        box->setCurrentIndex(-1);
        layout->addWidget(labelField(field.label(), box, block));
        auto* detail = new QWidget(block);
        detail->setObjectName(QStringLiteral("admin-identity-") + field.key());
        auto* detailLayout = new QVBoxLayout(detail);
        detailLayout->setContentsMargins(0, 0, 0, 0);
        detailLayout->setSpacing(6);
        layout->addWidget(detail);
        const QString key = field.key();
        // Also runs when the person already shown is picked again. That records the current
        // binding and asks for the comparison anew, which is the way on after the refusal that a
        // member changed.
        connect(box, &QComboBox::activated, this, [this, box, key, detail](int index) {
            const QString identityId = box->itemData(index).toString();
            m_inputs.values.insert(key, identityId);
            // A tick belongs to one person and must not carry over to the next one chosen. The
            // check box that showIdentity makes starts unticked to match.
            m_inputs.confirmations.insert(key, false);
            // Records the member's state as of this choice. On Confirm the same session function
            // is asked again, and a different result refuses the form.
            m_inputs.bindings.insert(key, m_session.binding(identityId));
            showIdentity(key, identityId, detail);
        });
        return block;
    }

    // Below a chosen person: the full identity ID, then the organization's verification or the
    // check box of the user's own comparison.
    void showIdentity(const QString& key, const QString& identityId, QWidget* detail)
    {
        QLayout* layout = detail->layout();
        // Empties the area left by the previous choice. Deleting a layout item does not delete its
        // widget, so the widget is disposed of separately.
        while (QLayoutItem* item = layout->takeAt(0)) {
            if (item->widget())
                item->widget()->deleteLater();
            delete item;
        }
        auto* id = new QLabel(QStringLiteral("Identity ID: ") + identityId, detail);
        id->setObjectName(QStringLiteral("admin-identity-id-") + key);
        id->setWordWrap(true);
        // Selectable, so the full ID can be copied for the comparison.
        id->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setTextStyle(id, TextStyle::Mono);
        layout->addWidget(id);
        if (m_session.verifiedMembers().contains(identityId)) {
            auto* row = new QWidget(detail);
            row->setObjectName(QStringLiteral("admin-identity-verified-") + key);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(6);
            line->addWidget(new VerifiedIdentityMark(QColor::fromRgba(kJade), row));
            line->addWidget(new QLabel(QStringLiteral("Organization verified"), row));
            line->addStretch(1);
            layout->addWidget(row);
            // A verified member gets no check box, and confirmAdminForm does not ask for a tick.
            // The set is read afresh on Confirm, so it is the membership at that moment that
            // counts.
            return;
        }
        auto* compared = new QCheckBox(QStringLiteral("I compared this full Identity ID with the person through a trusted "
                                                      "channel"),
                                       detail);
        compared->setObjectName(QStringLiteral("admin-identity-confirm-") + key);
        connect(compared, &QCheckBox::toggled, this,
                [this, key](bool ticked) { m_inputs.confirmations.insert(key, ticked); });
        layout->addWidget(compared);
    }

    QWidget* flagWidget(const AdminField& field, QWidget* parent)
    {
        auto* block = new QWidget(parent);
        auto* layout = new QVBoxLayout(block);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);
        auto* box = new QCheckBox(field.label(), block);
        box->setObjectName(QStringLiteral("admin-field-") + field.key());
        // Set before the handler is connected, so showing the starting value does not count as a
        // change.
        box->setChecked(m_inputs.values.value(field.key()).boolOr(false));
        const QString key = field.key();
        connect(box, &QCheckBox::toggled, this, [this, key](bool ticked) { m_inputs.values.insert(key, ticked); });
        layout->addWidget(box);
        if (field.help())
            layout->addWidget(hint(*field.help(), block));
        return block;
    }

    // One check box per option. The working value is the list of ticked keys, kept up to date by
    // each toggle.
    QWidget* multiWidget(const AdminField& field, QWidget* parent)
    {
        auto* block = new QWidget(parent);
        block->setObjectName(QStringLiteral("admin-field-") + field.key());
        auto* layout = new QVBoxLayout(block);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        auto* label = new QLabel(field.label(), block);
        setTextStyle(label, TextStyle::FieldLabel);
        layout->addWidget(label);
        // A value that is not a list is treated as nothing chosen.
        const JsonArray start = m_inputs.values.value(field.key()).isList() ? m_inputs.values.value(field.key()).toList()
                                                                            : JsonArray();
        const QString key = field.key();
        for (const auto& [option, text] : field.options()) {
            auto* box = new QCheckBox(text, block);
            box->setObjectName(QStringLiteral("admin-option-") + key + QLatin1Char('-') + option);
            box->setChecked(start.contains(JsonValue(option)));
            connect(box, &QCheckBox::toggled, this, [this, key, option](bool ticked) {
                // A new list each time: the field's own starting value is never changed.
                JsonArray chosen = m_inputs.values.value(key).isList() ? m_inputs.values.value(key).toList() : JsonArray();
                // Removing the key first keeps it from appearing twice. The list follows the order
                // of ticking, not of the options: from a, b, unticking a and ticking it again
                // gives b, a.
                chosen.removeAll(JsonValue(option));
                if (ticked)
                    chosen.append(option);
                m_inputs.values.insert(key, chosen);
            });
            layout->addWidget(box);
            if (field.showIds()) {
                auto* id = hint(option, block);
                id->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
                // Indents the ID so that it reads as belonging to the check box above it.
                id->setContentsMargins(24, 0, 0, 0);
                layout->addWidget(id);
            }
        }
        return block;
    }

    // Anything thrown in the block, whether by the session check or by the rules, is shown as the
    // message and leaves the dialog open. The shared answer is assigned only once confirmAdminForm
    // has returned, so a refusal leaves it empty.
    void confirmChange()
    {
        try {
            // A code typed for one session must never be answered into another.
            m_session.check();
            // The typed text and the code go into a local copy, so the code is not kept in
            // m_inputs after an attempt that was refused.
            AdminFormInputs inputs = m_inputs;
            for (auto it = m_texts.cbegin(); it != m_texts.cend(); ++it)
                inputs.texts.insert(it.key(), it.value()->text());
            if (m_code)
                inputs.code = m_code->text();
            *m_answer = confirmAdminForm(m_fields, inputs, m_mfa, m_session.binding, m_session.verifiedMembers());
        } catch (const std::exception& failure) {
            m_error->setMessage(errorText(failure));
            m_error->show();
            return;
        }
        // Comes last, since it leads to done, which empties the controls that were just read.
        accept();
    }

    AdminFormSession m_session;
    // Must stay declared before m_inputs: members are initialised in declaration order, and
    // m_inputs is computed from this list.
    QList<AdminField> m_fields;
    bool m_mfa;
    AdminFormInputs m_inputs;
    // Shared with adminForm, so the result can still be read after the dialog has been destroyed.
    std::shared_ptr<std::optional<JsonObject>> m_answer;
    // Points to widgets owned by the dialog's widget tree; nothing is deleted through this map.
    QHash<QString, AdminTextInput*> m_texts;
    QLineEdit* m_code = nullptr;
    Notice* m_error = nullptr;
};

}  // namespace

// Returns the answer after Confirm and none after Cancel or when the dialog gave no result. A
// failure of the wait is passed on to the caller once the inputs have been emptied.
QCoro::Task<std::optional<JsonObject>> adminForm(VaultHomeState& home, AdminFormSession session, QString title,
                                                 QList<AdminField> fields, AdminFormOptions options)
{
    auto answer = std::make_shared<std::optional<JsonObject>>();
    // The guarded pointer turns null when the dialog is destroyed, so the handler below can tell
    // whether there is still something to empty. It is shared because the callback that creates
    // the dialog holds a copy.
    auto made = std::make_shared<QPointer<AdminFormDialog>>();
    std::optional<int> closed;
    try {
        // Built before the wait: GCC 12 may destroy a temporary of a co_await expression twice.
        QCoro::Task<std::optional<int>> shown = home.managedDialog([=](QWidget* parent) {
            auto* dialog = new AdminFormDialog(session, title, fields, options, answer, parent);
            *made = dialog;
            return dialog;
        });
        closed = co_await std::move(shown);
    } catch (...) {
        // The dialog empties its inputs as it closes; one that never closed properly is emptied here.
        if (*made)
            (*made)->clearInputs();
        throw;
    }
    // No result code means that the dialog did not run to a normal close, so the answer is not
    // consulted. With a result code the answer itself decides: it is filled after Confirm and
    // empty after Cancel.
    if (!closed)
        co_return std::nullopt;
    co_return *answer;
}

}  // namespace quorvane
