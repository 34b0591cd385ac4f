#include "app/organization/local_exclusions.h"

#include "app/organization/authority_journal.h"
#include "app/organization/organization_connections.h"
#include "app/organization/organization_security.h"

namespace quorvane {

bool OrganizationSecurity::memberSuspended(const OrganizationAccess& access, const QString& identityId)
{
    const JsonValue suspended = AuthorityJournal::journalOf(access)[QStringLiteral("suspended")];
    return suspended.isObject() && suspended.toObject().contains(identityId);
}

bool OrganizationSecurity::activeOrganizationMember(const OrganizationAccess& access, const QString& identityId)
{
    if (access.personal())
        return true;
    if (locallyExcluded(access, identityId) || memberSuspended(access, identityId))
        return false;
    const QString role = AuthorityJournal::journalOf(access)[QStringLiteral("roles")][identityId].textOr();
    return role == QLatin1String("owner") || role == QLatin1String("admin") || role == QLatin1String("member");
}

bool OrganizationSecurity::locallyExcluded(const OrganizationAccess& access, const QString& identityId,
                                           const std::optional<QString>& resourceId)
{
    const JsonValue exclusions = access.trust ? access.trust->value(QStringLiteral("localExclusions")) : JsonValue();
    if (!exclusions.isObject())
        return false;
    for (const auto& [proof, entry] : exclusions.toObject()) {
        const JsonValue data = entry[QStringLiteral("data")];
        if (data[QStringLiteral("identityId")] != JsonValue(identityId))
            continue;
        if (entry[QStringLiteral("op")] != JsonValue("organization.access-revoke"))
            return true;
        const JsonValue revoked = data[QStringLiteral("resourceId")];
        if (resourceId && revoked.isText()
            && (recoveryCovers(access, revoked.toText(), *resourceId)
                || recoveryCovers(access, *resourceId, revoked.toText())))
            return true;
    }
    return false;
}

}  // namespace quorvane
