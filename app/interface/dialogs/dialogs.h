#pragma once
// The home screen's dialogs of the workspace: the one yes-or-no confirmation, the group editor,
// record removal, the access view, the record type picker and the two server dialogs. Each opens
// through VaultHomeState::managedDialog, so it completes only after its dialog has closed; none
// nests an event loop. Interface thread only; the state must outlive every call.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

#include "app/core/domain.h"

namespace quorvane {

class VaultHomeState;

namespace Dialogs {

// True only when the confirming button (`action`) was pressed; "Cancel", Escape or any other way
// of closing gives false.
QCoro::Task<bool> ask(VaultHomeState& state, QString title, QString body,
                      QString action = QStringLiteral("Confirm"));

// Creates a group in the current workspace, or edits the name and description of `group`.
QCoro::Task<> editGroup(VaultHomeState& state, std::optional<VaultGroup> group = std::nullopt);

// Asks, then deletes the record under the home state's busy guard.
QCoro::Task<> removeRecord(VaultHomeState& state, VaultRecord record);

// The share management of the record's workspace when there is one, else the local summary
// "Access & permissions" of the effective rights.
QCoro::Task<> showAccess(VaultHomeState& state, VaultRecord record);

// "Add server": saves a server origin as a new connection of the vault.
QCoro::Task<> addServer(VaultHomeState& state);

// "Switch workspace": the personal vault, the saved servers, the organizations and the join page.
QCoro::Task<> chooseServer(VaultHomeState& state);

}  // namespace Dialogs

namespace TypedRecords {

// The id of the built-in record type the user chose, or none when the picker was dismissed.
QCoro::Task<std::optional<QString>> pickRecordType(VaultHomeState& state);

// The picker's content height for a window height and the height an on-screen keyboard takes.
int recordTypePickerHeight(int windowHeight, int keyboardHeight = 0);

}  // namespace TypedRecords

}  // namespace quorvane
