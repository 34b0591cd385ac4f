#include "host/platform/host_platform.h"

#include "host/platform/linux/login1_session_lock.h"
#include "host/platform/linux/qt_clipboard.h"
#include "host/qt_clipboard_timer.h"

#include <QWidget>

#include <cstdio>

namespace quorvane::host {

HostServices createHostServices(QWidget& window)
{
    Q_UNUSED(window);
    HostServices services;
    services.ceremonies = std::make_unique<NoCeremonyRunner>();
    services.clipboard = std::make_unique<QtClipboardAdapter>();
    services.clipboardTimer = std::make_unique<QtClipboardTimer>();
    services.sessionLock = std::make_unique<Login1SessionLock>();
    return services;
}

void excludeFromCapture(QWidget& window)
{
    Q_UNUSED(window);
    // Neither X11 nor Wayland lets a client keep its window out of other programs' captures.
    std::fputs("Velmaris: Windows capture exclusion is unavailable.\n", stderr);
    std::fflush(stderr);
}

void applySystemTheme(QWidget& window)
{
    Q_UNUSED(window);
}

}  // namespace quorvane::host
