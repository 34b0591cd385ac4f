// The Devices and Access sections against the loopback test server: blocking a member's device and
// ending sessions sign one "organization.device-security" change each, with exactly the ids the
// row names; the access inspection loads the server's rows for the chosen filters and explains
// every grant path; a revocation without the acknowledgement signs nothing, and with it records
// the incident rotation, signs, posts, and reloads the section's own filters.

#include <QTest>

#include "app/interface/management/devices_access_section.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rotation/rotation_job.h"
#include "tests/management/console_sections_fixture.h"

namespace quorvane::test {
namespace {

// The parameters are taken by value because a coroutine can outlive the call that started it, and
// the test passes temporaries.
QCoro::Task<> endSessions(OrganizationManagementApi api, QString identity, QString code)
{
    ManagementMutation options;
    options.path = QStringLiteral("/v1/organizations/device-security");
    // Names neither a device nor a session, so the change covers all of the identity's sessions in
    // the organization.
    QCoro::Task<JsonObject> posted = api.mutate(QStringLiteral("organization.device-security"),
                                                JsonObject{{"identityId", identity}, {"action", "end-sessions"}}, code,
                                                options);
    // A refusal comes out of this co_await as an exception, which the caller collects. The reply
    // itself is not used.
    co_await std::move(posted);
}

class DevicesAccessSectionTest : public ConsoleSectionsTest {
public:
    // Rows of one kind share an object name, so the text tells them apart. The first match is
    // returned, or null when no row shows the text.
    QWidget* rowOf(const char* key, const QString& text) const
    {
        for (QWidget* row : page()->findChildren<QWidget*>(QString::fromLatin1(key)))
            if (showsText(row, text))
                return row;
        return nullptr;
    }
    // Expects a row that has a subtitle label, so check the row for null before calling this.
    QString subtitle(QWidget* row) const { return row->findChild<QLabel*>(QStringLiteral("tile-subtitle"))->text(); }
};

TEST_F(DevicesAccessSectionTest, BlockingADeviceAndEndingSessionsSignTheNamedTarget)
{
    // The device has to be on the server before the console reads its report, or the section has
    // no row for it.
    server->seed().device(peerId(), QStringLiteral("peer-laptop"), QString());
    show(QStringLiteral("Devices"));
    EXPECT_TRUE(showsText(page(), QStringLiteral("These actions affect this organization only. Blocked devices must "
                                                 "complete fresh enrollment.")));
    QWidget* laptop = rowOf("device-row", QStringLiteral("peer-laptop · Sam · @sam"));
    ASSERT_NE(laptop, nullptr);
    EXPECT_EQ(subtitle(laptop), QStringLiteral("peer-laptop\nEnrolled · No server activity recorded"));
    ASSERT_TRUE(button(QStringLiteral("device-block"), laptop)->isEnabled());

    // Cancelling signs nothing.
    button(QStringLiteral("device-block"), laptop)->click();
    QDialog* asked = dialog();
    EXPECT_TRUE(showsText(asked, QStringLiteral("Block organization device")));
    // The dialog names the person, the full identity id and the device, so the user can check the
    // target before signing.
    EXPECT_EQ(description(asked), QStringLiteral("Sam · @sam\n") + peerId() + QStringLiteral("\npeer-laptop"));
    asked->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    waitIdle();
    // This zero is also the starting point for the total of 3 at the end of the test.
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/device-security"), 0);

    // The row is looked up again instead of reusing laptop, since the page may have been redrawn
    // after the cancelled dialog.
    button(QStringLiteral("device-block"), rowOf("device-row", QStringLiteral("peer-laptop · Sam · @sam")))->click();
    asked = dialog();
    // enterCode() first moves the server's clock on by 30 seconds, so each signed change in this
    // test gets a code of its own.
    enterCode(asked);
    confirm(asked);
    waitIdle();
    EXPECT_EQ(consoleError(), QString());
    const JsonObject blocked = sentData(QStringLiteral("organization.device-security"));
    EXPECT_EQ(blocked.value(QStringLiteral("identityId")), JsonValue(peerId()));
    EXPECT_EQ(blocked.value(QStringLiteral("action")), JsonValue("block-device"));
    EXPECT_EQ(blocked.value(QStringLiteral("deviceId")), JsonValue("peer-laptop"));
    // An id that does not apply is left out of the signed data altogether, not sent empty.
    EXPECT_FALSE(blocked.contains(QStringLiteral("sessionId")));
    EXPECT_EQ(blocked.value(QStringLiteral("scopeId")), JsonValue(kOrganizationId));
    // The reload shows what the server now holds.
    laptop = rowOf("device-row", QStringLiteral("peer-laptop · Sam · @sam"));
    ASSERT_NE(laptop, nullptr);
    EXPECT_TRUE(subtitle(laptop).contains(QStringLiteral("\nBlocked · ")));
    // The row stays in the list after blocking, but the action cannot be repeated.
    EXPECT_FALSE(button(QStringLiteral("device-block"), laptop)->isEnabled());

    // A session row names its session; one without an end shows that it has none.
    console()->redraw([&] {
        // The session is put straight into the loaded report and not on the server. It has no
        // expiry, which is the case the subtitle check below needs.
        console()->report.insert(QStringLiteral("sessions"),
                                 JsonArray{JsonObject{{"identityId", peerId()}, {"deviceId", "peer-laptop"}, {"id", "s-7"}}});
    });
    settle();
    QWidget* session = rowOf("session-row", QStringLiteral("Sam · @sam"));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(subtitle(session), QStringLiteral("Device: peer-laptop\nExpires: No server activity recorded"));
    button(QStringLiteral("session-end"), session)->click();
    asked = dialog();
    EXPECT_TRUE(showsText(asked, QStringLiteral("End organization sessions")));
    enterCode(asked);
    confirm(asked);
    waitIdle();
    const JsonObject ended = sentData(QStringLiteral("organization.device-security"));
    EXPECT_EQ(ended.value(QStringLiteral("action")), JsonValue("end-sessions"));
    EXPECT_EQ(ended.value(QStringLiteral("sessionId")), JsonValue("s-7"));
    // The row does know its device, yet only the session id is signed, so the change is limited to
    // that one session.
    EXPECT_FALSE(ended.contains(QStringLiteral("deviceId")));

    // From the member's details: every session of the member, neither id sent.
    deviceAction(console(), peerId(), QStringLiteral("end-sessions"));
    asked = dialog();
    EXPECT_EQ(description(asked), QStringLiteral("Sam · @sam\n") + peerId() + QStringLiteral("\nAll organization sessions"));
    enterCode(asked);
    confirm(asked);
    waitIdle();
    const JsonObject all = sentData(QStringLiteral("organization.device-security"));
    EXPECT_FALSE(all.contains(QStringLiteral("sessionId")));
    EXPECT_FALSE(all.contains(QStringLiteral("deviceId")));
    // One block, one single session and one for all sessions; the cancelled dialog added none.
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/device-security"), 3);
}

TEST_F(DevicesAccessSectionTest, AMembersDetailsOfferTheSameDeviceActionsAndInspectTheirAccess)
{
    server->seed().device(peerId(), QStringLiteral("peer-laptop"), QString());
    show(QStringLiteral("Members"));
    // Opens the member's details by setting the console's state directly, without a click on the
    // member's panel.
    console()->redraw([&] { console()->openMember = peerId(); });
    settle();
    QWidget* laptop = rowOf("device-row", QStringLiteral("peer-laptop · Sam · @sam"));
    ASSERT_NE(laptop, nullptr) << "the member's device is shown with its own actions";
    EXPECT_TRUE(button(QStringLiteral("device-block"), laptop)->isEnabled());
    QPushButton* endAll = button(QStringLiteral("member-end-sessions"));
    ASSERT_NE(endAll, nullptr);
    endAll->click();
    QDialog* asked = dialog();
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(description(asked), QStringLiteral("Sam · @sam\n") + peerId() + QStringLiteral("\nAll organization sessions"));
    asked->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
    waitIdle();

    // Counted beforehand because only the growth matters: the check at the end is that inspecting
    // caused at least one new read.
    const int reads = server->inspect().count("GET", ".*/access.*");
    QPushButton* inspecting = nullptr;
    // This button is found by its visible text, as button() searches by object name.
    for (QPushButton* candidate : page()->findChildren<QPushButton*>())
        if (candidate->text() == QStringLiteral("Inspect access"))
            inspecting = candidate;
    ASSERT_NE(inspecting, nullptr);
    inspecting->click();
    waitIdle();
    // The one click must switch the section, set the person filter and load the rows.
    EXPECT_EQ(console()->section, QStringLiteral("Access"));
    EXPECT_EQ(console()->accessPerson, peerId());
    EXPECT_GT(server->inspect().count("GET", ".*/access.*"), reads) << "the member's access rows are loaded";
}

TEST_F(DevicesAccessSectionTest, NoDevicesAndNoSessionsShowTheirEmptySentences)
{
    show(QStringLiteral("Devices"));
    // Empties both lists in the loaded report, so the result does not depend on which devices or
    // sessions the server has.
    console()->redraw([&] {
        console()->report.insert(QStringLiteral("devices"), JsonArray{});
        console()->report.insert(QStringLiteral("sessions"), JsonArray{});
    });
    settle();
    EXPECT_TRUE(showsText(page(), QStringLiteral("No organization devices.")));
    EXPECT_TRUE(showsText(page(), QStringLiteral("No active sessions.")));
    EXPECT_EQ(button(QStringLiteral("device-block")), nullptr);
    EXPECT_EQ(button(QStringLiteral("session-end")), nullptr);
}

// One row with three grant paths: a direct one through a team, an inherited one that is pending
// and inactive, and a recovery one. The later two leave out fields such as the sender and the key
// epoch, to show how gaps are displayed.
JsonObject accessRow(const QString& identityId)
{
    return JsonObject{
        {"identityId", identityId},
        {"resourceId", "r-payroll"},
        {"rights", JsonArray{"read", "edit"}},
        {"pendingExposure", true},
        {"historicalExposure", false},
        {"paths",
         JsonArray{JsonObject{{"sourceResourceId", "r-payroll"}, {"state", "accepted"}, {"senderId", "someone"},
                              {"rights", JsonArray{"read"}}, {"epoch", 3}, {"teamId", "t-1"}, {"grantId", "g-1"}},
                   JsonObject{{"sourceResourceId", "g-finance"}, {"inheritancePath", JsonArray{"g-finance", "r-payroll"}},
                              {"state", "pending"}, {"active", false}, {"grantId", "g-2"}},
                   JsonObject{{"sourceResourceId", "r-payroll"}, {"recovery", true}, {"state", "accepted"},
                              {"grantId", "g-3"}}}}};
}

TEST_F(DevicesAccessSectionTest, InspectionLoadsTheChosenFiltersAndExplainsEveryPath)
{
    // Two rows for two different people, so that a filter on one person has something to leave
    // out.
    server->seed().reportItems(kOrganizationId, QStringLiteral("access"),
                               JsonArray{accessRow(peerId()), JsonObject{{"identityId", identityId()}, {"resourceId", "r-other"}}});
    show(QStringLiteral("Access"));
    EXPECT_TRUE(showsText(page(), QStringLiteral(
                                      "Select a person or an item, then choose Inspect access. No matching access has "
                                      "been loaded.")));
    // Choosing a person only stores it.
    auto* person = page()->findChild<QComboBox*>(QStringLiteral("management-select-Person"));
    ASSERT_NE(person, nullptr);
    const int peerIndex = person->findData(peerId());
    // findData() gives -1 for an unknown person, and index 0 would be the first entry of the list,
    // so both are ruled out.
    ASSERT_GT(peerIndex, 0);
    // Qt sends activated only for a choice made by the user, not when code sets the index, so the
    // test sends it itself.
    Q_EMIT person->activated(peerIndex);
    settle();
    EXPECT_EQ(console()->accessPerson, peerId());
    // No request may go out until the button is pressed.
    EXPECT_EQ(server->inspect().count("GET", ".*/access"), 0);

    button(QStringLiteral("access-inspect"))->click();
    waitIdle();
    const std::vector<zrtest::LoggedRequest> requests = server->inspect().requests();
    // Searches from the newest request backwards, so it finds the latest access read and not an
    // earlier one.
    const auto read = std::find_if(requests.rbegin(), requests.rend(),
                                   [](const zrtest::LoggedRequest& r) { return r.path.ends_with("/access"); });
    ASSERT_NE(read, requests.rend());
    EXPECT_NE(read->query.find("identityId=" + peerId().toStdString()), std::string::npos);
    EXPECT_EQ(read->query.find("resourceId"), std::string::npos) << "an empty item is no filter";
    // Two rows were seeded and one is left, the row of the chosen person.
    ASSERT_EQ(console()->accessRows.size(), 1);
    EXPECT_TRUE(console()->accessFetchedAt.has_value());
    EXPECT_NE(page()->findChild<QWidget*>(QStringLiteral("access-fetched")), nullptr);

    QWidget* card = page()->findChild<QWidget*>(QStringLiteral("access-card"));
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(showsText(card, QStringLiteral("Sam · @sam → Encrypted item · r-payroll")));
    EXPECT_TRUE(showsText(card, QStringLiteral("Identity: ") + peerId() + QStringLiteral("\nItem: r-payroll")));
    for (const char* tag : {"read", "edit", "Pending key exposure"})
        EXPECT_TRUE(showsText(card, QString::fromUtf8(tag))) << tag;
    // The row does carry this flag, but as false, so only a true flag may produce a tag.
    EXPECT_FALSE(showsText(card, QStringLiteral("Historical exposure")));
    QStringList titles;
    QStringList details;
    for (QWidget* path : card->findChildren<QWidget*>(QStringLiteral("access-path"))) {
        // The title is the second label of the tile, so a label added before it would shift this
        // lookup.
        titles.append(path->findChildren<QLabel*>().value(1)->text());
        details.append(path->findChild<QLabel*>(QStringLiteral("tile-subtitle"))->text());
    }
    // A team grant on the item itself is still direct; a recovery path is always custody.
    EXPECT_EQ(titles, (QStringList{"Direct access · accepted", "Inherited access · pending · currently inactive",
                                   "Recovery custodian · accepted"}));
    // Each line comes from one field of the first path, for example epoch 3 gives "Granted key
    // version: 3". With no inheritance path, the path line names just the source item.
    EXPECT_EQ(details.value(0), QStringLiteral("Granted by someone\nGranted rights: read\nGranted key version: 3\nTeam: "
                                               "t-1\nPath: r-payroll\nGrant: g-1"));
    // A missing sender leaves its line empty, while missing rights, epoch and team drop their
    // lines entirely.
    EXPECT_EQ(details.value(1), QStringLiteral("Granted by \nPath: g-finance → r-payroll\nGrant: g-2"));
    EXPECT_NE(button(QStringLiteral("access-revoke"), card), nullptr);

    // A row whose paths can no longer be revoked offers no revocation.
    JsonObject settled = accessRow(peerId());
    // The only path left is already revoked, so there is nothing a revocation could act on.
    settled.insert(QStringLiteral("paths"), JsonArray{JsonObject{{"sourceResourceId", "r-payroll"}, {"state", "revoked"}}});
    console()->redraw([&] { console()->accessRows = {settled}; });
    settle();
    EXPECT_EQ(button(QStringLiteral("access-revoke")), nullptr);
}

TEST_F(DevicesAccessSectionTest, RevocationNeedsTheAcknowledgementThenRotatesSignsAndReloadsTheFilters)
{
    server->seed().reportItems(kOrganizationId, QStringLiteral("access"), JsonArray{accessRow(peerId())});
    show(QStringLiteral("Access"));
    button(QStringLiteral("access-inspect"))->click();
    waitIdle();
    ASSERT_EQ(console()->accessRows.size(), 1);
    // No filter was chosen, so the first inspection covered everyone. The reload after the
    // revocation is measured against this count.
    const int reads = server->inspect().count("GET", ".*/access");

    // Opens the dialog, checks its text and fills in the reason and a fresh code, but leaves the
    // acknowledgement unticked. The dialog is returned open, so the caller decides whether to tick
    // it.
    const auto openRevocation = [&] {
        button(QStringLiteral("access-revoke"))->click();
        QDialog* asked = dialog();
        EXPECT_TRUE(showsText(asked, QStringLiteral("Revoke credential access")));
        // Each path line is the source, an arrow and the inheritance path. The inherited grant
        // gives "g-finance → g-finance → r-payroll", and the two paths without inheritance end
        // right after the arrow.
        EXPECT_EQ(description(asked),
                  QStringLiteral("Sam · @sam\n") + peerId() +
                      QStringLiteral("\nEncrypted item · r-payroll\nr-payroll\nRevoking inherited access removes its source "
                                     "grant and can remove access to the entire source subtree. Paths:\nr-payroll → "
                                     "\ng-finance → g-finance → r-payroll\nr-payroll → "));
        asked->findChild<QPlainTextEdit*>(QStringLiteral("admin-field-reason"))->setPlainText(QStringLiteral("Left the team"));
        enterCode(asked);
        return asked;
    };
    QDialog* asked = openRevocation();
    confirm(asked);
    waitIdle();
    // The reason and code were valid, so the missing acknowledgement alone stops the revocation.
    EXPECT_EQ(consoleError(), QStringLiteral("Review and acknowledge inherited access before revoking."));
    EXPECT_EQ(server->inspect().count("POST", "/v1/organizations/access-revoke"), 0) << "nothing was signed";

    // The first dialog was confirmed and is gone, so a new one is opened, with a new code.
    asked = openRevocation();
    asked->findChild<QCheckBox*>(QStringLiteral("admin-field-confirmed"))->setChecked(true);
    confirm(asked);
    waitIdle();
    EXPECT_EQ(consoleError(), QString());
    const JsonObject sent = sentData(QStringLiteral("organization.access-revoke"));
    EXPECT_EQ(sent.value(QStringLiteral("identityId")), JsonValue(peerId()));
    EXPECT_EQ(sent.value(QStringLiteral("resourceId")), JsonValue("r-payroll"));
    EXPECT_EQ(sent.value(QStringLiteral("reason")), JsonValue("Left the team"));
    // The trust data is checked for presence before it is read, since it may be absent.
    EXPECT_TRUE(organization->trust && organization->trust->value(QStringLiteral("rotation")).isObject())
        << "the incident rotation was recorded";
    // Reloaded with the section's filters (all members, all items), not the revoked row's.
    EXPECT_EQ(server->inspect().count("GET", ".*/access"), reads + 1);
    const std::vector<zrtest::LoggedRequest> requests = server->inspect().requests();
    const auto read = std::find_if(requests.rbegin(), requests.rend(),
                                   [](const zrtest::LoggedRequest& r) { return r.path.ends_with("/access"); });
    // Had the reload taken its filter from the revoked row, the peer's identity id would be in
    // this query.
    EXPECT_EQ(read->query.find("identityId"), std::string::npos);
}

TEST_F(DevicesAccessSectionTest, TheServerTakesADeviceSecurityChangeOnlyFromWhomTheTargetsRoleAllows)
{
    // The server's roles differ from the journal this client signs against, so only the server's
    // own check stands between the signer and the change.
    struct Case {
        const char* name;
        const char* signer;  // the signer's role on the server
        const char* target;  // the peer's role on the server
        bool taken;
    };
    // The first two cases must be refused and the third taken, so a server that refuses everything
    // or accepts everything fails the test.
    const Case cases[] = {{"a member acts on nobody", "member", "member", false},
                          {"an administrator may not act on an owner", "admin", "owner", false},
                          {"an administrator acts on a member", "admin", "member", true}};
    for (const Case& c : cases) {
        // Adds the case's name to any failure inside the loop.
        SCOPED_TRACE(c.name);
        // Seeding sets the role on the server only. No membership statement is journaled, which is
        // what makes the two differ.
        server->seed().member(kOrganizationId, identityId(), QString::fromLatin1(c.signer));
        server->seed().member(kOrganizationId, peerId(), QString::fromLatin1(c.target));
        // Read again in each round, because the accepted case lengthens the journal.
        const qsizetype journaled = server->inspect().journal(kOrganizationId).size();
        server->clock().advanceTotp(30);
        std::exception_ptr refused;
        // Posts through the console's api directly, without the page and its dialogs. An exception
        // is stored in refused instead of ending the test.
        wait(catchingVoid(endSessions(console()->api(), peerId(), server->totpCode(identityId())), &refused));
        // refused stays null when the server took the change, so !refused means accepted.
        EXPECT_EQ(!refused, c.taken);
        // A refused change must leave no journal entry, and an accepted one adds exactly one.
        EXPECT_EQ(server->inspect().journal(kOrganizationId).size(), journaled + (c.taken ? 1 : 0));
    }
}

}  // namespace
}  // namespace quorvane::test
