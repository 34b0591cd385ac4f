// The management console in the real window against the loopback test server: opened from the
// organization card's "Administration", it shows its chips and "Loading organization
// administration…" until the first load ends; buttons are gated by the server's capabilities; a
// failed load leaves the red notice until a good refresh; a lock and unlock start a fresh console;
// the guard `run` holds the home screen's busy flag; a lock while the confirmation dialog is open
// is caught when the user confirms.

#include <QApplication>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/report_rows_model.h"
#include "app/interface/vault_home.h"
#include "tests/management/console_window_fixture.h"
#include "app/organization/management/organization_management_api.h"
#include "tests/organization/sharing_road_fixture.h"
#include "tests/pages/page_fixture.h"

namespace quorvane::test {
namespace {

// Sets only the method and path; the rest of the match keeps its defaults. The tests pass the
// result to the server's fault hooks to hold, alter or replace a reply.
zrtest::FaultMatch request(const QString& method, const QString& path)
{
    zrtest::FaultMatch match;
    match.method = method.toStdString();
    match.path = path.toStdString();
    return match;
}

// Holds an action open until the test lets it finish.
class Gate : public QObject {
    Q_OBJECT
Q_SIGNALS:
    // Emitted by the test to resume the coroutine that awaits it through qCoro. The class is
    // declared in a source file, so the .moc include at the end supplies the signal's body. It is
    // separate from zrtest::Gate, which holds a server reply.
    void opened();
};

// Starts each test on the organization page, where the card with the "Administration" button is
// drawn. The helpers look widgets up by object name on every call, so they read what the page
// holds now and not what it held before a redraw.
class ManagementConsoleTest : public ConsoleWindowTest<SharingRoadTest> {
public:
    void SetUp() override
    {
        ConsoleWindowTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only. Without this check
        // the lines below would use an organization that may never have been set up.
        if (HasFatalFailure())
            return;
        state().mutate([this] {
            state().server(organization->key());
            state().page = QStringLiteral("org");
        });
        // The card must be drawn before a test looks for it, so the state change is allowed to
        // reach the widgets here.
        settle();
    }

    QString administrationPath() const { return QStringLiteral("/v1/organizations/") + kOrganizationId + "/administration"; }

    // The organization card's "Administration", pressed.
    void openAdministration()
    {
        // A failed ASSERT leaves only this helper and not the test that called it; the macro also
        // requires the helper to return void.
        QWidget* card = home->findChild<QWidget*>(QStringLiteral("organization-card-") + kOrganizationId);
        ASSERT_NE(card, nullptr);
        auto* button = card->findChild<QPushButton*>(QStringLiteral("organization-administration"));
        ASSERT_NE(button, nullptr);
        button->click();
        settle();
    }

    void waitLoaded()
    {
        // console() is tested first because it is null while the console is not shown. Waiting for
        // both flags lets the same helper follow the first load and an action started with run,
        // which sets busy and then reloads. The settle afterwards lets the widgets catch up with
        // the state.
        waitUntil([&] { return console() && !console()->loading && !console()->busy; });
        settle();
    }

    // Returns the chip labels in child order and marks the checked one with an asterisk, so one
    // list comparison covers names, order and choice: "Overview*", "Members" and so on. The
    // console page must be shown, since its chip row is used without a null check.
    QStringList chips() const
    {
        QStringList names;
        for (QPushButton* chip : page()->findChild<QWidget*>(QStringLiteral("management-chips"))->findChildren<QPushButton*>())
            names.append(chip->text() + (chip->isChecked() ? QStringLiteral("*") : QString()));
        return names;
    }

    // Gives an empty string when there is no such notice, so comparing with QString() also tests
    // for absence.
    QString notice(const QString& key) const
    {
        auto* shown = page()->findChild<Notice*>(key);
        return shown ? shown->message() : QString();
    }

    // Several labels can carry the same object name, so all of them are searched, and the text
    // must match exactly.
    bool showsEmpty(const QString& text) const
    {
        for (QLabel* label : page()->findChildren<QLabel*>(QStringLiteral("management-empty")))
            if (label->text() == text)
                return true;
        return false;
    }
};

// Holds the report reply at the server to look at the page in its loading state, then releases it
// and checks the same widgets again once the load is over.
TEST_F(ManagementConsoleTest, OpensFromAdministrationWithItsChipsAndLoadsTheReports)
{
    // The hold is placed before the page opens; a reply that came back at once would end the
    // loading state before it could be checked.
    std::shared_ptr<zrtest::Gate> report =
        server->faults().on(request("GET", administrationPath())).hold();
    openAdministration();
    EXPECT_EQ(state().page, QStringLiteral("administration"));
    ASSERT_NE(page(), nullptr);
    // The chips are complete while the report is still held, so they do not depend on the server's
    // answer.
    EXPECT_EQ(chips(), (QStringList{"Overview*", "Members", "Access", "Devices", "Incidents", "Recovery", "Teams",
                                    "Templates", "Reviews", "Policies", "Audit"}));
    EXPECT_TRUE(showsText(page(), QStringLiteral("Organization administration")));
    EXPECT_TRUE(showsText(page(), kOrganizationId)) << "the organization's id stands for a name it lacks";
    EXPECT_TRUE(showsEmpty(QStringLiteral("Loading organization administration…")));
    EXPECT_NE(page()->findChild<QWidget*>(QStringLiteral("management-progress")), nullptr);
    EXPECT_FALSE(page()->findChild<QPushButton*>(QStringLiteral("management-refresh"))->isEnabled());

    // Waits until the request has reached the server, so that the release acts on a reply that is
    // really being held.
    waitUntil([&] { return report->arrived(); });
    report->release();
    waitLoaded();
    EXPECT_EQ(console()->error, std::nullopt);
    EXPECT_EQ(page()->findChild<QWidget*>(QStringLiteral("management-progress")), nullptr);
    EXPECT_TRUE(page()->findChild<QPushButton*>(QStringLiteral("management-refresh"))->isEnabled());
    EXPECT_FALSE(showsEmpty(QStringLiteral("Loading organization administration…")));
    // The two lists come from the administration report and the policy from the separate
    // governance data, so these checks show that the load filled both.
    EXPECT_TRUE(console()->report.value(QStringLiteral("audit")).isList());
    EXPECT_TRUE(console()->report.value(QStringLiteral("incidents")).isList());
    EXPECT_TRUE(console()->governance.value(QStringLiteral("policy")).isObject());
    const auto* fetched = page()->findChild<QLabel*>(QStringLiteral("management-fetched"));
    ASSERT_NE(fetched, nullptr);
    // Only the start and the end of the text are compared, because the time between them differs
    // from run to run.
    EXPECT_TRUE(fetched->text().startsWith(QStringLiteral("Reports fetched ")));
    EXPECT_TRUE(fetched->text().endsWith(QStringLiteral(". Activity and access summaries are server-reported; names "
                                                        "and organization authority are verified separately on this "
                                                        "client.")));

    // Every chip moves, even to the section shown; the move clears the error.
    console()->redraw([&] { console()->error = QStringLiteral("Bad state: stale"); });
    settle();
    // Shows that the error is on screen first; its absence after the click can then be put down to
    // the move.
    EXPECT_EQ(notice(QStringLiteral("management-error")), QStringLiteral("Bad state: stale"));
    page()->findChild<QPushButton*>(QStringLiteral("management-section-audit"))->click();
    settle();
    EXPECT_EQ(console()->section, QStringLiteral("Audit"));
    EXPECT_EQ(chips().last(), QStringLiteral("Audit*"));
    EXPECT_EQ(page()->findChild<Notice*>(QStringLiteral("management-error")), nullptr);
}

TEST_F(ManagementConsoleTest, TheCardsMembersAndRolesOpensTheMembersPageWithAFreshMemberList)
{
    QWidget* card = home->findChild<QWidget*>(QStringLiteral("organization-card-") + kOrganizationId);
    ASSERT_NE(card, nullptr);
    auto* open = card->findChild<QPushButton*>(QStringLiteral("organization-members"));
    ASSERT_TRUE(open && open->isEnabled());
    // Earlier steps may already have read the member list, so the count is taken before the click
    // and only its growth is tested.
    const int reads = server->inspect().count("GET", ".*/authorization.*");
    open->click();
    waitUntil([&] { return !state().busy; });
    settle();
    EXPECT_EQ(state().page, QStringLiteral("members"));
    EXPECT_NE(home->findChild<QWidget*>(QStringLiteral("organization-members-page")), nullptr);
    EXPECT_GT(server->inspect().count("GET", ".*/authorization.*"), reads) << "the member list is read again on opening";
}

TEST_F(ManagementConsoleTest, ActionsAreGatedByTheServersCapabilitiesAndSectionsNeverHidden)
{
    // This server's report names no capabilities: every gated action is disabled, none hidden.
    server->faults().on(request("GET", administrationPath())).always().mutate([](JsonObject& answer) {
        // The key is removed and not set to false, so this covers a report that says nothing about
        // capabilities. The change applies to every reply, so a reload would get the same answer.
        answer.remove(QStringLiteral("capabilities"));
    });
    openAdministration();
    waitLoaded();
    EXPECT_EQ(notice(QStringLiteral("management-capability-notice")),
              QStringLiteral("This server provides reports but has not enabled all administration actions. Unavailable "
                             "actions are disabled until its administration upgrade is completed."));
    // The same number of chips as in the full list of the first test: missing capabilities disable
    // buttons but take no section away.
    EXPECT_EQ(chips().size(), 11);

    struct Row {
        const char* label;
        const char* capability;  // the one it needs; none for an ungated label
    };
    // The near pairs pin down how labels are matched. "Suspend 3 selected" is gated, while a bare
    // "Suspend" and a lowercase "suspend member" are not; "Blockade" is gated just like "Block
    // device". This fits a case-sensitive match on the start of the label.
    const Row rows[] = {
        {"Suspend 3 selected", "securityActions"}, {"Suspend", nullptr},           {"Block device", "securityActions"},
        {"Blockade", "securityActions"},           {"Run / retry rotation", "recoveryCustody"},
        {"Accept custody", "recoveryCustody"},     {"Approve", "governanceActions"}, {"Execute approved change", "governanceActions"},
        {"Inspect access", nullptr},               {"Retry request", nullptr},       {"suspend member", nullptr},
    };
    // Writes the capabilities straight into the report and builds a new button, because the
    // enabled state is read when the button is made. The button is in no layout, so it is deleted
    // here once its state has been read.
    const auto enabledWith = [&](const JsonObject& capabilities, const char* label) {
        console()->report.insert(QStringLiteral("capabilities"), capabilities);
        QPushButton* button = ManagementBlocks::action(*console(), QString::fromUtf8(label), [] {});
        const bool enabled = button->isEnabled();
        delete button;
        return enabled;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // With no capabilities at all, just the ungated labels stay enabled: "Inspect access" is
        // expected on, "Approve" off.
        EXPECT_EQ(enabledWith({}, row.label), row.capability == nullptr);
        JsonObject all{{"securityActions", true}, {"recoveryCustody", true}, {"governanceActions", true}};
        EXPECT_TRUE(enabledWith(all, row.label));
        if (row.capability) {
            // Turns off only the capability this label needs and leaves the other two on. For
            // "Approve", governanceActions is false while securityActions and recoveryCustody stay
            // true, so another capability cannot stand in for the right one.
            all.insert(QString::fromUtf8(row.capability), false);
            EXPECT_FALSE(enabledWith(all, row.label)) << "only true offers it";
        }
    }
    // The console's own state disables every action.
    console()->report.insert(QStringLiteral("capabilities"), JsonObject{{"securityActions", true}});
    // Sets the flag by hand without starting an action, so it must also be cleared by hand before
    // the next check. "Inspect access" needs no capability, which leaves busy as the only reason
    // for it to be disabled.
    console()->busy = true;
    QPushButton* busy = ManagementBlocks::action(*console(), QStringLiteral("Inspect access"), [] {});
    EXPECT_FALSE(busy->isEnabled());
    delete busy;
    console()->busy = false;
    // Busy is false again and the label is ungated, so the caller's own enabled option is what
    // disables this button.
    QPushButton* off = ManagementBlocks::action(*console(), QStringLiteral("Inspect access"), [] {}, {.enabled = false});
    EXPECT_FALSE(off->isEnabled());
    delete off;
}

TEST_F(ManagementConsoleTest, AFailedFirstLoadKeepsItsNoticeUntilAGoodRefresh)
{
    // The fault answers one request only; the refresh further down gets the server's real reply.
    server->faults().on(request("GET", administrationPath())).times(1).reply(
        503, JsonObject{{"error", "maintenance"}, {"message", "Down for maintenance"}});
    openAdministration();
    waitLoaded();
    // The notice is built from the error code and the HTTP status, "maintenance (503)"; the
    // reply's own message text does not appear in it.
    EXPECT_EQ(notice(QStringLiteral("management-error")), QStringLiteral("Server request failed: maintenance (503)"));
    EXPECT_TRUE(showsEmpty(
        QStringLiteral("An unlocked owner or administrator session is required. Refresh after restoring access.")));
    // A failed first load leaves the report empty, and the page then shows the placeholder text
    // checked above in place of a section.
    EXPECT_TRUE(console()->report.isEmpty());

    page()->findChild<QPushButton*>(QStringLiteral("management-refresh"))->click();
    waitUntil([&] { return !console()->loading; });
    EXPECT_EQ(page()->findChild<Notice*>(QStringLiteral("management-error")), nullptr);
    EXPECT_FALSE(showsEmpty(
        QStringLiteral("An unlocked owner or administrator session is required. Refresh after restoring access.")));
    EXPECT_FALSE(console()->report.isEmpty());
}

TEST_F(ManagementConsoleTest, ALockAndUnlockStartsAFreshConsole)
{
    openAdministration();
    waitLoaded();
    OrganizationManagementPageState* first = console();
    // Moves the section, the search text and the selection away from their starting values, so
    // that a console that was kept would be told apart from a new one.
    first->move(QStringLiteral("Audit"));
    first->redraw([&] {
        first->memberSearch = QStringLiteral("sam");
        first->selection = {peerId()};
    });
    settle();
    // A QPointer becomes null when its object is destroyed, so the test can ask later whether the
    // old state is gone without touching freed memory.
    const QPointer<OrganizationManagementPageState> old(first);

    connections().lock(*organization);
    settle();
    EXPECT_EQ(page(), nullptr) << "a locked organization shows its access page";
    EXPECT_NE(home->findChild<QWidget*>(QStringLiteral("organization-access-page")), nullptr);
    // Locking leaves a revocation pending; the unlock below waits for it to end so that the two do
    // not overlap.
    waitUntil([&] { return !organization->revokePending; });

    unlock(orgDeviceId());
    state().rebuild();
    settle();
    EXPECT_TRUE(old.isNull()) << "the old console's state is gone";
    ASSERT_NE(console(), nullptr);
    EXPECT_EQ(console()->section, QStringLiteral("Overview"));
    EXPECT_EQ(console()->memberSearch, QString());
    EXPECT_TRUE(console()->selection.isEmpty());
    // Checked before waitLoaded, while the new console's own first load is still running. Data
    // carried over from the old console would not show the loading text.
    EXPECT_TRUE(console()->loading);
    EXPECT_TRUE(showsEmpty(QStringLiteral("Loading organization administration…")));
    waitLoaded();
    EXPECT_FALSE(console()->report.isEmpty());

    // Leaving the page and coming back starts afresh as well.
    console()->move(QStringLiteral("Teams"));
    // Navigating away removes the console state together with its page, which is why console() is
    // null in between and the section is "Overview" again on return, not "Teams".
    state().navigate(QStringLiteral("settings"));
    settle();
    EXPECT_EQ(console(), nullptr);
    state().navigate(QStringLiteral("administration"));
    settle();
    ASSERT_NE(console(), nullptr);
    EXPECT_EQ(console()->section, QStringLiteral("Overview"));
    waitLoaded();
}

TEST_F(ManagementConsoleTest, RunHoldsTheHomeScreensBusyFlagAndReportsItsFailure)
{
    openAdministration();
    waitLoaded();
    // Taken after the first load, so the counts further down measure only the reloads caused by
    // run.
    const int reports = server->inspect().count("GET", administrationPath().toStdString());

    // While an action runs, neither the console nor the home screen starts another.
    Gate gate;
    // Counts both actions that must be turned away: the one through the console's run and the one
    // through the home screen's perform.
    int second = 0;
    // The action suspends on the signal and so keeps both busy flags set until the test emits it.
    // The gate is captured by reference and has to outlive the action, which ends before the test
    // does.
    console()->run([&gate]() -> QCoro::Task<> { co_await qCoro(&gate, &Gate::opened); });
    settle();
    // Read while the action is still waiting and checked after the gate has opened, when both
    // flags have dropped again.
    const bool during = state().busy && console()->busy;
    // An action started during another is dropped, not queued: the counter is still 0 after the
    // first action has finished and the console has reloaded.
    console()->run([&second]() -> QCoro::Task<> {
        ++second;
        co_return;
    });
    state().perform([&second]() -> QCoro::Task<> {
        ++second;
        co_return;
    });
    // Resumes the first action; waitLoaded then covers both its end and the reload that follows a
    // success.
    Q_EMIT gate.opened();
    waitLoaded();
    EXPECT_TRUE(during);
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(state().busy);
    EXPECT_EQ(server->inspect().count("GET", administrationPath().toStdString()), reports + 1) << "reloaded after success";

    // A failure becomes the red notice and nothing is reloaded.
    console()->run([]() -> QCoro::Task<> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the call directly and would not be carried by the
        // returned task.
        throw StateError(QStringLiteral("Choose Member"));
        co_return;
    });
    waitLoaded();
    // A StateError is shown with "Bad state: " before its text.
    EXPECT_EQ(notice(QStringLiteral("management-error")), QStringLiteral("Bad state: Choose Member"));
    EXPECT_EQ(server->inspect().count("GET", administrationPath().toStdString()), reports + 1);
    EXPECT_FALSE(state().busy);
}

TEST_F(ManagementConsoleTest, ALockWhileTheDialogIsOpenIsCaughtWhenTheUserConfirms)
{
    openAdministration();
    waitLoaded();
    // The outer optional is empty until the form has ended; the inner one is empty when it ended
    // without an answer. This keeps "still open" and "cancelled" apart.
    std::optional<std::optional<JsonObject>> answered;
    // A static function and not a capturing lambda: parameters are copied into the coroutine's
    // frame and stay valid across the wait, while captures live in the lambda object. The two
    // pointers must still outlive the form, so the test cancels it before `answered` goes out of
    // scope.
    struct Open {
        static QCoro::Task<> form(OrganizationManagementPageState* console, std::optional<std::optional<JsonObject>>* into,
                                  QString peer)
        {
            // Each option pairs the value the form returns with the text the user sees.
            AdminOptions people;
            people.append({peer, console->memberName(peer)});
            QList<AdminField> fields{AdminField::identity(QStringLiteral("identityId"), QStringLiteral("Member"), people)};
            // Built before the wait: GCC 12 may destroy a temporary of a co_await expression twice.
            QCoro::Task<std::optional<JsonObject>> shown = console->form(QStringLiteral("Suspend member"), fields);
            *into = co_await std::move(shown);
        }
    };
    // A QCoro task starts running when it is called, so this opens the dialog and goes on without
    // being awaited. The test follows it through `answered`.
    Open::form(console(), &answered, peerId());
    settle();
    // value(0) gives null for an empty list, so a dialog that did not open fails the assertion
    // below and not the list access.
    QDialog* dialog = state().openDialogs().value(0);
    ASSERT_NE(dialog, nullptr);
    // The caller asked for a Member field only; the form adds the authenticator code by itself.
    EXPECT_TRUE(showsText(dialog, QStringLiteral("Fresh authenticator code")));

    // The lock comes after the form has opened, so a check made only at opening would miss it. The
    // dialog stays up, and the confirm button has to find out that the organization is locked.
    connections().lock(*organization);
    dialog->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
    settle();
    auto* refusal = dialog->findChild<Notice*>(QStringLiteral("admin-form-error"));
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->message(), QStringLiteral("Bad state: Organization locked during operation"));
    // The refusal is shown inside the dialog and does not end it, so the coroutine is still
    // waiting for an answer.
    EXPECT_FALSE(answered.has_value());
    // Cancelling completes the form with an empty answer: the outer optional is set and the inner
    // one is not.
    dialog->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    waitUntil([&] { return answered.has_value(); });
    EXPECT_FALSE(answered->has_value());
}

// Writes rows into the loaded report by hand to see which facts the views take from the server and
// which from the verified list, then checks the name, time, selection and drop-down helpers on the
// same console.
TEST_F(ManagementConsoleTest, TheViewsOverTheReportsTrustTheVerifiedMemberList)
{
    openAdministration();
    waitLoaded();
    OrganizationManagementPageState& views = *console();
    const QString stranger = QStringLiteral("stranger-identity");
    views.report.insert(QStringLiteral("members"),
                        JsonArray{JsonObject{{"identityId", peerId()},
                                             {"displayName", "Named by the server"},
                                             {"serverSuspended", true},
                                             {"lastServerActivity", 5}},
                                  JsonObject{{"identityId", stranger}, {"role", "owner"}}});
    // Both teams list the same member but t2 is marked deleted, so the member's teamIds are
    // expected to be just "t1".
    views.governance.insert(QStringLiteral("teams"),
                            JsonArray{JsonObject{{"id", "t1"}, {"memberIds", JsonArray{peerId()}}},
                                      JsonObject{{"id", "t2"}, {"memberIds", JsonArray{peerId()}}, {"deleted", true}}});
    QStringList shown;
    std::optional<JsonObject> peer;
    for (const JsonObject& member : views.members()) {
        shown.append(member.value(QStringLiteral("identityId")).textOr());
        if (shown.last() == peerId())
            peer = member;
    }
    EXPECT_FALSE(shown.contains(stranger)) << "a member only the server lists is not shown";
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->value(QStringLiteral("displayName")), JsonValue("Sam")) << "the verified entry wins";
    // Fields that come from the server's row are added to the verified entry, so the activity
    // value 5 arrives although the server's name for the member was passed over.
    EXPECT_EQ(peer->value(QStringLiteral("lastServerActivity")), JsonValue(5));
    EXPECT_EQ(peer->value(QStringLiteral("serverSuspended")), JsonValue(true));
    // The server's claim is kept under its own key: serverSuspended is true while the verified
    // suspended stays false.
    EXPECT_EQ(peer->value(QStringLiteral("suspended")), JsonValue(false));
    EXPECT_EQ(peer->value(QStringLiteral("teamIds")), JsonValue(JsonArray{"t1"}));

    EXPECT_TRUE(views.owner());
    EXPECT_TRUE(views.administrator());
    EXPECT_TRUE(views.canManageMember(peerId()));
    EXPECT_FALSE(views.canManageMember(stranger)) << "no console row, no action";
    // A known member is shown with name and handle; an identity missing from the verified list is
    // shown as its bare id.
    EXPECT_EQ(views.memberName(JsonValue(peerId())), QStringLiteral("Sam · @sam"));
    EXPECT_EQ(views.memberName(JsonValue(stranger)), stranger);

    // Zero is a real time and not "none". Both sides are formatted in local time, so the result
    // does not depend on the machine's time zone.
    EXPECT_EQ(views.time(JsonValue(0)), QDateTime::fromSecsSinceEpoch(0).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    // A negative value, a number too large, text and an absent value all get the same wording. In
    // seconds, 253402300800 is the start of the year 10000 in UTC, one past the last four-digit
    // year.
    for (const JsonValue& unreadable : {JsonValue(-1), JsonValue(qint64(253402300800)), JsonValue("yesterday"), JsonValue()})
        EXPECT_EQ(views.time(unreadable), QStringLiteral("No server activity recorded"));

    // No record with this id is in the store yet, so the name falls back to a general label with
    // the id; the same call returns "Payroll" once the record is added below.
    EXPECT_EQ(views.resourceName(QStringLiteral("r9")), QStringLiteral("Encrypted item · r9"));
    VaultRecord record(QStringLiteral("r9"), QStringLiteral("Payroll"));
    // The record's server key ties it to this organization. The r8 record below is left without
    // one, and its name is not used.
    record.server = organization->key();
    store->records.append(record);
    VaultRecord elsewhere(QStringLiteral("r8"), QStringLiteral("Personal"));
    store->records.append(elsewhere);
    EXPECT_EQ(views.resourceName(QStringLiteral("r9")), QStringLiteral("Payroll"));
    EXPECT_EQ(views.resourceName(QStringLiteral("r8")), QStringLiteral("Encrypted item · r8")) << "another workspace's";

    // A reload keeps only selected members that are still active, in their order.
    views.selection = {stranger, peerId(), identityId()};
    wait(views.refresh());
    QStringList active;
    for (const JsonObject& member : views.members())
        if (managementMemberStatus(member) == QLatin1String("active"))
            active.append(member.value(QStringLiteral("identityId")).textOr());
    QStringList kept;
    // Builds the expected list in the order of the selection set above, without the stranger, and
    // takes only members the reloaded list calls active.
    for (const QString& id : {peerId(), identityId()})
        if (active.contains(id))
            kept.append(id);
    // Without this, two empty lists would compare equal and the check below would prove nothing.
    EXPECT_FALSE(kept.isEmpty());
    EXPECT_EQ(views.selection, kept);

    // A drop-down whose value is none of its options shows the first and reports nothing.
    int changes = 0;
    // "auditor" is neither "" nor "owner", so the first entry is shown. The callback count stays 0
    // because building the drop-down must not look like a choice by the user.
    QWidget* chosen = ManagementBlocks::select(views, QStringLiteral("Role"), QStringLiteral("auditor"),
                                               {{"", "All roles"}, {"owner", "Owner"}},
                                               [&changes](const QString&) { ++changes; });
    EXPECT_EQ(chosen->findChild<QComboBox*>()->currentText(), QStringLiteral("All roles"));
    EXPECT_EQ(changes, 0);
    delete chosen;
}

TEST_F(ManagementConsoleTest, AReportOfAHundredThousandItemsAddsNoWidgetPerItem)
{
    ManagementSections& sections = managementSections();
    // managementSections returns a reference to one shared table. The copy is put back at the end,
    // so tests that run later in the same process get the real section builders.
    const ManagementSections saved = sections;
    // An audit list as a section shows one: the report's own rows through the model.
    sections.pages.insert(QStringLiteral("Audit"), [](OrganizationManagementPageState& state) -> QWidget* {
        // The model takes the report's list value and one column, made of a heading and a function
        // that reads the cell text from a row.
        auto* model = new ReportRowsModel(state.report.value(QStringLiteral("audit")),
                                          {{QStringLiteral("Event"), [](const JsonObject& row) {
                                                return row.value(QStringLiteral("id")).textOr();
                                            }}});
        QTableView* view = reportRowsView(model);
        // The view needs the model when it is made, so the parent is set afterwards. From then on
        // the model is deleted together with the view.
        model->setParent(view);
        view->setObjectName(QStringLiteral("audit-list"));
        return view;
    });
    openAdministration();
    waitLoaded();
    console()->move(QStringLiteral("Audit"));
    settle();
    // Counted in the same section with the server's own short list, so the comparison below
    // differs only in the number of rows.
    const qsizetype small = page()->findChildren<QWidget*>().size();

    JsonArray audit;
    audit.reserve(100'000);
    for (int index = 0; index < 100'000; ++index)
        audit.append(JsonObject{{"id", QStringLiteral("event-%1").arg(index)}, {"action", "membership.change"}});
    console()->redraw([&] { console()->report.insert(QStringLiteral("audit"), audit); });
    settle();
    auto* list = page()->findChild<QTableView*>(QStringLiteral("audit-list"));
    ASSERT_NE(list, nullptr);
    // The model reports every row while the widget count below stays the same: rows are drawn by
    // the view and are not widgets of their own.
    EXPECT_EQ(list->model()->rowCount(), 100'000);
    EXPECT_EQ(page()->findChildren<QWidget*>().size(), small) << "the frame is the same size for any report";
    EXPECT_TRUE(console()->report.find(QStringLiteral("audit"))->sharesStorage()) << "the list shows the report's rows";
    sections = saved;
}

TEST_F(ManagementConsoleTest, AnAuthorityToMigrateShowsTheMigrationPageInstead)
{
    openAdministration();
    waitLoaded();
    console()->move(QStringLiteral("Teams"));
    // Works on a copy of the current document, or on an empty object if there is none, and
    // installs it as a new shared object. Other holders of the old document see no change.
    JsonObject document = organization->authorization() ? *organization->authorization() : JsonObject();
    document.insert(QStringLiteral("migrationRequired"), true);
    organization->setAuthorization(std::make_shared<JsonObject>(document));
    // The rebuild makes the home screen choose its page again from the changed authorization.
    state().rebuild();
    settle();
    EXPECT_EQ(page(), nullptr);
    EXPECT_NE(home->findChild<QWidget*>(QStringLiteral("authority-migration-page")), nullptr);
    EXPECT_EQ(console(), nullptr) << "no console state outlives what the page shows";
}

TEST_F(ManagementConsoleTest, ATextFieldKeepsItsFocusWhileTheConsoleRedrawsAsYouType)
{
    ManagementSections& sections = managementSections();
    const ManagementSections saved = sections;
    sections.pages.insert(QStringLiteral("Members"), [](OrganizationManagementPageState& state) -> QWidget* {
        // The callback belongs to the field and may be called after the console state is gone; the
        // QPointer is then null and the call does nothing.
        QPointer<OrganizationManagementPageState> target(&state);
        return ManagementBlocks::input(
            state, QStringLiteral("Search"),
            [target](const QString& text) {
                if (target)
                    target->redraw([&] { target->memberSearch = text; });
            },
            state.memberSearch);
    });
    openAdministration();
    waitLoaded();
    console()->move(QStringLiteral("Members"));
    settle();
    auto* field = page()->findChild<QLineEdit*>(QStringLiteral("management-input-Search"));
    ASSERT_NE(field, nullptr);
    // Becomes null if a redraw deletes the field, which is how the test tells a kept field from a
    // new one with the same name.
    const QPointer<QLineEdit> typedInto(field);
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("sa"));
    // Lets the redraw caused by "sa" happen before the next key, so that "m" is typed after a
    // redraw and not in the same burst.
    settle();
    // Typed into the field found at the start, without looking it up again. The result "sam" also
    // shows that the cursor stayed at the end; a cursor put back to the start would give "msa".
    QTest::keyClicks(typedInto, QStringLiteral("m"));
    settle();
    EXPECT_EQ(console()->memberSearch, QStringLiteral("sam"));
    ASSERT_FALSE(typedInto.isNull()) << "the same field across the redraws";
    EXPECT_EQ(page()->findChild<QLineEdit*>(QStringLiteral("management-input-Search")), typedInto.data());
    EXPECT_TRUE(typedInto->hasFocus());
    sections = saved;
}

// Choosing a chip redraws the whole console; the chosen chip keeps the keyboard focus, so the next
// Tab reaches the chip after it and never the window's lock button.
TEST_F(ManagementConsoleTest, AChosenChipKeepsTheFocusAndTabMovesOnAlongTheChips)
{
    openAdministration();
    waitLoaded();
    // QApplication::focusWidget answers for the active window only, so the window has to be made
    // active before focus can be checked.
    QApplication::setActiveWindow(window.get());
    // Looks the chip up on each call, because a redraw may have put a new button in its place.
    const auto chip = [&](const char* key) {
        return page()->findChild<QPushButton*>(QStringLiteral("management-section-") + QLatin1String(key));
    };
    struct Case {
        const char* name;
        const char* chosen;
        const char* next;
        bool byKey;
    };
    // The order of the rows matters: the first leaves Members shown, so the second, with the same
    // keys, tests choosing the section already on screen.
    const Case cases[] = {
        {"Space on another section", "members", "access", true},
        {"Space on the section shown", "members", "access", true},
        {"a click", "teams", "templates", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        QPushButton* pressed = chip(row.chosen);
        ASSERT_NE(pressed, nullptr);
        pressed->setFocus(Qt::TabFocusReason);
        if (row.byKey)
            QTest::keyClick(pressed, Qt::Key_Space);
        else
            QTest::mouseClick(pressed, Qt::LeftButton);
        settle();
        // Found again after the redraw; the pointer taken before the key or click is not used past
        // this point.
        QPushButton* chosen = chip(row.chosen);
        ASSERT_NE(chosen, nullptr);
        EXPECT_TRUE(chosen->isChecked());
        EXPECT_EQ(QApplication::focusWidget(), chosen) << "focus on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
        // Tab goes to whatever really has the focus, as it would for a user. The chosen chip is
        // only the fallback, since keyClick needs a widget.
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : chosen, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), chip(row.next));
    }
    grab(QStringLiteral("console-chip-focus"));
}

TEST_F(ManagementConsoleTest, TheCardsAboveTheSectionsHaveTheirPlaces)
{
    ManagementSections& sections = managementSections();
    const ManagementSections saved = sections;
    // Plain labels with known object names stand in for the real cards, so the test checks only
    // where the console places them.
    sections.pendingExclusions = [](OrganizationManagementPageState&) {
        auto* cards = new QLabel(QStringLiteral("pending"));
        cards->setObjectName(QStringLiteral("pending-cards"));
        return cards;
    };
    sections.localRotationStatus = [](OrganizationManagementPageState&) {
        auto* card = new QLabel(QStringLiteral("rotation"));
        card->setObjectName(QStringLiteral("rotation-card"));
        return card;
    };
    openAdministration();
    waitLoaded();
    const auto shows = [&](const char* key) { return page()->findChild<QWidget*>(QString::fromUtf8(key)) != nullptr; };
    // The rotation card needs a job or a status to show. With this entry in place, its absence
    // from a section is due to the section itself.
    organization->trust->insert(QStringLiteral("lastRotationStatus"), JsonObject{{"phase", "committed"}});
    for (const QString& name : managementSectionNames()) {
        SCOPED_TRACE(name.toStdString());
        console()->move(name);
        // The message is set again in every section, so where it is missing the section has left
        // it out. In Incidents both card and message are expected, in Members neither.
        console()->redraw([&] { console()->rotationMessage = QStringLiteral("Rotation finished"); });
        settle();
        const bool rotation = name == QLatin1String("Incidents") || name == QLatin1String("Recovery");
        EXPECT_TRUE(shows("pending-cards"));
        EXPECT_EQ(shows("rotation-card"), rotation);
        EXPECT_EQ(notice(QStringLiteral("management-rotation-message")), rotation ? QStringLiteral("Rotation finished") : QString());
    }
    // Recovery is a section that does show the card, so after the status is removed its absence
    // can only come from having nothing to report.
    organization->trust->remove(QStringLiteral("lastRotationStatus"));
    console()->move(QStringLiteral("Recovery"));
    settle();
    EXPECT_FALSE(shows("rotation-card")) << "nothing to show without a rotation job or its status";
    sections = saved;
}

// The approvals card hands these operations to the sections that build their targets; a missing
// handler would make "Propose" or "Execute approved action" silently do nothing.
TEST(ManagementSectionsTest, EverySensitiveActionHandedOnHasTheSectionThatCarriesItOut)
{
    // Reads the shared table as the program fills it, with no window or server; the tests above
    // restore it after replacing entries.
    const ManagementSections& sections = managementSections();
    for (const char* operation : {"organization.custody-reassign", "organization.recovery-ownership", "grant.offer",
                                  "member.restore"}) {
        SCOPED_TRACE(operation);
        // Looking up a missing key gives an empty handler, which counts as false here.
        EXPECT_TRUE(sections.approvedActions.value(QLatin1String(operation)));
    }
    // Just these two operations are also checked for a handler that proposes them; grant.offer and
    // member.restore are checked for execution only.
    for (const char* operation : {"organization.custody-reassign", "organization.recovery-ownership"}) {
        SCOPED_TRACE(operation);
        EXPECT_TRUE(sections.proposalActions.value(QLatin1String(operation)));
    }
}

}  // namespace
}  // namespace quorvane::test

#include "management_console_test.moc"
