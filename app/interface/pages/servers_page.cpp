/*
 * Builds the page of saved servers and the page for joining by invitation, and carries out what
 * their buttons start. The cards are made from the store's list when the page is built, while the
 * actions are coroutines that change the store, call persist() and report through the home state.
 * The home state may disappear during a wait, so the actions hold it in a QPointer and test it
 * again before using it. The store is held by plain pointer or reference and has to outlive any
 * running action.
 */
#include "app/interface/pages/servers_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/home_state.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/pages/join_panel.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/pages/page_hooks.h"
#include "app/interface/personal_hosting.h"
#include "app/interface/record_icons.h"
#include "app/organization/connection/organization_connections.h"
#include "app/sync/http_client.h"

namespace quorvane {

namespace {

// removeConnection compares with this id, because removing that entry must also clear
// showPublicServer.
const QString kPublicServerId = QStringLiteral("public-velmaris");

// The probe reads a status line only; the body is read to its end and dropped, however large,
// within five seconds in all. Each phase has its limit, so no limit of the whole is needed.
HttpTimeouts probeTimeouts()
{
    HttpTimeouts timeouts;
    timeouts.connectMs = 8'000;
    timeouts.openMs = 10'000;
    timeouts.headMs = 10'000;
    timeouts.idleMs = 5'000;
    timeouts.bodyMs = 5'000;
    timeouts.totalMs = 0;
    return timeouts;
}

// The pointer leads into store.servers and holds only until the list changes, so callers look the
// id up again after a wait instead of keeping it.
ServerConnection* savedServer(VaultStore& store, const QString& id)
{
    for (ServerConnection& server : store.servers)
        if (server.id == id)
            return &server;
    return nullptr;
}

// One unauthenticated GET of the server's root: the status code, or none when no answer came
// (name resolution, connection, certificate, time-out, a broken answer).
QCoro::Task<std::optional<int>> probe(HttpClientFactory factory, QUrl origin)
{
    std::optional<int> status;
    // Declared outside the try block so that the connection is also closed after a failure; it
    // stays null when the factory itself throws.
    std::unique_ptr<HttpClient> client;
    try {
        client = factory();
        client->timeouts = probeTimeouts();
        origin.setPath(QStringLiteral("/"));
        HttpExchange& exchange = client->open("GET", origin, {}, std::nullopt, 0, BodyUse::Discard);
        const HttpHead head = co_await exchange.head();
        // The status is taken over only after the body has ended, so an answer that breaks off or
        // exceeds its time while the body is read counts as no answer.
        co_await exchange.body();
        status = head.status;
    } catch (...) {
        // Exceptions end here as "none", so checkHttps has a single failure case and still gets to
        // update the status and save.
        status.reset();
    }
    // Nothing of the connection is kept for a later request.
    if (client)
        client->close();
    co_return status;
}

// Runs the probe behind a card's button and reports the result twice: in the saved status, which
// stays, and in a toast. Only the presence of a status code is tested, so a 404 or 500 counts as
// reachable just as a 200 does.
QCoro::Task<> checkHttps(QPointer<VaultHomeState> state, VaultStore* store, QString serverId)
{
    const ServerConnection* server = savedServer(*store, serverId);
    if (!server || !state)
        co_return;
    // The address is copied out before the wait, because `server` may no longer point to a valid
    // entry afterwards.
    const QUrl origin = parseServer(server->url);
    const std::optional<int> status = co_await probe(state->httpClientFactory, origin);
    // The list may have changed meanwhile: the status goes to the entry of this id, if it is left.
    if (ServerConnection* probed = savedServer(*store, serverId))
        probed->status = status ? QString::fromUtf8("HTTPS reachable · not authenticated")
                                : QStringLiteral("Unreachable or untrusted TLS");
    if (state)
        state->toast(status ? QStringLiteral("HTTPS responded ") + QString::number(*status) +
                                  QStringLiteral(". Server identity and API are not verified.")
                            : QStringLiteral("Connection failed. Verify the address, network, and certificate."));
    // Saving does not depend on the home state, so the new status is kept even when the home
    // screen has gone during the probe.
    co_await store->persist();
}

// Takes the server as its own copy, since the entry in the list is removed halfway through while
// its id is still needed.
QCoro::Task<> removeConnection(QPointer<VaultHomeState> state, VaultStore* store, ServerConnection server)
{
    if (!state)
        co_return;
    const OrganizationAccess* active = state->activeOrganization();
    // Worked out before anything is removed. The home depends on the server either directly, as
    // its workspace, or through an active organization that belongs to it.
    const bool inUse = state->workspace == server.id || (active && active->serverId == server.id);
    // The connection's data is addressed by id and by origin, and the origin is derived from the
    // saved url in the same way each time. The data goes first, then the list entry, and persist()
    // follows once both are done.
    store->removeConnectionData(server.id, serverOrigin(parseServer(server.url)));
    // This flag is stored apart from the list, so taking the entry out would not clear it.
    if (server.id == kPublicServerId)
        store->showPublicServer = false;
    store->servers.removeIf([&server](const ServerConnection& saved) { return saved.id == server.id; });
    co_await store->persist();
    // When the home was showing something else, its workspace and page are left as they are.
    if (!inUse || !state)
        co_return;
    VaultHomeState* home = state;
    // The open group and record may belong to the removed server, so they are cleared in the same
    // change that moves the home to the local workspace.
    home->mutate([home] {
        home->server(QStringLiteral("local"));
        home->groupId.reset();
        home->recordId.reset();
        home->detailOpen = false;
        home->page = QStringLiteral("workspace");
    });
}

// The question is put before perform() is called, so the guard covers the removal alone and is not
// held while the dialog waits for an answer.
QCoro::Task<> askAndRemove(QPointer<VaultHomeState> state, ServerConnection server)
{
    if (!state)
        co_return;
    QCoro::Task<bool> asking = Dialogs::ask(
        *state, QStringLiteral("Remove connection?"),
        QStringLiteral("This removes the local connection and its cached sample/local data. It does not delete your "
                       "identity or remote organization. Export a backup first if you need the local data."),
        QStringLiteral("Remove"));
    const bool confirmed = co_await std::move(asking);
    // The home screen may have closed while the dialog was open, which ends the removal just as a
    // "no" does.
    if (!confirmed || !state)
        co_return;
    // perform() is given a function rather than a task, because a QCoro task starts as soon as it
    // is created; this way none of the removal runs when the press is dropped.
    VaultStore* store = &state->s();
    // While another action runs the confirmed removal is dropped, as every guarded press is.
    QCoro::Task<> removing = state->perform([state, store, server] { return removeConnection(state, store, server); });
    co_await std::move(removing);
}

QCoro::Task<> saveInvitationServer(VaultHomeState* state, QUrl link)
{
    VaultStore& store = state->s();
    // Written as saved addresses are (lower-case host, no port 443), so the same server matches.
    const QString origin = parseServerOrigin(QStringLiteral("https://") + link.authority(QUrl::FullyEncoded));
    // The address alone decides: a server saved earlier under another name or with another status
    // counts as the same one and is left unchanged.
    bool saved = false;
    for (const ServerConnection& server : store.servers)
        saved = saved || server.url == origin;
    if (!saved) {
        // The invitation token is not kept: redeeming it belongs to the organization sign-in.
        store.servers.append(ServerConnection(newId(), link.host(), origin, QStringLiteral("Enrollment pending")));
        // Only this branch waits, so only here can the home screen vanish before the toast. The
        // guard has to be set up before the wait to notice it.
        QPointer<VaultHomeState> guard(state);
        co_await store.persist();
        if (!guard)
            co_return;
    }
    // Also shown when the server was in the list before and nothing was added.
    state->toast(QStringLiteral("Server saved. Invitation has not been redeemed."));
}

// Builds one card as a snapshot of the entry. The handlers capture the id or a copy of the server,
// never the reference, because the list may change while the card is on screen. They do capture
// `state` by reference, so the home state must outlive the card.
QWidget* serverCard(VaultHomeState& state, const ServerConnection& server)
{
    VaultStore& store = state.s();
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    auto* icon = new QLabel(content);
    icon->setPixmap(symbolIcon(Symbol::ServerRack, QColor::fromRgba(kJade)).pixmap(24, 24));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* name = new QLabel(server.name, content);
    name->setObjectName(QStringLiteral("server-name"));
    name->setWordWrap(true);
    setTextStyle(name, TextStyle::TitleMedium);
    texts->addWidget(name);
    auto* url = new QLabel(server.url, content);
    url->setObjectName(QStringLiteral("server-url"));
    url->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTextStyle(url, TextStyle::Mono);
    texts->addWidget(url);
    texts->addSpacing(4);
    auto* status = new Tag(server.status, QColor::fromRgba(kAmber), content);
    status->setObjectName(QStringLiteral("server-status"));
    texts->addWidget(status, 0, Qt::AlignLeft);
    row->addLayout(texts, 1);
    layout->addLayout(row);
    layout->addWidget(gap(14, content));

    auto* buttons = new QWidget(content);
    auto* flow = new FlowLayout(10, 8, buttons);
    const QString id = server.id;
    QPushButton* open = vaultButton(QStringLiteral("Open workspace"), ButtonKind::Outlined, buttons);
    open->setObjectName(QStringLiteral("open-workspace"));
    // With `content` as the context object, the connection ends together with the card.
    QObject::connect(open, &QPushButton::clicked, content, [&state, id] {
        state.mutate([&state, id] {
            state.server(id);
            state.groupId.reset();
            state.page = QStringLiteral("workspace");
        });
    });
    flow->addWidget(open);
    QPushButton* check = vaultButton(QStringLiteral("Check HTTPS"), ButtonKind::Outlined, buttons);
    check->setObjectName(QStringLiteral("check-https"));
    QObject::connect(check, &QPushButton::clicked, content, [&state, id] {
        QPointer<VaultHomeState> guard(&state);
        VaultStore* store = &state.s();
        // The returned task is not kept: a QCoro coroutine runs on without its Task object. The
        // card may therefore be gone before the check ends, which is why guard, store and id are
        // passed by value.
        state.perform([guard, store, id] { return checkHttps(guard, store, id); });
    });
    flow->addWidget(check);
    QPushButton* remove = vaultButton(QStringLiteral("Remove"), ButtonKind::Text, buttons);
    remove->setObjectName(QStringLiteral("remove-server"));
    remove->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(kRed).name()));
    QObject::connect(remove, &QPushButton::clicked, content, [&state, server] {
        // The whole entry is copied, as the removal needs the url for the origin as well as the
        // id.
        askAndRemove(QPointer<VaultHomeState>(&state), server);
    });
    flow->addWidget(remove);
    layout->addWidget(buttons);

    const PageHooks& hooks = pageHooks();
    // Sample mode, an unfilled hook and a hook that returns null all leave the card without a
    // panel; the gap is added only together with one.
    if (!store.sampleMode() && hooks.organizationConnectionPanel) {
        if (QWidget* panel = hooks.organizationConnectionPanel(state, server)) {
            layout->addWidget(gap(14, content));
            panel->setParent(content);
            layout->addWidget(panel);
        }
    }

    auto* card = new Panel(content, 20);
    card->setObjectName(QStringLiteral("server-card-") + server.id);
    card->setAccessibleName(server.name);
    return card;
}

}  // namespace

namespace Pages {

// Lays out the heading, the notice and the personal hosting card, followed by one card for each
// saved server or a block for an empty list. The page has no parent yet, so the caller takes it
// over. Cards are not updated in place: a change in the list shows when the page is built again.
QWidget* serversPage(VaultHomeState& state)
{
    VaultStore& store = state.s();
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("servers-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QPushButton* add = vaultButton(QStringLiteral("Add server"), ButtonKind::Filled);
    add->setObjectName(QStringLiteral("add-server-button"));
    add->setIcon(symbolIcon(Symbol::Plus, activeVaultTheme().onPrimary));
    QObject::connect(add, &QPushButton::clicked, add, [&state] {
        launch(state, [&state] { return Dialogs::addServer(state); });
    });
    layout->addWidget(heading(state, QStringLiteral("Manage servers"),
                              QStringLiteral("One identity. Independent connections and permissions."), add));
    auto* notice = new Notice(QStringLiteral("Connect to discover organizations, then unlock each with its own "
                                             "authenticator check. Organization sessions expire after 15 minutes."),
                              QColor::fromRgba(kAmber), page);
    notice->setObjectName(QStringLiteral("servers-notice"));
    layout->addWidget(notice);
    layout->addWidget(gap(14, page));
    layout->addWidget(PersonalHostingPages::personalHostingCard(state));
    layout->addWidget(gap(14, page));

    // With no servers the loop below adds nothing, so this block and the cards exclude each other.
    if (store.servers.isEmpty()) {
        QPushButton* join = vaultButton(QStringLiteral("Join from invitation"), ButtonKind::Outlined);
        join->setObjectName(QStringLiteral("join-from-invitation"));
        // "join" is the name under which the frame shows the page built by joinPage.
        QObject::connect(join, &QPushButton::clicked, join, [&state] { state.navigate(QStringLiteral("join")); });
        layout->addWidget(state.empty(QStringLiteral("No servers connected"),
                                      QStringLiteral("Join an organization with an invitation, or save a server address."),
                                      symbolIcon(Symbol::ServerRack, QColor::fromRgba(kJade)), join));
    }
    for (const ServerConnection& server : store.servers) {
        layout->addWidget(serverCard(state, server));
        layout->addWidget(gap(12, page));
    }
    return page;
}

QWidget* joinPage(VaultHomeState& state)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("join-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(heading(state, QStringLiteral("Join an organization"),
                              QStringLiteral("Use your existing identity. No new master password.")));
    // The panel outlives this call, so its callback holds a plain pointer to the home state, which
    // must live as long as the panel does.
    VaultHomeState* target = &state;
    const QString name = state.s().name;
    // Kept across rebuilds: the typed link and the reviewed destination are the panel's own.
    QWidget* panel = PageFrame::keep(QStringLiteral("join-panel"), [target, name] {
        return new JoinPanel([target](QUrl link) { return saveInvitationServer(target, std::move(link)); }, name);
    });
    // In a row beside a stretch, the panel takes the column's width up to its own maximum, at the
    // start edge, and the row asks its wrapped texts for their height at that width: asked
    // straight from the column, they would be measured at the column's full width and lose the
    // lines they need beyond it.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // With stretch 1000 against 1, the panel gets practically all the width until it reaches its
    // maximum; what is left beyond that goes to the stretch.
    row->addWidget(panel, 1000);
    row->addStretch(1);
    layout->addLayout(row);
    return page;
}

}  // namespace Pages

}  // namespace quorvane
