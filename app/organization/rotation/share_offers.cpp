// OrganizationSharing, share offers, answers, revocation and the user's cancellation of a share
// preparation. Interface thread only.

#include "app/organization/rotation/share_offers.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/authority/security_policy.h"
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rotation/rotation_commit.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/rotation_planning.h"
#include "app/organization/rotation/rotation_run.h"
#include "app/organization/rules/author_rights.h"
#include "app/organization/rules/authority_pinning.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/epoch_rotation_rules.h"
#include "app/organization/rules/grant_queries.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/sharing/grants.h"
#include "app/organization/sharing/member_directory.h"
#include "app/organization/sharing/prepared_shares.h"
#include "app/organization/sharing/share_bindings.h"
#include "app/organization/sharing/share_mutation.h"

#include <algorithm>

namespace quorvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kShare = QStringLiteral("share");
const QString kOffer = QStringLiteral("offer");
const QString kSigned = QStringLiteral("signed");
const QString kResourceId = QStringLiteral("resourceId");
const QString kRecipientId = QStringLiteral("recipientId");
const QString kSenderId = QStringLiteral("senderId");
const QString kRights = QStringLiteral("rights");
const QString kTeamId = QStringLiteral("teamId");
const QString kTeamRevision = QStringLiteral("teamRevision");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kRequireOwnerVerification = QStringLiteral("_requireOwnerVerification");
const QString kCancelledShare = QStringLiteral("cancelledShare");

[[noreturn]] void fail(const char* sentence) { throw StateError(QString::fromUtf8(sentence)); }

// A missing option becomes null, which is also what reading an absent member gives. The comparison
// with a prepared share in offerShare relies on this.
JsonValue optionalText(const std::optional<QString>& value) { return value ? JsonValue(*value) : JsonValue(); }
JsonValue optionalInteger(const std::optional<qint64>& value) { return value ? JsonValue(*value) : JsonValue(); }

JsonArray sortedRights(const QSet<QString>& rights)
{
    // A set has no fixed order, but the rights are signed and later compared as encoded text.
    // {"share", "read"} always becomes ["read", "share"], whatever order the set yields.
    QStringList sorted(rights.cbegin(), rights.cend());
    // By character code, as every binding of a share lists them.
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a.compare(b) < 0; });
    JsonArray list;
    for (const QString& right : std::as_const(sorted))
        list.append(right);
    return list;
}

// The verified grant offers show this share id as delivered.
bool offerDelivered(const OrganizationAccess& access, const QString& shareId)
{
    // Either source is enough: the verified offers, or a grant in the loaded list that carries the
    // share's id.
    if (access.grantOffers.value(shareId)[QStringLiteral("op")] == JsonValue("grant.offer"))
        return true;
    return std::any_of(access.grants.cbegin(), access.grants.cend(),
                       [&](const JsonValue& grant) { return grant[kId] == JsonValue(shareId); });
}

// The reason recorded when the run abandoned this share and set its job aside, if it did.
std::optional<QString> abandonmentReason(const OrganizationAccess& access, const QString& shareId)
{
    // A run that gives a share up moves its job among the interrupted ones, so the reason has to
    // be looked for there once the active job is gone. No result means that no recorded job
    // abandoned this share.
    const JsonValue interrupted = OrganizationTrust::trustValue(access, OrganizationRotation::kInterruptedRotations);
    if (!interrupted.isObject())
        return std::nullopt;
    for (const auto& [id, job] : interrupted.toObject()) {
        const JsonValue abandoned = job[QStringLiteral("abandonedShare")];
        if (abandoned[kShare][kId] == JsonValue(shareId))
            return abandoned[QStringLiteral("reason")].textOr();
    }
    return std::nullopt;
}

// A grant the server still lists as live: it has not recorded a revocation of it.
bool servedAsLive(const JsonObject& grant) { return !grant.value(QStringLiteral("revocationProof")).isText(); }

}  // namespace

// Shares an item by preparing a rotation that carries the share, running it, and then reading from
// the stored state how it ended. A second call with the same item, recipient and rights resumes
// the prepared share instead of starting another. All checks come before the job is created or
// changed, so a refused call leaves no new job behind.
QCoro::Task<> OrganizationSharing::offerShare(OrganizationConnections& connections, OrganizationAccess* access,
                                              QString itemId, QString recipientId, QSet<QString> rights,
                                              ShareOptions options)
{
    if (access->securityProcessing)
        fail("Wait for organization security processing to finish");
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    // Run after each wait with the values taken at the start. If the workspace was locked or
    // reloaded meanwhile, the call stops here and does not go on with state from another session.
    const auto guard = [&] { guardWorkspace(connections, access, lockGeneration, generation); };

    // The loads come in the order the checks need them: the item and its grants from the vault,
    // then the member directory for the recipient check, then the trust document that holds the
    // rotation job.
    co_await OrganizationVault::loadVault(connections, access);
    guard();
    if (!access->personal()) {
        co_await OrganizationVerification::loadMembers(connections, access);
        guard();
    }
    OrganizationSecurity::requireAccessProtocol(*access);
    if (access->authorizationIncomplete())
        fail("Resolve invalid revocation evidence before sharing.");
    co_await OrganizationTrust::loadTrust(connections, access);
    guard();

    // Returns a copy, so the settings read here stay usable after later waits in which the job may
    // change or go away.
    const auto jobShare = [access]() -> std::optional<JsonObject> {
        const JsonObject* job = OrganizationRotation::rotationJob(*access);
        if (job && job->value(kShare).isObject())
            return job->value(kShare).toObject();
        return std::nullopt;
    };
    const bool hadJob = OrganizationRotation::rotationJob(*access) != nullptr;
    const std::optional<JsonObject> prepared = jobShare();
    // The stricter demand sticks to the share: a resume that leaves the option out still has to
    // meet it when the prepared share asks for it.
    const bool ownerVerification = options.requireOwnerVerification
        || (prepared && prepared->value(kRequireOwnerVerification) == JsonValue(true));
    // Comes before the pinning, so a recipient who fails verification is not pinned.
    OrganizationVerification::requireVerifiedRecipient(*access, recipientId, ownerVerification);
    co_await OrganizationTrust::pinIdentity(connections, access, recipientId);
    guard();

    if (!access->resources.contains(itemId))
        fail("The item is no longer available");
    const QString me = identityId(connections, *access);
    if (recipientId == me)
        fail("Choose another identity");
    // The share re-seals the item under new keys, which is a step for the identity that now holds
    // custody. A right to share is not enough without it.
    if (OrganizationSecurity::currentCustodian(*access, itemId) != me)
        fail("Ask the original key custodian to share this item. New recipients require fresh keys for the item and "
             "its inheriting contents.");
    const JsonArray rightsList = sortedRights(rights);
    const bool recovery = rights.contains(QStringLiteral("recovery"));
    // Recovery may be combined with "read" only and needs an active owner: {"recovery", "read"}
    // passes, {"recovery", "share"} is refused. This branch does not look at the author's own
    // rights on the item.
    if (recovery) {
        QSet<QString> others = rights;
        others.remove(QStringLiteral("recovery"));
        others.remove(QStringLiteral("read"));
        if (!others.isEmpty() || !access->activeOwners.contains(me))
            fail("An organization owner with current key custody must provision recovery access");
    } else {
        // The author must hold "share" and also each right being given. Someone with {"read",
        // "share"} can pass on "read" but not a right outside that set.
        const RightsSet held = OrganizationTrust::authorRights(connections, *access, me, itemId);
        if (!held.contains(QStringLiteral("share")) || !held.contains(rights))
            fail("You cannot grant these permissions");
    }
    if (recovery) {
        const JsonValue offer = OrganizationRotation::rotationJob(*access)
            ? OrganizationRotation::rotationJob(*access)->value(kOffer)
            : JsonValue();
        // A resumed recovery share whose offer the authority has already accepted needs no new
        // approval, because only its delivery is left to finish. Asking again could block it after
        // the approval has run out or been used.
        const bool committed = prepared && offer[kSigned].isText()
            && OrganizationAuthority::authorityStatementAccepted(*access, offer[kSigned].toText());
        if (!committed)
            OrganizationSecurity::requireSensitiveApproval(
                connections, *access, QStringLiteral("grant.offer"),
                JsonObject{{QStringLiteral("scopeId"), access->organizationId},
                           {kResourceId, itemId},
                           {kRecipientId, recipientId},
                           {kRights, rightsList},
                           {QStringLiteral("approvalId"), optionalText(options.approvalId)},
                           {QStringLiteral("expiresAt"), optionalInteger(options.expiresAt)},
                           {kTeamId, optionalText(options.teamId)},
                           {kTeamRevision, optionalInteger(options.teamRevision)}});
    }
    // A resumed share keeps its id, since its delivery, cancellation and abandonment are all
    // looked up by that id at the end.
    const QString shareId = prepared ? prepared->value(kId).textOr() : newId();

    if (!hadJob) {
        // A personal share is checked by nobody before it is signed: an end already passed would
        // be prepared, re-keyed and offered for nothing.
        if (access->personal() && options.expiresAt
            && connections.store().security().serverNow(access->origin).toSecsSinceEpoch() >= *options.expiresAt)
            throw StateError(QString::fromLatin1(kShareExpired));
        // The optional settings are added only when given. A later resume compares an absent
        // member with an option not given, and both must read as null.
        JsonObject share{{kId, shareId},
                         {QStringLiteral("scopeId"), access->organizationId},
                         {kResourceId, itemId},
                         {kSenderId, me},
                         {kRecipientId, recipientId},
                         {kRights, rightsList}};
        if (options.approvalId)
            share.insert(QStringLiteral("approvalId"), *options.approvalId);
        if (options.expiresAt)
            share.insert(QStringLiteral("expiresAt"), *options.expiresAt);
        if (options.teamId)
            share.insert(kTeamId, *options.teamId);
        if (options.teamRevision)
            share.insert(kTeamRevision, *options.teamRevision);
        if (options.justification)
            share.insert(QStringLiteral("justification"), *options.justification);
        if (ownerVerification)
            share.insert(kRequireOwnerVerification, true);
        // Only stores the plan that carries the share; the new keys and the offer are made when
        // the run below is started.
        co_await OrganizationRotation::prepareRotation(connections, access, itemId, share);
        guard();
    } else {
        // An existing job can be continued only when it carries this very share. A plain rotation,
        // another item, another recipient or other rights are refused. The rights are compared as
        // encoded text, which works because both lists were sorted the same way.
        if (!prepared || prepared->value(kResourceId) != JsonValue(itemId)
            || prepared->value(kRecipientId) != JsonValue(recipientId)
            || jsonEncode(prepared->value(kRights)) != jsonEncode(rightsList))
            fail("Finish the pending key rotation or share before starting another.");
        const auto differs = [&](const char* key, const JsonValue& given) {
            return prepared->value(QString::fromLatin1(key)) != given;
        };
        // A share is bound to its settings, so a resume may not change them silently. The owner
        // verification demand is not compared here, because it may be raised further down.
        const bool otherSettings = differs("expiresAt", optionalInteger(options.expiresAt))
            || differs("teamId", optionalText(options.teamId)) || differs("justification", optionalText(options.justification))
            || differs("approvalId", optionalText(options.approvalId));
        const bool newTeamRevision = differs("teamRevision", optionalInteger(options.teamRevision));
        // A changed team revision is the one difference that can be accepted, and only with the
        // team named and the change confirmed. A share prepared for revision 4 and resumed with 5
        // stops here without that confirmation; a changed team id stops here in any case.
        if (otherSettings || (newTeamRevision && !(options.confirmUpdatedTeam && options.teamId)))
            fail("This prepared share has different expiry, team, justification, or approval settings. Resume it "
                 "with its original settings. A changed team revision requires explicit confirmation of the current "
                 "team.");
        if (newTeamRevision) {
            // The check runs on a copy, so a team that no longer fits leaves the job unchanged.
            JsonObject updated = *prepared;
            updated.insert(kTeamRevision, optionalInteger(options.teamRevision));
            requireCurrentPreparedTeam(*access, updated);
            // An offer signed for the old team revision may already have reached the server. Its
            // fate must be known before the share is changed, or two offers with different
            // bindings could stand for one share.
            const JsonValue offer = OrganizationRotation::rotationJob(*access)->value(kOffer);
            if (offer.isObject()) {
                // The offer is wrapped in the form of a pending batch with the item as its one
                // write, so it can be fenced by the same code as a refused batch.
                JsonObject pending{{QStringLiteral("signed"), offer},
                                   {QStringLiteral("writes"), JsonArray{JsonObject{{kId, itemId}}}}};
                co_await OrganizationRotation::fencePendingRotation(connections, access, std::move(pending));
                guard();
                const QString token = offer[kSigned].textOr();
                // Once accepted, the offer stands with its old binding. Changing the share now
                // would make the job disagree with what was committed.
                if (OrganizationAuthority::authorityStatementAccepted(*access, token))
                    fail("The earlier share already committed with its original settings. Finish that delivery before "
                         "changing its team binding.");
                const qint64 signedRevision =
                    OrganizationSharing::payload(*access, token).value(QStringLiteral("data"))[kAuthorityRevision].integerOr(-1);
                // The old offer is given up only when the authority has moved past the revision it
                // was signed for. Signed at 12 with the authority still at 12, it counts as
                // unresolved and the call stops; with the authority at 13 it can be replaced. An
                // unreadable offer revision counts as -1.
                if (signedRevision >= OrganizationAuthority::authorityBase(*access).value(kAuthorityRevision).integerOr(-1))
                    fail("The earlier delivery is still unresolved; its encrypted offer is preserved.");
                // Fetched again because fencing waited and may have changed the job.
                JsonObject& job = *OrganizationRotation::rotationJob(*access);
                JsonArray retained = job.value(QStringLiteral("retainedOffers")).isList()
                    ? job.value(QStringLiteral("retainedOffers")).toList()
                    : JsonArray();
                // The superseded offer is moved to the retained list and not dropped, so its
                // encrypted content stays in the job. The save below writes this move and the new
                // team revision together.
                retained.append(offer);
                job.insert(QStringLiteral("retainedOffers"), retained);
                job.remove(kOffer);
            }
            JsonObject& job = *OrganizationRotation::rotationJob(*access);
            job.find(kShare)->toObject().insert(kTeamRevision, optionalInteger(options.teamRevision));
            co_await OrganizationTrust::saveTrust(connections, access);
            guard();
        }
        // The demand for owner verification can be raised on a resume but is not lowered here, and
        // it is saved before the run so that an interrupted run still finds it.
        if (ownerVerification && prepared->value(kRequireOwnerVerification) != JsonValue(true)) {
            OrganizationRotation::rotationJob(*access)->find(kShare)->toObject().insert(kRequireOwnerVerification, true);
            co_await OrganizationTrust::saveTrust(connections, access);
            guard();
        }
    }

    // New and resumed shares meet here. The code is handed on because finishing or abandoning a
    // prepared share can need it.
    co_await OrganizationRotation::rotateSharedKeys(connections, access, options.code);
    guard();

    const JsonObject* job = OrganizationRotation::rotationJob(*access);
    // A cancelled share is noted in the job while the job is there; when the run has finished and
    // removed it, the last rotation status holds the note instead.
    JsonValue cancelled = job ? job->value(kCancelledShare) : JsonValue();
    if (!job || !cancelled.isObject())
        cancelled = OrganizationTrust::trustValue(*access, OrganizationRotation::kLastRotationStatus)[kCancelledShare];
    // The id is compared because the status may still name an earlier share that was cancelled.
    // The two messages differ in what is left to do: with the job gone the user can share again at
    // once, otherwise the rotation has to be finished first.
    if (cancelled.isObject() && cancelled[kId] == JsonValue(shareId)) {
        if (!job)
            fail("A group above this item needed a key repair first, so the prepared share was cancelled and the "
                 "repair completed. Share the item again.");
        fail("A group above this item needed a key repair first, so the prepared share was cancelled. Finish the key "
             "rotation on this device, then share the item again.");
    }
    // A job that is still there means that items are left over, so the call does not report
    // success even if the offer itself may be out.
    if (job)
        fail("Sharing is not finished. Repair the reported items, then resume key rotation on this device.");
    // The job is gone also when the run gave the share up: only a delivered offer is a success.
    if (offerDelivered(*access, shareId))
        co_return;
    if (const std::optional<QString> reason = abandonmentReason(*access, shareId))
        throw StateError(QStringLiteral("The prepared share could not be delivered (") + *reason
                         + QStringLiteral(") and was cancelled; the affected items were repaired. Share the item "
                                          "again."));
    // Reached when the job is gone but there is neither a delivered offer nor a recorded reason.
    // The unclear outcome is reported as unfinished, not as a success.
    fail("Sharing is not finished. Repair the reported items, then resume key rotation on this device.");
}

// Accepts or rejects an invitation. Accepting first settles whether the sender can be trusted, has
// the offer opened by the security component and sends back an envelope. Rejecting skips the
// pinning and the key work, but the grant is verified in both cases.
QCoro::Task<> OrganizationSharing::respondShare(OrganizationConnections& connections, OrganizationAccess* access,
                                                JsonObject grant, bool accept)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    const auto guard = [&] { guardWorkspace(connections, access, lockGeneration, generation); };
    const QString grantId = grant.value(kId).textOr();
    const QString sender = grant.value(kSenderId).textOr();

    if (accept) {
        co_await OrganizationTrust::loadTrust(connections, access);
        guard();
        // A personal workspace with no authority yet takes the sender as its authority only when
        // the workspace id names that sender: "personal-a" is accepted from sender "a" and not
        // from "b". This happens before the shared authorization is loaded.
        if (access->personal() && OrganizationTrust::trustValue(*access, QStringLiteral("authority")).isNull()
            && access->organizationId == QStringLiteral("personal-") + sender) {
            co_await OrganizationTrust::trustAuthority(connections, access, sender);
            guard();
        }
        const JsonValue roots = OrganizationTrust::trustValue(*access, QStringLiteral("roots"));
        // Read before the authorization is loaded, so that only a sender pinned earlier counts. A
        // sender who was not pinned must turn out to be an active owner in the loaded state, or
        // the user has to verify them first.
        const bool pinnedBefore = roots.isObject() && roots.toObject().contains(sender);
        if (!co_await loadSharedAuthorization(connections, access))
            fail("This share is no longer available.");
        guard();
        if (!pinnedBefore && !access->activeOwners.contains(sender))
            fail("Verify and pin the sender Identity ID first.");
        co_await OrganizationTrust::pinIdentity(connections, access, sender);
        guard();
        // Checked only after the authorization is loaded, as the revocations known before that
        // could be out of date.
        if (OrganizationTrust::grantRevoked(*access, grantId))
            fail("This sharing grant was revoked.");
    }
    co_await verifyGrant(connections, access, grant);
    guard();
    const QString me = identityId(connections, *access);
    // The grant is handed in by the caller and may be old or meant for someone else, so the
    // recipient and the state are tested even after it has been verified.
    if (grant.value(kRecipientId) != JsonValue(me) || grant.value(QStringLiteral("state")) != JsonValue("pending"))
        fail("This invitation is no longer pending");

    if (!accept) {
        JsonObject data{{kId, grantId}};
        const QString path = QStringLiteral("/v1/grants/reject");
        const QString operation = QStringLiteral("grant.reject");
        co_await shareMutation(connections, access, path, operation, std::move(data));
        guard();
        // A rejection changes no keys or items, so the grants are loaded again and not the whole
        // vault.
        co_await loadGrants(connections, access);
        co_return;
    }
    // In an organization the accepting user must pass the member verification too, against a
    // directory loaded just now.
    if (!access->personal()) {
        co_await OrganizationVerification::loadMembers(connections, access);
        guard();
        OrganizationVerification::requireVerifiedRecipient(*access, me);
    }
    // The binding is built from the verified grant and goes in next to the encrypted offer, so the
    // offer is opened for this grant's own terms.
    JsonObject request{{QStringLiteral("op"), QStringLiteral("share_accept")},
                       {QStringLiteral("binding"), shareBinding(*access, grant)},
                       {QStringLiteral("offer"), decoded(grant.value(kOffer).textOr())}};
    const JsonObject answer = co_await connections.store().security().call(std::move(request));
    guard();
    // The grant's epoch goes along with the envelope, which ties the answer to the key generation
    // that was offered.
    JsonObject data{{kId, grantId}, {QStringLiteral("epoch"), grant.value(QStringLiteral("epoch"))},
                    {QStringLiteral("envelope"), encoded(answer)}};
    const QString path = QStringLiteral("/v1/grants/accept");
    const QString operation = QStringLiteral("grant.accept");
    co_await shareMutation(connections, access, path, operation, std::move(data));
    guard();
    // The grant can bring new items and keys, so accepting ends with a full vault load.
    co_await OrganizationVault::loadVault(connections, access);
}

// Withdraws a grant and then replaces the item's keys, since the former recipient may still hold
// the old ones. For the key custodian the rotation is prepared first, then the revocation is
// posted, then the rotation runs. Anyone else can only revoke and leaves a warning that the
// custodian has to rotate.
QCoro::Task<> OrganizationSharing::revokeShare(OrganizationConnections& connections, OrganizationAccess* access,
                                               QString grantId, std::optional<QString> code)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    const auto guard = [&] { guardWorkspace(connections, access, lockGeneration, generation); };
    co_await OrganizationTrust::loadTrust(connections, access);
    guard();
    co_await OrganizationTrust::loadAuthorization(connections, access);
    guard();

    std::optional<JsonObject> grant;
    // Exactly one match is required. None means that the loaded list is out of date, and two would
    // leave it open which grant is meant.
    int found = 0;
    for (const JsonValue& entry : std::as_const(access->grants)) {
        if (entry[kId] == JsonValue(grantId)) {
            ++found;
            grant = entry.toObject();
        }
    }
    if (found != 1)
        fail("This grant is not in the workspace's grant list. Refresh the vault and try again.");
    const QString itemId = grant->value(kResourceId).textOr();
    const QString me = identityId(connections, *access);
    const bool custodian = OrganizationSecurity::currentCustodian(*access, itemId) == me;
    const JsonObject* existing = OrganizationRotation::rotationJob(*access);
    // A job that was there before this revocation may not cover the revoked item.
    const bool otherJob = existing && !existing->contains(kShare);
    // Kept to tell afterwards whether this item's keys were replaced. A missing epoch counts as 1
    // here and in the later comparison, so it cannot look like a rotation.
    const qint64 epochBefore = access->resources.value(itemId)[QStringLiteral("epoch")].integerOr(1);
    if (custodian) {
        // Prepared before the revocation is sent: if the plan cannot be made, the call fails while
        // access is still unchanged, and if the call is cut off later, the rotation job is already
        // there.
        co_await OrganizationRotation::prepareRotation(connections, access, itemId);
        guard();
    } else if (existing && existing->contains(kShare)) {
        // Stops before anything is posted, so a share that is half prepared does not meet a change
        // of access.
        fail("Finish the prepared share before changing access or starting another rotation.");
    }

    // Three cases follow. Without a stored revocation one is signed. With a stored one that the
    // server has recorded, nothing is sent and only the key rotation remains. With a stored one
    // while the server still lists the grant as live, the stored statement is sent again.
    const JsonValue stored = OrganizationTrust::trustValue(*access, QStringLiteral("revoked"))[grantId];
    bool signAfresh = !stored.isObject();
    if (!signAfresh && servedAsLive(*grant)) {
        // Signed earlier but the server never recorded it: the post failed. The same statement is
        // sent again while it lives; a lapsed or refused one is replaced by a fresh signature.
        const QString token = stored[QStringLiteral("proof")].textOr();
        // The stored statement has a limited life; once that has passed it is not sent, and a new
        // one is signed below.
        signAfresh = signedActionLifetimeLapsed(connections, *access, payload(*access, token));
        if (!signAfresh) {
            JsonObject body{{kSigned, token}};
            if (code)
                body.insert(QStringLiteral("code"), *code);
            OrganizationRequestOptions post;
            post.method = QStringLiteral("POST");
            post.body = std::move(body);
            std::optional<RemoteFailure> refusal;
            try {
                const QString path = QStringLiteral("/v1/grants/revoke");
                co_await connections.request(access, path, std::move(post));
            } catch (const RemoteFailure& failure) {
                // Only these two refusals mean that the statement itself can no longer be used and
                // a new signature may help. Any other failure goes to the caller, with the stored
                // revocation kept for the next try.
                if (failure.code() != QLatin1String("authority_revision_conflict")
                    && failure.code() != QLatin1String("expired_or_invalid_assertion"))
                    throw;
                refusal = failure;
            }
            // Runs after a success and after a noted refusal alike, so no new statement is signed
            // for a workspace that was locked during the request.
            guard();
            signAfresh = refusal.has_value();
        }
    }
    if (signAfresh) {
        JsonObject data{{kId, grantId}};
        const QString path = QStringLiteral("/v1/grants/revoke");
        const QString operation = QStringLiteral("grant.revoke");
        co_await shareMutation(connections, access, path, operation, std::move(data), code);
        guard();
    }

    // The vault is loaded before the rotation so that the run sees the grant as revoked. With the
    // old grant list it could make fresh key offers for the person who was just removed.
    co_await OrganizationVault::loadVault(connections, access);
    guard();
    co_await OrganizationRotation::rotateSharedKeys(connections, access);
    guard();

    if (custodian && otherJob) {
        // With epoch 3 before the call, epoch 4 now means that the older job covered the item.
        // Still 3 with no job left leads to a rotation of its own, and still 3 with the older job
        // unfinished leads to the warning.
        const bool rotated = access->resources.value(itemId)[QStringLiteral("epoch")].integerOr(1) > epochBefore;
        if (!rotated && !OrganizationRotation::rotationJob(*access)) {
            // The job that ran was another one: the revoked item gets a rotation of its own now.
            co_await OrganizationRotation::prepareRotation(connections, access, itemId);
            guard();
            co_await OrganizationRotation::rotateSharedKeys(connections, access);
            guard();
        } else if (!rotated) {
            const QString sentence = QStringLiteral("Access to item ") + itemId
                + QStringLiteral(" was revoked. Its keys are replaced only after the pending key rotation on this "
                                 "device has finished; resume key rotation to complete the revocation.");
            // The warning goes into the trust document, where it lasts beyond this session, and
            // also into the notices shown now. The notices are checked first so that a repeated
            // revocation does not list the same sentence twice.
            OrganizationRotation::appendRotationWarning(*access, sentence);
            co_await OrganizationTrust::saveTrust(connections, access);
            guard();
            if (!access->notices.contains(sentence))
                access->notices.append(sentence);
        }
    }

    // This device cannot replace the keys, so the revocation is complete only on the access side.
    // The text tells the user who has to do the rest.
    if (!custodian) {
        const QString sentence = QStringLiteral("Access to item ") + itemId
            + QStringLiteral(" was revoked. Its key custodian must run the key rotation that completes the revocation; "
                             "this device cannot replace those keys.");
        OrganizationRotation::appendRotationWarning(*access, sentence);
        co_await OrganizationTrust::saveTrust(connections, access);
        guard();
        if (!access->notices.contains(sentence))
            access->notices.append(sentence);
    }
}

// Cancels a share preparation that the user no longer wants, whether this device's job still
// carries it or it can only be found in the items' signed history. Afterwards the rotation is run,
// so that items already re-keyed for the share are not left in between.
QCoro::Task<> OrganizationSharing::cancelPreparedShare(OrganizationConnections& connections, OrganizationAccess* access,
                                                       QString code, QString resourceId)
{
    // Refused while other work is running, because that work may be delivering the same share.
    if (access->securityProcessing || access->vaultBusy())
        fail("Wait for organization work to finish");
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    const auto guard = [&] { guardWorkspace(connections, access, lockGeneration, generation); };
    co_await OrganizationTrust::loadTrust(connections, access);
    guard();

    QString shareId;
    QString rootId;
    const JsonObject* job = OrganizationRotation::rotationJob(*access);
    const bool carried = job && job->value(kShare).isObject();
    if (carried) {
        // The ids are copied out here, since the job pointer may no longer hold after the waits
        // below.
        shareId = job->value(kShare)[kId].textOr();
        rootId = job->value(kShare)[kResourceId].textOr();
    } else {
        // Without a share in the job, the preparation may have been started elsewhere or its job
        // lost, so the item and its ancestors are searched for one that is still open.
        const std::optional<JsonObject> lost = co_await lostSharePreparation(connections, access, resourceId);
        guard();
        if (!lost)
            fail("No pending share preparation was found for this item");
        shareId = lost->value(QStringLiteral("shareId")).textOr();
        rootId = lost->value(QStringLiteral("rootId")).textOr();
    }
    // The share may have been delivered before the cancellation took effect. The answer decides
    // how the job is closed: a delivered share is retired as done, any other is discarded with the
    // reason "cancelled". A preparation found without a job has nothing local to close.
    const bool delivered = co_await cancelSharingPreparation(connections, access, shareId, rootId, code);
    guard();
    if (carried) {
        if (delivered)
            co_await retireDeliveredPreparedShare(connections, access);
        else
            co_await discardPreparedShareJob(connections, access, QStringLiteral("cancelled"));
        guard();
    }
    co_await OrganizationRotation::rotateSharedKeys(connections, access);
}

// Walks from the item up through its parents and returns the first share preparation that re-keyed
// one of them but was neither delivered nor cancelled. The item itself may show no trace, because
// the rotation can have been signed for a group above it.
QCoro::Task<std::optional<JsonObject>> OrganizationSharing::lostSharePreparation(OrganizationConnections& connections,
                                                                                 OrganizationAccess* access,
                                                                                 QString resourceId)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    // Keeps a circle of parents from looping forever; the walk also ends at a parent that is not
    // loaded.
    QSet<QString> visited;
    QString current = resourceId;
    while (access->resources.value(current).isObject() && !visited.contains(current)) {
        visited.insert(current);
        const JsonObject resource = access->resources.value(current).toObject();
        const JsonValue proof = resource.value(QStringLiteral("proof"));
        // The newest proof is used when it is itself a rotation. After a later edit it is not, and
        // the epoch proof with its own certificate is taken instead. This look at the payload only
        // picks the token; nothing in it is relied on yet.
        const bool rotation = proof.isText()
            && payload(*access, proof.toText()).value(QStringLiteral("op")) == JsonValue("keys.rotate");
        const JsonValue token = rotation ? proof : resource.value(QStringLiteral("epochProof"));
        const JsonValue certificate =
            resource.value(rotation ? QStringLiteral("certificate") : QStringLiteral("epochCertificate"));
        if (token.isText()) {
            std::optional<QString> signer;
            if (certificate.isText())
                signer = certificate.toText();
            // The answer is built from the verified claims, not from the payload read above, so
            // the operation is tested once more on them.
            const JsonObject claims = co_await verifyAction(connections, access, token.toText(), std::move(signer));
            guardWorkspace(connections, access, lockGeneration, generation);
            const JsonValue data = claims.value(QStringLiteral("data"));
            const JsonValue shareId = data[QStringLiteral("shareId")];
            const JsonValue rootId = data[QStringLiteral("shareRootId")];
            if (claims.value(QStringLiteral("op")) == JsonValue("keys.rotate") && shareId.isText() && rootId.isText()) {
                const JsonObject* job = OrganizationRotation::rotationJob(*access);
                const bool ownJob = job && job->value(kShare)[kId] == shareId;
                const bool delivered =
                    access->grantOffers.value(shareId.toText())[QStringLiteral("op")] == JsonValue("grant.offer");
                // Three things rule a preparation out: its offer was delivered, this device's own
                // job still carries it, or a cancellation for the same share and root is on
                // record. The walk then goes on to the parent.
                if (!delivered && !ownJob
                    && !OrganizationSecurity::sharingPreparationCancellation(*access, shareId.toText(), rootId.toText()))
                    co_return JsonObject{{QStringLiteral("shareId"), shareId}, {QStringLiteral("rootId"), rootId}};
            }
        }
        const JsonValue parent = resource.value(QStringLiteral("parentId"));
        // A restricted item ends the walk even when it has a parent, so a preparation above it is
        // not reported for this item.
        if (resource.value(QStringLiteral("restricted")) == JsonValue(true) || !parent.isText())
            break;
        current = parent.toText();
    }
    co_return std::nullopt;
}

}  // namespace quorvane
