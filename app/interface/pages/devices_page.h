#pragma once
// The "Devices & sessions" page: this device as the identity's one device, its public identity
// with a copy button, and the way to another device (an encrypted backup). Interface thread only.

class QWidget;

namespace quorvane {

class VaultHomeState;

namespace Pages {

QWidget* devicesPage(VaultHomeState& state);

}  // namespace Pages

}  // namespace quorvane
