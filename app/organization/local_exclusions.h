#pragma once
// OrganizationSecurity, member standing: whether an identity is suspended, an active member, or
// held by a pending local exclusion of this device. Reads only the trust document and the
// journal record; never fails. Interface thread only.

#include <QString>

#include <optional>

namespace quorvane {

class OrganizationAccess;

namespace OrganizationSecurity {

// The identity is suspended in the verified journal.
bool memberSuspended(const OrganizationAccess& access, const QString& identityId);
// The identity is an owner, administrator or member of the verified journal and neither suspended
// nor locally excluded. In a personal-sharing workspace everyone is.
bool activeOrganizationMember(const OrganizationAccess& access, const QString& identityId);
// A pending local exclusion holds the identity: a removal or suspension everywhere, an access
// revocation only for a named resource that the revoked one covers or that covers it.
bool locallyExcluded(const OrganizationAccess& access, const QString& identityId,
                     const std::optional<QString>& resourceId = std::nullopt);

}  // namespace OrganizationSecurity

}  // namespace quorvane
