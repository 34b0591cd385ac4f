#include "host/platform/windows/win_process.h"

#include "host/program_arguments.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>

namespace quorvane::host::windows {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

bool hasStream(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

void attachToParentConsole()
{
    const bool outputRedirected = hasStream(STD_OUTPUT_HANDLE);
    const bool errorRedirected = hasStream(STD_ERROR_HANDLE);
    if (outputRedirected && errorRedirected)
        return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!IsDebuggerPresent() || !AllocConsole())
            return;
    }
    FILE* reopened = nullptr;
    if (!outputRedirected)
        reopened = std::freopen("CONOUT$", "w", stdout);
    if (!errorRedirected)
        reopened = std::freopen("CONOUT$", "w", stderr);
    static_cast<void>(reopened);
}

std::vector<std::u16string> commandLineArguments()
{
    int count = 0;
    LPWSTR* elements = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!elements)
        return {};
    std::vector<std::u16string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(wellFormedArgument(reinterpret_cast<const char16_t*>(elements[i])));
    LocalFree(elements);
    return arguments;
}

}  // namespace quorvane::host::windows
