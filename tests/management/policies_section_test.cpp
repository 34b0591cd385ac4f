// The "Policies" section with its card of sensitive-action approvals, against the loopback test
// server: the policy dialog's ranges; the verified policy shown and changed by an owner; a server
// copy that disagrees stops every change before a dialog; and two-person approval end to end with
// a second owner, Kim, who runs an application of her own in a helper process (the security
// library holds one identity per process): Robin proposes, cannot decide his own proposal, Kim
// approves from her console, Robin executes; an approval that has expired shows "expired" and
// cannot be executed.

#include <QCheckBox>
#include <QTimeZone>

#include "app/interface/management/approvals_section.h"
#include "app/interface/management/policies_section.h"
#include "app/organization/management/organization_management_api.h"
#include "tests/management/governance_console_fixture.h"
#include "tests/organization/peer_process.h"

namespace quorvane::test {
namespace {

// Serves three purposes here: the choice picked in the proposal dialog, the key under which the
// signed statement is looked up, and the first half of an approval's heading, as in
// "organization.security-policy · pending".
const QString kPolicyOperation = QStringLiteral("organization.security-policy");
// Requests posted to this path are counted to show that a stopped change never reached the server.
const QString kPolicyPath = QStringLiteral("/v1/organizations/governance/security-policy");

// Runs the dialog's fields without any widget: each row starts from the presets, types at most one
// value and confirms. The bounds are tried from both sides, so 8760 hours passes and 8761 is
// refused, while custodians alone accept 0.
TEST(PolicyFields, HoldTheirRangesInTheDialog)
{
    struct Row {
        const char* name;
        const char* key;    // the number field typed into; none: all as preset
        const char* typed;
        const char* refusal;  // none: accepted
    };
    // Texts are given exactly as typed, so the rows also cover input that is no whole number
    // ("12.5") and a required field left empty.
    const Row rows[] = {
        {"the defaults", nullptr, nullptr, nullptr},
        {"8760 hours", "maxTemporaryAccessHours", "8760", nullptr},
        {"8761 hours", "maxTemporaryAccessHours", "8761", "Maximum access duration (hours) must be between 1 and 8760"},
        {"0 hours", "maxTemporaryAccessHours", "0", "Maximum access duration (hours) must be between 1 and 8760"},
        {"366 days", "accessReviewDays", "366", nullptr},
        {"367 days", "accessReviewDays", "367", "Access review interval (days) must be between 1 and 366"},
        {"0 days", "accessReviewDays", "0", "Access review interval (days) must be between 1 and 366"},
        {"0 custodians", "minimumRecoveryCustodians", "0", nullptr},
        {"10 custodians", "minimumRecoveryCustodians", "10", nullptr},
        {"11 custodians", "minimumRecoveryCustodians", "11", "Minimum recovery custodians must be between 0 and 10"},
        {"a fraction", "accessReviewDays", "12.5", "Access review interval (days) must be a whole number"},
        {"nothing", "maxTemporaryAccessHours", "", "Maximum access duration (hours) is required"},
    };
    // An empty policy object stands for an organization that has set none; the fields then fall
    // back to their defaults of off, off, 168, 90 and 0.
    const QList<AdminField> fields = ManagementPolicies::policyFields(JsonObject());
    QStringList keys;
    for (const AdminField& field : fields)
        keys.append(field.key());
    // The order matters as well as the set: the presets below are read by position, and the signed
    // statement carries its values in this same order.
    EXPECT_EQ(keys, (QStringList{"twoPersonApproval", "requireTemporaryAccess", "maxTemporaryAccessHours",
                                 "accessReviewDays", "minimumRecoveryCustodians"}));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so a refused value from one row cannot carry over into the
        // next.
        AdminFormInputs inputs = initialAdminInputs(fields);
        if (row.key)
            inputs.texts.insert(QString::fromUtf8(row.key), QString::fromUtf8(row.typed));
        try {
            const JsonObject answer = confirmAdminForm(fields, inputs, false, [](const QString&) { return QString(); }, {});
            // Reached only when confirming did not throw, so a row that expects a refusal fails
            // here instead of passing unnoticed.
            EXPECT_EQ(row.refusal, nullptr) << "accepted";
            // The untouched form is compared as whole encoded text, which pins key order, the
            // extra "_identityConsent" and "code" entries, and that the numbers are sent as
            // numbers. The other rows check just the field typed into: "8760" must come back as
            // the number 8760.
            if (!row.key)
                EXPECT_EQ(jsonEncode(answer),
                          R"({"twoPersonApproval":false,"requireTemporaryAccess":false,"maxTemporaryAccessHours":168,)"
                          R"("accessReviewDays":90,"minimumRecoveryCustodians":0,"_identityConsent":{},"code":""})");
            else
                EXPECT_EQ(answer.value(QString::fromUtf8(row.key)), JsonValue(QString::fromUtf8(row.typed).toLongLong()));
        } catch (const std::exception& failure) {
            // A refusal of a row meant to be accepted ends the test at once, with the refusal's
            // text in the message; the rows after it are then not run.
            ASSERT_NE(row.refusal, nullptr) << managementFailureText(failure).toStdString();
            EXPECT_EQ(managementFailureText(failure), QStringLiteral("Bad state: ") + QString::fromUtf8(row.refusal));
        }
    }
    // A policy's own values are the preset.
    const QList<AdminField> preset = ManagementPolicies::policyFields(
        JsonObject{{"twoPersonApproval", true}, {"maxTemporaryAccessHours", 24}, {"minimumRecoveryCustodians", 3}});
    // Switches are preset as booleans and number fields as text, so 24 becomes "24". The two keys
    // left out of the policy, requireTemporaryAccess and accessReviewDays, still get their
    // defaults, false and "90".
    EXPECT_EQ(preset.at(0).value(), JsonValue(true));
    EXPECT_EQ(preset.at(1).value(), JsonValue(false));
    EXPECT_EQ(preset.at(2).value(), JsonValue("24"));
    EXPECT_EQ(preset.at(3).value(), JsonValue("90"));
    EXPECT_EQ(preset.at(4).value(), JsonValue("3"));
}

// Adds a second owner to the console fixture. Robin acts through this process's own dialogs, while
// Kim is driven by JSON commands sent to her helper process, and both talk to the same loopback
// server. Kim exists only in tests that call addSecondOwner or requireTwoOwners; `kim` is null in
// the others, so kimDecides must not be called there.
class PoliciesSectionTest : public GovernanceConsoleTest {
public:
    // Owns the helper process; empty until addSecondOwner runs.
    std::unique_ptr<PeerProcess> kim;
    // Filled in when Kim joins, and needed afterwards to compute her one-time codes.
    QString kimId;

    // Puts the clock right before the base fixture is torn down, since the expiry test ends with
    // it three minutes ahead. Kim's process is released last, after the base teardown, and
    // resetting it does nothing in tests that never started one.
    void TearDown() override
    {
        clock.offsetMs = 0;
        GovernanceConsoleTest::TearDown();
        kim.reset();
    }

    // Kim: a second owner of the organization, signed in and unlocked in her own application.
    void addSecondOwner()
    {
        kim = std::make_unique<PeerProcess>(server->origin(), server->caPem(), QStringLiteral("sharing_screens_peer"));
        // A fatal assertion leaves only the function it stands in, so each helper that can fail
        // this way is wrapped at its call; without that the caller would go on with a Kim who
        // never joined.
        ASSERT_NO_FATAL_FAILURE(joinInOwnProcess(*kim, QStringLiteral("Kim"), QStringLiteral("owner"), kimId));
    }

    // Kim's console shows the proposal `id` as {"heading", "buttons"}.
    JsonObject kimSees(const JsonObject& shown, const QString& id) const
    {
        // `shown` is any reply from Kim's process that lists approvals, whether she merely opened
        // her console or has just decided.
        for (const JsonValue& approval : shown.value("approvals").toList())
            if (approval["id"] == JsonValue(id))
                return approval.toObject();
        // With no such proposal the result is empty, so a caller's comparison of its heading or
        // buttons fails as an ordinary mismatch.
        return {};
    }

    // Kim joins as a second owner, and Robin turns two-person approval on from the policies
    // section; while it is still off, that needs no approval.
    void requireTwoOwners()
    {
        // Kim has to be in place first: once the policy is on, a change needs an approval from an
        // owner other than its proposer.
        ASSERT_NO_FATAL_FAILURE(addSecondOwner());
        openSection(QStringLiteral("Policies"));
        press(QStringLiteral("policy-edit"));
        QDialog* edit = waitForDialog(QStringLiteral("Edit organization security policies"));
        edit->findChild<QCheckBox*>(QStringLiteral("admin-field-twoPersonApproval"))->setChecked(true);
        // An empty result means the dialog took the input. It does not prove that the change went
        // through, because a later refusal appears as the console's error instead; that is why the
        // displayed value is checked next.
        ASSERT_EQ(confirmWithCode(edit), QString());
        // This change is the organization's first policy revision, so later proposals in these
        // tests build on baseRevision 1.
        ASSERT_EQ(textOf("policy-value-twoPersonApproval"), QStringLiteral("Required"));
    }

    // Looks the card's entry up afresh on each call, so no widget pointer has to be held across a
    // reload. It is null when the approval is not on the page.
    QWidget* block(const QString& id) const { return page()->findChild<QWidget*>(QStringLiteral("approval-") + id); }

    // Robin proposes the policy change that `edit` makes in the proposal dialog; returns its id.
    QString proposePolicy(const std::function<void(QDialog*)>& edit)
    {
        // The dialogs do not hand back the new proposal's id, so it is found by comparing the list
        // before and after.
        const QStringList before = proposalIds();
        press(QStringLiteral("approval-propose"));
        QDialog* pick = waitForDialog(QStringLiteral("Propose a sensitive action"));
        // Proposing takes two dialogs: the first picks the operation and is confirmed without a
        // code, the second holds that operation's own fields and is confirmed with one.
        choose(pick, QStringLiteral("operation"), kPolicyOperation);
        EXPECT_EQ(confirm(pick), QString());
        QDialog* exact = waitForDialog(QStringLiteral("Propose exact action"));
        EXPECT_TRUE(showsText(exact, QStringLiteral("Another owner must review the full target. This proposal expires in "
                                                    "24 hours. No encrypted password key is included.")));
        // Runs while the second dialog is open and before it is confirmed, so whatever the caller
        // types becomes part of the signed target.
        edit(exact);
        EXPECT_EQ(confirmWithCode(exact), QString());
        EXPECT_EQ(errorShown(), QString());
        // Returns the first id that was not there before. If nothing was added the result is
        // empty, which callers must check before using it.
        for (const QString& id : proposalIds())
            if (!before.contains(id))
                return id;
        return {};
    }

    QStringList proposalIds() const
    {
        QStringList ids;
        for (const JsonObject& row : console()->governanceRows(QStringLiteral("approvals")))
            ids.append(row.value("id").textOr());
        return ids;
    }

    JsonObject kimDecides(const QString& id, bool approve)
    {
        // Moves on by 30 seconds, the usual length of a one-time code's step, so that Kim's code
        // comes from a new step and does not repeat one she has already used. This must happen
        // before totpCode is called below.
        server->clock().advanceTotp(30);
        // The reply carries "dialogError" if her dialog turned the input down, "error" for a
        // failure after that, and her approvals as they stand afterwards.
        return kim->send(JsonObject{{"cmd", "decide"},
                                    {"proposalId", id},
                                    {"approve", approve},
                                    {"reason", "Reviewed the exact target"},
                                    {"code", server->totpCode(kimId)}});
    }
};

// Follows one policy through two edits, checking each time what was signed; the first edit is also
// checked on the server and on the page.
TEST_F(PoliciesSectionTest, AnOwnerSeesTheVerifiedPolicyAndChangesIt)
{
    openSection(QStringLiteral("Policies"));
    // Read before any edit, so these are the defaults as the section words them: switches as
    // "Optional" and numbers with their unit, except the custodians.
    const QStringList values{textOf("policy-value-twoPersonApproval"), textOf("policy-value-requireTemporaryAccess"),
                             textOf("policy-value-maxTemporaryAccessHours"), textOf("policy-value-accessReviewDays"),
                             textOf("policy-value-minimumRecoveryCustodians")};
    EXPECT_EQ(values, (QStringList{"Optional", "Optional", "168 hours", "90 days", "0"}));
    EXPECT_TRUE(showsText(page(), QStringLiteral("No approval requests.")));
    EXPECT_TRUE(showsText(page(), QStringLiteral("Share only with verified members")));
    grab(QStringLiteral("policies-section"));

    press(QStringLiteral("policy-edit"));
    QDialog* edit = waitForDialog(QStringLiteral("Edit organization security policies"));
    EXPECT_TRUE(showsText(edit, QStringLiteral("Approved request ID (if required)")));
    edit->findChild<QCheckBox*>(QStringLiteral("admin-field-requireTemporaryAccess"))->setChecked(true);
    type(edit, QStringLiteral("maxTemporaryAccessHours"), QStringLiteral("8761"));
    // A refused value leaves the dialog open, so the same `edit` pointer is used to correct 8761
    // to 72 and confirm again.
    EXPECT_EQ(confirmWithCode(edit), QStringLiteral("Bad state: Maximum access duration (hours) must be between 1 and 8760"));
    type(edit, QStringLiteral("maxTemporaryAccessHours"), QStringLiteral("72"));
    EXPECT_EQ(confirmWithCode(edit), QString());
    EXPECT_EQ(errorShown(), QString());

    // Sent in field order from revision 0, with no approval id when none was typed.
    const JsonObject sent = signedData(kPolicyOperation);
    QStringList order;
    for (const auto& [key, value] : sent)
        order.append(key);
    // Only the first six keys are compared; whatever the statement carries after baseRevision is
    // left out of this check.
    EXPECT_EQ(order.mid(0, 6), (QStringList{"twoPersonApproval", "requireTemporaryAccess", "maxTemporaryAccessHours",
                                            "accessReviewDays", "minimumRecoveryCustodians", "baseRevision"}));
    // Revision 0 means no policy change had been made yet. Accepting this one makes the server's
    // copy revision 1, which the second edit must then name as its base.
    EXPECT_EQ(sent.value("baseRevision"), JsonValue(0));
    EXPECT_EQ(sent.value("maxTemporaryAccessHours"), JsonValue(72));
    EXPECT_FALSE(sent.contains("approvalId"));
    EXPECT_EQ(server->inspect().securityPolicy(kOrganizationId).value("revision"), JsonValue(1));
    EXPECT_EQ(textOf("policy-value-requireTemporaryAccess"), QStringLiteral("Required"));
    EXPECT_EQ(textOf("policy-value-maxTemporaryAccessHours"), QStringLiteral("72 hours"));

    // A typed approval id travels as the last field, from the revision now verified.
    press(QStringLiteral("policy-edit"));
    edit = waitForDialog(QStringLiteral("Edit organization security policies"));
    type(edit, QStringLiteral("approvalId"), QStringLiteral("request-7"));
    EXPECT_EQ(confirmWithCode(edit), QString());
    // The lookup now yields the second statement, as its baseRevision of 1 shows. "request-7"
    // names no proposal made in this test; what matters is where the typed text ends up.
    const JsonObject again = signedData(kPolicyOperation);
    EXPECT_EQ(again.value("baseRevision"), JsonValue(1));
    EXPECT_EQ(again.value("approvalId"), JsonValue("request-7"));
    QStringList keys;
    for (const auto& [key, value] : again)
        keys.append(key);
    // Five policy fields and baseRevision take positions 0 to 5, so the approval id belongs at 6.
    EXPECT_EQ(keys.indexOf("approvalId"), 6) << keys.join(',').toStdString();
}

// The journal holds the default policy while the server's answers claim revision 4 with a one-hour
// limit. The section must show the journal's values, disable editing and sign nothing.
TEST_F(PoliciesSectionTest, AServerCopyThatDisagreesStopsEveryPolicyChangeBeforeADialog)
{
    zrtest::FaultMatch governance;
    governance.method = "GET";
    governance.path = QStringLiteral("/v1/organizations/%1/governance").arg(kOrganizationId).toStdString();
    // Set up before the section is opened and applied to every matching answer, so a refresh
    // cannot bring an agreeing copy back. Answers without a "policy" entry pass unchanged.
    server->faults().on(governance).always().mutate([](JsonObject& answer) {
        if (answer.contains(QStringLiteral("policy")))
            answer.insert(QStringLiteral("policy"), JsonObject{{"revision", 4}, {"twoPersonApproval", false},
                                                               {"requireTemporaryAccess", false},
                                                               {"maxTemporaryAccessHours", 1}, {"accessReviewDays", 90},
                                                               {"minimumRecoveryCustodians", 0}});
    });
    openSection(QStringLiteral("Policies"));
    auto* conflict = page()->findChild<Notice*>(QStringLiteral("policy-conflict"));
    ASSERT_NE(conflict, nullptr);
    EXPECT_TRUE(conflict->message().startsWith(QStringLiteral("SECURITY: ")));
    EXPECT_TRUE(conflict->message().endsWith(
        QStringLiteral(" Policy changes are disabled until the server agrees with the verified journal.")));
    EXPECT_FALSE(enabled(QStringLiteral("policy-edit")));
    // Had the server's copy been used, this would read 1 hour.
    EXPECT_EQ(textOf("policy-value-maxTemporaryAccessHours"), QStringLiteral("168 hours")) << "the journal's value";

    // Reached another way, the change stops before any dialog, and so does a policy proposal.
    const QString serverConflict = console()->governance.value("policy")["serverConflict"].textOr();
    // Calling the coroutine directly goes round the disabled button, which proves that the check
    // sits in the action itself and not just in the page.
    QCoro::Task<> editing = ManagementPolicies::editPolicies(console());
    settle();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_TRUE(editing.isReady());
    // Needed only if the check above has failed: an open dialog would keep the coroutine
    // suspended, so it is cancelled to let the wait below finish.
    if (dialog())
        dialog()->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    waitUntil([&] { return editing.isReady(); });
    EXPECT_EQ(console()->error,
              QStringLiteral("SECURITY: ") + serverConflict + QStringLiteral(" Refresh the organization; no statement was signed."));
    EXPECT_EQ(posts(kPolicyPath), 0);
}

TEST_F(PoliciesSectionTest, TwoOwnersApproveAPolicyChangeThatTheProposerExecutes)
{
    ASSERT_NO_FATAL_FAILURE(requireTwoOwners());

    const QString id = proposePolicy([this](QDialog* exact) { type(exact, QStringLiteral("accessReviewDays"), QStringLiteral("30")); });
    ASSERT_FALSE(id.isEmpty());
    const JsonObject proposal = signedData(QStringLiteral("organization.approval.propose"));
    EXPECT_EQ(proposal.value("operation"), JsonValue(kPolicyOperation));
    // The target holds the whole policy and not just the changed field. Two-person approval is
    // true and baseRevision is 1 because of requireTwoOwners; 30 days is the only value this
    // proposal alters.
    EXPECT_EQ(jsonEncode(proposal.value("targetData")),
              QStringLiteral(R"({"scopeId":"%1","twoPersonApproval":true,"requireTemporaryAccess":false,)"
                             R"("maxTemporaryAccessHours":168,"accessReviewDays":30,"minimumRecoveryCustodians":0,)"
                             R"("baseRevision":1})")
                  .arg(kOrganizationId));
    // Both times are in whole seconds since the epoch. The accepted span runs from 86,340 to
    // 86,401 seconds: up to a minute may pass between proposing and this reading, and one second
    // is allowed for rounding.
    const qint64 expires = proposal.value("expiresAt").toInteger();
    const qint64 serverNow = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    // The server's clock is estimated from whole-second Date headers, so the estimate read here may
    // have moved by a second since the proposal was made.
    EXPECT_LE(expires - serverNow, 86'400 + 1) << "a day on the server's clock";
    EXPECT_GE(expires - serverNow, 86'400 - 60);

    // Robin cannot decide his own proposal: the buttons say so, and a decision reached anyway
    // is refused.
    EXPECT_EQ(textOf(QStringLiteral("approval-heading"), block(id)), QStringLiteral("organization.security-policy · pending"));
    EXPECT_FALSE(enabled(QStringLiteral("approval-approve"), block(id)));
    EXPECT_FALSE(enabled(QStringLiteral("approval-reject"), block(id)));
    // While a proposal is pending there is no execute button at all, rather than a disabled one.
    EXPECT_EQ(block(id)->findChild<QPushButton*>(QStringLiteral("approval-execute")), nullptr);
    // Called directly because the button is disabled. The returned task is not kept; the test
    // follows the action through the dialog it opens.
    ManagementApprovals::decideApproval(console(), console()->api().verifiedApproval(id), true);
    QDialog* own = waitForDialog(QStringLiteral("Approve exact sensitive action"));
    EXPECT_EQ(own->findChildren<QComboBox*>().size(), 0) << "a policy affects no member to confirm";
    type(own, QStringLiteral("reason"), QStringLiteral("my own"));
    // The dialog itself accepts the input, so the refusal has to be looked for in the console's
    // error and in the server's state, which stays pending.
    EXPECT_EQ(confirmWithCode(own), QString());
    EXPECT_NE(errorShown(), QString());
    EXPECT_EQ(server->inspect().proposalState(kOrganizationId, id), QStringLiteral("pending"));

    // Kim approves it from her console.
    const JsonObject kimConsole = kim->send(JsonObject{{"cmd", "console"}, {"section", "Policies"}});
    EXPECT_EQ(kimSees(kimConsole, id).value("heading"), JsonValue("organization.security-policy · pending"));
    EXPECT_EQ(kimSees(kimConsole, id).value("buttons"), JsonValue(JsonArray{"+Approve", "+Reject"}));
    const JsonObject decided = kimDecides(id, true);
    EXPECT_FALSE(decided.contains("dialogError")) << jsonEncode(decided).toStdString();
    EXPECT_TRUE(decided.value("error").isNull()) << jsonEncode(decided).toStdString();
    EXPECT_EQ(kimSees(decided, id).value("heading"), JsonValue("organization.security-policy · approved"));
    // The decision buttons are gone once the proposal is approved. The execute entry Kim gets
    // carries a minus where hers had a plus before, while Robin, the proposer, can press his
    // below.
    EXPECT_EQ(kimSees(decided, id).value("buttons"), JsonValue(JsonArray{"-Execute approved action"}));
    EXPECT_EQ(server->inspect().proposalState(kOrganizationId, id), QStringLiteral("approved"));

    // Robin executes it: the dialog shows the exact target and nothing to change.
    reload();
    EXPECT_EQ(textOf(QStringLiteral("approval-heading"), block(id)), QStringLiteral("organization.security-policy · approved"));
    press(QStringLiteral("approval-execute"), block(id));
    QDialog* execute = waitForDialog(QStringLiteral("Edit organization security policies"));
    // The approval covers one exact target, so the values appear as JSON in the description and
    // there is no field through which they could drift from what Kim approved.
    EXPECT_EQ(execute->findChild<QLineEdit*>(QStringLiteral("admin-field-accessReviewDays")), nullptr);
    EXPECT_TRUE(textOf(QStringLiteral("admin-form-description"), execute).contains(QStringLiteral("\"accessReviewDays\": 30")));
    EXPECT_EQ(confirmWithCode(execute), QString());
    EXPECT_EQ(errorShown(), QString());
    const JsonObject executed = signedData(kPolicyOperation);
    // Nobody typed this id: executing from the approval fills it in, which ties the change to
    // Kim's decision.
    EXPECT_EQ(executed.value("approvalId"), JsonValue(id));
    EXPECT_EQ(executed.value("accessReviewDays"), JsonValue(30));
    EXPECT_EQ(server->inspect().securityPolicy(kOrganizationId).value("accessReviewDays"), JsonValue(30));
    // An approval is good for one execution. Once consumed it stays listed, but without any
    // button.
    EXPECT_EQ(server->inspect().proposalState(kOrganizationId, id), QStringLiteral("consumed"));
    EXPECT_EQ(textOf("policy-value-accessReviewDays"), QStringLiteral("30 days"));
    EXPECT_EQ(textOf(QStringLiteral("approval-heading"), block(id)), QStringLiteral("organization.security-policy · consumed"));
    EXPECT_EQ(block(id)->findChildren<QPushButton*>().size(), 0);
    grab(QStringLiteral("approvals-card"));
}

TEST_F(PoliciesSectionTest, AnExpiredApprovalShowsExpiredAndCannotBeExecuted)
{
    ASSERT_NO_FATAL_FAILURE(requireTwoOwners());

    // Proposed while this device's clock stood almost a day behind, the proposal expires two
    // minutes from now on the server's clock; then the clock moves on three minutes.
    clock.offsetMs = -(86'400 - 120) * 1000LL;
    // The lifetime of 86,400 seconds is counted from a clock 86,280 seconds behind, which leaves
    // 120.
    const QString id =
        proposePolicy([this](QDialog* exact) { type(exact, QStringLiteral("minimumRecoveryCustodians"), QStringLiteral("2")); });
    ASSERT_FALSE(id.isEmpty());
    // Back to the true time before Kim acts. Her approval and Robin's first reload have to fit
    // into the two minutes that remain.
    clock.offsetMs = 0;
    (void)kim->send(JsonObject{{"cmd", "console"}, {"section", "Policies"}});
    const JsonObject decided = kimDecides(id, true);
    ASSERT_FALSE(decided.contains("dialogError")) << jsonEncode(decided).toStdString();
    ASSERT_EQ(server->inspect().proposalState(kOrganizationId, id), QStringLiteral("approved"));
    reload();
    EXPECT_EQ(textOf(QStringLiteral("approval-heading"), block(id)), QStringLiteral("organization.security-policy · approved"));
    // The control for the check after the clock moves: same approval, same page, still in time and
    // therefore executable.
    EXPECT_TRUE(enabled(QStringLiteral("approval-execute"), block(id)));

    // 180 seconds ahead of a proposal that had at most 120 left puts the expiry about a minute in
    // the past.
    clock.offsetMs = 180 * 1000LL;
    reload();
    EXPECT_EQ(textOf(QStringLiteral("approval-heading"), block(id)), QStringLiteral("organization.security-policy · expired"));
    EXPECT_FALSE(enabled(QStringLiteral("approval-execute"), block(id)));

    // Reached anyway, the execution is refused before anything is signed.
    const int before = posts(kPolicyPath);
    ManagementApprovals::executeApproval(console(), console()->api().verifiedApproval(id));
    QDialog* execute = waitForDialog(QStringLiteral("Edit organization security policies"));
    EXPECT_EQ(confirmWithCode(execute), QString());
    // The dialog still opens and accepts the code; the refusal comes after it and before any
    // request is sent.
    EXPECT_EQ(errorShown(), QStringLiteral("Bad state: SECURITY: Missing, reused or mismatched two-person approval"));
    EXPECT_EQ(posts(kPolicyPath), before);
    // The server's record still says "approved": "expired" is what the console derives from the
    // expiry time, not a state stored with the proposal.
    EXPECT_EQ(server->inspect().proposalState(kOrganizationId, id), QStringLiteral("approved"));
}

// Checks the expiry rule by itself on made-up approvals, without a proposal or a second owner.
TEST_F(PoliciesSectionTest, AnExpiryIsReadOnTheServersClockToTheSecond)
{
    openSection(QStringLiteral("Policies"));
    // Read once, while approvalExpired reads the clock again for each row. The row just ahead
    // therefore uses now + 5, so a second or two passing meanwhile does not turn it into an
    // expired one.
    const qint64 now = store->security().serverNow(server->origin()).toSecsSinceEpoch();
    struct Row {
        const char* name;
        JsonValue expiresAt;
        bool expired;
    };
    // The boundary counts as expired: an approval whose expiry equals the current second is
    // already over. A missing or unreadable expiry is treated as expired too, so it can never keep
    // an approval open. Seconds and ISO date text are both understood.
    const Row rows[] = {
        {"a second later", JsonValue(now + 5), false},
        {"this very second", JsonValue(now), true},
        {"a second ago", JsonValue(now - 1), true},
        {"none", JsonValue(), true},
        {"unreadable", JsonValue("soon"), true},
        {"a date text ahead", JsonValue(QDateTime::fromSecsSinceEpoch(now + 3600, Qt::UTC).toString(Qt::ISODate)), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JsonObject approval{{"id", "p"}, {"state", "pending"}};
        // For the "none" row the key is left out altogether.
        if (!row.expiresAt.isNull())
            approval.insert("expiresAt", row.expiresAt);
        EXPECT_EQ(ManagementApprovals::approvalExpired(*console(), approval), row.expired);
    }
    EXPECT_EQ(console()->time(JsonValue()), QStringLiteral("No server activity recorded"));

    // A proposal the journal does not hold is neither decided nor executed, and the console says so.
    for (const bool execute : {false, true}) {
        // Judged by this row alone Robin could execute it, being approved and his own, so the
        // refusal can only come from the id missing in the journal.
        const JsonObject missing{{"id", "not-journaled"}, {"state", "approved"}, {"proposerId", identityId()}};
        wait(execute ? ManagementApprovals::executeApproval(console(), missing)
                     : ManagementApprovals::decideApproval(console(), missing, true));
        // The lookup comes before any dialog, so the user is never asked for a code for an action
        // that cannot go ahead.
        EXPECT_EQ(dialog(), nullptr);
        EXPECT_EQ(console()->error,
                  QStringLiteral("Bad state: This approval is not in the verified organization journal. Refresh the organization."));
    }
}

}  // namespace
}  // namespace quorvane::test
