// The signed device-security change of an organization: an owner or an active administrator blocks
// one of a member's devices or ends that member's organization sessions (one, or all of them).
// Only an owner may act on an owner. The change is journaled like every signed governance change.

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

namespace zrtest {

Answer ServerCore::deviceSecurity(Exchange& exchange)
{
    std::optional<Answer> again;
    const SignedRequest request = checkGovernance(exchange, QStringLiteral("organization.device-security"), again);
    if (again)
        return *again;
    const JsonValue identity = request.data.value(QStringLiteral("identityId"));
    const JsonValue action = request.data.value(QStringLiteral("action"));
    if (!identity.isText() || (action != JsonValue("block-device") && action != JsonValue("end-sessions")))
        refuse(400, "invalid_request", QStringLiteral("A device-security change names an identity and an action"));
    const MemberRow* target = memberRow(exchange.organizationId, identity.toText());
    if (!target || target->role == QLatin1String("removed"))
        refuse(404, "member_not_found", QStringLiteral("No such member"));
    requireSignerRole(exchange, target->role == QLatin1String("owner"));
    const JsonValue deviceId = request.data.value(QStringLiteral("deviceId"));
    const JsonValue sessionId = request.data.value(QStringLiteral("sessionId"));
    DeviceRow* device = nullptr;
    if (action == JsonValue("block-device")) {
        device = deviceId.isText() ? accountOf(identity.toText()).device(deviceId.toText()) : nullptr;
        if (!device)
            refuse(404, "device_not_found", QStringLiteral("No such device"));
    }
    Answer answer = commitGovernance(exchange, request);
    if (device)
        device->blocked = true;
    // A blocked device's sessions end with it; "end-sessions" ends the named one or all.
    for (auto& [token, session] : state.organizationSessions) {
        if (session.organizationId != exchange.organizationId || session.identityId != identity.toText())
            continue;
        const bool named = sessionId.isText() ? crypto::proofHash(token).left(16) == sessionId.toText()
                         : device            ? session.deviceId == device->id
                                             : true;
        if (named)
            session.revoked = true;
    }
    return answer;
}

}  // namespace zrtest
