#pragma once
// OrganizationRotation, planning and widening: what a rotation job covers and how its coverage
// changes while it runs. A forced job for one subtree is planned for a share or a revocation;
// resources this device could never re-key are dropped from the resource record; a key family
// is the set of resources behind one wrapping boundary; a re-keyed resource gets the epoch above
// its own and the journal's floor; a scoped job widens when an ancestor's key is exposed, and
// finished families go back into the job when their keys are exposed again. The job is the trust
// document's "rotation" (rotation_job.h); changes become durable with the caller's save unless a
// function says it saves. Interface thread only.

#include "app/organization/sharing/prepared_shares.h"
#include "base/errors.h"
#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationRotation {

// The two steps of the sharing operations that planning waits on and that are built beside it:
// the edit guard that refuses items under an unfinished share preparation (given the resource
// and the loaded resources by id, and the share whose own preparation passes;
// OrganizationVault::requireCompletedSharePreparation unless replaced), and the settling of a job's prepared share before exposed key families are
// re-queued. While one is missing, planning a share or requeueing a job that carries a share
// fails closed with kSharingStepsMissing.
struct RotationSharingSteps {
    std::function<QCoro::Task<>(OrganizationConnections&, OrganizationAccess*, const JsonObject& resource,
                                const JsonObject& resources, std::optional<QString> preparingShareId)>
        requireCompletedSharePreparation;
    std::function<QCoro::Task<>(OrganizationConnections&, OrganizationAccess*)> reconcileExposedRotationShare;
    // The delivery of a job's prepared share once its items are re-keyed (given the job, the
    // current view and the caller's code; a share that cannot be delivered throws
    // PreparedShareUndeliverable), its abandonment with a reason, whether its rotation committed,
    // and whether its offer was accepted. A rotation run that reaches one of them while it is not
    // installed fails closed with kSharingStepsMissing.
    std::function<QCoro::Task<>(OrganizationConnections&, OrganizationAccess*, JsonObject job, JsonObject view,
                                std::optional<QString> code)>
        finishPreparedShare;
    std::function<QCoro::Task<>(OrganizationConnections&, OrganizationAccess*, JsonObject job,
                                std::optional<QString> code, QString reason)>
        abandonPreparedShare;
    std::function<bool(OrganizationConnections&, OrganizationAccess&, const JsonObject& job)> preparedShareCommitted;
    std::function<bool(OrganizationConnections&, OrganizationAccess&)> preparedShareAccepted;
};

// A prepared share that can no longer be delivered; `reason` is recorded when it is abandoned.
using PreparedShareUndeliverable = OrganizationSharing::PreparedShareUndeliverable;
// The steps start out as the sharing operations themselves; tests replace them.
void setSharingSteps(RotationSharingSteps steps);
const RotationSharingSteps& sharingSteps();
inline constexpr char kSharingStepsMissing[] = "Sharing checks are not available";

// Plans a forced job over the subtree of `rootId`, carrying `share` when one is being prepared,
// and saves it. An existing job is left as it is, unless it carries a share: "Finish the prepared
// share before changing access or starting another rotation.". With a share, a created member of
// the subtree that is not loaded must be deleted on the server ("Load every inheriting item
// before sharing this group. A hidden item cannot be rotated safely."). `access` is not owned.
QCoro::Task<> prepareRotation(OrganizationConnections& connections, OrganizationAccess* access, QString rootId,
                              std::optional<JsonObject> share = std::nullopt);

// The planning of `prepareRotation` over the trust document and authorization already loaded:
// prunes the resource record when the vault is loaded, checks the hidden members of a shared
// subtree and the share preparations of the loaded ones, then stores the job and saves. Fails
// like `prepareRotation`, except for the existing-job test, which it leaves to its caller.
QCoro::Task<> planRotation(OrganizationConnections& connections, OrganizationAccess* access, QString rootId,
                           std::optional<JsonObject> share = std::nullopt);

// Drops from the trust document's resource record the entries that are neither loaded nor
// created and that this device cannot re-key (`rotationActionable` over the record laid under
// the loaded resources). Entries that are not maps with an "id" stay.
void pruneUnrotatableResources(OrganizationConnections& connections, OrganizationAccess& access);

// This identity is the resource's current custodian, or holds a usable recovery grant for it
// among `grants` (default: the workspace's grants); `resources` is the view by id.
bool rotationActionable(OrganizationConnections& connections, OrganizationAccess& access, const JsonObject& resource,
                        const JsonObject& resources, std::optional<JsonArray> grants = std::nullopt);

// The resource's key epoch is exposed, or its last authenticated writer lost the write right
// (except an unchanged creation whose creator may still create it, and a key rotation by the
// custodian of that epoch).
bool rotationRequiredNow(OrganizationConnections& connections, OrganizationAccess& access, const JsonObject& resource);

// The two ids have the same wrapping boundary in `resources`: walking up through parents that are
// in the map, stopping at a restricted resource. A parent cycle fails with "Invalid rotation
// hierarchy".
bool rotationRelated(const JsonObject& resources, const QString& first, const QString& second);

// The epoch a rotation of the resource writes: one above the larger of its epoch and the
// journal's epoch floor for it.
qint64 rotationEpoch(const OrganizationAccess& access, const JsonObject& resource);

// The resource lies below the journal's floor, by epoch and then revision.
bool belowRotationFloor(const OrganizationAccess& access, const JsonObject& resource);

// A test for resources whose committed history moved past them: the floor's epoch or revision is
// greater than theirs; never for a "floorRepair" entry. The test holds `access` by reference.
std::function<bool(const JsonObject&)> behindRotationFloor(const OrganizationAccess& access);

// Widens the job for the exposed ancestors `exposed`: a scoped job loses its targets (and sets its
// share aside) and recomputes its flags; each exposed ancestor is flagged for rotation, from the
// loaded copy when the job's copy is stale.
void widenRotation(OrganizationConnections& connections, OrganizationAccess& access, JsonObject& job,
                   const QSet<QString>& exposed);

// Puts the completed key families whose keys are exposed again (by their epochs, or by the
// server's flags when the job carries a share or the server asked for ancestor repair) back into
// the job's "retrySource". True when something was re-queued; the caller saves. `access` is not
// owned; the job is its trust document's "rotation".
QCoro::Task<bool> requeueExposedRotationFamilies(OrganizationConnections& connections, OrganizationAccess* access);

// Whether the next batch of `ids` would seal under an exposed key: some item in the ancestor
// lists (over `view`) of `ids` is in the job's "completed" and its entry (without
// "rotationRequired") needs a security rotation again. Also true when the job carries a "share" or
// "hostRotationFlags" true, whose server flags only requeueExposedRotationFamilies reads. Between
// batches the run re-queues only when this holds; the full re-queue runs where a pass begins
// and where it ends.
bool completedWrappingExposed(OrganizationConnections& connections, const OrganizationAccess& access,
                              const JsonObject& job, const JsonObject& view, const QStringList& ids);

// The ids among `ids` that the server's resource pages flag "rotationRequired". A page whose
// cursor is missing or does not rise, or more than 100,000 items, fails with "SECURITY: Invalid
// resource page cursor". `access` is not owned.
QCoro::Task<QSet<QString>> serverRotationFlags(OrganizationConnections& connections, OrganizationAccess* access,
                                               QSet<QString> ids);

}  // namespace OrganizationRotation

}  // namespace quorvane
