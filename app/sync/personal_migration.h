#pragma once
// Whether the personal vault may be moved to another server origin: it may not while any stored
// connection state, or the personal connection's loaded document, holds personal items
// synchronised with a different origin. Interface thread only.

#include <QCoro/QCoroTask>
#include <QString>

namespace quorvane {

class PersonalSync;
class VaultStore;

// True when personal sync may not be moved to `newOrigin` ("" for a hosting mode without a
// server). A stored document that cannot be read counts as holding items.
QCoro::Task<bool> personalMigrationBlocked(VaultStore& store, PersonalSync& sync, QString newOrigin);

}  // namespace quorvane
