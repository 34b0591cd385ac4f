#include "app/organization/connection/invitations.h"

#include "app/core/identity_id.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/connection/organization_connections.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"


#include <memory>

namespace quorvane {

namespace {

const QString kUnsigned = QStringLiteral(
    "This server offered an invitation no organization administrator signed. Do not join; ask for a new invitation.");
const QString kTokenMismatch = QStringLiteral(
    "This server offered an invitation your token does not name. Review it under Pending invitations before joining "
    "an organization.");
const QString kUnavailable = QStringLiteral("This invitation is no longer available. Request a new invitation.");

const QString kData = QStringLiteral("data");
const QString kId = QStringLiteral("id");
const QString kScopeId = QStringLiteral("scopeId");
const QString kPendingInvitationId = QStringLiteral("pendingInvitationId");

bool identityIdForm(const JsonValue& value)
{
    return value.isText() && isBase64Url43(value.toText());
}

bool nonEmptyText(const JsonValue& value)
{
    return value.isText() && !value.toText().isEmpty();
}

// This device's identity ID on the control connection's server; empty when it is not signed in.
QString ownIdentityId(const PersonalSync& control)
{
    const JsonValue identity =
        control.state() ? control.state()->value(QStringLiteral("device"))[QStringLiteral("identityId")] : JsonValue();
    return identity.isText() ? identity.toText() : QString();
}

// The statement is the listed item's invitation, for this identity.
bool namesItem(const JsonObject& statement, const JsonObject& item, const QString& ownIdentity)
{
    const JsonValue data = statement.value(kData);
    return statement.value(QStringLiteral("op")) == JsonValue("invitation.create") && data.isObject()
        && data[kId] == item.value(kId) && data[kScopeId] == item.value(kScopeId)
        && data[QStringLiteral("recipientId")] == JsonValue(ownIdentity);
}

}  // namespace

QCoro::Task<JsonObject> OrganizationAuthority::verifiedInvitation(OrganizationConnections& connections,
                                                                  PersonalSync* control, JsonObject item)
{
    const qint64 generation = connections.lockGeneration();
    // The registry may drop a control connection (a forget) while this waits; the call keeps it
    // alive. The personal connection, owned by the store, is not shared.
    const std::shared_ptr<PersonalSync> kept = control->weak_from_this().lock();
    PersonalSync* connection = control;
    const QString ownIdentity = ownIdentityId(*connection);
    const std::optional<QString> origin = connection->origin();
    const JsonValue proof = item.value(QStringLiteral("proof"));
    const JsonValue certificate = item.value(QStringLiteral("certificate"));
    if (ownIdentity.isEmpty() || !origin || !nonEmptyText(proof) || !nonEmptyText(certificate))
        throw StateError(kUnsigned);

    JsonObject unverified;
    try {
        unverified = signedTokenPayload(proof.toText());
    } catch (const QuorvaneError&) {
        throw StateError(kUnsigned);
    }
    const JsonValue signer = unverified.value(QStringLiteral("iss"));
    const JsonValue scope = unverified.value(kData)[kScopeId];
    if (!identityIdForm(signer) || !nonEmptyText(scope) || scope.toText().startsWith(QLatin1String("personal-")))
        throw StateError(kUnsigned);

    const QString path = QStringLiteral("/v1/identities/") + pathSegment(signer.toText());
    const JsonObject entry = co_await connection->request(QStringLiteral("GET"), path);
    connections.check(generation);
    // The library binds the identity ID to the entry's root key and its certified devices.
    JsonObject registration{{QStringLiteral("op"), QStringLiteral("remote_directory")},
                            {QStringLiteral("origin"), *origin},
                            {QStringLiteral("identityId"), signer},
                            {QStringLiteral("directory"), entry}};
    co_await connections.store().security().call(std::move(registration));
    connections.check(generation);
    JsonObject verification{{QStringLiteral("op"), QStringLiteral("remote_verify")},
                            {QStringLiteral("origin"), *origin},
                            {QStringLiteral("identityId"), signer},
                            {QStringLiteral("rootKey"), entry.value(QStringLiteral("rootKey"))},
                            {kScopeId, scope},
                            {QStringLiteral("certificate"), certificate},
                            {QStringLiteral("proof"), proof}};
    const JsonObject reply = co_await connections.store().security().call(std::move(verification));
    connections.check(generation);
    const JsonValue verified = reply.value(QStringLiteral("payload"));
    if (!verified.isObject() || !namesItem(verified.toObject(), item, ownIdentity))
        throw StateError(kUnsigned);
    const JsonValue data = verified[kData];
    const QString role = data[QStringLiteral("role")].textOr();
    if (role != QLatin1String("member") && role != QLatin1String("admin"))
        throw StateError(kUnsigned);
    // Judged on the server's clock in whole seconds: an invitation whose expiry is this very
    // second has expired.
    const JsonValue expires = data[QStringLiteral("expires")];
    const qint64 serverNow = connections.store().security().serverNow(*origin).toSecsSinceEpoch();
    if (!expires.isInteger() || expires.toInteger() <= serverNow)
        throw StateError(kUnsigned);
    co_return verified.toObject();
}

void OrganizationAuthority::requireInvitationToken(const JsonObject& statement, const JsonObject& item,
                                                   const QString& invitationToken, const QString& ownIdentityId)
{
    if (!namesItem(statement, item, ownIdentityId)
        || statement.value(kData)[QStringLiteral("tokenHash")] != JsonValue(authorityProofHash(invitationToken)))
        throw StateError(kTokenMismatch);
}

QCoro::Task<JsonObject> OrganizationAuthority::acceptOrganizationInvitation(OrganizationConnections& connections,
                                                                            PersonalSync* control, QString invitationId,
                                                                            std::optional<QString> invitationToken)
{
    const qint64 generation = connections.lockGeneration();
    const std::shared_ptr<PersonalSync> kept = control->weak_from_this().lock();
    PersonalSync* connection = control;

    const JsonObject listing = co_await connection->request(QStringLiteral("GET"), QStringLiteral("/v1/invitations"));
    connections.check(generation);
    const JsonValue items = listing.value(QStringLiteral("items"));
    if (!items.isList())
        throw TypeError(QStringLiteral("The invitation list is not a list"));
    std::optional<JsonObject> item;
    for (const JsonValue& entry : items.toList()) {
        if (!entry.isObject())
            throw TypeError(QStringLiteral("An invitation is not a map"));
        if (!item && entry[kId] == JsonValue(invitationId))
            item = entry.toObject();
    }
    if (!item)
        throw StateError(kUnavailable);

    const JsonObject statement = co_await verifiedInvitation(connections, connection, *item);
    if (invitationToken)
        requireInvitationToken(statement, *item, *invitationToken, ownIdentityId(*connection));

    const JsonObject acceptance{{kId, invitationId},
                               {kScopeId, statement.value(kData)[kScopeId]},
                               {QStringLiteral("authorityRevision"), item->value(QStringLiteral("authorityRevision"))},
                               {QStringLiteral("authorityPrevious"), item->value(QStringLiteral("authorityHead"))}};
    const JsonObject body = co_await connections.signedAction(connection, QStringLiteral("invitation.accept"), acceptance);
    connections.check(generation);
    RequestOptions post;
    post.body = body;
    co_await connection->request(QStringLiteral("POST"), QStringLiteral("/v1/invitations/accept"), std::move(post));
    connections.check(generation);

    // Only after the server took the acceptance, and only the id of this invitation: a pending
    // id of another invitation stays for its own sign-in.
    if (connection->state() && connection->state()->value(kPendingInvitationId) == JsonValue(invitationId)) {
        connection->state()->remove(kPendingInvitationId);
        co_await connection->saveState();
        connections.check(generation);
    }
    co_return statement;
}

}  // namespace quorvane
