// Organization invitations and the authority checkpoint. An owner or administrator signs an
// "invitation.create" (journaled like a governance statement); the server lists each pending
// invitation to its recipient's account session with the organization's authority position; the
// recipient accepts with a signed "invitation.accept" that extends the journal and makes it a
// member. A registration that carries an invitation token is told the invitation the token names
// ("pendingInvitationId"). The checkpoint starts the journal of an organization whose history
// awaits migration.

#include "tests/server/server_core.h"

#include "tests/server/server_crypto.h"

namespace zrtest {

namespace {

// Keeps invitation rows in state.invitations, keyed by invitation id, from creation to acceptance.
// createInvitation checks the signed statement, stores the row through addInvitation and then
// extends the organization's journal; listInvitations shows the recipient the row with the journal
// position an acceptance has to extend. acceptInvitation extends that journal again, marks the row
// accepted and fills in the member row. Seed::invitation stores a row directly, without the
// journal or the checks of createInvitation. The row's state, compared with this constant, decides
// whether it can still be listed, matched to a token or accepted.
const QString kPending = QStringLiteral("pending");

// Reads the code from the raw request body, since it is not part of the signed statement. The
// caller tests the result with isText to learn whether a code was sent.
JsonValue codeOf(const QByteArray& body)
{
    return quorvane::strictJsonDecodeUtf8(body, 24)[QStringLiteral("code")];
}

}  // namespace

// Checks only that the three identifying fields are text and that the id is free. Signature, role
// and expiry are the caller's part: createInvitation checks them around this call. A proof without
// an expiry is stored with 0, which acceptInvitation treats as expired.
void ServerCore::addInvitation(const QString& proof, const QString& certificate)
{
    const std::optional<JsonObject> claims = crypto::unverifiedPayload(proof);
    const JsonValue data = claims ? claims->value(QStringLiteral("data")) : JsonValue();
    const JsonValue id = data[QStringLiteral("id")];
    const JsonValue role = data[QStringLiteral("role")];
    if (!id.isText() || !data[QStringLiteral("scopeId")].isText() || !data[QStringLiteral("recipientId")].isText())
        refuse(400, "invalid_request", QStringLiteral("An invitation names an id, an organization and a recipient"));
    // Acceptance changes a row's state but keeps the row, so the id of an accepted invitation
    // stays taken too.
    if (state.invitations.count(id.toText()))
        refuse(409, "invitation_exists", QStringLiteral("This invitation id is taken"));
    // The state is not set here, so a new row has the default of InvitationRow.
    InvitationRow row;
    row.scopeId = data[QStringLiteral("scopeId")].toText();
    row.proof = proof;
    row.certificate = certificate;
    row.recipientId = data[QStringLiteral("recipientId")].toText();
    row.role = role.textOr();
    row.tokenHash = data[QStringLiteral("tokenHash")].textOr();
    row.expires = data[QStringLiteral("expires")].integerOr(0);
    row.displayName = data[QStringLiteral("displayName")].isText() ? data[QStringLiteral("displayName")] : JsonValue();
    row.username = data[QStringLiteral("username")].textOr();
    state.invitations[id.toText()] = row;
}

// Compares hashes, as the row holds only the token's hash. A row without a tokenHash is skipped,
// and the token must belong to an invitation for this very identity. Expiry is not looked at; no
// match gives an empty string.
QString ServerCore::invitationForToken(const QString& identityId, const QString& token) const
{
    const QString hash = crypto::proofHash(token);
    for (const auto& [id, row] : state.invitations) {
        if (row.state == kPending && row.recipientId == identityId && !row.tokenHash.isEmpty() && row.tokenHash == hash)
            return id;
    }
    return {};
}

Answer ServerCore::createInvitation(Exchange& exchange)
{
    // Only an administrator invitation is a sensitive change that spends a fresh code.
    const SignedRequest request = checkSigned(exchange, {QStringLiteral("invitation.create")});
    if (auto again = replayed(request))
        return *again;
    if (request.data.value(QStringLiteral("scopeId")) != JsonValue(exchange.organizationId))
        refuse(403, "scope_mismatch", QStringLiteral("The statement names another organization"));
    const QString role = request.data.value(QStringLiteral("role")).textOr();
    if (role != QLatin1String("member") && role != QLatin1String("admin"))
        refuse(400, "invalid_request", QStringLiteral("An invitation is for a member or an administrator"));
    // An administrator invitation always goes through checkCode; a member invitation does so only
    // when the body carries a text code.
    if (role == QLatin1String("admin") || codeOf(exchange.body).isText()) {
        AccountRow& account = accountOf(exchange.identityId);
        checkCode(account.codes, account.totpSecret, codeOf(exchange.body));
    }
    requireSignerRole(exchange, role == QLatin1String("admin"));
    const qint64 expires = request.data.value(QStringLiteral("expires")).integerOr(0);
    // Times are in seconds and the window is 8 * 86,400 = 691,200: with now at 1,000,000, values
    // from 1,000,001 to 1,691,200 pass. A missing expiry reads as 0 and is refused.
    if (expires <= now() || expires > now() + 8 * 86'400)
        refuse(409, "invalid_invitation_expiry", QStringLiteral("An invitation lasts at most eight days"));
    const QString recipientId = request.data.value(QStringLiteral("recipientId")).textOr();
    const JsonValue username = request.data.value(QStringLiteral("username"));
    const JsonValue displayName = request.data.value(QStringLiteral("displayName"));
    // A username that is present but not text becomes an empty one here and fails the canonical
    // check; only a null username leads to an allocated one.
    if (!username.isNull())
        requireFreeNames(exchange.organizationId, recipientId, displayName.isText() ? displayName : JsonValue(),
                         username.textOr());
    const QString allocated = username.isText() ? username.toText() : allocateUsername(exchange.organizationId);
    const DeviceRow* device = accountOf(exchange.identityId).device(exchange.deviceId);
    const QString certificate = device ? device->certificate : QString();
    // Stays outside the try block: when the id is already taken this throws, and the cleanup below
    // would otherwise erase the older invitation that holds it.
    addInvitation(request.token, certificate);
    const QString id = request.data.value(QStringLiteral("id")).toText();
    state.invitations[id].username = allocated;
    try {
        appendAuthorityStatement(exchange.organizationId, request, certificate);
    } catch (...) {
        // The row was stored before the journal accepted the statement. Removing it keeps an
        // unjournaled invitation from being listed and frees the id for another attempt.
        state.invitations.erase(id);
        throw;
    }
    const AuthorityJournal& journal = state.journals[exchange.organizationId];
    JsonObject reply{{QStringLiteral("ok"), true},
                     {QStringLiteral("authorityRevision"), journal.revision()},
                     {QStringLiteral("authorityHead"), journal.head},
                     {QStringLiteral("id"), id},
                     {QStringLiteral("scopeId"), exchange.organizationId},
                     {QStringLiteral("recipientId"), recipientId},
                     {QStringLiteral("role"), role},
                     {QStringLiteral("expires"), expires}};
    if (displayName.isText())
        reply.insert(QStringLiteral("displayName"), displayName);
    reply.insert(QStringLiteral("username"), allocated);
    return commitSigned(request, reply);
}

Answer ServerCore::listInvitations(Exchange& exchange)
{
    // Pending invitations are listed until accepted, expired ones too: judging the expiry is the
    // recipient's (and the acceptance's) business, so a client's check can be seen at work.
    JsonArray items;
    for (const auto& [id, row] : state.invitations) {
        if (row.state != kPending || row.recipientId != exchange.identityId)
            continue;
        const AuthorityJournal& journal = state.journals[row.scopeId];
        // The position is given in the form appendAuthorityStatement expects back: the present
        // revision, and the head or null while the journal is empty. The recipient can copy both
        // into its acceptance.
        items.append(JsonObject{{QStringLiteral("id"), id},
                                {QStringLiteral("scopeId"), row.scopeId},
                                {QStringLiteral("proof"), row.proof},
                                {QStringLiteral("certificate"), row.certificate},
                                {QStringLiteral("role"), row.role},
                                {QStringLiteral("displayName"), row.displayName},
                                {QStringLiteral("username"), row.username.isEmpty() ? JsonValue() : JsonValue(row.username)},
                                {QStringLiteral("expires"), row.expires},
                                {QStringLiteral("authorityRevision"), journal.revision()},
                                {QStringLiteral("authorityHead"),
                                 journal.head.isEmpty() ? JsonValue() : JsonValue(journal.head)}});
    }
    return jsonAnswer(JsonObject{{QStringLiteral("items"), items}});
}

Answer ServerCore::acceptInvitation(Exchange& exchange)
{
    const SignedRequest request = checkSigned(exchange, {QStringLiteral("invitation.accept")});
    if (auto again = replayed(request))
        return *again;
    const auto found = state.invitations.find(request.data.value(QStringLiteral("id")).textOr());
    // An unknown id, another identity's invitation and one already accepted all get the same
    // answer.
    if (found == state.invitations.end() || found->second.recipientId != exchange.identityId
        || found->second.state != kPending)
        refuse(404, "invitation_not_found", QStringLiteral("No such invitation for this identity"));
    InvitationRow& invitation = found->second;
    if (request.data.value(QStringLiteral("scopeId")) != JsonValue(invitation.scopeId))
        refuse(403, "scope_mismatch", QStringLiteral("The acceptance names another organization"));
    if (invitation.expires <= now())
        refuse(410, "invitation_expired", QStringLiteral("This invitation has expired"));
    const DeviceRow* device = accountOf(exchange.identityId).device(exchange.deviceId);
    // Extends the journal of the inviting organization, not that of the session. It runs before
    // the changes below, so a conflict leaves the invitation pending and creates no member.
    appendAuthorityStatement(invitation.scopeId, request, device ? device->certificate : QString());
    invitation.state = QStringLiteral("accepted");
    MemberRow& member = state.members[invitation.scopeId][exchange.identityId];
    member.role = invitation.role;
    member.suspended = false;
    member.username = invitation.username;
    // A display name another member holds gets a number.
    const QString wanted = invitation.displayName.textOr(accountOf(exchange.identityId).displayName.value_or(QString()));
    // The number is added to the wanted name, not to the last attempt: if others hold "Ann" and
    // "Ann 2", the result is "Ann 3". Case is ignored, rows of removed members count as well, and
    // an empty name is kept without a search.
    QString name = wanted;
    for (int number = 2; !name.isEmpty(); ++number) {
        bool taken = false;
        for (const auto& [other, row] : state.members[invitation.scopeId])
            taken = taken || (other != exchange.identityId && row.displayName.compare(name, Qt::CaseInsensitive) == 0);
        if (!taken)
            break;
        name = wanted + QLatin1Char(' ') + QString::number(number);
    }
    member.displayName = name;
    const AuthorityJournal& journal = state.journals[invitation.scopeId];
    return commitSigned(request, JsonObject{{QStringLiteral("ok"), true},
                                            {QStringLiteral("authorityRevision"), journal.revision()},
                                            {QStringLiteral("authorityHead"), journal.head}});
}

// With listedTo set, the row is listed to that identity while the proof still names its own
// recipient, so the two can be made to differ.
void Seed::invitation(const QString& proof, const QString& certificate, const QString& listedTo)
{
    std::lock_guard lock(m_core->mutex);
    m_core->addInvitation(proof, certificate);
    if (!listedTo.isEmpty()) {
        // The payload can be dereferenced without a check because addInvitation has already
        // refused a proof it could not read.
        const JsonValue id = crypto::unverifiedPayload(proof)->value(QStringLiteral("data"))[QStringLiteral("id")];
        m_core->state.invitations[id.toText()].recipientId = listedTo;
    }
}

}  // namespace zrtest
