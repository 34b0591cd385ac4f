// Key rotation and rotation fences. A "keys.rotate" re-keys items of the caller's scope in one
// step: each write must name its item's current revision and raise its epoch, every live grant on
// a re-keyed item needs its new key offer, and in an organization the statement is journaled
// before the new revisions and offers are stored. A "keys.rotation-fence" voids an uncommitted
// rotation: once fenced it can never commit, and a rotation that committed cannot be fenced.
// `rotations().refuse` makes either endpoint refuse with a code a number of times first.

#include "tests/server/server_core.h"
#include "tests/server/server_crypto.h"

#include <QHash>
#include <QSet>

namespace zrtest {

namespace {

const QString kId = QStringLiteral("id");
const QString kResources = QStringLiteral("resources");

// Stands in when the scope's journal document carries no integer "maxRequestBytes". 67,108,864 is
// 64 * 1024 * 1024, so 64 MiB.
constexpr qint64 kAnnouncedRequestBytes = 67'108'864;

// Anything that is not a list reads as an empty list, so callers can test for emptiness alone and
// need no separate type check.
JsonArray listOf(const JsonValue& value) { return value.isList() ? value.toList() : JsonArray(); }

// A pending grant counts whatever its "active" field says. An accepted one stops counting only
// when "active" is explicitly false.
bool liveGrant(const JsonObject& grant)
{
    const JsonValue state = grant.value(QStringLiteral("state"));
    return state == JsonValue("pending")
        || (state == JsonValue("accepted") && grant.value(QStringLiteral("active")) != JsonValue(false));
}

}  // namespace

// The statement must extend the scope's journal; a rotation or fence that does not refuses with
// the code the client recovers from.
void ServerCore::journalRotation(const Exchange& exchange, const QString& scope, const SignedRequest& request,
                                 const QString& certificate)
{
    try {
        // Only "authority_conflict" is translated, and its message is kept. An error with another
        // code leaves through the rethrow below unchanged.
        appendAuthorityStatement(scope, request, certificate);
    } catch (const HttpError& error) {
        if (error.code == QLatin1String("authority_conflict"))
            refuse(409, "authority_revision_conflict", error.message);
        throw;
    }
    // Reached only when the statement was appended, so a refused statement is never linked.
    linkPersonalStatement(exchange, scope);
}

// Runs in two halves. The first checks the scope, the signer, the writes and the recipients
// without changing an item or a grant; the second journals, stores the revisions, updates the
// grants and records the rotation. A new check belongs in the first half, or a refusal could leave
// some items re-keyed and others not.
Answer ServerCore::rotateKeys(Exchange& exchange)
{
    SignedRequest request = checkSigned(exchange, {QStringLiteral("keys.rotate")});
    // A request recognised as a repeat gets its answer here. Run again, it would fail the revision
    // check, because its first run already moved the items past the base revisions it names.
    if (std::optional<Answer> again = replayed(request))
        return *again;
    const JsonObject& data = request.data;
    const bool organization = !exchange.organizationId.isEmpty();
    const QString scope = namedScope(exchange, data, QStringLiteral("The rotation names another scope"));
    const JsonValue announced = state.journals[scope].documentFields.value(QStringLiteral("maxRequestBytes"));
    // The limit itself is allowed: a body of exactly that many bytes passes, one byte more is
    // refused.
    if (exchange.body.size() > announced.integerOr(kAnnouncedRequestBytes))
        refuse(409, "rotation_request_too_large", QStringLiteral("The rotation exceeds the request limit"));
    // The signed payload's "jti" is the rotation's identity. A fence has to name this same value
    // as its "rotationId", since both endpoints key `state.rotations` by it.
    const QString rotationId = request.payload.value(QStringLiteral("jti")).textOr();
    // Counting before `at` looks the row up without creating one. A stray row would make a later
    // fence believe the rotation was settled.
    if (state.rotations.count(rotationId) && state.rotations.at(rotationId).fenced)
        refuse(409, "rotation_already_fenced", QStringLiteral("This rotation was fenced"));
    if (organization) {
        const MemberRow* member = memberRow(scope, exchange.identityId);
        if (!member || member->suspended || member->role == QLatin1String("removed"))
            refuse(409, "rotation_custodian_required", QStringLiteral("Only an active member re-keys items"));
    }

    const JsonArray writes = listOf(data.value(kResources));
    if (writes.isEmpty())
        refuse(400, "invalid_request", QStringLiteral("A rotation re-keys at least one item"));
    // Holds the items accepted so far, in the order of the writes. It exposes duplicates here and
    // later drives the re-keying loop and the takeover check.
    QStringList ids;
    for (const JsonValue& write : writes) {
        const QString id = write[kId].textOr();
        const auto found = state.resources.find(id);
        // An unknown item, an item of another scope and a repeated item get the same answer. The
        // repeat must be caught here: no revision has been stored yet, so a second write for item
        // A would still match A's current revision and pass the next check.
        if (found == state.resources.end() || found->second.scopeId != scope || ids.contains(id))
            refuse(404, "resource_not_found", QStringLiteral("No such item in this scope"));
        const ResourceRow& row = found->second;
        // A missing "baseRevision" reads as -1 and is compared like any other number.
        if (write[QStringLiteral("baseRevision")].integerOr(-1) != row.latest())
            refuse(409, "resource_revision_conflict", QStringLiteral("The item changed"));
        // A revision without an epoch counts as epoch 1, so its first rotation needs at least 2.
        // If the last epoch is 3, a write with 3 is refused while 4 or 7 passes; gaps are allowed.
        // A write without an epoch reads as 0.
        const qint64 epoch = row.revisions.back().value(QStringLiteral("epoch")).integerOr(1);
        if (write[QStringLiteral("epoch")].integerOr(0) <= epoch)
            refuse(409, "epoch_rollback", QStringLiteral("The new key epoch must rise"));
        ids.append(id);
    }
    const JsonValue envelopes = data.value(QStringLiteral("envelopes"));
    const JsonValue recipients = data.value(QStringLiteral("grantRecipients"));
    // Walks the stored grants, not the envelopes the client sent, so a share the client did not
    // know about or left out is noticed.
    for (const auto& [grantId, grant] : state.grants) {
        if (grant.value(QStringLiteral("scopeId")) != JsonValue(scope) || !liveGrant(grant)
            || !ids.contains(grant.value(QStringLiteral("resourceId")).textOr())
            || grant.value(QStringLiteral("offer")) == JsonValue(QString()))
            continue;
        // A removed or suspended member keeps no key: no new offer is owed to them.
        const MemberRow* recipient = organization ? memberRow(scope, grant.value(QStringLiteral("recipientId")).textOr()) : nullptr;
        // A recipient without a member row is skipped like a removed one. In a personal scope the
        // pointer stays null by design and the grant still needs its envelope.
        if (organization && (!recipient || recipient->suspended || recipient->role == QLatin1String("removed")))
            continue;
        // "envelopes" and "grantRecipients" are both keyed by grant id, so each live grant is
        // matched with its own entry in each.
        if (!envelopes[grantId].isText())
            refuse(409, "incomplete_recipient_envelopes", QStringLiteral("A live share lacks its new key"));
        // The client must also state whom it believes the grant belongs to. A new key prepared for
        // a different recipient than the stored one is refused before it can replace the offer.
        if (!recipients[grantId].isObject()
            || recipients[grantId][QStringLiteral("recipientId")] != grant.value(QStringLiteral("recipientId")))
            refuse(409, "rotation_recipients_changed", QStringLiteral("The rotation's recipients are not the shares"));
    }

    // The certificate is that of the device that sent the request, and empty when the account has
    // no such device. The same value goes to the journal, the item rows and the grants.
    const DeviceRow* device = accountOf(exchange.identityId).device(exchange.deviceId);
    const QString certificate = device ? device->certificate : QString();
    // A personal scope journals the rotations of the current access rules, or that move custody
    // (a map of resource id to recovery grant id).
    const JsonValue transfers = data.value(QStringLiteral("custodyTransfers"));
    // An empty map moves nothing and counts as no transfer.
    const bool movesCustody = transfers.isObject() && !transfers.toObject().isEmpty();
    // Must stay ahead of the loops below: a journal conflict leaves this method here, while every
    // item and grant still has its old key.
    if (organization || data.value(QStringLiteral("accessProtocol")) == JsonValue(2) || movesCustody)
        journalRotation(exchange, scope, request, certificate);

    JsonArray committed;
    JsonArray references;
    // Maps each re-keyed item to its new epoch. The item loop fills it and the grant loop reads
    // it, so a grant on an item that went from epoch 3 to 4 is stamped with 4.
    QHash<QString, qint64> epochs;
    for (const QString& id : std::as_const(ids)) {
        // `at` finds the row because the checking loop already looked up every id in the list. The
        // reference matters, as the changes below are made to the stored row.
        ResourceRow& row = state.resources.at(id);
        // The revision's own proof is the rotation that sets its epoch: it names no epoch proof
        // besides. The row keeps it for the writes that follow.
        const JsonObject revision = signedRevision(row, id, request.token, certificate);
        // Stored before the calls to `latest()` below, so that the feed entry and the reference
        // name the new revision and not the one it replaces.
        row.revisions.push_back(revision);
        row.servedRevision = 0;
        row.epochProof = request.token;
        row.epochCertificate = certificate;
        row.flags.remove(QStringLiteral("rotationRequired"));
        addFeedEntry(scope, id, row.latest());
        epochs.insert(id, revision.value(QStringLiteral("epoch")).integerOr(0));
        committed.append(revision);
        references.append(JsonObject{{kId, id}, {QStringLiteral("revision"), row.latest()}});
    }
    for (const auto& [grantId, envelope] : envelopes.isObject() ? envelopes.toObject() : JsonObject()) {
        // An envelope whose id matches no stored grant is passed over without a refusal.
        const auto found = state.grants.find(grantId);
        if (found == state.grants.end())
            continue;
        JsonObject& grant = found->second;
        grant.insert(QStringLiteral("offer"), envelope);
        grant.insert(QStringLiteral("epoch"), epochs.value(grant.value(QStringLiteral("resourceId")).textOr()));
        // The grant carries the same proof and certificate as the item row, which ties its new
        // offer to this rotation.
        grant.insert(QStringLiteral("rotationProof"), request.token);
        grant.insert(QStringLiteral("rotationCertificate"), certificate);
    }
    // The unfenced row is what makes a later fence of this id answer "rotation_already_applied".
    state.rotations[rotationId] = RotationRow{scope, false, ids};
    if (movesCustody)
        recordRecoveryTakeovers(exchange, scope, request, certificate, ids);
    const JsonValue shareId = data.value(QStringLiteral("shareId"));
    // Only the first rotation that names a share creates its preparation. An existing one is left
    // alone, so a later rotation cannot reset the cancelled mark.
    if (shareId.isText() && !state.sharePreparations.count(shareId.toText()))
        state.sharePreparations[shareId.toText()] =
            SharePreparationRow{scope, data.value(QStringLiteral("shareRootId")).textOr(), false};
    // With `WriteAck::Reference` the answer names only each item's id and new revision; otherwise
    // it returns the full stored revisions.
    if (options.writeAck == WriteAck::Reference)
        return commitSigned(request, JsonObject{{QStringLiteral("resourceReferences"), references}});
    return commitSigned(request, JsonObject{{kResources, committed}});
}

// A committed rotation that moves custody is evidence of its scope's authorization document. In an
// organization, one that moves an item's custody under the signer's own accepted recovery grant
// of that item is a recovery takeover: the report names the signer as the item's custodian and
// offers an owner to restore its ownership.
void ServerCore::recordRecoveryTakeovers(const Exchange& exchange, const QString& scope, const SignedRequest& request,
                                         const QString& certificate, const QStringList& ids)
{
    const JsonValue transfers = request.data.value(QStringLiteral("custodyTransfers"));
    if (!transfers.isObject() || transfers.toObject().isEmpty())
        return;
    // Added for personal scopes as well, which is why it comes before the organization check.
    state.journals[scope].items.emplace_back(QStringLiteral("custodyTransfers"),
                                             JsonObject{{QStringLiteral("proof"), request.token},
                                                        {QStringLiteral("certificate"), certificate},
                                                        {QStringLiteral("scopeId"), scope}});
    // Only an organization keeps an administration report of its custodians.
    if (exchange.organizationId.isEmpty())
        return;
    for (const auto& [id, grantId] : transfers.toObject()) {
        const auto grant = state.grants.find(grantId.textOr());
        // An entry that fails a condition is skipped, not refused, because the rotation is already
        // stored by now. With {A: g1}, A must have been re-keyed in this request and g1 must be a
        // grant on A; if g1 belongs to item B, nothing is recorded.
        if (!ids.contains(id) || grant == state.grants.end()
            || grant->second.value(QStringLiteral("resourceId")) != JsonValue(id)
            || grant->second.value(QStringLiteral("recipientId")) != JsonValue(exchange.identityId)
            || grant->second.value(QStringLiteral("state")) != JsonValue("accepted")
            || !listOf(grant->second.value(QStringLiteral("rights"))).contains(JsonValue("recovery")))
            continue;
        state.recoveryTakeovers[scope][id] = exchange.identityId;
        for (JsonValue& resource : state.administrationResources[scope]) {
            if (resource[kId] != JsonValue(id))
                continue;
            // The row is edited as a copy and then written back, so the assignment at the end is
            // what changes the report.
            JsonObject row = resource.toObject();
            row.insert(QStringLiteral("custodianId"), exchange.identityId);
            resource = row;
        }
        // Rises once per recorded takeover, even when the report has no row for the item: two
        // takeovers in one rotation raise it by 2.
        ++state.reportVersions[scope];
    }
}

// Rotation and fence race for the same entry in `state.rotations`, and whichever stores it first
// decides the outcome. The fence needs no earlier trace of the rotation: it normally finds none
// and leaves a fenced row that `rotateKeys` then runs into.
Answer ServerCore::fenceRotation(Exchange& exchange)
{
    SignedRequest request = checkSigned(exchange, {QStringLiteral("keys.rotation-fence")});
    if (std::optional<Answer> again = replayed(request))
        return *again;
    // The proof and certificate of the fenced rotation are read from the request body, beside the
    // signed data and not within it.
    const JsonObject body = requestObject(exchange);
    const JsonObject& data = request.data;
    const bool organization = !exchange.organizationId.isEmpty();
    const QString scope = namedScope(exchange, data, QStringLiteral("The fence names another scope"));
    if (!body.value(QStringLiteral("rotationProof")).isText() || !body.value(QStringLiteral("rotationCertificate")).isText())
        refuse(400, "invalid_request", QStringLiteral("A fence carries the statement it fences"));
    const JsonValue rotationId = data.value(QStringLiteral("rotationId"));
    const JsonArray resourceIds = listOf(data.value(QStringLiteral("resourceIds")));
    // Collects text ids only, so comparing its size with the list's catches two mistakes at once:
    // ["a", "a"] and ["a", 5] both give 1 against 2.
    QSet<QString> distinct;
    for (const JsonValue& id : resourceIds) {
        if (id.isText())
            distinct.insert(id.toText());
    }
    if (!rotationId.isText() || resourceIds.isEmpty() || resourceIds.size() > 200 || distinct.size() != resourceIds.size())
        refuse(400, "invalid_request", QStringLiteral("A fence names one rotation and 1 to 200 distinct items"));
    const auto known = state.rotations.find(rotationId.toText());
    // Any existing row ends the request, and its flag only selects the code. A second fence under
    // a new request is therefore refused too.
    if (known != state.rotations.end())
        refuse(409, known->second.fenced ? "rotation_already_fenced" : "rotation_already_applied",
               QStringLiteral("The rotation is settled"));
    const DeviceRow* device = accountOf(exchange.identityId).device(exchange.deviceId);
    // A fence in a personal scope is not journaled; its row in `state.rotations` is the only
    // record.
    if (organization)
        journalRotation(exchange, scope, request, device ? device->certificate : QString());
    // Written after journaling, so a fence whose statement is refused does not block the rotation.
    // The ids come out of the set in no particular order.
    state.rotations[rotationId.toText()] = RotationRow{scope, true, QStringList(distinct.cbegin(), distinct.cend())};
    return commitSigned(request, JsonObject{{QStringLiteral("fenced"), true}, {QStringLiteral("rotationId"), rotationId}});
}

// Cancels a share preparation that was never delivered. Only a preparation a committed rotation
// named can be cancelled, only at its own root, and never once its offer is a grant.
Answer ServerCore::cancelSharing(Exchange& exchange)
{
    SignedRequest request = checkSigned(exchange, {QStringLiteral("organization.sharing-cancel")});
    if (std::optional<Answer> again = replayed(request))
        return *again;
    const JsonObject& data = request.data;
    const bool organization = !exchange.organizationId.isEmpty();
    const QString scope = namedScope(exchange, data, QStringLiteral("The cancellation names another scope"));
    AccountRow& account = accountOf(exchange.identityId);
    // Placed before the lookup, so the code is dealt with before the answer can tell whether the
    // preparation exists.
    checkCode(account.codes, account.totpSecret, requestObject(exchange).value(QStringLiteral("code")));
    const QString shareId = data.value(QStringLiteral("shareId")).textOr();
    const auto found = state.sharePreparations.find(shareId);
    if (found == state.sharePreparations.end() || found->second.scopeId != scope)
        refuse(404, "sharing_preparation_not_found", QStringLiteral("No such share preparation"));
    if (data.value(QStringLiteral("rootId")) != JsonValue(found->second.rootId))
        refuse(403, "wrong_resource_scope", QStringLiteral("The preparation has another root"));
    // A delivered share is a grant stored under the share's own id, so one lookup tells whether it
    // is too late.
    if (state.grants.count(shareId))
        refuse(409, "sharing_already_completed", QStringLiteral("The share was delivered"));
    const DeviceRow* device = account.device(exchange.deviceId);
    if (organization)
        journalRotation(exchange, scope, request, device ? device->certificate : QString());
    // The row is marked and kept. Erasing it would let a later rotation naming the same share
    // create it afresh.
    found->second.cancelled = true;
    return commitSigned(request, JsonObject{{QStringLiteral("cancelled"), true}, {QStringLiteral("shareId"), shareId}});
}

// Arms a fault on the grant endpoint, so the next `times` matching POST requests get this status
// and code.
void RotationTools::refuseOffers(const QString& code, int times, int status)
{
    FaultMatch match;
    match.method = "POST";
    match.path = "/v1/grants";
    Faults(m_core).on(match).times(times).reply(
        status, JsonObject{{QStringLiteral("error"), code}, {QStringLiteral("message"), QStringLiteral("Refused for a test")}});
}

// Copies the values out under the core's mutex, so the result stays valid after the lock is gone.
// An unknown share gives no value.
std::optional<JsonObject> RotationTools::sharePreparation(const QString& shareId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.sharePreparations.find(shareId);
    if (found == m_core->state.sharePreparations.end())
        return std::nullopt;
    return JsonObject{{QStringLiteral("rootId"), found->second.rootId}, {QStringLiteral("cancelled"), found->second.cancelled}};
}

// `fence` chooses which of the two endpoints refuses; the other keeps answering normally.
void RotationTools::refuse(const QString& code, int times, int status, bool fence)
{
    FaultMatch match;
    match.method = "POST";
    match.path = fence ? "/v1/keys/rotation-fence" : "/v1/keys/rotate";
    Faults(m_core).on(match).times(times).reply(
        status, JsonObject{{QStringLiteral("error"), code}, {QStringLiteral("message"), QStringLiteral("Refused for a test")}});
}

// Three outcomes: no value for an id never settled, false for a committed rotation, true for a
// fenced one.
std::optional<bool> RotationTools::fenced(const QString& rotationId) const
{
    std::lock_guard lock(m_core->mutex);
    const auto found = m_core->state.rotations.find(rotationId);
    return found == m_core->state.rotations.end() ? std::nullopt : std::optional<bool>(found->second.fenced);
}

// Counts fenced rotations along with committed ones, since both are rows of the same map.
int RotationTools::count() const
{
    std::lock_guard lock(m_core->mutex);
    return static_cast<int>(m_core->state.rotations.size());
}

}  // namespace zrtest
