#pragma once
// The protected copy on the Windows clipboard: the text plus the three registered formats that
// keep it out of clipboard history, cloud sync and clipboard monitors; the clipboard sequence
// number marks what the host wrote. Plain Win32 (no Qt). Window thread.

#include "host/clipboard_adapter.h"

#include <windows.h>

namespace quorvane::host::windows {

class WinClipboard final : public ClipboardAdapter {
public:
    // `window` owns the clipboard while the host writes; it outlives this object.
    explicit WinClipboard(HWND window) : m_window(window) {}

    bool open() override;
    void close() override;
    bool empty() override;
    bool putProtectedText(const std::u16string& text) override;
    bool ownedByUs() override;
    std::string contentMark() override;

private:
    HWND m_window;
};

}  // namespace quorvane::host::windows
