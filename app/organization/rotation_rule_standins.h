#pragma once
// Stand-ins for two custody queries the epoch rotation rules lean on, until the recovery custody
// and resource creation modules arrive; each keeps the name and meaning of the real one.

#include "base/strict_json.h"

#include <QSet>
#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;

namespace OrganizationSecurity {

// Whether the signer (`iss`) of verified claims was an owner, administrator or member, and not
// suspended, in the snapshot of the revision its data names, whose head must be its data's
// "authorityPrevious".
bool authorityActorActiveAt(const OrganizationAccess& access, const JsonObject& claims);

}  // namespace OrganizationSecurity

namespace OrganizationTrust {

// The first key custodian of the resource: the creator of a root or restricted resource, else its
// parent's first custodian. None without a creation record or in a parent cycle.
std::optional<QString> originalCustodian(const OrganizationAccess& access, const QString& resourceId,
                                         QSet<QString> visited = {});

}  // namespace OrganizationTrust

}  // namespace quorvane
