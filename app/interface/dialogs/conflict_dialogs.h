#pragma once
// The screens behind the hosting card's "Resolve conflicting changes" buttons: for an item both
// devices changed, the two versions side by side (masked until revealed) and the choice between
// them; for an item whose group was deleted on another device, the choice between a recovered copy
// at the top level and discarding it. The decision goes to the personal connection under the home
// screen's busy guard. Interface thread only; the state must outlive every call.

#include <QCoro/QCoroTask>
#include <QString>

namespace quorvane {

class VaultHomeState;

namespace PersonalHostingPages {

// Shows the conflict of `itemId` and hands the user's decision to the personal connection;
// completes when the decision has been applied or dropped, and shows its failures itself.
// Nothing happens when the item has no conflict (any more).
QCoro::Task<> resolvePersonalConflict(VaultHomeState& state, QString itemId);

// Warns that a whole version holds every secret, then copies `text` through the protected
// clipboard when confirmed.
QCoro::Task<> confirmConflictCopy(VaultHomeState& state, QString text);

}  // namespace PersonalHostingPages

}  // namespace quorvane
