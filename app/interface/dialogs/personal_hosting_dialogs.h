#pragma once
// The two operations of the hosting card that change how the personal vault is hosted: the
// "Personal vault hosting" dialog, which saves the hosting choice, and the connection of the
// personal server (server set-up when asked, registration, the authenticator code, the server's
// recovery codes once, a first sync pass). The dialogs keep nothing: the choice lives in the vault
// metadata, the connection in the personal connection's sealed state. Interface thread only; the
// state must outlive every call.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

class QDialog;
class QWidget;

namespace quorvane {

class VaultHomeState;

namespace PersonalHostingPages {

// Opens the hosting dialog (dismissible by its barrier); completes once it has closed.
QCoro::Task<> configurePersonalHosting(VaultHomeState& state);

// Runs the whole connection flow; completes when it has ended and reports its failures itself.
QCoro::Task<> connectPersonalServer(VaultHomeState& state);

// The dialog that shows a server's MFA recovery codes once, under `notice`, with "Copy codes" and
// "I saved these codes"; for managedDialog, not dismissible by its barrier.
QDialog* serverRecoveryCodesDialog(VaultHomeState& state, const QStringList& codes, const QString& notice,
                                   QWidget* parent);

}  // namespace PersonalHostingPages

}  // namespace quorvane
