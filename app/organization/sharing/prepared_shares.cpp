// OrganizationSharing, prepared shares: the committed-offer test, deliverability, the team and
// exposure checks, and delivery. Interface thread only.

#include "app/organization/sharing/prepared_shares.h"

#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/authority/security_policy.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/rules/signing_device.h"
#include "app/organization/sharing/member_directory.h"
#include "app/organization/sharing/share_bindings.h"

#include <QSet>

namespace quorvane {

namespace {

// Carries one prepared share, kept in the rotation job of the workspace's trust document, from
// draft to accepted offer. finishPreparedShare drives it: it refreshes membership and journal,
// runs the checks, signs the offer, saves it, posts it, and after certain refusals signs again on
// a newer base. The offer is saved before it is posted, so a later run that finds one in the job
// goes straight to posting. The other functions are mostly tests repeated between waits;
// preparedShareAccepted may also rewrite the job, so its caller saves afterwards.
const QString kRotation = QStringLiteral("rotation");
const QString kShare = QStringLiteral("share");
const QString kOffer = QStringLiteral("offer");
const QString kSigned = QStringLiteral("signed");
const QString kOfferReceipts = QStringLiteral("offerReceipts");
const QString kId = QStringLiteral("id");
const QString kRights = QStringLiteral("rights");
const QString kRecipientId = QStringLiteral("recipientId");
const QString kResourceId = QStringLiteral("resourceId");
const QString kExpiresAt = QStringLiteral("expiresAt");
const QString kTeamId = QStringLiteral("teamId");
const QString kTeamRevision = QStringLiteral("teamRevision");
const QString kEpoch = QStringLiteral("epoch");
const QString kScopeId = QStringLiteral("scopeId");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kGrantOffer = QStringLiteral("grant.offer");

// Copying through text gives a value that shares nothing with the source, so edits to the copy
// cannot reach the job in the trust document.
JsonValue deepCopy(const JsonValue& value) { return strictJsonDecode(jsonEncode(value)); }

bool recoveryShare(const JsonObject& share)
{
    const JsonValue rights = share.value(kRights);
    return rights.isList() && rights.toList().contains(JsonValue("recovery"));
}

// The refusals of a posted offer that a re-signed offer on a newer base may overcome.
bool retriableRefusal(const QString& code)
{
    // Any other code leaves the posting loop at once as the caller's failure.
    return code == QLatin1String("expired_or_invalid_assertion") || code == QLatin1String("authority_revision_conflict")
        || code == QLatin1String("team_membership_changed");
}

// Membership, policy, teams and the journal as they stand now.
QCoro::Task<> refresh(OrganizationConnections& connections, OrganizationAccess* access)
{
    if (access->personal())
        co_await OrganizationTrust::loadAuthorization(connections, access);
    else
        co_await OrganizationVerification::loadMembers(connections, access);
}

// The data is taken by value: the scope is set from the workspace for the check alone, and the
// caller's share stays unchanged.
void requireApproval(OrganizationConnections& connections, const OrganizationAccess& access, JsonObject data)
{
    data.insert(kScopeId, access.organizationId);
    OrganizationSecurity::requireSensitiveApproval(connections, access, kGrantOffer, data);
}

// The grant offer data: share id, scope, authority base, protocol, the share's options, then the
// item, recipient, rights, key offer, epoch and history policy.
JsonObject offerData(const OrganizationAccess& access, const JsonObject& share, const QString& keyOffer)
{
    JsonObject data{{kId, share.value(kId)}, {kScopeId, access.organizationId}};
    // The base comes from the workspace at the time of the call, not from the share, so this must
    // run after the last refresh before signing.
    for (const auto& [key, value] : OrganizationAuthority::authorityBase(access))
        data.insert(key, value);
    data.insert(QStringLiteral("accessProtocol"), 2);
    // An option that is missing or null is left out of the statement, unlike parentGrantId below,
    // which is written as an explicit null.
    for (const char* option : {"approvalId", "expiresAt", "teamId", "teamRevision", "justification"}) {
        const JsonValue value = share.value(QString::fromLatin1(option));
        if (!value.isNull())
            data.insert(QString::fromLatin1(option), value);
    }
    data.insert(kResourceId, share.value(kResourceId));
    data.insert(kRecipientId, share.value(kRecipientId));
    data.insert(kRights, share.value(kRights));
    // Here the key holds the key offer text; in the rotation job the same key holds the signed
    // statement.
    data.insert(kOffer, keyOffer);
    data.insert(kEpoch, share.value(kEpoch));
    data.insert(QStringLiteral("parentGrantId"), JsonValue());
    data.insert(QStringLiteral("historyPolicy"), QStringLiteral("from-share"));
    return data;
}

}  // namespace

// The result points into the trust document, so writes through it change the job itself, and it
// must not be kept across a wait. No trust, no job and a null job all give nullptr; a job of
// another type throws.
JsonObject* OrganizationSharing::preparedShareJob(OrganizationAccess& access)
{
    if (!access.trust)
        return nullptr;
    JsonValue* job = access.trust->find(kRotation);
    if (!job || job->isNull())
        return nullptr;
    if (!job->isObject())
        throw TypeError(QStringLiteral("The rotation job is not a map"));
    return &job->toObject();
}

// Looks for the current offer in the journal first, then for an earlier one that was refused but
// committed after all. A job without a signed offer is not accepted, even if it lists receipts.
bool OrganizationSharing::preparedShareAccepted(const OrganizationAccess& access, JsonObject& job)
{
    const JsonValue offer = job.value(kOffer);
    if (!offer.isObject() || !offer[kSigned].isText())
        return false;
    if (OrganizationAuthority::authorityStatementAccepted(access, offer[kSigned].toText()))
        return true;
    QSet<QString> receipts;
    const JsonValue listed = job.value(kOfferReceipts);
    for (const JsonValue& receipt : listed.isList() ? listed.toList() : JsonArray()) {
        if (receipt.isText())
            receipts.insert(receipt.toText());
    }
    if (receipts.isEmpty())
        return false;
    const JsonValue accepted = AuthorityJournal::journalOf(access)[QStringLiteral("accepted")];
    // Receipts hold hashes, not tokens, so each accepted token is hashed for the comparison.
    for (const QString& token : accepted.isObject() ? accepted.toObject().keys() : QList<QString>()) {
        if (receipts.contains(authorityProofHash(access, token))) {
            // The job now names the statement that took effect instead of its later replacement.
            // This changes memory only; the caller has to save it.
            job.insert(kOffer, JsonObject{{kSigned, token}});
            return true;
        }
    }
    return false;
}

// Returns the reason why the share can no longer be delivered, or nullopt. Personal workspaces
// pass untested; finishPreparedShare checks their expiry itself before the first signing.
std::optional<QString> OrganizationSharing::preparedShareUndeliverable(OrganizationConnections& connections,
                                                                       const OrganizationAccess& access,
                                                                       const JsonObject& share)
{
    if (access.personal())
        return std::nullopt;
    const JsonValue expiresAt = share.value(kExpiresAt);
    const qint64 now = connections.store().security().serverNow(access.origin).toSecsSinceEpoch();
    // The end second already counts as expired: with expiresAt 1000, a server time of 999 passes
    // and 1000 is refused. An expiry that is not an integer is not tested here.
    if (expiresAt.isInteger() && now >= expiresAt.toInteger())
        return QStringLiteral("invalid_grant_expiry");
    const JsonValue recipient = share.value(kRecipientId);
    if (!recipient.isText() || !OrganizationSecurity::activeOrganizationMember(access, recipient.toText()))
        return QStringLiteral("recipient_not_member");
    // A recovery share without an approvalId passes here and meets requireApproval later in
    // finishPreparedShare. Only a StateError becomes a reason; other exceptions go through.
    if (share.value(QStringLiteral("approvalId")).isText() && recoveryShare(share)) {
        try {
            requireApproval(connections, access, share);
        } catch (const StateError&) {
            return QStringLiteral("invalid_owner_approval");
        }
    }
    return std::nullopt;
}

// Tells two failures apart. If the share names revision 4 and the team is at 5 with the recipient
// still listed, the result is kTeamChanged. If the recipient is not listed, or the team is missing
// or deleted, it is kTeamLeft whatever the revision. A share without a team passes.
void OrganizationSharing::requireCurrentPreparedTeam(const OrganizationAccess& access, const JsonObject& share)
{
    const JsonValue teamId = share.value(kTeamId);
    if (teamId.isNull())
        return;
    const JsonValue team = teamId.isText() ? AuthorityJournal::journalOf(access)[QStringLiteral("teams")][teamId.toText()]
                                           : JsonValue();
    if (team.isObject() && team[QStringLiteral("deleted")] != JsonValue(true)) {
        const JsonValue members = team[QStringLiteral("memberIds")];
        if (members.isList() && members.toList().contains(share.value(kRecipientId))) {
            if (share.value(kTeamRevision) == team[QStringLiteral("revision")])
                return;
            throw StateError(QString::fromLatin1(kTeamChanged));
        }
    }
    throw StateError(QString::fromLatin1(kTeamLeft));
}

// Tests every completed item of the job and throws on the first that needs rotation. The
// RemoteFailure is raised locally, without a request, and finishPreparedShare calls this outside
// its try block, so it is not taken for a refusal of the post.
void OrganizationSharing::requireUnexposedPreparedShareKeys(OrganizationConnections& connections,
                                                            const OrganizationAccess& access, const JsonObject& job)
{
    const JsonValue completed = job.value(QStringLiteral("completed"));
    if (!completed.isObject())
        return;
    for (const auto& [id, entry] : completed.toObject()) {
        if (!entry.isObject())
            continue;
        JsonObject item = entry.toObject();
        // Removed from a copy, so the answer does not rest on the flag already recorded while the
        // job keeps it.
        item.remove(QStringLiteral("rotationRequired"));
        if (OrganizationSecurity::requiresSecurityRotation(connections, access, item))
            throw RemoteFailure(409, QStringLiteral("rotation_keys_exposed"));
    }
}

// Returns when the journal holds the offer or the server's reply echoes it; every other end is an
// exception. `resources` supplies the item epochs, and `code` is needed only for a recovery share.
// The job is left in place on success, and after a failure its saved offer lets a later call
// resume.
QCoro::Task<> OrganizationSharing::finishPreparedShare(OrganizationConnections& connections, OrganizationAccess* access,
                                                       JsonObject resources, std::optional<QString> code)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    // Both generations are taken at entry, before the first wait, and compared after waits before
    // the workspace is used again.
    const auto guard = [&] { guardWorkspace(connections, access, lockGeneration, generation); };
    // The job is looked up again after every wait: a reload may replace the trust document.
    const auto job = [access]() -> JsonObject& {
        JsonObject* current = preparedShareJob(*access);
        if (!current || !current->value(kShare).isObject())
            throw StateError(QStringLiteral("The prepared share is no longer in the rotation job"));
        return *current;
    };
    const auto save = [&]() -> QCoro::Task<> { return OrganizationTrust::saveTrust(connections, access); };

    JsonObject copy = deepCopy(job().value(kShare)).toObject();
    // An instruction for the recipient check, not part of the share: it is read once and then
    // dropped from the copy.
    const bool ownerCheck = copy.value(QStringLiteral("_requireOwnerVerification")) == JsonValue(true);
    copy.remove(QStringLiteral("_requireOwnerVerification"));
    const QString shareId = copy.value(kId).textOr();
    const QString recipient = copy.value(kRecipientId).textOr();
    const bool recovery = recoveryShare(copy);
    const bool organization = !access->personal();
    const auto recipientCheck = [&] { OrganizationVerification::requireVerifiedRecipient(*access, recipient, ownerCheck); };
    const auto exposureCheck = [&] { requireUnexposedPreparedShareKeys(connections, *access, job()); };

    co_await refresh(connections, access);
    guard();
    // Acceptance comes before deliverability: an offer already committed must not be reported as
    // expired because its time has since passed.
    if (preparedShareAccepted(*access, job())) {
        // Saves the offer that preparedShareAccepted may have swapped in. No guard follows because
        // nothing reads the workspace afterwards.
        co_await save();
        co_return;
    }
    if (const std::optional<QString> reason = preparedShareUndeliverable(connections, *access, copy))
        throw PreparedShareUndeliverable(*reason);
    exposureCheck();
    recipientCheck();
    // Replaces any epoch the share was prepared with. It has to happen before the approval check
    // and the signing, which both read the copy.
    copy.insert(kEpoch, resources.value(copy.value(kResourceId).textOr())[kEpoch]);
    if (recovery)
        requireApproval(connections, *access, copy);
    const JsonObject device = co_await OrganizationSecurity::signingDevice(connections, access);
    guard();

    // An offer saved by an earlier run is kept and posted again, since it may already have reached
    // the server.
    if (!job().value(kOffer).isObject()) {
        // A personal share has no server-side deliverability check before it is signed: an access
        // end already passed is refused here rather than signed and posted.
        const JsonValue expiresAt = copy.value(kExpiresAt);
        if (!organization && expiresAt.isInteger()
            && connections.store().security().serverNow(access->origin).toSecsSinceEpoch() >= expiresAt.toInteger())
            throw StateError(QString::fromLatin1(kShareExpired));
        requireCurrentPreparedTeam(*access, copy);
        // The device lookup was a wait, so membership and journal are loaded once more and the
        // checks repeated on them before signing.
        co_await refresh(connections, access);
        guard();
        if (organization) {
            exposureCheck();
            recipientCheck();
        }
        if (recovery)
            requireApproval(connections, *access, copy);
        // Outside the organization branch, so it covers personal shares too before any key is
        // offered.
        exposureCheck();
        OrganizationSecurity::requireAccessProtocol(*access);
        const QString keyText = co_await keyOffer(connections, access, copy, resources, false);
        guard();
        // Built after the key offer wait, so it takes the authority base held just before signing.
        const JsonObject data = offerData(*access, copy, keyText);
        JsonObject signedOffer = co_await OrganizationSecurity::signWithDevice(connections, access, device, kGrantOffer, data);
        guard();
        // The job is looked up only after the wait and the guard; a reference taken earlier could
        // point into a replaced trust document.
        job().insert(kOffer, std::move(signedOffer));
        // Must come before the post. If the run stops after the server took the offer, the next
        // one finds the same token here and can recognise it in the journal.
        co_await save();
        guard();
    }

    // Posts at most three times: the first two refusals may lead to a new signature, the third is
    // thrown.
    for (int attempt = 1;; ++attempt) {
        co_await refresh(connections, access);
        guard();
        if (preparedShareAccepted(*access, job())) {
            co_await save();
            co_return;
        }
        exposureCheck();
        recipientCheck();
        requireCurrentPreparedTeam(*access, copy);
        const JsonObject offer = job().value(kOffer).toObject();
        const QString token = offer.value(kSigned).textOr();
        // Read back from the token, so the approval and base checks judge what is really posted;
        // an offer from an earlier run may differ from the copy.
        const JsonObject signedData = OrganizationSharing::payload(*access, token).value(QStringLiteral("data")).toObject();
        JsonObject body = offer;
        if (recovery) {
            requireApproval(connections, *access, signedData);
            if (!code)
                throw StateError(QString::fromLatin1(kRecoveryCodeRequired));
            // The code goes into the request body only. The offer in the job, which is saved,
            // stays without it.
            body.insert(QStringLiteral("code"), *code);
        }

        // Kept outside the handler because co_await is not allowed inside a catch block, and the
        // recovery below has to wait.
        std::optional<RemoteFailure> refusal;
        std::optional<JsonObject> reply;
        try {
            OrganizationRequestOptions options;
            options.method = QStringLiteral("POST");
            options.body = std::move(body);
            reply = co_await connections.request(access, QStringLiteral("/v1/grants"), std::move(options));
        } catch (const RemoteFailure& failure) {
            if (!retriableRefusal(failure.code()))
                throw;
            refusal = failure;
        }
        guard();
        if (reply) {
            // Comparing the proof as well as the id makes sure the server answered for this very
            // statement and not for another offer of the same share.
            if (reply->value(kId) != JsonValue(shareId) || reply->value(QStringLiteral("proof")) != JsonValue(token))
                throw StateError(QString::fromLatin1(kOfferMismatch));
            co_return;
        }

        // A refusal does not prove that nothing committed, so the journal is read again before
        // deciding whether to sign anew.
        co_await refresh(connections, access);
        guard();
        if (preparedShareAccepted(*access, job())) {
            co_await save();
            co_return;
        }
        exposureCheck();
        const JsonObject base = OrganizationAuthority::authorityBase(*access);
        // If the offer was signed at revision 7 and the journal is still at 7, the base is the
        // same; at 8 it has moved on. A missing revision counts as -1 on either side.
        const bool sameBase =
            signedData.value(kAuthorityRevision).integerOr(-1) >= base.value(kAuthorityRevision).integerOr(-1);
        // On the same base the refused statement may still commit: signing another would offer
        // the share twice, unless the server said the statement itself is no longer valid.
        if (sameBase && refusal->code() != QLatin1String("expired_or_invalid_assertion"))
            throw StateError(QString::fromLatin1(kOfferUnresolved));
        // The new statement keeps the signed team revision, so a team that changed has to stop
        // here instead of being signed again.
        requireCurrentPreparedTeam(*access, copy);
        if (attempt == 3)
            throw *refusal;

        // Starting from the signed data keeps the key offer, epoch, expiry and approval as they
        // were; only the authority base is replaced below.
        JsonObject data = deepCopy(signedData).toObject();
        if (organization) {
            // Gives the new statement the latest base and repeats the checks against it.
            co_await refresh(connections, access);
            guard();
            exposureCheck();
            recipientCheck();
            if (recovery)
                requireApproval(connections, *access, data);
        }
        exposureCheck();
        for (const auto& [key, value] : OrganizationAuthority::authorityBase(*access))
            data.insert(key, value);
        JsonArray receipts;
        // Two expired refusals at revision 7 leave two hashes, so preparedShareAccepted can still
        // recognise either token. If the base then moves to 8, the list starts empty again and the
        // earlier hashes are dropped.
        if (sameBase) {
            const JsonValue earlier = job().value(kOfferReceipts);
            if (earlier.isList())
                receipts = earlier.toList();
            receipts.append(authorityProofHash(*access, token));
        }
        job().insert(kOfferReceipts, receipts);
        JsonObject resigned = co_await OrganizationSecurity::signWithDevice(connections, access, device, kGrantOffer, data);
        guard();
        job().insert(kOffer, std::move(resigned));
        // One save writes the receipts and the new offer together, before the next round posts it.
        co_await save();
        guard();
    }
}

}  // namespace quorvane
