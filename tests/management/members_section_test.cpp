// The console's Members section in the real window against the loopback test server: the list's
// filters and pages (also over 10,000 members, of which only one page is drawn), the selection
// rules, suspending a member (the server then refuses the member's key rotations) and restoring
// it, the refusals made before anything is signed, and a role change that needs a second owner's
// approval: proposed here, decided by the other owner in the approvals of her own console (an
// application of her own in a helper process: the security library holds one identity per
// process), then carried out here with the approval's id.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/management/management_page.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/members_section.h"
#include "app/interface/vault_home.h"
#include "app/organization/authority/governance_approvals.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rules/local_exclusions.h"
#include "tests/management/console_section_fixture.h"
#include "tests/organization/peer_process.h"
#include "tests/pages/page_fixture.h"
#include "tests/server/server_crypto.h"

namespace quorvane::test {
namespace {

// Checks the member list at two levels. The first test calls memberListPage directly with made-up
// rows and a fixed time. The others open the Members section in a window, change
// organization->members, the console's fields or the widgets, call settle(), and read back rows,
// labels and journal statements. Changes to the local organization go inside redraw() so that the
// page is drawn from them; changes made by a signed statement are checked on the server too.
const QString kNow = QStringLiteral("2026-03-01T12:00:00Z");

// Builds one active member. Without secondsAgo the lastServerActivity key is left out altogether,
// which is how a member who was never in contact looks to the list. The age counts back from now,
// so the caller must hand the same now to memberListPage or the exact 7 and 30 day cases shift.
JsonObject row(const QString& id, const QString& name, const QString& role, std::optional<qint64> secondsAgo,
               const QDateTime& now)
{
    JsonObject made{{"identityId", id}, {"displayName", name}, {"role", role}, {"active", true}};
    if (secondsAgo)
        made.insert("lastServerActivity", now.toSecsSinceEpoch() - *secondsAgo);
    return made;
}

// Keeps the order of the rows, so one comparison checks both which members a filter lets through
// and how they are sorted.
QStringList ids(const QList<JsonObject>& rows)
{
    QStringList listed;
    for (const JsonObject& shown : rows)
        listed.append(shown.value("identityId").textOr());
    return listed;
}

// Pages count from 0 here, while the window's label counts from 1.
TEST(MemberListPage, FiltersSortsAndCutsPagesOfTwenty)
{
    const QDateTime now = QDateTime::fromString(kNow, Qt::ISODate);
    // The lower-case "bo" shows the case folding: compared by character code it would come after
    // "Dee". Dee's 8 days lie between the two limits, so she is neither recent nor inactive and
    // appears in neither of those cases.
    QList<JsonObject> rows{row("a", "Ada", "owner", 7 * 86'400, now),        // exactly 7 days: recent
                           row("b", "bo", "member", 30 * 86'400, now),       // exactly 30 days: inactive
                           row("c", "Cy", "admin", std::nullopt, now),       // never
                           row("d", "Dee", "member", 8 * 86'400, now)};
    // The two flags sit on different members because they are different states: the server's own
    // report on bo answers to "server-blocked", while the suspension on Dee answers to
    // "suspended".
    rows[1].insert("serverSuspended", true);
    rows[3].insert("suspended", true);
    struct Case {
        const char* name;
        OrganizationMemberFilter filter;
        QStringList shown;
    };
    // Starts from a default filter and changes one field, so a failing case points at that field
    // alone.
    const auto with = [](auto change) {
        OrganizationMemberFilter filter;
        change(filter);
        return filter;
    };
    // The activity order follows the ages: Ada 7 days, Dee 8, bo 30, and Cy, who has no instant,
    // at the end. The search "  DE " becomes "de", which Dee's name contains and Ada's does not.
    const Case cases[] = {
        {"all, by name, case folded", {}, {"a", "b", "c", "d"}},
        {"recent includes exactly seven days", with([](auto& f) { f.activity = "recent"; }), {"a"}},
        {"inactive includes exactly thirty days", with([](auto& f) { f.activity = "inactive"; }), {"b"}},
        {"never: no instant", with([](auto& f) { f.activity = "never"; }), {"c"}},
        {"server report whatever the status", with([](auto& f) { f.status = "server-blocked"; }), {"b"}},
        {"suspended", with([](auto& f) { f.status = "suspended"; }), {"d"}},
        {"search by name, trimmed", with([](auto& f) { f.search = "  DE "; }), {"d"}},
        {"activity: latest first, none last", with([](auto& f) { f.sort = "activity"; }), {"a", "d", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(memberListPage(rows, c.filter, now, 0).rows), c.shown);
    }

    // Page 3 of an empty list comes back as page 0 with last page 0, so a caller can show "Page 1
    // of 1" without a special case for no members.
    const MemberListPage none = memberListPage({}, {}, now, 3);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.page, 0);
    EXPECT_EQ(none.lastPage, 0);

    // With 20 to a page, 21 rows fill page 0 and leave one row for page 1. Names and activity are
    // equal, and the ids are padded to two digits so that their text order is the order of
    // insertion: id-02 comes before id-10, and id-20 is the row left over.
    QList<JsonObject> many;
    for (int index = 0; index < 21; ++index)
        many.append(row(QStringLiteral("id-%1").arg(index, 2, 10, QLatin1Char('0')), QString(), "member", 60, now));
    const MemberListPage second = memberListPage(many, {}, now, 1);
    EXPECT_EQ(second.lastPage, 1);
    EXPECT_EQ(ids(second.rows), QStringList{"id-20"});
    // A page past either end is moved to the nearest real one: 9 becomes 1 and -2 becomes 0. A
    // page number kept from a longer list therefore still shows rows.
    EXPECT_EQ(memberListPage(many, {}, now, 9).page, 1) << "clamped to the last page";
    EXPECT_EQ(memberListPage(many, {}, now, -2).page, 0);
    EXPECT_EQ(memberListPage(many, {}, now, 0).rows.size(), kMembersPerPage);
}

using MembersSectionTest = ConsoleSectionTest;

// Follows one tick through the section: it enters console()->selection, outlives a filter that
// hides its row, and is taken out by the clear button. The last part lowers the viewer's own
// standing to show that the tick box and canManageMember give the same answer.
TEST_F(MembersSectionTest, TheListFiltersAndPagesAndOnlyManageableActiveOthersCanBeTicked)
{
    openMembers();
    EXPECT_EQ(panels().size(), 2);
    EXPECT_TRUE(console()->canManageMember(peerId()));
    EXPECT_FALSE(console()->canManageMember(QStringLiteral("not-a-listed-member"))) << "an owner manages listed members only";
    EXPECT_EQ(text("members-page"), QStringLiteral("Page 1 of 1"));
    EXPECT_FALSE(button("Previous page")->isEnabled());
    EXPECT_FALSE(button("Next page")->isEnabled());
    ASSERT_NE(panel(identityId()), nullptr);
    // The box is drawn but disabled, so the viewer cannot put their own account into a bulk
    // suspension.
    EXPECT_FALSE(panel(identityId())->findChild<QCheckBox*>()->isEnabled()) << "the viewer's own row";
    QCheckBox* tick = panel(peerId())->findChild<QCheckBox*>();
    ASSERT_TRUE(tick->isEnabled());
    tick->setChecked(true);
    settle();
    EXPECT_EQ(console()->selection, QStringList{peerId()});
    ASSERT_NE(button("Suspend 1 selected"), nullptr);
    EXPECT_TRUE(button("Suspend 1 selected")->isEnabled());

    // The selection counts members the filter hides; a filter change shows the first page.
    console()->redraw([&] { console()->memberPage = 4; });
    // The page was set to 4 first because it would otherwise be 0 already, and the reset made by
    // typing a filter could not be seen.
    auto* search = page()->findChild<QLineEdit*>(QStringLiteral("management-input-Search name, username or Identity ID"));
    ASSERT_NE(search, nullptr);
    search->setText(QStringLiteral("nobody"));
    settle();
    EXPECT_EQ(console()->memberPage, 0);
    EXPECT_TRUE(panels().isEmpty());
    EXPECT_TRUE(showsText(page(), QStringLiteral("No members match these filters.")));
    // The first number counts the filter's matches, the second the ticked members. The peer stays
    // selected though its row is hidden, so a bulk action can reach members that are not on
    // screen.
    EXPECT_EQ(text("members-caption"), QStringLiteral("0 members · 1 selected. Activity means server contact, not "
                                                      "offline password viewing."));
    // The capitals match the peer's name regardless of case, and its row returns while the
    // selection still holds it.
    search->setText(QStringLiteral("SAM"));
    settle();
    EXPECT_EQ(panels(), QStringList{peerId()});
    press("Clear selection");
    EXPECT_TRUE(console()->selection.isEmpty());

    // An administrator who is not an owner ticks neither owners nor administrators.
    JsonArray members;
    // Copies the list with the peer's role raised to admin. The array handed out by the loop holds
    // values, so the changed entry has to be put into a new array.
    for (const JsonValue& member : organization->members) {
        JsonObject entry = member.toObject();
        if (entry.value("identityId") == JsonValue(peerId()))
            entry.insert("role", "admin");
        members.append(entry);
    }
    // The peer becomes an administrator through its row, the viewer through the two active sets:
    // leaving activeOwners and joining activeAdministrators. The change is local and the server
    // hears nothing of it.
    console()->redraw([&] {
        organization->members = members;
        organization->activeOwners.remove(identityId());
        organization->activeAdministrators.insert(identityId());
    });
    settle();
    EXPECT_FALSE(panel(peerId())->findChild<QCheckBox*>()->isEnabled());
    EXPECT_FALSE(console()->canManageMember(peerId()));
}

// 10,000 members at 20 to a page make 500 pages, yet the window holds 20 panels at a time. That
// keeps a redraw on every key press affordable.
TEST_F(MembersSectionTest, TenThousandMembersDrawOnePageAndFilterOnEveryKeystroke)
{
    openMembers();
    JsonArray members;
    // The ids are padded and begin with "member-", while the names are not padded. The search
    // "person 999" below can therefore match by name but not by id.
    for (int index = 0; index < 10'000; ++index)
        members.append(JsonObject{{"identityId", QStringLiteral("member-%1").arg(index, 5, 10, QLatin1Char('0'))},
                                  {"displayName", QStringLiteral("Person %1").arg(index)},
                                  {"role", "member"},
                                  {"active", true}});
    // Replaces the whole list, so the identity and the peer are no longer among the rows counted
    // below.
    console()->redraw([&] { organization->members = members; });
    settle();
    EXPECT_EQ(panels().size(), kMembersPerPage);
    EXPECT_EQ(text("members-page"), QStringLiteral("Page 1 of 500"));
    press("Next page");
    EXPECT_EQ(text("members-page"), QStringLiteral("Page 2 of 500"));
    // The two paging buttons draw the program's one chevron, each pointing its own way.
    const QImage back = button("Previous page")->icon().pixmap(24, 24).toImage();
    const QImage forward = button("Next page")->icon().pixmap(24, 24).toImage();
    // Checked before the comparison because two null images are equal, and missing icons would
    // then pass as a matching pair.
    ASSERT_FALSE(forward.isNull());
    // Flips the forward icon left to right without turning it upside down; the result has to equal
    // the back icon pixel for pixel.
    EXPECT_EQ(back, forward.mirrored(true, false));
    // Paging with the keyboard keeps the focus on the button, so Space goes on turning pages.
    QApplication::setActiveWindow(window.get());
    // A widget can hold the keyboard focus only in the active window, which is why the window was
    // activated first.
    button("Next page")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button("Next page"), Qt::Key_Space);
    settle();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    // This key goes to whatever widget has the focus, not to the button by name. If the redraw
    // after the first Space had dropped the focus, the page would stay at 3 instead of reaching 4.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    EXPECT_EQ(text("members-page"), QStringLiteral("Page 4 of 500"));
    EXPECT_EQ(QApplication::focusWidget(), button("Next page"));
    grab(QStringLiteral("members-paging"));
    auto* search = page()->findChild<QLineEdit*>(QStringLiteral("management-input-Search name, username or Identity ID"));
    search->setFocus();
    // Sends ten separate key presses to one QLineEdit, and each changes the filter. The section
    // must keep that widget across its redraws, since the pointer is used for the next key and
    // again below. The list was on page 4 and has to return to its first page.
    QTest::keyClicks(search, QStringLiteral("person 999"));
    settle();
    EXPECT_EQ(text("members-page"), QStringLiteral("Page 1 of 1"));
    // The space in the search text matters: "Person 1999" contains 999 but not "person 999", so it
    // is left out.
    EXPECT_EQ(panels().size(), 11) << "9990 … 9999 and 999";
    EXPECT_TRUE(search->hasFocus()) << "typing goes on in the same field";
}

TEST_F(MembersSectionTest, AMemberNameBesideItsTagWrapsOnlyWhenThePanelIsTooNarrow)
{
    openMembers();
    // Three copies make the name too long for a panel of ordinary width. The text ends in a space,
    // which is trimmed off before it becomes the display name.
    const QString longName = QStringLiteral("Person with a display name long enough that no panel holds it on one line ").repeated(3);
    JsonArray members;
    members.append(JsonObject{{"identityId", "short-name"}, {"displayName", "Sam Example"}, {"role", "member"}, {"active", true}});
    members.append(JsonObject{{"identityId", "long-name"}, {"displayName", longName.trimmed()}, {"role", "member"}, {"active", true}});
    console()->redraw([&] { organization->members = members; });
    settle();
    struct Case {
        const char* identityId;
        bool wraps;
    };
    for (const Case& shown : {Case{"short-name", false}, Case{"long-name", true}}) {
        SCOPED_TRACE(shown.identityId);
        ASSERT_NE(panel(QString::fromLatin1(shown.identityId)), nullptr);
        auto* name = panel(QString::fromLatin1(shown.identityId))->findChild<QLabel*>(QStringLiteral("member-label"));
        ASSERT_NE(name, nullptr);
        // Whole-number division allows for a little padding: with a line spacing of 16, a label 20
        // high counts as one line and one 32 high as two.
        const int lines = name->height() / name->fontMetrics().lineSpacing();
        EXPECT_EQ(lines > 1, shown.wraps) << name->height();
        // Catches the other way to fail, a name that stays on one line by running out past the
        // panel's right edge.
        EXPECT_LE(name->geometry().right(), panel(QString::fromLatin1(shown.identityId))->width());
    }
}

// Goes the whole way from the button through the confirmation and the file dialog to the bytes on
// disk, with more matches than one page can show.
TEST_F(MembersSectionTest, TheExportWritesEveryFilteredMemberOfAllPagesInTheShownOrder)
{
    openMembers();
    JsonArray members = organization->members;
    // Names count down while ids count up: person-00 is "Person 24" and person-24 is "Person 0".
    // Rows written in id order or in the order of insertion would thus differ from the list's
    // order by name.
    for (int index = 0; index < 25; ++index)
        members.append(JsonObject{{"identityId", QStringLiteral("person-%1").arg(index, 2, 10, QLatin1Char('0'))},
                                  {"displayName", QStringLiteral("Person %1").arg(24 - index)},
                                  {"role", "member"},
                                  {"active", true}});
    // The search keeps the 25 added members and drops the two who were there before, so the file
    // should hold 25 rows and a header.
    console()->redraw([&] {
        organization->members = members;
        console()->memberSearch = QStringLiteral("person");
    });
    settle();
    ASSERT_EQ(panels().size(), kMembersPerPage) << "one page is drawn, the export takes all";

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("members.csv"));
    press("Export filtered members");
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(title(), QStringLiteral("Export administration metadata"));
    EXPECT_EQ(dialog()->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code")), nullptr);
    dialog()->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
    // The file dialog opens some time after the click, and dialog() may be null in between, so the
    // condition tests for that first.
    waitUntil([&] { return dialog() && dialog()->objectName() == QStringLiteral("save-file-dialog"); });
    auto* picker = qobject_cast<QFileDialog*>(dialog());
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text().startsWith("velmaris-members-"));
    // The folder is set before the name because the bare file name typed next is resolved against
    // it. "fileNameEdit" is the object name Qt itself gives the line edit in its own file dialog.
    picker->setDirectory(QFileInfo(path).absolutePath());
    picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QFileInfo(path).fileName());
    // QFileDialog declares accept() protected, while it is public in QDialog. The call through the
    // base class is allowed and, being virtual, still runs the file dialog's version, which takes
    // the typed name.
    static_cast<QDialog*>(picker)->accept();
    waitLoaded();
    EXPECT_EQ(error(), QString());

    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(written.readAll()).split(QStringLiteral("\r\n"));
    // No line break follows the last row, so splitting gives exactly one header and 25 members
    // with no empty piece at the end.
    ASSERT_EQ(lines.size(), 26);
    EXPECT_EQ(lines[0], QStringLiteral("\"identityId\",\"displayName\",\"username\",\"role\",\"active\",\"suspended\","
                                       "\"serverSuspended\",\"organizationVerified\",\"lastServerActivity\""));
    // Sorted by display name as the list is: "Person 0" is person-24, "Person 9" (after "Person 24") is person-15.
    EXPECT_EQ(lines[1], QStringLiteral("\"person-24\",\"Person 0\",\"\",\"member\",\"true\",\"false\",\"false\","
                                       "\"false\",\"\""));
    EXPECT_TRUE(lines[25].startsWith(QStringLiteral("\"person-15\",\"Person 9\","))) << lines[25].toStdString();
    // Gathering the rows of both pages must not turn the page the user is looking at.
    EXPECT_EQ(console()->memberPage, 0);
}

// Covers two refusals and a cancelled dialog. The journal's length is taken once at the start and
// compared once at the end, so a statement signed by one of the three steps would show.
TEST_F(MembersSectionTest, RefusalsBeforeSigningSignNothing)
{
    openMembers();
    const int statements = server->inspect().journal(kOrganizationId).size();
    // This identity is the only active owner: containing it is refused before any dialog.
    JsonObject self;
    // contain() takes the member's row as the console lists it, so the row is looked up by
    // identity rather than built by hand.
    for (const JsonObject& member : console()->members())
        if (member.value("identityId") == JsonValue(identityId()))
            self = member;
    // Calls the action directly, so its own check on the last active owner is what is tested,
    // whatever the page would offer.
    ManagementMembers::contain(console(), self, QStringLiteral("compromise"));
    settle();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(error(), QStringLiteral("This is the only active owner in the verified organization journal, and nobody "
                                      "could restore them afterwards. Appoint a second owner first, then contain this "
                                      "account. Revoke the compromised device and end its sessions meanwhile; no "
                                      "statement was signed."));
    // The peer is not suspended anywhere: restoring it is refused.
    openDetails(peerId());
    EXPECT_EQ(button("Restore account"), nullptr) << "offered only for a suspended member";
    JsonObject peerRow;
    for (const JsonObject& member : console()->members())
        if (member.value("identityId") == JsonValue(peerId()))
            peerRow = member;
    // The page has no restore button for an active member, hence the direct call. The action must
    // check the journal itself, since a button drawn earlier may no longer fit the member's state.
    ManagementMembers::restoreMember(console(), peerRow);
    settle();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(error(), QStringLiteral("This member is not suspended in the verified organization journal. Refresh the "
                                      "organization; no statement was signed."));
    // A cancelled dialog sends nothing.
    press("Mark compromised");
    EXPECT_EQ(title(), QStringLiteral("Contain compromised account"));
    dialog()->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    settle();
    EXPECT_EQ(server->inspect().journal(kOrganizationId).size(), statements);
}

// Takes one member through suspension and restoration. The incident id created by the first
// statement is read from the journal and must return in the second. The peer's attempt at a key
// rotation is made before, between and after them.
TEST_F(MembersSectionTest, SuspendingAMemberOpensAnIncidentAndStopsItsRotationsUntilRestored)
{
    // The reply tells the states apart: 400 invalid_request while the member is active, 403
    // organization_forbidden while suspended, then 400 again once restored.
    EXPECT_EQ(peerRotation(), QStringLiteral("400 invalid_request")) << "an active member may re-key";
    openMembers();
    openDetails(peerId());
    EXPECT_TRUE(showsText(page(), QStringLiteral("Devices and sessions")));
    EXPECT_TRUE(showsText(page(), QStringLiteral("Recent recorded server activity")));
    press("Mark compromised");
    ASSERT_EQ(title(), QStringLiteral("Contain compromised account"));
    EXPECT_EQ(dialog()->findChild<QCheckBox*>(QStringLiteral("admin-field-emergencyRecovery")), nullptr)
        << "offered only for an owner";
    confirmDialog(QStringLiteral("laptop stolen"));
    waitLoaded();
    // A form that is refused stays open with its message, so the message is printed if the dialog
    // is still there.
    EXPECT_EQ(dialog(), nullptr) << formError().toStdString();
    EXPECT_EQ(error(), QString());
    // A successful containment leaves the member's details and moves to the incident it opened.
    EXPECT_EQ(console()->section, QStringLiteral("Incidents"));
    EXPECT_FALSE(console()->openMember.has_value());
    EXPECT_EQ(journalOperations().last(), QStringLiteral("organization.member-security"));
    // Read at once, because the next statement added to the journal takes its place as the last
    // one.
    const JsonObject suspension = lastStatementData();
    EXPECT_EQ(suspension.value("identityId"), JsonValue(peerId()));
    EXPECT_EQ(suspension.value("suspended"), JsonValue(true));
    EXPECT_EQ(suspension.value("kind"), JsonValue("compromise"));
    EXPECT_EQ(suspension.value("reason"), JsonValue("laptop stolen"));
    const QString incident = suspension.value("incidentId").textOr();
    EXPECT_FALSE(incident.isEmpty());
    // Looks at both sides: the server's own record of the member, and the organization held by
    // this application, which has to have taken in the new statement.
    EXPECT_EQ(server->inspect().memberSuspended(kOrganizationId, peerId()), true);
    EXPECT_TRUE(OrganizationSecurity::memberSuspended(*organization, peerId()));
    EXPECT_EQ(peerRotation(), QStringLiteral("403 organization_forbidden"))
        << "the suspended member's session opens no new epoch";

    // The suspended member: a red tag, no ticking, and an owner restores it under the same incident.
    console()->move(QStringLiteral("Members"));
    settle();
    auto* tag = panel(peerId())->findChild<Tag*>(QStringLiteral("member-status"));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->text(), QStringLiteral("suspended"));
    EXPECT_FALSE(panel(peerId())->findChild<QCheckBox*>()->isEnabled());
    openDetails(peerId());
    EXPECT_EQ(button("Mark compromised"), nullptr);
    press("Restore account");
    ASSERT_EQ(title(), QStringLiteral("Restore suspended member"));
    confirmDialog(QStringLiteral("laptop wiped and replaced"));
    waitLoaded();
    EXPECT_EQ(dialog(), nullptr) << formError().toStdString();
    EXPECT_EQ(error(), QString());
    const JsonObject restoration = lastStatementData();
    EXPECT_EQ(restoration.value("suspended"), JsonValue(false));
    // Nobody typed an incident id into the restore dialog, so the value has to come from the
    // suspension already in the journal.
    EXPECT_EQ(restoration.value("incidentId"), JsonValue(incident)) << "the journaled incident";
    EXPECT_FALSE(restoration.contains("approvalId")) << "present only when given";
    EXPECT_EQ(server->inspect().memberSuspended(kOrganizationId, peerId()), false);
    EXPECT_EQ(peerRotation(), QStringLiteral("400 invalid_request"));
}

// The role change runs twice through the same dialog. Without an approval id it ends as a proposal
// and changes nothing; with the id of the approved proposal it is carried out and uses the
// approval up.
TEST_F(MembersSectionTest, ReducingAnOwnerUnderTwoPersonApprovalIsProposedApprovedByAnotherOwnerThenCarriedOut)
{
    // Three owners (this identity, Kim in an application of her own, and Kit), then two-person
    // approval switched on.
    PeerProcess kim(server->origin(), server->caPem(), QStringLiteral("sharing_screens_peer"));
    QString kimId;
    // A fatal assertion in a helper function ends just that helper. The wrapper stops this test as
    // well, so it does not go on with an empty kimId.
    ASSERT_NO_FATAL_FAILURE(joinInOwnProcess(kim, QStringLiteral("Kim"), QStringLiteral("owner"), kimId));
    // Kit takes no action in this test, so an account, a device and a membership on the server are
    // enough and no process is started.
    PeerIdentity kit;
    server->seed().account(kit.identity.identityId, kit.identity.text);
    server->seed().device(kit.identity.identityId, kit.deviceId, kit.certificate(server->origin()));
    const QString kitId = kit.identity.identityId;
    // The role is entered twice, as a journal statement and as the server's own member row. The
    // first counts towards the three active owners, the second is what memberRole() reads later.
    journalStatement("membership.change", {{"identityId", kitId}, {"role", "owner"}});
    server->seed().member(kOrganizationId, kitId, "owner");
    server->seed().memberProfile(kOrganizationId, kitId, "Kit", "kit");
    server->journals().setFields(kOrganizationId, {{"authorityProtocol3Enforced", true}});
    openMembers();
    wait(console()->api().mutate(QStringLiteral("organization.security-policy"),
                                 {{"twoPersonApproval", true}, {"requireTemporaryAccess", false},
                                  {"maxTemporaryAccessHours", 168}, {"accessReviewDays", 90},
                                  {"minimumRecoveryCustodians", 0}, {"baseRevision", 0}},
                                 nextCode()));
    // The policy was posted through the API and not through a page, so the console has to reload
    // before it acts on two-person approval.
    wait(console()->refresh());
    settle();
    ASSERT_EQ(organization->activeOwners.size(), 3);

    openDetails(kitId);
    press("Change role");
    ASSERT_EQ(title(), QStringLiteral("Change organization role"));
    EXPECT_EQ(dialog()->findChild<QCheckBox*>(QStringLiteral("admin-field-emergencyRecovery")), nullptr)
        << "offered only while one owner is active";
    // The second argument is the approval id. Left empty, it sends the change down the proposal
    // path.
    confirmDialog({}, {}, QStringLiteral("admin"));
    waitLoaded();
    EXPECT_EQ(dialog(), nullptr) << formError().toStdString();
    EXPECT_EQ(error(), QString());
    EXPECT_EQ(console()->section, QStringLiteral("Policies"));
    ASSERT_EQ(journalOperations().last(), QStringLiteral("organization.approval.propose"));
    const JsonObject proposal = lastStatementData();
    const QString proposalId = proposal.value("id").textOr();
    const JsonObject target = proposal.value("targetData").toObject();
    // Compares the entire object, so an extra or missing field fails. The same object is hashed
    // below and checked against the hash in Kim's decision.
    EXPECT_EQ(target, (JsonObject{{"scopeId", kOrganizationId}, {"identityId", kitId}, {"role", "admin"}}));
    EXPECT_EQ(server->inspect().memberRole(kOrganizationId, kitId), QStringLiteral("owner")) << "nothing changed yet";

    // Kim approves it in the approvals of her own console, comparing Kit's identity as she does.
    const JsonObject shown = kim.send(JsonObject{{"cmd", "console"}, {"section", "Policies"}});
    JsonObject offered;
    // If the proposal is not listed, offered stays empty, the next check fails and the whole reply
    // is printed.
    for (const JsonValue& approval : shown.value("approvals").toList())
        if (approval["id"] == JsonValue(proposalId))
            offered = approval.toObject();
    EXPECT_EQ(offered.value("buttons"), JsonValue(JsonArray{"+Approve", "+Reject"})) << jsonEncode(shown).toStdString();
    // Moves the clock for codes on by 30, the usual length in seconds of one TOTP step, before the
    // code is computed, so that Kim sends a fresh one.
    server->clock().advanceTotp(30);
    const JsonObject decided = kim.send(JsonObject{{"cmd", "decide"},
                                                   {"proposalId", proposalId},
                                                   {"approve", true},
                                                   {"reason", "agreed in person"},
                                                   {"code", server->totpCode(kimId)}});
    // Kim's process reports a failure inside the dialog and one in the console separately, so both
    // are ruled out.
    EXPECT_FALSE(decided.contains("dialogError")) << jsonEncode(decided).toStdString();
    EXPECT_TRUE(decided.value("error").isNull()) << jsonEncode(decided).toStdString();
    EXPECT_EQ(server->inspect().proposalState(kOrganizationId, proposalId), QStringLiteral("approved"));
    const JsonObject decision = lastStatementData();
    EXPECT_EQ(journalOperations().last(), QStringLiteral("organization.approval.decide"));
    EXPECT_EQ(decision.value("id"), JsonValue(proposalId));
    EXPECT_EQ(decision.value("approved"), JsonValue(true));
    // The hash covers the operation and its target, which ties the approval to this member and
    // this role and to no other change.
    EXPECT_EQ(decision.value("targetHash"), JsonValue(OrganizationSecurity::proposalTargetHash("membership.change", target)));
    const std::optional<zrtest::LoggedRequest> posted = server->inspect().lastSigned("organization.approval.decide");
    ASSERT_TRUE(posted.has_value());
    // Both applications post to the same server, so the issuer in the signed payload is what shows
    // that the decision came from Kim.
    EXPECT_EQ(posted->signedPayload.value("iss"), JsonValue(kimId)) << "signed by Kim's own device";

    // The approval's id skips the proposal path and is consumed by the change.
    console()->move(QStringLiteral("Members"));
    settle();
    openDetails(kitId);
    press("Change role");
    // The same dialog as before, now with the approval id filled in.
    confirmDialog({}, proposalId, QStringLiteral("admin"));
    waitLoaded();
    EXPECT_EQ(dialog(), nullptr) << formError().toStdString();
    EXPECT_EQ(error(), QString());
    EXPECT_EQ(journalOperations().last(), QStringLiteral("membership.change"));
    EXPECT_EQ(lastStatementData().value("approvalId"), JsonValue(proposalId));
    EXPECT_EQ(server->inspect().memberRole(kOrganizationId, kitId), QStringLiteral("admin"));
    // A consumed approval has done its work: the state moves on from "approved" once the change is
    // in the journal.
    EXPECT_EQ(server->inspect().proposalState(kOrganizationId, proposalId), QStringLiteral("consumed"));
}

}  // namespace
}  // namespace quorvane::test
