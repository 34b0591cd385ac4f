/*
 * Works out how many bytes a signed key rotation may take and shortens a batch until its signed
 * form stays within that. Both limits come from the authorization document where it announces
 * usable numbers, and from constants otherwise. `fitRotationRequest` signs the data, measures the
 * reply through `rotationRequestFits` and, on a miss, has `dropLastWrite` trim the data before the
 * next signing. Measuring has to follow signing, because both sizes are taken from the signed
 * reply.
 */
#include "app/organization/rotation/rotation_limits.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/workspace_guards.h"
#include "base/errors.h"

namespace quorvane {

namespace {

const QString kResources = QStringLiteral("resources");
const QString kEnvelopes = QStringLiteral("envelopes");
const QString kGrantRecipients = QStringLiteral("grantRecipients");
const QString kCustodyTransfers = QStringLiteral("custodyTransfers");

// The announced value under `key`, when it is an integer of at least the smallest announcement.
std::optional<qint64> announced(const OrganizationAccess& access, const QString& key)
{
    if (!access.authorization())
        return std::nullopt;
    const JsonValue value = access.authorization()->value(key);
    // A number below the minimum counts as no announcement and is not raised to it: 1,023 gives
    // the caller's default, 1,024 is used as it stands.
    if (!value.isInteger() || value.toInteger() < OrganizationRotation::kSmallestAnnouncement)
        return std::nullopt;
    return value.toInteger();
}

JsonObject mapMember(const JsonObject& data, const QString& key)
{
    const JsonValue value = data.value(key);
    if (!value.isObject())
        throw TypeError(QStringLiteral("Rotation data member \"%1\" is not a map").arg(key));
    return value.toObject();
}

JsonArray listMember(const JsonObject& data, const QString& key)
{
    const JsonValue value = data.value(key);
    if (!value.isList())
        throw TypeError(QStringLiteral("Rotation data member \"%1\" is not a list").arg(key));
    return value.toList();
}

// Drops the last write of `data` and everything of the data that belongs to its resource.
void dropLastWrite(JsonObject& data)
{
    // The list must not be empty; `fitRotationRequest` calls this only with two or more writes.
    // The three checked reads come before the first insert, so a member of the wrong type throws
    // while `data` is still unchanged.
    JsonArray resources = listMember(data, kResources);
    JsonObject envelopes = mapMember(data, kEnvelopes);
    JsonObject recipients = mapMember(data, kGrantRecipients);
    const QString id = resources.takeLast()[QStringLiteral("id")].textOr();
    if (data.value(kCustodyTransfers).isObject()) {
        JsonObject transfers = data.value(kCustodyTransfers).toObject();
        transfers.remove(id);
        data.insert(kCustodyTransfers, transfers);
    }
    for (const QString& grantId : recipients.keys()) {
        // Envelopes carry no resource id that is looked at here: they are found through the grant
        // id they share with the recipient entry.
        if (recipients.value(grantId)[QStringLiteral("resourceId")] == JsonValue(id)) {
            envelopes.remove(grantId);
            recipients.remove(grantId);
        }
    }
    data.insert(kResources, resources);
    data.insert(kEnvelopes, envelopes);
    data.insert(kGrantRecipients, recipients);
}

}  // namespace

qint64 OrganizationRotation::rotationRequestLimit(const OrganizationAccess& access)
{
    const std::optional<qint64> value = announced(access, QStringLiteral("maxRequestBytes"));
    // The cap comes before the margin and the floor after it. An announced 100,000,000 becomes
    // 67,108,864 and then 67,104,768; an announced 1,024 would fall to -3,072 and is lifted to
    // 512; no announcement gives 8,384,512.
    const qint64 base = value ? std::min(*value, kRotationRequestCeiling) : kDefaultRotationBytes;
    return std::max(base - kRotationRequestMargin, kRotationRequestFloor);
}

qint64 OrganizationRotation::rotationStatementLimit(const OrganizationAccess& access)
{
    // No margin is taken off here, so an announced 1,024 allows a statement of exactly 1,024
    // bytes.
    const std::optional<qint64> value = announced(access, QStringLiteral("maxAuthorityStatementBytes"));
    return value ? std::min(*value, kDefaultRotationBytes) : kDefaultRotationBytes;
}

qint64 OrganizationRotation::rotationRequestBytes(const JsonObject& signedRequest)
{
    return jsonEncode(signedRequest).toUtf8().size();
}

qint64 OrganizationRotation::rotationStatementBytes(const JsonObject& signedRequest)
{
    const JsonValue statement = signedRequest.value(QStringLiteral("signed"));
    if (!statement.isText())
        throw TypeError(QStringLiteral("The signed rotation request carries no statement text"));
    return statement.toText().toUtf8().size();
}

bool OrganizationRotation::rotationRequestFits(const OrganizationAccess& access, const JsonObject& signedRequest)
{
    return rotationRequestBytes(signedRequest) <= rotationRequestLimit(access)
        && rotationStatementBytes(signedRequest) <= rotationStatementLimit(access);
}

QCoro::Task<OrganizationRotation::RotationRequest>
OrganizationRotation::fitRotationRequest(OrganizationConnections& connections, OrganizationAccess* access,
                                         JsonObject device, JsonObject data)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    for (;;) {
        const qsizetype writes = listMember(data, kResources).size();
        // Called only for their type checks, so that malformed data fails before anything is
        // signed.
        mapMember(data, kEnvelopes);
        mapMember(data, kGrantRecipients);
        JsonObject request{{QStringLiteral("op"), QStringLiteral("remote_sign")},
                           {QStringLiteral("origin"), access->origin},
                           {QStringLiteral("deviceId"), device.value(QStringLiteral("deviceId"))},
                           {QStringLiteral("device"), device},
                           {QStringLiteral("operationId"), newId()},
                           {QStringLiteral("operation"), QStringLiteral("keys.rotate")},
                           {QStringLiteral("data"), data}};
        JsonObject reply = co_await connections.store().security().call(std::move(request));
        // The limits are the workspace's: it must still be the one this signing began on.
        guardWorkspace(connections, access, lockGeneration, generation);
        // The count is tested first, so the reply for a single write, or for none, is returned
        // unmeasured. With three writes that fit only as two, the loop signs three, drops the
        // third, signs two and returns those two with their own reply.
        if (writes <= 1 || rotationRequestFits(*access, reply))
            co_return RotationRequest{std::move(reply), std::move(data)};
        dropLastWrite(data);
    }
}

}  // namespace quorvane
