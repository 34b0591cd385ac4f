#pragma once
// The entry point of the application code, called once by the host on its interface thread.

#include <QStringList>

class QWidget;

namespace quorvane {
class HostChannel;

// Runs the application inside the host's window. `window` and `channel` outlive the call's
// effects (the host keeps both until the event loop ends). Returns 0 when the interface came up,
// kAppHandedOver (base/host_channel.h) when a window already running on the same data folder was
// brought forward instead.
int runApplication(const QStringList& arguments, QWidget* window, HostChannel* channel);
}  // namespace quorvane
