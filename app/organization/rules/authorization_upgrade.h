#pragma once
// OrganizationAuthority, authorization upgrade: the signed checkpoint with which an owner settles
// the older grants of a workspace that no journal statement positions, and from which the
// workspace is held to authority protocol 3. The preview reviews every older grant and binds
// what the owner saw to a fingerprint; the upgrade rebuilds the preview, refuses when it moved or
// when an item would lose its last durable recovery custodian, signs, saves the signed statement
// as the pending cutover and only then posts it. Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationAuthority {

// The preview of the upgrade after a fresh authorization load: {"grants": review rows sorted by
// id, "data": the checkpoint data to sign, "custodyTransfers": the custody blockers,
// "fingerprint": the proof hash of the data's canonical text}. A review row is {id, proofHash,
// resourceId, recipientId, senderId, rights, state, requiresReissue}. Changes nothing that
// outlives it apart from what the load saves. `access` is not owned.
QCoro::Task<JsonObject> authorizationUpgradePreview(OrganizationConnections& connections, OrganizationAccess* access,
                                                    bool emergencyRecovery = false);

// Builds the preview again and, when its fingerprint is `fingerprint` and nothing blocks it,
// signs the checkpoint, saves it as the pending authority cutover, posts it with the
// authenticator `code` and loads the authorization again. A failed post leaves the cutover saved;
// a later attempt signs anew and the earliest cutover stays the one kept. `access` is not owned.
QCoro::Task<> upgradeAuthorization(OrganizationConnections& connections, OrganizationAccess* access,
                                   QString fingerprint, QString code, bool emergencyRecovery = false);

// Whether the upgrade has anything to settle in `access`, by the last loaded authorization and
// replayed journal: an older grant that the server lists for migration and no checkpoint has
// pinned; or, for an organization whose server enforces the current authority rules and whose
// journal is not yet held to them, statements signed under the older rules or a two-person
// approval policy that waits for them. False while nothing is loaded.
bool authorizationUpgradeNeeded(const OrganizationAccess& access);

// The items of an organization's administration `report` whose recovery custodian would lose
// every covering grant to the revocations of `legacyGrants` and keeps no durable grant:
// {resourceId, custodianId, grantIds} sorted by the text of resourceId. None for a
// personal-sharing workspace or without a report.
JsonArray upgradeCustodyTransfers(const OrganizationAccess& access, const JsonArray& legacyGrants,
                                  const std::optional<JsonObject>& report);

// The text that explains the blockers and lists one line per blocker.
QString upgradeCustodyMessage(const JsonArray& blockers);

}  // namespace OrganizationAuthority

}  // namespace quorvane
