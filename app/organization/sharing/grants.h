#pragma once
// OrganizationSharing, grants: the workspace's grant list as the server serves it, kept only
// after every grant was verified against the signed statements behind it (its offer, the
// creation of an owner's root group or a recovery ownership, a key rotation that re-offered it,
// the recipient's acceptance) and against its author's right to grant it. A grant that fails is
// hidden behind a warning in `notices`; one that is revoked or no longer valid stays, inactive.
// Also the authorization load that tolerates the end of a personal share, and the lifetime test
// of a signed statement. Interface thread only; every wait is followed by the workspace guard.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationSharing {

inline constexpr char kShareAccessEndedReason[] = "Access ended · this share is no longer authorized";

// Verifies one grant record of the workspace, or throws: a state error naming what did not
// match, OrganizationSharingUpgradeRequired for older personal sharing, or the failure of a
// statement check or directory request. Changes nothing but the directory cache. `access` is not
// owned; the caller runs its workspace guard after the wait.
QCoro::Task<> verifyGrant(OrganizationConnections& connections, OrganizationAccess* access, JsonObject grant);

// Reads the whole grant list (40 a page), keeps the grants of this workspace that verify, marks
// revoked or no longer valid ones inactive and "revoked" in its own copies, replaces `grants`
// in one assignment, saves the trust document and notifies the store. A failing grant is left
// out with a sentence in `notices`; a lock or new session, a pager or request failure ends the
// load with `grants` unchanged. A personal share that ended closes its workspace quietly.
// `authorizationLoaded`: the caller has just loaded the workspace's authorization in this session
// (the vault load does, with the members), so it is not fetched and verified a second time.
QCoro::Task<> loadGrants(OrganizationConnections& connections, OrganizationAccess* access,
                         bool authorizationLoaded = false);

// Loads the authorization and answers true; answers false when the failure says another
// identity's personal share was withdrawn (the workspace is then closed and destroyed: the caller
// must not touch `access` again). Every other failure passes through.
QCoro::Task<bool> loadSharedAuthorization(OrganizationConnections& connections, OrganizationAccess* access);

// Whether `failure` (a caught exception) is the server's 403 "scope_forbidden" for another
// identity's personal share: the workspace is then locked with kShareAccessEndedReason, removed
// from the registry (destroyed) and the store notified, before the answer. Otherwise nothing
// changes and the answer is false.
bool personalShareAccessEnded(OrganizationConnections& connections, OrganizationAccess& access,
                              std::exception_ptr failure);

// Whether the signed token's "exp" (in `payload`, its claims) lies more than 30 seconds before
// the current second on the workspace's server clock; false when "exp" is not an integer.
bool signedActionLifetimeLapsed(OrganizationConnections& connections, const OrganizationAccess& access,
                                const JsonObject& payload);

}  // namespace OrganizationSharing

}  // namespace quorvane
