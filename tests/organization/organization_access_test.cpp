// The organization access model without a server: when a session counts as unlocked (the
// stopwatch against the server's expiry), which resources a boundary covers, the exceptions'
// text forms, the proof hash and the workspace's memos of token texts.

#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rules/organization_security.h"
#include "base/clock.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(OrganizationAccessModel, ANewAccessIsLockedWithTheDefaultsOfItsFields)
{
    const OrganizationAccess access(QStringLiteral("https://org.example"), QStringLiteral("acme"), QStringLiteral("srv"));
    EXPECT_EQ(access.key(), QStringLiteral("https://org.example/acme"));
    EXPECT_EQ(access.reason, QStringLiteral("Locked · authenticator code required"));
    EXPECT_EQ(access.expiresIn, 900);
    EXPECT_EQ(access.generation, 0);
    EXPECT_FALSE(access.personal());
    EXPECT_FALSE(access.ownPersonal());
    EXPECT_FALSE(access.unlocked());
    EXPECT_FALSE(access.vaultBusy());
    EXPECT_FALSE(access.authorizationIncomplete());
    EXPECT_EQ(access.authorization(), nullptr);
    EXPECT_FALSE(access.itemCount.has_value());
}

// The session rule: the stopwatch must be short of the lifetime in whole seconds, and the
// server-adjusted device time strictly before the server's expiry; both bounds hold alone.
TEST(OrganizationAccessModel, UnlockedNeedsTheStopwatchShortOfTheLifetimeAndTheServerClockBeforeTheExpiry)
{
    struct Case {
        const char* name;
        qint64 elapsedMs;       // on the stopwatch since the unlock began
        qint64 expiresIn;       // lifetime granted
        qint64 expiresAfterMs;  // server expiry relative to the device's time at the start
        qint64 clockOffset;     // server clock minus device clock, seconds
        bool token;
        bool unlocked;
    };
    const Case cases[] = {
        {"fresh session", 0, 900, 900'000, 0, true, true},
        {"no token", 0, 900, 900'000, 0, false, false},
        {"stopwatch one tick short of the lifetime", 899'999, 900, 3'600'000, 0, true, true},
        {"stopwatch reaches the lifetime, expiry far ahead", 900'000, 900, 3'600'000, 0, true, false},
        {"short lifetime reached", 60'000, 60, 3'600'000, 0, true, false},
        {"server clock reaches the expiry, stopwatch short", 300'000, 900, 300'000, 0, true, false},
        {"one millisecond before the expiry", 299'999, 900, 300'000, 0, true, true},
        {"server clock ahead reaches the expiry", 0, 900, 600'000, 600, true, false},
        {"server clock behind keeps it open", 700'000, 900, 600'000, -120, true, true},
    };
    for (const Case& c : cases) {
        ManualClock clock;
        OrganizationAccess access(QStringLiteral("https://org.example"), QStringLiteral("acme"), QStringLiteral("srv"));
        access.clock = &clock;
        access.sessionWatch = Stopwatch(&clock);
        if (c.token)
            access.accessToken = QStringLiteral("o_token");
        access.expiresIn = c.expiresIn;
        access.expiresAt = QDateTime::fromMSecsSinceEpoch(clock.nowMs() + c.expiresAfterMs);
        access.clockOffset = c.clockOffset;
        clock.advanceMs(c.elapsedMs);
        EXPECT_EQ(access.unlocked(), c.unlocked) << c.name;
    }
}

TEST(OrganizationAccessModel, AStoppedOrMissingStopwatchOrExpiryIsLocked)
{
    ManualClock clock;
    OrganizationAccess access(QStringLiteral("https://org.example"), QStringLiteral("acme"), QStringLiteral("srv"));
    access.clock = &clock;
    access.accessToken = QStringLiteral("o_token");
    access.expiresAt = QDateTime::fromMSecsSinceEpoch(clock.nowMs() + 600'000);
    EXPECT_FALSE(access.unlocked()) << "no stopwatch";
    access.sessionWatch = Stopwatch(&clock);
    EXPECT_TRUE(access.unlocked());
    access.expiresAt.reset();
    EXPECT_FALSE(access.unlocked()) << "no expiry";
}

// Creations: g1 (group) > g2 (group) > r1; g1 > restricted r2 > r3; a loop a <-> b.
JsonObject creation(const char* parent, bool restricted = false)
{
    JsonObject data{{QStringLiteral("restricted"), restricted}};
    if (parent)
        data.insert(QStringLiteral("parentId"), QString::fromLatin1(parent));
    return JsonObject{{QStringLiteral("op"), QStringLiteral("resource.write")}, {QStringLiteral("data"), data}};
}

TEST(OrganizationAccessModel, RecoveryCoversWalksUpToTheBoundaryWithoutPassingARestrictedResource)
{
    OrganizationAccess access(QStringLiteral("https://org.example"), QStringLiteral("acme"), QStringLiteral("srv"));
    access.creations.insert(QStringLiteral("g1"), creation(nullptr));
    access.creations.insert(QStringLiteral("g2"), creation("g1"));
    access.creations.insert(QStringLiteral("r1"), creation("g2"));
    access.creations.insert(QStringLiteral("rs"), creation("g1", true));
    access.creations.insert(QStringLiteral("r3"), creation("rs"));
    access.creations.insert(QStringLiteral("rr"), creation("g2", true));
    access.creations.insert(QStringLiteral("a"), creation("b"));
    access.creations.insert(QStringLiteral("b"), creation("a"));
    struct Case {
        const char* boundary;
        const char* resource;
        bool covered;
    };
    const Case cases[] = {
        {"r1", "r1", true},   // itself
        {"rs", "rs", true},   // a restricted resource covers itself
        {"g2", "r1", true},   // its group
        {"g1", "r1", true},   // every group above
        {"g1", "g2", true},
        {"g2", "g1", false},  // not downwards
        {"rs", "r3", true},   // a restricted resource covers what inherits from it
        {"g1", "r3", false},  // not through a restricted subgroup
        {"g1", "rs", false},  // nor the restricted resource itself
        {"g2", "rr", false},
        {"g1", "unknown", false},  // no verified creation
        {"z", "a", false},    // a parent loop ends the walk
        {"b", "a", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrganizationSecurity::recoveryCovers(access, QString::fromLatin1(c.boundary),
                                                       QString::fromLatin1(c.resource)),
                  c.covered)
            << c.boundary << " covers " << c.resource;
}

TEST(OrganizationAccessModel, TheOrganizationExceptionsShowTheirFixedTexts)
{
    const OrganizationAuthorityChanged changed;
    EXPECT_EQ(changed.message(), QStringLiteral("Authorization changed during verification"));
    EXPECT_EQ(changed.text(), QStringLiteral("Authorization changed while items were loading. Refresh to retry with the "
                                             "latest verified history."));
    EXPECT_EQ(errorText(changed), changed.text());
    EXPECT_EQ(errorText(OrganizationAuthorityMigrationRequired()),
              QStringLiteral("This organization needs its founding owner to review and upgrade its authorization "
                             "history. Open Members and roles to continue."));
    const OrganizationApprovalHistoryReviewRequired review(7, QStringLiteral("head"), 2);
    EXPECT_EQ(review.revision, 7);
    EXPECT_EQ(review.head, QStringLiteral("head"));
    EXPECT_EQ(review.count, 2);
    EXPECT_EQ(errorText(review), QStringLiteral("Older two-person approvals need comparison with an already trusted "
                                                "device before this device can open the organization."));
}

TEST(OrganizationAccessModel, TheProofHashIsUnpaddedBase64UrlOfSha256)
{
    // SHA-256 of no bytes, e3b0c442...b855, in unpadded base64url.
    EXPECT_EQ(authorityProofHash(QString()), QStringLiteral("47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"));
    for (const QString& text : {QStringLiteral("a"), QStringLiteral("ünïcode ✓"), QString(500, QLatin1Char('x'))}) {
        const QString hash = authorityProofHash(text);
        EXPECT_EQ(hash.size(), 43);
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(hash).hasMatch()) << hash.toStdString();
    }
}

// The memos answer by the whole text: texts of the same length that differ in one character
// (two tokens naming different issuers) each get their own hash and claims, also when asked
// again after the other.
TEST(OrganizationAccessModel, TheTokenMemosAnswerEveryTextWithItsOwnResult)
{
    const OrganizationAccess access(QStringLiteral("https://org.example"), QStringLiteral("acme"), QStringLiteral("srv"));
    const auto token = [](const char* claims) {
        return QStringLiteral("eyJhbGciOiJFZERTQSJ9.")
            + QString::fromLatin1(QByteArray(claims).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
            + QStringLiteral(".c2lnbmF0dXJl");
    };
    const QList<QString> tokens{token(R"({"iss":"alice","op":"resource.write"})"),
                                token(R"({"iss":"mallo","op":"resource.write"})"),
                                token(R"({"iss":"alice","op":"keys.rotate!!!"})")};
    ASSERT_EQ(tokens[0].size(), tokens[1].size());
    ASSERT_EQ(tokens[0].size(), tokens[2].size());
    for (int round = 0; round < 2; ++round) {
        for (const QString& text : tokens) {
            EXPECT_EQ(authorityProofHash(access, text), authorityProofHash(text)) << round;
            EXPECT_EQ(OrganizationSharing::payload(access, text), OrganizationSharing::payload(text)) << round;
        }
    }
    EXPECT_NE(authorityProofHash(access, tokens[0]), authorityProofHash(access, tokens[1]));
    EXPECT_EQ(OrganizationSharing::payload(access, tokens[1]).value(QStringLiteral("iss")), JsonValue("mallo"));
    EXPECT_EQ(OrganizationSharing::payload(access, tokens[2]).value(QStringLiteral("op")), JsonValue("keys.rotate!!!"));
    // A malformed token is refused every time, never remembered as something else.
    EXPECT_ANY_THROW(OrganizationSharing::payload(access, QStringLiteral("not-a-token")));
    EXPECT_ANY_THROW(OrganizationSharing::payload(access, QStringLiteral("not-a-token")));
}

}  // namespace
}  // namespace quorvane
