#pragma once
// OrganizationSharing, prepared shares: a share offered to a new recipient waits in the workspace's
// rotation job (the trust document's "rotation", member "share") until the rotation that re-keys
// its subtree has committed; then it is delivered here: the item's new key is wrapped for the
// recipient, a "grant.offer" is signed once, saved in the job before it is sent, and posted in at
// most three attempts, re-signed on a newer authority base only after a refusal that allows it.
// A share that can no longer be delivered is abandoned: cancelled on the server with a signed
// "organization.sharing-cancel" and a fresh authenticator code, or, without a code, marked for the
// user's "Cancel pending share". Every change of the job is saved before the next request.
// Interface thread only; every wait is followed by the workspace guard.

#include "base/errors.h"
#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationSharing {

// A prepared share that can no longer be delivered; `reason` is the code it is abandoned with.
class PreparedShareUndeliverable : public StateError {
public:
    explicit PreparedShareUndeliverable(QString reason)
        : StateError(QStringLiteral("The prepared share cannot be delivered")), reason(std::move(reason))
    {
    }
    QString text() const override { return QStringLiteral("PreparedShareUndeliverable(") + reason + QLatin1Char(')'); }
    QString reason;
};

// The sentences of the prepared-share rules.
inline constexpr char kTeamChanged[] =
    "The selected team changed. Review the current team and explicitly confirm its updated membership before "
    "resuming this prepared share.";
inline constexpr char kTeamLeft[] = "This recipient no longer belongs to the selected team. The prepared share is paused.";
inline constexpr char kOfferMismatch[] = "SECURITY: Sharing response does not match the signed offer";
inline constexpr char kOfferUnresolved[] =
    "The prepared share acknowledgement is unresolved. Its encrypted delivery is preserved; refresh authority and "
    "resume.";
inline constexpr char kRecoveryCodeRequired[] = "Enter a fresh authenticator code to finish recovery custody setup";
inline constexpr char kCancellationMismatch[] = "SECURITY: Sharing cancellation response mismatch";
inline constexpr char kSettlementUnresolved[] =
    "The earlier sharing delivery is unresolved. Its encrypted offer and keys are preserved; refresh authority before "
    "resuming repair.";
inline constexpr char kShareExpired[] =
    "This share's access end has already passed. Choose a later end for the temporary access and share the item "
    "again.";

// The workspace's rotation job, edited in place; null when there is none.
JsonObject* preparedShareJob(OrganizationAccess& access);

// Whether the job's signed offer, or an earlier signature of it listed in "offerReceipts", is
// committed in the authority journal; a committed earlier signature replaces the job's "offer"
// by {"signed": that token} (the caller saves).
bool preparedShareAccepted(const OrganizationAccess& access, JsonObject& job);

// The reason a share can no longer be delivered in an organization (its expiry reached on the
// server's clock, a recipient who is no longer an active member, a recovery share whose approval
// fails), or none. Always none in a personal sharing workspace.
std::optional<QString> preparedShareUndeliverable(OrganizationConnections& connections, const OrganizationAccess& access,
                                                  const JsonObject& share);

// Throws kTeamChanged or kTeamLeft unless the share's team (when it names one) still holds the
// recipient at the confirmed revision.
void requireCurrentPreparedTeam(const OrganizationAccess& access, const JsonObject& share);

// RemoteFailure 409 "rotation_keys_exposed" when a completed item of the job needs a security
// rotation again: the run then re-keys it before delivery is retried.
void requireUnexposedPreparedShareKeys(OrganizationConnections& connections, const OrganizationAccess& access,
                                       const JsonObject& job);

// Delivers the current job's share: `resources` is the run's view (id to current resource) with
// the re-keyed items, `code` the user's authenticator code (required for a recovery share).
// Returns once the offer is committed; throws PreparedShareUndeliverable, RemoteFailure or a
// state error. `access` is not owned.
QCoro::Task<> finishPreparedShare(OrganizationConnections& connections, OrganizationAccess* access,
                                  JsonObject resources, std::optional<QString> code);

// Abandons the current job's share with `reason`. Without a code it marks the job
// ("shareAbandonRequired", "backgroundPaused"), saves and fails with the "Cancel pending share"
// sentence; with one it cancels on the server, then retires a delivered share or discards the job.
QCoro::Task<> abandonPreparedShare(OrganizationConnections& connections, OrganizationAccess* access,
                                   std::optional<QString> code, QString reason);

// The share turned out delivered: kept as "deliveredShare", the job continues without it. Saves.
QCoro::Task<> retireDeliveredPreparedShare(OrganizationConnections& connections, OrganizationAccess* access);

// Sets the current job aside in "interruptedRotations" with its share as "abandonedShare" and its
// signed offer among "retainedOffers"; the workspace then has no job. Saves.
QCoro::Task<> discardPreparedShareJob(OrganizationConnections& connections, OrganizationAccess* access, QString reason);

// Cancels the preparation on the server with the signed "organization.sharing-cancel" and `code`.
// True when the server says it was already delivered and the verified grant offers show it; false
// when it was cancelled or the server no longer knows it; anything else fails.
QCoro::Task<bool> cancelSharingPreparation(OrganizationConnections& connections, OrganizationAccess* access,
                                           QString shareId, QString rootId, QString code);

// Before exposed key families are re-keyed again: a committed signed offer retires the share, an
// uncommitted one is set aside (or, while it may still commit, the job pauses and this fails).
QCoro::Task<> reconcileExposedRotationShare(OrganizationConnections& connections, OrganizationAccess* access);

// Whether the job's share can no longer be dropped without a signed cancellation; may set the
// share's "prepared" (the caller saves).
bool preparedShareCommitted(const OrganizationAccess& access, JsonObject& job);

}  // namespace OrganizationSharing

}  // namespace quorvane
