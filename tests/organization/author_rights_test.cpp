// Author rights over stored, verified evidence: ownership and what it implies, inheritance into
// records and child groups, restricted children, grants and their issuers, evaluation at a past
// journal revision with the expiry tolerance, removed and suspended identities, cycles and the
// depth bound, the memo, and personal-sharing workspaces.
#include "tests/organization/rights_fixture.h"

#include "app/organization/rules/author_rights.h"

namespace quorvane::test {
namespace {

using OrganizationTrust::authorRights;

RightsSet rightsOf(std::initializer_list<const char*> rights)
{
    RightsSet set;
    for (const char* right : rights)
        set.insert(QString::fromLatin1(right));
    return set;
}

const RightsSet kOwnerRights =
    rightsOf({"owner", "read", "write", "delete", "share", "addrecord", "deleterecord", "editrecord"});

RightsPoint atRevision(qint64 revision, std::optional<qint64> time = std::nullopt)
{
    RightsPoint point;
    point.historical = true;
    point.atRevision = revision;
    point.atTime = time;
    return point;
}

// A past evaluation without a position: what it decides may not rest on anything positioned.
RightsPoint unpositionedPast()
{
    RightsPoint point;
    point.historical = true;
    return point;
}

// One identity's rights on one resource at one point, and why they are what they are.
struct RightsCase {
    const char* identity;
    const char* resource;
    RightsPoint point;
    RightsSet rights;
    const char* why;
};

class AuthorRights : public RightsTest {
public:
    RightsSet rights(const QString& identity, const QString& resource, const RightsPoint& point = {})
    {
        return authorRights(connections(), access(), identity, resource, point);
    }

    void expectRights(std::initializer_list<RightsCase> cases)
    {
        for (const RightsCase& c : cases)
            EXPECT_EQ(rights(c.identity, c.resource, c.point), c.rights)
                << c.identity << " on " << c.resource << ": " << c.why;
    }

    // Members of the journal from now on.
    void members(std::initializer_list<const char*> identities)
    {
        for (const char* identity : identities)
            e().role(QString::fromLatin1(identity), "member");
    }
};

TEST_F(AuthorRights, AGroupsOwnerOwnsItsRecordsWithEveryImpliedRightButRecovery)
{
    e().rootGroup("g", "alice");
    e().create("r", "alice", "g", "record");
    EXPECT_EQ(rights("alice", "g"), kOwnerRights);
    EXPECT_EQ(rights("alice", "r"), kOwnerRights);
    EXPECT_EQ(rights("bob", "r"), RightsSet());
    // A root group the journal never committed gives its creator nothing.
    e().create("uncommitted", "alice");
    EXPECT_EQ(rights("alice", "uncommitted"), RightsSet());
}

TEST_F(AuthorRights, GroupRecordRightsBecomeWriteAndDeleteOnRecordsAndPassUnchangedToChildGroups)
{
    members({"bob"});
    e().rootGroup("g", "alice");
    e().create("r", "alice", "g", "record");
    e().create("c", "alice", "g");
    e().create("s", "alice", "g", "group", true);
    e().offer({"g-bob", "alice", "bob", "g", {"addrecord", "editrecord", "deleterecord"}});

    EXPECT_EQ(rights("bob", "g"), rightsOf({"addrecord", "editrecord", "deleterecord"}));
    EXPECT_EQ(rights("bob", "r"), rightsOf({"write", "delete"}));
    EXPECT_EQ(rights("bob", "c"), rightsOf({"addrecord", "editrecord", "deleterecord"}));
    // A restricted child inherits nothing; its creator owns it while its ownership source stands.
    EXPECT_EQ(rights("bob", "s"), RightsSet());
    EXPECT_EQ(rights("alice", "s"), kOwnerRights);
    e().revoke("initial-s", 0);
    access().rightsCache.clear();
    EXPECT_EQ(rights("alice", "s"), RightsSet());
    EXPECT_EQ(rights("alice", "c"), kOwnerRights);
}

TEST_F(AuthorRights, AnIssuerMustHoldShareAndEveryRightItGrantsUnlessItIsTheCustodianGrantingRecovery)
{
    members({"bob", "carol", "dave", "erin", "frank", "gina", "hank", "ivan", "jack", "kate"});
    e().rootGroup("g", "alice");
    e().custody("g", "2", "dave");
    e().offer({"g-carol", "alice", "carol", "g", {"share", "read"}});
    e().offer({"g-partial", "carol", "bob", "g", {"read", "write"}});
    e().offer({"g-read", "carol", "erin", "g", {"read"}});
    e().offer({"g-recovery-2", "dave", "frank", "g", {"recovery"}, std::nullopt, 2});
    e().offer({"g-recovery-1", "dave", "gina", "g", {"recovery"}, std::nullopt, 1});
    e().offer({"g-untrusted", "alice", "bob", "g", {"read"}, std::nullopt, 1, {}, false});
    e().offer({"g-hank", "alice", "hank", "g", {"read"}});
    e().offer({"g-reshared", "hank", "ivan", "g", {"read"}});
    e().offer({"g-custodian-read", "dave", "jack", "g", {"read"}, std::nullopt, 2});
    e().offer({"g-recovery-untrusted", "dave", "kate", "g", {"recovery"}, std::nullopt, 2, {}, false});

    struct Case {
        const char* identity;
        RightsSet rights;
        const char* why;
    };
    const Case cases[] = {
        {"carol", rightsOf({"share", "read"}), "granted by the owner"},
        {"bob", RightsSet(), "the issuer lacked write: the grant counts not even for read; the other offer is untrusted"},
        {"erin", rightsOf({"read"}), "the issuer held share and read"},
        {"frank", rightsOf({"recovery"}), "the custodian of epoch 2 offered recovery at epoch 2"},
        {"gina", RightsSet(), "at epoch 1 the custodian is the creator, and the issuer holds no share"},
        {"ivan", RightsSet(), "the issuer holds read but not share"},
        {"jack", RightsSet(), "the custodian's custody stands for recovery alone, not for read"},
        {"kate", RightsSet(), "the custodian's recovery offer is not trusted"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rights(c.identity, "g"), c.rights) << c.identity << ": " << c.why;
}

TEST_F(AuthorRights, AtARevisionOnlyEarlierGrantsAndExistingResourcesCountWithThirtySecondsOfExpiryTolerance)
{
    members({"bob", "carol", "dave"});
    e().rootGroup("g", "alice", 0);
    e().advanceTo(10);
    e().create("late", "alice", "g", "record", false, 8);
    e().offer({"g-5", "alice", "bob", "g", {"read"}, 5});
    e().offer({"expires-30-before", "alice", "carol", "g", {"read"}, 2, 1, {{"expiresAt", kSignedAt - 30}}});
    e().offer({"expires-29-before", "alice", "dave", "g", {"read"}, 2, 1, {{"expiresAt", kSignedAt - 29}}});

    struct Case {
        const char* identity;
        const char* resource;
        RightsPoint point;
        RightsSet rights;
    };
    const Case cases[] = {
        {"bob", "g", atRevision(5), RightsSet()},       // the grant is positioned at the revision itself
        {"bob", "g", atRevision(6), rightsOf({"read"})},
        {"alice", "late", atRevision(7), RightsSet()},  // created on revision 8
        {"alice", "late", atRevision(8), kOwnerRights},
        {"carol", "g", atRevision(6, kSignedAt), RightsSet()},
        {"dave", "g", atRevision(6, kSignedAt), rightsOf({"read"})},
        {"carol", "g", atRevision(6), rightsOf({"read"})},  // no action time, no expiry judgement
    };
    for (const Case& c : cases)
        EXPECT_EQ(rights(c.identity, c.resource, c.point), c.rights)
            << c.identity << " on " << c.resource << " at " << *c.point.atRevision;
}

TEST_F(AuthorRights, BeforeTheJournalOnlyUnpositionedOffersTheJournalNeverCarriedCount)
{
    members({"bob", "carol", "dave"});
    e().rootGroup("g", "alice", 0);
    e().advanceTo(3);
    const JsonObject legacy = e().offer({"legacy", "alice", "bob", "g", {"read"}, std::nullopt, 1, {}, false});
    e().trustMap("legacyGrantPins").insert("legacy", legacy.value("_proof"));
    e().offer({"journaled", "alice", "carol", "g", {"read"}});
    e().offer({"positioned", "alice", "dave", "g", {"read"}, 2});

    RightsPoint preJournal;
    preJournal.historical = true;
    preJournal.preJournal = true;
    EXPECT_EQ(rights("bob", "g", preJournal), rightsOf({"read"}));
    EXPECT_EQ(rights("carol", "g", preJournal), RightsSet());
    EXPECT_EQ(rights("dave", "g", preJournal), RightsSet());
    EXPECT_EQ(rights("carol", "g"), rightsOf({"read"}));
    EXPECT_TRUE(access().rightsCache.contains(QStringLiteral("prejournal/null/null/null/bob/g")));
}

TEST_F(AuthorRights, RemovedOrSuspendedIdentitiesHaveNoRightsNowWhileEachRevisionsSnapshotDecidesThePast)
{
    members({"bob"});
    e().rootGroup("g", "alice", 0);
    e().advanceTo(1);
    e().offer({"g-bob", "alice", "bob", "g", {"read"}, 1});
    e().advanceTo(3);
    e().role("bob", "removed");
    e().removeMember("bob");
    e().advanceTo(4);
    e().suspend("alice");
    e().advanceTo(5);

    EXPECT_EQ(rights("bob", "g"), RightsSet());
    EXPECT_EQ(rights("bob", "g", atRevision(3)), rightsOf({"read"}));
    EXPECT_EQ(rights("bob", "g", atRevision(4)), RightsSet());
    EXPECT_EQ(rights("alice", "g"), RightsSet());  // the creator and owner, but suspended now
    EXPECT_EQ(rights("alice", "g", atRevision(4)), kOwnerRights);
    EXPECT_EQ(rights("alice", "g", atRevision(5)), RightsSet());
}

TEST_F(AuthorRights, ALoopOrAChainDeeperThanTheBoundYieldsNothingForThatBranch)
{
    e().rootGroup("g", "alice");
    e().create("loop-a", "alice", "loop-b");
    e().create("loop-b", "alice", "loop-a");
    EXPECT_EQ(rights("alice", "loop-a"), RightsSet());

    // Each restricted group's creator needs ownership of its parent, one nested evaluation per
    // level: depth 127 takes 128 evaluations, depth 128 one too many.
    QString parent = QStringLiteral("g");
    for (int depth = 1; depth <= 128; ++depth) {
        const QString id = QStringLiteral("depth-%1").arg(depth);
        e().create(id, "alice", parent, "group", true);
        parent = id;
    }
    EXPECT_EQ(rights("alice", "depth-127"), kOwnerRights);
    EXPECT_EQ(rights("alice", "depth-128"), RightsSet());
    EXPECT_EQ(rights("alice", "g"), kOwnerRights);
}

// Every plain group asks for its parent twice (its creator's right to create it, and what it
// inherits): a long chain must still be answered, by the same rules as a short one.
TEST_F(AuthorRights, ALongChainOfPlainGroupsIsAnsweredLikeAShortOne)
{
    members({"bob"});
    e().rootGroup("g", "alice");
    e().offer({"g-bob", "alice", "bob", "g", {"read"}});
    QString parent = QStringLiteral("g");
    for (int depth = 1; depth <= 60; ++depth) {
        const QString id = QStringLiteral("plain-%1").arg(depth);
        e().create(id, "alice", parent, "group", false);
        parent = id;
    }
    EXPECT_EQ(rights("alice", "plain-60"), kOwnerRights);
    EXPECT_EQ(rights("bob", "plain-60"), rightsOf({"read"}));
    EXPECT_EQ(rights("carol", "plain-60"), RightsSet());
}

TEST_F(AuthorRights, RepeatedOutsideCallsAnswerFromTheMemoUntilItIsCleared)
{
    members({"bob"});
    e().rootGroup("g", "alice");
    e().offer({"g-bob", "alice", "bob", "g", {"read"}});

    RightsSet first = rights("bob", "g");
    EXPECT_EQ(first, rightsOf({"read"}));
    first.insert("write");  // a caller's copy, not the memo
    e().revoke("g-bob", 0);
    EXPECT_EQ(rights("bob", "g"), rightsOf({"read"}));
    access().rightsCache.clear();
    EXPECT_EQ(rights("bob", "g"), RightsSet());
}

TEST_F(AuthorRights, InPersonalSharingThePinnedAuthorityOwnsAndRestrictedCreatorsOwnOnlyInThePast)
{
    access().personalSync = &sync();
    e().trust().insert("authority", "alice");
    e().create("g", "alice");
    e().offer({"g-bob", "alice", "bob", "g", {"owner"}});
    e().create("s", "bob", "g", "group", true);
    e().create("foreign-root", "bob");

    RightsPoint signedTime;
    signedTime.historical = true;
    signedTime.atTime = kSignedAt;
    signedTime.signedAt = kSignedAt;
    EXPECT_EQ(rights("alice", "g"), kOwnerRights);
    EXPECT_EQ(rights("alice", "s"), kOwnerRights);
    EXPECT_EQ(rights("bob", "g"), kOwnerRights);
    EXPECT_EQ(rights("bob", "s"), RightsSet());
    EXPECT_EQ(rights("bob", "s", signedTime), kOwnerRights);
    EXPECT_EQ(rights("alice", "foreign-root"), RightsSet());  // a root of someone else than the authority
}

TEST_F(AuthorRights, NowAPendingLocalExclusionOrARemovalEndsACreatorsOwnershipWhileThePastStands)
{
    members({"carol", "dave"});
    e().role("erin", "owner");
    e().rootGroup("c", "carol", 0);
    e().rootGroup("c-elsewhere", "carol", 0);
    e().rootGroup("d", "dave", 0);
    e().rootGroup("e", "erin", 0);
    e().advanceTo(2);
    // Restrictions this device signed and the journal has not carried yet.
    const auto exclusion = [](const QString& operation, const JsonObject& data) {
        const JsonObject claims{{"op", operation}, {"data", data}};
        return std::pair(unsignedToken(claims), JsonValue(claims));
    };
    const auto [revokeToken, revoke] = exclusion("organization.access-revoke", {{"identityId", "carol"}, {"resourceId", "c"}});
    const auto [removeToken, remove] = exclusion("membership.change", {{"identityId", "dave"}, {"role", "removed"}});
    e().trust().insert("localExclusions", JsonObject{{revokeToken, revoke}, {removeToken, remove}});
    e().role("erin", "removed");
    e().removeMember("erin");

    struct Case {
        const char* identity;
        const char* resource;
        RightsPoint point;
        RightsSet rights;
    };
    const Case cases[] = {
        {"carol", "c", {}, RightsSet()},                     // her access to c revoked locally
        {"carol", "c-elsewhere", {}, kOwnerRights},          // the revocation names another group
        {"dave", "d", {}, RightsSet()},                      // removed locally
        {"erin", "e", {}, RightsSet()},                      // a removed member
        {"carol", "c", atRevision(2), kOwnerRights},
        {"dave", "d", atRevision(2), kOwnerRights},
        {"erin", "e", atRevision(2), kOwnerRights},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rights(c.identity, c.resource, c.point), c.rights)
            << c.identity << " on " << c.resource << (c.point.atRevision ? " in the past" : " now");
}

TEST_F(AuthorRights, CreatingOwnsOnlyRootsAndRestrictedGroupsAndARestrictedGroupNeedsOwnershipOfItsParent)
{
    members({"bob", "carol"});
    e().rootGroup("g", "alice");
    e().offer({"g-bob", "alice", "bob", "g", {"addrecord"}});
    e().offer({"g-carol", "alice", "carol", "g", {"owner"}});
    e().create("added", "bob", "g", "record");
    e().create("locked-by-bob", "bob", "g", "group", true);
    e().create("locked-by-carol", "carol", "g", "group", true);

    struct Case {
        const char* identity;
        const char* resource;
        RightsSet rights;
        const char* why;
    };
    const Case cases[] = {
        {"bob", "added", RightsSet(), "adding a record to a group makes its creator no owner of it"},
        {"alice", "added", kOwnerRights, "the group's owner owns the record added with addrecord"},
        {"bob", "locked-by-bob", RightsSet(), "addrecord is not enough to create a group"},
        {"alice", "locked-by-bob", RightsSet(), "a creation nobody could make counts for no one"},
        {"carol", "locked-by-carol", kOwnerRights, "an owner of the parent owns the restricted group it creates"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rights(c.identity, c.resource), c.rights) << c.identity << " on " << c.resource << ": " << c.why;
}

TEST_F(AuthorRights, ACreatorsOwnershipEndsWithAnAccessRevocationOrAMembershipExclusionAfterTheCreation)
{
    members({"bob", "carol"});
    e().rootGroup("g", "alice", 0);
    e().rootGroup("b1", "bob", 1);
    e().rootGroup("c1", "carol", 1);
    e().advanceTo(7);
    e().rootGroup("c7", "carol", 7);
    e().accept("organization.access-revoke", "alice", e().positioned(4, {{"identityId", "bob"}, {"resourceId", "b1"}}));
    e().excludeFrom("carol", 6);
    e().advanceTo(8);

    EXPECT_EQ(rights("bob", "b1"), RightsSet());
    EXPECT_EQ(rights("carol", "c1"), RightsSet());
    EXPECT_EQ(rights("carol", "c7"), kOwnerRights);  // created once she was admitted again
    EXPECT_EQ(rights("alice", "g"), kOwnerRights);
}

TEST_F(AuthorRights, ARecoveryOwnershipOwnsItsGroupAfterItsPositionWhileItsSourceStands)
{
    members({"bob", "carol"});
    for (const char* group : {"g", "h", "k", "m", "n", "p"})
        e().rootGroup(QString::fromLatin1(group), "alice", 0);
    e().advanceTo(8);
    // An ownership entry as the derivation leaves it; `position` is its statement's revision.
    const auto own = [&](const QString& id, const QString& resource, const QString& recipient,
                         std::optional<qint64> position, bool withProof = true, const JsonValue& entryId = JsonValue()) {
        JsonObject data{{"resourceId", resource}, {"identityId", recipient}};
        if (position)
            data.insert("authorityRevision", *position);
        JsonObject entry{{"id", entryId.isNull() ? JsonValue(id) : entryId}, {"resourceId", resource}, {"recipientId", recipient}};
        if (withProof)
            entry.insert("proof", unsignedToken(JsonObject{{"op", "organization.recovery-ownership"}, {"data", data}}));
        e().trustMap("recoveryOwnerships").insert(id, entry);
    };
    own("own-g", "g", "bob", 4);
    own("own-k", "k", "bob", 4, false);
    own("own-m", "m", "bob", std::nullopt);
    own("own-n", "n", "bob", 4, true, 7);
    own("own-p", "p", "bob", 4);
    e().revoke("own-p", 5);
    // Bob creates restricted groups in g on revision 6: one names the journal's head at 6, the
    // other a head the journal never had there, and so is judged without a position.
    e().create("by-owner", "bob", "g", "group", true, 6);
    JsonObject forged = e().create("by-owner-forged", "bob", "g", "group", true, 6);
    forged.find("data")->toObject().insert("authorityPrevious", e().previous(5));
    access().creations.insert("by-owner-forged", forged);

    const RightsPoint unpositioned = unpositionedPast();
    expectRights({
        {"bob", "g", {}, kOwnerRights, "the recipient owns the group now"},
        {"bob", "g", atRevision(5), kOwnerRights, "after the statement's revision"},
        {"bob", "g", atRevision(4), RightsSet(), "at the statement's own revision"},
        {"bob", "g", unpositioned, RightsSet(), "an unpositioned past cannot place the statement"},
        {"carol", "g", {}, RightsSet(), "another identity than the recipient"},
        {"bob", "h", {}, RightsSet(), "another group than the entry's"},
        {"bob", "k", {}, RightsSet(), "an entry without its statement"},
        {"bob", "m", {}, RightsSet(), "a statement without a position"},
        {"bob", "n", {}, RightsSet(), "an entry whose id is no text"},
        {"bob", "p", {}, RightsSet(), "an ownership revoked since"},
        {"bob", "by-owner", {}, kOwnerRights, "created while he owned g"},
        {"bob", "by-owner-forged", {}, RightsSet(), "an unpositioned creation cannot rest on the ownership"},
    });
}

TEST_F(AuthorRights, AGrantCountsNowOnlyWhileItsContextHoldsAndAtARevisionOnlyWithinItsMembershipTeamAndAccess)
{
    members({"bob", "carol", "dave", "erin", "frank", "gina"});
    e().rootGroup("g", "alice", 0);
    e().rootGroup("h", "alice", 0);
    e().journalMap("teams").insert("t", JsonObject{{"revision", 2}, {"memberIds", JsonArray{"erin"}}, {"memberSince", JsonObject{{"erin", 2}}}});
    e().advanceTo(3);
    e().offer({"expired", "alice", "bob", "g", {"read"}, 1, 1, {{"expiresAt", kSignedAt}}});
    e().offer({"before-exclusion", "alice", "carol", "g", {"read"}, 1});
    e().offer({"unpositioned", "alice", "carol", "h", {"read"}});
    e().offer({"team-ahead", "alice", "erin", "g", {"read"}, 1, 1, {{"teamId", "t"}, {"teamRevision", 3}}});
    e().offer({"team-held", "alice", "erin", "h", {"read"}, 1, 1, {{"teamId", "t"}, {"teamRevision", 2}}});
    e().offer({"access-revoked", "alice", "frank", "g", {"read"}, 1});
    e().offer({"undated-revocation", "alice", "gina", "g", {"read"}});
    e().trustMap("revoked").insert("undated-revocation",
                                   JsonObject{{"proof", unsignedToken(JsonObject{{"op", "grant.revoke"}, {"data", JsonObject{{"id", "undated-revocation"}}}})}});
    e().excludeFrom("carol", 2);
    e().accept("organization.access-revoke", "alice", e().positioned(3, {{"identityId", "frank"}, {"resourceId", "g"}}));
    e().advanceTo(6);

    const RightsPoint unpositioned = unpositionedPast();
    expectRights({
        {"bob", "g", {}, RightsSet(), "expired on the server's clock"},
        {"carol", "g", atRevision(6), RightsSet(), "offered before the recipient's membership exclusion"},
        {"carol", "h", atRevision(6), RightsSet(), "unpositioned, with the recipient excluded since"},
        {"erin", "g", atRevision(6), RightsSet(), "a team revision the team has not reached"},
        {"erin", "h", atRevision(6), rightsOf({"read"}), "within the team's membership"},
        {"frank", "g", atRevision(4), RightsSet(), "the recipient's access revoked on revision 3"},
        {"frank", "g", atRevision(3), rightsOf({"read"}), "before the access revocation"},
        {"gina", "g", unpositioned, RightsSet(), "a revocation without a position ends it for every past"},
    });
}

}  // namespace
}  // namespace quorvane::test
