// The founding checkpoint of a legacy organization, replayed at position 0: its legacy evidence,
// its roles and root creators, its signer (the founder, or a successor the founder's legacy
// history appointed once it shows the founder contained or removed), and on a device without a
// stored journal, what the device already observed.
#include "tests/organization/journal_fixture.h"

#include <algorithm>

namespace quorvane::test {
namespace {

// Three rows of the table expect this refusal: a signer the founder never appointed, a successor
// with no evidence against the founder, and a successor whose checkpoint keeps a removed founder.
// The comparison is on the exact text, so the typographic apostrophe in "founder’s" matters; a
// plain one would fail those rows.
const QString kFounderOnly = QStringLiteral(
    "SECURITY: Organization authority checkpoint must be signed by the founder, or by an owner the founder’s own "
    "signed legacy history appointed once that history shows the founder removed or contained");

// Gives the tests an organization founded by `first`, plus two builders: one signs legacy
// statements, the other computes the hash by which a checkpoint commits to them. A test puts
// statements from `legacy` beside a journal under "legacyStatements", puts `evidenceHash` of them
// in the checkpoint's data, and replays the whole document against `access`.
class FoundingCheckpointTest : public JournalTest {
public:
    // Borrowed from the fixture, not owned. The lock test goes on reading through it after the
    // session has been ended and opened again, so it has to stay valid across sessions.
    OrganizationAccess* access = nullptr;

    void SetUp() override
    {
        JournalTest::SetUp();
        access = &organization(first.identity.identityId);
    }

    QString firstId() const { return first.identity.identityId; }
    QString secondId() const { return second.identity.identityId; }

    // A legacy statement of this organization, kept as {proof, certificate}.
    JsonObject legacy(const PeerIdentity& peer, const QString& operation, const JsonObject& data)
    {
        // The organization goes in first and the caller's data is inserted over it, so a "scopeId"
        // in the data replaces this one. The rows with evidence for another organization, or with
        // the number 7 as scope, depend on that order.
        JsonObject scoped{{"scopeId", kJournalOrganization}};
        for (const auto& [key, value] : data)
            scoped.insert(key, value);
        return signer(peer).sign(operation, scoped);
    }

    // The evidence hash a checkpoint commits to, written out independently of the replay.
    static QString evidenceHash(const JsonArray& legacyStatements)
    {
        // Builds the text of a JSON array of proof strings, without spaces, and hashes it. Served
        // proofs b, a, b become a, b after dropping the repeat and sorting, and the hashed text is
        // ["a","b"]. The list needs at least one statement, because the brackets and outer quotes
        // are written unconditionally.
        QStringList proofs;
        for (const JsonValue& entry : legacyStatements) {
            if (!proofs.contains(entry["proof"].toText()))
                proofs.append(entry["proof"].toText());
        }
        // Sorting makes the hash independent of the order of serving. QString compares by code
        // unit and not by locale, so the result is the same on each machine.
        std::sort(proofs.begin(), proofs.end());
        return authorityProofHash(QStringLiteral(R"([")") + proofs.join(QStringLiteral(R"(",")")) + QStringLiteral(R"("])"));
    }
};

// One row of the table: who signs, what the checkpoint says, the evidence served and what this
// device observed before.
struct CheckpointSetup {
    // Points at one of the fixture's peers and is not owned. Its address also tells the final
    // check whether the successor signed, so it must point at the fixture's own object and not at
    // a copy.
    const PeerIdentity* signer;
    // The checkpoint's signed data. "legacyStatementsHash" is left out unless a row needs a
    // particular commitment; the loop adds it once the row has made its change.
    JsonObject data;
    // Served beside the journal, not as entries of it, so these statements take up no journal
    // position.
    JsonArray legacyStatements;
    // Inserted key by key over a fresh trust document, so a "roots" entry here replaces the empty
    // default map.
    JsonObject observed;  // trust document keys
    // The number of rotation fences journaled ahead of the checkpoint. One fence takes position 0
    // and pushes the checkpoint to position 1, where it is refused.
    int fencesBefore = 0;
};

// Each row starts from a checkpoint that would be accepted, changes one aspect of it or of its
// surroundings, and states the exact refusal, or none. Keeping the rest valid is what ties a
// refusal to the changed aspect; a new row should keep to that.
TEST_F(FoundingCheckpointTest, CheckpointRules)
{
    // The founder's own signature on this statement is what lets `second` act as a successor. The
    // two statements below it are signed by `second`, so they show the founder contained or
    // removed on the word of an owner the founder appointed.
    const JsonObject appointSecond = legacy(first, "membership.change", {{"identityId", secondId()}, {"role", "owner"}});
    const JsonObject containFounder = legacy(second, "organization.member-security", {{"identityId", firstId()}, {"suspended", true}});
    const JsonObject removeFounder = legacy(second, "membership.change", {{"identityId", firstId()}, {"role", "removed"}});
    // Validly signed, but not for this organization: no evidence of its history. The signature
    // check itself refuses a statement naming another organization; one naming none, or naming it
    // by something other than text, passes that check and must still be refused here.
    const JsonObject foreignAppointment =
        legacy(first, "membership.change", {{"scopeId", "another-organization"}, {"identityId", secondId()}, {"role", "owner"}});
    const JsonObject unscopedAppointment =
        signer(first).sign("membership.change", {{"identityId", secondId()}, {"role", "owner"}});
    const JsonObject numberScopedAppointment =
        legacy(first, "membership.change", {{"scopeId", 7}, {"identityId", secondId()}, {"role", "owner"}});
    // A real hash over arbitrary text. The replay has no creation statement to compare it with
    // here, so the rows test its form, its agreement with what the device observed, and that it
    // reaches the stored record unchanged.
    const QString rootProof = authorityProofHash("root group g1");
    // Takes a list of pairs and not a map, so that one identity can appear twice; the row with a
    // role listed twice could not be written otherwise.
    auto roles = [&](QList<std::pair<QString, QString>> list) {
        JsonArray out;
        for (const auto& [identity, role] : list)
            out.append(JsonObject{{"identityId", identity}, {"role", role}});
        return out;
    };
    // Builds a new setup on each call, so a change made by one row cannot reach the next. The
    // result is acceptable as it stands: the founder signs, two owners and this device's own
    // identity as member are listed, g1 has the founder as creator, and the policy is at revision
    // 1.
    auto base = [&] {
        CheckpointSetup setup;
        setup.signer = &first;
        setup.legacyStatements = JsonArray{appointSecond};
        setup.data = JsonObject{
            {"roles", roles({{firstId(), "owner"}, {secondId(), "owner"}, {identityId(), "member"}})},
            {"rootCreations", JsonArray{JsonObject{{"id", "g1"}, {"identityId", firstId()}, {"proofHash", rootProof}}}},
            {"policy", JsonObject{{"revision", 1}, {"verifiedOnly", false}, {"proof", nullptr}}},
        };
        return setup;
    };
    // A creation statement for g1 signed by `third`. Stored as the group's observed proof, it
    // contradicts the checkpoint, which names the founder as creator of the same group.
    const JsonObject creationByThird =
        signer(third).sign("resource.write", {{"scopeId", kJournalOrganization}, {"id", "g1"}, {"kind", "group"}, {"baseRevision", 0}});

    // The change edits a fresh base setup in place, and an empty failure means the checkpoint is
    // accepted. The changes capture the statements and helpers above by reference, so they have to
    // run inside this test.
    struct Case {
        const char* name;
        std::function<void(CheckpointSetup&)> change;
        QString failure;
    };
    const Case cases[] = {
        {"the founder's checkpoint", [](CheckpointSetup&) {}, QString()},
        {"its evidence served twice and in another order",
         [&](CheckpointSetup& s) { s.legacyStatements = JsonArray{containFounder, appointSecond, containFounder}; }, QString()},
        {"at position 1", [](CheckpointSetup& s) { s.fencesBefore = 1; }, "Invalid organization authority checkpoint"},
        {"roles that are not a list", [](CheckpointSetup& s) { s.data.insert("roles", JsonObject()); }, "Invalid organization authority checkpoint"},
        {"root creations that are not a list", [](CheckpointSetup& s) { s.data.insert("rootCreations", JsonObject()); }, "Invalid organization authority checkpoint"},
        {"a policy that is not a map", [](CheckpointSetup& s) { s.data.insert("policy", 1); }, "Invalid organization authority checkpoint"},
        {"evidence it does not commit to",
         [&](CheckpointSetup& s) {
             // The hash is fixed before the extra statement is added, so it covers one proof while
             // two are served. The loop leaves a hash that is already present alone; without this
             // line it would hash both and the row would be accepted.
             s.data.insert("legacyStatementsHash", evidenceHash(s.legacyStatements));
             s.legacyStatements.append(containFounder);
         },
         "SECURITY: Legacy authority checkpoint does not match its evidence"},
        {"evidence signed for another organization",
         [&](CheckpointSetup& s) { s.legacyStatements = JsonArray{foreignAppointment}; },
         "SECURITY: The signed statement names another workspace."},
        {"evidence that names no organization",
         [&](CheckpointSetup& s) { s.legacyStatements = JsonArray{unscopedAppointment}; }, "Wrong legacy authority scope"},
        {"evidence that names its organization by a number",
         [&](CheckpointSetup& s) { s.legacyStatements.append(numberScopedAppointment); }, "Wrong legacy authority scope"},
        {"evidence without its proof",
         [&](CheckpointSetup& s) {
             // Commits to the evidence while every entry still has a proof, since the entry added
             // next has none to hash. The refusal then concerns that entry and not the commitment.
             s.data.insert("legacyStatementsHash", evidenceHash(s.legacyStatements));
             s.legacyStatements.append(JsonObject{{"certificate", appointSecond.value("certificate")}});
         },
         "A legacy authority statement has no proof"},
        {"a role listed twice", [&](CheckpointSetup& s) { s.data.insert("roles", roles({{firstId(), "owner"}, {firstId(), "member"}})); }, "Invalid checkpoint membership"},
        {"an unknown role", [&](CheckpointSetup& s) { s.data.insert("roles", roles({{firstId(), "owner"}, {secondId(), "guest"}})); }, "Invalid checkpoint membership"},
        {"a role that names no member",
         [&](CheckpointSetup& s) {
             // Written by hand because `roles` puts an identity into each entry it makes. The
             // first entry keeps an owner in the list, so the refusal cannot be about an absent
             // owner.
             JsonArray list = roles({{firstId(), "owner"}});
             list.append(JsonObject{{"role", "member"}});
             s.data.insert("roles", list);
         },
         "Invalid checkpoint membership"},
        {"no owner", [&](CheckpointSetup& s) { s.data.insert("roles", roles({{firstId(), "admin"}})); }, "Checkpoint has no owner"},
        {"an owner the founder never appointed", [&](CheckpointSetup& s) { s.signer = &third; s.data.insert("roles", roles({{firstId(), "owner"}, {third.identity.identityId, "owner"}})); }, kFounderOnly},
        {"a successor while the founder is neither contained nor removed", [&](CheckpointSetup& s) { s.signer = &second; }, kFounderOnly},
        {"a successor once the founder is contained",
         [&](CheckpointSetup& s) { s.signer = &second; s.legacyStatements.append(containFounder); }, QString()},
        {"a successor once the founder is removed, but the checkpoint keeps the founder",
         [&](CheckpointSetup& s) { s.signer = &second; s.legacyStatements.append(removeFounder); }, kFounderOnly},
        {"a successor once the founder is removed, and the checkpoint removes the founder",
         [&](CheckpointSetup& s) {
             // All three parts are needed: the successor signs, the evidence shows the removal,
             // and the roles carry it out. With the base roles, which keep the founder as owner,
             // the row above is refused. This device's own identity is dropped from the list here
             // too, which is no bar as nothing was observed about it.
             s.signer = &second;
             s.legacyStatements.append(removeFounder);
             s.data.insert("roles", roles({{firstId(), "removed"}, {secondId(), "owner"}}));
         },
         QString()},
        // The successor's statement is verified against the key this device pinned for it before
        // any checkpoint rule runs, so a server that swaps that key is refused there.
        {"a successor whose root key this device pinned otherwise",
         [&](CheckpointSetup& s) {
             // With the containment added this is the accepted successor row from above. The one
             // difference is the root observed for `second`, which holds the founder's key text,
             // so the pin alone accounts for the refusal.
             s.signer = &second;
             s.legacyStatements.append(containFounder);
             s.observed.insert("roots", JsonObject{{secondId(), first.identity.text}});
         },
         "SECURITY: Pinned root key mismatch"},
        {"a root creation with a short proof hash",
         [&](CheckpointSetup& s) { s.data.insert("rootCreations", JsonArray{JsonObject{{"id", "g1"}, {"identityId", firstId()}, {"proofHash", "short"}}}); },
         "Invalid checkpoint root ownership"},
        {"a root creation without its group",
         [&](CheckpointSetup& s) { s.data.insert("rootCreations", JsonArray{JsonObject{{"identityId", firstId()}, {"proofHash", rootProof}}}); },
         "Invalid checkpoint root ownership"},
        {"a root group listed twice",
         [&](CheckpointSetup& s) {
             // The two entries are identical and each is valid alone, so the repeated id is the
             // sole reason for refusal, even though the entries do not contradict each other.
             const JsonObject creation{{"id", "g1"}, {"identityId", firstId()}, {"proofHash", rootProof}};
             s.data.insert("rootCreations", JsonArray{creation, creation});
         },
         "Invalid checkpoint root ownership"},
        {"a root creation without its creator",
         [&](CheckpointSetup& s) { s.data.insert("rootCreations", JsonArray{JsonObject{{"id", "g1"}, {"proofHash", rootProof}}}); },
         "Invalid checkpoint root ownership"},
        {"an observed removal given a role",
         [&](CheckpointSetup& s) { s.observed.insert("removedMembers", JsonObject{{identityId(), JsonObject{{"authorityRevision", 3}}}}); },
         "SECURITY: Checkpoint would erase an observed removal"},
        {"an observed member raised",
         [&](CheckpointSetup& s) { s.observed.insert("members", JsonArray{JsonObject{{"identityId", secondId()}, {"role", "member"}, {"active", true}}}); },
         "SECURITY: Checkpoint would restore authority beyond an already observed role. Resolve the conflicting "
         "membership history before upgrading."},
        {"an inactive member given any role",
         [&](CheckpointSetup& s) { s.observed.insert("members", JsonArray{JsonObject{{"identityId", identityId()}, {"role", "member"}, {"active", false}}}); },
         "SECURITY: Checkpoint would restore authority beyond an already observed role. Resolve the conflicting "
         "membership history before upgrading."},
        // A role this device cannot rank is no bar: the checkpoint cannot raise it above anything.
        {"an observed member of a role this device does not know",
         [&](CheckpointSetup& s) { s.observed.insert("members", JsonArray{JsonObject{{"identityId", identityId()}, {"role", "guest"}, {"active", true}}}); },
         QString()},
        {"an observed root group left out",
         [&](CheckpointSetup& s) { s.observed.insert("resources", JsonObject{{"g2", JsonObject{{"kind", "group"}}}}); },
         "SECURITY: Checkpoint omits a previously observed root group"},
        {"an observed root group given another creator",
         [&](CheckpointSetup& s) { s.observed.insert("resources", JsonObject{{"g1", JsonObject{{"kind", "group"}, {"proof", creationByThird.value("proof")}}}}); },
         "SECURITY: Checkpoint changes known root ownership"},
        {"a pinned creation proof changed",
         [&](CheckpointSetup& s) {
             // The observed group carries no proof, so it names no creator that could conflict.
             // That leaves the pinned hash, which differs from the one in the checkpoint, as the
             // cause.
             s.observed.insert("resources", JsonObject{{"g1", JsonObject{{"kind", "group"}}}});
             s.observed.insert("creationPins", JsonObject{{"g1", authorityProofHash("another creation")}});
         },
         "SECURITY: Checkpoint changes a known root creation proof"},
        {"an observed newer sharing policy",
         [&](CheckpointSetup& s) { s.observed.insert("policy", JsonObject{{"revision", 2}, {"verifiedOnly", true}, {"proof", "p"}}); },
         "SECURITY: Checkpoint would roll back the already observed sharing policy"},
        {"the observed policy at the same revision with another setting",
         [&](CheckpointSetup& s) { s.observed.insert("policy", JsonObject{{"revision", 1}, {"verifiedOnly", true}, {"proof", nullptr}}); },
         "SECURITY: Checkpoint would roll back the already observed sharing policy"},
        {"a policy revision that is not an integer",
         [&](CheckpointSetup& s) { s.data.insert("policy", JsonObject{{"revision", "1"}, {"verifiedOnly", false}}); }, "Invalid checkpoint sharing policy"},
        {"a negative policy revision",
         [&](CheckpointSetup& s) { s.data.insert("policy", JsonObject{{"revision", -1}, {"verifiedOnly", false}}); }, "Invalid checkpoint sharing policy"},
        {"a policy setting that is not a truth value",
         [&](CheckpointSetup& s) { s.data.insert("policy", JsonObject{{"revision", 1}, {"verifiedOnly", "no"}}); }, "Invalid checkpoint sharing policy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckpointSetup setup = base();
        c.change(setup);
        // Runs after the row's change, so the commitment matches whatever evidence the row ended
        // up with. Rows that need a mismatch have set the hash themselves by now.
        if (!setup.data.contains("legacyStatementsHash"))
            setup.data.insert("legacyStatementsHash", evidenceHash(setup.legacyStatements));
        // Each row needs a new trust document. An accepted row stores a journal, and observations
        // are checked only while none is stored, so a leftover journal would let the later
        // observation rows pass.
        access->trust = JsonObject{{"authority", firstId()}, {"roots", JsonObject()}};
        for (const auto& [key, value] : setup.observed)
            access->trust->insert(key, value);
        Journal journal = journalOf(*access);
        for (int i = 0; i < setup.fencesBefore; ++i)
            journal.add(signer(first), "keys.rotation-fence",
                        {{"rotationId", "f"}, {"rotationHash", authorityProofHash("f")}, {"resourceIds", JsonArray{"r"}}});
        journal.add(signer(*setup.signer), "organization.authority-checkpoint", setup.data);
        JsonObject document = journal.document();
        document.insert("legacyStatements", setup.legacyStatements);

        // An assertion and not an expectation, because the checks below depend on which way the
        // replay went. The first wrong answer therefore ends the whole table, and the trace names
        // the row.
        ASSERT_EQ(replay(*access, document), c.failure);
        if (!c.failure.isEmpty()) {
            // A refusal must leave no trace: no journal is stored, and the roots are what the row
            // observed before, or the empty map.
            EXPECT_FALSE(access->trust->contains("authorityJournal"));
            // Nothing is pinned by a refused checkpoint.
            EXPECT_EQ(access->trust->value("roots"),
                      setup.observed.contains("roots") ? setup.observed.value("roots") : JsonValue(JsonObject()));
            continue;
        }
        const JsonObject record = stored(*access);
        EXPECT_EQ(record.value("roles")[setup.signer->identity.identityId], JsonValue("owner"));
        EXPECT_EQ(record.value("rootCreations")["g1"]["proofHash"], JsonValue(rootProof));
        EXPECT_EQ(record.value("policy"), setup.data.value("policy"));
        // The record keeps one entry per distinct proof. The row that serves containment,
        // appointment, containment has three statements and must store two.
        QSet<QString> distinct;
        for (const JsonValue& entry : setup.legacyStatements)
            distinct.insert(entry["proof"].toText());
        EXPECT_EQ(record.value("legacy").toObject().size(), distinct.size());
        EXPECT_TRUE(record.value("historicalOwners").toList().contains(JsonValue(secondId())));
        // The checkpoint is the one accepted journal statement; the legacy evidence is kept under
        // "legacy" and does not count here.
        EXPECT_EQ(record.value("accepted").toObject().size(), 1);
        // A successor's root key is pinned on first use.
        EXPECT_EQ(access->trust->value("roots").toObject().contains(secondId()), setup.signer == &second);
    }
}

// The legacy statements are verified one by one. A lock meanwhile empties the trust document the
// later rules read, and an unlock after it brings another session's document: the replay ends at
// the wait, before a successor's root key would be pinned in a document it never read.
TEST_F(FoundingCheckpointTest, ALockAndUnlockWhileALegacyStatementIsVerifiedEndsTheReplay)
{
    // The founder appoints `second` and `second` contains the founder, so the checkpoint signed by
    // `second` below would be acceptable. What stops this replay is the change of session and no
    // checkpoint rule.
    const JsonArray legacyStatements{
        legacy(first, "membership.change", {{"identityId", secondId()}, {"role", "owner"}}),
        legacy(second, "organization.member-security", {{"identityId", firstId()}, {"suspended", true}})};
    Journal journal = journalOf(*access);
    journal.add(signer(second), "organization.authority-checkpoint",
                {{"roles", JsonArray{JsonObject{{"identityId", firstId()}, {"role", "owner"}},
                                     JsonObject{{"identityId", secondId()}, {"role", "owner"}}}},
                 {"rootCreations", JsonArray()},
                 {"policy", JsonObject{{"revision", 0}, {"verifiedOnly", false}, {"proof", nullptr}}},
                 {"legacyStatementsHash", evidenceHash(legacyStatements)}});
    JsonObject document = journal.document();
    document.insert("legacyStatements", legacyStatements);

    // The checkpoint itself is the first verification, the last legacy statement the third.
    int verifications = 0;
    // The counter stands behind the operation test, so native calls other than verifications do
    // not advance it. The first two verifications pass through, the third ends the session and
    // opens another before its result is used, and later ones would return early.
    onNative = [&](const QString& op) {
        if (op != QLatin1String("remote_verify") || ++verifications != 3)
            return;
        connections().lock(*access);
        organization(firstId());
    };
    // The organization is unlocked again by the time the replay resumes, so asking merely whether
    // it is open would let it continue. The refusal shows that the replay is tied to the session
    // it began in.
    EXPECT_EQ(replay(*access, document), QStringLiteral("Organization locked during operation"));
    EXPECT_EQ(verifications, 3);
    // This reads the new session's document, which must have neither the successor's key nor a
    // journal from the replay that ended.
    EXPECT_EQ(access->trust->value("roots"), JsonValue(JsonObject()));
    EXPECT_FALSE(access->trust->contains("authorityJournal"));
    EXPECT_FALSE(access->authorization());
    // The first session's end is confirmed in the background; let it finish inside this test.
    waitUntil([&] { return !access->revokePending; });
}

// Once a journal beyond revision 0 is stored, later observations no longer hold the checkpoint.
TEST_F(FoundingCheckpointTest, ObservationsAreCheckedOnlyBeforeTheFirstStoredJournal)
{
    // One appointment is enough evidence, since the founder signs this checkpoint and needs no
    // proof of succession.
    const JsonArray legacyStatements{legacy(first, "membership.change", {{"identityId", secondId()}, {"role", "owner"}})};
    Journal journal = journalOf(*access);
    journal.add(signer(first), "organization.authority-checkpoint",
                {{"roles", JsonArray{JsonObject{{"identityId", firstId()}, {"role", "owner"}},
                                     JsonObject{{"identityId", identityId()}, {"role", "admin"}}}},
                 {"rootCreations", JsonArray()},
                 {"policy", JsonObject{{"revision", 0}, {"verifiedOnly", false}, {"proof", nullptr}}},
                 {"legacyStatementsHash", evidenceHash(legacyStatements)}});
    JsonObject document = journal.document();
    document.insert("legacyStatements", legacyStatements);
    // Observed as a member while the checkpoint makes the same identity an admin, so accepting it
    // would raise an observed role.
    const JsonObject demoted{{"identityId", identityId()}, {"role", "member"}, {"active", true}};

    access->trust->insert("members", JsonArray{demoted});
    EXPECT_EQ(replay(*access, document),
              "SECURITY: Checkpoint would restore authority beyond an already observed role. Resolve the conflicting "
              "membership history before upgrading.");
    access->trust->remove("members");
    // The observation is taken away for this one replay so that the journal gets stored. The rest
    // of the test needs that stored journal, hence the assertion.
    ASSERT_EQ(replay(*access, document), QString());
    access->trust->insert("members", JsonArray{demoted});
    // The same document and the same observation as in the refused replay above. The stored
    // journal is the only thing that has changed, and it is what lets the checkpoint through.
    EXPECT_EQ(replay(*access, document), QString());
    EXPECT_EQ(stored(*access).value("legacy").toObject().keys(), QList<QString>{legacyStatements[0]["proof"].toText()});
}

}  // namespace
}  // namespace quorvane::test
