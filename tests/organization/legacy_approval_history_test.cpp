// Legacy approval history and checkpoint proposals against the loopback server: an organization
// whose journal holds one unbound two-person approval, reviewed by comparing its head; and the
// founder's authority checkpoint, dry-run before it is posted.

#include "tests/organization/journal_fixture.h"

#include "app/organization/authority/authority_journal.h"
#include "app/organization/authority/authorization_document.h"
#include "app/organization/rules/legacy_approval_history.h"

namespace quorvane::test {
namespace {

// One sentence answers every mismatch between what was compared and what is served: the revision,
// the head or the pinned authority.
const QString kHistoryChanged =
    QStringLiteral("The organization history changed. Compare its new verified head before continuing.");
// Expected wherever the stored journal is ahead of the served one.
const QString kRollback = QStringLiteral("SECURITY: Organization authority rollback or fork detected");

class LegacyApprovalHistoryTest : public JournalTest {
public:
    OrganizationAccess* access = nullptr;
    Journal journal;

    void SetUp() override
    {
        JournalTest::SetUp();
        access = &organization(identityId());
        journal = journalOf(*access);
    }

    // Adds a statement to the local journal and to the one the server serves.
    void add(const JournalSigner& by, const QString& operation, const JsonObject& data)
    {
        // The entry is chained and signed once, and the same proof goes to both journals. The
        // heads kept locally are therefore the heads the server serves, which the reviews below
        // rely on.
        const JsonObject entry = journal.add(by, operation, data);
        server->journals().append(kJournalOrganization, entry.value("proof").toText(), entry.value("certificate").toText());
    }

    // Five statements whose last appoints an owner through an approval that binds no target.
    void unboundApprovalHistory()
    {
        // One hour ahead, so the proposal is still open when the later statements use it.
        const qint64 expires = QDateTime::currentSecsSinceEpoch() + 3600;
        // Names the same identity and role as the final appointment, which refers to this proposal
        // by its id.
        const JsonObject target{{"scopeId", kJournalOrganization}, {"identityId", second.identity.identityId}, {"role", "owner"}};
        // The first peer must be an owner before the policy, since it gives the second person's
        // decision on p1.
        add(self(), "membership.change", {{"identityId", first.identity.identityId}, {"role", "owner"}});
        // Carries no authorityProtocol, which makes this the older form of two-person approval.
        add(self(), "organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}});
        add(self(), "organization.approval.propose",
            {{"id", "p1"}, {"operation", "membership.change"}, {"targetData", target}, {"expiresAt", expires}});
        // The decision names the proposal and its revision but no targetHash, and that is what
        // leaves the approval unbound.
        add(signer(first), "organization.approval.decide", {{"id", "p1"}, {"baseRevision", 1}, {"approved", true}, {"reason", "agreed"}});
        add(self(), "membership.change", {{"identityId", second.identity.identityId}, {"role", "owner"}, {"approvalId", "p1"}});
    }

    QString review(qint64 revision, const JsonValue& head)
    {
        // Gives an empty text when the head was recorded and the replay passed, otherwise the
        // failure.
        return failureOf(OrganizationAuthority::trustLegacyApprovalHistory(connections(), access, revision, head.textOr()));
    }

    // A stored journal record that is further along than anything the server serves.
    void storeJournalAt(qint64 revision)
    {
        // The head is the hash of an arbitrary text, so no served statement leads to it. With
        // revision 9 stored and 5 served, the replay has to report a rollback.
        JsonObject record = AuthorityJournal::emptyRecord(identityId());
        record.insert("revision", revision);
        record.insert("head", authorityProofHash("elsewhere"));
        access->trust->insert("authorityJournal", record);
    }

    // The founder's checkpoint for this organization: itself the only owner, no root groups, no
    // legacy statements.
    JsonObject checkpoint(const JournalSigner& by)
    {
        // The role list names this identity whoever signs, so passing another signer changes the
        // signature and not the claimed owner. The last hash is taken over the text of an empty
        // list, matching the empty legacyStatements in migrationDocument.
        return by.sign("organization.authority-checkpoint",
                       journalOf(*access).chained(
                           {{"roles", JsonArray{JsonObject{{"identityId", identityId()}, {"role", "owner"}}}},
                            {"rootCreations", JsonArray()},
                            {"policy", JsonObject{{"revision", 0}, {"verifiedOnly", false}, {"proof", nullptr}}},
                            {"legacyStatementsHash", authorityProofHash("[]")}}));
    }

    // The document the migration dialog shows: the server's, awaiting migration.
    JsonObject migrationDocument()
    {
        // Only the fetched copy is marked for migration. The server's own state is not touched.
        JsonObject document = run(OrganizationAuthority::authorizationDocument(connections(), access));
        document.insert("migrationRequired", true);
        document.insert("legacyStatements", JsonArray());
        return document;
    }

    QString dryRun(const JsonObject& document, const JsonObject& entry)
    {
        // The proposal is judged from its proof and certificate together with the document,
        // without a request that posts it.
        return failureOf(OrganizationAuthority::validateCheckpointProposal(
            connections(), access, document, entry.value("proof").toText(), entry.value("certificate").toText()));
    }
};

TEST_F(LegacyApprovalHistoryTest, AComparedHeadIsRecordedOnlyWhenTheServedHistoryStillMatchesAndReplays)
{
    unboundApprovalHistory();

    // Another device added a statement after the comparison was shown.
    EXPECT_EQ(review(4, journal.heads[4]), kHistoryChanged);
    // The served revision with an earlier head, the served head named at an earlier revision, and
    // a served document of another authority than the one this device pinned.
    EXPECT_EQ(review(5, journal.heads[4]), kHistoryChanged);
    // The right head with the wrong number is refused too, so revision and head have to match as a
    // pair.
    EXPECT_EQ(review(4, journal.head()), kHistoryChanged);
    // The pinned authority is set aside and put back, because the reviews that follow need the
    // real one.
    const JsonValue pinned = access->trust->value("authority");
    access->trust->insert("authority", first.identity.identityId);
    EXPECT_EQ(review(5, journal.head()), kHistoryChanged);
    access->trust->insert("authority", pinned);
    // None of the mismatches above may leave a recorded head.
    EXPECT_FALSE(access->trust->contains("reviewedLegacyApprovalHead"));

    // A replay that fails after recording leaves no reviewed head, or the old one.
    storeJournalAt(9);
    // Revision and head match this time, so the call gets past the comparison and fails only in
    // the replay, against the stored revision 9.
    EXPECT_EQ(review(5, journal.head()), kRollback);
    EXPECT_FALSE(access->trust->contains("reviewedLegacyApprovalHead"));
    // With an older reviewed head in place, undoing the record must bring back that value and not
    // just remove the key.
    const JsonObject earlier{{"revision", 3}, {"head", journal.heads[3]}};
    access->trust->insert("reviewedLegacyApprovalHead", earlier);
    EXPECT_EQ(review(5, journal.head()), kRollback);
    EXPECT_EQ(access->trust->value("reviewedLegacyApprovalHead"), JsonValue(earlier));

    // The record at revision 9 would make each further review fail as a rollback. Removing the
    // earlier head as well shows that the value found next was written by the successful call.
    access->trust->remove("authorityJournal");
    access->trust->remove("reviewedLegacyApprovalHead");
    ASSERT_EQ(review(5, journal.head()), QString());
    EXPECT_EQ(access->trust->value("reviewedLegacyApprovalHead"),
              JsonValue(JsonObject{{"revision", 5}, {"head", journal.head()}}));
    // The second peer's ownership rests on the unbound approval alone, so this shows that the
    // reviewed head let the replay apply it.
    EXPECT_EQ(stored(*access).value("roles")[second.identity.identityId], JsonValue("owner"));
    EXPECT_TRUE(store->database()->queryText("SELECT payload FROM remote_states WHERE origin=?",
                                             {OrganizationTrust::trustRowKey(*access)}))
        << "the reviewed head was saved with the replayed journal";
}

TEST_F(LegacyApprovalHistoryTest, AFailedCheckpointDryRunLeavesTheTrustDocumentAndOwnerSetsAsTheyWere)
{
    const JsonObject document = migrationDocument();
    // These names belong to nobody in the journal, so owner sets recomputed by the dry run and
    // left in place would show at once.
    access->activeOwners = {QStringLiteral("owner-before")};
    access->activeAdministrators = {QStringLiteral("owner-before"), QStringLiteral("admin-before")};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // A function, so that each checkpoint is signed inside its own case, after arrange has
        // run.
        std::function<JsonObject()> sign;
        QString failure;
    };
    const std::vector<Case> cases = {
        {"signed by someone other than the founder", [] {}, [&] { return checkpoint(signer(first)); },
         QStringLiteral("SECURITY: Organization authority checkpoint must be signed by the founder, or by an owner the "
                        "founder’s own signed legacy history appointed once that history shows the founder removed or "
                        "contained")},
        {"a journal already stored at revision 2", [&] { storeJournalAt(2); }, [&] { return checkpoint(self()); }, kRollback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Taken after arrange, which may itself store a journal. The comparison then covers only
        // what the dry run does.
        const QString before = jsonEncode(*access->trust);
        EXPECT_EQ(dryRun(document, c.sign()), c.failure);
        EXPECT_EQ(jsonEncode(*access->trust), before);
        EXPECT_EQ(access->activeOwners, QSet<QString>{QStringLiteral("owner-before")});
        EXPECT_EQ(access->activeAdministrators.size(), 2);
        // Removes what arrange stored, so the next case does not start with a journal at revision
        // 2.
        access->trust->remove("authorityJournal");
    }
    // Counted over all cases: a dry run, failed or not, sends no checkpoint.
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/authority-checkpoint"), 0);
}

TEST_F(LegacyApprovalHistoryTest, ACheckpointThatPassesItsDryRunIsPostedAndStartsTheJournal)
{
    const JsonObject entry = checkpoint(self());
    const QString before = jsonEncode(*access->trust);
    ASSERT_EQ(dryRun(migrationDocument(), entry), QString());
    EXPECT_EQ(jsonEncode(*access->trust), before) << "a dry run stores nothing";

    OrganizationRequestOptions post;
    post.method = QStringLiteral("POST");
    // The same entry that passed the dry run is posted, with a code of its own beside the signed
    // text.
    post.body = JsonObject{{"signed", entry.value("proof")}, {"code", nextCode()}};
    const JsonObject answer = run(connections().request(access, QStringLiteral("/v1/organizations/authority-checkpoint"), post));
    EXPECT_EQ(answer.value("authorityRevision"), JsonValue(1));

    const JsonObject served = run(OrganizationAuthority::authorizationDocument(connections(), access));
    // The dry run stored nothing, so it is this replay of the served document that first writes
    // the journal record checked below.
    ASSERT_EQ(replay(*access, served), QString());
    EXPECT_EQ(stored(*access).value("revision"), JsonValue(1));
    EXPECT_EQ(stored(*access).value("roles")[identityId()], JsonValue("owner"));

    // A second checkpoint does not extend the journal.
    post.body = JsonObject{{"signed", checkpoint(self()).value("proof")}, {"code", nextCode()}};
    // settle keeps the failure as a value. With run, as used for the first post, the expected
    // refusal could not be examined here.
    const Outcome<JsonObject> again =
        QCoro::waitFor(settle(connections().request(access, QStringLiteral("/v1/organizations/authority-checkpoint"), post)));
    EXPECT_FALSE(failureOfSettled(again).isEmpty());
}

}  // namespace
}  // namespace quorvane::test
