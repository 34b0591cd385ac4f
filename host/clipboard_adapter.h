#pragma once
// The operating system's clipboard as the protected copy needs it, plus the timer that expires a
// protected value. Plain C++ (no Qt) so the Windows implementations build on their own. Window
// thread only; the clipboard is held open only between `open` and `close` within one call.

#include <functional>
#include <string>

namespace quorvane::host {

class ClipboardAdapter {
public:
    virtual ~ClipboardAdapter() = default;

    // Takes the clipboard for this window; false while another program holds it open.
    virtual bool open() = 0;
    virtual void close() = 0;
    // Empties the clipboard, which makes this window its owner; false when refused.
    virtual bool empty() = 0;
    // Puts `text` with the hints that keep clipboard history, cloud sync and clipboard monitors
    // away from it; false when any part was refused. Called between `empty` and `close`.
    virtual bool putProtectedText(const std::u16string& text) = 0;
    // Whether this window still owns the clipboard.
    virtual bool ownedByUs() = 0;
    // A mark of the clipboard's current content: it differs once anything else was written.
    virtual std::string contentMark() = 0;
};

// A repeating timer on the window thread; starting it again replaces the running one.
class ClipboardTimer {
public:
    virtual ~ClipboardTimer() = default;
    // `tick` runs at every period until `stop`; false when the timer cannot be started.
    virtual bool start(int periodMs, std::function<void()> tick) = 0;
    virtual void stop() = 0;
};

// Notice of the user's session being locked.
class SessionLockSource {
public:
    virtual ~SessionLockSource() = default;
    // Starts watching; `locked` runs on the window thread for each lock. Failures are silent:
    // without a watch no lock is reported. Destruction stops watching.
    virtual void start(std::function<void()> locked) = 0;
};

}  // namespace quorvane::host
