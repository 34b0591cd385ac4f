#include "host/platform/windows/win_clipboard.h"

#include <cstring>

namespace quorvane::host::windows {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

// Each set to a 32-bit zero: "do not monitor", "not in history", "not to the cloud".
const wchar_t* const kProtectionFormats[] = {
    L"ExcludeClipboardContentFromMonitorProcessing",
    L"CanIncludeInClipboardHistory",
    L"CanUploadToCloudClipboard",
};

// Hands `size` bytes from `source` to the clipboard under `format`; the clipboard owns the memory
// once it accepted it.
bool putBytes(UINT format, const void* source, SIZE_T size)
{
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!memory)
        return false;
    void* target = GlobalLock(memory);
    if (!target) {
        GlobalFree(memory);
        return false;
    }
    std::memcpy(target, source, size);
    GlobalUnlock(memory);
    if (!SetClipboardData(format, memory)) {
        // Nothing sensitive can stay behind in memory the clipboard refused.
        if (void* again = GlobalLock(memory)) {
            SecureZeroMemory(again, size);
            GlobalUnlock(memory);
        }
        GlobalFree(memory);
        return false;
    }
    return true;
}

}  // namespace

bool WinClipboard::open()
{
    return OpenClipboard(m_window) != FALSE;
}

void WinClipboard::close()
{
    CloseClipboard();
}

bool WinClipboard::empty()
{
    return EmptyClipboard() != FALSE;
}

bool WinClipboard::putProtectedText(const std::u16string& text)
{
    const DWORD zero = 0;
    for (const wchar_t* name : kProtectionFormats) {
        const UINT format = RegisterClipboardFormatW(name);
        if (format == 0 || !putBytes(format, &zero, sizeof(zero)))
            return false;
    }
    // UTF-16 with its terminating zero: c_str() carries it.
    return putBytes(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

bool WinClipboard::ownedByUs()
{
    return GetClipboardOwner() == m_window;
}

std::string WinClipboard::contentMark()
{
    return std::to_string(GetClipboardSequenceNumber());
}

}  // namespace quorvane::host::windows
