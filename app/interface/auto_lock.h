#pragma once
// The idle auto-lock: a deadline on the injected clock that the user's activity pushes back, and
// the activity sources that count (keys, presses, drags, scrolls, gestures, focus changes and
// typing in the focused input). Hovering, releases and key-ups do not count. Interface thread only.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>

class QEvent;
class QWidget;

namespace quorvane {

class Clock;

class IdleLock : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<bool()> armed;          // whether the timer may run (the vault is unlocked)
        std::function<qint64()> lockMinutes;  // read at every restart
        std::function<void()> lock;           // runs once when the deadline passes
    };

    // `clock` must outlive the lock.
    IdleLock(const Clock& clock, Hooks hooks, QObject* parent = nullptr);
    ~IdleLock() override;
    Q_DISABLE_COPY_MOVE(IdleLock)

    // Installs and removes the application-wide activity sources.
    void installActivitySources();
    void removeActivitySources();

    // Cancels the running deadline and, while armed, starts a new one of lockMinutes from now.
    void touch();
    // What the timer runs when it wakes: locks when the deadline has passed on the clock, else
    // sleeps again until it does. Public so that a test can wake it after moving its clock.
    void wake();

    bool running() const { return m_deadlineMs.has_value(); }
    // How long the timer sleeps before it next wakes, or -1 when it is not running.
    int sleepMs() const { return m_timer.isActive() ? m_timer.interval() : -1; }
    std::optional<qint64> deadlineMs() const { return m_deadlineMs; }
    // The text input whose changes count as typing (the focused one), if any.
    QWidget* watchedEditor() const { return m_watchedEditor; }

    // Whether an input event counts as the user's activity.
    static bool countsAsActivity(const QEvent* event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void focusChanged(QWidget* previous, QWidget* now);
    void watchEditor(QWidget* editor);
    void arm();

    const Clock& m_clock;
    Hooks m_hooks;
    QTimer m_timer;
    std::optional<qint64> m_deadlineMs;
    bool m_installed = false;
    QPointer<QWidget> m_watchedEditor;
    QList<QMetaObject::Connection> m_editorConnections;
    QMetaObject::Connection m_focusConnection;
};

}  // namespace quorvane
