// The Windows side of the host services: WebAuthn, the Windows clipboard, the `ZRCL` timer and
// session notifications, with the window's messages routed to them through Qt's native event
// filter. Window thread.
#include "host/platform/host_platform.h"

#include "host/platform/windows/webauthn_runner.h"
#include "host/platform/windows/win_clipboard.h"
#include "host/platform/windows/win_window.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWidget>

#include <memory>

namespace quorvane::host {

namespace {

HWND handleOf(QWidget& window)
{
    return reinterpret_cast<HWND>(window.winId());
}

// Offers the top-level window's messages to the clipboard timer and the session-lock source
// before Qt sees them; installed for as long as either of them lives.
class WindowMessageRouter final : public QAbstractNativeEventFilter {
public:
    explicit WindowMessageRouter(HWND window) : m_window(window)
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~WindowMessageRouter() override
    {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    HWND window() const { return m_window; }
    std::function<void()> clipboardTick;
    std::function<void()> sessionLocked;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override
    {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG& msg = *static_cast<const MSG*>(message);
        if (msg.hwnd != m_window)
            return false;
        if (windows::isClipboardTimerMessage(msg)) {
            if (const auto tick = clipboardTick)
                tick();
            *result = 0;
            return true;
        }
        if (windows::isSessionLockMessage(msg)) {
            if (const auto locked = sessionLocked)
                locked();
            *result = 0;
            return true;
        }
        if (windows::isThemeChangeMessage(msg))
            windows::applyTitleBarTheme(m_window);
        return false;
    }

private:
    HWND m_window;
};

class WindowClipboardTimer final : public ClipboardTimer {
public:
    explicit WindowClipboardTimer(std::shared_ptr<WindowMessageRouter> router) : m_router(std::move(router)) {}
    ~WindowClipboardTimer() override { stop(); }

    bool start(int periodMs, std::function<void()> tick) override
    {
        m_router->clipboardTick = std::move(tick);
        return periodMs > 0 && windows::startClipboardTimer(m_router->window(), static_cast<unsigned>(periodMs));
    }
    void stop() override
    {
        windows::stopClipboardTimer(m_router->window());
        m_router->clipboardTick = nullptr;
    }

private:
    std::shared_ptr<WindowMessageRouter> m_router;
};

class WtsSessionLock final : public SessionLockSource {
public:
    explicit WtsSessionLock(std::shared_ptr<WindowMessageRouter> router) : m_router(std::move(router)) {}
    ~WtsSessionLock() override
    {
        if (m_registered)
            windows::unregisterSessionNotifications(m_router->window());
        m_router->sessionLocked = nullptr;
    }

    void start(std::function<void()> locked) override
    {
        m_router->sessionLocked = std::move(locked);
        m_registered = windows::registerSessionNotifications(m_router->window());
    }

private:
    std::shared_ptr<WindowMessageRouter> m_router;
    bool m_registered = false;
};

}  // namespace

HostServices createHostServices(QWidget& window)
{
    const HWND handle = handleOf(window);
    auto router = std::make_shared<WindowMessageRouter>(handle);
    HostServices services;
    services.ceremonies = std::make_unique<windows::WebAuthnRunner>(handle);
    services.clipboard = std::make_unique<windows::WinClipboard>(handle);
    services.clipboardTimer = std::make_unique<WindowClipboardTimer>(router);
    services.sessionLock = std::make_unique<WtsSessionLock>(router);
    return services;
}

void excludeFromCapture(QWidget& window)
{
    windows::excludeFromCapture(handleOf(window));
}

void applySystemTheme(QWidget& window)
{
    windows::applyTitleBarTheme(handleOf(window));
}

}  // namespace quorvane::host
