// Journal queries: statements accepted by the journal (organization and personal-sharing rules,
// with the security library's own key rotation projections), epoch and rotation floors, and the
// resolution of journaled proof references.
#include "tests/organization/workspace_fixture.h"

#include "app/organization/authority/journal_queries.h"
#include "app/organization/connection/signed_actions.h"

namespace quorvane::test {
namespace {

const QString kAccepted = QStringLiteral("accepted");

// A workspace of an organization, with `journal` as its replayed record.
std::unique_ptr<OrganizationAccess> organizationWith(const JsonObject& journal)
{
    auto access = std::make_unique<OrganizationAccess>(QStringLiteral("https://org.example"), QStringLiteral("org-1"),
                                                       QStringLiteral("server-1"));
    access->trust = JsonObject{{QStringLiteral("authorityJournal"), journal}};
    return access;
}

TEST(JournalQueries, AnOrganizationAcceptsLegacyStatementsOnlyWhenAskedAndNeverReadsCommitments)
{
    const QString accepted = QStringLiteral("a.b.c");
    const QString legacy = QStringLiteral("l.e.g");
    // Committed at its own position in this scope by its signer: what the personal-sharing rules accept.
    const JsonObject committedClaims{
        {"iss", "someone"},
        {"op", "resource.write"},
        {"data", JsonObject{{"scopeId", "org-1"}, {"authorityRevision", 0}, {"authorityPrevious", nullptr}}}};
    const QString committed = unsignedToken(committedClaims);
    const auto access = organizationWith(JsonObject{
        {kAccepted, JsonObject{{accepted, JsonObject()}}},
        {QStringLiteral("legacy"), JsonObject{{legacy, JsonObject()}}},
        {QStringLiteral("commitments"),
         JsonObject{{authorityProofHash(committed),
                     JsonObject{{QStringLiteral("operation"), QStringLiteral("resource.write")},
                                {QStringLiteral("claims"), committedClaims}}}}},
    });
    EXPECT_TRUE(OrganizationAuthority::authorityStatementAccepted(*access, accepted));
    EXPECT_FALSE(OrganizationAuthority::authorityStatementAccepted(*access, legacy));
    EXPECT_TRUE(OrganizationAuthority::authorityStatementAccepted(*access, legacy, true));
    EXPECT_FALSE(OrganizationAuthority::authorityStatementAccepted(*access, committed, true));

    OrganizationAccess withoutTrust(QStringLiteral("https://org.example"), QStringLiteral("org-1"), QStringLiteral("s"));
    EXPECT_FALSE(OrganizationAuthority::authorityStatementAccepted(withoutTrust, accepted, true));
}

TEST(JournalQueries, FloorsAreReadOnlyWhenWellFormedAndRotationFloorsBySelector)
{
    const QString selector = OrganizationAuthority::selectorHash(QStringLiteral("org-1"), QStringLiteral("resource"),
                                                                 QStringLiteral("r1"));
    EXPECT_EQ(selector, authorityProofHash(QStringLiteral("org-1/resource/r1")));
    const auto access = organizationWith(JsonObject{
        {QStringLiteral("epochFloors"),
         JsonObject{{QStringLiteral("r1"), JsonObject{{QStringLiteral("epoch"), 3}, {QStringLiteral("revision"), 9},
                                                      {QStringLiteral("extra"), true}}},
                    {QStringLiteral("r2"), JsonObject{{QStringLiteral("epoch"), "3"}, {QStringLiteral("revision"), 9}}},
                    {QStringLiteral("r3"), JsonObject{{QStringLiteral("epoch"), 3}}}}},
        {QStringLiteral("rotationFloors"),
         JsonObject{{selector, 12}, {QStringLiteral("r2"), 4},
                    {authorityProofHash(QStringLiteral("org-1/resource/r3")), "12"}}},
    });
    EXPECT_EQ(jsonEncode(OrganizationAuthority::journalEpochFloor(*access, QStringLiteral("r1")).value()),
              QStringLiteral(R"({"epoch":3,"revision":9})"));
    EXPECT_FALSE(OrganizationAuthority::journalEpochFloor(*access, QStringLiteral("r2")));
    EXPECT_FALSE(OrganizationAuthority::journalEpochFloor(*access, QStringLiteral("r3")));
    EXPECT_FALSE(OrganizationAuthority::journalEpochFloor(*access, QStringLiteral("absent")));
    EXPECT_EQ(OrganizationAuthority::journalRotationFloor(*access, QStringLiteral("r1")), 12);
    EXPECT_FALSE(OrganizationAuthority::journalRotationFloor(*access, QStringLiteral("r2")));
    EXPECT_FALSE(OrganizationAuthority::journalRotationFloor(*access, QStringLiteral("r3")));
}

TEST(JournalQueries, ProofReferencesResolveFromDisclosedStatementsOrFail)
{
    const JsonArray statements{
        JsonObject{{"id", "s1"}, {"proof", "old"}, {"certificate", "c0"}},
        JsonObject{{"id", "s1"}, {"proof", "p1"}, {"certificate", "c1"}},
        JsonObject{{"id", "s2"}, {"proof", "p2"}},
        JsonObject{{"id", "s3"}, {"proof", "p3"}, {"certificate", "c3"}},
        JsonObject{{"id", "s4"}, {"proof", 4}, {"certificate", "c4"}},  // discloses nothing
        JsonObject{{"id", 6}, {"proof", "p6"}, {"certificate", "c6"}},   // passed over, not fatal
        "not a record",
    };
    struct Case {
        const char* name;
        QString grant;     // one grant record, as JSON
        QString resolved;  // the record afterwards, or empty on failure
        QString failure;
    };
    const QString undisclosed = QStringLiteral("SECURITY: A grant references an authority statement the server did not disclose");
    const QString invalid = QStringLiteral("SECURITY: Invalid journaled proof reference");
    const Case cases[] = {
        {"rotation reference", R"({"id":"g","rotationProofRef":"s3"})", R"({"id":"g","rotationProof":"p3"})", {}},
        {"revocation reference, the later statement wins", R"({"id":"g","revocationProofRef":"s1"})",
         R"({"id":"g","revocationProof":"p1","revocationCertificate":"c1"})", {}},
        {"both references", R"({"rotationProofRef":"s3","revocationProofRef":"s3"})",
         R"({"rotationProof":"p3","revocationProof":"p3","revocationCertificate":"c3"})", {}},
        {"a null reference", R"({"id":"g","rotationProofRef":null,"rotationProof":"x"})", R"({"id":"g","rotationProof":"x"})", {}},
        {"no reference", R"({"id":"g","revocationProof":"x"})", R"({"id":"g","revocationProof":"x"})", {}},
        {"reference and proof", R"({"revocationProofRef":"s3","revocationProof":"x"})", {}, invalid},
        {"reference not text", R"({"rotationProofRef":3})", {}, invalid},
        {"statement without certificate", R"({"rotationProofRef":"s2"})", {}, undisclosed},
        {"statement whose proof is no text", R"({"rotationProofRef":"s4"})", {}, undisclosed},
        {"unknown statement", R"({"revocationProofRef":"s9"})", {}, undisclosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& holder : {QStringLiteral("grants"), QStringLiteral("migrationGrants"),
                                      QStringLiteral("recoveryCustodies")}) {
            SCOPED_TRACE(holder.toStdString());
            const JsonValue grant = strictJsonDecode(c.grant);
            const JsonValue record = holder == QLatin1String("grants")
                ? grant
                : JsonValue(JsonObject{{"id", "m"}, {"grant", grant}});
            JsonObject document{{"statements", statements}, {holder, JsonArray{7, JsonObject{{"grant", 1}}, record}}};
            QString failure;
            try {
                OrganizationAuthority::resolveJournaledProofReferences(document);
            } catch (const QuorvaneError& error) {
                failure = error.message();
            }
            EXPECT_EQ(failure, c.failure);
            if (c.failure.isEmpty()) {
                const JsonValue after = document.value(holder).toList().at(2);
                EXPECT_EQ(jsonEncode(holder == QLatin1String("grants") ? after : after["grant"]), c.resolved);
            }
        }
    }

    // Statements that are no list are no disclosure at all.
    JsonObject unlisted{{"statements", "s3"}, {"grants", JsonArray{JsonObject{{"id", "g"}}}}};
    EXPECT_THROW(OrganizationAuthority::resolveJournaledProofReferences(unlisted), TypeError);
}

// A personal-sharing workspace whose journal commitments are set by the test.
class PersonalJournalTest : public WorkspaceTest {
public:
    QString scope() const { return workspace->organizationId; }

    void setCommitments(const JsonObject& commitments)
    {
        workspace->trust = JsonObject{
            {QStringLiteral("authorityJournal"), JsonObject{{kAccepted, JsonObject()}, {"commitments", commitments}}}};
    }

    bool accepted(const QString& proof) { return OrganizationAuthority::authorityStatementAccepted(*workspace, proof); }

    // A key rotation of two resources and one grant, signed by this device in the own scope; the
    // library answers with the rotation, its authority link and one projection per item.
    JsonObject signedRotation()
    {
        const JsonObject data{
            {"scopeId", scope()},
            {"authorityRevision", 4},
            {"authorityPrevious", "head-4"},
            {"resources", JsonArray{JsonObject{{"id", "r1"}, {"scopeId", scope()}, {"epoch", 2}, {"baseRevision", 1},
                                               {"note", nullptr}},
                                    JsonObject{{"id", "r2"}, {"scopeId", scope()}, {"epoch", 3}, {"baseRevision", 5}}}},
            {"envelopes", JsonObject{{"g1", JsonObject{{"wrapped", "k"}}}}},
            {"grantRecipients", JsonObject{{"g1", JsonObject{{"resourceId", "r1"}, {"recipientId", "someone"}}}}},
            {"accessProtocol", 2},
            {"shareId", "share-1"},
            {"custodyTransfers", JsonObject{{"r1", JsonObject{{"to", "x"}}}, {"r2", nullptr}}},
        };
        return signedBody(QStringLiteral("keys.rotate"), data);
    }

    // The commitment of `rotation` as the replay records it: the rotation's own claims when it
    // was disclosed, the link's otherwise.
    JsonObject rotationCommitment(const JsonObject& rotation, bool disclosed)
    {
        const JsonObject link = OrganizationSharing::payload(rotation.value("authorityLink").toText());
        return JsonObject{
            {"claims", disclosed ? OrganizationSharing::payload(rotation.value("signed").toText()) : link},
            {"operation", "keys.rotate"},
            {"linkData", link.value("data")},
        };
    }
};

TEST_F(PersonalJournalTest, AStatementWhoseOwnHashIsCommittedAtItsPositionIsAccepted)
{
    const QString proof = signedBody(QStringLiteral("resource.write"),
                                     JsonObject{{"scopeId", scope()}, {"authorityRevision", 3},
                                                {"authorityPrevious", "head-3"}, {"id", "r1"}})
                              .value("signed")
                              .toText();
    const JsonObject claims = OrganizationSharing::payload(proof);
    const JsonObject commitment{{"claims", claims}, {"operation", "resource.write"}};

    struct Case {
        const char* name;
        std::function<void(JsonObject&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"as committed", [](JsonObject&) {}, true},
        {"another operation", [](JsonObject& c) { c.insert("operation", "grant.offer"); }, false},
        {"another signer", [](JsonObject& c) { c.find("claims")->toObject().insert("iss", "someone"); }, false},
        {"another previous head",
         [](JsonObject& c) { c.find("claims")->toObject().find("data")->toObject().insert("authorityPrevious", "other"); }, false},
        {"another position",
         [](JsonObject& c) { c.find("claims")->toObject().find("data")->toObject().insert("authorityRevision", 2); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObject changed = commitment;
        c.change(changed);
        setCommitments(JsonObject{{authorityProofHash(proof), changed}});
        EXPECT_EQ(accepted(proof), c.accepted);
    }
    setCommitments(JsonObject{{authorityProofHash(proof), commitment}});
    workspace->organizationId = QStringLiteral("personal-another");
    EXPECT_FALSE(accepted(proof));
}

TEST_F(PersonalJournalTest, TheLibrarysProjectionsOfACommittedRotationAreAccepted)
{
    const JsonObject rotation = signedRotation();
    const JsonArray projections = rotation.value("projections").toList();
    ASSERT_EQ(projections.size(), 3);
    for (const bool disclosed : {false, true}) {
        SCOPED_TRACE(disclosed ? "disclosed rotation" : "rotation behind its link");
        setCommitments(JsonObject{{authorityProofHash(rotation.value("signed").toText()), rotationCommitment(rotation, disclosed)}});
        for (const JsonValue& projection : projections)
            EXPECT_TRUE(accepted(projection.toText())) << jsonEncode(OrganizationSharing::payload(projection.toText())).toStdString();
    }
}

TEST_F(PersonalJournalTest, AProjectionMustBeOneItemNamedByTheLinkAndAnExactCutOfADisclosedRotation)
{
    const JsonObject rotation = signedRotation();
    const JsonArray projections = rotation.value("projections").toList();
    const JsonObject resource = OrganizationSharing::payload(projections.at(0).toText());
    const JsonObject grant = OrganizationSharing::payload(projections.at(2).toText());
    const auto dataOf = [](JsonObject& claims) -> JsonObject& { return claims.find("data")->toObject(); };

    struct Case {
        const char* name;
        bool grantProjection;
        bool disclosed;
        std::function<void(JsonObject&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"re-encoded resource cut", false, true, [](JsonObject&) {}, true},
        {"re-encoded grant cut", true, true, [](JsonObject&) {}, true},
        {"omits a field that is null in the rotation", false, true,
         [&](JsonObject& c) { dataOf(c).find("resources")->toList()[0].toObject().remove("note"); }, true},
        {"expires one second later", false, true,
         [](JsonObject& c) { c.insert("exp", c.value("exp").toInteger() + 1); }, false},
        {"adds a resource field", false, true,
         [&](JsonObject& c) { dataOf(c).find("resources")->toList()[0].toObject().insert("extra", 1); }, false},
        {"a real number", false, true, [&](JsonObject& c) { dataOf(c).insert("weight", 1.5); }, false},
        {"resource cut without envelopes and recipients", false, true,
         [&](JsonObject& c) { dataOf(c).remove("envelopes"); dataOf(c).remove("grantRecipients"); }, false},
        {"resource cut without access protocol", false, true, [&](JsonObject& c) { dataOf(c).remove("accessProtocol"); }, false},
        {"two resources", false, false,
         [&](JsonObject& c) {
             JsonArray& list = dataOf(c).find("resources")->toList();
             list.append(list.front());
         },
         false},
        {"grant envelope without its recipient", true, false,
         [&](JsonObject& c) { dataOf(c).insert("grantRecipients", JsonObject{{"g2", JsonObject()}}); }, false},
        {"another previous head", false, false, [&](JsonObject& c) { dataOf(c).insert("authorityPrevious", "x"); }, false},
        {"another kind", false, false, [&](JsonObject& c) { dataOf(c).insert("projection", "group"); }, false},
        {"grant recipients besides its envelope's", true, false,
         [&](JsonObject& c) { dataOf(c).find("grantRecipients")->toObject().insert("g2", JsonObject()); }, false},
        {"another operation", false, false, [](JsonObject& c) { c.insert("op", "grant.offer"); }, false},
        {"signed by someone else", false, false, [](JsonObject& c) { c.insert("iss", "someone"); }, false},
        {"another scope", false, false, [&](JsonObject& c) { dataOf(c).insert("scopeId", "personal-another"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObject claims = c.grantProjection ? grant : resource;
        c.change(claims);
        const QString token = unsignedToken(claims);
        // The link names this very token, so that only the rule under test can refuse it.
        JsonObject commitment = rotationCommitment(rotation, c.disclosed);
        const QString kind = c.grantProjection ? QStringLiteral("grant") : QStringLiteral("resource");
        const QString id = c.grantProjection ? QStringLiteral("g1") : QStringLiteral("r1");
        commitment.find("linkData")->toObject().find(kind + "ViewHashes")->toObject().insert(
            OrganizationAuthority::selectorHash(scope(), kind, id), authorityProofHash(token));
        setCommitments(JsonObject{{authorityProofHash(rotation.value("signed").toText()), commitment}});
        EXPECT_EQ(accepted(token), c.accepted);
    }

    // Without the link naming it, even the library's own projection is not accepted.
    setCommitments(JsonObject{{authorityProofHash(rotation.value("signed").toText()), rotationCommitment(rotation, true)}});
    EXPECT_FALSE(accepted(unsignedToken(resource)));
}

}  // namespace
}  // namespace quorvane::test
