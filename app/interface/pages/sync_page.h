#pragma once
// The "Synchronization & activity" page: the personal hosting card, the local vault panel with
// its backup button, and the newest local activity. Interface thread only.

class QWidget;

namespace quorvane {

class VaultHomeState;

namespace Pages {

// How many activity entries the page lists, newest first.
inline constexpr int kShownActivity = 30;

QWidget* syncPage(VaultHomeState& state);

}  // namespace Pages

}  // namespace quorvane
