#pragma once
// OrganizationSecurity, recovery readiness: whether each accepted recovery share of this identity
// really opens its encryption boundary on this client, tested by opening the boundary's key tree
// through that share alone (or, for a recovery grant a takeover rotation re-offered, through the
// custody that rotation already moved here). Nothing decrypted is kept. Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationSecurity {

// Loads the vault, then one row per grant of the workspace whose recipient is this identity and
// whose rights hold "recovery": {"resourceId", "grantId", "epoch", "ready"} and, when not ready,
// "error" (the failure's text form; "Accept the current recovery key first" when the boundary is
// not in the verified vault or no usable share opens it). A boundary that does not open is a row,
// not a failure; a lock or a new session fails with "Organization locked during operation".
// `access` is not owned.
QCoro::Task<JsonArray> testRecoveryReadiness(OrganizationConnections& connections, OrganizationAccess* access);

}  // namespace OrganizationSecurity

}  // namespace quorvane
