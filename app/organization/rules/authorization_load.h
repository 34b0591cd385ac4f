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
};

namespace OrganizationTrust {

// Brings `access`'s verified authority state up to date, or joins the load already running for
// it. Failures end the load and pass through unchanged; revocation entries taken out for
// re-verification are put back first, so a failed load never loses one. `access` is not owned;
// a lock meanwhile fails with the workspace guard's sentence.
QCoro::Task<> loadAuthorization(OrganizationConnections& connections, OrganizationAccess* access);

}  // namespace OrganizationTrust

}  // namespace quorvane
