#pragma once
// Marks a function that one of our shared libraries exports by name for run-time lookup, on every
// system, and names the one entry point of the application code the host looks up. Plain C++.

#if defined(_WIN32)
#define QUORVANE_EXPORT __declspec(dllexport)
#else
#define QUORVANE_EXPORT __attribute__((visibility("default")))
#endif

namespace quorvane {

// int quorvane_app_main(const QStringList* arguments, QWidget* window, HostChannel* channel)
inline constexpr char kAppEntryPoint[] = "quorvane_app_main";

}  // namespace quorvane
