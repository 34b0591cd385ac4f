#pragma once
// The operating system's side of the host, one implementation per system. Window thread.

#include "host/channel_host.h"

class QWidget;

namespace quorvane::host {

// The authenticator, clipboard, expiry timer and session-lock source for `window`, whose native
// window must exist.
HostServices createHostServices(QWidget& window);

// Keeps `window` out of screen captures where the system can; where it cannot, says so on
// standard error and carries on.
void excludeFromCapture(QWidget& window);

// Follows the system's light or dark window frame where the system has one.
void applySystemTheme(QWidget& window);

}  // namespace quorvane::host
