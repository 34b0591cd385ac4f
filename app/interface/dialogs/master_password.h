#pragma once
// The "Change master password" dialog: checks the current password, re-encrypts the identity
// under the new one (which also turns local Windows Hello off) and suggests a fresh backup.
// Interface thread only.

#include <QCoro/QCoroTask>

namespace quorvane {

class VaultHomeState;

namespace Pages {

// Opens the dialog; completes after it has closed and its inputs were emptied. `state` must be
// alive when this is called; the task checks for it after every wait.
QCoro::Task<> changeMaster(VaultHomeState& state);

}  // namespace Pages

}  // namespace quorvane
