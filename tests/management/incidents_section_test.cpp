// The console's Incidents section against the loopback test server: a block the server started on
// its own is confirmed by the owner as a signed suspension, its credential task is updated and
// the incident closed, each through its dialog and a fresh code; the section refuses a server
// incident the verified journal does not back; the rotation run says what remains on this device;
// and the rotation progress card reads the saved job.

#include "tests/management/console_section_fixture.h"

#include "app/interface/management/incidents_section.h"
#include "app/organization/rules/local_exclusions.h"

namespace quorvane::test {
namespace {

using IncidentsSectionTest = ConsoleSectionTest;

// Builds an incident in the shape the server reports it: open, at revision 1, with a single item
// on the root group whose rotation and credential work are both pending. The epochs 1 and 2 are
// what the card later prints as "Exposed key 1 → target 2", and revision 1 is the base the first
// signed update has to name. The id also forms the card's object name, "incident-" plus the id.
JsonObject serverIncident(const QString& id, const QString& identityId, const QString& kind)
{
    return JsonObject{{"id", id},
                      {"kind", kind},
                      {"identityId", identityId},
                      {"status", "open"},
                      {"created", 1'700'000'000},
                      {"reason", "Server saw a password spray"},
                      {"source", "server"},
                      {"revision", 1},
                      {"items", JsonArray{JsonObject{{"resourceId", kRootGroup},
                                                     {"rotationStatus", "pending"},
                                                     {"credentialStatus", "pending"},
                                                     {"exposedEpoch", 1},
                                                     {"targetEpoch", 2}}}}};
}

// Walks one incident through its whole life, each step building on the state the previous one
// left: containment suspends the peer, two task updates raise the revision from 1 to 3, and the
// close is signed against revision 3. The steps can't be reordered without changing the expected
// revisions and the assignee list.
TEST_F(IncidentsSectionTest, AServerBlockIsConfirmedItsTaskResolvedAndTheIncidentClosed)
{
    // "lockout" is chosen because the console does not know that kind: the card still shows the
    // word as reported, while the suspension signed below carries "compromise". The report is
    // seeded before the section opens so that the first drawing already includes it.
    server->seed().reportItems(kOrganizationId, "incidents", {serverIncident("inc-1", peerId(), "lockout")});
    openSection(QStringLiteral("Incidents"));
    QWidget* card = page()->findChild<QWidget*>(QStringLiteral("incident-inc-1"));
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(showsText(card, QStringLiteral("lockout · Sam · @sam")));
    // Searched without an object name, so this takes the first notice Qt finds inside the card.
    auto* awaiting = card->findChild<Notice*>();
    ASSERT_NE(awaiting, nullptr);
    EXPECT_EQ(awaiting->message(), QStringLiteral("Server containment awaits organization-owner confirmation before "
                                                  "cryptographic exclusion can proceed."));
    auto* summary = card->findChild<QLabel*>(QStringLiteral("incident-task-summary"));
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->text(), QStringLiteral("Exposed key 1 → target 2 · Assigned to Nobody"));

    grab(QStringLiteral("incidents-server-block"));
    press("Confirm organization containment");
    ASSERT_EQ(title(), QStringLiteral("Confirm organization containment"));
    EXPECT_EQ(dialog()->findChild<QPlainTextEdit*>(QStringLiteral("admin-field-reason"))->toPlainText(),
              QStringLiteral("Server saw a password spray"))
        << "prefilled with the server's reason";
    confirmDialog(QString());
    waitLoaded();
    EXPECT_EQ(dialog(), nullptr) << formError().toStdString();
    EXPECT_EQ(error(), QString());
    // The data and the operation name are both read from the end of the journal, so they have to
    // be checked before the next dialog signs another statement.
    const JsonObject suspension = lastStatementData();
    EXPECT_EQ(journalOperations().last(), QStringLiteral("organization.member-security"));
    EXPECT_EQ(suspension.value("incidentId"), JsonValue("inc-1"));
    EXPECT_EQ(suspension.value("kind"), JsonValue("compromise")) << "an unknown kind is confirmed as a compromise";
    EXPECT_EQ(suspension.value("reason"), JsonValue("Server saw a password spray"));
    // Besides the statement's content, the organization state held on this device must already
    // treat the peer as suspended; the assignee list further down depends on it.
    EXPECT_TRUE(OrganizationSecurity::memberSuspended(*organization, peerId()));
    QWidget* progress = page()->findChild<QWidget*>(QStringLiteral("rotation-progress"));
    EXPECT_NE(progress, nullptr) << "the prepared incident rotation shows its card";
    // The expectation above does not stop the test when the card is missing, so the pointer is
    // guarded before use.
    if (progress) {
        EXPECT_TRUE(showsText(progress, QStringLiteral("Rotation progress on this device")));
    }

    // The task: replaced, assigned to this identity, with a note.
    press("Update credential task");
    ASSERT_EQ(title(), QStringLiteral("Update external credential replacement"));
    auto* assignees = dialog()->findChild<QComboBox*>(QStringLiteral("admin-field-assigneeId"));
    ASSERT_NE(assignees, nullptr);
    // findData returns -1 when no entry carries the value. The peer is still in the organization
    // but was suspended a moment ago, which is enough to drop him from the list.
    EXPECT_EQ(assignees->findData(peerId()), -1) << "only active members are offered";
    choose(QStringLiteral("credentialStatus"), QStringLiteral("replaced"));
    choose(QStringLiteral("assigneeId"), identityId());
    dialog()->findChild<QPlainTextEdit*>(QStringLiteral("admin-field-note"))->setPlainText(QStringLiteral("Rotated the VPN key"));
    confirmDialog(QString());
    waitLoaded();
    EXPECT_EQ(dialog(), nullptr) << formError().toStdString();
    EXPECT_EQ(error(), QString());
    const JsonObject update = lastStatementData();
    EXPECT_EQ(journalOperations().last(), QStringLiteral("organization.incident-update"));
    EXPECT_EQ(update.value("resourceId"), JsonValue(kRootGroup));
    // Still 1, the seeded revision: confirming the containment did not raise it. This update makes
    // it 2 and the unassigning one makes it 3, which is the base the close names.
    EXPECT_EQ(update.value("baseRevision"), JsonValue(1));
    EXPECT_EQ(update.value("credentialStatus"), JsonValue("replaced"));
    EXPECT_EQ(update.value("assigneeId"), JsonValue(identityId()));
    // Looked up again instead of reusing the earlier pointer, so that the text read belongs to the
    // card as drawn after the update.
    card = page()->findChild<QWidget*>(QStringLiteral("incident-inc-1"));
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("incident-task-summary"))->text(),
              QStringLiteral("Exposed key 1 → target 2 · Assigned to Robin · @robin\nRotated the VPN key"));

    // "Unassigned" signs a null assignee.
    press("Update credential task");
    choose(QStringLiteral("assigneeId"), QString());
    confirmDialog(QString());
    waitLoaded();
    // Presence and null are checked separately, because an omitted assignee and an explicit null
    // are different statements and the second check alone might not tell them apart.
    EXPECT_TRUE(lastStatementData().contains("assigneeId"));
    EXPECT_TRUE(lastStatementData().value("assigneeId").isNull());

    press("Close incident");
    ASSERT_EQ(title(), QStringLiteral("Close security incident"));
    confirmDialog(QString());
    waitLoaded();
    EXPECT_EQ(error(), QString());
    EXPECT_EQ(lastStatementData().value("close"), JsonValue(true));
    EXPECT_EQ(lastStatementData().value("baseRevision"), JsonValue(3));
    card = page()->findChild<QWidget*>(QStringLiteral("incident-inc-1"));
    EXPECT_EQ(card->findChild<Tag*>(QStringLiteral("incident-status"))->text(), QStringLiteral("closed"));
    // A closed incident keeps these two buttons but disables them, whereas the containment button
    // is not there at all, hence the comparison with a null pointer below.
    EXPECT_FALSE(button("Close incident")->isEnabled());
    EXPECT_FALSE(button("Update credential task")->isEnabled());
    EXPECT_EQ(button("Confirm organization containment"), nullptr);
}

// Covers two ways an identity can fail the membership check: one the journal has never named, and
// one it names but whose last role is "removed". Both must end in the same refusal, with no dialog
// and no new statement.
TEST_F(IncidentsSectionTest, AServerIncidentTheJournalDoesNotBackSignsNothing)
{
    const QString stranger = QStringLiteral("stranger-identity-0000000000000000000000000");
    // Kit was a member and has been removed.
    PeerIdentity kit;
    const QString kitId = kit.identity.identityId;
    // Adding and then removing Kit leaves the identity in the journal's history, so a check for
    // mere mention would accept it; what counts is the current role.
    journalStatement("membership.change", {{"identityId", kitId}, {"role", "member"}});
    journalStatement("membership.change", {{"identityId", kitId}, {"role", "removed"}});
    server->seed().member(kOrganizationId, kitId, "removed");
    server->seed().reportItems(kOrganizationId, "incidents",
                               {serverIncident("inc-2", stranger, "compromise"),
                                serverIncident("inc-3", kitId, "compromise")});
    // Loads again after the journal was extended, so that the device works from the two membership
    // statements when it judges the incidents.
    ASSERT_EQ(load(), QString());
    openSection(QStringLiteral("Incidents"));

    // Counted after the setup, since the membership statements above are journal entries too; from
    // here on the number must not move.
    const int statements = server->inspect().journal(kOrganizationId).size();
    const QString refusal = QStringLiteral("SECURITY: The server incident names an identity that is not a current member "
                                           "in the verified organization journal. Refresh the organization; no "
                                           "suspension was signed.");
    // Without this the loop below would pass with no rows to run over.
    ASSERT_EQ(console()->rows(QStringLiteral("incidents")).size(), 2) << error().toStdString();
    for (const JsonObject& incident : console()->rows(QStringLiteral("incidents"))) {
        SCOPED_TRACE(incident.value("id").textOr().toStdString());
        // Clears the refusal left by the previous incident; otherwise the second pass could
        // succeed on the first one's message.
        console()->redraw([&] { console()->error.reset(); });
        // Calls the section's entry point directly with the row, so the refusal is shown to come
        // from the action itself and not from a missing or disabled button.
        ManagementIncidents::adoptServerIncident(console(), incident);
        settle();
        EXPECT_EQ(dialog(), nullptr);
        EXPECT_EQ(error(), refusal);
    }
    EXPECT_EQ(server->inspect().journal(kOrganizationId).size(), statements);
}

// Runs the rotation under three conditions, held by other work, held by a prepared share, and
// free, then draws the progress card from job records written straight into the trust state. Each
// condition is undone before the next, so a message can be traced to one cause.
TEST_F(IncidentsSectionTest, TheRotationRunAndTheProgressCardSayWhatThisDeviceHolds)
{
    openSection(QStringLiteral("Incidents"));
    EXPECT_TRUE(showsText(page(), QStringLiteral("No security incidents or offboarding cases.")));
    EXPECT_EQ(page()->findChild<QWidget*>(QStringLiteral("rotation-progress")), nullptr);
    // While other organization work runs, the run only says so; a prepared share holds it too.
    organization->securityProcessing = true;
    press("Run / retry key rotations");
    waitLoaded();
    // A run that is held back counts as an outcome, not a failure: it fills the rotation message
    // and leaves the error empty.
    EXPECT_EQ(error(), QString());
    EXPECT_EQ(console()->rotationMessage,
              QStringLiteral("Rotation work remains queued or blocked. Organization work is already in progress"));
    EXPECT_EQ(page()->findChild<Notice*>(QStringLiteral("management-rotation-message"))->message(),
              *console()->rotationMessage);
    organization->securityProcessing = false;
    // The share is an empty object, so its presence alone is enough to hold the run.
    organization->trust->insert("rotation", JsonObject{{"share", JsonObject{}}});
    press("Run / retry key rotations");
    waitLoaded();
    EXPECT_EQ(console()->rotationMessage,
              QStringLiteral("Rotation work remains queued or blocked. Finish the prepared share with a fresh "
                             "authenticator code before automatic work can resume"));
    organization->trust->remove("rotation");

    // Nothing holds it: the run loads what it needs itself, also when the organization vault was
    // never loaded on this device, and says that no job remains.
    press("Run / retry key rotations");
    waitLoaded();
    EXPECT_EQ(error(), QString());
    EXPECT_EQ(console()->rotationMessage,
              QStringLiteral("This client has no remaining rotation job. Review the server incident items for "
                             "organization-wide completion."));

    // A job without state, counts or times; then one that failed.
    organization->trust->insert("lastRotationStatus", JsonObject{});
    // Changing section redraws the page from the trust state edited above, and shows that the
    // Recovery section carries the progress card as well.
    console()->move(QStringLiteral("Recovery"));
    settle();
    // Gives an empty string for a missing label, so an absent card shows up as a failed comparison
    // instead of a null dereference.
    auto text = [&](const char* key) {
        auto* label = page()->findChild<QLabel*>(QString::fromLatin1(key));
        return label ? label->text() : QString();
    };
    // An empty record falls back field by field: the state reads "queued", the completed count and
    // attempts read 0, the unknown total reads "?", and a missing time becomes "No server activity
    // recorded".
    EXPECT_EQ(text("rotation-state"), QStringLiteral("Last recorded state: queued"));
    EXPECT_EQ(text("rotation-counts"),
              QStringLiteral("0 of ? items committed · 0 attempts · Updated No server activity recorded"));
    // The empty last status is still stored at this point, so reading "blocked" and "2 of 5"
    // proves that the current job takes precedence over it.
    organization->trust->insert("rotation", JsonObject{{"state", "blocked"}, {"completedCount", 2}, {"totalCount", 5},
                                                       {"attempts", 3}, {"lastError", "No usable key for g1"}});
    organization->trust->insert("rotationWarnings", JsonArray{"Item g1 waits for its custodian"});
    console()->move(QStringLiteral("Incidents"));
    settle();
    EXPECT_EQ(text("rotation-state"), QStringLiteral("Last recorded state: blocked")) << "the job before the last status";
    // Compares just the beginning, leaving whatever follows "Updated" open.
    EXPECT_TRUE(text("rotation-counts").startsWith(QStringLiteral("2 of 5 items committed · 3 attempts · Updated ")));
    EXPECT_EQ(page()->findChild<Notice*>(QStringLiteral("rotation-error"))->message(), QStringLiteral("No usable key for g1"));
    EXPECT_TRUE(showsText(page(), QStringLiteral("Item g1 waits for its custodian")));
    // Both records have to go, because the last status alone was enough to show the card earlier.
    organization->trust->remove("rotation");
    organization->trust->remove("lastRotationStatus");
    console()->move(QStringLiteral("Incidents"));
    settle();
    EXPECT_EQ(page()->findChild<QWidget*>(QStringLiteral("rotation-progress")), nullptr);
}

}  // namespace
}  // namespace quorvane::test
