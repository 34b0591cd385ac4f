#pragma once
// Local Windows Hello for the identity on this device: the "Set up local Windows Hello" dialog
// (confirm the master password, then approve Windows Hello) and its removal. Interface thread
// only.

#include <QCoro/QCoroTask>

namespace quorvane {

class VaultHomeState;

namespace LocalIdentityUnlockUi {

// Opens the set-up dialog; completes after it has closed and its input was emptied.
QCoro::Task<> setupLocalHello(VaultHomeState& state);
// Removes the local Windows Hello credential under the home screen's busy guard and says so.
QCoro::Task<> disableLocalHello(VaultHomeState& state);

}  // namespace LocalIdentityUnlockUi

}  // namespace quorvane
