#include "app/interface/editor/secret_text_area.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QTextBlock>

#include <cmath>

#include "base/secure_wipe.h"
#include "app/interface/secure_secret_widgets.h"

namespace quorvane {

namespace {

constexpr Qt::InputMethodHints kSecretHints =
    Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;

// An obscured editable text whose value is always "Protected value".
class ProtectedAreaAccessible : public QAccessibleWidget {
public:
    explicit ProtectedAreaAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::EditableText) {}

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.passwordEdit = true;
        state.editable = true;
        state.multiLine = true;
        state.selectableText = false;
        return state;
    }

    QString text(QAccessible::Text kind) const override
    {
        switch (kind) {
        case QAccessible::Name: {
            const QString name = widget()->accessibleName();
            if (!name.isEmpty())
                return name;
            const auto* area = static_cast<const QPlainTextEdit*>(widget());
            return area->placeholderText().isEmpty() ? QString::fromLatin1(kProtectedField) : area->placeholderText();
        }
        case QAccessible::Value:
            return QString::fromLatin1(kProtectedValue);
        default:
            return {};
        }
    }

    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

QAccessibleInterface* areaAccessibleFactory(const QString& className, QObject* object)
{
    if (className != QLatin1String(SecretTextArea::staticMetaObject.className()))
        return nullptr;
    auto* area = static_cast<SecretTextArea*>(object);
    return area->protect() ? new ProtectedAreaAccessible(area) : nullptr;
}

void installAccessibleFactory()
{
    static const bool installed = [] {
        QAccessible::installFactory(&areaAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

}  // namespace

SecretTextArea::SecretTextArea(bool protect, QWidget* parent) : QPlainTextEdit(parent), m_protect(protect)
{
    if (protect)
        installAccessibleFactory();
    setInputMethodHints(inputMethodHints() | kSecretHints);
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, &SecretTextArea::fitHeight);
    fitHeight();
}

SecretTextArea::~SecretTextArea()
{
    wipeText();
}

void SecretTextArea::wipeText()
{
    QString text = toPlainText();
    wipe(text);
    const QSignalBlocker quiet(this);
    clear();
    // The undo stack still holds every state the text went through.
    document()->clearUndoRedoStacks();
}

void SecretTextArea::setVisibleLines(int least, int most)
{
    m_least = std::max(1, least);
    m_most = std::max(m_least, most);
    fitHeight();
}

int SecretTextArea::heightForLines(int lines) const
{
    // What the frame, the style's padding and the viewport margins take around the text.
    const int chrome = std::max(2 * frameWidth(), height() - viewport()->height());
    const qreal documentMargin = document()->documentMargin();
    // The text layout gives each line a whole number of pixels, rounded up; the rounded line
    // spacing of the font metrics would leave the last line a pixel short and show a scroll bar.
    const qreal line = std::ceil(QFontMetricsF(font()).lineSpacing());
    return int(std::ceil(line * lines + 2 * documentMargin)) + chrome + 2;
}

QSize SecretTextArea::sizeHint() const
{
    return {QPlainTextEdit::sizeHint().width(), height()};
}

QSize SecretTextArea::minimumSizeHint() const
{
    return {QPlainTextEdit::minimumSizeHint().width(), heightForLines(m_least)};
}

void SecretTextArea::fitHeight()
{
    // The plain-text layout counts wrapped lines once it knows the width.
    int lines = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    const int shown = std::clamp(lines, m_least, m_most);
    const int height = heightForLines(shown);
    if (height != this->height() || minimumHeight() != height) {
        setFixedHeight(height);
        updateGeometry();
    }
}

void SecretTextArea::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    fitHeight();
}

bool SecretTextArea::event(QEvent* event)
{
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // As in the single-line secret inputs: copy and cut do nothing at all.
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Cut)) {
            event->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void SecretTextArea::contextMenuEvent(QContextMenuEvent* event)
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("secret-context-menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<SecretTextArea> self(this);
    QAction* paste = menu->addAction(QPlainTextEdit::tr("&Paste"), menu, [self] {
        if (self)
            self->paste();
    });
    paste->setObjectName(QStringLiteral("edit-paste"));
    const QClipboard* clipboard = QGuiApplication::clipboard();
    paste->setEnabled(!isReadOnly() && clipboard && !clipboard->text().isEmpty());
    QAction* all = menu->addAction(QPlainTextEdit::tr("Select All"), menu, [self] {
        if (self)
            self->selectAll();
    });
    all->setObjectName(QStringLiteral("select-all"));
    all->setEnabled(!document()->isEmpty());
    menu->popup(event->globalPos());
}

QMimeData* SecretTextArea::createMimeDataFromSelection() const
{
    // Drags and the platform's selection clipboard receive nothing of the text.
    return new QMimeData;
}

}  // namespace quorvane
