#pragma once
// OrganizationSecurity, recovery custody offers: an owner who holds an encryption boundary's key
// offers it to another member with the rights "read" and "recovery", through the sharing road
// (a forced key rotation of the boundary that carries the offer, or the prepared one resumed).
// Interface thread only; `access` is never owned.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

#include "base/strict_json.h"

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationSecurity {

// Whether `resource` (an item of the organization's listing) holds its own key: a group that is
// not deleted and is a root group or a restricted group. Recovery custody is held per boundary.
bool encryptionBoundary(const JsonValue& resource);

// Offers recovery custody of the boundary `resourceId` (a root group or a restricted group) to
// `recipientId`. Fails with "Recovery custody is an organization feature" in a personal-sharing
// workspace; otherwise loads the vault and fails with the boundary sentence for any item of it
// that is no boundary (or is gone), and with the sharing road's refusals.
QCoro::Task<> provisionRecoveryCustodian(OrganizationConnections& connections, OrganizationAccess* access,
                                         QString resourceId, QString recipientId, std::optional<QString> approvalId,
                                         QString code, bool requireOwnerVerification);

}  // namespace OrganizationSecurity

}  // namespace quorvane
