// The founding owner's authority migration review from the real window against the loopback
// test server: this identity founded an organization whose server proposes a starting point; the
// page shows it, the dialog signs the checkpoint once however often "Approve and upgrade" is
// pressed, and a checkpoint whose dry run fails is never sent. The signer rule as a table over
// legacy statements of a founder who exists only on paper.

#include "tests/editor/editor_fixture.h"
#include "tests/organization/organization_road_fixture.h"
#include "tests/organization/peer_identity.h"
#include "tests/pages/page_fixture.h"

#include "app/interface/home_state.h"
#include "app/interface/organization/authority_migration.h"
#include "app/interface/vault_home.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/rules/authorization_load.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace quorvane::test {
namespace {

QCoro::Task<> answerInto(QCoro::Task<bool> task, std::shared_ptr<std::optional<bool>> into)
{
    try {
        *into = co_await std::move(task);
    } catch (...) {
        *into = false;
    }
}

class AuthorityMigrationTest : public OrganizationRoadTest, public HomeWindow {
public:
    OrganizationAccess* organization = nullptr;
    void SetUp() override
    {
        OrganizationRoadTest::SetUp();
        const JsonObject device = registerOrganizationDevice();
        connections().control(server->origin()).state()->insert("createdOrganizations",
                                                                JsonObject{{kOrganizationId, identityId()}});
        organization = &unlock(device.value("deviceId").toText());
        server->journals().setFields(
            kOrganizationId,
            {{"migrationRequired", true},
             {"migrationRoles", JsonArray{JsonObject{{"identityId", identityId()}, {"role", "owner"}}}},
             {"migrationRoots", JsonArray()},
             {"migrationPolicy", JsonObject{{"revision", 0}, {"verifiedOnly", false}, {"proof", nullptr}}},
             {"legacyStatementsHash", authorityProofHash("[]")},
             {"legacyStatements", JsonArray()}});
        // The load pins the founder and keeps the document, then asks for the migration.
        ASSERT_FALSE(failureOf(OrganizationTrust::loadAuthorization(connections(), organization)).isEmpty());
        ASSERT_TRUE(organization->authorization());

        open(*store, QSize(1200, 800));
        settle();
    }

    void TearDown() override
    {
        m_reviews.clear();
        close();
        OrganizationRoadTest::TearDown();
    }

    // Reviews started by reviewWithoutDialog, kept until the test ends.
    std::vector<QCoro::Task<>> m_reviews;


    int checkpointPosts() const { return server->inspect().count("POST", "/v1/organizations/authority-checkpoint"); }

    // Starts a review and waits until it answered or opened a dialog: the answer, none while it
    // still waits behind a dialog (which dialog() then shows).
    std::optional<bool> reviewWithoutDialog()
    {
        auto result = std::make_shared<std::optional<bool>>();
        m_reviews.push_back(answerInto(OrganizationAdministration::reviewAuthorityMigration(state(), organization), result));
        waitUntil([&] { return result->has_value() || dialog() != nullptr; });
        return *result;
    }

    // Starts the review and waits for its dialog, ticked and with a fresh code typed.
    QDialog* openReviewed(std::shared_ptr<std::optional<bool>> result)
    {
        QCoro::Task<> reviewing =
            answerInto(OrganizationAdministration::reviewAuthorityMigration(state(), organization), result);
        waitUntil([&] { return dialog() && dialog()->objectName() == QStringLiteral("authority-migration-dialog"); });
        QDialog* review = dialog();
        QPushButton* approve = review->findChild<QPushButton*>(QStringLiteral("migration-approve"));
        EXPECT_FALSE(approve->isEnabled()) << "nothing is approved before the box is ticked";
        review->findChild<QCheckBox*>(QStringLiteral("migration-reviewed"))->setChecked(true);
        EXPECT_TRUE(approve->isEnabled());
        review->findChild<QLineEdit*>(QStringLiteral("migration-code"))->setText(nextCode());
        return review;
    }

    // A legacy statement claiming to be of `issuer`; only its payload is read by the signer rule.
    QString legacy(const QString& issuer, const QString& operation, const JsonObject& data) const
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return crypto::signStatement(m_paper.device, crypto::StatementClaims{issuer, m_paper.deviceId, server->origin(),
                                                                            now, now + 600, newId(), operation, data});
    }

    PeerIdentity m_paper;
};

TEST_F(AuthorityMigrationTest, TheFounderApprovesOnceHoweverOftenThePressComes)
{
    std::unique_ptr<QWidget> page(OrganizationAdministration::authorityMigrationPage(state(), organization));
    EXPECT_NE(page->findChild<QPushButton*>(QStringLiteral("migration-review")), nullptr);
    EXPECT_TRUE(showsText(page.get(), QStringLiteral("Upgrade this organization to signed, ordered membership changes.")));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("migration-ask-founder")), nullptr);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("migration-policy"))->text(),
              QStringLiteral("Sharing with verified members only: Disabled"));

    auto result = std::make_shared<std::optional<bool>>();
    QDialog* review = openReviewed(result);
    QPushButton* approve = review->findChild<QPushButton*>(QStringLiteral("migration-approve"));
    approve->click();
    EXPECT_FALSE(approve->isEnabled()) << "busy while the upgrade runs";
    approve->click();
    waitUntil([&] { return result->has_value(); });
    EXPECT_TRUE(**result);
    EXPECT_EQ(checkpointPosts(), 1) << "a second press neither signs nor posts again";
    EXPECT_EQ(server->journals().revision(kOrganizationId), 1);
    ASSERT_TRUE(organization->authorization());
    EXPECT_NE(organization->authorization()->value("migrationRequired"), JsonValue(true));

    // Upgraded: another review finds nothing to approve and opens no dialog.
    const std::optional<bool> again = reviewWithoutDialog();
    EXPECT_EQ(dialog(), nullptr) << "an upgraded organization was offered the migration again";
    EXPECT_EQ(again, std::optional<bool>(true));
    EXPECT_EQ(checkpointPosts(), 1);
}

TEST_F(AuthorityMigrationTest, AFailedDryRunSendsNothingAndKeepsTheDialogForAnotherTry)
{
    // A journal this device already holds further along: the checkpoint cannot be its start.
    JsonObject record = AuthorityJournal::emptyRecord(identityId());
    record.insert("revision", 9);
    record.insert("head", authorityProofHash("elsewhere"));
    organization->trust->insert("authorityJournal", record);
    const QString before = jsonEncode(*organization->trust);

    auto result = std::make_shared<std::optional<bool>>();
    QDialog* review = openReviewed(result);
    // Approved from the keyboard, by Enter in the code and by Space on the button: everything is
    // off while the checkpoint is prepared, and the focus is back where it was after the failure,
    // so the next key goes there.
    auto* code = review->findChild<QLineEdit*>(QStringLiteral("migration-code"));
    const QString typed = code->text();
    const struct {
        const char* name;
        QString pressed;
        Qt::Key key;
        QString codeAfter;
    } presses[] = {
        {"Enter in the code", QStringLiteral("migration-code"), Qt::Key_Return, typed.chopped(1)},
        {"Space on Approve and upgrade", QStringLiteral("migration-approve"), Qt::Key_Space, typed},
    };
    auto* error = review->findChild<Notice*>(QStringLiteral("migration-error"));
    for (const auto& step : presses) {
        SCOPED_TRACE(step.name);
        code->setText(typed);
        error->hide();
        QWidget* control = review->findChild<QWidget*>(step.pressed);
        control->setFocus(Qt::TabFocusReason);
        code->deselect();
        QTest::keyClick(control, step.key);
        waitUntil([&] { return !error->isHidden(); });
        settle();
        EXPECT_FALSE(error->message().isEmpty());
        EXPECT_EQ(checkpointPosts(), 0);
        EXPECT_EQ(jsonEncode(*organization->trust), before) << "the dry run stores nothing";
        EXPECT_EQ(dialog(), review);
        EXPECT_TRUE(review->findChild<QPushButton*>(QStringLiteral("migration-approve"))->isEnabled());
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName().toStdString(), step.pressed.toStdString());
        QTest::keyClick(focused, Qt::Key_End);
        QTest::keyClick(focused, Qt::Key_Backspace);
        EXPECT_EQ(code->text().toStdString(), step.codeAfter.toStdString());
    }
    review->findChild<QPushButton*>(QStringLiteral("migration-cancel"))->click();
    waitUntil([&] { return result->has_value(); });
    EXPECT_FALSE(**result);
}

TEST_F(AuthorityMigrationTest, TheSignerRule)
{
    const QString own = identityId();
    const QString founder = m_paper.identity.identityId;
    const QString stranger = PeerIdentity().identity.identityId;
    const auto roles = [](std::initializer_list<std::pair<QString, const char*>> entries) {
        JsonArray list;
        for (const auto& [identity, role] : entries)
            list.append(JsonObject{{"identityId", identity}, {"role", role}});
        return list;
    };
    const QString appointed = legacy(founder, "membership.change", {{"identityId", own}, {"role", "owner"}});
    const QString appointedByStranger = legacy(stranger, "membership.change", {{"identityId", own}, {"role", "owner"}});
    const QString contained = legacy(own, "organization.member-security", {{"identityId", founder}, {"suspended", true}});
    const QString removed = legacy(own, "membership.change", {{"identityId", founder}, {"role", "removed"}});
    const QString strangerAppointed = legacy(founder, "membership.change", {{"identityId", stranger}, {"role", "owner"}});
    const QString containedByStranger =
        legacy(stranger, "organization.member-security", {{"identityId", founder}, {"suspended", true}});
    struct Case {
        const char* name;
        JsonValue pinned;
        QString authorityId;
        JsonArray roles;
        QStringList statements;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"the founder, whatever the roles say", own, own, roles({{own, "member"}}), {}, true},
        {"the pinned founder, under a document naming another authority", own, founder, roles({{own, "owner"}}), {},
         false},
        {"no pinned authority", JsonValue(), own, roles({{own, "owner"}}), {}, false},
        {"a pinned authority other than the document's", founder, own, roles({{own, "owner"}}), {}, false},
        {"an owner the founder never appointed", founder, founder, roles({{own, "owner"}}), {contained}, false},
        {"appointed by someone else", founder, founder, roles({{own, "owner"}}), {appointedByStranger, contained}, false},
        {"another successor contained the founder", founder, founder, roles({{own, "owner"}}),
         {strangerAppointed, containedByStranger}, false},
        {"appointed, founder contained", founder, founder, roles({{own, "owner"}}), {appointed, contained}, true},
        {"appointed, founder contained, not proposed as owner", founder, founder, roles({{own, "admin"}}),
         {appointed, contained}, false},
        {"appointed, founder removed and listed removed", founder, founder,
         roles({{own, "owner"}, {founder, "removed"}}), {appointed, removed}, true},
        {"appointed, founder removed but listed owner", founder, founder, roles({{own, "owner"}, {founder, "owner"}}),
         {appointed, removed}, false},
        {"appointed, founder neither removed nor contained", founder, founder, roles({{own, "owner"}}), {appointed},
         false},
        {"appointed, founder listed removed without a signed removal", founder, founder,
         roles({{own, "owner"}, {founder, "removed"}}), {appointed}, false},
        {"an undecodable statement is skipped", founder, founder, roles({{own, "owner"}}),
         {QStringLiteral("not.a.token"), appointed, contained}, true},
    };
    for (const Case& c : cases) {
        if (c.pinned.isNull())
            organization->trust->remove("authority");
        else
            organization->trust->insert("authority", c.pinned);
        JsonArray statements;
        for (const QString& proof : c.statements)
            statements.append(JsonObject{{"proof", proof}});
        const JsonObject document{{"authorityId", c.authorityId},
                                  {"migrationRequired", true},
                                  {"migrationRoles", c.roles},
                                  {"legacyStatements", statements}};
        EXPECT_EQ(OrganizationAdministration::authorityMigrationSigner(connections(), *organization, document), c.allowed)
            << c.name;
    }
    // The page of a non-signer asks the founder instead.
    organization->trust->insert("authority", founder);
    organization->authorization()->insert("authorityId", founder);
    std::unique_ptr<QWidget> page(OrganizationAdministration::authorityMigrationPage(state(), organization));
    EXPECT_EQ(page->findChild<QPushButton*>(QStringLiteral("migration-review")), nullptr);
    EXPECT_NE(page->findChild<QLabel*>(QStringLiteral("migration-ask-founder")), nullptr);
    // And a review the non-signer starts anyway opens no dialog.
    const std::optional<bool> answer = reviewWithoutDialog();
    EXPECT_EQ(dialog(), nullptr) << "a non-signer was offered the approval";
    EXPECT_EQ(answer, std::optional<bool>(false));
}

}  // namespace
}  // namespace quorvane::test
