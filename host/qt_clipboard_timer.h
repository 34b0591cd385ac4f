#pragma once
// The clipboard expiry timer on the Qt event loop of the window thread.

#include "host/clipboard_adapter.h"

#include <QTimer>

namespace quorvane::host {

class QtClipboardTimer final : public ClipboardTimer {
public:
    QtClipboardTimer();
    bool start(int periodMs, std::function<void()> tick) override;
    void stop() override;
    bool isActive() const { return m_timer.isActive(); }
    int periodMs() const { return m_timer.interval(); }

private:
    QTimer m_timer;
    std::function<void()> m_tick;
};

}  // namespace quorvane::host
