// The governance rules without a server: the legacy escape set and re-escaping, canonical
// metadata and target hashes, the two-person approval check with its edge cases, the quorum
// predicates, succession evidence, policy validation and the protocol gates, and the member
// predicates over local exclusions.

#include "app/organization/authority/organization_authority.h"
#include "app/organization/authority/canonical_metadata.h"
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/authority/security_policy.h"
#include "base/clock.h"
#include "base/errors.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvane {
namespace {

// Runs the call and turns its outcome into text a table can hold: the message of a QuorvaneError,
// or an empty string when nothing was thrown. An exception that does not derive from QuorvaneError
// is not caught here and fails the running test.
QString failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const QuorvaneError& error) {
        return error.message();
    }
    // A null QString compares equal to an empty one, so expected values written as {} or QString()
    // both mean that the call went through.
    return {};
}

// Builds a string from raw UTF-16 code units. That makes it possible to write a lone surrogate
// such as 0xDC00 or an unassigned code such as 0x0378, neither of which has to form a valid
// character.
QString units(std::initializer_list<char16_t> codeUnits)
{
    QString text;
    for (const char16_t unit : codeUnits)
        text.append(QChar(unit));
    return text;
}

// --- Legacy escape set and re-escaping -----------------------------------------------------------

TEST(LegacyEscapeSet, HasItsTellingRowsAsMaximalSortedRuns)
{
    using OrganizationSecurity::legacyEscapeRange;
    const int count = OrganizationSecurity::legacyEscapeRangeCount();
    // Stops the test on a wrong count, because the checks below index rows up to count - 1 and
    // compare fixed positions.
    ASSERT_EQ(count, 342);
    for (int i = 0; i < count; ++i) {
        EXPECT_LE(legacyEscapeRange(i).first, legacyEscapeRange(i).second) << i;
        if (i > 0) {  // disjoint and not touching: maximal runs
            // The + 1 rejects runs that merely touch. After a run ending at 0x0379, one starting
            // at 0x037A would fail, since 0x037A is not greater than 0x0379 + 1; the two should
            // have been one run. The addition is done in int, so it cannot wrap at 0xFFFF.
            EXPECT_GT(legacyEscapeRange(i).first, legacyEscapeRange(i - 1).second + 1) << i;
        }
    }
    using Range = std::pair<char16_t, char16_t>;
    // As the runs are sorted, a first run starting at 0x007F means nothing below it is in the set,
    // and a second run starting at 0x0378 means 0x00A1 to 0x0377 is free. So 0x00AD and 0x00E9
    // stay as they are in the next test.
    EXPECT_EQ(legacyEscapeRange(0), Range(0x007F, 0x00A0));
    EXPECT_EQ(legacyEscapeRange(1), Range(0x0378, 0x0379));
    EXPECT_EQ(legacyEscapeRange(2), Range(0x0380, 0x0383));
    EXPECT_EQ(legacyEscapeRange(3), Range(0x038B, 0x038B));
    EXPECT_EQ(legacyEscapeRange(count - 1), Range(0xFFFE, 0xFFFF));
    // Runs from the middle of the table, given by value because their index is not pinned. 0x1FFF
    // to 0x200A stops just short of the zero width space 0x200B, 0xD7FC to 0xF8FF takes in the
    // whole surrogate range, and 0xFEFD to 0xFF00 holds the byte order mark 0xFEFF.
    const Range inner[] = {{0x1680, 0x1680}, {0x1FFF, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                           {0x205F, 0x205F}, {0x3000, 0x3000}, {0xD7FC, 0xF8FF}, {0xFEFD, 0xFF00}};
    for (const Range& range : inner) {
        bool found = false;
        // The match is on both ends of the run, so a wider run that contains the expected one does
        // not count as found.
        for (int i = 0; i < count; ++i)
            found = found || legacyEscapeRange(i) == range;
        // The ends are cast to int so that a failure prints them as hexadecimal numbers.
        EXPECT_TRUE(found) << std::hex << int(range.first) << "-" << int(range.second);
    }
}

TEST(LegacyEscapeSet, ReEscapesTheSetAndUpperCasesExistingEscapesOnly)
{
    struct Case {
        const char* name;
        QString json;
        QString legacy;
    };
    // The supplementary character is U+1F600. Less 0x10000 that is 0xF600, which splits into
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00; each half lies in the set and is escaped
    // alone. In the escaped-backslash case the text is two backslashes and then u00e9: the first
    // backslash uses up the second, so the u starts no escape and its digits must keep their case.
    // An escape with fewer than four digits and a backslash at the end must not make the scan read
    // past the text.
    const Case cases[] = {
        {"no-break space", units({u'"', 0x00A0, u'"'}), QStringLiteral("\"\\u00A0\"")},
        {"delete and the run up to U+00A0", units({0x007F, 0x0085}), QStringLiteral("\\u007F\\u0085")},
        {"accented letter unchanged", units({u'"', 0x00E9, u'"'}), units({u'"', 0x00E9, u'"'})},
        {"zero width space unchanged", units({0x200B}), units({0x200B})},
        {"soft hyphen and Arabic number sign unchanged", units({0x00AD, 0x0600}), units({0x00AD, 0x0600})},
        {"line separator", units({0x2028}), QStringLiteral("\\u2028")},
        {"byte order mark", units({0xFEFF}), QStringLiteral("\\uFEFF")},
        {"unassigned", units({0x0378}), QStringLiteral("\\u0378")},
        {"supplementary character as two escaped surrogates", QString::fromUtf8("\xF0\x9F\x98\x80"),
         QStringLiteral("\\uD83D\\uDE00")},
        {"lone surrogate", units({0xDC00}), QStringLiteral("\\uDC00")},
        {"printable ASCII unchanged", QStringLiteral(" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"),
         QStringLiteral(" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~")},
        {"escape digits upper-cased", QStringLiteral("\"\\u001f\\ud800\""), QStringLiteral("\"\\u001F\\uD800\"")},
        {"escaped backslash then u untouched", QStringLiteral("\\\\u00e9"), QStringLiteral("\\\\u00e9")},
        {"two-character escapes untouched", QStringLiteral("\\n\\\"\\t"), QStringLiteral("\\n\\\"\\t")},
        {"short escape left as it is", QStringLiteral("\\u12"), QStringLiteral("\\u12")},
        {"trailing backslash", QStringLiteral("a\\"), QStringLiteral("a\\")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(legacyApprovalJson(c.json), c.legacy) << c.name;
}

// --- Canonical metadata and targets --------------------------------------------------------------

TEST(CanonicalMetadata, DropsNullMembersSortsKeysAndRefusesRealNumbers)
{
    // A null member is removed from the object altogether, so {"b":1,"a":null} and {"b":1} give
    // the same canonical value.
    EXPECT_EQ(OrganizationSecurity::canonicalMetadata(JsonObject{{"b", 1}, {"a", nullptr}}), JsonValue(JsonObject{{"b", 1}}));
    // Nulls are dropped from objects at any depth shown here but kept in arrays, where removing
    // one would shift the elements after it. The keys come out sorted, a before z, although z was
    // written first, and the text has no spaces.
    EXPECT_EQ(OrganizationSecurity::canonicalMetadataText(
                  JsonObject{{"z", JsonArray{nullptr, JsonObject{{"y", 2}, {"x", nullptr}}}}, {"a", true}}),
              QStringLiteral("{\"a\":true,\"z\":[null,{\"y\":2}]}"));
    // A lone surrogate stays an escape instead of being repaired.
    EXPECT_EQ(OrganizationSecurity::canonicalMetadataText(units({0xD800})), QStringLiteral("\"\\ud800\""));
    // The refusal goes by the number's type and not its value: 1.0 is whole but still a real
    // number. The second value shows that the walk reaches into arrays inside objects.
    for (const JsonValue& value : {JsonValue(1.0), JsonValue(JsonObject{{"a", JsonArray{1, 1.0}}})})
        EXPECT_EQ(failureOf([&] { OrganizationSecurity::canonicalMetadata(value); }),
                  QStringLiteral("Approval metadata permits integer numbers only"));
}

// The target is what an approval is bound to. It takes a fixed choice of fields for each
// operation, so a field outside that choice, such as approvalId, can differ between the proposal
// and the change carried out without breaking the match.
TEST(GovernanceTarget, TakesTheBoundNonNullFieldsOfEachOperation)
{
    // One data object holds fields for several operations at once, so each case shows which are
    // picked and which are left out. The null resourceId must not turn up in any target.
    const JsonObject data{{"scopeId", "org"}, {"identityId", "m"}, {"role", "owner"}, {"approvalId", "p"},
                          {"suspended", true}, {"incidentId", "i"}, {"reason", "r"}, {"kind", "compromise"},
                          {"resourceId", nullptr}, {"epoch", 3}};
    struct Case {
        const char* operation;
        JsonObject data;
        JsonObject target;
    };
    // Both copies differ from data only in suspended. With the boolean true the target also binds
    // incidentId, reason and kind; with false, or with the text "true", those three are left out
    // although the data still carries them.
    JsonObject restoring = data;
    restoring.insert("suspended", false);
    JsonObject textual = data;
    textual.insert("suspended", "true");
    const Case cases[] = {
        {"membership.change", data, {{"scopeId", "org"}, {"identityId", "m"}, {"role", "owner"}}},
        {"organization.member-security", data,
         {{"scopeId", "org"}, {"identityId", "m"}, {"suspended", true}, {"incidentId", "i"}, {"reason", "r"},
          {"kind", "compromise"}}},
        {"organization.member-security", restoring, {{"scopeId", "org"}, {"identityId", "m"}, {"suspended", false}}},
        {"organization.member-security", textual, {{"scopeId", "org"}, {"identityId", "m"}, {"suspended", "true"}}},
        {"organization.custody-reassign", data, {{"scopeId", "org"}, {"identityId", "m"}, {"epoch", 3}}},
        {"organization.team.update", data, {}},
    };
    // An operation without a list of bound fields, here organization.team.update, yields an empty
    // object and not an error.
    for (const Case& c : cases)
        EXPECT_EQ(OrganizationSecurity::governanceTarget(QString::fromLatin1(c.operation), c.data), c.target)
            << c.operation;
}

// Checks the hash against text written out by hand, so a change to key order, spacing or the
// choice of fields shows up here. Such a change would stop existing proposals from matching.
TEST(GovernanceTarget, HashesTheCanonicalOperationAndTargetNowAndInTheLegacyForm)
{
    const JsonObject data{{"role", "owner"}, {"identityId", "m"}, {"scopeId", "org"}, {"approvalId", "p"}};
    // The keys are sorted at both levels, and approvalId is absent because it is not part of the
    // target.
    const QString text =
        QStringLiteral("{\"operation\":\"membership.change\",\"targetData\":{\"identityId\":\"m\",\"role\":\"owner\",\"scopeId\":\"org\"}}");
    const QString hash = OrganizationSecurity::proposalTargetHash("membership.change", data);
    EXPECT_EQ(hash, authorityProofHash(text));
    EXPECT_EQ(hash.size(), 43);
    // This target holds no character of the legacy escape set, so re-escaping changes nothing and
    // both forms give the same hash.
    EXPECT_EQ(OrganizationSecurity::legacyProposalTargetHash("membership.change", data), hash);

    // The reason contains U+00A0, which lies in the first run of the legacy set. That one
    // character is enough to make the two hashes differ.
    const JsonObject spaced{{"scopeId", "org"}, {"identityId", "m"}, {"suspended", true},
                            {"reason", units({u'a', 0x00A0, u'b'})}};
    const QString current = OrganizationSecurity::proposalTargetHash("organization.member-security", spaced);
    const QString legacy = OrganizationSecurity::legacyProposalTargetHash("organization.member-security", spaced);
    EXPECT_NE(current, legacy);
    EXPECT_EQ(legacy, authorityProofHash(QStringLiteral("{\"operation\":\"organization.member-security\",\"targetData\":"
                                                        "{\"identityId\":\"m\",\"reason\":\"a\\u00A0b\",\"scopeId\":"
                                                        "\"org\",\"suspended\":true}}")));
}

// --- The approval check --------------------------------------------------------------------------

// Owners A, B and C, member M, admin D, owner S suspended at revision 4; A proposed the promotion
// of M and B approved it.
struct ApprovalSetup {
    // The fields as they stand describe a change that passes. Each test alters a copy and then
    // calls check(), so a refusal can be traced to that one alteration.
    JsonObject policy{{"twoPersonApproval", true}, {"revision", 2}};
    JsonObject roles{{"A", "owner"}, {"B", "owner"}, {"C", "owner"}, {"M", "member"}, {"D", "admin"}, {"S", "owner"}};
    // Keyed by identity. The revision says when the suspension was recorded, and a restoration's
    // creationRevision is compared with it.
    JsonObject suspended{{"S", JsonObject{{"revision", 4}, {"emergencyRecovery", false}}}};
    // The proposal matches the change below: same operation, same target once approvalId is left
    // out, and an expiry of 1000 against a signing time of 900. Its creationRevision of 5 lies
    // after the suspension of S at 4.
    JsonObject proposal{{"proposer", "A"},
                        {"approver", "B"},
                        {"operation", "membership.change"},
                        {"targetData", JsonObject{{"scopeId", "org"}, {"identityId", "M"}, {"role", "owner"}}},
                        {"expiresAt", 1000},
                        {"approved", true},
                        {"consumed", false},
                        {"targetBound", true},
                        {"creationRevision", 5},
                        {"revision", 2}};
    // What the signer carries out. The approvalId names the entry in proposals that should back
    // it.
    JsonObject data{{"scopeId", "org"}, {"identityId", "M"}, {"role", "owner"}, {"approvalId", "p1"}};
    QString signer = QStringLiteral("A");
    QString op = QStringLiteral("membership.change");
    JsonValue issuedAt = 900;  // as signed: any value
    // True stands for replaying a statement from the past, where some rules are looser: the expiry
    // boundary, the bound target and the legacy hash are judged differently in the cases below.
    bool historical = false;
    // Filled by check() and empty until then. The approval check marks its entry here as consumed,
    // while proposal keeps the values the test gave it.
    JsonObject proposals;

    // Replaces the value if the key is already there, which most alterations rely on, and adds it
    // otherwise.
    void set(JsonObject& map, const char* key, JsonValue value) { map.insert(QString::fromLatin1(key), std::move(value)); }

    // Builds the signed claims from the fields, runs the approval check and returns its failure
    // text, empty for a pass.
    QString check()
    {
        // Rebuilt on every call, so a second check() would start from an unused approval again. A
        // test of reuse has to call the validation directly with the proposals left by the first
        // check.
        proposals = JsonObject{{"p1", proposal}};
        const JsonObject claims{{"iss", signer}, {"op", op}, {"iat", issuedAt}, {"data", data}};
        return failureOf([&] {
            OrganizationSecurity::validateGovernanceApproval(policy, proposals, roles, suspended, claims, historical);
        });
    }
    // Reads the stored entry after the check and not the template in proposal. Only the JSON value
    // true counts.
    bool consumed() const { return proposals.value("p1")["consumed"] == JsonValue(true); }
};

// Many different causes share this one message, so the expected text alone does not tell which
// rule refused. Each case therefore changes as little as it can from a setup that passes.
const QString kMismatch = QStringLiteral("SECURITY: Missing, reused or mismatched two-person approval");
const QString kPredates = QStringLiteral("SECURITY: Restoration approval predates the current suspension");

TEST(GovernanceApproval, TheCheckPassesOnlyAnUnusedApprovalOfAnotherActiveOwnerForTheExactTarget)
{
    struct Case {
        const char* name;
        std::function<void(ApprovalSetup&)> change;
        QString failure;  // empty: passes and consumes
    };
    // S and D separate two rules: S is an owner but suspended, D is active but only an admin, and
    // neither can approve. The signer must be the proposer, so B as approver and C as an
    // uninvolved owner are both refused. Outside a replay the expiry must lie strictly after the
    // signing time: 1000 against 900 passes, 1000 against 1000 does not. A replay accepts 1000
    // against 1000 but refuses a signing time of 1030. Both times must be numbers, not text.
    const Case cases[] = {
        {"approved proposal", [](ApprovalSetup&) {}, {}},
        {"already consumed", [](ApprovalSetup& s) { s.set(s.proposal, "consumed", true); }, kMismatch},
        {"no approval named", [](ApprovalSetup& s) { s.data.remove("approvalId"); }, kMismatch},
        {"unknown approval", [](ApprovalSetup& s) { s.set(s.data, "approvalId", "p2"); }, kMismatch},
        {"rejected", [](ApprovalSetup& s) { s.set(s.proposal, "approved", false); }, kMismatch},
        {"signed by the approver", [](ApprovalSetup& s) { s.signer = "B"; }, kMismatch},
        {"carried out by an owner other than its proposer", [](ApprovalSetup& s) { s.signer = "C"; }, kMismatch},
        {"approved by its proposer", [](ApprovalSetup& s) { s.set(s.proposal, "approver", "A"); }, kMismatch},
        {"approver suspended", [](ApprovalSetup& s) { s.set(s.proposal, "approver", "S"); }, kMismatch},
        {"approver not an owner", [](ApprovalSetup& s) { s.set(s.proposal, "approver", "D"); }, kMismatch},
        {"another operation", [](ApprovalSetup& s) { s.set(s.proposal, "operation", "organization.member-security"); },
         kMismatch},
        {"target differs in one field", [](ApprovalSetup& s) { s.set(s.data, "identityId", "D"); }, kMismatch},
        {"null in the change, absent from the proposal", [](ApprovalSetup& s) { s.set(s.data, "role", nullptr);
             // The change carries role as null and the proposal has no role at all. Nulls are
             // dropped before the targets are compared, so the two are equal.
             s.set(s.proposal, "targetData", JsonObject{{"scopeId", "org"}, {"identityId", "M"}}); }, {}},
        {"null in the proposal, absent from the change", [](ApprovalSetup& s) {
             // The same rule from the other side: a null member in the stored target must not make
             // it differ from a change that lacks the member.
             s.set(s.proposal, "targetData", JsonObject{{"scopeId", "org"}, {"identityId", "M"}, {"role", "owner"},
                                                        {"extra", nullptr}}); }, {}},
        {"expires at the signing time", [](ApprovalSetup& s) { s.issuedAt = 1000; }, kMismatch},
        {"expiry as text", [](ApprovalSetup& s) { s.set(s.proposal, "expiresAt", "1000"); }, kMismatch},
        {"signing time as text", [](ApprovalSetup& s) { s.issuedAt = "900"; }, kMismatch},
        {"expires at the signing time, replayed", [](ApprovalSetup& s) { s.issuedAt = 1000; s.historical = true; }, {}},
        {"expired 30 s before, replayed", [](ApprovalSetup& s) { s.issuedAt = 1030; s.historical = true; }, kMismatch},
        {"target not bound by the decision", [](ApprovalSetup& s) { s.set(s.proposal, "targetBound", false); },
         kMismatch},
        {"target not bound, replayed", [](ApprovalSetup& s) { s.set(s.proposal, "targetBound", false);
             // A replay accepts an approval whose decision did not bind the target, while a new
             // change must have targetBound set to true.
             s.historical = true; }, {}},
        {"legacy decision", [](ApprovalSetup& s) { s.set(s.proposal, "legacyTargetHash", "h"); }, kMismatch},
        {"legacy decision, replayed", [](ApprovalSetup& s) { s.set(s.proposal, "legacyTargetHash", "h");
             s.historical = true; }, {}},
        {"legacy decision, replayed under protocol 3", [](ApprovalSetup& s) {
             // Protocol 3 in the policy withdraws the leniency towards legacy decisions, even when
             // replaying.
             s.set(s.proposal, "legacyTargetHash", "h"); s.set(s.policy, "authorityProtocol", 3);
             s.historical = true; }, kMismatch},
    };
    for (const Case& c : cases) {
        // A new setup for each case keeps one alteration from leaking into the next.
        ApprovalSetup setup;
        c.change(setup);
        EXPECT_EQ(setup.check(), c.failure) << c.name;
        // A pass must also use up the approval. Otherwise the same proposal could back a second
        // change.
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(setup.consumed()) << c.name;
        } else {
            // A refusal must leave the stored proposal exactly as it was, so that an attempt that
            // fails does not spend it.
            EXPECT_EQ(setup.proposals.value("p1"), JsonValue(setup.proposal)) << c.name << ": nothing changes on failure";
        }
    }

    // With two-person approval turned off the change needs no approvalId, and the proposal that
    // happens to be there is not consumed.
    ApprovalSetup off;
    off.set(off.policy, "twoPersonApproval", false);
    off.data.remove("approvalId");
    EXPECT_EQ(off.check(), QString());
    EXPECT_FALSE(off.consumed());

    // The first check consumes p1 inside twice.proposals. The second call gets that same map with
    // claims of the same content and must be refused.
    ApprovalSetup twice;
    EXPECT_EQ(twice.check(), QString());
    const JsonObject claims{{"iss", "A"}, {"op", twice.op}, {"iat", 900}, {"data", twice.data}};
    EXPECT_EQ(failureOf([&] {
                  OrganizationSecurity::validateGovernanceApproval(twice.policy, twice.proposals, twice.roles,
                                                                   twice.suspended, claims);
              }),
              kMismatch);

    // Data that is not an object is a malformed statement and raises TypeError, not the mismatch
    // refusal. The exception type matters here, so failureOf is not used; proposals is still empty
    // because check() never ran.
    ApprovalSetup shapeless;
    EXPECT_THROW(OrganizationSecurity::validateGovernanceApproval(
                     shapeless.policy, shapeless.proposals, shapeless.roles, shapeless.suspended,
                     JsonObject{{"iss", "A"}, {"op", "membership.change"}, {"iat", 900}, {"data", "x"}}),
                 TypeError);
}

// The suspension of S is at revision 4. Only a proposal created at a later revision counts: 5
// passes, 4 and 3 do not. This keeps an approval obtained for an earlier suspension from lifting
// the current one.
TEST(GovernanceApproval, ARestorationNeedsAProposalMadeAfterTheCurrentSuspension)
{
    struct Case {
        const char* name;
        const char* identity;
        qint64 creationRevision;
        QString failure;
    };
    // M has no suspension to compare with, and the check refuses that as well instead of treating
    // it as revision 0.
    const Case cases[] = {
        {"proposed after the suspension", "S", 5, {}},
        {"proposed at the suspension's revision", "S", 4, kPredates},
        {"proposed before it", "S", 3, kPredates},
        {"member not suspended", "M", 5, kPredates},
    };
    for (const Case& c : cases) {
        ApprovalSetup setup;
        setup.op = QStringLiteral("organization.member-security");
        setup.data = JsonObject{{"scopeId", "org"}, {"identityId", c.identity}, {"suspended", false}, {"approvalId", "p1"}};
        // The proposal is brought into line with the change in operation and target. Without that
        // the mismatch refusal would hide the rule under test.
        setup.set(setup.proposal, "operation", setup.op);
        setup.set(setup.proposal, "targetData", JsonObject{{"scopeId", "org"}, {"identityId", c.identity}, {"suspended", false}});
        setup.set(setup.proposal, "creationRevision", c.creationRevision);
        EXPECT_EQ(setup.check(), c.failure) << c.name;
        EXPECT_EQ(setup.consumed(), c.failure.isEmpty()) << c.name;
    }
}

// The change appoints M as owner and carries emergencyRecovery in place of an approvalId. It
// passes when the signer is the only active owner and either the policy designates the signer or
// an owner is suspended with the emergency mark.
TEST(GovernanceApproval, TheOnlyActiveOwnerMayRestoreAnOwnerInAnEmergencyWithoutAProposal)
{
    // A is the only active owner; S, an owner, is suspended.
    struct Case {
        const char* name;
        std::function<void(ApprovalSetup&)> change;
        bool passes;
    };
    // The person appointed must hold a role other than removed and must not be suspended, which
    // the cases with M and X cover. The mark on B's suspension does not help, because B is a
    // member here and the rule looks for a contained owner.
    const Case cases[] = {
        {"designated recovery owner", [](ApprovalSetup& s) { s.set(s.policy, "emergencyRecoveryOwner", "A"); }, true},
        {"an owner contained in an emergency", [](ApprovalSetup& s) {
             s.set(s.suspended, "S", JsonObject{{"revision", 4}, {"emergencyRecovery", true}}); }, true},
        {"neither", [](ApprovalSetup&) {}, false},
        {"a second active owner", [](ApprovalSetup& s) { s.set(s.policy, "emergencyRecoveryOwner", "A");
             // Making B an owner gives A somebody who could approve, so the emergency path closes
             // even for the designated owner.
             s.set(s.roles, "B", "owner"); }, false},
        {"appointing a suspended member", [](ApprovalSetup& s) { s.set(s.policy, "emergencyRecoveryOwner", "A");
             s.set(s.suspended, "M", JsonObject{{"revision", 1}}); }, false},
        {"appointing someone without a role", [](ApprovalSetup& s) { s.set(s.policy, "emergencyRecoveryOwner", "A");
             s.set(s.data, "identityId", "X"); }, false},
        {"appointing a removed member", [](ApprovalSetup& s) { s.set(s.policy, "emergencyRecoveryOwner", "A");
             s.set(s.roles, "X", "removed"); s.set(s.data, "identityId", "X"); }, false},
        {"a member contained in an emergency", [](ApprovalSetup& s) {
             s.set(s.suspended, "B", JsonObject{{"revision", 4}, {"emergencyRecovery", true}}); }, false},
        {"unilateral containment names another owner", [](ApprovalSetup& s) {
             // S carries the emergency mark, which would be enough alone. With unilateral
             // containment in the policy, though, the designation decides, and it names S and not
             // the signer A.
             s.set(s.suspended, "S", JsonObject{{"revision", 4}, {"emergencyRecovery", true}});
             s.set(s.policy, "unilateralOwnerContainment", true); s.set(s.policy, "emergencyRecoveryOwner", "S"); },
         false},
        {"the same, replayed before protocol 3", [](ApprovalSetup& s) {
             s.set(s.suspended, "S", JsonObject{{"revision", 4}, {"emergencyRecovery", true}});
             s.set(s.policy, "unilateralOwnerContainment", true); s.set(s.policy, "emergencyRecoveryOwner", "S");
             // The same state passes as a replay. The policy has no authorityProtocol, so the
             // older, wider rule still applies.
             s.historical = true; }, true},
    };
    for (const Case& c : cases) {
        ApprovalSetup setup;
        // Replaces the usual roles so that A is the only owner who is not suspended. The change
        // has no approvalId, so it cannot pass by way of p1.
        setup.roles = JsonObject{{"A", "owner"}, {"B", "member"}, {"M", "member"}, {"S", "owner"}};
        setup.data = JsonObject{{"scopeId", "org"}, {"identityId", "M"}, {"role", "owner"}, {"emergencyRecovery", true}};
        c.change(setup);
        // Taken after the alteration, so the comparison below covers what the check did and not
        // what the case set up.
        const JsonObject before = setup.policy;
        EXPECT_EQ(setup.check(), c.passes ? QString() : kMismatch) << c.name;
        if (c.passes) {
            // A recovery uses up the designation, so it cannot be used again. This also holds
            // where the designation named somebody other than the signer.
            EXPECT_FALSE(setup.policy.contains("emergencyRecoveryOwner")) << c.name;
        } else {
            EXPECT_EQ(setup.policy, before) << c.name << ": nothing changes on failure";
        }
    }
}

// --- Quorum predicates ---------------------------------------------------------------------------

class GovernanceAccess : public ::testing::Test {
public:
    ManualClock device{1'000'000'000};  // the device clock, at 1,000,000 s
    OrganizationAccess access{QStringLiteral("https://org.example"), QStringLiteral("org"), QStringLiteral("srv")};

    // Only the address is stored. The clock is declared before access and so is destroyed after
    // it, which keeps the pointer valid for as long as access exists.
    void SetUp() override { access.clock = &device; }

    // Replaces the whole trust state. Roles or proposals added to an earlier journal are gone
    // afterwards.
    void journal(JsonObject record) { access.trust = JsonObject{{"authorityJournal", record}}; }

    // Owners A, B, C (C suspended), member M; two-person approval as given.
    void owners(bool twoPersonApproval, JsonObject proposals = {})
    {
        // A and B are the active owners in this journal. Tests that need a third one add D after
        // calling this.
        journal(JsonObject{{"roles", JsonObject{{"A", "owner"}, {"B", "owner"}, {"C", "owner"}, {"M", "member"}}},
                           {"suspended", JsonObject{{"C", JsonObject{{"revision", 3}}}}},
                           {"securityPolicy", JsonObject{{"twoPersonApproval", twoPersonApproval}}},
                           {"proposals", proposals}});
    }
};

TEST_F(GovernanceAccess, QuorumCountsOtherActiveOwnersOnly)
{
    owners(true);
    // The quorum is two active owners besides the named one, enough for one to propose and another
    // to approve. C holds the role but does not count while suspended.
    EXPECT_FALSE(OrganizationSecurity::approvalQuorumWithout(access, "A"));  // only B; C is suspended
    EXPECT_TRUE(OrganizationSecurity::approvalQuorumWithout(access, "M"));   // A and B
    // With the same owners but two-person approval off, the answer is no, and so it is below when
    // there is no trust state at all.
    owners(false);
    EXPECT_FALSE(OrganizationSecurity::approvalQuorumWithout(access, "M"));
    access.trust.reset();
    EXPECT_FALSE(OrganizationSecurity::approvalQuorumWithout(access, "M"));

    owners(true);
    // The journal is edited in place through the pointers find returns, so owners() has to run
    // first. With D added, leaving out A still leaves B and D, which makes a quorum.
    access.trust->find("authorityJournal")->toObject().find("roles")->toObject().insert("D", "owner");
    // Suspending an owner needs approval here; lifting a suspension or suspending a plain member
    // does not count for this predicate.
    EXPECT_TRUE(OrganizationSecurity::ownerSuspensionRequiresApproval(access, {{"identityId", "A"}, {"suspended", true}}));
    EXPECT_FALSE(OrganizationSecurity::ownerSuspensionRequiresApproval(access, {{"identityId", "A"}, {"suspended", false}}));
    EXPECT_FALSE(OrganizationSecurity::ownerSuspensionRequiresApproval(access, {{"identityId", "M"}, {"suspended", true}}));
    // Taking the owner role away needs approval. Appointing an owner, keeping the role or changing
    // a member's role is not what this predicate reports.
    EXPECT_TRUE(OrganizationSecurity::ownerRoleChangeRequiresApproval(access, {{"identityId", "A"}, {"role", "admin"}}));
    EXPECT_FALSE(OrganizationSecurity::ownerRoleChangeRequiresApproval(access, {{"identityId", "M"}, {"role", "owner"}}));
    EXPECT_FALSE(OrganizationSecurity::ownerRoleChangeRequiresApproval(access, {{"identityId", "A"}, {"role", "owner"}}));
    EXPECT_FALSE(OrganizationSecurity::ownerRoleChangeRequiresApproval(access, {{"identityId", "M"}, {"role", "admin"}}));
}

// The server's time is the device's time plus the adopted offset. The cases are the same under
// each pair of clocks and must give the same answers.
TEST_F(GovernanceAccess, AnOpenRestorationIsJudgedOnTheServerClockWhateverTheDeviceClockSays)
{
    // The server's time is 1,000,000 s; the restoration proposal for suspended member N runs out
    // 1,000 s later on the server's clock.
    const JsonObject restoration{{"operation", "organization.member-security"},
                                 {"targetData", JsonObject{{"identityId", "N"}, {"suspended", false}}},
                                 {"revision", 1},
                                 {"expiresAt", 1'001'000}};
    struct Clocks {
        const char* name;
        qint64 deviceSeconds;
        qint64 offset;  // server minus device, as the session adopted it
    };
    // Each row comes to the same server time: 1,003,600 - 3,600 = 1,000,000 and 996,400 + 3,600 =
    // 1,000,000. Judged by the device alone, the clock ahead would be past the expiry of 1,001,000
    // and close a pending restoration, and the clock behind would take the one that ended at
    // 999,999 for open.
    const Clocks clocks[] = {
        {"clocks agree", 1'000'000, 0},
        {"device an hour ahead", 1'003'600, -3600},
        {"device an hour behind", 996'400, 3600},
    };
    struct Case {
        const char* name;
        JsonObject proposal;
        bool outstanding;
    };
    // Revision 2 marks a proposal as decided. A pending one at revision 1 is open without an
    // approved field, whereas a decided one is open only if it was approved.
    JsonObject approved = restoration;
    approved.insert("revision", 2);
    approved.insert("approved", true);
    JsonObject rejected = approved;
    rejected.insert("approved", false);
    JsonObject consumed = approved;
    consumed.insert("consumed", true);
    JsonObject expired = restoration;
    // One second before the server's present time, so this proposal has just run out.
    expired.insert("expiresAt", 999'999);
    JsonObject suspension = restoration;
    suspension.insert("targetData", JsonObject{{"identityId", "N"}, {"suspended", true}});
    JsonObject another = restoration;
    another.insert("targetData", JsonObject{{"identityId", "O"}, {"suspended", false}});
    JsonObject otherOperation = restoration;
    otherOperation.insert("operation", "membership.change");
    const Case cases[] = {
        {"pending", restoration, true}, {"approved", approved, true},       {"rejected", rejected, false},
        {"consumed", consumed, false},  {"expired", expired, false},        {"a suspension", suspension, false},
        {"another member's", another, false}, {"another operation", otherOperation, false},
    };
    for (const Clocks& clock : clocks) {
        // The manual clock takes milliseconds, while the offset and the expiry are in seconds.
        device.setMs(clock.deviceSeconds * 1000);
        access.clockOffset = clock.offset;
        for (const Case& c : cases) {
            // N appears in neither roles nor suspended of this journal, so the answer rests on the
            // proposals alone.
            owners(true, JsonObject{{"p", c.proposal}});
            EXPECT_EQ(OrganizationSecurity::restorationOutstanding(access, "N"), c.outstanding)
                << clock.name << ", " << c.name;
        }
    }
}

TEST_F(GovernanceAccess, ARenewedSuspensionDuringAnOpenRestorationNeedsApproval)
{
    const JsonObject restoration{{"operation", "organization.member-security"},
                                 {"targetData", JsonObject{{"identityId", "C"}, {"suspended", false}}},
                                 {"revision", 1},
                                 {"expiresAt", 1'001'000}};
    owners(true, JsonObject{{"p", restoration}});
    // C stays suspended from owners() but is turned into a plain member, so the need for approval
    // cannot come from the owner role. D joins A and B so that there is a quorum.
    access.trust->find("authorityJournal")->toObject().find("roles")->toObject().insert("C", "member");
    access.trust->find("authorityJournal")->toObject().find("roles")->toObject().insert("D", "owner");
    // Suspending C again while its restoration is open would undercut a decision two owners are
    // making, so it needs approval as well.
    EXPECT_TRUE(OrganizationSecurity::ownerSuspensionRequiresApproval(access, {{"identityId", "C"}, {"suspended", true}}));
    // This is 1,001,000 s, the very second of the expiry. The restoration no longer counts as open
    // then, and the renewed suspension is free again.
    device.setMs(1'001'000'000);
    EXPECT_FALSE(OrganizationSecurity::ownerSuspensionRequiresApproval(access, {{"identityId", "C"}, {"suspended", true}}));

    // A first suspension of a member is no renewal, whatever restoration is open for it.
    device.setMs(1'000'000'000);
    JsonObject forMember = restoration;
    forMember.insert("targetData", JsonObject{{"identityId", "M"}, {"suspended", false}});
    // This builds a new journal and drops the D added above, so D has to be added once more.
    owners(true, JsonObject{{"p", forMember}});
    access.trust->find("authorityJournal")->toObject().find("roles")->toObject().insert("D", "owner");
    // Shows that the restoration for M really is open. The next result therefore comes from M not
    // being suspended yet and not from a missing proposal.
    EXPECT_TRUE(OrganizationSecurity::restorationOutstanding(access, "M"));
    EXPECT_FALSE(OrganizationSecurity::ownerSuspensionRequiresApproval(access, {{"identityId", "M"}, {"suspended", true}}));
}

TEST_F(GovernanceAccess, TheLastActiveOwnerCannotBeContained)
{
    owners(true);
    // The journal still has both A and B as active owners, so the answers here come from
    // activeOwners on the access object.
    access.activeOwners = {"A"};
    EXPECT_TRUE(OrganizationSecurity::lastOwnerContainment(access, {{"identityId", "A"}, {"suspended", true}}));
    // Lifting a suspension or suspending somebody who is no owner cannot take away the last active
    // owner.
    EXPECT_FALSE(OrganizationSecurity::lastOwnerContainment(access, {{"identityId", "A"}, {"suspended", false}}));
    EXPECT_FALSE(OrganizationSecurity::lastOwnerContainment(access, {{"identityId", "M"}, {"suspended", true}}));
    access.activeOwners = {"A", "B"};
    EXPECT_FALSE(OrganizationSecurity::lastOwnerContainment(access, {{"identityId", "A"}, {"suspended", true}}));
}

// --- Succession evidence -------------------------------------------------------------------------

JsonObject statement(const char* issuer, const char* operation, JsonObject data)
{
    return JsonObject{{"iss", issuer}, {"op", operation}, {"data", data}};
}

TEST(SuccessionEvidence, FollowsOwnerAppointmentsFromTheAuthorityAndEndsOnCycles)
{
    // The authority itself belongs to the successors from the start, even without any statement.
    const SuccessionEvidence none = legacySuccessionEvidence("F", {});
    EXPECT_EQ(none.successors, QSet<QString>{"F"});
    EXPECT_FALSE(none.founderContained);
    EXPECT_FALSE(none.founderRemoved);

    // F appoints A and A appoints B, which makes both successors. B appointing F leads back to the
    // start and must not make the search run forever. X is never appointed by a successor, so
    // neither its appointment of Y nor its removal of F counts, while the suspension of F by B
    // does.
    const QList<JsonObject> statements{
        statement("F", "membership.change", {{"identityId", "A"}, {"role", "owner"}}),
        statement("A", "membership.change", {{"identityId", "B"}, {"role", "owner"}}),
        statement("B", "membership.change", {{"identityId", "F"}, {"role", "owner"}}),  // a cycle
        statement("X", "membership.change", {{"identityId", "Y"}, {"role", "owner"}}),  // not reachable
        statement("F", "membership.change", {{"identityId", "M"}, {"role", "admin"}}),  // not an owner
        statement("X", "membership.change", {{"identityId", "F"}, {"role", "removed"}}),
        statement("B", "organization.member-security", {{"identityId", "F"}, {"suspended", true}}),
        statement("A", "membership.change", {{"identityId", "M"}, {"role", "removed"}}),  // of someone else
        statement("F", "organization.team.update", {{"identityId", "Z"}, {"role", "owner"}}),  // no appointment
        statement("A", "organization.team.update", {{"identityId", "F"}, {"role", "removed"}}),  // no removal
    };
    const SuccessionEvidence evidence = legacySuccessionEvidence("F", statements);
    // The parentheses around the set keep the macro from taking the commas inside the braces as
    // argument separators.
    EXPECT_EQ(evidence.successors, (QSet<QString>{"F", "A", "B"}));
    EXPECT_TRUE(evidence.founderContained);
    EXPECT_FALSE(evidence.founderRemoved);  // X is no successor

    // F counts as a successor of itself, so its own statement giving up its role is accepted as
    // removal.
    const SuccessionEvidence self =
        legacySuccessionEvidence("F", {statement("F", "membership.change", {{"identityId", "F"}, {"role", "removed"}})});
    EXPECT_TRUE(self.founderRemoved);
}

// --- Security policy and gates -------------------------------------------------------------------

TEST(SecurityPolicy, ValidatesEachFieldsTypeAndBoundsAndFillsDefaults)
{
    // What an empty policy turns into. The protocol marker has no default, so it is absent unless
    // the policy brings one.
    const JsonObject defaults{{"twoPersonApproval", false}, {"requireTemporaryAccess", false},
                              {"maxTemporaryAccessHours", 168}, {"accessReviewDays", 90},
                              {"minimumRecoveryCustodians", 0}};
    const QString field = QStringLiteral("SECURITY: Invalid security policy field ");
    const QString marker = QStringLiteral("SECURITY: Invalid security policy protocol marker");
    struct Case {
        const char* name;
        JsonObject policy;
        QString failure;
    };
    // The ranges include both ends: 1 to 8760 hours, 1 to 366 days and 0 to 10 custodians. Each
    // value just outside is refused, except that no case goes below 0 custodians. A field that is
    // missing gets its default, but one present as null is refused, as are 24.0 for an integer and
    // 1 for a boolean. When several fields are wrong the report follows a fixed field order and
    // not the order in the policy.
    const Case cases[] = {
        {"empty", {}, {}},
        {"upper bounds", {{"maxTemporaryAccessHours", 8760}, {"accessReviewDays", 366}, {"minimumRecoveryCustodians", 10}}, {}},
        {"lower bounds", {{"maxTemporaryAccessHours", 1}, {"accessReviewDays", 1}, {"minimumRecoveryCustodians", 0}}, {}},
        {"8761 hours", {{"maxTemporaryAccessHours", 8761}}, field + "maxTemporaryAccessHours"},
        {"0 hours", {{"maxTemporaryAccessHours", 0}}, field + "maxTemporaryAccessHours"},
        {"367 days", {{"accessReviewDays", 367}}, field + "accessReviewDays"},
        {"0 days", {{"accessReviewDays", 0}}, field + "accessReviewDays"},
        {"11 custodians", {{"minimumRecoveryCustodians", 11}}, field + "minimumRecoveryCustodians"},
        {"hours as real", {{"maxTemporaryAccessHours", 24.0}}, field + "maxTemporaryAccessHours"},
        {"approval null", {{"twoPersonApproval", nullptr}}, field + "twoPersonApproval"},
        {"approval 1", {{"twoPersonApproval", 1}}, field + "twoPersonApproval"},
        {"temporary access text", {{"requireTemporaryAccess", "yes"}}, field + "requireTemporaryAccess"},
        {"first bad field named first", {{"accessReviewDays", 0}, {"twoPersonApproval", 1}}, field + "twoPersonApproval"},
        {"protocol 2", {{"authorityProtocol", 2}}, marker},
        {"protocol as text", {{"authorityProtocol", "3"}}, marker},
        {"protocol null", {{"authorityProtocol", nullptr}}, marker},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { OrganizationSecurity::validatedSecurityPolicy(c.policy); }), c.failure) << c.name;

    EXPECT_EQ(OrganizationSecurity::validatedSecurityPolicy({}), defaults);
    // The marker 3 is kept in the result, but revision is not a policy field and is dropped
    // without an error.
    JsonObject withProtocol = defaults;
    withProtocol.insert("twoPersonApproval", true);
    withProtocol.insert("authorityProtocol", 3);
    EXPECT_EQ(OrganizationSecurity::validatedSecurityPolicy(
                  {{"authorityProtocol", 3}, {"revision", 4}, {"twoPersonApproval", true}}),
              withProtocol);
}

TEST(ProtocolGates, ContainmentStaysAvailableBeforeTheCutover)
{
    struct Case {
        const char* operation;
        JsonObject data;
        bool containment;
    };
    // For organization.member-security the data decides: only the boolean true is a suspension, so
    // false and the text "true" are not containment. A membership change is not containment even
    // when it removes somebody, and a suspended field does not alter that.
    const Case cases[] = {
        {"organization.authorization-upgrade", {}, true}, {"organization.security-policy", {}, true},
        {"organization.custody-reassign", {}, true},      {"organization.device-security", {}, true},
        {"organization.access-revoke", {}, true},         {"grant.revoke", {}, true},
        {"organization.member-security", {{"suspended", true}}, true},
        {"organization.member-security", {{"suspended", false}}, false},
        {"organization.member-security", {{"suspended", "true"}}, false},
        {"membership.change", {{"role", "removed"}}, false},
        {"membership.change", {{"suspended", true}}, false},
        {"grant.offer", {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrganizationSecurity::preCutoverContainment(QString::fromLatin1(c.operation), c.data), c.containment)
            << c.operation << " " << jsonEncode(c.data).toStdString();
}

// Three gates are run against the same state. The first reads the journal's policy, the third the
// server's authorization, and the second is stopped by either: it gives the cutover message on a
// current server and the upgrade message on an old one.
TEST(ProtocolGates, ChangesWaitForAuthorityProtocol3UnderTwoPersonApprovalAndSharingForAccessProtocol2)
{
    const QString cutover = QStringLiteral(
        "An owner must open Organization administration → Overview → Review authorization upgrade, or complete an "
        "approved security-policy update, before new changes or sharing. Suspending a member, blocking a device, "
        "revoking access and transferring custody stay available. Existing vault history remains readable.");
    const QString accessUpgrade = QStringLiteral("Upgrade this server before editing records, sharing keys or "
                                                 "processing security rotations. Its ordered key-access protocol is "
                                                 "unavailable.");
    const QString serverUpgrade = QStringLiteral("Upgrade this server before upgrading organization authorization. It "
                                                 "does not advertise enforcement of the required governance rules.");
    struct Case {
        const char* name;
        std::optional<JsonObject> policy;  // the journal's securityPolicy; none: no journal
        std::optional<JsonObject> authorization;
        QString current;
        QString access;
        QString server;
    };
    // What an up-to-date server advertises. Cases that use it can fail only because of the
    // journal.
    const JsonObject modern{{"authorityProtocol3Enforced", true}, {"accessProtocol", 2}};
    // A missing authorization is treated like an old server. Enforcement must be the boolean true:
    // the text "true" and false are both refused, and as accessProtocol is 2 in those rows, only
    // the third gate fails.
    const Case cases[] = {
        {"no journal", std::nullopt, modern, {}, {}, {}},
        {"without two-person approval", JsonObject{{"twoPersonApproval", false}}, modern, {}, {}, {}},
        {"two-person approval before the cutover", JsonObject{{"twoPersonApproval", true}}, modern, cutover, cutover, {}},
        {"two-person approval after the cutover", JsonObject{{"twoPersonApproval", true}, {"authorityProtocol", 3}},
         modern, {}, {}, {}},
        {"old server", JsonObject{{"twoPersonApproval", false}}, JsonObject{{"accessProtocol", 1}}, {}, accessUpgrade,
         serverUpgrade},
        {"no authorization", JsonObject{{"twoPersonApproval", false}}, std::nullopt, {}, accessUpgrade, serverUpgrade},
        {"enforcement given as text", JsonObject{}, JsonObject{{"authorityProtocol3Enforced", "true"},
                                                               {"accessProtocol", 2}}, {}, {}, serverUpgrade},
        {"enforcement turned off", JsonObject{}, JsonObject{{"authorityProtocol3Enforced", false}, {"accessProtocol", 2}},
         {}, {}, serverUpgrade},
    };
    for (const Case& c : cases) {
        OrganizationAccess access(QStringLiteral("https://org.example"), QStringLiteral("org"), QStringLiteral("srv"));
        // Without a policy trust stays unset, which is the state before any journal is known; an
        // empty policy object still creates a journal.
        if (c.policy)
            access.trust = JsonObject{{"authorityJournal", JsonObject{{"securityPolicy", *c.policy}}}};
        if (c.authorization)
            access.setAuthorization(std::make_shared<JsonObject>(*c.authorization));
        EXPECT_EQ(failureOf([&] { OrganizationSecurity::requireCurrentAuthorityProtocol(access); }), c.current) << c.name;
        EXPECT_EQ(failureOf([&] { OrganizationSecurity::requireAccessProtocol(access); }), c.access) << c.name;
        EXPECT_EQ(failureOf([&] { OrganizationSecurity::requireAuthorityProtocol3Server(access); }), c.server) << c.name;
    }
}

TEST(ProtocolGates, AuthorityBaseNamesTheJournalPositionAndTheEnforcedProtocol)
{
    OrganizationAccess access(QStringLiteral("https://org.example"), QStringLiteral("org"), QStringLiteral("srv"));
    // Without a journal the position is revision 0 with a null predecessor, and no protocol is
    // named, since the server has not advertised enforcement.
    EXPECT_EQ(OrganizationAuthority::authorityBase(access),
              (JsonObject{{"authorityRevision", 0}, {"authorityPrevious", nullptr}}));
    access.trust = JsonObject{{"authorityJournal", JsonObject{{"revision", 8}, {"head", "h8"}}}};
    // The protocol member comes from the server's enforcement flag. This journal has no
    // securityPolicy, and the base still names protocol 3.
    access.setAuthorization(std::make_shared<JsonObject>(JsonObject{{"authorityProtocol3Enforced", true}}));
    EXPECT_EQ(OrganizationAuthority::authorityBase(access),
              (JsonObject{{"authorityRevision", 8}, {"authorityPrevious", "h8"}, {"authorityProtocol", 3}}));
}

TEST(ProtocolGates, SecurityStatementsStayWithinTheContainmentReserve)
{
    struct Case {
        const char* name;
        JsonValue advertised;  // maxSecurityStatementBytes
        const char* operation;
        qsizetype bytes;
        qint64 limit;  // 0: passes
    };
    // The limit is 65,536 bytes unless the server advertises another integer of at least 1,024,
    // and larger values are cut to 65,536. An advertised 500 falls back to the default, so 1,000
    // bytes pass. The text "2000" is ignored too, so 2,001 bytes pass. Ordinary writes such as
    // resource.write are not checked, even at 70,000 bytes.
    const Case cases[] = {
        {"default limit, at it", JsonValue(), "membership.change", 65'536, 0},
        {"default limit, over it", JsonValue(), "membership.change", 65'537, 65'536},
        {"advertised limit, over it", JsonValue(2'000), "organization.access-revoke", 2'001, 2'000},
        {"advertised below 1,024 is ignored", JsonValue(500), "grant.revoke", 1'000, 0},
        {"advertised above the cap is capped", JsonValue(100'000), "session.logout", 65'537, 65'536},
        {"advertised as text is ignored", JsonValue("2000"), "device.revoke", 2'001, 0},
        {"other operations are not limited", JsonValue(2'000), "resource.write", 70'000, 0},
    };
    for (const Case& c : cases) {
        OrganizationAccess access(QStringLiteral("https://org.example"), QStringLiteral("org"), QStringLiteral("srv"));
        // The default cases store a null here, which the check treats like a server that
        // advertises nothing.
        access.setAuthorization(std::make_shared<JsonObject>(JsonObject{{"maxSecurityStatementBytes", c.advertised}}));
        const QString operation = QString::fromLatin1(c.operation);
        const QString expected = c.limit ? QStringLiteral("SECURITY: A %1 statement must stay within %2 bytes so it "
                                                          "cannot spend the containment reserve")
                                               .arg(operation)
                                               .arg(c.limit)
                                         : QString();
        EXPECT_EQ(failureOf([&] {
                      // The filler is ASCII, so its length in characters equals its length in
                      // bytes.
                      OrganizationAuthority::requireSecurityStatementFits(access, operation, QString(c.bytes, u'a'));
                  }),
                  expected)
            << c.name;
    }
}

// --- Member predicates ---------------------------------------------------------------------------

JsonObject exclusion(const char* operation, JsonObject data)
{
    return JsonObject{{"op", operation}, {"data", data}};
}

JsonObject creation(const char* parent, bool restricted = false)
{
    // A null parent pointer becomes a JSON null and marks a resource at the top of its tree. The
    // restricted field is written only when it is true.
    JsonObject data{{"parentId", parent ? JsonValue(parent) : JsonValue()}};
    if (restricted)
        data.insert("restricted", true);
    return JsonObject{{"data", data}};
}

TEST(MemberPredicates, SuspendedRemovedAndLocallyExcludedIdentitiesAreNotActive)
{
    OrganizationAccess access(QStringLiteral("https://org.example"), QStringLiteral("org"), QStringLiteral("srv"));
    // L and V are plain members in the journal, so any difference between them and M comes from
    // the local exclusions.
    access.trust = JsonObject{
        {"authorityJournal",
         JsonObject{{"roles", JsonObject{{"O", "owner"}, {"A", "admin"}, {"M", "member"}, {"S", "member"},
                                         {"R", "removed"}, {"L", "member"}, {"V", "member"}}},
                    {"suspended", JsonObject{{"S", JsonObject{{"revision", 2}}}}}}},
        {"localExclusions", JsonObject{{"t1", exclusion("membership.change", {{"identityId", "L"}, {"role", "removed"}})},
                                       {"t2", exclusion("organization.access-revoke",
                                                        {{"identityId", "V"}, {"resourceId", "g"}})}}}};
    struct Case {
        const char* identity;
        bool active;
        bool suspended;
    };
    // The local removal makes L inactive although the journal still lists a member. V loses only
    // one resource and stays an active member. R and X are inactive without being suspended, so
    // the two answers are not opposites.
    const Case cases[] = {{"O", true, false}, {"A", true, false},  {"M", true, false}, {"S", false, true},
                          {"R", false, false}, {"L", false, false}, {"V", true, false}, {"X", false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(OrganizationSecurity::activeOrganizationMember(access, c.identity), c.active) << c.identity;
        EXPECT_EQ(OrganizationSecurity::memberSuspended(access, c.identity), c.suspended) << c.identity;
    }

    // Without any trust state nobody is known as a member, and nobody as suspended either.
    OrganizationAccess bare(QStringLiteral("https://org.example"), QStringLiteral("org"), QStringLiteral("srv"));
    EXPECT_FALSE(OrganizationSecurity::activeOrganizationMember(bare, "O"));
    EXPECT_FALSE(OrganizationSecurity::memberSuspended(bare, "O"));
}

// A revocation on g is followed in both directions through the parent links, and a restricted
// resource ends the inheritance from its parent.
TEST(MemberPredicates, AnAccessRevocationExcludesFromWhatTheRevokedResourceCoversAndWhatCoversIt)
{
    // top ⊃ g ⊃ {r, sub ⊃ x}; rs is restricted under g and holds y; u is unrelated; top is
    // restricted.
    OrganizationAccess access(QStringLiteral("https://org.example"), QStringLiteral("org"), QStringLiteral("srv"));
    access.creations = JsonObject{{"top", creation(nullptr, true)}, {"g", creation("top")},  {"r", creation("g")},
                                  {"sub", creation("g")},          {"x", creation("sub")},  {"rs", creation("g", true)},
                                  {"y", creation("rs")},           {"u", creation(nullptr)}, {"above", creation(nullptr)}};
    // Replaces the entry for top made just before, placing it under above while keeping it
    // restricted.
    access.creations.insert("top", JsonObject{{"data", JsonObject{{"parentId", "above"}, {"restricted", true}}}});
    access.trust = JsonObject{
        {"localExclusions", JsonObject{{"t", exclusion("organization.access-revoke", {{"identityId", "V"}, {"resourceId", "g"}})}}}};
    struct Case {
        std::optional<QString> resource;
        bool excluded;
    };
    // Downwards, r reaches g directly and x reaches it through sub, so both are excluded. rs is
    // restricted and takes nothing from g, which also spares y below it. Upwards, g takes its
    // access from top, so top is excluded; top is restricted and takes nothing from above, so the
    // climb ends there. Without a resource the revocation does not apply.
    const Case cases[] = {
        {QStringLiteral("g"), true},    {QStringLiteral("r"), true},     {QStringLiteral("x"), true},
        {QStringLiteral("rs"), false},  {QStringLiteral("y"), false},    {QStringLiteral("top"), true},
        {QStringLiteral("above"), false}, {QStringLiteral("u"), false},  {std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrganizationSecurity::locallyExcluded(access, "V", c.resource), c.excluded)
            << c.resource.value_or("(no resource)").toStdString();
    // The exclusion names V, so another identity is not affected on the same resource.
    EXPECT_FALSE(OrganizationSecurity::locallyExcluded(access, "W", QStringLiteral("g")));
}

TEST(MemberPredicates, EveryIdentityIsActiveInAPersonalSharingWorkspace)
{
    OrganizationAccess access(QStringLiteral("https://org.example"), QStringLiteral("personal-x"),
                              QStringLiteral("personal-sharing"));
    // The address belongs to an object of another type, so code reached from this test must
    // compare the pointer with null and never follow it.
    access.personalSync = reinterpret_cast<PersonalSync*>(&access);  // only its presence is read
    access.trust = JsonObject{
        {"localExclusions", JsonObject{{"t", exclusion("membership.change", {{"identityId", "L"}, {"role", "removed"}})}}}};
    // L has a local removal that would make it inactive in an organization. In a personal sharing
    // workspace the answer is given regardless of exclusions and roles, and there is no journal
    // here at all.
    EXPECT_TRUE(OrganizationSecurity::activeOrganizationMember(access, "L"));
    EXPECT_TRUE(OrganizationSecurity::activeOrganizationMember(access, "anyone"));
    EXPECT_EQ(failureOf([&] { OrganizationSecurity::requireCurrentAuthorityProtocol(access); }), QString());
}

}  // namespace
}  // namespace quorvane
