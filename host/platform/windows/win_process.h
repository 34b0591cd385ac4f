#pragma once
// Process-wide Win32 pieces of the host's start: the console of the starting program and the
// wide command line. Plain Win32 (no Qt). Main thread, before the window exists.

#include <string>
#include <vector>

namespace quorvane::host::windows {

// A GUI program has no console of its own: its standard output and error go to the console of
// the program that started it, or, with none and a debugger attached, to a new one. Streams the
// starting program redirected (to a file or a pipe) are left as they are. Failures are ignored.
void attachToParentConsole();

// The process's command line split the way the system splits it, without the program name, each
// element passed through `wellFormedArgument`. Empty when the command line cannot be split.
std::vector<std::u16string> commandLineArguments();

}  // namespace quorvane::host::windows
