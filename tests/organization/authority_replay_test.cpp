// The authority journal replay end to end: journals signed by this device through the security
// library and by peers through the shared crypto library, verified against their directory
// entries on the test server, chained, cut over, and checked at the end against rollback, forks
// and unreviewed approval history.
#include "tests/organization/journal_fixture.h"

#include <QCryptographicHash>

namespace quorvane::test {
namespace {

const QString kForked = QStringLiteral("SECURITY: Organization authority history is incomplete or forked");
const QString kRollback = QStringLiteral("SECURITY: Organization authority rollback or fork detected");

// Data of a rotation fence over `resourceIds`: an operation every member may journal.
JsonObject fence(const QStringList& resourceIds = {QStringLiteral("r1")})
{
    JsonArray ids;
    for (const QString& id : resourceIds)
        ids.append(id);
    return JsonObject{{"rotationId", newId()}, {"rotationHash", authorityProofHash(newId())}, {"resourceIds", ids}};
}

class AuthorityReplayTest : public JournalTest {
public:
    // An organization founded by this device with a journal of `count` rotation fences.
    std::pair<OrganizationAccess*, Journal> fencedOrganization(int count)
    {
        OrganizationAccess& access = organization(identityId());
        Journal journal = journalOf(access);
        for (int i = 0; i < count; ++i)
            journal.add(self(), "keys.rotation-fence", fence());
        return {&access, journal};
    }
};

TEST_F(AuthorityReplayTest, AnEmptyJournalPinsTheCutoffAtZeroAndLeavesTheFounderTheOnlyOwner)
{
    OrganizationAccess& access = organization(identityId());
    ASSERT_EQ(replay(access, JsonObject{{"statements", JsonArray()}}), QString());
    const JsonObject record = stored(access);
    EXPECT_EQ(record.value("revision"), JsonValue(0));
    EXPECT_TRUE(record.value("head").isNull());
    EXPECT_EQ(record.value("roles"), JsonValue(JsonObject{{identityId(), "owner"}}));
    EXPECT_EQ(access.trust->value("approvalBindingCutoff"), JsonValue(JsonObject{{"revision", 0}, {"head", nullptr}}));
    EXPECT_EQ(access.activeOwners, QSet<QString>{identityId()});

    // Once pinned, the cutoff is met from the start of every replay; a served head or revision
    // that the empty journal does not have is a rollback or fork.
    EXPECT_EQ(replay(access, JsonObject{}), QString());
    EXPECT_EQ(replay(access, JsonObject{{"authorityRevision", 1}}), kRollback);
    EXPECT_EQ(replay(access, JsonObject{{"authorityHead", authorityProofHash("x")}}), kRollback);
}

// A document that asks for the authorization upgrade is kept for the review, unreplayed.
TEST_F(AuthorityReplayTest, AMigrationRequiredStopsBeforeAnyStatementIsRead)
{
    auto [access, journal] = fencedOrganization(1);
    JsonObject document = journal.document();
    document.insert("migrationRequired", true);
    document.insert("statements", "not even a list");
    EXPECT_THROW(run(OrganizationAuthority::validateAuthorityJournal(connections(), access, document)),
                 OrganizationAuthorityMigrationRequired);
    EXPECT_TRUE(access->authorizationIncomplete());
    EXPECT_EQ(*access->authorization(), document);
    EXPECT_FALSE(access->trust->contains("authorityJournal"));
    EXPECT_EQ(opsNamed("remote_verify"), 0);

    document.insert("migrationRequired", false);
    EXPECT_EQ(replay(*access, document), "The authority statements are not a list");
}

// A workspace whose trust document is not loaded, or names no authority, has nothing to check the
// journal against: nothing is verified or stored.
TEST_F(AuthorityReplayTest, AJournalIsNotReadWithoutTheTrustDocumentAndItsAuthority)
{
    auto [access, journal] = fencedOrganization(1);
    access->trust.reset();
    EXPECT_EQ(replay(*access, journal.document()), "Load the workspace's trust document before its authorization");
    access->trust = JsonObject{{"roots", JsonObject()}};
    EXPECT_EQ(replay(*access, journal.document()), "The organization authority is not pinned");
    EXPECT_FALSE(access->trust->contains("authorityJournal"));
    EXPECT_EQ(opsNamed("remote_verify"), 0);
}

TEST_F(AuthorityReplayTest, StatementsOutOfChainAreRefusedAsIncompleteOrForked)
{
    auto [access, journal] = fencedOrganization(3);
    const JsonArray chain = journal.statements;
    auto signedAt = [&, journal = journal](qint64 position, const JsonObject& overrides = {}, const QString& without = {}) {
        JsonObject data = journal.chained(fence(), position);
        for (const auto& [key, value] : overrides)
            data.insert(key, value);
        data.remove(without);
        return self().sign("keys.rotation-fence", data);
    };
    struct Case {
        const char* name;
        JsonArray statements;
        QString failure = kForked;
    };
    const Case cases[] = {
        {"two statements at one position", JsonArray{chain[0], chain[1], signedAt(1)}},
        {"a gap", JsonArray{chain[0], chain[2]}},
        {"a first statement naming a previous head", JsonArray{signedAt(0, {{"authorityPrevious", authorityProofHash("x")}})}},
        {"a previous head that is not the head", JsonArray{chain[0], signedAt(1, {{"authorityPrevious", authorityProofHash("x")}})}},
        {"a statement of another position only", JsonArray{signedAt(0, {{"authorityRevision", 1}})}},
        // The library refuses only a text naming another scope; the chain wants this scope's id.
        {"a statement without a scope", JsonArray{chain[0], signedAt(1, {}, "scopeId")}},
        {"a scope that is not text", JsonArray{chain[0], signedAt(1, {{"scopeId", 7}})}},
        {"a statement of another scope", JsonArray{chain[0], signedAt(1, {{"scopeId", QString(32, QLatin1Char('f'))}})},
         "SECURITY: The signed statement names another workspace."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replay(*access, JsonObject{{"statements", c.statements}, {"authorityRevision", c.statements.size()}}), c.failure);
        EXPECT_FALSE(access->trust->contains("authorityJournal"));
    }
    // Served in any order, the chain itself replays.
    EXPECT_EQ(replay(*access, JsonObject{{"statements", JsonArray{chain[2], chain[0], chain[1]}},
                                         {"authorityRevision", 3},
                                         {"authorityHead", journal.head()}}),
              QString());
}

// Every statement is verified against its signer's certified device, and the replay applies
// the verified claims: a served statement whose signature, device or payload was tampered with
// ends the replay with the library's sentence, and nothing stored changes.
TEST_F(AuthorityReplayTest, ATamperedStatementEndsTheReplayAndChangesNothingStored)
{
    OrganizationAccess& access = organization(identityId());
    Journal journal = journalOf(access);
    journal.add(self(), "membership.change", {{"identityId", first.identity.identityId}, {"role", "member"}});
    ASSERT_EQ(replay(access, journal.document()), QString());
    const JsonObject trustBefore = *access.trust;
    const QSet<QString> ownersBefore = access.activeOwners;

    // The peer's next statement, as signed, and another one it signed for the same position.
    const JsonObject genuine = signer(first).sign("keys.rotation-fence", journal.chained(fence()));
    const JsonObject other = signer(first).sign("keys.rotation-fence", journal.chained(fence({"r2"})));
    const QStringList parts = genuine.value("proof").toText().split(QLatin1Char('.'));
    ASSERT_EQ(parts.size(), 3);

    QString signature = parts[2];
    signature[10] = signature[10] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    const QString alteredSignature = parts[0] + QLatin1Char('.') + parts[1] + QLatin1Char('.') + signature;
    const QString swappedPayload =
        parts[0] + QLatin1Char('.') + other.value("proof").toText().split(QLatin1Char('.'))[1] + QLatin1Char('.') + parts[2];

    // A device key of the peer's identity that its root key never certified, vouched for by a
    // certificate made with another root key.
    const crypto::SigningKey rogueRoot = crypto::SigningKey::generate();
    const crypto::SigningKey rogueDevice = crypto::SigningKey::generate();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString rogueCertificate = crypto::issueCertificate(rogueRoot, first.identity, first.deviceId, server->origin(),
                                                              rogueDevice.publicKey(), {}, now - 300, now + 3600);
    const QString rogueProof = crypto::signStatement(
        rogueDevice, crypto::StatementClaims{first.identity.identityId, first.deviceId, server->origin(), now, now + 600,
                                             newId(), "keys.rotation-fence", journal.chained(fence())});

    struct Case {
        const char* name;
        JsonObject entry;
    };
    const QString certificate = genuine.value("certificate").toText();
    const Case cases[] = {
        {"an altered signature", JsonObject{{"proof", alteredSignature}, {"certificate", certificate}}},
        {"a payload swapped after signing", JsonObject{{"proof", swappedPayload}, {"certificate", certificate}}},
        {"a device the root key never certified", JsonObject{{"proof", rogueProof}, {"certificate", rogueCertificate}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal tampered = journal;
        tampered.append(c.entry);
        EXPECT_EQ(replay(access, tampered.document()), "SECURITY: Signed token signature is invalid.");
        EXPECT_EQ(*access.trust, trustBefore);
        EXPECT_EQ(access.activeOwners, ownersBefore);
    }

    // The statement as it was signed replays.
    journal.append(genuine);
    ASSERT_EQ(replay(access, journal.document()), QString());
    EXPECT_EQ(stored(access).value("revision"), JsonValue(2));
}

// A load reads the claims and hashes of the tokens it met before from the workspace's memo: a
// token served again with a single character changed is read and verified as the new token it
// is, and refused.
TEST_F(AuthorityReplayTest, ATokenChangedInOneCharacterAfterAReplayIsReadAgainAndRefused)
{
    auto [access, journal] = fencedOrganization(3);
    ASSERT_EQ(replay(*access, journal.document()), QString());
    const QString proof = journal.statements[2]["proof"].toText();
    ASSERT_TRUE(access->tokenClaims.contains(proof));
    const QStringList parts = proof.split(QLatin1Char('.'));
    ASSERT_EQ(parts.size(), 3);
    const JsonObject other = self().sign("keys.rotation-fence", journal.chained(fence({"r2"}), 2));
    QString signature = parts[2];
    signature[10] = signature[10] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    struct Case {
        const char* name;
        QString token;
    };
    const Case cases[] = {
        {"another payload", parts[0] + QLatin1Char('.') + other.value("proof").toText().split(QLatin1Char('.'))[1]
                                + QLatin1Char('.') + parts[2]},
        {"one character of the signature", parts[0] + QLatin1Char('.') + parts[1] + QLatin1Char('.') + signature},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal changed = journal;
        JsonObject entry = changed.statements[2].toObject();
        entry.insert("proof", c.token);
        changed.statements[2] = entry;
        const int verifiedBefore = opsNamed("remote_verify");
        EXPECT_EQ(replay(*access, changed.document()), "SECURITY: Signed token signature is invalid.");
        EXPECT_GT(opsNamed("remote_verify"), verifiedBefore);
    }
    EXPECT_EQ(replay(*access, journal.document()), QString());
}

TEST_F(AuthorityReplayTest, AJournalShorterThanTheStoredOneOrForkedFromItIsARollback)
{
    auto [access, journal] = fencedOrganization(3);
    ASSERT_EQ(replay(*access, journal.document()), QString());
    const JsonObject before = stored(*access);
    EXPECT_EQ(before.value("revision"), JsonValue(3));
    EXPECT_EQ(before.value("snapshots").toObject().keys(), (QList<QString>{"0", "1", "2", "3"}));
    EXPECT_EQ(before.value("accepted").toObject().size(), 3);

    Journal fork = journal;
    fork.statements.removeLast();
    fork.heads.removeLast();
    fork.add(self(), "keys.rotation-fence", fence());
    JsonObject wrongHead = journal.document();
    wrongHead.insert("authorityHead", fork.head());
    struct Case {
        const char* name;
        JsonObject document;
    };
    const Case cases[] = {
        {"shorter", journal.document(2)},
        {"as long, with another head", fork.document()},
        {"longer, through another head", [&] { Journal longer = fork; longer.add(self(), "keys.rotation-fence", fence()); return longer.document(); }()},
        {"reporting another head", wrongHead},
        {"reporting another revision", [&] { JsonObject d = journal.document(); d.insert("authorityRevision", 4); return d; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replay(*access, c.document), kRollback);
        EXPECT_EQ(stored(*access), before);
    }

    // A longer journal that passes through the stored head moves on.
    journal.add(self(), "keys.rotation-fence", fence());
    ASSERT_EQ(replay(*access, journal.document()), QString());
    EXPECT_EQ(stored(*access).value("revision"), JsonValue(4));
    // The cutoff stays where the first replay pinned it.
    EXPECT_EQ(access->trust->value("approvalBindingCutoff"), JsonValue(JsonObject{{"revision", 3}, {"head", journal.heads[3]}}));
}

// The cutoff pinned by the first replay is an anchor of its own: a served journal that passes
// through the stored journal but not through the pinned cutoff is refused, and nothing is stored.
TEST_F(AuthorityReplayTest, AJournalThatMissesThePinnedCutoffIsRefused)
{
    auto [access, journal] = fencedOrganization(3);
    ASSERT_EQ(replay(*access, journal.document()), QString());
    Journal fork = journal;
    fork.statements.removeLast();
    fork.heads.removeLast();
    fork.add(self(), "keys.rotation-fence", fence());
    const JsonObject before = stored(*access);
    const QString missed = QStringLiteral("SECURITY: Approval upgrade cutoff was omitted or forked");
    struct Case {
        const char* name;
        JsonObject cutoff;
    };
    const Case cases[] = {
        {"at the same revision under another head", JsonObject{{"revision", 3}, {"head", fork.heads[3]}}},
        {"past the end of the served journal", JsonObject{{"revision", 4}, {"head", journal.heads[3]}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access->trust->insert("approvalBindingCutoff", c.cutoff);
        EXPECT_EQ(replay(*access, journal.document()), missed);
        EXPECT_EQ(stored(*access), before);
        EXPECT_EQ(access->trust->value("approvalBindingCutoff"), JsonValue(c.cutoff));
    }
}

// This device's protocol-3 security policy, signed at position 7, must appear in the served
// journal where it was signed; the journal must reach that position.
TEST_F(AuthorityReplayTest, APendingCutoverAtSevenAgainstJournalsEndingAtFiveSevenAndEight)
{
    auto [access, journal] = fencedOrganization(7);
    const JsonObject policy{{"baseRevision", 0}, {"twoPersonApproval", false}, {"authorityProtocol", 3}};
    const JsonObject cutover = self().sign("organization.security-policy", journal.chained(policy, 7));
    Journal journaled = journal;
    journaled.append(cutover);
    Journal passed = journal;
    passed.add(self(), "keys.rotation-fence", fence());
    JsonObject forkedData = journal.chained(policy, 7);
    forkedData.insert("authorityPrevious", journal.heads[6]);
    const JsonObject forked = self().sign("organization.security-policy", forkedData);
    JsonObject peerData = journal.chained(policy, 7);
    const JsonObject byPeer = signer(first).sign("organization.security-policy", peerData);
    JsonObject protocolTwo = journal.chained(policy, 7);
    protocolTwo.insert("authorityProtocol", 2);
    const JsonObject oldProtocol = self().sign("organization.security-policy", protocolTwo);
    JsonObject unscopedData = journal.chained(policy, 7);
    unscopedData.remove("scopeId");
    const JsonObject unscoped = self().sign("organization.security-policy", unscopedData);
    JsonObject fenceData = journal.chained(fence(), 7);
    fenceData.insert("authorityProtocol", 3);
    const JsonObject otherOperation = self().sign("keys.rotation-fence", fenceData);

    struct Case {
        const char* name;
        JsonObject pending;
        JsonObject document;
        QString failure;
        bool keptPending;
    };
    const Case cases[] = {
        {"a journal ending at 5", cutover, journal.document(5), "SECURITY: Pending authorization cutover history was withheld", true},
        {"a journal ending exactly at 7", cutover, journal.document(), QString(), true},
        {"a journal holding the cutover at 7", cutover, journaled.document(), QString(), false},
        {"a journal passing 7 without it", cutover, passed.document(), QString(), false},
        {"a cutover signed on another head", forked, journal.document(), "SECURITY: Pending authorization cutover was forked", true},
        {"a cutover signed by someone else", byPeer, journal.document(), "SECURITY: Invalid saved authorization cutover", true},
        {"a cutover below protocol 3", oldProtocol, journal.document(), "SECURITY: Invalid saved authorization cutover", true},
        {"a cutover that names no organization", unscoped, journal.document(), "SECURITY: Invalid saved authorization cutover", true},
        {"a statement that is no cutover", otherOperation, journal.document(), "SECURITY: Invalid saved authorization cutover", true},
        {"a saved cutover without its proof", JsonObject(), journal.document(), "SECURITY: Invalid saved authorization cutover", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access->trust = JsonObject{{"authority", identityId()},
                                   {"pendingAuthorityCutover", JsonObject{{"proof", c.pending.value("proof")},
                                                                          {"certificate", c.pending.value("certificate")}}}};
        EXPECT_EQ(replay(*access, c.document), c.failure);
        EXPECT_EQ(access->trust->contains("pendingAuthorityCutover"), c.keptPending);
        if (!c.failure.isEmpty())
            continue;
        const JsonObject record = stored(*access);
        // Strict owner rules and approval binding start where this device cut over.
        EXPECT_EQ(record.value("strictOwnerReductionFrom"), JsonValue(7));
        EXPECT_EQ(record.value("approvalBindingRevision"), JsonValue(7));
        EXPECT_EQ(record.value("accepted").toObject().contains(cutover.value("proof").toText()),
                  c.document == journaled.document());
    }
}

// A cutover this device signed where the served journal ends belongs to another history when that
// journal took this device's owner role before it.
TEST_F(AuthorityReplayTest, APendingCutoverOfADeviceThatIsNoOwnerThereIsAFork)
{
    OrganizationAccess& access = organization(identityId());
    Journal journal = journalOf(access);
    journal.add(self(), "membership.change", {{"identityId", first.identity.identityId}, {"role", "owner"}});
    journal.add(signer(first), "membership.change", {{"identityId", identityId()}, {"role", "admin"}});
    const JsonObject policy{{"baseRevision", 0}, {"twoPersonApproval", false}, {"authorityProtocol", 3}};
    const JsonObject cutover = self().sign("organization.security-policy", journal.chained(policy));
    access.trust = JsonObject{{"authority", identityId()},
                              {"pendingAuthorityCutover", JsonObject{{"proof", cutover.value("proof")},
                                                                     {"certificate", cutover.value("certificate")}}}};
    EXPECT_EQ(replay(access, journal.document()), "SECURITY: Pending authorization cutover was forked");
    EXPECT_TRUE(access.trust->contains("pendingAuthorityCutover"));
}

// A two-person approval whose decision did not bind its target: the first time this device sees
// it the user compares the verified head with a trusted device; after that it replays, and an
// unbound approval after the pinned cutoff is refused.
TEST_F(AuthorityReplayTest, UnboundApprovalsAwaitReviewOnceAndAreRefusedAfterTheCutoff)
{
    OrganizationAccess& access = organization(identityId());
    Journal journal = journalOf(access);
    const qint64 expires = QDateTime::currentSecsSinceEpoch() + 3600;
    auto appointWithApproval = [&](const PeerIdentity& appointee, const QString& approvalId) {
        const JsonObject target{{"scopeId", access.organizationId}, {"identityId", appointee.identity.identityId}, {"role", "owner"}};
        journal.add(self(), "organization.approval.propose",
                    {{"id", approvalId}, {"operation", "membership.change"}, {"targetData", target}, {"expiresAt", expires}});
        journal.add(signer(first), "organization.approval.decide",
                    {{"id", approvalId}, {"baseRevision", 1}, {"approved", true}, {"reason", "agreed"}});
        journal.add(self(), "membership.change",
                    {{"identityId", appointee.identity.identityId}, {"role", "owner"}, {"approvalId", approvalId}});
    };
    journal.add(self(), "membership.change", {{"identityId", first.identity.identityId}, {"role", "owner"}});
    journal.add(self(), "organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}});
    appointWithApproval(second, "p1");

    try {
        run(OrganizationAuthority::validateAuthorityJournal(connections(), &access, journal.document()));
        ADD_FAILURE() << "the approval history was not held for review";
    } catch (const OrganizationApprovalHistoryReviewRequired& review) {
        EXPECT_EQ(review.revision, 5);
        EXPECT_EQ(review.head, journal.head().toText());
        EXPECT_EQ(review.count, 1);
    }
    EXPECT_TRUE(access.authorizationIncomplete());
    ASSERT_TRUE(access.authorization());
    EXPECT_EQ(*access.authorization(), journal.document());
    EXPECT_FALSE(access.trust->contains("authorityJournal"));
    EXPECT_FALSE(access.trust->contains("approvalBindingCutoff"));

    // A review of another head does not stand for this history.
    access.trust->insert("reviewedLegacyApprovalHead", JsonObject{{"revision", 5}, {"head", journal.heads[4]}});
    EXPECT_EQ(replay(access, journal.document()), "SECURITY: Reviewed legacy approval history was omitted or forked");

    access.trust->insert("reviewedLegacyApprovalHead", JsonObject{{"revision", 5}, {"head", journal.head()}});
    ASSERT_EQ(replay(access, journal.document()), QString());
    EXPECT_EQ(access.trust->value("approvalBindingCutoff"), JsonValue(JsonObject{{"revision", 5}, {"head", journal.head()}}));
    EXPECT_EQ(stored(access).value("proposals")["p1"]["consumed"], JsonValue(true));
    EXPECT_EQ(stored(access).value("roles")[second.identity.identityId], JsonValue("owner"));

    appointWithApproval(third, "p2");
    EXPECT_EQ(replay(access, journal.document()),
              "SECURITY: An unbound approval was executed after the authorization upgrade cutoff");
    EXPECT_EQ(stored(access).value("revision"), JsonValue(5));
}

// Tolerated older history is applied or ignored with a warning sentence, which reaches the
// workspace's notices only when the whole replay succeeds, in the order it arose.
TEST_F(AuthorityReplayTest, ReplayNotesReachTheNoticesInOrderOnlyOnSuccess)
{
    OrganizationAccess& access = organization(identityId());
    Journal journal = journalOf(access);
    journal.add(self(), "membership.change", {{"identityId", first.identity.identityId}, {"role", "owner"}});
    journal.add(self(), "membership.change", {{"identityId", second.identity.identityId}, {"role", "owner"}});
    journal.add(self(), "organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}});
    // Three active owners, no second owner's approval, outside strict mode: applied with a note.
    journal.add(self(), "organization.member-security", {{"identityId", first.identity.identityId}, {"suspended", true}});
    // Two active owners: no approval is asked; one active owner remains.
    journal.add(self(), "membership.change", {{"identityId", second.identity.identityId}, {"role", "member"}});

    access.notices = QStringList{"earlier"};
    JsonObject wrong = journal.document();
    wrong.insert("authorityRevision", 9);
    EXPECT_EQ(replay(access, wrong), kRollback);
    EXPECT_EQ(access.notices, QStringList{"earlier"});

    ASSERT_EQ(replay(access, journal.document()), QString());
    EXPECT_EQ(access.notices,
              (QStringList{"earlier",
                           "An older owner suspension had no second-owner approval; emergency owner promotion is disabled.",
                           "Two-person approval has fewer than two active owners. Emergency owner recovery is required "
                           "before sensitive changes."}));
    const JsonObject record = stored(access);
    EXPECT_EQ(record.value("securityPolicy")["unilateralOwnerContainment"], JsonValue(true));
    EXPECT_TRUE(record.value("suspended").toObject().contains(first.identity.identityId));
    EXPECT_EQ(access.activeOwners, QSet<QString>{identityId()});
    EXPECT_EQ(access.activeAdministrators, QSet<QString>{identityId()});
}

// A long journal is read on several threads before the walk; a fault is still reported for the
// first entry in journal order, whichever thread read it, and nothing is verified.
TEST_F(AuthorityReplayTest, TheFirstUnreadableEntryOfALongJournalIsTheOneReported)
{
    auto [access, journal] = fencedOrganization(1);
    const JsonValue readable = journal.statements[0];
    const JsonValue notAMap("not a map");
    const JsonValue noToken(JsonObject{{"certificate", "x"}});
    const QString notAMapFailure = QStringLiteral("An authority statement entry is not a map");
    const QString noTokenFailure = QStringLiteral("An authority statement entry carries neither proof nor authority link");
    struct Case {
        const char* name;
        std::vector<std::pair<int, JsonValue>> faults;
        QString failure;
    };
    const Case cases[] = {
        {"two faults, the first read first", {{100, noToken}, {1900, notAMap}}, noTokenFailure},
        {"two faults, the other way round", {{100, notAMap}, {1900, noToken}}, notAMapFailure},
        {"one fault near the end", {{1990, noToken}}, noTokenFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonArray statements;
        for (int i = 0; i < 2000; ++i)
            statements.append(readable);
        for (const auto& [index, fault] : c.faults)
            statements[index] = fault;
        const int verifiedBefore = opsNamed("remote_verify");
        EXPECT_EQ(replay(*access, JsonObject{{"statements", statements}}), c.failure);
        EXPECT_EQ(opsNamed("remote_verify"), verifiedBefore);
    }
}

// The proof hash of every text, ASCII or not and however long, is SHA-256 of its UTF-8 bytes.
TEST(AuthorityProofHash, IsTheHashOfTheUtf8Bytes)
{
    const QString ascii = QString(1300, QLatin1Char('a'));
    const QString texts[] = {QString(), QStringLiteral("abc"), ascii, ascii + QStringLiteral("\u00e9"),
                             QString(700, QLatin1Char('b')) + QStringLiteral("\u00e9") + ascii, QStringLiteral("\u00e9")};
    for (const QString& text : texts) {
        const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
        EXPECT_EQ(authorityProofHash(text),
                  QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)))
            << text.size();
    }
}

}  // namespace
}  // namespace quorvane::test
