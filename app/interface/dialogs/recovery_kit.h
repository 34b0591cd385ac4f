#pragma once
// The recovery kit dialogs of the home state: the emergency recovery key of a new identity, shown
// after every password unlock, creation and restore until the user confirms it is saved, and the
// master password gate that authorizes showing it otherwise. Each dialog opens through
// VaultHomeState::managedDialog and completes only after it has closed. Interface thread only;
// the state may go away while a dialog is open (every step checks for it).

#include <QCoro/QCoroTask>
#include <QString>

namespace quorvane {

class VaultHomeState;

namespace Dialogs {

// Shows the pending kit when the store holds one that a password authorized; otherwise (locked,
// sample vault, nothing pending, not authorized) does nothing.
QCoro::Task<> showPendingRecoveryKit(VaultHomeState& state);

// The kit dialog for `key`: closes only through "Continue" (after the store accepted the
// confirmation) or when the vault locks.
QCoro::Task<> recoveryKit(VaultHomeState& state, QString key);

// The settings page's "Finish saving recovery kit": asks for the master password first unless the
// pending kit is already authorized, then shows it.
QCoro::Task<> revealPendingRecoveryKit(VaultHomeState& state);

}  // namespace Dialogs

}  // namespace quorvane
