#pragma once
// The two pages about the groups of the personal or sample vault: the overview ("org"), which
// counts the workspace's groups and records, lists its groups as a directory and shows the
// identity as the workspace's member; and the group page ("group"), with the selected group's
// access rule, subgroups, records and actions. Functions over the home screen state that keep no
// state of their own; long lists are model/view. Interface thread only.

class QWidget;

namespace quorvane {

class VaultHomeState;

namespace Pages {

QWidget* organizationPage(VaultHomeState& state);
QWidget* groupPage(VaultHomeState& state);

}  // namespace Pages

}  // namespace quorvane
