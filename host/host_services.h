#pragma once
// The platform pieces the channel host drives: the authenticator, the clipboard, its expiry timer
// and the session-lock source. Plain C++ (no Qt) so the Windows implementations build on their own.

#include "host/ceremony_runner.h"
#include "host/clipboard_adapter.h"

#include <memory>

namespace quorvane::host {

// The channel host owns them from its construction on.
struct HostServices {
    std::unique_ptr<CeremonyRunner> ceremonies;
    std::unique_ptr<ClipboardAdapter> clipboard;
    std::unique_ptr<ClipboardTimer> clipboardTimer;
    std::unique_ptr<SessionLockSource> sessionLock;  // may be null: no lock notices then
};

}  // namespace quorvane::host
