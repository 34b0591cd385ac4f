#include "app/interface/auto_lock.h"

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPlainTextEdit>
#include <QTabletEvent>
#include <QTextEdit>

#include <algorithm>
#include <limits>

#include "base/clock.h"

namespace quorvane {

namespace {

// QTimer takes an int of milliseconds; a long setting sleeps in steps and re-checks the clock.
constexpr qint64 kLongestSleepMs = std::numeric_limits<int>::max();

bool editable(const QWidget* widget)
{
    if (auto* line = qobject_cast<const QLineEdit*>(widget))
        return !line->isReadOnly();
    if (auto* text = qobject_cast<const QTextEdit*>(widget))
        return !text->isReadOnly();
    if (auto* plain = qobject_cast<const QPlainTextEdit*>(widget))
        return !plain->isReadOnly();
    return false;
}

// The focused widget when it is an editable text, else the nearest editable text around it.
QWidget* enclosingEditor(QWidget* widget)
{
    for (QWidget* candidate = widget; candidate; candidate = candidate->parentWidget()) {
        if (editable(candidate))
            return candidate;
        if (candidate->isWindow())
            break;
    }
    return nullptr;
}

}  // namespace

IdleLock::IdleLock(const Clock& clock, Hooks hooks, QObject* parent)
    : QObject(parent), m_clock(clock), m_hooks(std::move(hooks))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &IdleLock::wake);
}

IdleLock::~IdleLock()
{
    removeActivitySources();
}

void IdleLock::installActivitySources()
{
    if (m_installed)
        return;
    m_installed = true;
    qApp->installEventFilter(this);
    m_focusConnection = connect(qApp, &QApplication::focusChanged, this, &IdleLock::focusChanged);
}

void IdleLock::removeActivitySources()
{
    if (!m_installed)
        return;
    m_installed = false;
    if (qApp)
        qApp->removeEventFilter(this);
    disconnect(m_focusConnection);
    watchEditor(nullptr);
}

void IdleLock::touch()
{
    m_timer.stop();
    m_deadlineMs.reset();
    if (!m_hooks.armed())
        return;
    const qint64 minutes = std::max<qint64>(m_hooks.lockMinutes(), 0);
    const qint64 span = minutes > std::numeric_limits<qint64>::max() / 60'000 ? std::numeric_limits<qint64>::max() / 2
                                                                             : minutes * 60'000;
    m_deadlineMs = m_clock.nowMs() + span;
    arm();
}

void IdleLock::arm()
{
    const qint64 remaining = std::clamp<qint64>(*m_deadlineMs - m_clock.nowMs(), 0, kLongestSleepMs);
    m_timer.start(int(remaining));
}

void IdleLock::wake()
{
    if (!m_deadlineMs)
        return;
    if (m_clock.nowMs() < *m_deadlineMs) {
        arm();
        return;
    }
    m_timer.stop();
    m_deadlineMs.reset();
    m_hooks.lock();
}

bool IdleLock::countsAsActivity(const QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:  // repeats of a held key arrive as presses too
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TabletPress:
        return true;
    case QEvent::MouseMove:
        return static_cast<const QMouseEvent*>(event)->buttons() != Qt::NoButton;
    case QEvent::TabletMove:
        return static_cast<const QTabletEvent*>(event)->buttons() != Qt::NoButton;
    case QEvent::NativeGesture: {
        const auto type = static_cast<const QNativeGestureEvent*>(event)->gestureType();
        return type != Qt::BeginNativeGesture && type != Qt::EndNativeGesture;
    }
    default:
        return false;
    }
}

bool IdleLock::eventFilter(QObject* watched, QEvent* event)
{
    // Input from the user arrives spontaneous; events that code sends itself are no activity.
    if (watched->isWidgetType() || watched->isWindowType()) {
        if (countsAsActivity(event) && event->spontaneous())
            touch();
    }
    return QObject::eventFilter(watched, event);
}

void IdleLock::focusChanged(QWidget*, QWidget* now)
{
    watchEditor(enclosingEditor(now));
    touch();
}

void IdleLock::watchEditor(QWidget* editor)
{
    for (const auto& connection : m_editorConnections)
        disconnect(connection);
    m_editorConnections.clear();
    m_watchedEditor = editor;
    if (!editor)
        return;
    auto typing = [this] { touch(); };
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        m_editorConnections << connect(line, &QLineEdit::textChanged, this, typing)
                            << connect(line, &QLineEdit::selectionChanged, this, typing)
                            << connect(line, &QLineEdit::cursorPositionChanged, this, typing);
    } else if (auto* text = qobject_cast<QTextEdit*>(editor)) {
        m_editorConnections << connect(text, &QTextEdit::textChanged, this, typing)
                            << connect(text, &QTextEdit::selectionChanged, this, typing)
                            << connect(text, &QTextEdit::cursorPositionChanged, this, typing);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(editor)) {
        m_editorConnections << connect(plain, &QPlainTextEdit::textChanged, this, typing)
                            << connect(plain, &QPlainTextEdit::selectionChanged, this, typing)
                            << connect(plain, &QPlainTextEdit::cursorPositionChanged, this, typing);
    }
}

}  // namespace quorvane
