// Secret-handling elements: what may leave through the clipboard, the menu and assistive technology.
#include "app/interface/secure_secret_widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodQueryEvent>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/interface/design.h"

namespace quorvane {
namespace {

constexpr char kSecret[] = "correct horse battery staple";

// A window with one input holding a secret, either plain or built as a secret input.
struct Form {
    QWidget window;
    QLineEdit* input = new QLineEdit;

    explicit Form(bool secret, const QString& label = QStringLiteral("Master password"))
    {
        auto* layout = new QVBoxLayout(&window);
        QWidget* field = secret ? static_cast<QWidget*>(secretInput(input)) : input;
        layout->addWidget(label.isEmpty() ? field : labelField(label, field));
        input->setObjectName(QStringLiteral("master-password"));
        input->setText(QString::fromLatin1(kSecret));
        window.show();
        QApplication::setActiveWindow(&window);
        input->setFocus();
        QApplication::clipboard()->setText(QStringLiteral("what the user copied before"));
    }
    QString clipboard() const { return QApplication::clipboard()->text(); }
};

QStringList visibleActionTexts(const QMenu* menu)
{
    QStringList texts;
    for (QAction* action : menu->actions())
        if (action->isVisible())
            texts << (action->isSeparator() ? QStringLiteral("|") : action->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&')));
    return texts;
}

TEST(SecretInput, CopyAndCutShortcutsLeaveClipboardAndTextAlone)
{
    struct Case {
        const char* name;
        QKeySequence::StandardKey key;
        bool secret;
        bool copies;     // the clipboard receives the selection
        bool removes;    // the selected text disappears
    };
    const Case cases[] = {
        {"plain input copies (control)", QKeySequence::Copy, false, true, false},
        {"plain input cuts (control)", QKeySequence::Cut, false, true, true},
        {"secret input refuses copy", QKeySequence::Copy, true, false, false},
        {"secret input refuses cut", QKeySequence::Cut, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QKeySequence& binding : QKeySequence::keyBindings(c.key)) {
            SCOPED_TRACE(binding.toString().toStdString());
            const QKeyCombination combination = binding[0];
            Form form(c.secret);
            form.input->selectAll();
            QTest::keyClick(form.input, combination.key(), combination.keyboardModifiers());
            EXPECT_EQ(form.clipboard(),
                      c.copies ? QString::fromLatin1(kSecret) : QStringLiteral("what the user copied before"));
            EXPECT_EQ(form.input->text(), c.removes ? QString() : QString::fromLatin1(kSecret));
        }
    }
}

TEST(SecretInput, PasteAndSelectAllStillWork)
{
    Form form(true);
    form.input->clear();
    QApplication::clipboard()->setText(QStringLiteral("pasted secret"));
    QTest::keyClick(form.input, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(form.input->text(), QStringLiteral("pasted secret"));
    QTest::keyClick(form.input, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(form.input->selectedText(), QStringLiteral("pasted secret"));
}

TEST(SecretInput, ContextMenuHoldsOnlyPasteAndSelectAll)
{
    Form form(true);
    form.input->setSelection(0, 7);

    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(5, 5), form.input->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(form.input, &request);
    auto* menu = form.input->findChild<QMenu*>(QStringLiteral("secret-context-menu"));
    ASSERT_NE(menu, nullptr) << "a right click opens the secret menu";
    EXPECT_EQ(visibleActionTexts(menu), (QStringList{QStringLiteral("Paste"), QStringLiteral("Select All")}));
    menu->actions().constLast()->trigger();
    EXPECT_EQ(form.input->selectedText(), QString::fromLatin1(kSecret)) << "select all selects the whole secret";
    menu->close();

    // The same input without the secret settings offers copy and cut: the filter is what removes them.
    QLineEdit plain(QString::fromLatin1(kSecret));
    plain.selectAll();
    std::unique_ptr<QMenu> standard(plain.createStandardContextMenu());
    EXPECT_TRUE(visibleActionTexts(standard.get()).contains(QStringLiteral("Copy")));
    std::unique_ptr<QMenu> filtered(secretContextMenu(&plain));
    EXPECT_EQ(visibleActionTexts(filtered.get()), (QStringList{QStringLiteral("Paste"), QStringLiteral("Select All")}));
}

TEST(SecretInput, InputMethodIsToldTheTextIsSensitiveEvenAfterReveal)
{
    Form form(true);
    const Qt::InputMethodHints secret = Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;
    form.input->setEchoMode(QLineEdit::Password);
    form.input->setEchoMode(QLineEdit::Normal);  // the reveal toggle of an editor

    QInputMethodQueryEvent query(Qt::ImHints);
    QApplication::sendEvent(form.input, &query);
    const auto hints = Qt::InputMethodHints(query.value(Qt::ImHints).toInt());
    EXPECT_EQ(hints & secret, secret);
    EXPECT_FALSE(form.input->dragEnabled()) << "selected secret text cannot be dragged out";
}

TEST(SecretInput, AssistiveTechnologyHearsAnObscuredFieldNeverTheValue)
{
    struct Case {
        const char* name;
        const char* label;
        const char* placeholder;
        const char* announced;
    };
    const Case cases[] = {
        {"named by its label", "Master password", "", "Master password"},
        {"else by its hint", "", "Recovery key", "Recovery key"},
        {"else a protected field", "", "", "Protected field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Form form(true, QString::fromLatin1(c.label));
        form.input->setPlaceholderText(QString::fromLatin1(c.placeholder));
        form.input->setEchoMode(QLineEdit::Password);
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(form.input);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->role(), QAccessible::EditableText);
        EXPECT_EQ(node->text(QAccessible::Name), QString::fromLatin1(c.announced));
        EXPECT_EQ(node->text(QAccessible::Value), QStringLiteral("Protected value"));
        EXPECT_TRUE(node->state().passwordEdit);
        EXPECT_FALSE(node->state().readOnly);
        EXPECT_TRUE(node->state().focusable);
        EXPECT_TRUE(node->state().focused);
        EXPECT_EQ(node->textInterface(), nullptr) << "no interface reads the characters";
        EXPECT_EQ(node->childCount(), 0);
        for (auto kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description, QAccessible::Help})
            EXPECT_FALSE(node->text(kind).contains(QStringLiteral("horse")));
    }
}

TEST(SecretInput, AccessibleActionsEditOnlyAnEnabledInput)
{
    Form form(true);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(form.input);
    ASSERT_NE(node->actionInterface(), nullptr);
    QSignalSpy edits(form.input, &QLineEdit::textEdited);

    node->setText(QAccessible::Name, QStringLiteral("renamed by a reader"));
    EXPECT_EQ(form.input->text(), QString::fromLatin1(kSecret)) << "only the value is written";
    node->setText(QAccessible::Value, QStringLiteral("typed by a reader"));
    EXPECT_EQ(form.input->text(), QStringLiteral("typed by a reader"));
    EXPECT_EQ(form.input->cursorPosition(), form.input->text().size());
    EXPECT_EQ(edits.count(), 1) << "set text counts as a keyboard edit";

    QApplication::clipboard()->setText(QStringLiteral("-pasted"));
    node->actionInterface()->doAction(QStringLiteral("Paste"));
    EXPECT_EQ(form.input->text(), QStringLiteral("typed by a reader-pasted"));

    form.input->setReadOnly(true);
    node->setText(QAccessible::Value, QStringLiteral("ignored"));
    EXPECT_EQ(form.input->text(), QStringLiteral("typed by a reader-pasted")) << "a read-only input keeps its text";
    form.input->setReadOnly(false);

    form.input->setEnabled(false);
    EXPECT_TRUE(node->state().disabled);
    EXPECT_FALSE(node->state().focusable);
    EXPECT_TRUE(node->actionInterface()->actionNames().isEmpty());
    node->setText(QAccessible::Value, QStringLiteral("ignored"));
    node->actionInterface()->doAction(QStringLiteral("Paste"));
    EXPECT_EQ(form.input->text(), QStringLiteral("typed by a reader-pasted"));
}

TEST(SecureSecretText, IsReadAsProtectedValueAndCannotBeSelected)
{
    SecureSecretText text(QString::fromLatin1(kSecret));
    text.show();
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(&text);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Protected value"));
    for (auto kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description, QAccessible::Help})
        EXPECT_FALSE(node->text(kind).contains(QStringLiteral("horse")));
    EXPECT_EQ(node->textInterface(), nullptr);
    EXPECT_EQ(text.textInteractionFlags(), Qt::NoTextInteraction);
    EXPECT_EQ(text.contextMenuPolicy(), Qt::NoContextMenu);
}

TEST(SecretValue, ShowsBulletsDashOrValue)
{
    const QString bullets = QString::fromUtf16(kConcealedBullets);
    ASSERT_EQ(bullets.size(), 20);
    struct Case {
        const char* name;
        const char* value;
        bool concealed;
        bool reveal;
        QString shown;
    };
    const Case cases[] = {
        {"concealed empty, hidden", "", true, false, bullets},
        {"concealed empty, revealed", "", true, true, QStringLiteral("—")},
        {"concealed short value, hidden", "pin", true, false, bullets},
        {"concealed, revealed", "s3cret!", true, true, QStringLiteral("s3cret!")},
        {"plain empty", "", false, false, QStringLiteral("—")},
        {"plain value", "alice@example.com", false, false, QStringLiteral("alice@example.com")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecretValue row(QStringLiteral("Password"), QString::fromLatin1(c.value), [] {}, c.concealed);
        if (c.reveal)
            row.toggleButton()->click();
        EXPECT_EQ(row.shownText(), c.shown);
        auto* text = row.findChild<QLabel*>(QStringLiteral("secret-value-text"));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->textInteractionFlags(), Qt::NoTextInteraction);
        EXPECT_EQ(qobject_cast<SecureSecretText*>(text) != nullptr, c.concealed);
        EXPECT_EQ(row.toggleButton() != nullptr, c.concealed);
    }
}

TEST(SecretValue, ToggleAndCopyButtons)
{
    int copies = 0;
    SecretValue row(QStringLiteral("Password"), QStringLiteral("s3cret!"), [&copies] { ++copies; }, true);
    EXPECT_EQ(row.copyButton()->toolTip(), QStringLiteral("Copy Password"));
    EXPECT_EQ(row.toggleButton()->toolTip(), QStringLiteral("Reveal secret"));
    row.toggleButton()->click();
    EXPECT_TRUE(row.revealed());
    EXPECT_EQ(row.toggleButton()->toolTip(), QStringLiteral("Hide secret"));
    row.toggleButton()->click();
    EXPECT_EQ(row.shownText(), QString::fromUtf16(kConcealedBullets));
    row.copyButton()->click();
    EXPECT_EQ(copies, 1);

    // Nothing to copy: the host would refuse to put an empty value on the clipboard.
    for (const bool concealed : {true, false}) {
        SecretValue empty(QStringLiteral("Code"), QString(), [&copies] { ++copies; }, concealed);
        EXPECT_FALSE(empty.copyButton()->isEnabled());
        empty.copyButton()->click();
    }
    EXPECT_EQ(copies, 1);
}

TEST(SecureSecretText, WrapsALongSecretWithoutBreakPointsAnywhereInsteadOfCuttingIt)
{
    const QString password(64, QLatin1Char('W'));
    SecureSecretText text(password);
    QFont mono = vaultMonoFont(20);
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    text.setFont(mono);
    text.setWrapAnywhere(true);
    const int width = 458;
    const QFontMetrics metrics(mono);
    ASSERT_GT(metrics.horizontalAdvance(password), width) << "one line cannot hold it";
    EXPECT_TRUE(text.hasHeightForWidth());
    const int height = text.heightForWidth(width);
    EXPECT_GE(height, 2 * metrics.lineSpacing()) << "as many lines as the password needs";
    const QRect needed = metrics.boundingRect(QRect(0, 0, width, 10'000), Qt::TextWrapAnywhere, password);
    EXPECT_GE(height, needed.height());
    EXPECT_EQ(text.text(), password) << "the text itself is not altered to wrap it";
}

}  // namespace
}  // namespace quorvane
