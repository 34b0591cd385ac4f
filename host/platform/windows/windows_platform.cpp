// The Windows side of the host services: WebAuthn, the Windows clipboard, the `ZRCL` timer and
// session notifications. The window's messages reach the timer, the session-lock source and the
// title bar through the message hook, which the platform-independent side installs in the
// toolkit. Plain Win32 (no Qt). Window thread.
#include "host/platform/host_platform.h"

#include "host/platform/windows/webauthn_runner.h"
#include "host/platform/windows/win_clipboard.h"
#include "host/platform/windows/win_process.h"
#include "host/platform/windows/win_window.h"

#include <functional>
#include <memory>
#include <utility>

namespace quorvane::host {

namespace {

// The kind of native message the toolkit hands out for a Windows message.
constexpr std::string_view kWindowsMessage = "windows_generic_MSG";

HWND handleOf(NativeWindow window)
{
    return reinterpret_cast<HWND>(window);
}

// Offers the top-level window's messages to the clipboard timer and the session-lock source
// before the toolkit sees them; shared by the hook's installer and both of them.
class WindowMessageRouter final : public NativeMessageHook {
public:
    explicit WindowMessageRouter(HWND window) : m_window(window) {}

    HWND window() const { return m_window; }
    std::function<void()> clipboardTick;
    std::function<void()> sessionLocked;

    bool handle(std::string_view eventType, void* message, std::intptr_t& result) override
    {
        if (eventType != kWindowsMessage)
            return false;
        const MSG& msg = *static_cast<const MSG*>(message);
        if (msg.hwnd != m_window)
            return false;
        if (windows::isClipboardTimerMessage(msg)) {
            // The tick may restart or stop the timer, which replaces the handler: run a copy.
            if (const auto tick = clipboardTick)
                tick();
            result = 0;
            return true;
        }
        if (windows::isSessionLockMessage(msg)) {
            if (const auto locked = sessionLocked)
                locked();
            result = 0;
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
    WindowClipboardTimer(const WindowClipboardTimer&) = delete;
    WindowClipboardTimer& operator=(const WindowClipboardTimer&) = delete;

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
    WtsSessionLock(const WtsSessionLock&) = delete;
    WtsSessionLock& operator=(const WtsSessionLock&) = delete;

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

void attachToParentConsole()
{
    windows::attachToParentConsole();
}

std::vector<std::u16string> programArguments(int, char**)
{
    return windows::commandLineArguments();
}

PlatformServices createHostServices(NativeWindow window)
{
    const HWND handle = handleOf(window);
    auto router = std::make_shared<WindowMessageRouter>(handle);
    PlatformServices platform;
    platform.services.ceremonies = std::make_unique<windows::WebAuthnRunner>(handle);
    platform.services.clipboard = std::make_unique<windows::WinClipboard>(handle);
    platform.services.clipboardTimer = std::make_unique<WindowClipboardTimer>(router);
    platform.services.sessionLock = std::make_unique<WtsSessionLock>(router);
    platform.messageHook = std::move(router);
    return platform;
}

void excludeFromCapture(NativeWindow window)
{
    windows::excludeFromCapture(handleOf(window));
}

void applySystemTheme(NativeWindow window)
{
    windows::applyTitleBarTheme(handleOf(window));
}

}  // namespace quorvane::host
