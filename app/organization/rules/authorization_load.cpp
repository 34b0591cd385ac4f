// The authorization load: one fetched document turned into the workspace's verified indexes.
#include "app/organization/rules/authorization_load.h"

#include "app/organization/rules/authority_pinning.h"
#include "app/organization/rules/authority_replay.h"
#include "app/organization/rules/author_rights.h"
#include "app/organization/authority/authorization_document.h"
#include "app/organization/rules/custody_evidence.h"
#include "app/organization/rules/grant_queries.h"
#include "app/organization/authority/journal_queries.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/authority/organization_trust.h"
#include "app/organization/rules/recovery_ownership.h"
#include "app/organization/rules/revocation_evidence.h"
#include "app/organization/rules/security_revocation.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"
#include "base/json_maps.h"

#include <QHash>

#include <optional>
#include <vector>

namespace quorvane {

namespace {

const QString kId = QStringLiteral("id");
const QString kData = QStringLiteral("data");
const QString kProof = QStringLiteral("proof");
const QString kClaimsProof = QStringLiteral("_proof");
const QString kCertificate = QStringLiteral("certificate");
const QString kRevoked = QStringLiteral("revoked");
const QString kGrantHistory = QStringLiteral("grantHistory");
const QString kEffectiveFromBeginning = QStringLiteral("effectiveFromBeginning");
const int kMaxRevocationPasses = 64;

const QString kSecurityEvidenceIncomplete =
    QStringLiteral("Security revocation evidence could not be authenticated. Sharing and rotation are paused.");
const QString kUnpositionedRevocation = QStringLiteral(
    "A legacy revocation has no authenticated journal position. Its grant stays restricted until the owner upgrades "
    "or reissues it; unrelated rotation remains available.");
const QString kRejectedRevocation = QStringLiteral("Rejected a revocation without authenticated grant authority.");

// Claims plus "_proof": a copy of the claims with the token added at the end.
JsonObject withProof(JsonObject claims, const QString& proof)
{
    claims.remove(kClaimsProof);
    claims.insert(kClaimsProof, proof);
    return claims;
}

std::optional<QString> textOrNone(const JsonValue& value)
{
    if (value.isText())
        return value.toText();
    return std::nullopt;
}

bool upgradeStatement(const QString& proof)
{
    try {
        const JsonValue operation = OrganizationSharing::payload(proof).value(QStringLiteral("op"));
        return operation == JsonValue("organization.authorization-upgrade");
    } catch (const std::exception&) {
        return false;
    }
}

JsonObject& trustMap(OrganizationAccess& access, const QString& key)
{
    JsonObject& trust = *access.trust;
    if (!trust.value(key).isObject())
        trust.insert(key, JsonObject());
    return trust.find(key)->toObject();
}

JsonObject journalAccepted(const OrganizationAccess& access)
{
    const JsonValue accepted = access.trust->value(QStringLiteral("authorityJournal"))[QStringLiteral("accepted")];
    return accepted.isObject() ? accepted.toObject() : JsonObject();
}

// The state of one load. Every wait is followed by the workspace guard, so a load of an older
// session never touches the workspace again; errors of single records are caught only after the
// guard has passed, so a lock is never mistaken for a rejected record.
class AuthorizationLoader {
public:
    // `access` is not owned; the registry may destroy it while the load waits.
    AuthorizationLoader(OrganizationConnections& connections, OrganizationAccess* access, AuthorizationSave save)
        : m_connections(connections),
          m_access(access),
          m_save(save),
          m_lockGeneration(connections.lockGeneration()),
          m_generation(access->generation),
          m_scope(access->organizationId)
    {
    }

    void guard() const { guardWorkspace(m_connections, m_access, m_lockGeneration, m_generation); }

    QCoro::Task<> run();

private:
    QCoro::Task<> pinAuthority(QString authorityId);
    void applyJournalGrantHistory();
    QCoro::Task<> verifyCreations();
    // When the earlier records, all accepted under distinct ids, come again in their order (new
    // items anywhere among them), each one's verdict at its place in `verdicts`, and true.
    // False otherwise, and `verdicts` holds none: the lookup by id decides.
    bool earlierInOrder(const JsonArray& records, const JsonArray& earlierRecords,
                        std::vector<const JsonValue*>& verdicts) const;
    QCoro::Task<> verifyGrantOffers();
    QCoro::Task<> validateSecurityRevocations();
    QCoro::Task<> verifyRevocations();
    QCoro::Task<bool> acceptPositioned(JsonObject candidate);
    QCoro::Task<bool> acceptUndated(JsonObject candidate);

    OrganizationConnections& m_connections;
    OrganizationAccess* m_access;
    const AuthorizationSave m_save;
    const qint64 m_lockGeneration;
    const qint64 m_generation;
    const QString m_scope;
    JsonObject m_document;
    // What the previous load of this session left, and what this one will leave.
    std::shared_ptr<const VerifiedAuthorization> m_earlier;
    std::shared_ptr<VerifiedAuthorization> m_verified;
    // The trust document as the load found it (shares its storage until the load changes it).
    JsonObject m_trustBefore;
    // The creations first seen since the previous load, as this one took them.
    JsonObject m_served;
};

QCoro::Task<> AuthorizationLoader::run()
{
    co_await OrganizationTrust::loadTrust(m_connections, m_access);
    guard();
    m_trustBefore = *m_access->trust;
    m_access->rightsCache.clear();
    m_access->grantIndex.clear();
    m_access->setAuthorizationIncomplete(false);

    m_earlier = m_access->lastAuthorization;
    m_verified = std::make_shared<VerifiedAuthorization>();
    std::shared_ptr<const OrganizationAuthority::AssembledAuthorization> assembledBefore;
    if (m_earlier)
        assembledBefore = std::shared_ptr<const OrganizationAuthority::AssembledAuthorization>(m_earlier, &m_earlier->assembled);
    m_served = m_access->servedCreations;
    // The earlier creations by id, in their order, each once: what that load accepted whole.
    std::shared_ptr<const JsonObject> earlierIds;
    if (m_earlier && m_earlier->creationsReusable)
        earlierIds = std::shared_ptr<const JsonObject>(m_earlier, &m_earlier->creations);
    m_verified->assembled = co_await OrganizationAuthority::assembleAuthorization(
        m_connections, m_access, std::move(assembledBefore), m_served, std::move(earlierIds));
    guard();
    m_document = m_verified->assembled.document;
    const JsonValue authorityId = m_document.value(QStringLiteral("authorityId"));
    if (!authorityId.isText())
        throw StateError(QStringLiteral("The authorization document names no authority"));
    if (m_access->trust->value(QStringLiteral("authority")).isNull())
        co_await pinAuthority(authorityId.toText());
    if (m_access->trust->value(QStringLiteral("authority")) != authorityId)
        throw StateError(QStringLiteral("Verify the organization authority Identity ID before opening this vault: ")
                         + authorityId.toText());

    OrganizationTrust::seedLegacyGrantPins(*m_access);
    co_await OrganizationAuthority::validateAuthorityJournal(m_connections, m_access, m_document);
    guard();
    OrganizationAuthority::resolveJournaledProofReferences(m_document);

    // An authorization upgrade supersedes the legacy "from the beginning" reading of a revocation.
    JsonObject& revoked = trustMap(*m_access, kRevoked);
    for (const QString& grantId : revoked.keys()) {
        JsonValue* entry = revoked.find(grantId);
        if (entry->isObject() && (*entry)[kProof].isText() && upgradeStatement((*entry)[kProof].toText()))
            entry->toObject().remove(kEffectiveFromBeginning);
    }
    OrganizationTrust::applyUpgradeNoticeRule(*m_access, m_document);
    applyJournalGrantHistory();

    m_access->creations = {};
    m_access->grantOffers = {};
    co_await verifyCreations();
    co_await verifyGrantOffers();
    for (const auto& [grantId, offer] : m_access->grantOffers)
        OrganizationTrust::indexGrantOffer(*m_access, offer.toObject());
    co_await validateSecurityRevocations();
    co_await verifyRevocations();
}

QCoro::Task<> AuthorizationLoader::pinAuthority(QString authorityId)
{
    bool pin = false;
    if (m_access->personal()) {
        pin = m_scope == QStringLiteral("personal-") + authorityId;
    } else {
        // Only an organization this device created vouches for its own authority; every other
        // one waits for the user to confirm the Identity ID.
        const std::optional<JsonObject>& state = m_connections.control(m_access->origin).state();
        pin = state && state->value(QStringLiteral("createdOrganizations"))[m_scope] == JsonValue(authorityId);
    }
    if (!pin)
        co_return;
    co_await OrganizationTrust::trustAuthority(m_connections, m_access, authorityId);
    guard();
}

void AuthorizationLoader::applyJournalGrantHistory()
{
    JsonObject& history = trustMap(*m_access, kGrantHistory);
    for (const auto& [proof, claims] : journalAccepted(*m_access)) {
        if (!claims.isObject() || claims[QStringLiteral("op")] != JsonValue("grant.offer"))
            continue;
        const QString grantId = claims[kData][QStringLiteral("id")].textOr();
        const JsonValue known = history.value(grantId);
        if (!known.isNull() && known[kClaimsProof] != JsonValue(proof))
            throw StateError(QStringLiteral("SECURITY: Immutable key grant history changed"));
        history.insert(grantId, withProof(claims.toObject(), proof));
    }
}

QCoro::Task<> AuthorizationLoader::verifyCreations()
{
    const JsonArray records = m_document.value(QStringLiteral("creations")).toList();
    // The verdicts of the previous load stand for the very same records under the same pins: a
    // verdict depends on the token, the certificate, the issuer's root key (which its identity
    // ID fixes) and the scope, nothing else. Found by item id, since new items may be listed
    // anywhere; the first accepted listing of an id counts.
    const JsonValue roots = m_access->trust->value(QStringLiteral("roots"));
    const JsonArray earlierRecords = m_earlier && m_earlier->roots == roots
        ? m_earlier->assembled.document.value(QStringLiteral("creations")).toList()
        : JsonArray();
    m_verified->roots = roots;
    // The previous load's records, all accepted under their own distinct ids and with their
    // certificates, listed again in their order with new items anywhere among them, take their
    // verdicts over at their places. When they are the leading records, taking each verdict over
    // in turn would rebuild exactly what that load left: the load starts from there instead, and
    // judges only the records that follow.
    std::vector<const JsonValue*> earlierVerdicts(size_t(records.size()), nullptr);
    const bool inOrder = earlierInOrder(records, earlierRecords, earlierVerdicts);
    const qsizetype count = earlierRecords.size();
    // The earlier records lead when the last of them is met at its own place.
    const qsizetype kept =
        inOrder && earlierVerdicts[size_t(count - 1)] == &m_earlier->creationClaims.at(count - 1) ? count : 0;
    if (kept > 0) {
        m_access->creations = m_earlier->creations;
        m_verified->creationClaims = m_earlier->creationClaims;
    }
    m_verified->creationClaims.reserve(records.size());
    if (kept == 0)
        m_access->creations.reserve(records.size());
    // Whether what this load leaves may be kept whole by the next one.
    qsizetype acceptedCount = kept;
    bool certified = true;
    // Otherwise found by item id, once per record: the loop below asks again for the records it
    // sends ahead.
    if (!inOrder) {
        QHash<QString, qsizetype> earlierIndex;
        earlierIndex.reserve(earlierRecords.size());
        for (qsizetype index = 0; index < earlierRecords.size() && index < m_earlier->creationClaims.size(); ++index) {
            const QString& id = textIn(earlierRecords.at(index), kId);
            if (m_earlier->creationClaims.at(index).isObject() && !earlierIndex.contains(id))
                earlierIndex.insert(id, index);
        }
        for (qsizetype index = 0; !earlierIndex.isEmpty() && index < records.size(); ++index) {
            const JsonValue& record = records.at(index);
            const JsonValue* id = record.isObject() ? record.toObject().find(QStringLiteral("id")) : nullptr;
            const JsonValue* certificate = record.isObject() ? record.toObject().find(kCertificate) : nullptr;
            if (!id || !id->isText() || !certificate || !certificate->isText())
                continue;
            const auto earlier = earlierIndex.constFind(id->toText());
            if (earlier != earlierIndex.cend() && record == earlierRecords.at(*earlier))
                earlierVerdicts[size_t(index)] = &m_earlier->creationClaims.at(*earlier);
        }
    }
    const auto earlierVerdict = [&earlierVerdicts](qsizetype index) { return earlierVerdicts[size_t(index)]; };
    // Every load lists every creation again: one verified before in this session is not sent to
    // the library again.
    const auto verify = [this](const JsonValue& record) {
        return OrganizationSharing::verifyRemembered(m_connections, m_access, record[kProof].toText(),
                                                     textOrNone(record[kCertificate]));
    };
    // The signatures of the next creations are checked while this one is judged, so the
    // library's verification threads work side by side instead of one request at a time. The
    // verdicts are still taken in the document's order. A creation is sent ahead only when its
    // issuer's directory entry is already cached, so each directory is fetched once, at its turn.
    // Verifications left behind by a failed load finish on their own and are discarded.
    constexpr qsizetype kAhead = 64;
    std::vector<std::optional<QCoro::Task<JsonObject>>> ahead(size_t(records.size()));
    qsizetype started = kept;
    for (qsizetype index = kept; index < records.size(); ++index) {
        const JsonValue& record = records.at(index);
        if (const JsonValue* claims = earlierVerdict(index)) {
            // A record with an earlier verdict has a text id and certificate (the verdict was
            // found under the one and given with the other).
            m_access->creations.insert(textIn(record, kId), *claims);
            m_verified->creationClaims.append(*claims);
            ++acceptedCount;
            continue;
        }
        certified = certified && record[kCertificate].isText();
        // The window is topped up in one run once half of it is left: topped up one request at
        // a time, it woke an idle verification thread for nearly every request.
        started = std::max(started, index + 1);
        const qsizetype fillTo = started <= index + kAhead / 2 ? std::min(records.size(), index + kAhead + 1) : started;
        for (; started < fillTo; ++started) {
            const JsonValue& next = records.at(started);
            if (!next[kProof].isText() || earlierVerdict(started))
                continue;
            JsonValue issuer;
            try {
                issuer = OrganizationSharing::payload(*m_access, next[kProof].toText()).value(QStringLiteral("iss"));
            } catch (...) {
                // An unreadable token fails at its turn, as if nothing had been sent ahead.
                continue;
            }
            if (issuer.isText() && m_access->directoryCache.contains(issuer.toText()))
                ahead[size_t(started)] = verify(next);
        }
        bool accepted = false;
        try {
            QString proof = record[kProof].toText();
            std::optional<QCoro::Task<JsonObject>> pending = std::move(ahead[size_t(index)]);
            ahead[size_t(index)].reset();
            JsonObject claims;
            if (pending)
                claims = co_await std::move(*pending);
            else
                claims = co_await verify(record);
            guard();
            const JsonValue data = claims.value(kData);
            const QString id = record[QStringLiteral("id")].toText();
            if (claims.value(QStringLiteral("op")) == JsonValue("resource.write")
                && data[QStringLiteral("scopeId")] == JsonValue(m_scope) && data[QStringLiteral("id")] == JsonValue(id)
                && data[QStringLiteral("baseRevision")] == JsonValue(0)) {
                // One map for both, so that what this load keeps for the next holds nothing a
                // vault load replaces and would otherwise free.
                const JsonValue creation(withProof(claims, proof));
                m_verified->creationClaims.append(creation);
                m_access->creations.insert(id, creation);
                accepted = true;
                ++acceptedCount;
            }
        } catch (...) {
            guard();
        }
        if (!accepted)
            m_verified->creationClaims.append(JsonValue());
        if (!accepted)
            m_access->notices.append(QStringLiteral("Rejected creation proof for item ")
                                     + record[QStringLiteral("id")].textOr() + QLatin1Char('.'));
    }
    // Every record accepted and as many creations as records: no id was listed twice.
    m_verified->creationsReusable =
        certified && acceptedCount == records.size() && m_access->creations.size() == records.size();
    if (m_verified->creationsReusable)
        m_verified->creations = m_access->creations;
}

bool AuthorizationLoader::earlierInOrder(const JsonArray& records, const JsonArray& earlierRecords,
                                         std::vector<const JsonValue*>& verdicts) const
{
    const qsizetype count = earlierRecords.size();
    if (count == 0 || !m_earlier->creationsReusable || m_earlier->creationClaims.size() != count
        || m_earlier->creations.size() != count)
        return false;
    qsizetype next = 0;
    for (qsizetype index = 0; index < records.size() && next < count; ++index) {
        // The assembly hands over the earlier values themselves, so these compare at once.
        if (records.at(index) == earlierRecords.at(next))
            verdicts[size_t(index)] = &m_earlier->creationClaims.at(next++);
    }
    if (next == count)
        return true;
    std::fill(verdicts.begin(), verdicts.end(), nullptr);
    return false;
}

QCoro::Task<> AuthorizationLoader::verifyGrantOffers()
{
    const JsonArray records = m_document.value(QStringLiteral("grants")).toList();
    for (const JsonValue& record : records) {
        if (record[QStringLiteral("offer")] == JsonValue(QString()))
            continue;
        bool accepted = false;
        try {
            QString proof = record[kProof].toText();
            const JsonObject claims = co_await OrganizationSharing::verifyAction(m_connections, m_access, proof);
            guard();
            const JsonValue data = claims.value(kData);
            const QString id = record[QStringLiteral("id")].toText();
            if (claims.value(QStringLiteral("op")) == JsonValue("grant.offer")
                && OrganizationTrust::trustedGrantOffer(*m_access, id, proof)
                && data[QStringLiteral("id")] == JsonValue(id)
                && data[QStringLiteral("resourceId")] == record[QStringLiteral("resourceId")]
                && claims.value(QStringLiteral("iss")) == record[QStringLiteral("senderId")]
                && data[QStringLiteral("recipientId")] == record[QStringLiteral("recipientId")]) {
                JsonObject& history = trustMap(*m_access, kGrantHistory);
                const JsonValue known = history.value(id);
                // A server that lists another offer under a remembered grant id is refused here;
                // only the journal's own offers make that fatal.
                if (known.isNull() || known[kClaimsProof] == JsonValue(proof)) {
                    history.insert(id, withProof(claims, proof));
                    m_access->grantOffers.insert(id, withProof(claims, proof));
                    accepted = true;
                }
            }
        } catch (...) {
            guard();
        }
        if (!accepted)
            m_access->notices.append(QStringLiteral("Rejected sharing authority for ")
                                     + record[QStringLiteral("id")].textOr() + QLatin1Char('.'));
    }
}

QCoro::Task<> AuthorizationLoader::validateSecurityRevocations()
{
    JsonArray pending = OrganizationTrust::grantsWithRevocationProofs(m_document);
    // Revocations may rest on each other (a parent's revocation covers its child): each pass
    // retries what is still pending, until a pass makes no progress.
    for (int pass = 0; pass < kMaxRevocationPasses && !pending.isEmpty(); ++pass) {
        const JsonArray snapshot = pending;
        bool progress = false;
        for (const JsonValue& grant : snapshot) {
            bool validated = false;
            try {
                JsonObject record = grant.toObject();
                co_await OrganizationSecurity::validateSecurityGrantRevocation(m_connections, m_access,
                                                                               std::move(record));
                guard();
                validated = true;
            } catch (...) {
                guard();
            }
            if (validated) {
                pending.removeOne(grant);
                progress = true;
            }
        }
        if (!progress)
            break;
    }
    if (!pending.isEmpty()) {
        m_access->setAuthorizationIncomplete(true);
        m_access->notices.append(kSecurityEvidenceIncomplete);
    }
}

QCoro::Task<> AuthorizationLoader::verifyRevocations()
{
    m_access->rightsCache.clear();

    // Every served record is checked before anything is swept, so a malformed record cannot end
    // the load while swept entries exist only in this load's memory.
    const JsonArray records = m_document.value(QStringLiteral("revocations")).toList();
    for (const JsonValue& record : records) {
        if (!record.isObject() || !record[kProof].isText())
            throw StateError(QStringLiteral("Invalid revocation record"));
    }

    const JsonObject revokedBefore = trustMap(*m_access, kRevoked);
    try {
        OrganizationAccess& workspace = *m_access;
        const JsonArray swept = OrganizationTrust::sweepRevoked(workspace, [&workspace](const QString& grantId) {
            return OrganizationTrust::knownRevocationGrant(workspace, JsonValue(grantId)).has_value();
        });

        JsonObject candidates;
        JsonObject sweptByProof;
        for (const JsonValue& entry : swept) {
            if (entry[kProof].isText()) {
                candidates.insert(entry[kProof].toText(), entry);
                sweptByProof.insert(entry[kProof].toText(), entry);
            }
        }
        for (const JsonValue& record : records)
            candidates.insert(record[kProof].toText(), record);
        const JsonObject accepted = journalAccepted(*m_access);
        for (const JsonValue& statement : m_document.value(QStringLiteral("statements")).toList()) {
            const JsonValue proof = statement[kProof];
            if (proof.isText() && accepted.value(proof.toText())[QStringLiteral("op")] == JsonValue("grant.revoke"))
                candidates.insert(proof.toText(), statement);
        }

        for (const auto& [proof, value] : candidates) {
            // A listed record replaces this device's own copy of the same revocation; should the
            // listed one not verify (a certificate the server swapped), the copy this device
            // accepted before is tried as well, so a server cannot drop it that way.
            std::vector<JsonObject> tries{value.toObject()};
            if (const JsonValue own = sweptByProof.value(proof); own.isObject() && own != value)
                tries.push_back(own.toObject());
            bool kept = false;
            for (JsonObject candidate : tries) {
                candidate.remove(kEffectiveFromBeginning);
                kept = co_await acceptPositioned(candidate);
                if (!kept)
                    kept = co_await acceptUndated(candidate);
                if (kept)
                    break;
            }
            if (!kept)
                m_access->notices.append(kRejectedRevocation);
        }

        m_access->setAuthorization(std::make_shared<JsonObject>(m_document));
        co_await OrganizationSecurity::validateRecoveryCustody(m_connections, m_access, m_document);
        guard();
        OrganizationSecurity::validateRecoveryOwnership(*m_access);
        // What this load verified is saved; a load that changed nothing leaves the saving of
        // other changes to the operations that made them (a rotation run saves its job before
        // each request it posts), instead of sealing the whole document once more.
        if (m_save == AuthorizationSave::Now && *m_access->trust != m_trustBefore)
            co_await OrganizationTrust::saveTrust(m_connections, m_access);
        m_access->lastAuthorization = m_verified;
        // This document lists them now, or a full load found they are not listed.
        for (const auto& [id, record] : m_served) {
            if (m_access->servedCreations.value(id) == record)
                m_access->servedCreations.remove(id);
        }
    } catch (...) {
        // Entries swept for re-verification live only in memory until the save: put back every
        // one that was not re-added, so the next save by anyone keeps them.
        if (holdsWorkspace(m_connections, m_access) && m_connections.lockGeneration() == m_lockGeneration
            && m_access->generation == m_generation && m_access->trust) {
            JsonObject& revoked = trustMap(*m_access, kRevoked);
            for (const auto& [grantId, entry] : revokedBefore) {
                if (!revoked.contains(grantId))
                    revoked.insert(grantId, entry);
            }
        }
        throw;
    }
}

QCoro::Task<bool> AuthorizationLoader::acceptPositioned(JsonObject candidate)
{
    try {
        const QString proof = candidate.value(kProof).toText();
        std::optional<QString> certificate = textOrNone(candidate.value(kCertificate));
        const JsonObject claims =
            co_await OrganizationSharing::verifyAction(m_connections, m_access, proof, std::move(certificate));
        guard();
        const JsonValue data = claims.value(kData);
        const JsonValue grantId = data[QStringLiteral("id")];
        const std::optional<JsonObject> grant = OrganizationTrust::knownRevocationGrant(*m_access, grantId);
        if (claims.value(QStringLiteral("op")) != JsonValue("grant.revoke")
            || data[QStringLiteral("scopeId")] != JsonValue(m_scope) || !grant)
            co_return false;
        const JsonValue stored = trustMap(*m_access, kRevoked).value(grantId.toText());
        const bool alreadyPositioned = stored.isObject() && stored[QStringLiteral("unpositioned")] != JsonValue(true)
            && !OrganizationTrust::undatedRevocationEvidence(stored) && stored[kProof] == JsonValue(proof);
        if (!alreadyPositioned) {
            if (!OrganizationAuthority::authorityStatementAccepted(*m_access, proof)
                && !OrganizationTrust::checkpointedLegacyRevocation(*m_access, claims))
                co_return false;
            if (claims.value(QStringLiteral("iss")) != grant->value(QStringLiteral("iss"))) {
                const QString resourceId = grant->value(kData)[QStringLiteral("resourceId")].toText();
                const JsonObject revocation = withProof(claims, proof);
                const RightsSet rights =
                    OrganizationTrust::revocationAuthorRights(m_connections, *m_access, revocation, resourceId);
                if (!rights.contains(QStringLiteral("owner")))
                    co_return false;
            }
        }
        // Looked up again: the rights rules above may have written to the trust document.
        trustMap(*m_access, kRevoked).insert(grantId.toText(), candidate);
        m_access->rightsCache.clear();
        co_return true;
    } catch (...) {
        guard();
    }
    co_return false;
}

QCoro::Task<bool> AuthorizationLoader::acceptUndated(JsonObject candidate)
{
    try {
        const QString proof = candidate.value(kProof).toText();
        std::optional<QString> certificate = textOrNone(candidate.value(kCertificate));
        const JsonObject claims =
            co_await OrganizationSharing::verifyAction(m_connections, m_access, proof, std::move(certificate));
        guard();
        const JsonValue data = claims.value(kData);
        const JsonValue grantId = data[QStringLiteral("id")];
        const JsonValue signer = claims.value(QStringLiteral("iss"));
        const std::optional<JsonObject> grant = OrganizationTrust::knownRevocationGrant(*m_access, grantId, true);
        const bool signerIsGrantor = signer.isText() && grant && grant->value(QStringLiteral("iss")) == signer;
        if (claims.value(QStringLiteral("op")) != JsonValue("grant.revoke")
            || data[QStringLiteral("scopeId")] != JsonValue(m_scope)
            || !data[QStringLiteral("authorityRevision")].isNull() || !grant)
            co_return false;
        if (!m_access->personal()) {
            const bool standing = signerIsGrantor ? !OrganizationSecurity::memberSuspended(*m_access, signer.toText())
                                                  : OrganizationTrust::legacyRevocationSignerActive(*m_access, signer);
            if (!standing)
                co_return false;
        }
        if (!signerIsGrantor) {
            RightsPoint point;
            point.historical = true;
            point.preJournal = true;
            const QString resourceId = grant->value(kData)[QStringLiteral("resourceId")].toText();
            const RightsSet rights =
                OrganizationTrust::authorRights(m_connections, *m_access, signer.toText(), resourceId, point);
            if (!rights.contains(QStringLiteral("owner")))
                co_return false;
        }
        OrganizationTrust::rememberUnpositionedRevocation(*m_access, grantId.toText(), candidate);
        m_access->rightsCache.clear();
        m_access->notices.append(kUnpositionedRevocation);
        co_return true;
    } catch (...) {
        guard();
    }
    co_return false;
}

}  // namespace

QCoro::Task<> OrganizationTrust::loadAuthorization(OrganizationConnections& connections, OrganizationAccess* access,
                                                   AuthorizationSave save)
{
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    const std::shared_ptr<AuthorizationLoad> running = access->authorizationLoad;
    if (running && running->lockGeneration == lockGeneration && running->generation == generation) {
        co_await running->done;
        guardWorkspace(connections, access, lockGeneration, generation);
        // The load joined left its save to its caller; this caller expects it made.
        if (running->saveByCaller && save == AuthorizationSave::Now) {
            co_await saveTrust(connections, access);
            guardWorkspace(connections, access, lockGeneration, generation);
        }
        co_return;
    }

    // A load of an older session may still run: its next guard ends it, and it is not joined.
    const auto load = std::make_shared<AuthorizationLoad>();
    load->lockGeneration = lockGeneration;
    load->generation = generation;
    load->saveByCaller = save == AuthorizationSave::ByCaller;
    access->authorizationLoad = load;
    try {
        AuthorizationLoader loader(connections, access, save);
        co_await loader.run();
        if (access->authorizationLoad == load)
            access->authorizationLoad.reset();
        load->done.complete();
    } catch (...) {
        if (holdsWorkspace(connections, access) && access->authorizationLoad == load)
            access->authorizationLoad.reset();
        load->done.fail(std::current_exception());
        throw;
    }
}

}  // namespace quorvane
