#pragma once
// Least forms of the rules the authorization load calls whose own modules have not landed yet:
// the custody, ownership and security-revocation validation. Each fails closed (not validated).
// Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationSecurity {

QCoro::Task<> validateSecurityGrantRevocation(OrganizationConnections& connections, OrganizationAccess* access,
                                              JsonObject grant);
QCoro::Task<> validateRecoveryCustody(OrganizationConnections& connections, OrganizationAccess* access,
                                      JsonObject document);
void validateRecoveryOwnership(OrganizationAccess& access, std::optional<qint64> beforeRevision = std::nullopt);

}  // namespace OrganizationSecurity

}  // namespace quorvane
