#pragma once
// The backup dialogs of the home state: exporting the encrypted backup file to a place the user
// chooses, and restoring an identity from one with its recovery key and a new master password.
// The store writes and verifies the backup; these dialogs choose the file, move its text and
// report. Each runs with a guard of its own, not under the busy guard. Interface thread only; the
// state may go away while a dialog is open (every step checks for it).

#include <QCoro/QCoroTask>
#include <QString>

namespace quorvane {

class VaultHomeState;

namespace Dialogs {

// The file type group of both file selectors.
inline constexpr char kBackupFileFilter[] = "Encrypted vault backup (*.zrbackup)";

// Asks first when unreadable objects are kept in quarantine, then writes the backup text to the
// chosen file. Never fails: a failure becomes a toast.
QCoro::Task<> exportBackup(VaultHomeState& state);

// Reads a chosen backup file and opens the restore dialog; a restored identity with an
// unconfirmed kit then shows the kit.
QCoro::Task<> restoreIdentity(VaultHomeState& state);

// The suggested name of an exported backup at `epochMs`: "velmaris-<ms>.zrbackup".
QString suggestedBackupName(qint64 epochMs);

}  // namespace Dialogs

}  // namespace quorvane
