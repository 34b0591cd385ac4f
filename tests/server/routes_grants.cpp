// Grant offers and their answers: an offer from the item's sender to a registered recipient (in
// an organization an active member), journaled; the recipient's acceptance with the re-wrapped
// key envelope or its rejection; and a revocation by the sender, the recipient or the scope's
// owners, journaled. Listing lives with the other paged reads.

#include "tests/server/server_core.h"

#include <QRegularExpression>

namespace zrtest {

namespace {

// Carries a grant from its offer to an answer or a revocation, as one JSON row per id in
// state.grants. An offer is checked, journaled and stored as pending; answerGrant then finds the
// row by its id and turns it to accepted, rejected or revoked. In both handlers the checks come
// before the first write. The offer's token is kept in the grant as its proof, and when a recovery
// grant is accepted it serves to find the offer's statement in the journal.
const QString kState = QStringLiteral("state");
const QString kPending = QStringLiteral("pending");

// Grant ids become list cursors: 1 to 108 characters of A-Z, a-z, 0-9, "_" and "-".
bool acceptableGrantId(const JsonValue& id)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{1,108}$"));
    return id.isText() && form.match(id.toText()).hasMatch();
}

JsonValue codeOf(const QByteArray& body)
{
    // Returns the raw value and not text, so that answerGrant can tell a missing code from one
    // that was sent.
    return quorvane::strictJsonDecodeUtf8(body, 24)[QStringLiteral("code")];
}

}  // namespace

Answer ServerCore::offerGrant(Exchange& exchange)
{
    SignedRequest request = checkSigned(exchange, {QStringLiteral("grant.offer")});
    if (std::optional<Answer> again = replayed(request))
        return *again;
    const JsonObject& data = request.data;
    const bool organization = !exchange.organizationId.isEmpty();
    const QString scope = namedScope(exchange, data, QStringLiteral("The offer names another scope"));
    const JsonValue id = data.value(QStringLiteral("id"));
    const JsonValue recipient = data.value(QStringLiteral("recipientId"));
    const JsonValue rights = data.value(QStringLiteral("rights"));
    if (!acceptableGrantId(id) || !data.value(QStringLiteral("resourceId")).isText() || !recipient.isText()
        || !rights.isList() || !data.value(QStringLiteral("epoch")).isInteger()
        || !data.value(QStringLiteral("offer")).isText())
        refuse(400, "invalid_request", QStringLiteral("An offer names its id, item, recipient, rights, epoch and key"));
    // Ids are shared by all scopes, and a rejected or revoked grant still holds its own.
    if (state.grants.count(id.toText()))
        refuse(409, "grant_exists", QStringLiteral("This share id is taken"));
    if (!state.accounts.count(recipient.toText()))
        refuse(409, "recipient_not_registered", QStringLiteral("The recipient is not registered"));
    if (organization) {
        const MemberRow* member = memberRow(scope, recipient.toText());
        if (!member || member->role == QLatin1String("removed") || member->suspended)
            refuse(409, "recipient_not_member", QStringLiteral("The recipient is not an active member"));
    }
    const JsonValue expiresAt = data.value(QStringLiteral("expiresAt"));
    // A missing or null expiry is accepted and leaves the grant without that field. An expiry
    // equal to now is refused.
    if (!expiresAt.isNull() && (!expiresAt.isInteger() || expiresAt.toInteger() <= now()))
        refuse(409, "invalid_grant_expiry", QStringLiteral("Temporary access must end in the future"));
    // Only an offer that includes the recovery right is checked against an authenticator code.
    // This happens before the append, so a refused code leaves no journal entry.
    if (rights.toList().contains(JsonValue("recovery"))) {
        AccountRow& account = accountOf(exchange.identityId);
        checkCode(account.codes, account.totpSecret, codeOf(exchange.body));
    }
    // Journaled in a personal scope as well, whose chain runs through the offer's authority link.
    const DeviceRow* device = accountOf(exchange.identityId).device(exchange.deviceId);
    // From here on the journal has changed, so refusals have to come earlier. The link call must
    // follow directly, because it edits the last statement.
    appendAuthorityStatement(scope, request, device ? device->certificate : QString());
    linkPersonalStatement(exchange, scope);

    // The proof is the signed token itself. addRecoveryCustodyEvidence compares it with the
    // journal's statements, so it must be stored unchanged.
    JsonObject grant{{QStringLiteral("id"), id},
                     {QStringLiteral("scopeId"), scope},
                     {QStringLiteral("resourceId"), data.value(QStringLiteral("resourceId"))},
                     {QStringLiteral("senderId"), exchange.identityId},
                     {QStringLiteral("recipientId"), recipient},
                     {QStringLiteral("rights"), rights},
                     {QStringLiteral("epoch"), data.value(QStringLiteral("epoch"))},
                     {QStringLiteral("offer"), data.value(QStringLiteral("offer"))},
                     {QStringLiteral("proof"), request.token},
                     {kState, kPending},
                     {QStringLiteral("active"), true}};
    for (const char* optional : {"expiresAt", "teamId", "teamRevision"}) {
        const JsonValue value = data.value(QString::fromLatin1(optional));
        if (!value.isNull())
            grant.insert(QString::fromLatin1(optional), value);
    }
    state.grants[id.toText()] = grant;
    return commitSigned(request, grant);
}

Answer ServerCore::answerGrant(Exchange& exchange)
{
    const QString action = exchange.capture(0);
    const QString operation = QStringLiteral("grant.") + action;
    SignedRequest request = checkSigned(exchange, {operation});
    if (std::optional<Answer> again = replayed(request))
        return *again;
    const JsonObject& data = request.data;
    const auto found = state.grants.find(data.value(QStringLiteral("id")).textOr());
    if (found == state.grants.end())
        refuse(404, "grant_not_found", QStringLiteral("No such grant"));
    // A reference to the stored row: each insert below changes the state at once, so a check
    // placed after one could refuse a grant that is already half changed.
    JsonObject& grant = found->second;
    const QString scope = grant.value(QStringLiteral("scopeId")).textOr();
    const bool organization = !exchange.organizationId.isEmpty();
    // The statement must name the scope stored with the grant. An organization session is also
    // held to its own organization. A personal session is not held to its own scope, because a
    // recipient answers a grant that lies in the sender's scope.
    if (data.value(QStringLiteral("scopeId")) != JsonValue(scope) || (organization && scope != exchange.organizationId))
        refuse(403, "wrong_resource_scope", QStringLiteral("The statement names another scope"));
    const JsonValue signer = JsonValue(exchange.identityId);
    const bool recipient = grant.value(QStringLiteral("recipientId")) == signer;

    if (action == QLatin1String("revoke")) {
        const MemberRow* member = organization ? memberRow(scope, exchange.identityId) : nullptr;
        const bool manager = member && !member->suspended
            && (member->role == QLatin1String("owner") || member->role == QLatin1String("admin"));
        // Any one of these is enough: being the recipient, the sender, the holder of the personal
        // scope, or an active owner or administrator of the organization. The grant's state is not
        // asked, so a pending offer can be withdrawn and an accepted grant ended.
        if (!(recipient || grant.value(QStringLiteral("senderId")) == signer || scope == ownScope(exchange) || manager))
            refuse(403, "forbidden", QStringLiteral("Only the sharer, the recipient or an owner may revoke this grant"));
        const JsonValue code = codeOf(exchange.body);
        if (!code.isNull()) {
            AccountRow& account = accountOf(exchange.identityId);
            checkCode(account.codes, account.totpSecret, code);
        }
        const DeviceRow* device = accountOf(exchange.identityId).device(exchange.deviceId);
        const QString certificate = device ? device->certificate : QString();
        appendAuthorityStatement(scope, request, certificate);
        linkPersonalStatement(exchange, scope);
        grant.insert(kState, QStringLiteral("revoked"));
        grant.insert(QStringLiteral("active"), false);
        grant.insert(QStringLiteral("revocationProof"), request.token);
        grant.insert(QStringLiteral("revocationCertificate"), certificate);
        return commitSigned(request, JsonObject{{QStringLiteral("grant"), grant}});
    }

    // Unlike a revocation, an answer cannot come from the sender or an administrator.
    if (!recipient)
        refuse(403, "forbidden", QStringLiteral("Only the recipient answers an offer"));
    // An answer is final: after an acceptance or rejection a second answer gets 409, and a revoked
    // offer can no longer be accepted.
    if (grant.value(kState) != JsonValue(kPending))
        refuse(409, "grant_not_pending", QStringLiteral("The offer was already answered"));
    if (action == QLatin1String("accept")) {
        // An offer for epoch 3 must be accepted with 3; both 2 and 4 are refused, since the
        // envelope has to hold the key that was offered.
        if (data.value(QStringLiteral("epoch")) != grant.value(QStringLiteral("epoch")))
            refuse(409, "epoch_rollback", QStringLiteral("The acceptance names another key epoch"));
        if (!data.value(QStringLiteral("envelope")).isText())
            refuse(400, "invalid_request", QStringLiteral("An acceptance carries the re-wrapped key"));
        grant.insert(kState, QStringLiteral("accepted"));
        grant.insert(QStringLiteral("acceptedEnvelope"), data.value(QStringLiteral("envelope")));
        grant.insert(QStringLiteral("acceptanceProof"), request.token);
        // Must follow the inserts above, because the evidence copies the grant and has to show it
        // as accepted, with its envelope and proof.
        if (organization && grant.value(QStringLiteral("rights")).isList()
            && grant.value(QStringLiteral("rights")).toList().contains(JsonValue("recovery")))
            addRecoveryCustodyEvidence(exchange, grant);
    } else {
        // Reached for an action that is neither revoke nor accept. The row stays, inactive, as the
        // record of the rejected offer.
        grant.insert(kState, QStringLiteral("rejected"));
        grant.insert(QStringLiteral("active"), false);
    }
    return commitSigned(request, JsonObject{{QStringLiteral("grant"), grant}});
}

// An accepted recovery grant on a root or restricted group is custody evidence of the
// organization's authorization document: the grant as accepted, with both signers' certificates,
// so that a custody transfer under it can be proven later.
void ServerCore::addRecoveryCustodyEvidence(const Exchange& exchange, const JsonObject& grant)
{
    const QString scope = grant.value(QStringLiteral("scopeId")).textOr();
    const auto resource = state.resources.find(grant.value(QStringLiteral("resourceId")).textOr());
    // An item without a stored revision gives no evidence, but the acceptance itself still goes
    // through.
    if (resource == state.resources.end() || resource->second.revisions.empty())
        return;
    const JsonObject& item = resource->second.revisions.back();
    // A group with a null parentId passes, and so does a restricted group under a parent. An
    // unrestricted group under a parent, or an item of another kind, adds nothing.
    if (item.value(QStringLiteral("kind")) != JsonValue("group")
        || (!item.value(QStringLiteral("parentId")).isNull() && item.value(QStringLiteral("restricted")) != JsonValue(true)))
        return;
    AuthorityJournal& journal = state.journals[scope];
    JsonValue offerCertificate;
    // The sender's certificate is taken from the journal and not from a device row, since the
    // device may have renewed its certificate after the offer. If no statement matches, the
    // evidence goes without that field.
    for (const JsonObject& statement : journal.statements)
        if (statement.value(QStringLiteral("proof")) == grant.value(QStringLiteral("proof")))
            offerCertificate = statement.value(QStringLiteral("certificate"));
    const DeviceRow* device = accountOf(exchange.identityId).device(exchange.deviceId);
    JsonObject evidence{{QStringLiteral("scopeId"), scope},
                        {QStringLiteral("grantId"), grant.value(QStringLiteral("id"))},
                        {QStringLiteral("epoch"), grant.value(QStringLiteral("epoch"))},
                        {QStringLiteral("resourceId"), grant.value(QStringLiteral("resourceId"))},
                        {QStringLiteral("recipientId"), grant.value(QStringLiteral("recipientId"))},
                        {QStringLiteral("acceptanceCertificate"), device ? JsonValue(device->certificate) : JsonValue()},
                        {QStringLiteral("grant"), grant}};
    if (offerCertificate.isText())
        evidence.insert(QStringLiteral("certificate"), offerCertificate);
    journal.items.emplace_back(QStringLiteral("recoveryCustodies"), evidence);
}

std::optional<JsonObject> Inspect::grant(const QString& grantId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.grants.find(grantId);
    // The copy is made while the lock is held, so later answers do not change what the caller got.
    return found == m_core->state.grants.end() ? std::nullopt : std::optional<JsonObject>(found->second);
}

}  // namespace zrtest
