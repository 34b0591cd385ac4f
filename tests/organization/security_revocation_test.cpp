// Security grant revocation: a signed, journaled security statement recorded as a grant's
// revocation only when it covers the grant (its member ended, its access revoked on one
// inheritance path, its parent grant revoked, an upgrade listing its proof), and the earliest
// revocation kept.
#include "tests/organization/custody_fixture.h"

#include "app/organization/rules/security_revocation.h"

namespace quorvane::test {
namespace {

const QString kNotCovered = QStringLiteral("SECURITY: Revocation does not cover this grant");

// Alice's root groups "g" and "sibling", and a record "r" in "g" that Alice shared with Bob by
// grant "share" (offered on revision 1).
class SecurityRevocation : public CustodyTest {
public:
    QString offerProof;

    void SetUp() override
    {
        CustodyTest::SetUp();
        e().role(alice, "owner");
        e().role(bob, "member");
        e().advanceTo(4);
        e().rootGroup("g", alice, 1);
        e().rootGroup("sibling", alice, 1);
        e().create("r", alice, "g", "record", false, 1);
        offerProof = sign(alicePeer, "grant.offer", e().positioned(1, {{"id", "share"}, {"resourceId", "r"}, {"recipientId", bob}}));
    }

    JsonObject grant(const QString& revocationProof, bool accepted = true, JsonObject extra = {})
    {
        JsonObject row{{"id", "share"},  {"resourceId", "r"},        {"recipientId", bob},
                       {"senderId", alice}, {"proof", offerProof}, {"revocationProof", revocationProof}};
        if (accepted)
            row.insert("acceptanceProof", "accepted");
        for (const auto& [key, value] : extra)
            row.insert(key, value);
        return row;
    }

    // A journaled security statement of Alice on `revision`.
    QString statement(const QString& operation, JsonObject fields, qint64 revision = 3, bool journaled = true)
    {
        return sign(alicePeer, operation, e().positioned(revision, fields), journaled);
    }

    QString revoke(const JsonObject& row)
    {
        return failureOf(OrganizationSecurity::validateSecurityGrantRevocation(connections(), workspace, row));
    }

    JsonValue recorded(const QString& grantId = "share") { return trustValue("revoked")[grantId]; }
};

TEST_F(SecurityRevocation, AStatementIsRecordedOnlyWhenItCoversTheGrant)
{
    const QString certificate = alicePeer.certificate(origin());
    struct Case {
        const char* name;
        std::function<JsonObject(SecurityRevocation&)> row;
        QString failure;
        bool recorded;
    };
    const Case cases[] = {
        {"the recipient suspended",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.member-security", {{"identityId", t.bob}, {"suspended", true}}));
         },
         {}, true},
        {"the recipient removed",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("membership.change", {{"identityId", t.bob}, {"role", "removed"}}));
         },
         {}, true},
        {"the recipient given another role",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("membership.change", {{"identityId", t.bob}, {"role", "admin"}}));
         },
         kNotCovered, false},
        {"another member suspended before the recipient accepted",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.member-security", {{"identityId", "carol"}, {"suspended", true}}), false);
         },
         kNotCovered, false},
        {"the sender suspended before the recipient accepted",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.member-security", {{"identityId", t.alice}, {"suspended", true}}), false);
         },
         {}, true},
        {"the sender suspended after the recipient accepted",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.member-security", {{"identityId", t.alice}, {"suspended", true}}));
         },
         kNotCovered, false},
        {"a suspension lifted",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.member-security", {{"identityId", t.bob}, {"suspended", false}}));
         },
         kNotCovered, false},
        {"a suspension lifted, under a revoked parent grant",
         [](SecurityRevocation& t) {
             t.e().revoke("parent", 2);
             return t.grant(t.statement("organization.member-security", {{"identityId", t.bob}, {"suspended", false}}), true,
                            {{"parentGrantId", "parent"}});
         },
         {}, true},
        {"access revoked on the record's group",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.access-revoke", {{"identityId", t.bob}, {"resourceId", "g"}}));
         },
         {}, true},
        {"access revoked for another member on the record's group",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.access-revoke", {{"identityId", t.alice}, {"resourceId", "g"}}));
         },
         kNotCovered, false},
        {"another operation naming the recipient and the record's group",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.device-security", {{"identityId", t.bob}, {"resourceId", "g"}}));
         },
         kNotCovered, false},
        {"access revoked on a sibling group",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.access-revoke", {{"identityId", t.bob}, {"resourceId", "sibling"}}));
         },
         kNotCovered, false},
        {"an upgrade rejecting the grant's proof",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.authorization-upgrade",
                                        {{"legacyGrants", JsonArray{JsonObject{{"id", "share"}, {"proofHash", authorityProofHash(t.offerProof)}, {"state", "rejected"}}}}}));
         },
         {}, true},
        {"an upgrade rejecting another proof",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.authorization-upgrade",
                                        {{"legacyGrants", JsonArray{JsonObject{{"id", "share"}, {"proofHash", authorityProofHash("other")}, {"state", "rejected"}}}}}));
         },
         kNotCovered, false},
        {"an upgrade accepting the grant",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.authorization-upgrade",
                                        {{"legacyGrants", JsonArray{JsonObject{{"id", "share"}, {"proofHash", authorityProofHash(t.offerProof)}, {"state", "accepted"}}}}}));
         },
         kNotCovered, false},
        {"an upgrade rejecting the grant's proof under another id",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.authorization-upgrade",
                                        {{"legacyGrants", JsonArray{JsonObject{{"id", "other"}, {"proofHash", authorityProofHash(t.offerProof)}, {"state", "rejected"}}}}}));
         },
         kNotCovered, false},
        {"another operation rejecting the grant's proof",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("organization.security-policy",
                                        {{"legacyGrants", JsonArray{JsonObject{{"id", "share"}, {"proofHash", authorityProofHash(t.offerProof)}, {"state", "rejected"}}}}}));
         },
         kNotCovered, false},
        {"a statement the journal never accepted",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("membership.change", {{"identityId", t.bob}, {"role", "removed"}}, 3, false));
         },
         QStringLiteral("SECURITY: Revocation is missing signed organization authority"), false},
        {"a plain revocation, left to the revocation evidence",
         [](SecurityRevocation& t) { return t.grant(t.statement("grant.revoke", {{"id", "share"}})); }, {}, false},
        {"an empty proof", [](SecurityRevocation& t) { return t.grant(QString()); }, {}, false},
        {"a grant without an id",
         [](SecurityRevocation& t) {
             JsonObject row = t.grant(t.statement("membership.change", {{"identityId", t.bob}, {"role", "removed"}}));
             row.remove("id");
             return row;
         },
         QStringLiteral("A revoked grant has no text id"), false},
        {"a grant whose id is a number",
         [](SecurityRevocation& t) {
             return t.grant(t.statement("membership.change", {{"identityId", t.bob}, {"role", "removed"}}), true, {{"id", 7}});
         },
         QStringLiteral("A revoked grant has no text id"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        workspace->trust->insert("revoked", JsonObject());
        JsonObject row = c.row(*this);
        row.insert("revocationCertificate", certificate);
        workspace->rightsCache.insert("memo", {"read"});
        EXPECT_EQ(revoke(row), c.failure);
        if (c.recorded) {
            EXPECT_EQ(recorded(), JsonValue(JsonObject{{"proof", row.value("revocationProof")}, {"certificate", certificate}}));
            EXPECT_TRUE(workspace->rightsCache.isEmpty());
        } else {
            EXPECT_TRUE(trustValue("revoked").toObject().isEmpty());
        }
    }
}

TEST_F(SecurityRevocation, TheEarliestRevocationStaysAndIsRecordedOnce)
{
    const auto removal = [this](qint64 revision) {
        return grant(statement("membership.change", {{"identityId", bob}, {"role", "removed"}}, revision));
    };
    const JsonObject atSeven = (e().advanceTo(10), removal(7));
    EXPECT_EQ(revoke(atSeven), QString());
    const JsonObject first{{"proof", atSeven.value("revocationProof")}, {"certificate", nullptr}};
    EXPECT_EQ(recorded(), JsonValue(first));

    // The same statement again, a later one and another at the same revision keep the first.
    for (const JsonObject& row : {atSeven, removal(9), removal(7)}) {
        EXPECT_EQ(revoke(row), QString());
        EXPECT_EQ(recorded(), JsonValue(first));
    }
    EXPECT_EQ(trustValue("revoked").toObject().size(), 1);

    const JsonObject atFive = removal(5);
    EXPECT_EQ(revoke(atFive), QString());
    EXPECT_EQ(recorded()["proof"], atFive.value("revocationProof"));
}

TEST_F(SecurityRevocation, AnEarlierRevocationWithoutAReadablePositionStays)
{
    e().advanceTo(10);
    const JsonObject removal = grant(statement("membership.change", {{"identityId", bob}, {"role", "removed"}}, 7));
    const JsonValue unreadable = JsonObject{{"proof", "not a token"}, {"certificate", nullptr}};
    const JsonValue undated =
        JsonObject{{"proof", unsignedToken(JsonObject{{"op", "grant.revoke"}, {"data", JsonObject{{"id", "share"}}}})},
                   {"certificate", nullptr}};
    for (const JsonValue& earlier : {unreadable, undated}) {
        workspace->trust->insert("revoked", JsonObject{{"share", earlier}});
        EXPECT_EQ(revoke(removal), QString());
        EXPECT_EQ(recorded(), earlier);
    }
}

TEST_F(SecurityRevocation, AGrantCoveredThroughItsParentSucceedsOnceTheParentIsRecorded)
{
    const QString removal = statement("membership.change", {{"identityId", bob}, {"role", "removed"}});
    const JsonObject parent{{"id", "parent"}, {"resourceId", "sibling"}, {"recipientId", bob}, {"senderId", alice},
                            {"acceptanceProof", "accepted"}, {"revocationProof", removal}};
    // The child's own statement covers it only through the parent.
    const JsonObject child = grant(statement("organization.access-revoke", {{"identityId", bob}, {"resourceId", "sibling"}}),
                                   true, {{"parentGrantId", "parent"}});
    EXPECT_EQ(revoke(child), kNotCovered);
    EXPECT_EQ(revoke(parent), QString());
    EXPECT_EQ(revoke(child), QString());
    EXPECT_EQ(recorded()["proof"], child.value("revocationProof"));
}

}  // namespace
}  // namespace quorvane::test
