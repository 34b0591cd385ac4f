#pragma once
// The review of older personal sharing: the preview of the authorization checkpoint of the user's
// own personal scope, every older share with the state the checkpoint gives it, the confirmation
// that the recipients were verified and a fresh authenticator code of the personal server, then
// the signed checkpoint and the migration of the shared items' keys. Interface thread only; the
// state must outlive the call.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include "base/strict_json.h"

namespace quorvane {

class VaultHomeState;

namespace PersonalHostingPages {

// Runs under the home screen's busy guard (the hosting card's "Upgrade older sharing"): a failure
// before the dialog opens passes to the guard; once open, failures show in the dialog. Completes
// when the dialog has closed.
QCoro::Task<> reviewPersonalSharingUpgrade(VaultHomeState& state);

// The text block of one review row, its lines joined with line feeds.
QString upgradeReviewBlock(const JsonObject& row);

}  // namespace PersonalHostingPages

}  // namespace quorvane
