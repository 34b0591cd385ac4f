#pragma once
// The "Manage servers" page (the saved server connections: open a workspace, probe a server over
// HTTPS, remove a connection with its local data) and the "Join an organization" page (saves the
// server of an invitation link). Both are built afresh on every rebuild of the home screen.
// Interface thread only.

class QWidget;

namespace quorvane {

class VaultHomeState;

namespace Pages {

QWidget* serversPage(VaultHomeState& state);
QWidget* joinPage(VaultHomeState& state);

}  // namespace Pages

}  // namespace quorvane
