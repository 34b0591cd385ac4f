// The "Teams" and "Templates" sections against the loopback test server: a team created, then
// edited so a member leaves, which records an incident key rotation before signing and runs it
// after; an edit that removes nobody records none; a server copy that disagrees; and a
// permission template created in two dialogs, re-kinded (its rights filtered by kind) and deleted.

#include <QCheckBox>

#include "app/interface/management/teams_section.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/security_loop.h"
#include "tests/management/governance_console_fixture.h"

namespace quorvane::test {
namespace {

const QString kTeamOperation = QStringLiteral("organization.team.update");
const QString kTemplateOperation = QStringLiteral("organization.template.update");

class TeamsSectionTest : public GovernanceConsoleTest {
public:
    QWidget* card(const QString& prefix) const
    {
        for (QWidget* shown : page()->findChildren<QWidget*>())
            if (shown->objectName().startsWith(prefix) && shown->findChild<QPushButton*>())
                return shown;
        return nullptr;
    }
    QCheckBox* option(QDialog* shown, const QString& key, const QString& value) const
    {
        return shown->findChild<QCheckBox*>(QStringLiteral("admin-option-") + key + QLatin1Char('-') + value);
    }
    bool rotationRecorded() const
    {
        return organization->trust && organization->trust->value(OrganizationRotation::kRotation).isObject();
    }
};

TEST_F(TeamsSectionTest, AMemberWhoLeavesATeamStartsTheIncidentRotation)
{
    // The background security work, as unlocking from the screens starts it: idle while the home
    // screen runs nothing and shows no dialog.
    OrganizationSecurity::startSecurityMonitoring(
        connections(), [this] { return state().busy || !state().openDialogs().isEmpty(); },
        [](ExclusiveJob job) -> QCoro::Task<> { co_await job(); });
    openSection(QStringLiteral("Teams"));
    EXPECT_TRUE(showsText(page(), QStringLiteral("No teams created.")));
    press(QStringLiteral("team-create"));
    QDialog* create = waitForDialog(QStringLiteral("Create team"));
    type(create, QStringLiteral("name"), QStringLiteral("Payroll"));
    option(create, QStringLiteral("memberIds"), identityId())->setChecked(true);
    option(create, QStringLiteral("memberIds"), peerId())->setChecked(true);
    EXPECT_EQ(confirmWithCode(create), QString());
    EXPECT_EQ(errorShown(), QString());
    const JsonObject created = signedData(kTeamOperation);
    EXPECT_EQ(created.value("baseRevision"), JsonValue(0));
    EXPECT_EQ(created.value("deleted"), JsonValue(false));
    EXPECT_EQ(created.value("memberIds"), JsonValue(JsonArray{identityId(), peerId()}));
    EXPECT_FALSE(rotationRecorded()) << "adding members rotates nothing";
    QWidget* team = card(QStringLiteral("team-"));
    ASSERT_NE(team, nullptr);
    EXPECT_TRUE(showsText(team, QStringLiteral("Payroll")));
    EXPECT_TRUE(showsText(team, QStringLiteral("Sam · @sam")));
    grab(QStringLiteral("teams-section"));

    // Renaming only: no rotation either; the verified revision is the base.
    press(QStringLiteral("team-edit"), team);
    QDialog* edit = waitForDialog(QStringLiteral("Edit team"));
    EXPECT_TRUE(option(edit, QStringLiteral("memberIds"), peerId())->isChecked());
    type(edit, QStringLiteral("name"), QStringLiteral("Payroll team"));
    EXPECT_EQ(confirmWithCode(edit), QString());
    EXPECT_EQ(signedData(kTeamOperation).value("baseRevision"), JsonValue(1));
    EXPECT_FALSE(rotationRecorded());

    // Sam leaves: the rotation is recorded before the statement and runs after it.
    press(QStringLiteral("team-edit"), card(QStringLiteral("team-")));
    edit = waitForDialog(QStringLiteral("Edit team"));
    option(edit, QStringLiteral("memberIds"), peerId())->setChecked(false);
    EXPECT_EQ(confirmWithCode(edit), QString());
    EXPECT_EQ(errorShown(), QString());
    const JsonObject left = signedData(kTeamOperation);
    EXPECT_EQ(left.value("memberIds"), JsonValue(JsonArray{identityId()}));
    EXPECT_EQ(left.value("baseRevision"), JsonValue(2));
    ASSERT_TRUE(rotationRecorded() || organization->trust->value(OrganizationRotation::kLastRotationStatus).isObject())
        << "an incident rotation was recorded";
    // The edit made the work due and kicked a turn half a second later. A console still busy then
    // (a loaded machine) leaves the work to the loop's next 30-second tick: that tick's turn is run
    // here rather than waited for in real time.
    ASSERT_NE(connections().kickTimer(), nullptr) << "the edit kicked the security work";
    waitUntil([&] {
        return !connections().kickTimer()->isActive() && !connections().securityPollRunning() && !state().busy
            && state().openDialogs().isEmpty();
    });
    if (!organization->trust->value(OrganizationRotation::kLastRotationStatus).isObject())
        wait(OrganizationSecurity::pollSecurityWork(connections()));
    waitUntil([&] {
        return organization->trust && organization->trust->value(OrganizationRotation::kLastRotationStatus).isObject() &&
               !organization->securityProcessing;
    });
    const JsonValue ran = organization->trust->value(OrganizationRotation::kLastRotationStatus);
    EXPECT_EQ(ran["state"], JsonValue("completed")) << jsonEncode(ran).toStdString();
    EXPECT_EQ(ran["attempts"], JsonValue(1));
    EXPECT_FALSE(rotationRecorded()) << jsonEncode(organization->trust->value(OrganizationRotation::kRotation)).toStdString();
    EXPECT_FALSE(showsText(card(QStringLiteral("team-")), QStringLiteral("Sam · @sam")));

    // Deleting the team signs the verified members with deleted true.
    press(QStringLiteral("team-delete"), card(QStringLiteral("team-")));
    QDialog* remove = waitForDialog(QStringLiteral("Delete team"));
    EXPECT_EQ(textOf(QStringLiteral("admin-form-description"), remove),
              QStringLiteral("Payroll team\nTeam-based grants will lose eligibility and require rotation."));
    EXPECT_EQ(confirmWithCode(remove), QString());
    EXPECT_EQ(errorShown(), QString());
    const JsonObject deleted = signedData(kTeamOperation);
    EXPECT_EQ(deleted.value("deleted"), JsonValue(true));
    EXPECT_EQ(deleted.value("memberIds"), JsonValue(JsonArray{identityId()}));
    EXPECT_EQ(deleted.value("baseRevision"), JsonValue(3));
    EXPECT_TRUE(showsText(page(), QStringLiteral("No teams created.")));
}

TEST_F(TeamsSectionTest, AServerCopyThatDisagreesDecidesWhatMayBeSigned)
{
    openSection(QStringLiteral("Teams"));
    press(QStringLiteral("team-create"));
    QDialog* create = waitForDialog(QStringLiteral("Create team"));
    type(create, QStringLiteral("name"), QStringLiteral("Payroll"));
    option(create, QStringLiteral("memberIds"), identityId())->setChecked(true);
    ASSERT_EQ(confirmWithCode(create), QString());

    struct Row {
        const char* name;
        std::function<void(JsonObject&)> change;  // of the server's team row
        bool repairable;
        bool editable;
    };
    const Row rows[] = {
        {"other members at the same revision",
         [this](JsonObject& team) { team.insert(QStringLiteral("memberIds"), JsonArray{identityId(), peerId()}); }, true, true},
        {"another revision", [](JsonObject& team) { team.insert(QStringLiteral("revision"), 5); }, false, false},
    };
    zrtest::FaultMatch governance;
    governance.method = "GET";
    governance.path = QStringLiteral("/v1/organizations/%1/governance").arg(kOrganizationId).toStdString();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server->faults().clear();
        server->faults().on(governance).always().mutate([&row](JsonObject& answer) {
            JsonArray teams;
            for (const JsonValue& team : answer.value(QStringLiteral("teams")).toList()) {
                JsonObject changed = team.toObject();
                row.change(changed);
                teams.append(changed);
            }
            answer.insert(QStringLiteral("teams"), teams);
        });
        reload();
        QWidget* team = card(QStringLiteral("team-"));
        ASSERT_NE(team, nullptr);
        auto* notice = team->findChild<Notice*>(QStringLiteral("team-conflict"));
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->message().contains(QStringLiteral("Both sides agree on revision 1")), row.repairable);
        EXPECT_EQ(enabled(QStringLiteral("team-edit"), team), row.editable);
        EXPECT_EQ(enabled(QStringLiteral("team-delete"), team), row.editable);
        EXPECT_FALSE(showsText(team, QStringLiteral("Sam · @sam"))) << "the verified members are shown";
        if (row.editable)
            continue;
        // Reached anyway, an edit stops before any dialog.
        const int before = posts(QStringLiteral("/v1/organizations/governance/team.update"));
        QCoro::Task<> editing = ManagementTeams::editTeam(console(), console()->governanceRows(QStringLiteral("teams")).first());
        settle();
        EXPECT_EQ(dialog(), nullptr);
        if (dialog())
            dialog()->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
        waitUntil([&] { return editing.isReady(); });
        EXPECT_TRUE(console()->error.value_or(QString()).startsWith(QStringLiteral("SECURITY: ")));
        EXPECT_TRUE(console()->error.value_or(QString()).endsWith(QStringLiteral(" Refresh the organization; no statement was signed.")));
        EXPECT_EQ(posts(QStringLiteral("/v1/organizations/governance/team.update")), before);
    }
    server->faults().clear();
}

TEST_F(TeamsSectionTest, ATemplateIsChosenInTwoDialogsAndItsRightsFollowItsKind)
{
    EXPECT_EQ(ManagementTeams::templateRights(QStringLiteral("record")),
              (QStringList{"read", "write", "delete", "share", "owner"}));
    EXPECT_EQ(ManagementTeams::templateRights(QStringLiteral("group")),
              (QStringList{"read", "write", "delete", "share", "owner", "addrecord", "deleterecord", "editrecord"}));

    openSection(QStringLiteral("Templates"));
    EXPECT_TRUE(showsText(page(), QStringLiteral("No permission templates created.")));
    press(QStringLiteral("template-create"));
    QDialog* named = waitForDialog(QStringLiteral("Permission template"));
    type(named, QStringLiteral("name"), QStringLiteral("Editors"));
    choose(named, QStringLiteral("kind"), QStringLiteral("group"));
    EXPECT_EQ(confirm(named), QString());
    QDialog* rights = waitForDialog(QStringLiteral("Choose template permissions"));
    EXPECT_TRUE(option(rights, QStringLiteral("rights"), QStringLiteral("read"))->isChecked()) << "read from the start";
    EXPECT_FALSE(option(rights, QStringLiteral("rights"), QStringLiteral("write"))->isChecked());
    option(rights, QStringLiteral("rights"), QStringLiteral("write"))->setChecked(true);
    option(rights, QStringLiteral("rights"), QStringLiteral("addrecord"))->setChecked(true);
    EXPECT_EQ(confirmWithCode(rights), QString());
    EXPECT_EQ(errorShown(), QString());
    const JsonObject created = signedData(kTemplateOperation);
    EXPECT_EQ(created.value("kind"), JsonValue("group"));
    EXPECT_EQ(created.value("rights"), JsonValue(JsonArray{"read", "write", "addrecord"}));
    EXPECT_EQ(created.value("baseRevision"), JsonValue(0));
    QWidget* shown = card(QStringLiteral("template-"));
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(showsText(shown, QStringLiteral("Editors · group")));
    grab(QStringLiteral("templates-section"));

    // As a record template, the group-only rights are dropped from the preset.
    press(QStringLiteral("template-edit"), shown);
    named = waitForDialog(QStringLiteral("Permission template"));
    choose(named, QStringLiteral("kind"), QStringLiteral("record"));
    EXPECT_EQ(confirm(named), QString());
    rights = waitForDialog(QStringLiteral("Choose template permissions"));
    EXPECT_EQ(option(rights, QStringLiteral("rights"), QStringLiteral("addrecord")), nullptr);
    EXPECT_TRUE(option(rights, QStringLiteral("rights"), QStringLiteral("write"))->isChecked());
    EXPECT_EQ(confirmWithCode(rights), QString());
    const JsonObject edited = signedData(kTemplateOperation);
    EXPECT_EQ(edited.value("rights"), JsonValue(JsonArray{"read", "write"}));
    EXPECT_EQ(edited.value("baseRevision"), JsonValue(1));

    press(QStringLiteral("template-delete"), card(QStringLiteral("template-")));
    QDialog* remove = waitForDialog(QStringLiteral("Delete permission template"));
    EXPECT_EQ(textOf(QStringLiteral("admin-form-description"), remove),
              QStringLiteral("Editors\nExisting password grants remain unchanged."));
    EXPECT_EQ(confirmWithCode(remove), QString());
    const JsonObject deleted = signedData(kTemplateOperation);
    EXPECT_EQ(deleted.value("deleted"), JsonValue(true));
    EXPECT_EQ(deleted.value("kind"), JsonValue("record"));
    EXPECT_EQ(deleted.value("rights"), JsonValue(JsonArray{"read", "write"}));
    EXPECT_TRUE(showsText(page(), QStringLiteral("No permission templates created.")));
}

}  // namespace
}  // namespace quorvane::test
