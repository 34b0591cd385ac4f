#pragma once
// OrganizationSharing, share bindings: the exact terms of one share (item, people, epoch, rights,
// expiry, team) as the native library binds a key offer and its acceptance to them; the shared
// access that lets this identity open an item it reaches only through an accepted share; and the
// key offer that wraps an item's key for a recipient. The client never sees an item key: it
// passes the library's opaque offer and envelope maps along. Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationSharing {

// The binding of the share `source` (a grant record, a prepared share or a verified offer's data
// with "senderId"): scope, grantId, resourceId, senderId, recipientId, epoch and the rights sorted
// by character code, then expiresAt, teamId and teamRevision where not null, in that order.
// Values are copied unconverted. Fails with a TypeError when the rights are not a list of texts.
JsonObject shareBinding(const OrganizationAccess& access, const JsonObject& source);

// The shared access {"binding", "envelope"} of the first grant in `grants` (default: the
// workspace's) that covers `item` for this identity: accepted, active, with a wrapped key, still
// valid for its recipient, on the item or on a group above it at that node's present epoch. A
// restricted group ends the walk upwards; so do a missing parent and a cycle. None when no grant
// covers the item. `items` maps item ids to server resources. A covering grant whose accepted
// envelope does not decode fails with the decoding failure.
std::optional<JsonObject> sharedAccess(OrganizationConnections& connections, OrganizationAccess& access,
                                       const JsonObject& item, const JsonObject& items,
                                       std::optional<JsonArray> grants = std::nullopt);

// The key offer text of the share `grant` (its item must be in `items`): verifies an owner key or
// recovery ownership entry first, refuses a recipient whose grant context is no longer valid or
// who has published no sharing key, and has the native library wrap the item's key for the
// recipient's fresh directory entry. Changes only the directory cache. `access` is not owned; the
// caller checks its generations after the wait. `offered` is false for a share this identity is
// preparing: it has no signed offer yet whose issuer could be checked, and its own right to share
// was checked when the share was started.
QCoro::Task<QString> keyOffer(OrganizationConnections& connections, OrganizationAccess* access, JsonObject grant,
                              JsonObject items, bool offered = true);

}  // namespace OrganizationSharing

}  // namespace quorvane
