#pragma once
// OrganizationSecurity: the security rules over one workspace's verified evidence. Pure
// functions over an OrganizationAccess, except where they say they save. Interface thread only.

#include "app/organization/authority/governance_approvals.h"
#include "app/organization/authority/security_policy.h"
#include "app/organization/rules/local_exclusions.h"
#include "base/strict_json.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace quorvane {

class OrganizationAccess;
class OrganizationConnections;

namespace OrganizationSecurity {

// Whether resource `resourceId` lies within boundary `boundaryId`: it is the boundary, or is
// reached from it through parents (by the verified creations) without passing a restricted
// resource. A restricted resource is covered only by itself, and covers what inherits from it.
bool recoveryCovers(const OrganizationAccess& access, const QString& boundaryId, const QString& resourceId);

// Every boundary that covers `resourceId` (each id for which recoveryCovers answers true), from
// the resource itself upwards. A scan of all creations asking recoveryCovers of each finds
// exactly these, at the cost of the whole vault per question.
QStringList coveringBoundaries(const OrganizationAccess& access, const QString& resourceId);

// The creations whose ids cover `resourceId`, as (id, creation) in the order of access.creations:
// what a scan of all creations keeping those recoveryCovers accepts would find, in its order.
// The pointers are valid until access.creations next changes.
std::vector<std::pair<QString, const JsonValue*>> coveringCreations(const OrganizationAccess& access,
                                                                    const QString& resourceId);

}  // namespace OrganizationSecurity

}  // namespace quorvane
