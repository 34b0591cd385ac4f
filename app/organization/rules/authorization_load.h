#pragma once
// OrganizationTrust::loadAuthorization, the entry point every authority-dependent operation runs
// first: it fetches the workspace's authorization document, checks its authority against the pin
// (pinning it first only for the authority's own personal scope or an organization this device
// created), replays the authority journal, re-verifies every creation, grant offer and revocation
// the server lists, rebuilds the in-memory indexes, appends warnings to `notices` and saves the
// trust document. Interface thread only.

#include "app/core/completion.h"
#include "app/organization/authority/authorization_document.h"

#include <QCoro/QCoroTask>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

// A load of one workspace's authorization under way (OrganizationAccess::authorizationLoad).
// A second caller within the same lock and session generations waits for it: two loads at once
// would clear and rebuild the same indexes and sweep the same revocations under each other.
struct AuthorizationLoad {
    Completion<> done;
    qint64 lockGeneration = 0;
    qint64 generation = 0;
    // Whether the load leaves its save to its caller.
    bool saveByCaller = false;
};

// What the last completed load of a workspace's authorization fetched and accepted
// (OrganizationAccess::lastAuthorization). The next load fetches only what follows the
// creations it holds, and a creation listed again at the same place, token and certificate
// unchanged and under the same pinned root keys, keeps its verified claims.
struct VerifiedAuthorization {
    OrganizationAuthority::AssembledAuthorization assembled;
    // Per creation of the document: the accepted claims plus "_proof", or null when it was not
    // accepted (those are verified again by every load).
    JsonArray creationClaims;
    // The trust document's "roots" when the creations were verified.
    JsonValue roots;
    // The workspace's creations as this load left them, before anything else wrote to them.
    JsonObject creations;
    // Whether every creation of the document was accepted, each under its own id and with its
    // certificate: the next load, listing the same records first, then starts from `creations`
    // and `creationClaims` as they stand, since it would take every verdict over one by one.
    bool creationsReusable = false;
};

// Who writes what an authorization load verified into the stored trust document.
enum class AuthorizationSave {
    // The load saves it before it ends.
    Now,
    // The caller's next save does, and the caller saves before it sends anything that could rest
    // on it. Only a rotation run asks for this: its next save comes before its next post, and
    // its stored job settles from the server's journal whatever a restart before that save finds.
    ByCaller,
};

namespace OrganizationTrust {

// Brings `access`'s verified authority state up to date, or joins the load already running for
// it. Failures end the load and pass through unchanged; revocation entries taken out for
// re-verification are put back first, so a failed load never loses one. `access` is not owned;
// a lock meanwhile fails with the workspace guard's sentence. With `save` ByCaller the load
// leaves what it verified unsaved; a load that joins one that did so saves it when it is Now.
QCoro::Task<> loadAuthorization(OrganizationConnections& connections, OrganizationAccess* access,
                                AuthorizationSave save = AuthorizationSave::Now);

}  // namespace OrganizationTrust

}  // namespace quorvane
