#pragma once
// OrganizationRotation, settling a signed "keys.rotate" batch: whether the grant recipients it
// names are still the verified ones, which of its writes were recovery takeovers that ended, the
// signed fence that voids a refused batch on the server (reused while it is fresh and the journal
// has not moved), and the committed resources a journal-accepted batch stands for. The pending
// batch is the job's "pending" ({"signed", "writes", "certificate", "fence"}). Interface thread
// only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QStringList>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationRotation {

inline constexpr char kCommitNotJournaled[] =
    "Rotation commit is not in the authenticated journal; pending keys are retained.";

// The statement text of a pending batch; a TypeError when it has none.
QString pendingStatement(const JsonObject& pending);

// A grant that still gives access: "pending", or "accepted" and not inactive.
bool liveRotationGrant(const JsonObject& grant);

// The entry a rotation's "grantRecipients" holds for `grant`: "recipientId", "resourceId", the
// rights sorted, and "expiresAt", "teamId", "teamRevision" where the grant has them.
JsonObject rotationRecipientEntry(const JsonObject& grant);

// The grant recipients of rotation data `data` equal, in canonical form, those the workspace's
// verified grants give for its resources now.
bool rotationRecipientsCurrent(OrganizationConnections& connections, OrganizationAccess& access, const JsonObject& data);

// The ids of the pending writes that this device prepared for a custodian who is available again.
QStringList endedRecoveryTakeovers(OrganizationConnections& connections, OrganizationAccess& access,
                                   const JsonObject& pending);

// Voids the pending statement on the server with a signed "keys.rotation-fence" (stored before it
// is posted, reused while `reusableRotationFence` accepts it, signed once more after a clock
// refusal), unless the journal already holds the statement or it was signed below the present
// authority revision. Ends with a reload of the authorization. The settled codes
// "rotation_already_applied", "rotation_already_fenced" and "authority_revision_conflict" are no
// failure; any other refusal is raised. Returns the pending with its "fence"; the job's own
// "pending" (when it carries the same statement) and "lastFence" get it too and are saved.
// `access` is not owned.
QCoro::Task<JsonObject> fencePendingRotation(OrganizationConnections& connections, OrganizationAccess* access,
                                             JsonObject pending);

// A stored fence still serves for the statement with payload `payload`: it fences that "jti" in
// this scope at the present authority base, and lives more than 30 seconds more on the server's
// clock. Anything unreadable gives false.
bool reusableRotationFence(OrganizationConnections& connections, const OrganizationAccess& access,
                           const JsonValue& fence, const JsonObject& payload);

// {"resources": [...]}: what a journal-accepted pending statement committed, each entry built on
// `working`'s entry of its id. Fails with kCommitNotJournaled when the journal does not hold it.
JsonObject rotationCommitResult(OrganizationConnections& connections, OrganizationAccess& access,
                                const JsonObject& pending, const JsonObject& working);

}  // namespace OrganizationRotation

}  // namespace quorvane
