// Key custody after recovery: an owner hands a boundary's key custody to a member who already
// holds its keys, or gives full ownership back to the proven custodian after a recovery takeover.
// Both are owner-signed with a fresh code, need an approved proposal of their exact target while
// two-person approval is on, and are journaled; the administration report then names the new
// custodian, and the takeover no longer waits.

#include "tests/server/server_core.h"

namespace zrtest {

Answer ServerCore::recoveryCustody(Exchange& exchange)
{
    const QString operation = QStringLiteral("organization.") + exchange.capture(0);
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, operation, again);
    if (again)
        return *again;
    const JsonObject& data = request.data;
    if (!data.value(QStringLiteral("resourceId")).isText() || !data.value(QStringLiteral("identityId")).isText()
        || !data.value(QStringLiteral("epoch")).isInteger() || !data.value(QStringLiteral("baseRevision")).isInteger())
        refuse(400, "invalid_request", QStringLiteral("A custody change names an item, an identity, an epoch and a revision"));
    requireSignerRole(exchange, true);
    ProposalRow* approval = requireApproval(exchange, request);
    Answer answer = commitGovernance(exchange, request);
    if (approval)
        approval->state = QStringLiteral("consumed");
    for (JsonValue& resource : state.administrationResources[exchange.organizationId]) {
        if (resource[QStringLiteral("id")] != data.value(QStringLiteral("resourceId")))
            continue;
        JsonObject row = resource.toObject();
        row.insert(QStringLiteral("custodianId"), data.value(QStringLiteral("identityId")));
        resource = row;
    }
    // The custody is settled: no takeover of the item waits any longer.
    state.recoveryTakeovers[exchange.organizationId].erase(data.value(QStringLiteral("resourceId")).toText());
    ++state.reportVersions[exchange.organizationId];
    return answer;
}

}  // namespace zrtest
