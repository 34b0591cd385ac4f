#include "host/qt_clipboard_timer.h"

namespace quorvane::host {

QtClipboardTimer::QtClipboardTimer()
{
    // A coarse timer may fire a little early; the protected value must not outlive its period.
    m_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        // The tick may restart or stop the timer, which replaces m_tick: run a copy.
        const std::function<void()> tick = m_tick;
        if (tick)
            tick();
    });
}

bool QtClipboardTimer::start(int periodMs, std::function<void()> tick)
{
    if (periodMs <= 0)
        return false;
    m_tick = std::move(tick);
    m_timer.start(periodMs);
    return m_timer.isActive();
}

void QtClipboardTimer::stop()
{
    m_timer.stop();
}

}  // namespace quorvane::host
