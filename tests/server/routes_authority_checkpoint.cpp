// The authority checkpoint: the founder's signed "organization.authority-checkpoint", posted with
// a fresh authenticator code under an organization session, starts the journal of an organization
// whose authorization document says "migrationRequired". It must be the journal's first statement
// (authorityRevision 0, authorityPrevious null; else 409 "authority_conflict"); once journaled the
// document no longer asks for migration.

#include "tests/server/server_core.h"

namespace zrtest {

Answer ServerCore::authorityCheckpoint(Exchange& exchange)
{
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, QStringLiteral("organization.authority-checkpoint"), again);
    if (again)
        return *again;
    const auto organization = state.organizations.find(exchange.organizationId);
    if (organization == state.organizations.end() || organization->second.ownerId != exchange.identityId)
        refuse(403, "owner_required", QStringLiteral("Only the founder signs the authority checkpoint"));
    Answer answer = commitGovernance(exchange, request);
    state.journals[exchange.organizationId].documentFields.insert(QStringLiteral("migrationRequired"), false);
    return answer;
}

}  // namespace zrtest
