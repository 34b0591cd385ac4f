// Rotation signer authority over stored, verified evidence: the rights at the rotation's
// position, and the ownership sources behind them, tainted by revocations, exclusions, expiry at
// signing time and stale team bindings, and cleared only by a source that is still sound.
#include "tests/organization/rights_fixture.h"

#include "app/organization/connection/organization_vault.h"

namespace quorvane::test {
namespace {

constexpr qint64 kRotationPosition = 12;

class RotationSignerAuthority : public RightsTest {
public:
    void SetUp() override
    {
        RightsTest::SetUp();
        build();
    }

    // Alice founded the organization and created the root group "g" above the record "x".
    void build()
    {
        for (const char* member : {"dave", "hal"})
            e().role(QString::fromLatin1(member), "member");
        access().activeOwners.insert("alice");
        e().rootGroup("g", "alice", 0);
        e().advanceTo(kRotationPosition);
        e().create("x", "alice", "g", "record", false, 1);
        // Hal's recovery ownership of "g" is one the journal does not hold: it gives Hal the
        // right, but is never a clean source.
        const JsonObject ownership{{"iss", "alice"},
                                   {"iat", kSignedAt},
                                   {"op", "organization.recovery-ownership"},
                                   {"data", e().positioned(5, {{"resourceId", "g"}, {"identityId", "hal"}})}};
        e().trustMap("recoveryOwnerships")
            .insert("recovery-owner-hal", JsonObject{{"id", "recovery-owner-hal"}, {"resourceId", "g"},
                                                     {"recipientId", "hal"}, {"proof", unsignedToken(ownership)}});
        JsonObject& snapshot = e().journalMap("snapshots").find(QString::number(kRotationPosition))->toObject();
        snapshot.insert("teams", JsonObject{{"t1", JsonObject{{"revision", 6},
                                                               {"memberIds", JsonArray{"hal", "alice"}},
                                                               {"memberSince", JsonObject{{"hal", 5}}},
                                                               {"deleted", false}}}});
    }

    // A key rotation of x by `signer`, positioned on the rotation position and accepted.
    JsonObject rotation(const QString& signer)
    {
        const JsonObject data = e().positioned(
            kRotationPosition, {{"resources", JsonArray{JsonObject{{"id", "x"}, {"scopeId", access().organizationId}, {"epoch", 2}}}}});
        JsonObject claims{{"iss", signer}, {"iat", kSignedAt}, {"jti", newId()}, {"op", "keys.rotate"}, {"data", data}};
        const QString token = unsignedToken(claims);
        AuthorityJournal::accept(e().journal(), token, claims);
        claims.insert("_proof", token);
        return claims;
    }

    bool authorized(const QString& signer)
    {
        access().rightsCache.clear();
        return OrganizationVault::rotationSignerAuthorizedAt(connections(), access(), rotation(signer), "x");
    }
};

TEST_F(RotationSignerAuthority, ATaintedSourceNeedsACleanOneBesideIt)
{
    struct Case {
        const char* name;
        QString signer;
        std::function<void()> evidence;
        bool authorized;
    };
    const auto grant = [&](const QString& id, const QString& recipient, const QStringList& rights, const JsonObject& extra = {}) {
        e().offer({id, "alice", recipient, "g", rights, 3, 1, extra});
    };
    // Hal's read grant, revoked before the rotation: a taint that needs a clean source beside it.
    const auto revokedRead = [&] {
        grant("hal-read", "hal", {"read"});
        e().revoke("hal-read", 5);
    };
    // Hal's recovery ownership `id` of `resource`, signed on `position`; `journaled` accepts it.
    const auto ownership = [&](const QString& id, const QString& resource, qint64 position, bool journaled) {
        const JsonObject data = e().positioned(position, {{"resourceId", resource}, {"identityId", "hal"}});
        const QString token = journaled
            ? e().accept("organization.recovery-ownership", "alice", data)
            : unsignedToken(JsonObject{{"iss", "alice"}, {"iat", kSignedAt}, {"op", "organization.recovery-ownership"}, {"data", data}});
        e().trustMap("recoveryOwnerships")
            .insert(id, JsonObject{{"id", id}, {"resourceId", resource}, {"recipientId", "hal"}, {"proof", token}});
    };
    // Hal's read grant marked revoked by a statement of `operation`.
    const auto readRevokedBy = [&](const QString& operation, const JsonObject& extra = {}) {
        grant("hal-read", "hal", {"read"});
        const JsonObject claims{{"iat", kSignedAt}, {"op", operation}, {"data", JsonObject{{"id", "hal-read"}, {"authorityRevision", 5}}}};
        JsonObject entry{{"proof", unsignedToken(claims)}, {"certificate", nullptr}};
        for (const auto& [key, value] : extra)
            entry.insert(key, value);
        e().trustMap("revoked").insert("hal-read", entry);
    };
    // Team t1 as the rotation's position holds it, with `changes`.
    const auto team = [&](const JsonObject& changes) {
        JsonObject& snapshot = e().journalMap("snapshots").find(QString::number(kRotationPosition))->toObject();
        JsonObject teams = snapshot.value("teams").toObject();
        JsonObject t1 = teams.value("t1").toObject();
        for (const auto& [key, value] : changes)
            t1.insert(key, value);
        teams.insert("t1", t1);
        snapshot.insert("teams", teams);
    };
    const Case cases[] = {
        {"creator of the root above, nothing tainted", "alice", [] {}, true},
        {"a member without owner or recovery", "dave", [] {}, false},
        {"an unclean source alone taints nothing", "hal", [] {}, true},
        {"a read grant revoked before the rotation, beside the signer's own root creation", "alice",
         [&] {
             grant("alice-read", "alice", {"read"});
             e().revoke("alice-read", 5);
         },
         true},
        {"a read grant revoked before the rotation, beside an unclean source", "hal",
         [&] {
             grant("hal-read", "hal", {"read"});
             e().revoke("hal-read", 5);
         },
         false},
        {"a read grant revoked before the rotation, beside an owner grant from an owner", "hal",
         [&] {
             grant("hal-read", "hal", {"read"});
             e().revoke("hal-read", 5);
             grant("hal-owner", "hal", {"owner"});
         },
         true},
        {"a read grant revoked before the rotation, beside an owner grant offered on its revision", "hal",
         [&] {
             grant("hal-read", "hal", {"read"});
             e().revoke("hal-read", 5);
             e().offer({"hal-owner-late", "alice", "hal", "g", {"owner"}, kRotationPosition});
         },
         false},
        {"an owner grant revoked before the rotation, beside an unclean source", "hal",
         [&] {
             grant("hal-owner", "hal", {"owner"});
             e().revoke("hal-owner", 5);
         },
         false},
        {"a read grant revoked before the rotation, beside an owner grant from a member who may not share", "hal",
         [&] {
             grant("hal-read", "hal", {"read"});
             e().revoke("hal-read", 5);
             e().offer({"hal-by-dave", "dave", "hal", "g", {"owner"}, 3});
         },
         false},
        {"an access revocation of the signer after its ownership", "hal",
         [&] { e().accept("organization.access-revoke", "alice", e().positioned(6, {{"identityId", "hal"}, {"resourceId", "g"}})); },
         false},
        {"an owner grant that expired 30 seconds before signing", "hal",
         [&] { grant("hal-expired", "hal", {"owner"}, {{"expiresAt", kSignedAt - 30}}); }, false},
        {"an owner grant that expired 29 seconds before signing", "hal",
         [&] { grant("hal-live", "hal", {"owner"}, {{"expiresAt", kSignedAt - 29}}); }, true},
        {"a team grant bound before the signer joined the team", "hal",
         [&] { grant("hal-team-stale", "hal", {"owner"}, {{"teamId", "t1"}, {"teamRevision", 4}}); }, false},
        {"a team grant bound after the signer joined the team", "hal",
         [&] { grant("hal-team", "hal", {"owner"}, {{"teamId", "t1"}, {"teamRevision", 5}}); }, true},
        {"a team grant of a team deleted by the rotation", "hal",
         [&] {
             grant("hal-team", "hal", {"owner"}, {{"teamId", "t1"}, {"teamRevision", 5}});
             team({{"deleted", true}});
         },
         false},
        {"a team grant of a team the signer left", "hal",
         [&] {
             grant("hal-team", "hal", {"owner"}, {{"teamId", "t1"}, {"teamRevision", 5}});
             team({{"memberIds", JsonArray{"alice"}}});
         },
         false},
        {"a read grant revoked by an access revocation, beside an unclean source", "hal",
         [&] { readRevokedBy("organization.access-revoke"); }, false},
        {"a read grant whose revocation reaches back to its beginning, beside an unclean source", "hal",
         [&] { readRevokedBy("organization.member-security", {{"effectiveFromBeginning", true}}); }, false},
        {"an owner grant from before an access revocation, beside an ownership signed after it", "hal",
         [&] {
             grant("hal-owner", "hal", {"owner"});
             e().accept("organization.access-revoke", "alice", e().positioned(6, {{"identityId", "hal"}, {"resourceId", "g"}}));
             ownership("recovery-owner-hal-later", "g", 7, false);
         },
         false},
        {"a journaled recovery ownership of another group, beside a revoked read grant", "hal",
         [&] {
             revokedRead();
             ownership("recovery-owner-hal-other", "other", 6, true);
         },
         false},
        {"a recovery ownership journaled on the rotation's own position, beside a revoked read grant", "hal",
         [&] {
             revokedRead();
             ownership("recovery-owner-hal-late", "g", kRotationPosition, true);
         },
         false},
        {"an owner grant to another member, beside a revoked read grant", "hal",
         [&] {
             revokedRead();
             grant("dave-owner", "dave", {"owner"});
         },
         false},
        {"an offer named as the creation's owner entry, beside a revoked read grant", "hal",
         [&] {
             revokedRead();
             e().offer({"initial-g", "alice", "hal", "g", {"owner"}, 3, 1,
                        {{"proof", access().creations.value("g")["_proof"]}}, false});
         },
         false},
        {"an owner grant from a member who may share but holds no owner right, beside a revoked read grant", "hal",
         [&] {
             revokedRead();
             grant("dave-share", "dave", {"read", "share"});
             e().offer({"hal-by-sharer", "dave", "hal", "g", {"owner"}, 4});
         },
         false},
        {"a recovery grant from a member who is not the key's custodian, beside a revoked read grant", "hal",
         [&] {
             revokedRead();
             e().offer({"hal-recovery", "dave", "hal", "g", {"recovery"}, 3});
         },
         false},
        {"read grants derived from each other in a cycle", "hal",
         [&] {
             grant("hal-a", "hal", {"read"}, {{"parentGrantId", "hal-b"}});
             grant("hal-b", "hal", {"read"}, {{"parentGrantId", "hal-a"}});
         },
         false},
    };
    for (const Case& c : cases) {
        evidence.emplace(access(), QStringLiteral("alice"));
        access().creations = {};
        access().grantOffers = {};
        access().grantIndex.clear();
        build();
        c.evidence();
        EXPECT_EQ(authorized(c.signer), c.authorized) << c.name;
    }
}

}  // namespace
}  // namespace quorvane::test
