#pragma once
// OrganizationRotation, the key rotation run: re-seals a workspace's exposed items under fresh
// keys, signs them in batches of at most 10 with fresh key offers for every grant that keeps
// access, posts each batch as one "keys.rotate" and counts it done only once the verified
// authority journal holds it and the committed resources match what was signed. All progress
// lives in the rotation job of the trust document, saved before every request that could be cut
// off, so a run resumes where the last one stopped; a signed batch is resent, never re-signed.
// Refused batches are fenced and settled from the journal; every recovery that can repeat has a
// limit, after which the job waits for the user ("backgroundPaused"). Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationRotation {

// The sentences a run ends with when a recovery keeps repeating.
inline constexpr char kRequeueLimit[] =
    "Access changed repeatedly during rotation. Refresh and resume the preserved repair job.";
inline constexpr char kWideningLimit[] =
    "Exposed ancestors kept appearing during rotation. Refresh and resume the preserved repair job.";
inline constexpr char kFloorRepairLimit[] =
    "The committed rotation history kept moving ahead of this device. Refresh and resume the preserved repair job.";
inline constexpr char kStaleAuthorityLimit[] =
    "Authority changed repeatedly. Resume the preserved job after refreshing; uncommitted encryption keys will be "
    "regenerated.";
inline constexpr char kAncestorRefusalLimit[] =
    "A group above the rotated items keeps requiring a key repair. Refresh and resume the preserved repair job once "
    "it has been rotated.";
inline constexpr char kRotationRollback[] = "SECURITY: Rotation recovery encountered a rollback";

// Runs (or resumes) the workspace's rotation job to its end: the job is removed with a summary in
// "lastRotationStatus", or left "blocked" with its paused items, and the vault is loaded again
// with the run's warnings in `notices`. Without a job, plans one from the items that need a
// rotation; with none, returns after the vault load. `code` is the user's authenticator code,
// used only to finish or abandon a prepared share. Fails with "Wait for vault loading to finish"
// while the vault is busy; any failure after the start leaves the job "failed" with the failure's
// text (unless the workspace locked meanwhile). `access` is not owned.
QCoro::Task<> rotateSharedKeys(OrganizationConnections& connections, OrganizationAccess* access,
                               std::optional<QString> code = std::nullopt);

}  // namespace OrganizationRotation

}  // namespace quorvane
