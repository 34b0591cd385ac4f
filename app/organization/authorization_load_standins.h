#pragma once
// Least forms of the rules the authorization load calls whose own modules have not landed yet:
// author rights and the root-creation test, and the custody, ownership and
// security-revocation validation. Each fails closed (no rights, not authorized, not validated).
// Interface thread only.

#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

using RightsSet = QSet<QString>;

struct RightsPoint {
    std::optional<qint64> atRevision;
    std::optional<qint64> atTime;
    bool historical = false;
    bool preJournal = false;
    std::optional<qint64> signedAt;
    std::optional<QSet<QString>> trail;
};

namespace OrganizationTrust {

RightsSet authorRights(OrganizationConnections& connections, OrganizationAccess& access, const QString& identityId,
                       const QString& resourceId, const RightsPoint& point = {});
RightsSet actionAuthorRights(OrganizationConnections& connections, OrganizationAccess& access,
                             const JsonObject& action, const QString& resourceId,
                             std::optional<QSet<QString>> trail = std::nullopt);
bool rootCreationAuthorized(const OrganizationAccess& access, const JsonObject& creation);

}  // namespace OrganizationTrust

namespace OrganizationSecurity {

QCoro::Task<> validateSecurityGrantRevocation(OrganizationConnections& connections, OrganizationAccess* access,
                                              JsonObject grant);
QCoro::Task<> validateRecoveryCustody(OrganizationConnections& connections, OrganizationAccess* access,
                                      JsonObject document);
void validateRecoveryOwnership(OrganizationAccess& access, std::optional<qint64> beforeRevision = std::nullopt);

}  // namespace OrganizationSecurity

}  // namespace quorvane
