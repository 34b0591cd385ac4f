// The questions of trust asked before a workspace's history is believed. An organization whose
// journal holds an older two-person approval that bound no target: the person compares the
// verified revision and head with a trusted device; declining, or an organization that locked
// while the question was open, records nothing, and confirming records the compared position. A
// personal vault: only its owner can be its authority, and nothing is asked.

#include "tests/editor/editor_fixture.h"
#include "tests/organization/journal_fixture.h"
#include "tests/pages/page_fixture.h"

#include "app/interface/home_state.h"
#include "app/interface/organization/organization_unlock_pages.h"
#include "app/interface/vault_home.h"
#include "app/organization/sharing/personal_workspaces.h"

#include <QLabel>
#include <QPushButton>

namespace quorvane::test {
namespace {

class LegacyApprovalReviewTest : public JournalTest, public HomeWindow {
public:
    OrganizationAccess* access = nullptr;
    Journal journal;
    void SetUp() override
    {
        JournalTest::SetUp();
        access = &organization(identityId());
        access->reason = QStringLiteral("Unlocked · TOTP verified");
        journal = journalOf(*access);
        unboundApprovalHistory();
        store->servers.append(ServerConnection(access->serverId, QStringLiteral("Acme server"), server->origin(),
                                               QStringLiteral("Connected · organizations unlock separately")));
        open(*store, QSize(1200, 800));
        state().mutate([this] {
            state().server(access->key());
            state().page = QStringLiteral("workspace");
        });
        settle();
    }

    void TearDown() override
    {
        close();
        JournalTest::TearDown();
    }


    void add(const JournalSigner& by, const QString& operation, const JsonObject& data)
    {
        const JsonObject entry = journal.add(by, operation, data);
        server->journals().append(kJournalOrganization, entry.value("proof").toText(), entry.value("certificate").toText());
    }

    // Five statements whose last appoints an owner through an approval that binds no target.
    void unboundApprovalHistory()
    {
        const qint64 expires = QDateTime::currentSecsSinceEpoch() + 3600;
        const JsonObject target{{"scopeId", kJournalOrganization}, {"identityId", second.identity.identityId}, {"role", "owner"}};
        add(self(), "membership.change", {{"identityId", first.identity.identityId}, {"role", "owner"}});
        add(self(), "organization.security-policy", {{"baseRevision", 0}, {"twoPersonApproval", true}});
        add(self(), "organization.approval.propose",
            {{"id", "p1"}, {"operation", "membership.change"}, {"targetData", target}, {"expiresAt", expires}});
        add(signer(first), "organization.approval.decide", {{"id", "p1"}, {"baseRevision", 1}, {"approved", true}, {"reason", "agreed"}});
        add(self(), "membership.change", {{"identityId", second.identity.identityId}, {"role", "owner"}, {"approvalId", "p1"}});
    }


    // Starts the review of the journal's present position and waits for its question.
    QCoro::Task<bool> startReview()
    {
        QCoro::Task<bool> reviewing = OrganizationUnlockPages::reviewLegacyApprovalHistory(
            state(), access, 5, 1, journal.head().textOr());
        waitUntil([&] { return dialog() != nullptr; });
        settle();
        return reviewing;
    }

    // The review's answer, or none when it failed.
    static std::optional<bool> answer(QCoro::Task<bool>& reviewing)
    {
        waitUntil([&] { return reviewing.isReady(); });
        return QCoro::waitFor(caught(std::move(reviewing)));
    }

    static QCoro::Task<std::optional<bool>> caught(QCoro::Task<bool> reviewing)
    {
        try {
            co_return co_await std::move(reviewing);
        } catch (...) {
            co_return std::nullopt;
        }
    }
};

TEST_F(LegacyApprovalReviewTest, TheComparedPositionIsRecordedOnlyWhenThePersonConfirms)
{
    // Declined: nothing recorded.
    QCoro::Task<bool> reviewing = startReview();
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->windowTitle(), QStringLiteral("Compare older approval history"));
    EXPECT_EQ(dialog()->findChild<QLabel*>(QStringLiteral("ask-body"))->text(),
              QStringLiteral("This organization contains 1 older approvals that did not bind their targets. Before "
                             "trusting them on this device, open Organization access on an already trusted, unlocked "
                             "device and compare the full verified authority revision and head below. Continue only "
                             "if both match. The server cannot provide this independent confirmation.\n\n"
                             "Organization: ")
                  + kJournalOrganization + QStringLiteral("\nRevision: 5\nHead: ") + journal.head().textOr());
    dialog()->findChild<QPushButton*>(QStringLiteral("ask-cancel"))->click();
    EXPECT_EQ(answer(reviewing), std::optional<bool>(false));
    EXPECT_FALSE(access->trust->contains("reviewedLegacyApprovalHead"));

    // Confirmed after the organization locked meanwhile: nothing recorded either.
    reviewing = startReview();
    connections().lock(*access);
    settle();
    if (dialog())
        dialog()->findChild<QPushButton*>(QStringLiteral("ask-confirm"))->click();
    EXPECT_EQ(answer(reviewing), std::optional<bool>(false));

    // Confirmed (with Enter) on an unlocked organization: the compared position is recorded.
    access = &organization(identityId());
    reviewing = startReview();
    QTest::keyClick(window->focusWidget(), Qt::Key_Return);
    EXPECT_EQ(answer(reviewing), std::optional<bool>(true));
    EXPECT_EQ(access->trust->value("reviewedLegacyApprovalHead"),
              JsonValue(JsonObject{{"revision", 5}, {"head", journal.head()}}));
}


TEST_F(LegacyApprovalReviewTest, APersonalVaultTrustsOnlyItsOwnOwnerAsAuthority)
{
    OrganizationAccess& personal = OrganizationSharing::personalWorkspace(connections(), sync(), sync().scope());
    ASSERT_TRUE(personal.unlocked());
    const QString path = "/v1/scopes/" + sync().scope() + "/authorization";
    struct Case {
        const char* name;
        QString served;  // the authority the server names
        std::optional<bool> answer;
    };
    const Case cases[] = {
        {"another identity", first.identity.identityId, std::nullopt},
        {"its owner", identityId(), true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const QString served = each.served;
        server->faults()
            .on({"GET", path.toStdString(), {}, {}, {}})
            .mutate([served](JsonObject& reply) { reply.insert("authorityId", served); });
        QCoro::Task<bool> confirming = OrganizationUnlockPages::confirmOrganizationAuthority(state(), &personal);
        EXPECT_EQ(answer(confirming), each.answer);
        EXPECT_EQ(dialog(), nullptr) << "a personal vault asks nothing";
        EXPECT_EQ(personal.trust->value("authority"), each.answer ? JsonValue(identityId()) : JsonValue());
        server->faults().clear();
    }
}

}  // namespace
}  // namespace quorvane::test
