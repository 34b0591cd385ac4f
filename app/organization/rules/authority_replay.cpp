#include "app/organization/rules/authority_replay.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/rules/authority_replay_state.h"
#include "app/organization/rules/founding_checkpoint.h"
#include "app/organization/rules/journal_operation_rules.h"
#include "app/organization/authority/organization_authority.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/authority/private_authority_links.h"
#include "app/organization/rules/organization_security.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/connection/workspace_guards.h"
#include "base/errors.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace quorvane {

namespace {

const QString kRevision = QStringLiteral("revision");
const QString kHead = QStringLiteral("head");
const QString kData = QStringLiteral("data");
const QString kProof = QStringLiteral("proof");
const QString kCertificate = QStringLiteral("certificate");
const QString kLink = QStringLiteral("authorityLink");
const QString kAuthorityRevision = QStringLiteral("authorityRevision");
const QString kIdentityId = QStringLiteral("identityId");
const QString kClaims = QStringLiteral("claims");
const QString kOperation = QStringLiteral("operation");
// Operations compared at every statement, made once rather than decoded from UTF-8 each time.
const JsonValue kCheckpointOperation = QStringLiteral("organization.authority-checkpoint");
const JsonValue kRotateOperation = QStringLiteral("keys.rotate");
const JsonValue kRemovedRole = QStringLiteral("removed");

[[noreturn]] void fail(const char* sentence)
{
    throw StateError(QString::fromUtf8(sentence));
}

JsonObject objectOr(const JsonValue& value)
{
    return value.isObject() ? value.toObject() : JsonObject();
}

// The map `value` holds, without copying it, or an empty map. The reference lives as long as
// `value`.
const JsonObject& objectIn(const JsonValue& value)
{
    static const JsonObject empty;
    return value.isObject() ? value.toObject() : empty;
}

std::optional<QString> textOrNone(const JsonValue& value)
{
    return value.isText() ? std::optional<QString>(value.toText()) : std::nullopt;
}

// Whether the replay stands at `anchor`'s {revision, head}.
bool standsAt(const AuthorityReplay& replay, const JsonValue& anchor)
{
    return anchor[kRevision] == JsonValue(replay.position()) && anchor[kHead] == replay.head();
}

// The selectors of the grants that concern this identity: the grants the server lists for it,
// the offers it received, and every grant those were derived from.
QSet<QString> relevantGrantSelectors(const AuthorityReplay& replay, const JsonObject& trust)
{
    QStringList ids;
    const JsonValue grants = replay.document.value(QStringLiteral("grants"));
    if (grants.isList()) {
        for (const JsonValue& grant : grants.toList()) {
            if (grant[QStringLiteral("id")].isText() && !ids.contains(grant[QStringLiteral("id")].toText()))
                ids.append(grant[QStringLiteral("id")].toText());
        }
    }
    const JsonObject history = objectOr(trust.value(QStringLiteral("grantHistory")));
    for (const auto& [id, offer] : history) {
        if (offer[kData][QStringLiteral("recipientId")] == JsonValue(replay.self) && !ids.contains(id))
            ids.append(id);
    }
    for (qsizetype i = 0, direct = ids.size(); i < direct; ++i) {
        QString current = ids[i];
        while (true) {
            const JsonValue parent = history.value(current)[kData][QStringLiteral("parentGrantId")];
            if (!parent.isText() || ids.contains(parent.toText()))
                break;
            ids.append(parent.toText());
            current = parent.toText();
        }
    }
    QSet<QString> selectors;
    for (const QString& id : ids)
        selectors.insert(authorityProofHash(replay.scope + QStringLiteral("/grant/") + id));
    return selectors;
}

struct OrderedEntry {
    qint64 revision = -1;
    JsonValue entryValue;  // the served entry, a map, sharing the document's storage
    const JsonObject& entry() const { return entryValue.toObject(); }
    // The unverified "iss" of the entry's first token (its proof, or its link when withheld):
    // whose directory entry its verification reads. None when it is not a text.
    std::optional<QString> issuer;
    // authorityProofHash of the proof and of the link, empty where the entry has none.
    QString proofHash;
    QString linkHash;
};

// One entry's reading for the order: its shape, its unverified claims and its hashes. It only
// reads the entry and the workspace's memos of token claims and proof hashes, which nothing
// changes while entries are read side by side; what it had to work out is kept in `learned`.
struct Learned {
    std::vector<std::pair<QString, JsonObject>> claims;
    std::vector<std::pair<QString, QString>> hashes;
};

// From `memo` only when the very same text was read before: a token that differs in a single
// byte is another key, read afresh. What was read is kept in `learned`, not in the memo, which
// only the interface thread writes.
template <typename Value, typename Read>
Value knownOr(const QHash<QString, Value>& memo, const QString& token, std::vector<std::pair<QString, Value>>& learned,
              Read read)
{
    const auto known = memo.constFind(token);
    if (known != memo.cend())
        return *known;
    Value value = read(token);
    learned.emplace_back(token, value);
    return value;
}

JsonObject claimsOf(const OrganizationAccess& access, const QString& token, Learned& learned)
{
    return knownOr(access.tokenClaims, token, learned.claims,
                   [](const QString& text) { return OrganizationSharing::payload(text); });
}

QString hashOf(const OrganizationAccess& access, const QString& token, Learned& learned)
{
    return knownOr(access.proofHashes, token, learned.hashes,
                   [](const QString& text) { return authorityProofHash(text); });
}

OrderedEntry readEntry(const OrganizationAccess& access, const JsonValue& entry, Learned& learned)
{
    if (!entry.isObject())
        throw TypeError(QStringLiteral("An authority statement entry is not a map"));
    const JsonValue proof = entry[kProof];
    const JsonValue link = entry[kLink];
    if (!proof.isText() && !link.isText())
        throw TypeError(QStringLiteral("An authority statement entry carries neither proof nor authority link"));
    const JsonObject payload = claimsOf(access, proof.isText() ? proof.toText() : link.toText(), learned);
    return OrderedEntry{payload.value(kData)[kAuthorityRevision].integerOr(-1), entry,
                        textOrNone(payload.value(QStringLiteral("iss"))),
                        proof.isText() ? hashOf(access, proof.toText(), learned) : QString(),
                        link.isText() ? hashOf(access, link.toText(), learned) : QString()};
}

// Reads every entry, on a few threads for a long journal: the unverified claims and the hashes
// of thousands of tokens would otherwise hold the interface thread for most of the replay. The
// readers touch nothing but their own entries and results and the workspace's memos, which they
// only read (the texts they share are reference counted atomically), and all of them are joined
// before this returns; what they learned goes into the memos after, so the next load of the same
// journal reads none of its tokens again. A failure is reported for the first entry in journal
// order that fails, as a reading one by one would report it.
std::vector<OrderedEntry> readEntries(const OrganizationAccess& access, const JsonArray& statements)
{
    const size_t count = size_t(statements.size());
    std::vector<OrderedEntry> read(count);
    std::vector<std::exception_ptr> failures(count);
    // Below a few hundred entries a thread costs more than it saves.
    constexpr size_t kPerThread = 256;
    constexpr unsigned kMaxReaders = 4;
    // Asked once per run: the system answers by reading a file, which every replay would pay.
    static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t parts = std::clamp<size_t>(count / kPerThread, 1, std::min(cores, kMaxReaders));
    std::vector<Learned> learned(parts);
    const auto readRange = [&](size_t part, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            try {
                read[i] = readEntry(access, statements[qsizetype(i)], learned[part]);
            } catch (...) {
                failures[i] = std::current_exception();
                return;  // what follows it is never looked at
            }
        }
    };
    std::vector<std::thread> readers;
    const size_t step = (count + parts - 1) / parts;
    for (size_t part = 1; part < parts; ++part) {
        try {
            readers.emplace_back(readRange, part, part * step, std::min(count, (part + 1) * step));
        } catch (const std::system_error&) {
            readRange(part, part * step, std::min(count, (part + 1) * step));
        }
    }
    readRange(0, 0, std::min(count, step));
    for (std::thread& reader : readers)
        reader.join();
    for (Learned& part : learned) {
        for (auto& [token, claims] : part.claims)
            access.tokenClaims.insert(token, std::move(claims));
        for (auto& [token, digest] : part.hashes)
            access.proofHashes.insert(token, std::move(digest));
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure)
            std::rethrow_exception(failure);
    }
    return read;
}

// The entries of the document's journal by the chain position their token claims, unverified.
// Equal positions keep no particular order: the chain rule refuses the second one anyway.
std::vector<OrderedEntry> orderedStatements(const OrganizationAccess& access, const JsonObject& document)
{
    const JsonValue statements = document.value(QStringLiteral("statements"));
    if (!statements.isNull() && !statements.isList())
        throw TypeError(QStringLiteral("The authority statements are not a list"));
    if (statements.isNull())
        return {};
    std::vector<OrderedEntry> ordered = readEntries(access, statements.toList());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const OrderedEntry& a, const OrderedEntry& b) { return a.revision < b.revision; });
    return ordered;
}

// The verifications of the walk, started ahead of it: while this thread applies one statement, the
// security library's worker already checks the signatures of the next ones. Results are taken
// strictly in journal order, so a failure surfaces where the walk reaches it, exactly as if each
// token were verified there. A token is started ahead only when its issuer's directory entry is
// cached; the first token of an issuer is verified at its turn, so a directory is fetched once.
// Verifications left behind by a failed walk finish on their own and are discarded.
class VerificationPipeline {
public:
    static constexpr size_t kAhead = 64;

    VerificationPipeline(OrganizationConnections& connections, OrganizationAccess* access,
                         const std::vector<OrderedEntry>& ordered, bool personal)
        : m_connections(connections), m_access(access), m_ordered(ordered), m_personal(personal)
    {
        m_statements.resize(ordered.size());
        m_links.resize(ordered.size());
    }

    // The verification of entry `index`'s first token (its proof, or its link when withheld).
    // The walk waits for this one: it is sent before the ones ahead, or at the start of every
    // replay it would queue behind a full window of them.
    QCoro::Task<JsonObject> statement(size_t index)
    {
        QCoro::Task<JsonObject> current = take(m_statements, index, first(index), m_ordered[index].issuer);
        startAhead(index);
        return current;
    }

    // The separate verification of entry `index`'s link, for an entry that carries its proof.
    QCoro::Task<JsonObject> link(size_t index)
    {
        return take(m_links, index, m_ordered[index].entry().value(kLink).textOr(), std::nullopt);
    }

private:
    QString first(size_t index) const
    {
        const JsonObject& entry = m_ordered[index].entry();
        return entry.value(kProof).isText() ? entry.value(kProof).toText() : entry.value(kLink).textOr();
    }

    // `issuer` is the token's unverified issuer when the ordering read it already.
    QCoro::Task<JsonObject> verify(size_t index, QString token, std::optional<QString> issuer)
    {
        std::optional<QString> certificate = textOrNone(m_ordered[index].entry().value(kCertificate));
        return OrganizationSharing::verifyAction(m_connections, m_access, std::move(token), std::move(certificate),
                                                 std::move(issuer));
    }

    QCoro::Task<JsonObject> take(std::vector<std::optional<QCoro::Task<JsonObject>>>& tasks, size_t index, QString token,
                                 std::optional<QString> issuer)
    {
        if (!tasks[index])
            return verify(index, std::move(token), std::move(issuer));
        QCoro::Task<JsonObject> task = std::move(*tasks[index]);
        tasks[index].reset();
        return task;
    }

    void startAhead(size_t index)
    {
        for (size_t next = std::max(m_started, index + 1); next < m_ordered.size() && next <= index + kAhead; ++next) {
            m_started = next + 1;
            const OrderedEntry& item = m_ordered[next];
            if (!item.issuer || !m_access->directoryCache.contains(*item.issuer))
                continue;
            m_statements[next] = verify(next, first(next), item.issuer);
            if (m_personal && item.entry().value(kProof).isText() && item.entry().value(kLink).isText())
                m_links[next] = verify(next, item.entry().value(kLink).toText(), std::nullopt);
        }
    }

    OrganizationConnections& m_connections;
    OrganizationAccess* m_access;
    const std::vector<OrderedEntry>& m_ordered;
    const bool m_personal;
    size_t m_started = 0;
    std::vector<std::optional<QCoro::Task<JsonObject>>> m_statements;
    std::vector<std::optional<QCoro::Task<JsonObject>>> m_links;
};

// Whether an accepted statement covers a pending local exclusion: the same identity, signed at
// or after the exclusion's position, and of the exclusion's kind.
bool exclusionCovered(const JsonValue& exclusion, const JsonObject& claims)
{
    const JsonValue excluded = exclusion[kData];
    const JsonValue data = claims.value(kData);
    const JsonValue identity = excluded[kIdentityId];
    if (!identity.isText() || data[kIdentityId] != identity || !excluded[kAuthorityRevision].isInteger()
        || !data[kAuthorityRevision].isInteger()
        || data[kAuthorityRevision].toInteger() < excluded[kAuthorityRevision].toInteger())
        return false;
    const JsonValue op = claims.value(QStringLiteral("op"));
    const JsonValue excludedOp = exclusion[QStringLiteral("op")];
    if (excludedOp == JsonValue("organization.access-revoke"))
        return op == excludedOp && data[QStringLiteral("resourceId")] == excluded[QStringLiteral("resourceId")];
    if (excludedOp == JsonValue("membership.change"))
        return op == excludedOp && data[QStringLiteral("role")] == JsonValue("removed");
    return op == JsonValue("organization.member-security") && data[QStringLiteral("suspended")] == JsonValue(true);
}

// The end of a successful replay: everything it derived goes into the trust document at once.
void storeReplay(AuthorityReplay& replay, JsonObject& trust)
{
    OrganizationAccess& access = replay.access;
    const qint64 position = replay.position();
    if (replay.cutoff.isNull()) {
        const bool stored = replay.storedJournal.isObject();
        trust.insert(QStringLiteral("approvalBindingCutoff"),
                     JsonObject{{kRevision, stored ? replay.storedJournal[kRevision] : JsonValue(position)},
                                {kHead, stored ? replay.storedJournal[kHead] : replay.head()}});
    }
    if (replay.twoPersonApproval() && replay.activeOwners().size() < 2)
        replay.note(QStringLiteral("Two-person approval has fewer than two active owners. Emergency owner recovery is "
                                   "required before sensitive changes."));
    access.notices.append(replay.notes);
    access.activeOwners.clear();
    for (const QString& owner : replay.activeOwners())
        access.activeOwners.insert(owner);
    access.activeAdministrators.clear();
    for (const QString& administrator : replay.activeAdministrators())
        access.activeAdministrators.insert(administrator);
    // The record's maps are read in place: copying the accepted map would touch every statement
    // of the journal once more.
    const JsonValue acceptedValue = replay.record.value(QStringLiteral("accepted"));
    const JsonObject& accepted = objectIn(acceptedValue);
    trust.insert(QStringLiteral("authorityJournal"), replay.record);

    // This device's cutover stays pending only while the journal ends exactly at its position.
    if (replay.cutover
        && (accepted.contains(replay.cutoverProof)
            || position > replay.cutover->value(kData)[kAuthorityRevision].integerOr(position)))
        trust.remove(QStringLiteral("pendingAuthorityCutover"));

    JsonObject revoked = objectOr(trust.value(QStringLiteral("revoked")));
    for (const auto& [grantId, revocation] : replay.legacyRevocations) {
        if (!revoked.contains(grantId))
            revoked.insert(grantId, revocation);
    }
    trust.insert(QStringLiteral("revoked"), revoked);

    JsonObject removed = objectOr(trust.value(QStringLiteral("removedMembers")));
    const JsonValue roleProofsValue = replay.record.value(QStringLiteral("roleProofs"));
    const JsonObject& roleProofs = objectIn(roleProofsValue);
    const JsonValue rolesValue = replay.record.value(QStringLiteral("roles"));
    for (const auto& [identity, role] : objectIn(rolesValue)) {
        if (role == kRemovedRole)
            removed.insert(identity, JsonObject{{kAuthorityRevision, position}});
        else if (roleProofs.contains(identity))
            removed.remove(identity);
    }
    trust.insert(QStringLiteral("removedMembers"), removed);

    if (const JsonValue exclusions = trust.value(QStringLiteral("localExclusions")); exclusions.isObject()) {
        JsonObject kept;
        for (const auto& [token, exclusion] : exclusions.toObject()) {
            bool covered = accepted.contains(token);
            for (auto it = accepted.begin(); !covered && it != accepted.end(); ++it)
                covered = it->second.isObject() && exclusionCovered(exclusion, it->second.toObject());
            if (!covered)
                kept.insert(token, exclusion);
        }
        trust.insert(QStringLiteral("localExclusions"), kept);
    }
    access.rightsCache.clear();
}

}  // namespace

QCoro::Task<> OrganizationAuthority::validateAuthorityJournal(OrganizationConnections& connections,
                                                              OrganizationAccess* access, JsonObject document)
{
    if (document.value(QStringLiteral("migrationRequired")) == JsonValue(true)) {
        access->setAuthorization(std::make_shared<JsonObject>(document));
        access->setAuthorizationIncomplete(true);
        throw OrganizationAuthorityMigrationRequired();
    }
    if (!access->trust)
        throw StateError(QStringLiteral("Load the workspace's trust document before its authorization"));
    const JsonValue authority = access->trust->value(QStringLiteral("authority"));
    if (!authority.isText())
        throw StateError(QStringLiteral("The organization authority is not pinned"));
    const qint64 lockGeneration = connections.lockGeneration();
    const qint64 generation = access->generation;
    AuthorityReplay replay(connections, *access, document, authority.toText(),
                           OrganizationSharing::identityId(connections, *access));
    replay.storedJournal = access->trust->value(QStringLiteral("authorityJournal"));
    if (!replay.storedJournal.isObject())
        replay.storedJournal = JsonValue();
    replay.reviewedHead = access->trust->value(QStringLiteral("reviewedLegacyApprovalHead"));
    replay.cutoff = access->trust->value(QStringLiteral("approvalBindingCutoff"));
    const JsonValue stored = replay.storedJournal;
    bool journalReached = stored.isNull() || stored[kRevision].integerOr(0) == 0;
    bool reviewReached = replay.reviewedHead.isNull();
    bool cutoffReached = replay.cutoff.isNull() || replay.cutoff[kRevision].integerOr(0) == 0;

    // This device's own protocol-3 statement, which the served journal must contain where it was
    // signed: the server cannot quietly drop the upgrade this device made.
    const JsonValue pending = access->trust->value(QStringLiteral("pendingAuthorityCutover"));
    if (!pending.isNull()) {
        if (!pending[kProof].isText())
            fail("SECURITY: Invalid saved authorization cutover");
        const QString proof = pending[kProof].toText();
        std::optional<QString> certificate = textOrNone(pending[kCertificate]);
        const JsonObject claims = co_await OrganizationSharing::verifyAction(connections, access, proof, std::move(certificate));
        guardWorkspace(connections, access, lockGeneration, generation);
        const JsonValue data = claims.value(kData);
        const JsonValue op = claims.value(QStringLiteral("op"));
        if (claims.value(QStringLiteral("iss")) != JsonValue(replay.self) || data[QStringLiteral("scopeId")] != JsonValue(replay.scope)
            || data[QStringLiteral("authorityProtocol")] != JsonValue(3)
            || (op != JsonValue("organization.authorization-upgrade") && op != JsonValue("organization.security-policy")))
            fail("SECURITY: Invalid saved authorization cutover");
        replay.cutover = claims;
        replay.cutoverProof = proof;
        replay.cutoverReached = false;
    }

    replay.relevantGrantSelectors = relevantGrantSelectors(replay, *access->trust);

    const std::vector<OrderedEntry> ordered = orderedStatements(*access, document);
    // The maps that gain an entry per statement are sized for the journal at once: grown by
    // doubling, a long journal's maps would be moved whole to fresh memory again and again.
    const qsizetype length = qsizetype(ordered.size());
    replay.map(QStringLiteral("snapshots")).reserve(length + 1);
    replay.map(QStringLiteral("commitments")).reserve(length);
    replay.map(QStringLiteral("accepted")).reserve(length);
    VerificationPipeline verifications(connections, access, ordered, replay.personal);
    for (size_t index = 0; index < ordered.size(); ++index) {
        const OrderedEntry& item = ordered[index];
        replay.enforcePendingCutover();
        const JsonObject& entry = item.entry();
        const JsonValue proofValue = entry.value(kProof);
        const bool hasProof = proofValue.isText();
        const QString proof = proofValue.textOr();
        const JsonValue link = entry.value(kLink);
        if (!hasProof && (!replay.personal || replay.self == replay.authority))
            fail("SECURITY: The vault owner must receive complete authorization evidence");
        if (!replay.personal && !link.isNull())
            fail("SECURITY: An organization authority statement carries an unverifiable authority link");
        const JsonValue certificate = entry.value(kCertificate);

        // Held once and shared by the commitment and the accepted map: the journal keeps every
        // statement's claims, and a copy per map would double what a long journal holds.
        const JsonValue claimsValue(co_await verifications.statement(index));
        const JsonObject& claims = claimsValue.toObject();
        guardWorkspace(connections, access, lockGeneration, generation);
        const JsonValue data = claims.value(kData);
        if (!data.isObject())
            throw TypeError(QStringLiteral("The authority statement data is not a map"));
        if (data[QStringLiteral("scopeId")] != JsonValue(replay.scope) || data[kAuthorityRevision] != JsonValue(replay.position())
            || data[QStringLiteral("authorityPrevious")] != replay.head())
            fail("SECURITY: Organization authority history is incomplete or forked");
        if (!replay.personal && data[QStringLiteral("authorityProtocol")] == JsonValue(3)) {
            replay.strict = true;
            replay.pinAtPosition(QStringLiteral("strictOwnerReductionFrom"));
        }

        QString commitmentKey;
        QString newHead;
        JsonObject linkData;
        if (replay.personal) {
            // The chain of a personal scope runs through the links, so that a member from whom a
            // statement was withheld can still follow it.
            if (!link.isText())
                fail("SECURITY: Personal authority link is missing");
            JsonObject linkClaims = claims;
            if (hasProof) {
                linkClaims = co_await verifications.link(index);
                guardWorkspace(connections, access, lockGeneration, generation);
            }
            validatePrivateAuthorityLink(*access, linkClaims, hasProof ? &claims : nullptr, proof);
            linkData = linkClaims.value(kData).toObject();
            commitmentKey = linkData.value(QStringLiteral("proofHash")).toText();
            newHead = item.linkHash;
            const JsonValue linkOperation = linkData.value(QStringLiteral("operation"));
            if (!hasProof && (linkOperation == JsonValue("grant.offer") || linkOperation == JsonValue("grant.revoke"))) {
                for (const JsonValue& hash : linkData.value(QStringLiteral("grantHashes")).toList()) {
                    if (replay.relevantGrantSelectors.contains(hash.toText()))
                        fail("SECURITY: Relevant grant authority was withheld");
                }
            }
        } else {
            commitmentKey = item.proofHash;
            newHead = commitmentKey;
        }

        const JsonValue operation = hasProof ? claims.value(QStringLiteral("op")) : linkData.value(QStringLiteral("operation"));
        JsonObject commitmentEntries{{kClaims, claimsValue}, {kOperation, operation}};
        if (replay.personal)
            commitmentEntries.insert(QStringLiteral("linkData"), linkData);
        const JsonValue commitment(std::move(commitmentEntries));
        replay.map(QStringLiteral("commitments")).insert(commitmentKey, commitment);
        for (const QString& selector : OrganizationAuthority::grantOfferSelectors(*access, commitment))
            replay.journaledGrantSelectors.insert(selector);

        if (replay.personal && claims.value(QStringLiteral("iss")) == JsonValue(replay.authority)
            && operation == kRotateOperation) {
            JsonObject& floors = replay.map(QStringLiteral("rotationFloors"));
            for (const QString& selector : objectOr(linkData.value(QStringLiteral("resourceViewHashes"))).keys()) {
                if (floors.value(selector).integerOr(-1) < replay.position())
                    floors.insert(selector, replay.position());
            }
        }

        // A withheld statement holds its place in the chain only.
        bool applied = false;
        if (hasProof && operation == kCheckpointOperation) {
            JsonObject checkpoint = claims;
            co_await applyFoundingCheckpoint(&replay, std::move(checkpoint));
            guardWorkspace(connections, access, lockGeneration, generation);
            applied = true;
        } else if (hasProof) {
            applied = applyOperationRules(replay, claims, proof, certificate) == OperationOutcome::Applied;
        }
        if (applied)
            AuthorityJournal::accept(replay.record, proof, claimsValue);
        AuthorityJournal::advance(replay.record, newHead, &replay.snapshotMemo);

        cutoffReached = cutoffReached || standsAt(replay, replay.cutoff);
        reviewReached = reviewReached || standsAt(replay, replay.reviewedHead);
        journalReached = journalReached || standsAt(replay, stored);
    }

    replay.enforcePendingCutover();
    if (!replay.cutoverReached)
        fail("SECURITY: Pending authorization cutover history was withheld");
    const qint64 position = replay.position();
    const JsonValue servedRevision = document.value(kAuthorityRevision);
    const qint64 served = servedRevision.isNull() ? 0 : servedRevision.integerOr(-1);
    if (!journalReached || position < stored[kRevision].integerOr(0) || served != position
        || document.value(QStringLiteral("authorityHead")) != replay.head())
        fail("SECURITY: Organization authority rollback or fork detected");
    if (!cutoffReached)
        fail("SECURITY: Approval upgrade cutoff was omitted or forked");
    qint64 bindingCutoff = replay.cutoff.isObject() ? replay.cutoff[kRevision].integerOr(position)
                         : stored.isObject()        ? stored[kRevision].integerOr(position)
                                                    : position;
    const JsonValue bindingRevision = replay.record.value(QStringLiteral("approvalBindingRevision"));
    if (bindingRevision.isInteger())
        bindingCutoff = std::min(bindingCutoff, bindingRevision.toInteger());
    for (const qint64 unbound : replay.unboundApprovals) {
        if (unbound > bindingCutoff)
            fail("SECURITY: An unbound approval was executed after the authorization upgrade cutoff");
    }
    if (!reviewReached)
        fail("SECURITY: Reviewed legacy approval history was omitted or forked");
    if (!replay.unreviewedApprovals.isEmpty()) {
        access->setAuthorization(std::make_shared<JsonObject>(document));
        access->setAuthorizationIncomplete(true);
        throw OrganizationApprovalHistoryReviewRequired(position, replay.head().textOr(),
                                                        qint64(replay.unreviewedApprovals.size()));
    }
    storeReplay(replay, *access->trust);
}

}  // namespace quorvane
