// OrganizationVault, rotation signer authority: whether the signer of a key rotation held owner
// or recovery authority over a resource at the rotation's position, and whether every reason for
// that authority was still sound when it signed. Synchronous reads of the access, its verified
// creations and grant offers, its trust document and its journal. Interface thread only.

#include "app/organization/connection/organization_vault.h"

#include "app/organization/rules/author_rights.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/rules/grant_queries.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/rules/organization_security.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/connection/signed_actions.h"

#include <vector>

namespace quorvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kData = QStringLiteral("data");
const QString kProof = QStringLiteral("proof");
const QString kRights = QStringLiteral("rights");
const QString kResourceId = QStringLiteral("resourceId");
const QString kRecipientId = QStringLiteral("recipientId");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kRecoveryOwnerships = QStringLiteral("recoveryOwnerships");
// Prefix of the made-up ids that `ownershipSources` gives to ownership by creation. `clean`
// rebuilds the same string to recognise such a source, so both must use this constant: a creation
// of resource r1 becomes source `initial-r1`.
const QString kInitial = QStringLiteral("initial-");

// A rotation's signing time may lie this far after a source's expiry and still count as before it.
constexpr qint64 kSigningSlackSeconds = 30;

// An absent or non-integer value becomes nullopt instead of an error. For the rotation's own
// position, nullopt is what selects the legacy rules throughout the class.
std::optional<qint64> integerOf(const JsonValue& value)
{
    return value.isInteger() ? std::optional<qint64>(value.toInteger()) : std::nullopt;
}

// Owner and recovery count alike here, and anything that is not a list holds neither. The overload
// below applies the same test to a computed rights set.
bool holdsOwnership(const JsonValue& rights)
{
    return rights.isList()
        && (rights.toList().contains(JsonValue("owner")) || rights.toList().contains(JsonValue("recovery")));
}

bool holdsOwnership(const RightsSet& rights)
{
    return rights.contains(QStringLiteral("owner")) || rights.contains(QStringLiteral("recovery"));
}

// One judgement of one rotation of one resource.
class SignerAuthority {
public:
    // The rotation and resource id are held by reference, so both must outlive the object. The
    // signer may still be a non-text value at this point; `decide` tests that before anything
    // converts it to text.
    SignerAuthority(OrganizationConnections& connections, OrganizationAccess& access, const JsonObject& rotation,
                    const QString& resourceId)
        : m_connections(connections), m_access(access), m_rotation(rotation), m_resourceId(resourceId),
          m_signer(rotation.value(QStringLiteral("iss"))),
          m_position(integerOf(rotation.value(kData)[kAuthorityRevision]))
    {
    }

    // Works in three steps: the signer must hold ownership by computed rights, then its sources
    // are searched for a defect, and only if one is found must some source pass the stricter
    // `clean`. Example: a signer with an expired owner grant and an intact creation of the same
    // resource is accepted through the creation; with the expired grant alone it is refused.
    bool decide()
    {
        if (!m_signer.isText() || !holdsOwnership(rightsAtPosition()))
            return false;
        const std::vector<JsonObject> sources = ownershipSources();
        bool tainted = false;
        for (const JsonObject& source : sources) {
            // Exclusion taints whatever rights the source carries, so even an excluded write grant
            // forces the signer to show one ownership source that passes `clean`.
            if (explicitlyExcluded(source.value(kId).textOr(), {}) || excludedByAccess(source)) {
                tainted = true;
                continue;
            }
            // Expiry and a broken team binding matter only for a source that confers ownership; a
            // lapsed write grant leaves the verdict alone. The rights test also comes first so
            // that signing time is not read for other sources.
            if (holdsOwnership(source.value(kRights))
                && (expiredAtSigning(source) || (!source.value(QStringLiteral("teamId")).isNull() && !teamBindingValid(source))))
                tainted = true;
        }
        // A signer whose authority comes from its role alone has no source to be tainted.
        if (!tainted)
            return true;
        // One passing source is enough, however many others are tainted. The tainted ones are
        // tried again here and fail on their own defect.
        for (const JsonObject& source : sources) {
            if (clean(source))
                return true;
        }
        return false;
    }

private:
    RightsSet rightsAtPosition()
    {
        // A positioned rotation is judged by the rights at its own place in the journal, so what
        // the signer gained or lost later does not enter through present rights.
        if (m_position)
            return OrganizationTrust::actionAuthorRights(m_connections, m_access, m_rotation, m_resourceId);
        RightsSet rights = OrganizationTrust::authorRights(m_connections, m_access, m_signer.toText(), m_resourceId);
        // A legacy rotation keeps the rights of its signing time only when it was signed before its
        // signer was contained and goes no further than an epoch already positioned.
        if (OrganizationVault::legacyEpochPrecedesContainment(m_access, m_rotation)
            && OrganizationVault::legacyEpochAlreadyPositioned(m_access, m_rotation, m_resourceId)) {
            // Both conditions held, so rights as of the signing time are added to the present
            // ones. They widen the set and take nothing away from it.
            RightsPoint point;
            point.historical = true;
            point.atTime = m_rotation.value(QStringLiteral("iat")).toInteger();
            rights.unite(OrganizationTrust::authorRights(m_connections, m_access, m_signer.toText(), m_resourceId, point));
        }
        return rights;
    }

    // A boundary is the resource a grant or ownership was issued for; it counts when recovery
    // coverage from there reaches the resource being rotated. A non-text boundary covers nothing.
    bool covers(const JsonValue& boundary) const
    {
        return boundary.isText() && OrganizationSecurity::recoveryCovers(m_access, boundary.toText(), m_resourceId);
    }

    // Gathers the signer's possible sources from three places: creations, recovery ownerships and
    // grant offers. They are brought to one shape with the same field names, so that the later
    // checks need not know the origin. Nothing is judged here; offers are taken whatever rights
    // they list.
    std::vector<JsonObject> ownershipSources() const
    {
        std::vector<JsonObject> sources;
        for (const auto& [createdId, found] : OrganizationSecurity::coveringCreations(m_access, m_resourceId)) {
            const JsonValue& creation = *found;
            const JsonValue data = creation[kData];
            // Creating a resource gives ownership only at a boundary: one without a parent, or one
            // marked restricted. The creator of an unrestricted child gets no source from that
            // creation.
            const bool ownsTop = data[QStringLiteral("parentId")].isNull() || data[QStringLiteral("restricted")] == JsonValue(true);
            if (creation[QStringLiteral("iss")] != m_signer || !ownsTop)
                continue;
            sources.push_back(JsonObject{{kId, kInitial + createdId},
                                         {kResourceId, createdId},
                                         {kRecipientId, m_signer},
                                         {kRights, JsonArray{JsonValue("owner")}},
                                         {kProof, creation[QStringLiteral("_proof")]},
                                         {kAuthorityRevision, data[kAuthorityRevision]}});
        }
        for (const JsonValue& ownership : OrganizationTrust::entriesOf(OrganizationTrust::trustValue(m_access, kRecoveryOwnerships))) {
            if (!ownership.isObject() || ownership[kRecipientId] != m_signer || !covers(ownership[kResourceId]))
                continue;
            JsonObject source = ownership.toObject();
            // The position is taken from the ownership's proof and replaces any value stored
            // beside it, so `excludedByAccess` compares the one the statement carries.
            source.insert(kAuthorityRevision, proofPosition(ownership[kProof]));
            source.insert(kRights, JsonArray{JsonValue("owner")});
            sources.push_back(std::move(source));
        }
        // Offer data is copied unchanged, including expiry, team fields and rights, which is why
        // ownership is tested again wherever it matters.
        for (const auto& [grantId, offer] : m_access.grantOffers) {
            const JsonValue data = offer[kData];
            if (data.isObject() && data[kRecipientId] == m_signer && covers(data[kResourceId]))
                sources.push_back(data.toObject());
        }
        return sources;
    }

    // The journal position in the data of a statement's payload; null when it cannot be read.
    static JsonValue proofPosition(const JsonValue& proof)
    {
        if (!proof.isText())
            return JsonValue();
        try {
            return OrganizationSharing::payload(proof.toText()).value(kData)[kAuthorityRevision];
        } catch (const QuorvaneError&) {
            return JsonValue();
        }
    }

    // Throws rather than guessing a time. It is reached only for a source with an integer expiry,
    // so a rotation without a signing time fails here only when such a source is examined.
    qint64 signedAt() const
    {
        const JsonValue iat = m_rotation.value(QStringLiteral("iat"));
        if (!iat.isInteger())
            throw TypeError(QStringLiteral("The key rotation carries no integer signing time"));
        return iat.toInteger();
    }

    bool expiredAtSigning(const JsonObject& source) const
    {
        const JsonValue expiresAt = source.value(QStringLiteral("expiresAt"));
        // With an expiry of 1000, a rotation signed at 1029 still counts as in time (999 is below
        // 1000), while one signed at 1030 is expired. A source without an integer expiry never
        // expires.
        return expiresAt.isInteger() && signedAt() - kSigningSlackSeconds >= expiresAt.toInteger();
    }

    // The team as the journal held it at the rotation's position, or now for a legacy rotation.
    JsonValue teamRecord(const JsonValue& teamId) const
    {
        const JsonValue journal = AuthorityJournal::journalOf(m_access);
        // Snapshots are keyed by the position written as decimal text. If no team record is found
        // there, `teamBindingValid` rejects the binding instead of falling back to the present
        // team.
        const JsonValue teams = m_position ? journal[QStringLiteral("snapshots")][QString::number(*m_position)][QStringLiteral("teams")]
                                           : journal[QStringLiteral("teams")];
        return teamId.isText() ? teams[teamId.toText()] : JsonValue();
    }

    // A team-bound source counts only while the signer is in the team and the binding is no older
    // than the signer's membership in it.
    bool teamBindingValid(const JsonObject& source) const
    {
        const JsonValue team = teamRecord(source.value(QStringLiteral("teamId")));
        if (!team.isObject() || team[QStringLiteral("deleted")] == JsonValue(true))
            return false;
        const JsonValue members = team[QStringLiteral("memberIds")];
        if (!members.isList() || !members.toList().contains(m_signer))
            return false;
        const JsonValue since = team[QStringLiteral("memberSince")][m_signer.toText()];
        // Without a recorded start of membership, the team's own revision is the floor. Example:
        // for a member since revision 7, a source bound at team revision 5 fails and one bound at
        // 7 passes, so a binding from before the signer joined or rejoined gives nothing.
        const JsonValue floor = since.isNull() ? team[QStringLiteral("revision")] : since;
        const JsonValue bound = source.value(QStringLiteral("teamRevision"));
        return bound.isInteger() && floor.isInteger() && bound.toInteger() >= floor.toInteger();
    }

    // A positioned rotation asks whether the grant was revoked as of that position; a legacy one
    // asks whether it is revoked now.
    bool revoked(const QString& grantId) const
    {
        return m_position ? OrganizationTrust::grantRevokedAt(m_access, grantId, *m_position)
                          : OrganizationTrust::grantRevoked(m_access, grantId);
    }

    bool excludedByAccess(const JsonObject& source) const
    {
        const JsonValue resourceId = source.value(kResourceId);
        // A source that names no resource cannot be tested against access exclusions, so it is
        // treated as excluded.
        if (!resourceId.isText())
            return true;
        return OrganizationTrust::accessGrantExcluded(m_access, m_signer.toText(), resourceId.toText(),
                                                      integerOf(source.value(kAuthorityRevision)), m_position);
    }

    // Follows the chain of parent grants, so an explicit revocation of any ancestor excludes the
    // grant too. `visited` is passed by value and moved into the recursive call; each grant is
    // entered at most once, which bounds the walk.
    bool explicitlyExcluded(const QString& grantId, QSet<QString> visited) const
    {
        // A cycle of parent grants cannot be shown to end in a sound grant.
        if (visited.contains(grantId))
            return true;
        visited.insert(grantId);
        const JsonValue entry = OrganizationTrust::trustValue(m_access, QStringLiteral("revoked"))[grantId];
        // The remembered entry alone is not enough: `revoked` must agree for the rotation's
        // position, so a revocation that takes effect later does not reach back to this rotation.
        if (entry.isObject() && entry[kProof].isText() && revoked(grantId)) {
            if (entry[QStringLiteral("effectiveFromBeginning")] == JsonValue(true))
                return true;
            try {
                const JsonValue op = OrganizationSharing::payload(entry[kProof].toText()).value(QStringLiteral("op"));
                if (op == JsonValue("grant.revoke") || op == JsonValue("organization.access-revoke"))
                    return true;
            } catch (const QuorvaneError&) {
                // An unreadable revocation is no explicit one; `revoked` still judges the grant.
            }
        }
        const JsonValue parent = m_access.grantOffers.value(grantId)[kData][QStringLiteral("parentGrantId")];
        // A grant that names itself as parent is treated as the top of its chain, not as a cycle.
        if (parent.isText() && parent.toText() != grantId)
            return explicitlyExcluded(parent.toText(), std::move(visited));
        return false;
    }

    // Stricter than the taint test: the source must prove itself by one of three routes, tried in
    // order: the signer's creation, an accepted recovery ownership, or a trusted grant offer.
    // Failing the first two is not final; the code moves on to the next.
    bool clean(const JsonObject& source) const
    {
        const QString id = source.value(kId).textOr();
        // `revoked` is asked directly here, so a revocation that `explicitlyExcluded` does not
        // count as explicit still disqualifies the source.
        if (revoked(id) || excludedByAccess(source) || !holdsOwnership(source.value(kRights)))
            return false;

        const JsonValue resourceId = source.value(kResourceId);
        if (resourceId.isText() && id == kInitial + resourceId.toText()) {
            const JsonValue creation = m_access.creations.value(resourceId.toText());
            // The id alone does not suffice: the creation now held must carry the same proof and
            // issuer as the source built from it.
            if (creation.isObject() && creation[QStringLiteral("_proof")] == source.value(kProof)
                && creation[QStringLiteral("iss")] == m_signer)
                return true;
        }

        const JsonValue ownership = OrganizationTrust::trustValue(m_access, kRecoveryOwnerships)[id];
        // The statement must be accepted by the journal before its position is used, because
        // `proofPosition` only reads the payload.
        if (ownership.isObject() && ownership[kRecipientId] == m_signer && ownership[kProof].isText()
            && OrganizationAuthority::authorityStatementAccepted(m_access, ownership[kProof].toText())) {
            const JsonValue position = proofPosition(ownership[kProof]);
            // An ownership granted at the rotation's own position came too late for it.
            if (!m_position || (position.isInteger() && position.toInteger() < *m_position))
                return true;
        }

        const JsonValue offer = m_access.grantOffers.value(id);
        if (!offer.isObject() || !offer[QStringLiteral("_proof")].isText()
            || !OrganizationTrust::trustedGrantOffer(m_access, id, offer[QStringLiteral("_proof")].toText()))
            return false;
        const JsonObject data = offer[kData].toObject();
        const JsonValue offeredAt = data.value(kAuthorityRevision);
        // An offer must come strictly before the rotation: for a rotation at position 12, an offer
        // at 11 passes and one at 12 does not. An offer without an integer position is not refused
        // here.
        if (m_position && offeredAt.isInteger() && offeredAt.toInteger() >= *m_position)
            return false;
        if (expiredAtSigning(data) || (!data.value(QStringLiteral("teamId")).isNull() && !teamBindingValid(data)))
            return false;
        const QString offeredResource = data.value(kResourceId).textOr();
        // The issuer is judged by its rights for the offer statement itself, not by its present
        // rights.
        const RightsSet issuerRights =
            OrganizationTrust::actionAuthorRights(m_connections, m_access, offer.toObject(), offeredResource);
        if (issuerRights.contains(QStringLiteral("share"))) {
            bool everyRight = true;
            // Besides `share`, the issuer needs each right it passed on. An issuer holding share
            // and write cannot support an offer of owner and write by this route.
            for (const JsonValue& right : source.value(kRights).toList())
                everyRight = everyRight && issuerRights.contains(right.textOr());
            if (everyRight)
                return true;
        }
        // Last route, for offers that include recovery: the issuer may lack the rights above if it
        // was the custodian of the offered resource at the offer's key epoch. An offer of owner
        // alone ends here.
        if (!source.value(kRights).toList().contains(JsonValue("recovery")))
            return false;
        const JsonValue epoch = data.value(QStringLiteral("epoch"));
        if (!epoch.isInteger())
            throw TypeError(QStringLiteral("A grant offer carries no integer key epoch"));
        const std::optional<QString> custodian =
            OrganizationSecurity::custodianAtEpoch(m_access, offeredResource, epoch.toInteger());
        return custodian && offer[QStringLiteral("iss")] == JsonValue(*custodian);
    }

    OrganizationConnections& m_connections;
    OrganizationAccess& m_access;
    const JsonObject& m_rotation;
    const QString& m_resourceId;
    const JsonValue m_signer;
    // Empty for a legacy rotation, which carries no integer position. Rights, teams and
    // revocations are then read from the present state, and the before-the-rotation comparisons in
    // `clean` are skipped.
    const std::optional<qint64> m_position;
};

}  // namespace

// `verifyResource` calls this after matching the signer to the custodian of the epoch. Callers
// must expect a TypeError as well as false, since a missing signing time or offer epoch throws.
bool OrganizationVault::rotationSignerAuthorizedAt(OrganizationConnections& connections, OrganizationAccess& access,
                                                   const JsonObject& rotation, const QString& resourceId)
{
    return SignerAuthority(connections, access, rotation, resourceId).decide();
}

}  // namespace quorvane
