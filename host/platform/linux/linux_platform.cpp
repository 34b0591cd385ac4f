#include "host/platform/host_platform.h"

#include "host/platform/linux/login1_session_lock.h"
#include "host/platform/linux/qt_clipboard.h"
#include "host/qt_clipboard_timer.h"

#include <QString>

#include <cstdio>

namespace quorvane::host {

void attachToParentConsole()
{
    // A Linux program keeps the standard streams it was started with.
}

std::vector<std::u16string> programArguments(int argc, char** argv)
{
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(QString::fromLocal8Bit(argv[i]).toStdU16String());
    return arguments;
}

PlatformServices createHostServices(NativeWindow window)
{
    static_cast<void>(window);
    PlatformServices platform;
    platform.services.ceremonies = std::make_unique<NoCeremonyRunner>();
    platform.services.clipboard = std::make_unique<QtClipboardAdapter>();
    platform.services.clipboardTimer = std::make_unique<QtClipboardTimer>();
    platform.services.sessionLock = std::make_unique<Login1SessionLock>();
    return platform;
}

void excludeFromCapture(NativeWindow window)
{
    static_cast<void>(window);
    // Neither X11 nor Wayland lets a client keep its window out of other programs' captures.
    std::fputs("Velmaris: Windows capture exclusion is unavailable.\n", stderr);
    std::fflush(stderr);
}

void applySystemTheme(NativeWindow window)
{
    static_cast<void>(window);
}

}  // namespace quorvane::host
