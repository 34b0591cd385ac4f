/*
 * Moves a workspace's authority statements to protocol 3 through a signed checkpoint that lists
 * its older grants. A preview reloads the authorization, verifies each grant the server lists for
 * migration, checks the sharing authority behind those that keep their state, and returns the
 * statement data with its fingerprint. Signing builds the preview again and goes on only when the
 * fingerprint matches the caller's and no custodian would lose durable access. The cutover is then
 * saved, posted and reloaded, in that order. Lock and access generations read at the start are
 * compared after waits, so a workspace that changed meanwhile ends the run.
 */
#include "app/organization/rules/authorization_upgrade.h"

#include "app/core/domain.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/canonical_metadata.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/security_policy.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/organization/rules/author_rights.h"
#include "app/organization/rules/authorization_load.h"
#include "app/organization/rules/grant_queries.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/rules/signing_device.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"

#include <algorithm>

namespace quorvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kData = QStringLiteral("data");
const QString kState = QStringLiteral("state");
const QString kRights = QStringLiteral("rights");
const QString kEpoch = QStringLiteral("epoch");
const QString kProof = QStringLiteral("proof");
const QString kProofHash = QStringLiteral("proofHash");
const QString kResourceId = QStringLiteral("resourceId");
const QString kRecipientId = QStringLiteral("recipientId");
const QString kSenderId = QStringLiteral("senderId");
const QString kCertificate = QStringLiteral("certificate");
// Journal map from grant id to the proof hash a checkpoint fixed for it; a missing id means no
// checkpoint has covered that grant.
const QString kLegacyGrantPins = QStringLiteral("legacyGrantPins");
// List in the checkpoint statement, each entry holding a grant's id, proof hash and state.
const QString kLegacyGrants = QStringLiteral("legacyGrants");
const QString kAuthorityJournal = QStringLiteral("authorityJournal");
const QString kUpgradeOperation = QStringLiteral("organization.authorization-upgrade");

// Ends a review whose evidence is malformed or disagrees with itself. Conflicts with recorded
// history throw their own messages instead, some naming the grant.
[[noreturn]] void invalidEvidence()
{
    throw StateError(QStringLiteral("SECURITY: Invalid legacy grant review evidence"));
}

// A missing value and a value of another type both give nullopt, so a certificate that is not text
// counts as absent rather than being converted.
std::optional<QString> textOrNone(const JsonValue& value)
{
    if (!value.isText())
        return std::nullopt;
    return value.toText();
}

// A pending offer counts as live along with an accepted one. False covers unknown words as well as
// ended states, so code that must tell those apart names "revoked" and "rejected" itself.
bool live(const QString& state)
{
    return state == QLatin1String("pending") || state == QLatin1String("accepted");
}

// Tolerant reader: anything but a list gives an empty result, and elements that are not text are
// dropped, so ["owner", 3] yields just "owner".
QStringList textsOf(const JsonValue& list)
{
    QStringList texts;
    if (!list.isList())
        return texts;
    for (const JsonValue& element : list.toList()) {
        if (element.isText())
            texts.append(element.toText());
    }
    return texts;
}

// A text form of an id the report may give as a number.
QString idText(const JsonValue& value)
{
    // The number 12 and the text "12" thus compare equal as ids. Other types give an empty string,
    // which the custody code below takes as no parent or no custodian.
    if (value.isText())
        return value.toText();
    if (value.isInteger())
        return QString::number(value.toInteger());
    return {};
}

// The review of one older grant: its row and its verified offer.
struct Review {
    // One line of the preview's "grants". Its state is the one the checkpoint would record, which
    // can differ from the state the server reported.
    JsonObject row;
    JsonObject offer;  // verified claims plus "_proof"
};

// Reviews one item of "migrationGrants": its offer (and acceptance) verified, then judged against
// the journal's pins and the trust document's revocations.
QCoro::Task<Review> reviewGrant(OrganizationConnections& connections, OrganizationAccess* access, JsonValue item,
                                QSet<QString> selectors, QSet<QString> seen, qint64 lockGeneration, qint64 generation)
{
    if (!item.isObject() || !item[QStringLiteral("grant")].isObject())
        invalidEvidence();
    const JsonObject grant = item[QStringLiteral("grant")].toObject();
    const JsonValue proofValue = grant.value(kProof);
    if (!proofValue.isText())
        invalidEvidence();
    const QString proof = proofValue.toText();
    const std::optional<QString> certificate = textOrNone(item[kCertificate]);
    // Parameters other than the connections and the workspace are held by value because this
    // coroutine suspends here; references into the caller's lists would have to outlive the wait.
    JsonObject offer = co_await OrganizationSharing::verifyAction(connections, access, proof, certificate);
    guardWorkspace(connections, access, lockGeneration, generation);

    const JsonValue dataValue = offer.value(kData);
    if (!dataValue.isObject())
        invalidEvidence();
    const JsonObject data = dataValue.toObject();
    const JsonValue id = item[kId];
    // Ties the server's listing to the signed offer. The id must agree in the item, the signed
    // data and the grant row, and the hash must be the one computed from the proof itself. An
    // offer carrying authorityRevision or authorityPrevious, or one the journal has accepted, is
    // not an older grant. An id already in `seen` is refused, so one grant cannot appear twice in
    // the checkpoint.
    if (offer.value(QStringLiteral("op")) != JsonValue("grant.offer") || data.contains(QStringLiteral("authorityRevision"))
        || data.contains(QStringLiteral("authorityPrevious"))
        || OrganizationAuthority::authorityStatementAccepted(*access, proof)
        || data.value(QStringLiteral("scopeId")) != JsonValue(access->organizationId) || !id.isText()
        || data.value(kId) != id || grant.value(kId) != id || item[kProofHash] != JsonValue(authorityProofHash(proof))
        || seen.contains(id.toText()))
        invalidEvidence();
    const QString grantId = id.toText();
    const QString proofHash = item[kProofHash].toText();
    // `selectors` were gathered from the journal's commitments by the preview. A grant the journal
    // already accounts for must not come in again by the legacy route.
    if (OrganizationAuthority::journaledLegacyGrantId(*access, grantId, selectors))
        throw StateError(QStringLiteral("SECURITY: Server listed a journaled grant as legacy"));
    // checkSharingAuthority later puts this offer among the workspace's grantOffers, so the proof
    // text has to travel with the claims.
    offer.insert(QStringLiteral("_proof"), proof);

    const JsonValue journal = AuthorityJournal::journalOf(*access);
    const JsonValue pin = journal[kLegacyGrantPins][grantId];
    // Once pinned, a grant keeps its proof: a different offer under the same id ends the review. A
    // null pin means this is the grant's first checkpoint.
    if (!pin.isNull() && pin != JsonValue(proofHash))
        throw StateError(QStringLiteral("SECURITY: Legacy grant proof changed after its checkpoint"));
    // A recorded state is read only beside a pin; without one the grant counts as unrecorded
    // whatever legacyGrantStates holds.
    const std::optional<QString> recorded =
        pin.isNull() ? std::nullopt : textOrNone(journal[QStringLiteral("legacyGrantStates")][grantId]);
    const bool recordedLive = recorded && live(*recorded);
    // The end of a grant may be known from the trust document or from an earlier checkpoint;
    // either one is enough.
    const bool knownRevoked = OrganizationTrust::grantRevoked(*access, grantId)
        || (recorded && (*recorded == QLatin1String("revoked") || *recorded == QLatin1String("rejected")));

    const QString state = grant.value(kState).textOr();
    if (!live(state) && state != QLatin1String("revoked") && state != QLatin1String("rejected"))
        throw StateError(QStringLiteral("SECURITY: Invalid legacy grant state"));
    // Ended states are final. A grant recorded as revoked and now reported as accepted fails here,
    // while one recorded as accepted and now reported as revoked passes and takes the new state.
    if (knownRevoked && live(state))
        throw StateError(QStringLiteral("SECURITY: The server reported previously revoked grant ") + grantId
                         + QStringLiteral(" as active. Resolve the conflicting sharing history before upgrading."));

    // A grant an earlier checkpoint recorded as live is not asked for its acceptance again. For
    // the others, the server's word "accepted" needs the recipient's signature behind it.
    if (state == QLatin1String("accepted") && !recordedLive) {
        const JsonValue acceptanceProof = grant.value(QStringLiteral("acceptanceProof"));
        if (!acceptanceProof.isText())
            throw StateError(QStringLiteral("Accepted legacy grant ") + grantId
                             + QStringLiteral(" lacks signed recipient acceptance. Refresh the sharing history before "
                                              "upgrading."));
        const std::optional<QString> acceptanceCertificate = textOrNone(item[QStringLiteral("acceptanceCertificate")]);
        const JsonObject acceptance =
            co_await OrganizationSharing::verifyAction(connections, access, acceptanceProof.toText(), acceptanceCertificate);
        guardWorkspace(connections, access, lockGeneration, generation);
        const JsonValue accepted = acceptance.value(kData);
        // The acceptance must be signed by the recipient the offer names and must match this
        // grant's id, epoch and accepted envelope, so an acceptance of another grant or of an
        // earlier epoch cannot stand in.
        if (acceptance.value(QStringLiteral("op")) != JsonValue("grant.accept")
            || acceptance.value(QStringLiteral("iss")) != data.value(kRecipientId) || !accepted.isObject()
            || accepted[kId] != id || accepted[kEpoch] != grant.value(kEpoch)
            || accepted[QStringLiteral("envelope")] != grant.value(QStringLiteral("acceptedEnvelope")))
            throw StateError(QStringLiteral("SECURITY: Invalid legacy grant acceptance evidence"));
    }

    // A live grant that no checkpoint recorded as live is written down as revoked. With no pin,
    // "accepted" becomes state "revoked" with requiresReissue true; pinned and recorded as
    // "accepted", it stays "accepted" with requiresReissue false. Grants the server reports as
    // ended keep their state and need no reissue.
    const JsonObject row{{kId, grantId},
                         {kProofHash, proofHash},
                         {kResourceId, data.value(kResourceId)},
                         {kRecipientId, data.value(kRecipientId)},
                         {kSenderId, offer.value(QStringLiteral("iss"))},
                         {kRights, data.value(kRights)},
                         {kState, live(state) && !recordedLive ? QStringLiteral("revoked") : state},
                         {QStringLiteral("requiresReissue"), !recorded && live(state)}};
    co_return Review{row, offer};
}

// Every reviewed grant that keeps its state must have been issued with sharing authority. Judged
// as if a checkpoint had pinned all of them, so authority that flows through another older grant
// counts; the workspace is restored exactly before this returns or throws. No waits in here.
void checkSharingAuthority(OrganizationConnections& connections, OrganizationAccess& access,
                           const std::vector<Review>& reviews)
{
    // Looked up afresh each time: a rights evaluation may add keys to the trust document.
    auto journalRecord = [&]() -> JsonObject* {
        // Null when there is no trust document or its journal is not an object; the check then
        // runs on the offers alone, with no pins to set or restore.
        JsonValue* journal = access.trust ? access.trust->find(kAuthorityJournal) : nullptr;
        return journal && journal->isObject() ? &journal->toObject() : nullptr;
    };
    const bool hasJournal = journalRecord() != nullptr;
    // Absent pins stay absent on restore; a journal without the map gets one only meanwhile.
    const bool pinsPresent = hasJournal && journalRecord()->contains(kLegacyGrantPins);
    // Full copies, since the offers and the index are overwritten below and must come back exactly
    // as they were.
    const JsonValue savedPins = hasJournal ? journalRecord()->value(kLegacyGrantPins) : JsonValue();
    const JsonObject savedOffers = access.grantOffers;
    const QHash<QString, JsonArray> savedIndex = access.grantIndex;
    auto restore = [&] {
        if (JsonObject* journal = journalRecord()) {
            if (pinsPresent)
                journal->insert(kLegacyGrantPins, savedPins);
            else
                journal->remove(kLegacyGrantPins);
        }
        access.grantOffers = savedOffers;
        access.grantIndex = savedIndex;
        // Rights worked out under the temporary pins must not answer later questions, so the cache
        // is emptied on the way out as well as on the way in.
        access.rightsCache.clear();
    };

    // Everything that changes the workspace sits inside the try, so a failed rights evaluation or
    // invalid evidence is also followed by the restore before it passes on.
    try {
        if (hasJournal) {
            // The reviewed hashes are laid over the existing pins, so grants pinned earlier but
            // not listed now keep their authority during the check.
            JsonObject pins = savedPins.isObject() ? savedPins.toObject() : JsonObject();
            for (const Review& review : reviews)
                pins.insert(review.row.value(kId).toText(), review.row.value(kProofHash));
            journalRecord()->insert(kLegacyGrantPins, pins);
        }
        for (const Review& review : reviews)
            access.grantOffers.insert(review.row.value(kId).toText(), review.offer);
        // Rebuilt from scratch because reviewed offers may replace entries with the same id. The
        // key is recipient, slash, resource: an offer to u1 on r9 goes under "u1/r9", next to any
        // other offers for that pair.
        access.grantIndex.clear();
        for (const auto& [grantId, offer] : access.grantOffers) {
            const JsonValue data = offer[kData];
            access.grantIndex[data[kRecipientId].textOr() + QLatin1Char('/') + data[kResourceId].textOr()].append(offer);
        }
        access.rightsCache.clear();

        // Rows the review turned into "revoked" are skipped too, so what gets judged here are the
        // grants an earlier checkpoint recorded as live.
        for (const Review& review : reviews) {
            const JsonObject& row = review.row;
            const QString state = row.value(kState).textOr();
            if (state == QLatin1String("revoked") || state == QLatin1String("rejected"))
                continue;
            const QString grantId = row.value(kId).toText();
            const QString resourceId = row.value(kResourceId).textOr();
            const QString sender = row.value(kSenderId).textOr();
            const QStringList rights = textsOf(row.value(kRights));
            // A recovery grant has a second way to pass: its sender was the resource's custodian
            // at the epoch named in the offer and is still an active owner. If either fails, the
            // ordinary rule below decides.
            if (rights.contains(QStringLiteral("recovery"))) {
                const JsonValue epoch = review.offer.value(kData)[kEpoch];
                if (!epoch.isInteger())
                    invalidEvidence();
                if (OrganizationSecurity::custodianAtEpoch(access, resourceId, epoch.toInteger()) == sender
                    && access.activeOwners.contains(sender))
                    continue;
            }
            // The sender needs "share" and also each right handed on. A sender with share and
            // owner may grant owner, but a grant of owner and recovery from them fails on
            // recovery.
            const RightsSet held = OrganizationTrust::actionAuthorRights(connections, access, review.offer, resourceId);
            bool covered = held.contains(QStringLiteral("share"));
            for (const QString& right : rights)
                covered = covered && held.contains(right);
            if (!covered)
                throw StateError(QStringLiteral("SECURITY: Legacy grant ") + grantId
                                 + QStringLiteral(" was issued without currently valid sharing authority. Revoke or "
                                                  "resolve it before upgrading."));
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

}  // namespace

// Answers from the state already loaded, without a request. There are two separate grounds: a
// listed older grant that has no pin, or an organization still below protocol 3 on a server that
// supports it.
bool OrganizationAuthority::authorizationUpgradeNeeded(const OrganizationAccess& access)
{
    const JsonValue journal = AuthorityJournal::journalOf(access);
    const JsonValue listed = access.authorization() ? access.authorization()->value(QStringLiteral("migrationGrants"))
                                                    : JsonValue();
    const JsonValue pins = journal[QStringLiteral("legacyGrantPins")];
    for (const JsonValue& item : listed.isList() ? listed.toList() : JsonArray()) {
        // An entry without a text id counts as unpinned. Only the id is looked up here; whether
        // the pinned hash still matches is for the review to decide.
        const JsonValue id = item[kId];
        if (!id.isText() || !pins.isObject() || !pins.toObject().contains(id.toText()))
            return true;
    }
    const JsonValue policy = journal[QStringLiteral("securityPolicy")];
    // Placed after the grant loop on purpose: a personal scope can still need a checkpoint for
    // unpinned grants, but never for the protocol alone.
    if (access.personal() || !OrganizationSecurity::authorityProtocol3Server(access)
        || policy[QStringLiteral("authorityProtocol")].integerOr(0) >= 3)
        return false;
    if (policy[QStringLiteral("twoPersonApproval")].boolOr(false))
        return true;
    // Every statement since the first carries the current rules, unless some were signed before
    // the server enforced them.
    const JsonValue strictFrom = journal[QStringLiteral("strictOwnerReductionFrom")];
    // A missing strictOwnerReductionFrom counts as 1. At revision 5 an absent value therefore asks
    // for the upgrade, and a stored 0 does not. With no statement yet, revision 0, there is
    // nothing to upgrade.
    return journal[QStringLiteral("revision")].integerOr(0) > 0 && strictFrom.integerOr(1) > 0;
}

QCoro::Task<JsonObject> OrganizationAuthority::authorizationUpgradePreview(OrganizationConnections& connections,
                                                                          OrganizationAccess* access,
                                                                          bool emergencyRecovery)
{
    // Read before the first wait; read any later, a lock during the load would go unnoticed.
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    co_await OrganizationTrust::loadAuthorization(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);

    if (!access->activeOwners.contains(OrganizationSharing::identityId(connections, *access)))
        throw StateError(QStringLiteral("An active vault owner must review the authorization upgrade"));
    OrganizationSecurity::requireAuthorityProtocol3Server(*access);

    QSet<QString> selectors;
    const JsonValue commitments = AuthorityJournal::journalOf(*access)[QStringLiteral("commitments")];
    if (commitments.isObject()) {
        // Each commitment in the journal adds the grant offers it covers; the review uses the set
        // to refuse a journaled grant listed as legacy.
        for (const auto& [key, commitment] : commitments.toObject()) {
            for (const QString& selector : grantOfferSelectors(*access, commitment))
                selectors.insert(selector);
        }
    }

    const JsonValue migrationGrants =
        access->authorization() ? access->authorization()->value(QStringLiteral("migrationGrants")) : JsonValue();
    const JsonArray items = migrationGrants.isList() ? migrationGrants.toList() : JsonArray();
    std::vector<Review> reviews;
    QSet<QString> seen;
    // Reviewed one after another, since each review needs the ids of those before it to catch a
    // duplicate.
    for (const JsonValue& item : items) {
        Review review = co_await reviewGrant(connections, access, item, selectors, seen, lockGeneration, generation);
        seen.insert(review.row.value(kId).toText());
        reviews.push_back(std::move(review));
    }
    // Runs only once all reviews are in, because a grant's authority may come from another one
    // further down the list.
    checkSharingAuthority(connections, *access, reviews);

    JsonArray rows;
    for (const Review& review : reviews)
        rows.append(review.row);
    // The fingerprint covers this order. Sorting by id makes g2, g1 and g1, g2 from the server
    // give the same statement.
    std::sort(rows.begin(), rows.end(), [](const JsonValue& left, const JsonValue& right) {
        return left[kId].toText() < right[kId].toText();
    });
    // Only these three fields are signed; the other columns of `rows` go back to the caller for
    // the review.
    JsonArray legacyGrants;
    for (const JsonValue& row : rows)
        legacyGrants.append(JsonObject{{kId, row[kId]}, {kProofHash, row[kProofHash]}, {kState, row[kState]}});

    std::optional<JsonObject> report;
    if (!access->personal()) {
        try {
            report = co_await connections.request(access, QStringLiteral("/v1/organizations/") + access->organizationId
                                                              + QStringLiteral("/administration"));
        } catch (const std::exception&) {
            // The server stays the judge of custody when its report is unavailable.
            report.reset();
        }
        // Outside the try, so a workspace locked during the request ends the preview rather than
        // passing for a missing report.
        guardWorkspace(connections, access, lockGeneration, generation);
    }

    JsonObject data{{QStringLiteral("scopeId"), access->organizationId}};
    for (const auto& [key, value] : authorityBase(*access))
        data.insert(key, value);
    data.insert(kLegacyGrants, legacyGrants);
    data.insert(QStringLiteral("authorityProtocol"), 3);
    // Added only when set, so a preview made with the flag and one made without it have different
    // fingerprints and cannot be swapped at signing.
    if (emergencyRecovery)
        data.insert(QStringLiteral("emergencyRecovery"), true);
    // Ties the statement to the journal's present revision, 0 if there is none, so a journal that
    // moves on after the review changes the fingerprint.
    data.insert(QStringLiteral("approvalBindingRevision"),
                AuthorityJournal::journalOf(*access)[QStringLiteral("revision")].integerOr(0));

    // The fingerprint hashes exactly the data to be signed. Custody transfers are not part of it;
    // upgradeAuthorization checks them from its own fresh preview.
    co_return JsonObject{{QStringLiteral("grants"), rows},
                         {kData, data},
                         {QStringLiteral("custodyTransfers"), upgradeCustodyTransfers(*access, legacyGrants, report)},
                         {QStringLiteral("fingerprint"),
                          authorityProofHash(OrganizationSecurity::canonicalMetadataText(data))}};
}

QCoro::Task<> OrganizationAuthority::upgradeAuthorization(OrganizationConnections& connections,
                                                          OrganizationAccess* access, QString fingerprint,
                                                          QString code, bool emergencyRecovery)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    // Built anew instead of taken from the caller, so the data signed below reflects the reloaded
    // history, and the caller supplies only the fingerprint it reviewed.
    const JsonObject preview = co_await authorizationUpgradePreview(connections, access, emergencyRecovery);
    guardWorkspace(connections, access, lockGeneration, generation);
    if (preview.value(QStringLiteral("fingerprint")) != JsonValue(fingerprint))
        throw StateError(QStringLiteral("Authorization history changed. Review the updated grants before signing."));
    const JsonArray blockers = preview.value(QStringLiteral("custodyTransfers")).toList();
    if (!blockers.isEmpty())
        throw StateError(upgradeCustodyMessage(blockers));

    const JsonObject device = co_await OrganizationSecurity::signingDevice(connections, access);
    guardWorkspace(connections, access, lockGeneration, generation);
    JsonObject reply = co_await OrganizationSecurity::signWithDevice(connections, access, device, kUpgradeOperation,
                                                                     preview.value(kData).toObject());
    guardWorkspace(connections, access, lockGeneration, generation);

    // Saved before anything is sent: from here on the replay holds the workspace to this cutover
    // even if the post below is lost.
    co_await OrganizationSecurity::rememberAuthorityCutover(connections, access,
                                                            reply.value(QStringLiteral("signed")).textOr(),
                                                            device.value(kCertificate).textOr());
    guardWorkspace(connections, access, lockGeneration, generation);

    // Added after signing: the code travels beside the signed statement and is not covered by the
    // signature.
    reply.insert(QStringLiteral("code"), code);
    OrganizationRequestOptions options;
    options.method = QStringLiteral("POST");
    options.body = std::move(reply);
    co_await connections.request(access, QStringLiteral("/v1/organizations/authorization-upgrade"), std::move(options));
    guardWorkspace(connections, access, lockGeneration, generation);
    // Takes up the state the server holds after the post. A failure here reaches the caller
    // although the post has already succeeded.
    co_await OrganizationTrust::loadAuthorization(connections, access);
}

// Works out from the administration report which resources would lose their custodian's last
// durable grant. An empty result for an organization without a report means the question was not
// judged, not that custody is assured.
JsonArray OrganizationAuthority::upgradeCustodyTransfers(const OrganizationAccess& access,
                                                         const JsonArray& legacyGrants,
                                                         const std::optional<JsonObject>& report)
{
    if (access.personal() || !report)
        return {};
    // The list keeps the report's order for the final pass; the map serves parent lookups and
    // keeps the first resource seen for an id.
    std::vector<JsonObject> resourceList;
    QHash<QString, JsonObject> resources;
    const JsonValue reportResources = report->value(QStringLiteral("resources"));
    for (const JsonValue& resource : reportResources.isList() ? reportResources.toList() : JsonArray()) {
        if (!resource.isObject())
            continue;
        resourceList.push_back(resource.toObject());
        const QString id = idText(resource[kId]);
        if (!resources.contains(id))
            resources.insert(id, resource.toObject());
    }
    std::vector<JsonObject> grants;
    const JsonValue reportGrants = report->value(QStringLiteral("grants"));
    for (const JsonValue& grant : reportGrants.isList() ? reportGrants.toList() : JsonArray()) {
        if (grant.isObject())
            grants.push_back(grant.toObject());
    }

    // Starts from the states the checkpoint would record, so grants the server still calls
    // accepted but the review turned into "revoked" are included.
    QSet<QString> lost;
    for (const JsonValue& legacy : legacyGrants) {
        if (legacy[kState] == JsonValue("revoked"))
            lost.insert(idText(legacy[kId]));
    }
    // Repeats until a pass adds nothing, because the report may list children before parents. With
    // A lost and the order C (parent B), B (parent A), the first pass adds B, the second adds C
    // and the third ends the loop.
    for (bool added = true; added;) {
        added = false;
        for (const JsonObject& grant : grants) {
            const QString id = idText(grant.value(kId));
            if (!lost.contains(id) && lost.contains(idText(grant.value(QStringLiteral("parentGrantId"))))) {
                lost.insert(id);
                added = true;
            }
        }
    }

    // Whether a grant would still hold custody after the checkpoint: not lost, already accepted
    // rather than pending, and carrying owner or recovery.
    auto durable = [&](const JsonObject& grant) {
        const QString id = idText(grant.value(kId));
        if (lost.contains(id) || grant.value(kState) != JsonValue("accepted"))
            return false;
        const QStringList rights = textsOf(grant.value(kRights));
        if (!rights.contains(QStringLiteral("owner")) && !rights.contains(QStringLiteral("recovery")))
            return false;
        const QString resourceId = idText(grant.value(kResourceId));
        const JsonObject resource = resources.value(resourceId);
        // The creator's own grant of an inner group holds custody only when the group is restricted.
        if (id == QStringLiteral("initial-") + resourceId
            && idText(grant.value(kSenderId)) == idText(grant.value(kRecipientId))
            && resource.value(QStringLiteral("kind")) == JsonValue("group")
            && !idText(resource.value(QStringLiteral("parentId"))).isEmpty())
            return resource.value(QStringLiteral("restricted")).boolOr(false);
        return true;
    };
    // Walks from the item up through its parents to the granted resource. With r3 inside r2 inside
    // r1, a grant on r1 covers r3 unless r3 or r2 is restricted. A restriction on r1 itself does
    // not matter, since the match is tested before the flag.
    auto covers = [&](const JsonObject& grant, const QString& itemId, const QString& custodian) {
        if (idText(grant.value(kRecipientId)) != custodian)
            return false;
        const QString granted = idText(grant.value(kResourceId));
        QSet<QString> walked;
        QString current = itemId;
        for (;;) {
            if (current == granted)
                return true;
            // `walked` stops a loop of parents from running forever, and a parent the report does
            // not list ends the walk as not covered.
            if (walked.contains(current) || !resources.contains(current))
                return false;
            walked.insert(current);
            const JsonObject resource = resources.value(current);
            const QString parent = idText(resource.value(QStringLiteral("parentId")));
            if (resource.value(QStringLiteral("restricted")).boolOr(false) || parent.isEmpty())
                return false;
            current = parent;
        }
    };

    std::vector<JsonObject> blockers;
    for (const JsonObject& resource : resourceList) {
        const QString custodian = idText(resource.value(QStringLiteral("custodianId")));
        if (resource.value(QStringLiteral("deleted")).boolOr(false) || custodian.isEmpty())
            continue;
        const QString itemId = idText(resource.value(kId));
        QStringList lostIds;
        bool kept = false;
        for (const JsonObject& grant : grants) {
            if (!covers(grant, itemId, custodian))
                continue;
            const QString id = idText(grant.value(kId));
            // Only grants the report still shows as live count as a loss; those already ended gave
            // no access to lose.
            if (lost.contains(id) && live(grant.value(kState).textOr()))
                lostIds.append(id);
            else if (durable(grant))
                kept = true;
        }
        // Blocks only when the checkpoint takes something away and nothing durable remains. A
        // resource whose custodian had no live grant before is not held against this upgrade.
        if (lostIds.isEmpty() || kept)
            continue;
        std::sort(lostIds.begin(), lostIds.end());
        blockers.push_back(JsonObject{{kResourceId, resource.value(kId)},
                                      {QStringLiteral("custodianId"), custodian},
                                      {QStringLiteral("grantIds"), JsonArray(lostIds.cbegin(), lostIds.cend())}});
    }
    // Ids compare as text, so 10 comes before 9; the order just keeps the message steady from one
    // preview to the next.
    std::stable_sort(blockers.begin(), blockers.end(), [](const JsonObject& left, const JsonObject& right) {
        return idText(left.value(kResourceId)) < idText(right.value(kResourceId));
    });
    return JsonArray(blockers.cbegin(), blockers.cend());
}

// One line per blocker, such as "r3 · custodian u1 · loses g1, g2". The statement that nothing was
// signed or saved holds because upgradeAuthorization throws this before it signs or remembers the
// cutover; thrown any later, the text would be untrue.
QString OrganizationAuthority::upgradeCustodyMessage(const JsonArray& blockers)
{
    QStringList lines;
    for (const JsonValue& blocker : blockers)
        lines.append(idText(blocker[kResourceId]) + QStringLiteral(" · custodian ") + blocker[QStringLiteral("custodianId")].textOr()
                     + QStringLiteral(" · loses ") + textsOf(blocker[QStringLiteral("grantIds")]).join(QStringLiteral(", ")));
    return QStringLiteral("This checkpoint would leave these families without a durable custodian, so the server refuses "
                          "it. Transfer custody with Recovery → Transfer custody, or reissue owner access to the current "
                          "custodian, before signing. No statement was signed and no cutover was saved.\n\n")
        + lines.join(QLatin1Char('\n'));
}

}  // namespace quorvane
