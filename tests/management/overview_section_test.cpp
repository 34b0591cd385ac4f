// The Overview section and the pending-containment cards against the loopback test server: the
// eight figures as one table over a report, the owner's upgrade review dialog, and a suspension
// the server refused, shown above every section until it is retried with a fresh code.

#include <QLabel>

#include <algorithm>

#include "app/interface/management/overview_section.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rules/local_exclusions.h"
#include "base/clock.h"
#include "tests/management/console_sections_fixture.h"

namespace quorvane::test {
namespace {

// Checks the Overview section and the pending-containment card by making chosen requests fail on
// the loopback server. The matcher built here picks the request, and the fault set on it answers
// 500 once, after which the same request goes through. suspend() posts a suspension past the user
// interface: refused, it leaves a pending exclusion to retry, and accepted, it moves the journal
// on under an open dialog. The tests then count posts on the server to show whether a step sent
// anything. Data changed behind the page needs a redraw or refresh before the widgets are read.
zrtest::FaultMatch request(const char* method, const char* path)
{
    zrtest::FaultMatch match;
    match.method = method;
    match.path = path;
    return match;
}

// The parameters are taken by value because a coroutine goes on after its caller's temporaries are
// gone, and the callers pass some, such as the freshly computed code. A refusal by the server
// comes out as an exception.
QCoro::Task<> suspend(OrganizationManagementApi api, QString peer, QString code, ManagementMutation options)
{
    const JsonObject data{{"identityId", peer}, {"suspended", true}, {"incidentId", "i-1"}, {"reason", "lost laptop"},
                          {"kind", "compromise"}};
    QCoro::Task<JsonObject> posted = api.mutate(QStringLiteral("organization.member-security"), data, code, options);
    co_await std::move(posted);
}

// Adds to the console fixture a way to look figures up by label and the two halves of the retry
// story: producing a refused suspension, and filling in its retry dialog up to the last click.
class OverviewSectionTest : public ConsoleSectionsTest {
public:
    // A hash loses the order of the table, so the first test checks the order of the labels
    // separately.
    QHash<QString, QString> figures(const QDateTime& now) const
    {
        QHash<QString, QString> shown;
        for (const auto& [label, figure] : overviewFigures(*console(), now))
            shown.insert(label, figure);
        return shown;
    }

    // A suspension of the peer that the server refused once, so it stays a pending exclusion; the
    // console is redrawn to show its card.
    QWidget* refusedSuspension()
    {
        // Refuses one post. A retry in the same test reaches the server's real handling.
        server->faults().on(request("POST", "/v1/organizations/member-security")).times(1).reply(500, JsonObject{{"error", "x"}});
        ManagementMutation options;
        options.path = QStringLiteral("/v1/organizations/member-security");
        // Steps the clock on before the code is computed, so the post does not reuse the code of
        // an earlier step.
        server->clock().advanceTotp(30);
        std::exception_ptr refused;
        // Catches the exception in refused, so the expected failure does not end the test; an
        // empty pointer would mean that the post had gone through.
        wait(catchingVoid(suspend(console()->api(), peerId(), server->totpCode(identityId()), options), &refused));
        EXPECT_TRUE(refused) << "the server refused the post";
        // The change is empty. The call just draws the page again, since the suspension did not
        // pass through it.
        console()->redraw([] {});
        settle();
        // Gives null if no card was drawn, so callers assert on it before use.
        return page()->findChild<QWidget*>(QStringLiteral("pending-exclusion"));
    }

    // The retry dialog of `card` with the peer chosen and confirmed and a fresh code, not yet sent.
    QDialog* reviewedRetry(QWidget* card)
    {
        button(QStringLiteral("pending-exclusion-retry"), card)->click();
        QDialog* asked = dialog(QStringLiteral("admin-form-dialog"));
        auto* person = asked->findChild<QComboBox*>(QStringLiteral("admin-field-identity"));
        EXPECT_NE(person, nullptr);
        // The expectation above records the failure but does not return, and a fatal assertion is
        // not allowed in a function that returns a value. This check keeps the null pointer from
        // being used.
        if (!person)
            return asked;
        person->setCurrentIndex(0);
        // Qt sends activated() when a user picks an entry, not when code sets the index, so the
        // test sends it itself. The confirmation box is looked up after settle(), once the dialog
        // has had time to react to the choice.
        Q_EMIT person->activated(0);
        settle();
        asked->findChild<QCheckBox*>(QStringLiteral("admin-identity-confirm-identity"))->setChecked(true);
        enterCode(asked);
        return asked;
    }
};

// Fills the console's two reports by hand with rows on both sides of each rule, then varies the
// custodian policy alone. The other figures are compared again in each round to show that the
// policy does not touch them.
TEST_F(OverviewSectionTest, TheFiguresCountWhatTheReportsHold)
{
    show(QStringLiteral("Overview"));
    // Fixed so that the due dates below are plain: 1 is long past and 2,100,000,000 is still to
    // come.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(2'000'000'000);
    QStringList labels;
    for (const auto& [label, figure] : overviewFigures(*console(), now))
        labels.append(label);
    EXPECT_EQ(labels, (QStringList{"Server-reported blocks (unconfirmed)", "Overdue access reviews", "Active members",
                                   "Suspended members", "Open incidents", "Keys requiring rotation",
                                   "Pending invitations", "Recovery gaps"}));

    // Two of the three count as open: the one marked so and the one without a status.
    console()->report.insert(QStringLiteral("incidents"),
                             JsonArray{JsonObject{{"status", "closed"}}, JsonObject{{"status", "open"}}, JsonObject{}});
    console()->report.insert(QStringLiteral("resources"),
                             JsonArray{JsonObject{{"id", "r1"}, {"rotationRequired", true}}, JsonObject{{"id", "r2"}}});
    console()->report.insert(QStringLiteral("overview"), JsonObject{{"pendingInvitations", 4}});
    // The rows have 0, 1 and 2 custodians. A minimum of 1 leaves one gap, a minimum of 2 leaves
    // two, and at 20 all three rows fall short.
    console()->report.insert(
        QStringLiteral("recoveryHealth"),
        JsonArray{JsonObject{}, JsonObject{{"recoveryCustodians", JsonArray{"a"}}},
                  JsonObject{{"recoveryCustodians", JsonArray{"a", "b"}}}});
    // The server's word alone raises the count of reported blocks to 1. The peer still counts as
    // active and not as suspended, because those two figures do not follow this flag.
    console()->report.insert(QStringLiteral("members"),
                             JsonArray{JsonObject{{"identityId", peerId()}, {"serverSuspended", true}}});
    // One review is overdue. The first is closed, the third has no due date and the fourth is due
    // later than now.
    console()->governance.insert(
        QStringLiteral("reviews"),
        JsonArray{JsonObject{{"state", "closed"}, {"dueAt", 1}}, JsonObject{{"state", "open"}, {"dueAt", 1}},
                  JsonObject{{"state", "open"}}, JsonObject{{"state", "open"}, {"dueAt", 2'100'000'000}}});

    struct Case {
        const char* name;
        JsonValue minimum;  // the policy's minimumRecoveryCustodians
        const char* gaps;
    };
    const Case cases[] = {{"no minimum counts a row without custodians", JsonValue(), "1"},
                          {"zero is raised to one", 0, "1"},
                          {"two: the row with exactly two is no gap", 2, "2"},
                          {"25 is held at 20", 25, "3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObject policy;
        // A null minimum leaves the key out, so the case tests a policy that does not mention
        // custodians.
        if (!c.minimum.isNull())
            policy.insert(QStringLiteral("minimumRecoveryCustodians"), c.minimum);
        console()->governance.insert(QStringLiteral("policy"), policy);
        const QHash<QString, QString> shown = figures(now);
        EXPECT_EQ(shown.value("Recovery gaps"), QString::fromUtf8(c.gaps));
        EXPECT_EQ(shown.value("Server-reported blocks (unconfirmed)"), QStringLiteral("1"));
        EXPECT_EQ(shown.value("Overdue access reviews"), QStringLiteral("1"));
        EXPECT_EQ(shown.value("Active members"), QStringLiteral("2"));
        EXPECT_EQ(shown.value("Suspended members"), QStringLiteral("0"));
        EXPECT_EQ(shown.value("Open incidents"), QStringLiteral("2")) << "a row without status is open";
        EXPECT_EQ(shown.value("Keys requiring rotation"), QStringLiteral("1"));
        EXPECT_EQ(shown.value("Pending invitations"), QStringLiteral("4"));
    }
    // The reports were changed in place, so the tiles have to be drawn again before they are
    // measured.
    console()->redraw([] {});
    settle();
    const QList<QWidget*> tiles = page()->findChildren<QWidget*>(QStringLiteral("overview-tile"));
    EXPECT_EQ(tiles.size(), 8);
    // Tiles whose caption fits on one line are all as tall as each other, none with a blank line.
    QList<int> oneLine;
    for (QWidget* tile : tiles) {
        auto* caption = tile->findChildren<QLabel*>().last();
        // A caption lower than two line spacings takes one line. Tiles with longer captions may be
        // taller and are left out of the comparison.
        if (caption->height() < 2 * caption->fontMetrics().lineSpacing())
            oneLine.append(tile->height());
    }
    // Has to come before the next line, which reads through the smallest and largest element and
    // needs a list that is not empty.
    ASSERT_GE(oneLine.size(), 6);
    EXPECT_EQ(*std::min_element(oneLine.begin(), oneLine.end()), *std::max_element(oneLine.begin(), oneLine.end()));
    EXPECT_TRUE(showsText(page(), QStringLiteral("Security operations")));

    // The shortcuts move to their sections.
    buttonWithText(page(), QStringLiteral("Inspect access"))->click();
    settle();
    EXPECT_EQ(console()->section, QStringLiteral("Access"));
}

// Tries three ways out of the review: a preview that fails, a cancelled form and a declined
// emergency question. After the last two the server is asked whether an upgrade was posted.
TEST_F(OverviewSectionTest, TheOwnersUpgradeReviewSignsNothingWhenItFailsIsCancelledOrDeclined)
{
    show(QStringLiteral("Overview"));
    EXPECT_EQ(button(QStringLiteral("overview-upgrade")), nullptr)
        << "a server that does not enforce the current rules cannot take the upgrade, so none is offered";

    // Enforced now, over a journal signed before: the owner is offered the review.
    server->journals().setFields(kOrganizationId, JsonObject{{"authorityProtocol3Enforced", true}});
    // setFields() changes the server alone; the console learns of it by reloading.
    wait(console()->refresh());
    settle();
    ASSERT_NE(button(QStringLiteral("overview-upgrade")), nullptr) << "an owner is offered the review";
    // A failed preview is the console's error, with nothing opened.
    server->faults().on(request("GET", "/v1/scopes/[^/]+/authorization")).times(1).reply(500, JsonObject{{"error", "x"}});
    button(QStringLiteral("overview-upgrade"))->click();
    // Waits for a dialog or an error, whichever comes first, so a review that opened by mistake
    // fails the checks below at once.
    waitUntil([&] { return !state().openDialogs().isEmpty() || console()->error; });
    settle();
    EXPECT_TRUE(consoleError().startsWith(QStringLiteral("Server request failed: "))) << consoleError().toStdString();
    EXPECT_TRUE(state().openDialogs().isEmpty());

    // The fault has been used up, so this second click gets its preview.
    button(QStringLiteral("overview-upgrade"))->click();
    QDialog* asked = dialog(QStringLiteral("admin-form-dialog"));
    EXPECT_TRUE(showsText(asked, QStringLiteral("Review authorization upgrade")));
    EXPECT_TRUE(description(asked).startsWith(QStringLiteral("This checkpoint preserves signed legacy decisions.")));
    EXPECT_TRUE(description(asked).endsWith(QStringLiteral("\n\nNo legacy grants need approval.")));
    EXPECT_EQ(asked->findChild<QComboBox*>(QStringLiteral("admin-field-recipient/") + peerId()), nullptr);
    EXPECT_NE(asked->findChild<QWidget*>(QStringLiteral("admin-field-emergencyRecovery")), nullptr)
        << "this organization has a single active owner";
    EXPECT_NE(asked->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code")), nullptr);
    asked->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    waitIdle();
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/authority-checkpoint"), 0);
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/authorization-upgrade"), 0);

    // The emergency exception asks once more; declined, nothing is signed and the console reloads.
    // Each preview reads the administration report as well; the reload reads the governance report.
    const std::string governance = "/v1/organizations/" + kOrganizationId.toStdString() + "/governance";
    // Counted just before the click, because earlier steps have loaded the governance report too.
    // The difference of one at the end is the reload after declining.
    const int reloads = server->inspect().count("GET", governance);
    button(QStringLiteral("overview-upgrade"))->click();
    asked = dialog(QStringLiteral("admin-form-dialog"));
    asked->findChild<QCheckBox*>(QStringLiteral("admin-field-emergencyRecovery"))->setChecked(true);
    enterCode(asked);
    confirm(asked);
    QDialog* emergency = dialog(QStringLiteral("ask-dialog"));
    ASSERT_NE(emergency, nullptr);
    EXPECT_TRUE(showsText(emergency, QStringLiteral("Emergency owner recovery")));
    emergency->findChild<QPushButton*>(QStringLiteral("ask-cancel"))->click();
    waitIdle();
    // The code was entered and the form confirmed, so the answer to the second question is all
    // that holds the upgrade back.
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/authorization-upgrade"), 0);
    EXPECT_EQ(consoleError(), QString());
    EXPECT_EQ(server->inspect().count("GET", governance), reloads + 1);
}

// Starts in Devices and not in Overview, since the card has to appear whichever section is open.
TEST_F(OverviewSectionTest, ARefusedSuspensionStaysPendingAboveEverySectionUntilRetried)
{
    show(QStringLiteral("Devices"));
    QWidget* card = refusedSuspension();
    ASSERT_NE(card, nullptr) << "shown above the Devices section too";
    // Taken from the local organization, so the proof on the card and in the dialog is compared
    // with the stored record and not with itself.
    const JsonObject pending = OrganizationSecurity::pendingExclusions(*organization).first().toObject();
    const QString proof = pending.value(QStringLiteral("proofHash")).toText();
    EXPECT_TRUE(showsText(card, QStringLiteral("Pending signed containment")));
    EXPECT_TRUE(showsText(card, QStringLiteral("organization.member-security")));
    EXPECT_TRUE(showsText(card, QStringLiteral("Sam · @sam")));
    EXPECT_TRUE(showsText(card, QStringLiteral("Identity ID: ") + peerId() + QStringLiteral("\nProof: ") + proof));
    EXPECT_EQ(card->findChild<QWidget*>(QStringLiteral("pending-exclusion-item")), nullptr) << "no item in a suspension";
    EXPECT_TRUE(button(QStringLiteral("pending-exclusion-retry"), card)->isEnabled());
    EXPECT_FALSE(button(QStringLiteral("pending-exclusion-withdraw"), card)->isEnabled())
        << "the journal has not moved past its signed position";

    button(QStringLiteral("pending-exclusion-retry"), card)->click();
    QDialog* asked = dialog(QStringLiteral("admin-form-dialog"));
    EXPECT_TRUE(showsText(asked, QStringLiteral("Retry signed containment request")));
    EXPECT_EQ(description(asked), QStringLiteral("organization.member-security\nIdentity ID: ") + peerId() +
                                      QStringLiteral("\nProof: ") + proof +
                                      QStringLiteral("\nThe same restriction will be signed against the current "
                                                     "authorization history."));
    auto* person = asked->findChild<QComboBox*>(QStringLiteral("admin-field-identity"));
    ASSERT_NE(person, nullptr);
    person->setCurrentIndex(0);
    Q_EMIT person->activated(0);
    settle();
    asked->findChild<QCheckBox*>(QStringLiteral("admin-identity-confirm-identity"))->setChecked(true);
    enterCode(asked);
    confirm(asked);
    waitIdle();
    EXPECT_EQ(consoleError(), QString());
    // The refused post and the retry make two.
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/member-security"), 2);
    EXPECT_EQ(server->inspect().memberSuspended(kOrganizationId, peerId()), std::optional<bool>(true));
}

// The identity is confirmed against the profile as it stood when the dialog was filled in.
// Confirming must compare it with the current profile before signing, or the restriction would
// rest on details the user did not see.
TEST_F(OverviewSectionTest, ARetryForAMemberWhoChangedSinceTheirIdentityWasConfirmedSignsNothing)
{
    show(QStringLiteral("Devices"));
    QWidget* card = refusedSuspension();
    ASSERT_NE(card, nullptr);
    QDialog* asked = reviewedRetry(card);
    // The member's profile changes on the server while the dialog is open.
    server->seed().memberProfile(kOrganizationId, peerId(), "New Name", "new", 2);
    confirm(asked);
    waitIdle();
    EXPECT_EQ(consoleError(), QStringLiteral("Bad state: The selected member changed. Review and confirm their identity again."));
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/member-security"), 1) << "only the refused post";
    // The refused retry leaves the pending exclusion where it was, so the card can be used again.
    EXPECT_EQ(OrganizationSecurity::pendingExclusions(*organization).size(), 1);
}

// The form belongs to the checkpoint it was opened with. Sending it must check that checkpoint
// against the current journal, and do so before the emergency question is asked.
TEST_F(OverviewSectionTest, AnEmergencyUpgradeWhoseCheckpointMovedAfterTheReviewSignsNothing)
{
    // Set before the section is opened, so the first load already offers the upgrade and no
    // refresh is needed.
    server->journals().setFields(kOrganizationId, JsonObject{{"authorityProtocol3Enforced", true}});
    show(QStringLiteral("Overview"));
    button(QStringLiteral("overview-upgrade"))->click();
    QDialog* asked = dialog(QStringLiteral("admin-form-dialog"));
    ASSERT_NE(asked, nullptr);
    // The journal moves on while the user reviews the first checkpoint.
    ManagementMutation options;
    options.path = QStringLiteral("/v1/organizations/member-security");
    server->clock().advanceTotp(30);
    std::exception_ptr failed;
    wait(catchingVoid(suspend(console()->api(), peerId(), server->totpCode(identityId()), options), &failed));
    // The suspension has to succeed here; if it were refused, the journal would not have moved and
    // the rest would test nothing.
    ASSERT_FALSE(failed);
    asked->findChild<QCheckBox*>(QStringLiteral("admin-field-emergencyRecovery"))->setChecked(true);
    enterCode(asked);
    confirm(asked);
    waitIdle();
    EXPECT_EQ(consoleError(), QStringLiteral("Bad state: Authorization changed. Review the updated checkpoint again."));
    EXPECT_TRUE(state().openDialogs().isEmpty()) << "no emergency question for a checkpoint not reviewed";
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/authorization-upgrade"), 0);
}

}  // namespace
}  // namespace quorvane::test
