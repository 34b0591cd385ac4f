/*
 * Turns a typed name into a checked one, saves it through an action supplied by the owner and
 * reports the result under the input. A click runs saveName, which either shows the fixed error
 * text or locks the controls and starts runSave; that coroutine awaits the action and then unlocks
 * them. The saving flag keeps a second save from starting meanwhile. The editor may be destroyed
 * while a save is pending, so runSave is static and works on its own copies and a guarded pointer.
 */
#include "app/interface/pages/display_name_editor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "base/errors.h"
#include "app/interface/design.h"
#include "app/interface/focus_handover.h"

namespace quorvane {

namespace {

// Counted in UTF-16 code units, as QString::size and QLineEdit's maximum length do. An emoji
// outside the basic plane takes two, so 40 of them fill the limit.
constexpr int kMaxNameLength = 80;

const QString kInvalidName = QString::fromUtf8("Enter a name with 1–80 visible characters.");

// Characters that would hide or reorder what other people see of the name.
bool invisible(char16_t unit)
{
    // The ranges include U+200D, the zero-width joiner, so an emoji built from several joined ones
    // is refused as well.
    return unit <= 0x1F || unit == 0x7F || (unit >= 0x200B && unit <= 0x200F) || (unit >= 0x202A && unit <= 0x202E) ||
           (unit >= 0x2060 && unit <= 0x206F) || unit == 0xFEFF;
}

}  // namespace

std::optional<QString> normalizedDisplayName(const QString& typed)
{
    // The Unicode option makes \s match spaces beyond ASCII too, such as the no-break space.
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    // White space is folded before the character check, and the order matters: a tab is a control
    // character, but "  Ann \t Lee " has become "Ann Lee" by then and passes, while a bell
    // character inside the name is still refused. The length is also that of the folded name, here
    // 7.
    QString name = typed.trimmed();
    name.replace(whiteSpace, QStringLiteral(" "));
    if (name.isEmpty() || name.size() > kMaxNameLength)
        return std::nullopt;
    for (QChar unit : std::as_const(name))
        if (invisible(unit.unicode()))
            return std::nullopt;
    return name;
}

LocalDisplayNameEditor::LocalDisplayNameEditor(const QString& currentName, SaveAction save, QWidget* parent)
    : QWidget(parent), m_saveAction(std::move(save))
{
    setObjectName(QStringLiteral("local-display-name-editor"));
    buildUi(currentName);
}

void LocalDisplayNameEditor::buildUi(const QString& currentName)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("Local display name"), this);
    setTextStyle(title, TextStyle::TitleMedium);
    layout->addWidget(title);
    layout->addWidget(gap(4, this));
    auto* explanation = new QLabel(
        QStringLiteral("Used as your default name when you next sign in to a server. Existing organization names stay unchanged."),
        this);
    explanation->setWordWrap(true);
    setTextStyle(explanation, TextStyle::Small);
    layout->addWidget(explanation);
    layout->addWidget(gap(10, this));

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    m_input = new QLineEdit(currentName);
    m_input->setObjectName(QStringLiteral("local-display-name"));
    // Cuts the text already in the field as well: a current name of more than 80 units appears
    // shortened.
    m_input->setMaxLength(kMaxNameLength);
    auto* counter = new QLabel;
    setTextStyle(counter, TextStyle::Small);
    // Counts the raw text, not the normalised name: two spaces and "Ann" show as 5/80, although 3
    // units would be saved.
    auto showCount = [this, counter] {
        counter->setText(QStringLiteral("%1/%2").arg(m_input->text().size()).arg(kMaxNameLength));
    };
    connect(m_input, &QLineEdit::textChanged, counter, showCount);
    // The text given to the constructor was set before the connection, so the first count has to
    // be written by hand.
    showCount();
    auto* field = new QWidget;
    auto* fieldLayout = new QVBoxLayout(field);
    fieldLayout->setContentsMargins(0, 0, 0, 0);
    fieldLayout->setSpacing(3);
    fieldLayout->addWidget(labelField(QStringLiteral("Display name"), m_input, field));
    fieldLayout->addWidget(counter, 0, Qt::AlignRight);
    row->addWidget(field, 1);
    // Without a parent until the row joins the editor, after the field: Tab goes from the field to
    // its button, as they read.
    m_save = vaultButton(QStringLiteral("Save local name"), ButtonKind::Filled);
    m_save->setObjectName(QStringLiteral("save-local-name"));
    connect(m_save, &QPushButton::clicked, this, &LocalDisplayNameEditor::saveName);
    row->addWidget(m_save, 0, Qt::AlignVCenter);
    layout->addLayout(row);

    m_messageLabel = new QLabel(this);
    m_messageLabel->setObjectName(QStringLiteral("local-display-name-message"));
    m_messageLabel->setWordWrap(true);
    setTextStyle(m_messageLabel, TextStyle::Small);
    m_messageLabel->hide();
    layout->addWidget(m_messageLabel);
}

void LocalDisplayNameEditor::setMessage(std::optional<QString> message)
{
    m_message = std::move(message);
    m_messageLabel->setText(m_message.value_or(QString()));
    m_messageLabel->setVisible(m_message.has_value());
}

void LocalDisplayNameEditor::setSaving(bool saving)
{
    m_saving = saving;
    // Qt would pass the focus of the input or the button on to the next control on, "Lock
    // identity" below them, where the next Enter locks: the editor holds it while the name saves.
    setEnabledHoldingFocus(m_input, !saving, this);
    setEnabledHoldingFocus(m_save, !saving, this);
    m_save->setText(saving ? QString::fromUtf8("Saving…") : QStringLiteral("Save local name"));
}

void LocalDisplayNameEditor::saveName()
{
    if (m_saving)
        return;
    const std::optional<QString> name = normalizedDisplayName(m_input->text());
    if (!name) {
        setMessage(kInvalidName);
        return;
    }
    // Both calls must come before runSave. A QCoro task runs at once up to its first suspension,
    // so a save that finishes without suspending has already shown its outcome and unlocked the
    // editor when runSave returns; locking or clearing afterwards would leave the editor disabled
    // and without a message.
    setSaving(true);
    setMessage(std::nullopt);
    runSave(QPointer<LocalDisplayNameEditor>(this), m_saveAction, *name);
}

// All parameters are values that live in the coroutine frame. The action in particular is a copy,
// because the member goes away with the editor. Nobody awaits the returned task, so both kinds of
// failure are caught here and become the message.
QCoro::Task<> LocalDisplayNameEditor::runSave(QPointer<LocalDisplayNameEditor> self, SaveAction save, QString name)
{
    std::optional<QString> outcome;
    try {
        co_await save(name);
        outcome = QStringLiteral("Local display name saved.");
    } catch (const std::exception& failure) {
        // The full text form: a state error keeps its prefix here.
        outcome = errorText(failure);
    } catch (...) {
        outcome = QStringLiteral("Unexpected failure");
    }
    // The editor may have been destroyed during the await; the save itself has still run to its
    // end.
    if (!self)
        co_return;
    self->setMessage(outcome);
    self->setSaving(false);
}

}  // namespace quorvane
