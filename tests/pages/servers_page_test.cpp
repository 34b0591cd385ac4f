// The servers page and the join page from the real window: adding, opening and removing saved
// servers (with what is kept locally for them), "Check HTTPS" against the loopback test server,
// and the invitation link that saves only its server's address.
#include <QLabel>

#include "app/interface/pages/join_panel.h"
#include "tests/pages/server_fixture.h"

namespace quorvane {
namespace {

using test::byKey;
using test::openPage;
using test::settle;
using test::showsText;
using test::waitUntil;

// Has to match the password that SetUp() gives to createIdentity(), because the tests lock the
// store and unlock it again with this one.
const QString kPassword = QStringLiteral("correct horse battery");

// The helpers find cards and saved servers by id at the moment of the call, since the tests keep
// adding and removing servers while the pages are open.
class ServersPageTest : public test::ServerPagesTest {
protected:
    // Null when the current page shows no card for the id. The tests use that both to find a card
    // and to prove that a removed one is gone.
    QWidget* card(const QString& serverId) const
    {
        return frame()->findChild<QWidget*>(QStringLiteral("server-card-") + serverId);
    }

    // A missing card ends only this helper, as ASSERT does in any function; the calling test runs
    // on with the failure recorded.
    void pressOnCard(const QString& serverId, const QString& key)
    {
        QWidget* shown = card(serverId);
        ASSERT_NE(shown, nullptr) << serverId.toStdString();
        byKey(shown, key)->click();
        settle();
    }

    // "Remove" on the server's card, confirmed with Enter in the confirmation dialog.
    void removeServer(const QString& serverId)
    {
        pressOnCard(serverId, QStringLiteral("remove-server"));
        QDialog* asked = waitForDialog(QStringLiteral("ask-dialog"));
        ASSERT_NE(asked, nullptr);
        EXPECT_EQ(asked->windowTitle(), QStringLiteral("Remove connection?"));
        // The confirmation is answered through whatever has the focus when the dialog opens, so
        // this also checks that Enter alone is enough to confirm.
        key(Qt::Key_Return);
        waitForNoDialog();
        // A closed dialog does not mean that the removal is done. Waiting for busy to clear as
        // well keeps the callers from checking the store halfway through.
        waitUntil([&] { return !state().busy; });
    }

    // The newest message: with one toast on screen and two more waiting, it is the second of the
    // waiting ones. The toast on screen counts only when the queue is empty.
    QString lastToast() const
    {
        const QStringList queued = state().queuedToasts();
        return queued.isEmpty() ? state().currentToast() : queued.last();
    }

    // Points into the store's own list, so use the result at once: adding or removing a server can
    // leave it dangling. Null when no saved server has the id.
    const ServerConnection* saved(const QString& id) const
    {
        for (const ServerConnection& server : app.store().servers)
            if (server.id == id)
                return &server;
        return nullptr;
    }

    // Hides the fixture's state(), which is not const, so that lastToast() can call it from a
    // const method.
    VaultHomeState& state() const { return app.state(); }
};

TEST_F(ServersPageTest, AddsOpensAndRemovesServersWithTheirLocalData)
{
    openPage(app, QStringLiteral("servers"));
    ASSERT_NE(card(QStringLiteral("public-velmaris")), nullptr) << "the suggested public server";

    press(QStringLiteral("add-server-button"));
    QDialog* adding = waitForDialog(QStringLiteral("add-server"));
    EXPECT_EQ(notice(adding, QStringLiteral("add-server-notice")),
              QStringLiteral("Saves a connection only. No credentials are transmitted and no account is registered "
                             "until you connect to this server."));
    ASSERT_EQ(focus()->objectName(), QStringLiteral("server-address"));
    type(QStringLiteral("https://Vault.Northwind.example/"));
    key(Qt::Key_Tab);
    type(QStringLiteral("Northwind"));
    key(Qt::Key_Return);
    waitForNoDialog();
    // The suggested public server is already in the list, so one added server makes two, with the
    // new one at the end.
    ASSERT_EQ(store().servers.size(), 2);
    // A copy, not a reference: the id is still needed after this server has been removed from the
    // list.
    const ServerConnection added = store().servers.last();
    EXPECT_EQ(added.url, QStringLiteral("https://vault.northwind.example"));
    QWidget* addedCard = card(added.id);
    ASSERT_NE(addedCard, nullptr);
    EXPECT_TRUE(showsText(addedCard, QStringLiteral("Northwind")));
    EXPECT_TRUE(showsText(addedCard, QStringLiteral("https://vault.northwind.example")));
    EXPECT_TRUE(showsText(addedCard, QStringLiteral("Not connected")));

    pressOnCard(added.id, QStringLiteral("open-workspace"));
    EXPECT_EQ(state().workspace, added.id);
    EXPECT_EQ(state().page, QStringLiteral("workspace"));

    // What is kept locally for the server, and one personal record that must survive.
    VaultRecord kept(QStringLiteral("mine"), QStringLiteral("Bank"));
    // The two records differ in their server field: "mine" leaves it unset and "theirs" carries
    // the added server's id. The removal has to tell them apart by that.
    VaultRecord cached(QStringLiteral("theirs"), QStringLiteral("Team wiki"));
    cached.server = added.id;
    store().records = {kept, cached};
    store().groups.append(VaultGroup(QStringLiteral("ops"), QStringLiteral("Operations"), added.id));
    // Records and groups were put straight into the store, past the pages, so they are persisted
    // here before the removals begin.
    test::wait(store().persist());

    // Removing a server that is not in use keeps the workspace and the page.
    openPage(app, QStringLiteral("servers"));
    // The open workspace is still the added server's, so this removes a server other than the
    // current one.
    removeServer(QStringLiteral("public-velmaris"));
    EXPECT_EQ(saved(QStringLiteral("public-velmaris")), nullptr);
    EXPECT_FALSE(store().showPublicServer) << "the public server is no longer suggested";
    EXPECT_EQ(state().workspace, added.id);
    EXPECT_EQ(state().page, QStringLiteral("servers"));

    // Removing the server of the current workspace forgets its data and returns to the personal vault.
    removeServer(added.id);
    EXPECT_TRUE(store().servers.isEmpty());
    ASSERT_EQ(store().records.size(), 1);
    EXPECT_EQ(store().records.first().id, QStringLiteral("mine"));
    for (const VaultGroup& group : store().groups)
        EXPECT_NE(group.server, added.id);
    // The removal was started on the servers page, so both values must change here: the workspace
    // from the server's id to "local", and the page from "servers" to "workspace".
    EXPECT_EQ(state().workspace, QStringLiteral("local"));
    EXPECT_EQ(state().page, QStringLiteral("workspace"));

    // Both removals were stored, and the public server does not come back.
    test::wait(store().lock());
    // Checking again after a lock and an unlock shows that the removals reached the stored vault
    // and not just the lists in memory.
    test::wait(store().unlock(kPassword));
    settle();
    EXPECT_TRUE(store().servers.isEmpty());
    EXPECT_EQ(store().records.size(), 1);

    openPage(app, QStringLiteral("servers"));
    EXPECT_TRUE(showsText(frame(), QStringLiteral("No servers connected")));
    EXPECT_TRUE(showsText(frame(), QStringLiteral("Join an organization with an invitation, or save a server address.")));
    press(QStringLiteral("join-from-invitation"));
    EXPECT_EQ(state().page, QStringLiteral("join"));
}

TEST_F(ServersPageTest, RemovalAskedForButNotConfirmedKeepsTheServer)
{
    openPage(app, QStringLiteral("servers"));
    pressOnCard(QStringLiteral("public-velmaris"), QStringLiteral("remove-server"));
    waitForDialog(QStringLiteral("ask-dialog"));
    key(Qt::Key_Escape);
    waitForNoDialog();
    // Both traces of a removal are checked: the entry in the list and the flag that keeps the
    // public server suggested.
    EXPECT_NE(saved(QStringLiteral("public-velmaris")), nullptr);
    EXPECT_TRUE(store().showPublicServer);
}

// A server removed with the keyboard takes its card's controls with it; the focus moves on to the
// next card, or to the control before the last card, so the next Tab goes on from there instead
// of starting over at the window's top.
TEST_F(ServersPageTest, AServerRemovedWithTheKeyboardLeavesTheFocusBesideItsCard)
{
    openPage(app, QStringLiteral("servers"));
    press(QStringLiteral("add-server-button"));
    waitForDialog(QStringLiteral("add-server"));
    // Only the address is typed; Enter in that field saves the server with the name left blank.
    type(QStringLiteral("https://vault.northwind.example"));
    key(Qt::Key_Return);
    waitForNoDialog();
    const QString added = store().servers.last().id;

    struct Case {
        QString removed;
        QString focusedCard;  // empty: a control of the page outside the server cards
        QString focusedKey;
    };
    // The order matters, as both cases work on the same vault. The first removal leaves the added
    // server's card to take the focus; the second removes that last card, so the focus must land
    // outside the cards.
    const Case cases[] = {
        {QStringLiteral("public-velmaris"), added, QStringLiteral("open-workspace")},
        {added, QString(), QStringLiteral("configure-personal-vault")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed.toStdString());
        QWidget* remove = byKey(card(c.removed), QStringLiteral("remove-server"));
        // The button needs the real focus before Space is sent, because key() types into the
        // focused widget. Calling click() would not put the focus on the card, and there would be
        // nothing to move on.
        remove->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Space);
        waitForDialog(QStringLiteral("ask-dialog"));
        key(Qt::Key_Return);
        waitForNoDialog();
        waitUntil([&] { return !state().busy; });
        ASSERT_EQ(card(c.removed), nullptr);
        QWidget* focused = focus();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName(), c.focusedKey);
        // For an empty focusedCard the frame only proves that the focus stayed on the page; the
        // key compared above says which control it is.
        QWidget* holder = c.focusedCard.isEmpty() ? frame() : card(c.focusedCard);
        ASSERT_NE(holder, nullptr);
        EXPECT_TRUE(holder->isAncestorOf(focused));
    }
}

// Any complete HTTP answer counts as reachable, whatever its status code, while a failed
// handshake, a broken-off answer or a time-out counts as unreachable. The cases share one vault,
// so each adds a server of its own.
TEST_F(ServersPageTest, CheckHttpsReportsAnyAnswerAndEveryFailedConnection)
{
    const QString reachable = QString::fromUtf8("HTTPS reachable · not authenticated");
    const QString unreachable = QStringLiteral("Unreachable or untrusted TLS");
    const QString failed = QStringLiteral("Connection failed. Verify the address, network, and certificate.");
    zrtest::ServerOptions untrustedOptions;
    untrustedOptions.untrustedCertificate = true;
    const std::unique_ptr<zrtest::TestServer> untrusted = startServer(untrustedOptions);
    zrtest::ServerOptions expiredOptions;
    expiredOptions.expiredCertificate = true;
    const std::unique_ptr<zrtest::TestServer> expired = startServer(expiredOptions);
    // Nothing listens at a stopped server's address any more.
    const std::unique_ptr<zrtest::TestServer> gone = startServer();
    // The stopped server object is kept, because the case still asks it for its address, its
    // authority and its request log.
    gone->stop();
    const auto answered = [](int status) {
        return QStringLiteral("HTTPS responded %1. Server identity and API are not verified.").arg(status);
    };

    struct Case {
        const char* name;
        std::function<void(zrtest::TestServer&)> arrange;
        zrtest::TestServer* target;
        QString status;
        QString message;
        // Every time limit of the probe divided by this, so a time-out comes quickly.
        int limitDivisor = 1;
    };
    // The targets are plain pointers to servers owned by the fixture or by this test, which
    // outlive the loop. An empty arrange leaves the server as it is, so the first case gets its
    // own 404 for the root page.
    const Case cases[] = {
        {"no page at the root", {}, server.get(), reachable, answered(404)},
        {"a server error counts as reachable",
         [](zrtest::TestServer& s) { s.faults().on({"GET", "/", {}, {}, {}}).reply(500, JsonObject()); }, server.get(),
         reachable, answered(500)},
        {"a redirect is reported, not followed",
         [](zrtest::TestServer& s) { s.faults().on({"GET", "/", {}, {}, {}}).redirect(302, QStringLiteral("https://elsewhere.example/")); },
         server.get(), reachable, answered(302)},
        {"a certificate nobody here trusts", {}, untrusted.get(), unreachable, failed},
        {"an answer that breaks off", [](zrtest::TestServer& s) { s.faults().on({"GET", "/", {}, {}, {}}).drop(); },
         server.get(), unreachable, failed},
        {"a root page of several megabytes is read and dropped",
         [](zrtest::TestServer& s) { s.faults().on({"GET", "/", {}, {}, {}}).replyRaw(200, QByteArray(3 * 1'048'576, 'x')); },
         server.get(), reachable, answered(200)},
        {"a body that drips on past the probe's time",
         [](zrtest::TestServer& s) { s.faults().on({"GET", "/", {}, {}, {}}).drip(200, QByteArray(4'000, 'x'), 5); },
         server.get(), unreachable, failed, 10},
        {"an expired certificate", {}, expired.get(), unreachable, failed},
        {"nothing listening", {}, gone.get(), unreachable, failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange)
            c.arrange(*c.target);
        // Each client trusts the authority of the very server it probes, so the certificate cases
        // do not fail merely for being given another server's authority. It is set before the
        // button is pressed, so the probe uses it.
        state().httpClientFactory = trustingHttpClientFactory(c.target->caPem(), {}, c.limitDivisor);
        // A fresh id per case keeps the equally named cards apart, and the starting status differs
        // from both expected ones, so an unchanged status cannot pass.
        const ServerConnection probed(newId(), QStringLiteral("Probe"), c.target->origin(), QStringLiteral("Not connected"));
        store().servers.append(probed);
        openPage(app, QStringLiteral("servers"));
        // The main server is used by several cases and its log keeps growing, so only the
        // difference from this count belongs to the current probe.
        const qsizetype before = c.target->inspect().requests().size();
        pressOnCard(probed.id, QStringLiteral("check-https"));
        waitUntil([&] { return !state().busy; });
        EXPECT_EQ(lastToast(), c.message);
        EXPECT_EQ(saved(probed.id)->status, c.status);
        EXPECT_TRUE(showsText(card(probed.id), c.status)) << "the card shows the new status";
        // Checked for the main server alone, where the request arrives in every case. Exactly one
        // more entry means that a redirect is not followed and a dropped or slow answer is not
        // tried again.
        if (c.target == server.get()) {
            const std::vector<zrtest::LoggedRequest> requests = c.target->inspect().requests();
            ASSERT_EQ(requests.size(), before + 1) << "one request";
            const zrtest::LoggedRequest& request = requests.back();
            EXPECT_EQ(request.path, "/");
            EXPECT_TRUE(request.identity.isEmpty()) << "no credentials";
        }
    }
    // The statuses were stored with the vault.
    const QList<ServerConnection> shown = store().servers;
    test::wait(store().lock());
    test::wait(store().unlock(kPassword));
    ASSERT_EQ(store().servers.size(), shown.size());
    for (qsizetype index = 0; index < shown.size(); ++index)
        EXPECT_EQ(store().servers.at(index).status, shown.at(index).status);
}

TEST_F(ServersPageTest, JoinPageSavesTheServerOfAValidInvitationOnlyOnce)
{
    openPage(app, QStringLiteral("join"));
    EXPECT_TRUE(showsText(frame(), QStringLiteral("Join an organization")));
    auto* panel = frame()->findChild<JoinPanel*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(showsText(panel, QStringLiteral("Your identity, Robin Quail, will be used. No new password.")));
    const QString refused = QString::fromUtf8("Enter a valid HTTPS invitation URL ending in /invite/…");

    // Each link breaks one rule: plain http, a user name before the host, a slash after the token,
    // no token, another path, and no scheme.
    const char* malformed[] = {
        "http://vault.example.org/invite/abc",
        "https://someone@vault.example.org/invite/abc",
        "https://vault.example.org/invite/abc/",
        "https://vault.example.org/invite/",
        "https://vault.example.org/join/abc",
        "vault.example.org/invite/abc",
    };
    for (const char* link : malformed) {
        SCOPED_TRACE(link);
        panel->linkInput()->setFocus(Qt::TabFocusReason);
        // Selects the previous link so that typing replaces it. After the first round the field
        // may already have the focus, and then setFocus() alone would change nothing.
        panel->linkInput()->selectAll();
        type(QString::fromUtf8(link));
        key(Qt::Key_Return);  // "Review link"
        EXPECT_EQ(notice(panel, QStringLiteral("invitation-link-error")), refused);
        EXPECT_FALSE(byKey(panel, QStringLiteral("save-server-address"))->isVisible());
    }

    const qsizetype before = store().servers.size();
    panel->linkInput()->selectAll();
    type(QStringLiteral("  https://Vault.Example.org:8443/invite/t0ken?via=mail#top  "));
    byKey(panel, QStringLiteral("review-link"))->click();
    settle();
    EXPECT_EQ(notice(panel, QStringLiteral("invitation-link-error")), QString()) << "a new review clears the sentence";
    EXPECT_EQ(byKey<QLabel>(panel, QStringLiteral("invitation-origin"))->text(), QStringLiteral("https://vault.example.org:8443"));
    EXPECT_TRUE(showsText(panel, QStringLiteral("Not verified")));

    // The second round saves the same address again. It must give the same message and status, but
    // the list stays at before + 1.
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        QAbstractButton* save = byKey(frame()->findChild<JoinPanel*>(), QStringLiteral("save-server-address"));
        ASSERT_TRUE(save->isVisible());
        // Pressed with the keyboard: the button is disabled while the save runs, and the focus
        // comes back to it afterwards instead of leaving the page.
        save->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Space);
        waitUntil([&] { return !frame()->findChild<JoinPanel*>()->saving(); });
        // Compares with the pointer taken before the press, so the very same button must have
        // survived the save, not just one with the same key.
        EXPECT_EQ(focus(), save);
        EXPECT_EQ(lastToast(), QStringLiteral("Server saved. Invitation has not been redeemed."));
        ASSERT_EQ(store().servers.size(), before + 1) << "saved once";
        const ServerConnection& added = store().servers.last();
        // The name is the host without its port, while the address keeps :8443.
        EXPECT_EQ(added.name, QStringLiteral("vault.example.org"));
        EXPECT_EQ(added.url, QStringLiteral("https://vault.example.org:8443"));
        EXPECT_EQ(added.status, QStringLiteral("Enrollment pending"));
    }
    EXPECT_EQ(frame()->findChild<JoinPanel*>(), panel) << "the panel and its link survive the rebuild";

    // Editing the link hides the destination until the next review.
    panel->linkInput()->setFocus(Qt::TabFocusReason);
    // Focus arriving by Tab selects all the text of a line edit. Moving to the end with false
    // drops that selection, so the x is added to the link instead of replacing it.
    panel->linkInput()->end(false);
    type(QStringLiteral("x"));
    EXPECT_FALSE(panel->reviewedLink().has_value());
    EXPECT_FALSE(byKey(panel, QStringLiteral("save-server-address"))->isVisible());
}

}  // namespace
}  // namespace quorvane
