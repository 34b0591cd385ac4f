#pragma once
// The operating system's side of the host, one implementation per system. Plain C++ (no Qt), so
// the Windows implementation builds and is checked without Qt; the Qt glue (the native event
// filter, the conversion of texts) lives on the platform-independent side. Window thread.

#include "host/host_services.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::host {

// The native handle of the top-level window, as the toolkit hands it out (an HWND on Windows).
using NativeWindow = std::uintptr_t;

// Messages of the top-level window that the platform handles before the toolkit sees them.
class NativeMessageHook {
public:
    virtual ~NativeMessageHook() = default;
    // `message` is a native message of the toolkit's kind `eventType`. True when the message is
    // consumed; `result` then holds the answer to the system.
    virtual bool handle(std::string_view eventType, void* message, std::intptr_t& result) = 0;
};

struct PlatformServices {
    HostServices services;
    // Null where the platform needs no native messages. Shared with the services that use it.
    std::shared_ptr<NativeMessageHook> messageHook;
};

// Where the system would drop the program's standard output and error (a Windows GUI program),
// connects them to the console of the program that started it, if any. Best effort.
void attachToParentConsole();

// The arguments after the program name as the system passed them, in UTF-16. Windows reads its
// own wide command line and ignores `argv`, which holds the arguments in the ANSI code page.
std::vector<std::u16string> programArguments(int argc, char** argv);

// The services for `window`, whose native window must exist.
PlatformServices createHostServices(NativeWindow window);

// Keeps `window` out of screen captures where the system can; where it cannot, says so to the
// debugger output (Windows) or on standard error and carries on.
void excludeFromCapture(NativeWindow window);

// Follows the system's light or dark window frame where the system has one.
void applySystemTheme(NativeWindow window);

}  // namespace quorvane::host
