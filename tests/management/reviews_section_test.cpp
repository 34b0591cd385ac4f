// The "Reviews" section against the loopback test server: the due-date rule and the cadence
// sentence as tables, and a review started, attested and completed through the console's
// dialogs, with the refusals that stop a start before anything is signed and the server's refusal
// of a stale copy or a signer who is no longer an owner or administrator.

#include <QCheckBox>

#include "app/interface/management/reviews_section.h"
#include "tests/management/governance_console_fixture.h"

namespace quorvane::test {
namespace {

// The path a review start is posted to. The tests count posts to it, which shows that a start
// refused by the client sent no request at all.
const QString kStartPath = QStringLiteral("/v1/organizations/governance/review.start");

// Reads both texts as ISO and gives a date and time in the machine's local time zone. Expected
// values are built with the same helper as the inputs, so the tables do not depend on the zone the
// tests run in.
QDateTime localAt(const char* date, const char* time = "00:00:00")
{
    return QDateTime(QDate::fromString(QString::fromUtf8(date), Qt::ISODate),
                     QTime::fromString(QString::fromUtf8(time), Qt::ISODate));
}

TEST(ReviewDueDates, AreFutureLocalDatesWithin366Days)
{
    // The time of day matters: from 15:30 on 2026-03-10, midnight of 2027-03-11 is 366 calendar
    // dates ahead but less than 366 full days, while midnight of 2027-03-12 is more than 366.
    const QDateTime now = localAt("2026-03-10", "15:30:00");
    struct Row {
        const char* typed;
        const char* due;  // the local date whose midnight is due; none: refused
    };
    // Besides the range, the rows fix the accepted text: four-digit year, two-digit month and day,
    // hyphens, and nothing after the date. A reader that filled in missing zeros or ignored a time
    // at the end would accept rows that must be refused here.
    const Row rows[] = {
        {"2026-03-10", nullptr},        // today's midnight has passed
        {"2026-03-11", "2026-03-11"},   // tomorrow
        {"2027-03-11", "2027-03-11"},   // 366 days ahead
        {"2027-03-12", nullptr},        // 367 days ahead
        {"2026-02-30", nullptr},        // no such day
        {"2026-3-11", nullptr},         // one-digit month
        {"2026-03-1", nullptr},
        {"26-03-11", nullptr},
        {"2026/03/11", nullptr},
        {"2026-03-11T00:00", nullptr},
        {"", nullptr},
        {"2025-12-31", nullptr},        // the past
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        const std::optional<qint64> due = ManagementReviews::reviewDueAt(QString::fromUtf8(row.typed), now);
        if (!row.due) {
            EXPECT_EQ(due, std::nullopt);
            continue;
        }
        // An assertion and not an expectation, because the next line dereferences the optional; a
        // refused date that should be accepted ends the test here.
        ASSERT_TRUE(due.has_value());
        EXPECT_EQ(*due, localAt(row.due).toSecsSinceEpoch()) << "local midnight";
    }
    // The bound is 366 days to the second: at midnight itself, the date 366 days on is still due.
    EXPECT_TRUE(ManagementReviews::reviewDueAt(QStringLiteral("2027-03-11"), localAt("2026-03-10")).has_value());
}

class ReviewsSectionTest : public GovernanceConsoleTest {
public:
    // Finds the first review card on the page. The name prefix alone is not enough, since other
    // widgets such as "review-start" and "review-cadence" share it, so a candidate must also
    // contain the status label. Returns null when no card is drawn. The tests call it again after
    // a change to the review instead of keeping the old pointer.
    QWidget* reviewCard() const
    {
        for (QWidget* card : page()->findChildren<QWidget*>())
            if (card->objectName().startsWith(QStringLiteral("review-")) && card->findChild<QLabel*>(QStringLiteral("review-status")))
                return card;
        return nullptr;
    }
    // The console's copy of the sole review. With none or with several it returns an empty object,
    // so a comparison of its state or revision fails instead of reading an arbitrary review.
    JsonObject onlyReview() const
    {
        const QList<JsonObject> reviews = console()->governanceRows(QStringLiteral("reviews"));
        return reviews.size() == 1 ? reviews.first() : JsonObject();
    }
};

TEST_F(ReviewsSectionTest, TheCadenceCountsOnlyCompletedOrganizationWideReviews)
{
    openSection(QStringLiteral("Reviews"));
    // The base of the dates below: 90 days after 2026-01-01 (31 in January, 28 in February, 31 in
    // March) is 2026-04-01.
    const qint64 newYear = localAt("2026-01-01").toSecsSinceEpoch();
    // Carries no "identityId", which is what makes a review organization-wide here; the "r2" row
    // below has one and counts as focused.
    const JsonObject closedWide{{"id", "r1"}, {"state", "closed"}, {"createdAt", newYear}};
    struct Row {
        const char* name;
        JsonArray reviews;
        JsonValue interval;
        const char* now;
        const char* sentence;
    };
    // Each wrong rule would show as another date. Counting the focused review, created 40 days
    // into the year on 2026-02-10, would give 2026-05-11. Taking the text "30" as an interval
    // would give 2026-01-31, whereas the default of 90 applies. The newest review is listed first
    // in "the latest counts", so taking the last element would fail, and its ISO time shows that
    // "createdAt" may be text as well as seconds.
    const Row rows[] = {
        {"none yet", {}, JsonValue(), "2026-03-01",
         "Organization-wide review interval: 90 days. No completed organization-wide review is recorded."},
        {"an open one", {JsonObject{{"id", "r0"}, {"state", "open"}, {"createdAt", newYear}}}, JsonValue(30), "2026-03-01",
         "Organization-wide review interval: 30 days. No completed organization-wide review is recorded."},
        {"90 days on", {closedWide}, JsonValue(90), "2026-03-01",
         "Next organization-wide access review: 2026-04-01. Focused reviews do not reset this interval."},
        {"overdue", {closedWide}, JsonValue(90), "2026-04-02",
         "Next organization-wide access review: 2026-04-01 · overdue. Focused reviews do not reset this interval."},
        {"a later focused one", {closedWide, JsonObject{{"id", "r2"}, {"state", "closed"}, {"identityId", "x"},
                                                        {"createdAt", newYear + 40 * 86'400}}},
         JsonValue(90), "2026-03-01",
         "Next organization-wide access review: 2026-04-01. Focused reviews do not reset this interval."},
        {"the latest counts", {JsonObject{{"id", "r3"}, {"state", "closed"}, {"createdAt", "2026-02-01T12:00:00Z"}}, closedWide},
         JsonValue(10), "2026-02-05",
         "Next organization-wide access review: 2026-02-11. Focused reviews do not reset this interval."},
        {"an interval that is no integer", {closedWide}, JsonValue("30"), "2026-03-01",
         "Next organization-wide access review: 2026-04-01. Focused reviews do not reset this interval."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        console()->governance.insert(QStringLiteral("reviews"), row.reviews);
        JsonObject policy;
        // A null interval leaves the key out of the policy, so the "none yet" row exercises the
        // default of 90 days.
        if (!row.interval.isNull())
            policy.insert(QStringLiteral("accessReviewDays"), row.interval);
        console()->governance.insert(QStringLiteral("policy"), policy);
        // The cadence is computed directly from the console's governance data, so the rows need no
        // redraw between them.
        EXPECT_EQ(ManagementReviews::reviewCadence(*console(), localAt(row.now, "12:00:00")), QString::fromUtf8(row.sentence));
    }
}

TEST_F(ReviewsSectionTest, AReviewIsStartedAttestedAndCompleted)
{
    // The access the server captures when the review starts. It comes back as the card's single
    // entry and as the rights named in the attestation dialog.
    server->seed().reportItems(kOrganizationId, QStringLiteral("access"),
                               {JsonObject{{"identityId", peerId()}, {"resourceId", kRootGroup}, {"rights", JsonArray{"read", "write"}}}});
    openSection(QStringLiteral("Reviews"));
    EXPECT_TRUE(showsText(page(), QStringLiteral("No access reviews. Start a review to capture and attest current access.")));
    EXPECT_EQ(textOf(QStringLiteral("review-cadence")),
              QStringLiteral("Organization-wide review interval: 90 days. No completed organization-wide review is recorded."));

    // A due date of today and a review without reviewers are refused before anything is signed.
    const QDateTime now = store->clock().now();
    press(QStringLiteral("review-start"));
    QDialog* start = waitForDialog(QStringLiteral("Start periodic access review"));
    auto* title = start->findChild<QLineEdit*>(QStringLiteral("admin-field-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Access review ") + QString::number(now.date().year()));
    auto* due = start->findChild<QLineEdit*>(QStringLiteral("admin-field-dueAt"));
    // 1,209,600 seconds are 14 days (14 × 86,400).
    const QString presetDue = now.addSecs(1'209'600).toString(QStringLiteral("yyyy-MM-dd"));
    EXPECT_EQ(due->text(), presetDue);
    // Today's date fails because a due date means its local midnight, which is not in the future
    // at any time of that day.
    due->setText(now.toString(QStringLiteral("yyyy-MM-dd")));
    EXPECT_EQ(confirmWithCode(start), QString());
    EXPECT_EQ(errorShown(), QStringLiteral("Bad state: Enter a future due date within 366 days (YYYY-MM-DD)"));
    // The dialog is opened afresh, so the due date is the valid preset again and the missing
    // reviewer is the only reason left to refuse.
    press(QStringLiteral("review-start"));
    start = waitForDialog(QStringLiteral("Start periodic access review"));
    auto* me = start->findChild<QCheckBox*>(QStringLiteral("admin-option-reviewerIds-") + identityId());
    ASSERT_NE(me, nullptr);
    EXPECT_TRUE(me->isChecked()) << "the viewer reviews by default";
    me->setChecked(false);
    EXPECT_EQ(confirmWithCode(start), QString());
    EXPECT_EQ(errorShown(), QStringLiteral("Bad state: Select at least one assigned reviewer"));
    EXPECT_EQ(posts(kStartPath), 0);

    // Both scopes left at "all": neither is sent, and the card shows no scope.
    press(QStringLiteral("review-start"));
    start = waitForDialog(QStringLiteral("Start periodic access review"));
    EXPECT_EQ(confirmWithCode(start), QString());
    EXPECT_EQ(errorShown(), QString());
    const JsonObject started = signedData(QStringLiteral("organization.review.start"));
    QStringList keys;
    for (const auto& [key, value] : started)
        keys.append(key);
    // Compares the first four keys in the order they stand in the signed statement, not just their
    // presence.
    EXPECT_EQ(keys.mid(0, 4), (QStringList{"id", "title", "reviewerIds", "dueAt"}));
    EXPECT_EQ(started.value("reviewerIds"), JsonValue(JsonArray{identityId()}));
    // The due time is the midnight that begins the preset date, not the moment 14 days from now.
    EXPECT_EQ(started.value("dueAt"), JsonValue(localAt(presetDue.toUtf8().constData()).toSecsSinceEpoch()));
    QWidget* card = reviewCard();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("review-scope")), nullptr);
    EXPECT_EQ(textOf(QStringLiteral("review-reviewers"), card), QStringLiteral("Assigned reviewers: Robin · @robin"));
    EXPECT_EQ(textOf(QStringLiteral("review-entry-title"), card),
              QStringLiteral("Sam · @sam → ") + console()->resourceName(kRootGroup));
    // The separator stays at the end because the entry has no note yet.
    EXPECT_EQ(textOf(QStringLiteral("review-entry-decision"), card), QStringLiteral("Pending review · "));
    grab(QStringLiteral("reviews-section"));

    // Attested as to be revoked, with the snapshot in the dialog.
    press(QStringLiteral("review-attest"), card);
    QDialog* attest = waitForDialog(QStringLiteral("Attest access"));
    EXPECT_TRUE(textOf(QStringLiteral("admin-form-description"), attest).endsWith(QStringLiteral("\nSnapshot rights: read, write")));
    choose(attest, QStringLiteral("decision"), QStringLiteral("revoke"));
    type(attest, QStringLiteral("note"), QStringLiteral("Left the payroll project"));
    EXPECT_EQ(confirmWithCode(attest), QString());
    EXPECT_EQ(errorShown(), QString());
    const JsonObject attested = signedData(QStringLiteral("organization.review.attest"));
    // Comparing the encoded form, quotes included, shows that the decision is signed as a plain
    // JSON string.
    EXPECT_EQ(jsonEncode(attested.value("decision")), QStringLiteral("\"revoke\""));
    // A new review has revision 1. The accepted attestation raises it to 2, which the later steps
    // rely on.
    EXPECT_EQ(attested.value("baseRevision"), JsonValue(1));
    card = reviewCard();
    EXPECT_EQ(textOf(QStringLiteral("review-entry-decision"), card), QStringLiteral("revoke · Left the payroll project"));

    // "Add / update attestation" chooses the access first, then presets what was recorded.
    press(QStringLiteral("review-update"), card);
    QDialog* pick = waitForDialog(QStringLiteral("Choose access from this review"));
    EXPECT_EQ(confirm(pick), QString());
    attest = waitForDialog(QStringLiteral("Attest access"));
    EXPECT_EQ(attest->findChild<QPlainTextEdit*>(QStringLiteral("admin-field-note"))->toPlainText(),
              QStringLiteral("Left the payroll project"));
    // Cancelling leaves the recorded attestation alone, so the review is still at revision 2
    // below.
    attest->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    waitIdle();

    // A copy of the review older than the server's, and a signer the server no longer holds as
    // owner or administrator: each statement is refused, the refusal is shown, nothing changes.
    JsonObject stale = onlyReview();
    // Only the console's copy goes back to revision 1. The completion is signed against that base
    // while the server holds 2, hence the conflict.
    stale.insert(QStringLiteral("revision"), 1);
    console()->redraw([&] { console()->governance.insert(QStringLiteral("reviews"), JsonArray{stale}); });
    settle();
    press(QStringLiteral("review-complete"), reviewCard());
    EXPECT_EQ(confirmWithCode(waitForDialog(QStringLiteral("Complete access review"))), QString());
    EXPECT_EQ(errorShown(), QStringLiteral("Server request failed: review_conflict (409)"));
    // Drops the stale copy. Without it the next attempt would still carry revision 1, and the role
    // refusal would not be tested by itself.
    reload();
    EXPECT_EQ(onlyReview().value("state"), JsonValue("open"));
    EXPECT_EQ(onlyReview().value("revision"), JsonValue(2));
    // The role changes on the server alone. The console has not reloaded, so it still offers the
    // completion and the refusal has to come from the server.
    server->seed().member(kOrganizationId, identityId(), QStringLiteral("member"));
    press(QStringLiteral("review-complete"), reviewCard());
    EXPECT_EQ(confirmWithCode(waitForDialog(QStringLiteral("Complete access review"))), QString());
    EXPECT_EQ(errorShown(), QStringLiteral("Server request failed: forbidden (403)"));
    // The role is restored before the reload, so the console loads the viewer as owner again and
    // the last completion can succeed.
    server->seed().member(kOrganizationId, identityId(), QStringLiteral("owner"));
    reload();
    EXPECT_EQ(onlyReview().value("state"), JsonValue("open"));

    press(QStringLiteral("review-complete"), reviewCard());
    QDialog* complete = waitForDialog(QStringLiteral("Complete access review"));
    EXPECT_EQ(confirmWithCode(complete), QString());
    EXPECT_EQ(errorShown(), QString());
    // The base is still 2: neither refused completion advanced the revision.
    EXPECT_EQ(signedData(QStringLiteral("organization.review.close")).value("baseRevision"), JsonValue(2));
    EXPECT_EQ(onlyReview().value("state"), JsonValue("closed"));
    card = reviewCard();
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(textOf(QStringLiteral("review-status"), card).startsWith(QStringLiteral("closed · Due ")));
    EXPECT_EQ(card->findChildren<QPushButton*>().size(), 0) << "a closed review offers nothing";
    // The review was started without a scope, so once closed it counts as organization-wide and
    // the sentence changes from "none recorded" to a next date.
    EXPECT_TRUE(textOf(QStringLiteral("review-cadence")).startsWith(QStringLiteral("Next organization-wide access review: ")));
}

// Attesting is the assigned reviewers' work: another owner or administrator sees the review but
// may not attest it. A review without a reviewer list belongs to whoever started it, and its card
// is still drawn.
TEST_F(ReviewsSectionTest, OnlyTheReviewsAssignedReviewersMayAttest)
{
    server->seed().reportItems(kOrganizationId, QStringLiteral("access"),
                               {JsonObject{{"identityId", peerId()}, {"resourceId", kRootGroup}, {"rights", JsonArray{"read"}}}});
    openSection(QStringLiteral("Reviews"));
    press(QStringLiteral("review-start"));
    EXPECT_EQ(confirmWithCode(waitForDialog(QStringLiteral("Start periodic access review"))), QString());
    ASSERT_EQ(errorShown(), QString());
    // A review the server really created serves as the template; the cases change only who may
    // attest it.
    const JsonObject started = onlyReview();
    ASSERT_FALSE(started.isEmpty());

    struct Case {
        const char* name;
        std::function<void(JsonObject&)> edit;
        bool mayAttest;
    };
    // An empty list and an absent one differ: an empty list lets nobody attest, while without the
    // key the right falls to the identity in "createdBy".
    const Case cases[] = {
        {"the viewer among the reviewers", [&](JsonObject& review) { review.insert("reviewerIds", JsonArray{peerId(), identityId()}); }, true},
        {"another reviewer only", [&](JsonObject& review) { review.insert("reviewerIds", JsonArray{peerId()}); }, false},
        {"no reviewers listed", [&](JsonObject& review) { review.insert("reviewerIds", JsonArray()); }, false},
        {"no list, started by the viewer",
         [&](JsonObject& review) {
             review.remove("reviewerIds");
             review.insert("createdBy", identityId());
         },
         true},
        {"no list, started by another",
         [&](JsonObject& review) {
             review.remove("reviewerIds");
             review.insert("createdBy", peerId());
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits a fresh copy, so a removed "reviewerIds" or an added "createdBy" does
        // not carry over into the next.
        JsonObject review = started;
        c.edit(review);
        console()->redraw([&] { console()->governance.insert(QStringLiteral("reviews"), JsonArray{review}); });
        settle();
        QWidget* card = reviewCard();
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("review-reviewers")) != nullptr, review.contains("reviewerIds"))
            << "a review without a reviewer list names nobody";
        const QList<QPushButton*> attest = card->findChildren<QPushButton*>(QStringLiteral("review-attest"));
        // One captured access gives one attest button. It is there in each case and merely
        // disabled for a viewer who may not attest.
        ASSERT_EQ(attest.size(), 1);
        EXPECT_EQ(attest.first()->isEnabled(), c.mayAttest);
        if (auto* update = card->findChild<QPushButton*>(QStringLiteral("review-update"))) {
            EXPECT_EQ(update->isEnabled(), c.mayAttest);
        }
        if (!c.mayAttest) {
            // Qt ignores a click on a disabled button, so the dialog must stay closed.
            attest.first()->click();
            settle();
            EXPECT_EQ(dialog(), nullptr) << "no attestation dialog opens";
        }
    }
    // Looks at the server's side over all the cases: no attestation was ever signed.
    EXPECT_FALSE(server->inspect().lastSigned(QStringLiteral("organization.review.attest")).has_value());
}

}  // namespace
}  // namespace quorvane::test
