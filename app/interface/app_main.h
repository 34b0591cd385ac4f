#pragma once
// Start-up of the interface inside the host window: sizes the window, creates the one VaultStore
// of the run, opens its database, opens the sample vault for "--demo" and runs the root element,
// or shows the storage failure screen. Interface thread only.

#include <QStringList>

class QWidget;

namespace quorvane {
class HostChannel;
struct VaultStoreOptions;

// The one sentence shown when start-up fails.
inline constexpr char kStorageFailure[] =
    "Velmaris could not open its local storage. Check the installation and try again.";

// `window` and `channel` outlive the run; the store becomes a child of `window`.
int startApplication(const QStringList& arguments, QWidget* window, HostChannel* channel);
// The same with the store's surroundings given (data folder, clock); `options.channel` is set from
// `channel`.
int startApplication(const QStringList& arguments, QWidget* window, HostChannel* channel, VaultStoreOptions options);
}  // namespace quorvane
