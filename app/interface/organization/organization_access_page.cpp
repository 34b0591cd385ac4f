// The "Organization access" page, the panel of one organization server with its organization
// cards, and the two server flows of the panel: signing in to the server (which discovers its
// organizations but unlocks none) and creating an organization.

#include "app/interface/organization/organization_unlock_pages.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/core/domain.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/authenticator.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/dialogs/personal_hosting_dialogs.h"
#include "app/interface/home_state.h"
#include "app/interface/organization/members_page.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/pages/page_hooks.h"
#include "app/interface/record_icons.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/interface/workspace/elided_label.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// The trust document's verified authority position, when its head is text.
struct AuthorityPosition {
    // Falls back to 0 when the journal has a text head but no integer revision, so 0 can mean "not
    // stated" as well as a real count.
    qint64 revision = 0;
    QString head;
};

// The head alone decides whether there is a position. Without a trust document, or with a head
// that is not text, the result is none and the callers leave out the whole authority block instead
// of showing half of it.
std::optional<AuthorityPosition> authorityPosition(const OrganizationAccess& access)
{
    if (!access.trust)
        return std::nullopt;
    const JsonValue journal = access.trust->value(QStringLiteral("authorityJournal"));
    const JsonValue head = journal[QStringLiteral("head")];
    if (!head.isText())
        return std::nullopt;
    const JsonValue revision = journal[QStringLiteral("revision")];
    return AuthorityPosition{revision.isInteger() ? revision.toInteger() : 0, head.toText()};
}

// `key` becomes the object name, not visible text. The format is fixed to plain text because many
// of these lines carry names, reasons or addresses that come from a server, and Qt would otherwise
// detect and render markup in them.
QLabel* line(const QString& text, const QString& key, QWidget* parent, TextStyle style = TextStyle::Small)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(key);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    setTextStyle(label, style);
    return label;
}

// The verified authority revision, the selectable head and the copy button; `copied` is what the
// button copies.
void addAuthorityLines(VaultHomeState& state, QVBoxLayout* layout, QWidget* parent, const AuthorityPosition& position,
                       const QString& copied)
{
    layout->addWidget(line(QStringLiteral("Verified authority revision: ") + QString::number(position.revision),
                           QStringLiteral("verified-authority-revision"), parent));
    QLabel* head = line(QStringLiteral("Verified authority head: ") + position.head,
                        QStringLiteral("verified-authority-head"), parent);
    // Selectable by mouse and keyboard, so the head can also be picked up by hand without the copy
    // button.
    head->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(head);
    QPushButton* copy = vaultButton(QStringLiteral("Copy verified authority head"), ButtonKind::Text, parent);
    copy->setObjectName(QStringLiteral("copy-verified-authority-head"));
    // The click handler runs long after this function has returned, so it takes the address of the
    // state and its own copy of the text. With the button as context object, the connection ends
    // when a rebuild deletes the button.
    VaultHomeState* target = &state;
    QObject::connect(copy, &QPushButton::clicked, copy, [target, copied] {
        Pages::copyQuietly(*target, copied, QStringLiteral("Verified authority head"));
    });
    layout->addWidget(copy, 0, Qt::AlignLeft);
}

// The check that the server flows repeat after each wait, since the window can close or the store
// can lock meanwhile. The order matters: the pointer is tested first, so nothing is called on a
// destroyed state.
bool stillShown(const QPointer<VaultHomeState>& state)
{
    return state && state->home() && state->s().unlocked() && !state->s().sampleMode();
}

// Runs `flow` beside the page without waiting for it; each flow reports its own failures.
void start(VaultHomeState& state, std::function<QCoro::Task<>()> flow)
{
    Pages::launch(state, std::move(flow));
}

// `enabled` is applied once, when the button is built. Nothing here updates it later, so a button
// follows a changed busy or unlocking state only after the page is rebuilt.
QPushButton* panelButton(const QString& text, ButtonKind kind, const QString& key, bool enabled, QWidget* parent)
{
    QPushButton* button = vaultButton(text, kind, parent);
    button->setObjectName(key);
    button->setEnabled(enabled);
    return button;
}

// Enabled is tested before available, so an access with Hello set up gets the first sentence even
// while `helloAvailable` is false. The last sentence is left for an access with neither.
QString helloSentence(const OrganizationAccess& access, bool helloAvailable)
{
    if (access.helloEnabled)
        return QStringLiteral("Windows Hello is enabled on this device. It may use face, fingerprint, or Windows PIN.");
    if (helloAvailable)
        return QStringLiteral("Windows Hello is available. Unlock with an authenticator code to set it up for this "
                              "organization.");
    return QStringLiteral("Windows Hello is unavailable or not configured on this device. Use an authenticator code.");
}

// A grant of the workspace names this identity as a recovery custodian.
bool holdsRecoveryGrant(OrganizationConnections& connections, const OrganizationAccess& access)
{
    QString self;
    // Finding the own identity can throw. That counts as holding no grant, so the card is still
    // built and merely lacks the recovery test button.
    try {
        self = OrganizationSharing::identityId(connections, access);
    } catch (...) {
        return false;
    }
    for (const JsonValue& grant : access.grants) {
        // Compared as JSON values, so a recipient that is missing or not text simply does not
        // match and needs no type check of its own.
        if (grant[QStringLiteral("recipientId")] != JsonValue(self))
            continue;
        // A matching grant without the recovery right does not end the search, because a later
        // grant to the same identity may carry it. Rights that are not a list are passed over in
        // the same way.
        const JsonValue rights = grant[QStringLiteral("rights")];
        if (rights.isList() && rights.toList().contains(JsonValue(QStringLiteral("recovery"))))
            return true;
    }
    return false;
}

QCoro::Task<> unlockWithHello(VaultHomeState* state, OrganizationAccess* access)
{
    // Taken before the wait, because the access may be dropped while the Hello prompt is open and
    // the raw pointer cannot tell. Only this token may be consulted afterwards until it proves the
    // access is still there.
    const std::weak_ptr<const void> alive = access->lifetime();
    co_await state->s().organizationConnections().unlock(access, QString(), true);
    // Reached only when the unlock did not throw; a failure leaves this coroutine through the
    // exception and the vault is not opened.
    if (!alive.expired())
        co_await OrganizationUnlockPages::openOrganizationVault(*state, access);
}

// Everything changes inside one `mutate`, so no screen is built from a half-switched state. The
// group, the record and the open detail belong to the workspace being left and would point at
// nothing useful in the new one.
void switchTo(VaultHomeState& state, const QString& key, const QString& page)
{
    state.mutate([&state, key, page] {
        state.server(key);
        state.groupId.reset();
        state.recordId.reset();
        state.detailOpen = false;
        state.page = page;
    });
}

// Builds the card from a snapshot: the lock state, busy flag and Hello availability are read here
// and decide which buttons exist. The click handlers run later, so they go through `withAccess` or
// use copied values and do not rely on what was read while building.
QWidget* organizationCard(VaultHomeState& state, OrganizationAccess& access)
{
    OrganizationConnections& connections = state.s().organizationConnections();
    const bool unlocked = access.unlocked();
    const bool busy = state.busy;
    VaultHomeState* target = &state;
    OrganizationAccess* handle = &access;
    const std::weak_ptr<const void> alive = access.lifetime();
    // The card's actions hold the access only while it is registered.
    const auto withAccess = [alive, handle](auto action) {
        // The token is tested at the moment of the click, and only then is the raw pointer handed
        // on. A click that arrives after the access was dropped does nothing. The wrapper covers
        // the start of an action only; a flow that waits must check the lifetime again itself.
        return [alive, handle, action] {
            if (!alive.expired())
                action(handle);
        };
    };

    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    auto* lock = new QLabel(content);
    lock->setObjectName(QStringLiteral("organization-lock-state"));
    // The state is otherwise shown only by the icon's shape and color, which a screen reader
    // cannot convey.
    lock->setAccessibleName(unlocked ? QStringLiteral("Unlocked") : QStringLiteral("Locked"));
    lock->setPixmap(symbolIcon(unlocked ? Symbol::LockOpen : Symbol::LockClosed,
                               QColor::fromRgba(unlocked ? kJade : kAmber))
                        .pixmap(20, 20));
    top->addWidget(lock);
    // An organization whose name is not known yet is titled by its id: for the id "a1" the card
    // reads "Organization a1".
    auto* title = new ElidedLabel(access.name.value_or(QStringLiteral("Organization ") + access.organizationId), content);
    title->setObjectName(QStringLiteral("organization-title"));
    setTextStyle(title, TextStyle::TitleMedium);
    top->addWidget(title, 1);
    // Asks for a token or a running unlock, not for `unlocked`, so the button is also offered
    // while an unlock is still under way and can end it.
    if (access.accessToken || access.unlocking) {
        QPushButton* lockButton = panelButton(QStringLiteral("Lock"), ButtonKind::Text, QStringLiteral("organization-lock"),
                                              true, content);
        // `connections` is captured by reference, which requires the store's connections to
        // outlive this button. The access itself is passed in by the wrapper after its lifetime
        // check.
        QObject::connect(lockButton, &QPushButton::clicked, lockButton,
                         withAccess([&connections](OrganizationAccess* locked) { connections.lock(*locked); }));
        top->addWidget(lockButton);
    }
    layout->addLayout(top);
    layout->addWidget(line(access.reason, QStringLiteral("organization-status"), content, TextStyle::Body));

    if (unlocked) {
        // The copied text has three lines: organization id, revision, head. With id "a1", revision
        // 7 and head "ff" that is "a1", "7", "ff", so a pasted value still says which organization
        // it belongs to.
        if (const std::optional<AuthorityPosition> position = authorityPosition(access))
            addAuthorityLines(state, layout, content, *position,
                              access.organizationId + QLatin1Char('\n') + QString::number(position->revision)
                                  + QLatin1Char('\n') + position->head);
        // The end time is converted to local time and printed as fixed text. It does not count
        // down, and without a known expiry the line is left out.
        if (access.expiresAt)
            layout->addWidget(line(QStringLiteral("Session ends at ")
                                       + access.expiresAt->toLocalTime().toString(QStringLiteral("HH:mm:ss"))
                                       + QStringLiteral(" · no automatic renewal"),
                                   QStringLiteral("organization-session-end"), content));
    }
    // Stands outside the unlocked block on purpose of its content: it concerns a session already
    // cleared on this device, so it must also appear on a locked card.
    if (access.revokePending)
        layout->addWidget(line(QStringLiteral("Local access cleared. Server revocation not yet confirmed; the previous "
                                              "token expires automatically."),
                               QStringLiteral("organization-revoke-pending"), content));
    // Read once and used for the sentence and for the buttons below, so the two cannot disagree
    // within one card.
    const bool helloAvailable = connections.helloAvailable();
    layout->addWidget(line(helloSentence(access, helloAvailable), QStringLiteral("organization-hello"), content));
    layout->addWidget(gap(8, content));

    auto* buttons = new QWidget(content);
    auto* flow = new FlowLayout(10, 8, buttons);
    const PageHooks& hooks = pageHooks();
    // The Hello and authenticator buttons are decided separately. A locked organization with Hello
    // enabled and available shows both; if either condition fails, only the authenticator button
    // further down remains.
    if (!unlocked && access.helloEnabled && helloAvailable) {
        QPushButton* hello = panelButton(QStringLiteral("Unlock with Windows Hello"), ButtonKind::Filled,
                                         QStringLiteral("organization-unlock-hello"), !access.unlocking, buttons);
        // This unlock runs through `perform`, under the busy guard. The authenticator flows below
        // are launched with `start` instead and are not wrapped in that guard here.
        QObject::connect(hello, &QPushButton::clicked, hello, withAccess([target](OrganizationAccess* chosen) {
                             target->perform([target, chosen] { return unlockWithHello(target, chosen); });
                         }));
        flow->addWidget(hello);
    }
    // Setting up and replacing are the same action with a different caption. The flow gets `false`
    // as its third argument here, `true` from the disable button and no third argument from the
    // plain unlock button; that argument is what tells the three apart.
    if (unlocked && helloAvailable) {
        QPushButton* setUp = panelButton(access.helloEnabled ? QStringLiteral("Replace Windows Hello")
                                                             : QStringLiteral("Set up Windows Hello"),
                                         ButtonKind::Outlined, QStringLiteral("organization-setup-hello"),
                                         !access.configuringHello, buttons);
        QObject::connect(setUp, &QPushButton::clicked, setUp, withAccess([target](OrganizationAccess* chosen) {
                             start(*target, [target, chosen] {
                                 return OrganizationUnlockPages::unlockOrganization(*target, chosen, false);
                             });
                         }));
        flow->addWidget(setUp);
    }
    // Unlike the setup button, this one does not ask whether Hello is available, so an existing
    // setup can still be removed on a device where Hello has stopped working.
    if (unlocked && access.helloEnabled) {
        QPushButton* disable = panelButton(QStringLiteral("Disable Windows Hello"), ButtonKind::Outlined,
                                           QStringLiteral("organization-disable-hello"), !access.configuringHello,
                                           buttons);
        QObject::connect(disable, &QPushButton::clicked, disable, withAccess([target](OrganizationAccess* chosen) {
                             start(*target, [target, chosen] {
                                 return OrganizationUnlockPages::unlockOrganization(*target, chosen, true);
                             });
                         }));
        flow->addWidget(disable);
    }
    // Offered on every locked card whatever the state of Hello, so there is a way in that does not
    // depend on it. It is disabled while an unlock is already running.
    if (!unlocked) {
        QPushButton* unlock = panelButton(QStringLiteral("Unlock with authenticator"), ButtonKind::Filled,
                                          QStringLiteral("organization-unlock"), !access.unlocking, buttons);
        QObject::connect(unlock, &QPushButton::clicked, unlock, withAccess([target](OrganizationAccess* chosen) {
                             start(*target, [target, chosen] {
                                 return OrganizationUnlockPages::unlockOrganization(*target, chosen);
                             });
                         }));
        flow->addWidget(unlock);
    }
    // `unlocked` is tested first, so the grants of a locked organization are not searched at all.
    if (unlocked && holdsRecoveryGrant(connections, access)) {
        const auto& readiness = hooks.showMyRecoveryReadiness;
        // When no hook is installed the button is still shown, but disabled. The same happens when
        // the page was busy at the time the card was built.
        QPushButton* test = panelButton(QStringLiteral("Test my recovery access"), ButtonKind::Outlined,
                                        QStringLiteral("organization-recovery-readiness"), !busy && readiness, buttons);
        // The hook is looked up again on the click, since it may have changed after the card was
        // built, and is then copied into the launched function so that the flow does not depend on
        // the hook table.
        QObject::connect(test, &QPushButton::clicked, test, withAccess([target](OrganizationAccess* chosen) {
                             const auto& show = pageHooks().showMyRecoveryReadiness;
                             if (show)
                                 start(*target, [target, chosen, show] { return show(*target, chosen); });
                         }));
        flow->addWidget(test);
    }
    // Copied out so that the administration button needs no access pointer. It only switches pages
    // by key, which is why its handler is not wrapped in `withAccess`.
    const QString key = access.key();
    if (unlocked && state.administersOrganization(access)) {
        QPushButton* administration = panelButton(QStringLiteral("Administration"), ButtonKind::Outlined,
                                                  QStringLiteral("organization-administration"), true, buttons);
        administration->setIcon(symbolIcon(Symbol::Settings, activeVaultTheme().onSurface));
        QObject::connect(administration, &QPushButton::clicked, administration,
                         [target, key] { switchTo(*target, key, QStringLiteral("administration")); });
        flow->addWidget(administration);
    }
    if (unlocked) {
        QPushButton* members = panelButton(QStringLiteral("Members and roles"), ButtonKind::Outlined,
                                           QStringLiteral("organization-members"), true, buttons);
        // Opening the page also reloads the verified member list, as its own Refresh does.
        QObject::connect(members, &QPushButton::clicked, members, withAccess([target](OrganizationAccess* chosen) {
                             OrganizationAdministration::organizationMembers(*target, chosen);
                         }));
        flow->addWidget(members);
        // Disabled while the vault is already occupied. The click runs under the busy guard and
        // uses the same opening step that follows a Hello unlock.
        QPushButton* open = panelButton(QStringLiteral("Open vault"), ButtonKind::Outlined,
                                        QStringLiteral("organization-open-vault"), !access.vaultBusy(), buttons);
        QObject::connect(open, &QPushButton::clicked, open, withAccess([target](OrganizationAccess* chosen) {
                             target->perform([target, chosen] {
                                 return OrganizationUnlockPages::openOrganizationVault(*target, chosen);
                             });
                         }));
        flow->addWidget(open);
    }
    layout->addWidget(buttons);
    // Tests whether a count is known, not whether it is above zero: an empty organization shows "0
    // encrypted items", an unknown count shows no line.
    if (access.itemCount)
        layout->addWidget(line(QString::number(*access.itemCount) + QStringLiteral(" encrypted items in this organization."),
                               QStringLiteral("organization-item-count"), content));

    auto* card = new Panel(content, 16);
    card->setObjectName(QStringLiteral("organization-card-") + access.organizationId);
    // The visible title may be cut short to fit, so the accessible name takes the full text.
    card->setAccessibleName(title->fullText());
    return card;
}

// --- Dialogs of the connect and create flows ----------------------------------------------------------

constexpr int kContinue = 1;

// `token` is the dialog's output and is shared with the calling flow, because the input is gone
// once the dialog closes. It is written only by Continue; after Cancel it keeps its former value,
// and the caller goes by the dialog's result.
QDialog* connectDialog(const ServerConnection& server, std::shared_ptr<QString> token, QWidget* parent)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("connect-organization-server"));
    dialog->setWindowTitle(QStringLiteral("Connect organization server"));
    // The frame is a local helper that fills the dialog and ends with this function. The widgets
    // it placed live on with the dialog, so nothing may keep a pointer to the frame itself.
    DialogFrame frame(dialog, QStringLiteral("Connect organization server"), 460);
    QWidget* content = frame.contentWidget();
    QVBoxLayout* layout = frame.content();
    layout->addWidget(line(server.url, QStringLiteral("connect-server-url"), content, TextStyle::Mono));
    layout->addWidget(gap(10, content));
    layout->addWidget(line(QStringLiteral("This server is already configured. Sign in with your existing identity; "
                                          "registration may require an invitation. Signing in does not claim server "
                                          "ownership."),
                           QStringLiteral("connect-server-text"), content, TextStyle::Body));
    layout->addWidget(gap(16, content));
    auto* input = new QLineEdit;
    input->setObjectName(QStringLiteral("invitation-token"));
    // The returned boundary, not the bare input, is what goes into the labelled field. The echo
    // mode is set after `secretInput`, so the value given here is the one that holds.
    SecretClipboardBoundary* boundary = secretInput(input);
    input->setEchoMode(QLineEdit::Password);
    layout->addWidget(labelField(QStringLiteral("Invitation token (if needed)"), boundary, content));

    QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, dialog);
    cancel->setObjectName(QStringLiteral("connect-server-cancel"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    frame.actions()->addWidget(cancel);
    QPushButton* next = vaultButton(QStringLiteral("Continue"), ButtonKind::Filled, dialog);
    next->setObjectName(QStringLiteral("connect-server-continue"));
    // An empty token is accepted, because an existing identity needs no invitation. Surrounding
    // blanks from pasting are trimmed, so a field of blanks counts as empty too.
    QObject::connect(next, &QPushButton::clicked, dialog, [dialog, input, token] {
        // Read before the dialog closes: the input is emptied as it does.
        *token = input->text().trimmed();
        dialog->done(kContinue);
    });
    frame.actions()->addWidget(next);
    return dialog;
}

// The second step of connecting: sends the typed code to the server and stays open until it is
// accepted. `prepared` decides between enrolling a new authenticator and asking for an existing
// code. On success `m_codes` is filled and the dialog accepts; on failure the error appears and
// the input is usable again. The verification outlives its click handler, so the code after its
// wait reaches the dialog only through a guarded pointer.
class ServerSignInDialog : public QDialog {
public:
    // `prepared` is only read while the widgets are built and is not kept as a member. The server
    // and the invitation token are kept, because each verification attempt sends them again.
    ServerSignInDialog(VaultHomeState& state, ServerConnection server, JsonObject prepared,
                       std::optional<QString> invitationToken, std::shared_ptr<QStringList> codes, QWidget* parent)
        : QDialog(parent), m_state(state), m_server(std::move(server)), m_invitationToken(std::move(invitationToken)),
          m_codes(std::move(codes))
    {
        setObjectName(QStringLiteral("organization-server-sign-in"));
        const QString title = prepared.value(QStringLiteral("existing")) == JsonValue(true)
                                  ? QStringLiteral("Server authentication")
                                  : QStringLiteral("Set up server authenticator");
        setWindowTitle(title);
        buildUi(title, prepared);
    }

private:
    void buildUi(const QString& title, const JsonObject& prepared)
    {
        DialogFrame frame(this, title, 480);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        layout->addWidget(line(m_server.url, QStringLiteral("sign-in-server-url"), content, TextStyle::Mono));
        layout->addWidget(gap(10, content));
        layout->addWidget(line(QStringLiteral("This signs in for organization discovery. Each organization stays locked "
                                              "until you enter a fresh code for it."),
                               QStringLiteral("sign-in-text"), content, TextStyle::Body));
        // The presence of a text secret is what marks an enrollment. With one, the setup block is
        // shown and the field asks for a 6-digit code; without one, the field also invites a
        // server recovery code.
        const JsonValue secret = prepared.value(QStringLiteral("totpSecret"));
        const bool enrolling = secret.isText();
        if (enrolling) {
            const JsonValue uri = prepared.value(QStringLiteral("otpauthUri"));
            VaultHomeState* state = &m_state;
            const QString key = secret.toText();
            layout->addWidget(gap(16, content));
            // A missing address for the authenticator app is passed on as none, leaving the setup
            // block with the key alone. The copy handler owns its own copy of the key, since
            // `prepared` is gone after construction.
            layout->addWidget(new AuthenticatorSetup(
                key, uri.isText() ? std::optional<QString>(uri.toText()) : std::nullopt,
                [state, key] { Pages::copyQuietly(*state, key, QStringLiteral("MFA setup key")); }, content));
        }
        layout->addWidget(gap(16, content));
        m_input = new QLineEdit;
        m_input->setObjectName(QStringLiteral("server-sign-in-code"));
        SecretClipboardBoundary* boundary = secretInput(m_input);
        // A code is read off another device or a sheet and typed back: it stays visible.
        m_input->setEchoMode(QLineEdit::Normal);
        // The hint is limited to enrollment because the other case also takes recovery codes,
        // which need not be digits. It only influences on-screen keyboards and rejects nothing by
        // itself.
        if (enrolling)
            m_input->setInputMethodHints(m_input->inputMethodHints() | Qt::ImhDigitsOnly);
        layout->addWidget(labelField(enrolling ? QStringLiteral("6-digit authenticator code")
                                               : QStringLiteral("Authenticator or server recovery code"),
                                     boundary, content));
        // Kept as a member so that the gap can be hidden together with the notice; otherwise an
        // empty space would stay above the buttons when there is no error.
        m_errorGap = gap(12, content);
        layout->addWidget(m_errorGap);
        m_error = new Notice(QString(), QColor::fromRgba(kRed), content);
        m_error->setObjectName(QStringLiteral("server-sign-in-error"));
        layout->addWidget(m_error);
        // Hides the notice and its gap at the start. It has to come after both were created, since
        // `showError` uses both pointers without a check.
        showError(std::nullopt);

        m_cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        m_cancel->setObjectName(QStringLiteral("server-sign-in-cancel"));
        connect(m_cancel, &QPushButton::clicked, this, [this] { cancel(); });
        frame.actions()->addWidget(m_cancel);
        m_verify = vaultButton(QStringLiteral("Verify and connect"), ButtonKind::Filled, this);
        m_verify->setObjectName(QStringLiteral("server-verify-and-connect"));
        connect(m_verify, &QPushButton::clicked, this, [this] { verify(); });
        frame.actions()->addWidget(m_verify);
        m_input->setFocus(Qt::OtherFocusReason);
    }

    void showError(const std::optional<QString>& text)
    {
        m_error->setMessage(text.value_or(QString()));
        m_error->setVisible(text.has_value());
        m_errorGap->setVisible(text.has_value());
    }

    // Disabling the controls and setting the flag go together: the flag also stops `verify` and
    // `cancel` when they are reached by some way other than a click on an enabled button.
    void setBusy(bool busy)
    {
        m_busy = busy;
        m_cancel->setEnabled(!busy);
        m_input->setEnabled(!busy);
        m_verify->setEnabled(!busy);
        m_verify->setText(busy ? QString::fromUtf8("Verifying…") : QStringLiteral("Verify and connect"));
    }

    // The half-finished sign-in is dropped from memory; nothing stored is touched.
    void cancel()
    {
        // While the server is answering, the attempt must be allowed to end first; cancelling now
        // would drop the control's state underneath the running request.
        if (m_busy)
            return;
        m_state.s().organizationConnections().control(parseServerOrigin(m_server.url)).locked();
        reject();
    }

    // Started from a click and awaited by no one, so it catches every exception of the request
    // itself and turns it into a message. An exception that escaped here would reach nobody who
    // could show it.
    QCoro::Task<> verify()
    {
        if (m_busy)
            co_return;
        // After the wait `this` may be destroyed, so from there on members are reached through
        // `self` only.
        QPointer<ServerSignInDialog> self(this);
        OrganizationConnections* connections = &m_state.s().organizationConnections();
        const QString code = m_input->text().trimmed();
        setBusy(true);
        // Success is told by the optional being set, not by the list having entries: a sign-in
        // that brings no new recovery codes yields an empty list and still closes the dialog as
        // accepted.
        std::optional<QStringList> codes;
        std::optional<QString> failure;
        try {
            QCoro::Task<QStringList> signingIn = connections->authenticate(m_server, code, m_invitationToken);
            codes = co_await std::move(signingIn);
        } catch (const std::exception& thrown) {
            failure = errorText(thrown);
        } catch (...) {
            failure = QStringLiteral("Unexpected failure");
        }
        // The dialog may have been deleted, or closed and only hidden, while the request ran. In
        // both cases the result is dropped, so no codes are handed over and no error is written to
        // a dialog nobody sees.
        if (!self || !self->isVisible())
            co_return;
        if (codes) {
            *self->m_codes = std::move(*codes);
            // The codes are stored before this line because accepting resumes the waiting flow,
            // which reads the shared list next.
            self->accept();
            co_return;
        }
        self->showError(failure);
        self->setBusy(false);
        // Must follow `setBusy(false)`: a disabled input cannot take the keyboard focus.
        self->m_input->setFocus(Qt::OtherFocusReason);
    }

    // Not owned; the home screen state has to outlive the dialog's own use of it.
    VaultHomeState& m_state;
    ServerConnection m_server;
    std::optional<QString> m_invitationToken;
    // Shared with the flow that opened the dialog, so the codes remain readable after the dialog
    // is gone. It stays untouched unless the sign-in succeeds.
    std::shared_ptr<QStringList> m_codes;
    // True from the sending of a code until its failure is shown. A success leaves it set, since
    // the dialog closes.
    bool m_busy = false;
    // Set in `buildUi` and owned by the dialog through Qt's parent chain, like the pointers below;
    // none of them is deleted by hand.
    QLineEdit* m_input = nullptr;
    QWidget* m_errorGap = nullptr;
    Notice* m_error = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_verify = nullptr;
};

// Hands the name back through the shared `name`, which is filled only right before the dialog
// accepts. A name that is still empty afterwards therefore means the dialog was cancelled.
QDialog* createDialog(std::shared_ptr<QString> name, QWidget* parent)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("create-organization"));
    dialog->setWindowTitle(QStringLiteral("Create organization"));
    DialogFrame frame(dialog, QStringLiteral("Create organization"), 420);
    QWidget* content = frame.contentWidget();
    auto* input = new QLineEdit;
    input->setObjectName(QStringLiteral("organization-name"));
    frame.content()->addWidget(labelField(QStringLiteral("Organization name"), input, content));
    QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, dialog);
    cancel->setObjectName(QStringLiteral("create-organization-cancel"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    frame.actions()->addWidget(cancel);
    QPushButton* create = vaultButton(QStringLiteral("Create"), ButtonKind::Filled, dialog);
    create->setObjectName(QStringLiteral("create-organization-submit"));
    QObject::connect(create, &QPushButton::clicked, dialog, [dialog, input, name] {
        const QString trimmed = input->text().trimmed();
        // An empty or blank name keeps the dialog open and writes nothing, so the caller cannot
        // receive an accepted but empty name.
        if (trimmed.isEmpty())
            return;
        *name = trimmed;
        dialog->accept();
    });
    frame.actions()->addWidget(create);
    return dialog;
}

// Under the busy guard: the server's setup check. `answer` stays none when the flow ends.
QCoro::Task<> checkSetup(QPointer<VaultHomeState> state, QString origin, std::shared_ptr<std::optional<JsonObject>> answer)
{
    // `answer` has three outcomes the caller tells apart: none ends the flow, an empty object
    // means the server is already configured, and an object with entries carries the data for a
    // first setup.
    if (!state)
        co_return;
    const auto& check = pageHooks().checkServerSetup;
    if (!check) {
        // Without the setup check no setup is offered: the server is taken as configured.
        *answer = JsonObject();
        co_return;
    }
    QCoro::Task<std::optional<JsonObject>> checking = check(*state, std::move(origin));
    *answer = co_await std::move(checking);
}

QCoro::Task<> prepareAccount(QPointer<VaultHomeState> state, ServerConnection server,
                             std::optional<QString> bootstrapToken, std::optional<QString> invitationToken,
                             std::optional<JsonObject> setup, std::shared_ptr<std::optional<JsonObject>> prepared)
{
    // The state can be destroyed between queuing this work and running it. `prepared` then stays
    // none, which the caller treats as the end of the flow, just as when `prepare` throws.
    if (!state)
        co_return;
    OrganizationConnections& connections = state->s().organizationConnections();
    // Set before `prepare`, so that the requests of this sign-in go through the home state's
    // client factory.
    connections.setHttpClientFactory(state->httpClientFactory);
    QCoro::Task<JsonObject> preparing = connections.prepare(std::move(server), std::move(bootstrapToken),
                                                            std::move(invitationToken), std::move(setup));
    *prepared = co_await std::move(preparing);
}

// Takes the server and the name by value, so both live in the coroutine's own frame however long
// the request takes.
QCoro::Task<> createOrganizationGuarded(VaultHomeState* state, ServerConnection server, QString name)
{
    QCoro::Task<> creating = state->s().organizationConnections().createOrganization(std::move(server), std::move(name));
    co_await std::move(creating);
}

// Turns "nothing typed" into "no token", so that an empty string is not sent to the server as if
// it were an invitation.
std::optional<QString> nonEmpty(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

}  // namespace

namespace OrganizationUnlockPages {

// Picks the server from the active organization or, without one, from the workspace itself, then
// embeds that server's panel. With no matching server it shows only a hint, so the page is usable
// before anything is connected.
QWidget* organizationWorkspace(VaultHomeState& state)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("organization-access-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(Pages::heading(state, QStringLiteral("Organization access"),
                                     QStringLiteral("Unlock each organization independently. Identity unlock does not "
                                                    "open organization vaults.")));
    const OrganizationAccess* active = state.activeOrganization();
    if (active) {
        // Repeats the position above the panel for the active organization. The text copied here
        // has two lines, revision and head, while the card's button puts the organization id in
        // front.
        if (const std::optional<AuthorityPosition> position = authorityPosition(*active)) {
            addAuthorityLines(state, layout, page, *position,
                              QString::number(position->revision) + QLatin1Char('\n') + position->head);
            layout->addWidget(gap(12, page));
        }
    }
    // Without an active organization the workspace value is tried as a server id. If it names
    // something else, the search below finds nothing and the hint is shown.
    const QString serverId = active ? active->serverId : state.workspace;
    const ServerConnection* selected = nullptr;
    for (const ServerConnection& server : state.s().servers)
        if (server.id == serverId) {
            selected = &server;
            break;
        }
    if (!selected) {
        layout->addWidget(line(QStringLiteral("Select a connected organization server."),
                               QStringLiteral("organization-no-server"), page, TextStyle::Body));
        return page;
    }
    // `selected` points into the store's server list, so it is used at once; the panel copies the
    // server for its click handlers.
    QWidget* panel = organizationConnectionPanel(state, *selected);
    panel->setParent(page);
    layout->addWidget(panel);
    return page;
}

// Shows one server's connection buttons and a card for each organization found under the same
// origin. Its content depends on the stored connection state alone: building the panel sends
// nothing itself, and the buttons start the flows.
QWidget* organizationConnectionPanel(VaultHomeState& state, const ServerConnection& server)
{
    OrganizationConnections& connections = state.s().organizationConnections();
    QString origin;
    try {
        // An address that cannot be parsed must not stop the page from being built, so the origin
        // becomes empty instead of letting the exception out.
        origin = parseServerOrigin(server.url);
    } catch (...) {
        origin.clear();
    }
    // A plain lookup that may find nothing. A server without a control counts as not connected and
    // gets the connect button only.
    const auto found = connections.controls().find(origin);
    PersonalSync* control = found == connections.controls().end() ? nullptr : found->second.get();
    const bool connected = control && control->connected();
    const bool busy = state.busy;

    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("organization-panel-") + server.id);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(divider(panel));

    auto* buttons = new QWidget(panel);
    auto* flow = new FlowLayout(10, 8, buttons);
    VaultHomeState* target = &state;
    // The handlers outlive the `server` reference, and the list it refers to can change on a
    // reconnect, so they capture this copy.
    const ServerConnection chosen = server;
    QPushButton* connect = panelButton(QStringLiteral("Connect / discover organizations"), ButtonKind::Outlined,
                                       QStringLiteral("organization-connect"), !busy, buttons);
    connect->setIcon(symbolIcon(Symbol::Link, QColor::fromRgba(kJade)));
    QObject::connect(connect, &QPushButton::clicked, connect, [target, chosen] {
        start(*target, [target, chosen] { return connectOrganizationServer(*target, chosen); });
    });
    flow->addWidget(connect);
    if (connected) {
        const PageHooks& hooks = pageHooks();
        // Shown disabled when no hook is installed or the page is busy. The handler looks the hook
        // up again at the click and tolerates its absence, as the other hook buttons of this panel
        // do.
        QPushButton* invitations = panelButton(QStringLiteral("Pending invitations"), ButtonKind::Outlined,
                                               QStringLiteral("organization-pending-invitations"),
                                               !busy && hooks.reviewOrganizationInvitations, buttons);
        QObject::connect(invitations, &QPushButton::clicked, invitations, [target, chosen] {
            const auto& review = pageHooks().reviewOrganizationInvitations;
            if (review)
                start(*target, [target, chosen, review] { return review(*target, chosen); });
        });
        flow->addWidget(invitations);
        // A connected control may still have no stored state; the role is then a null value and
        // matches neither of the two texts below.
        const JsonValue role = control->state() ? control->state()->value(QStringLiteral("serverRole")) : JsonValue();
        // Only these exact two role texts show the button. A missing or different role merely
        // hides it.
        if (role == JsonValue(QStringLiteral("admin")) || role == JsonValue(QStringLiteral("superadmin"))) {
            QPushButton* administration = panelButton(QStringLiteral("Server administration"), ButtonKind::Outlined,
                                                      QStringLiteral("organization-server-administration"),
                                                      !busy && hooks.openServerAdministration, buttons);
            administration->setIcon(symbolIcon(Symbol::Settings, activeVaultTheme().onSurface));
            QObject::connect(administration, &QPushButton::clicked, administration, [target, chosen] {
                const auto& open = pageHooks().openServerAdministration;
                if (open)
                    start(*target, [target, chosen, open] { return open(*target, chosen); });
            });
            flow->addWidget(administration);
        }
        // Offered for any connected server regardless of the role, as it stands outside the role
        // test above.
        QPushButton* create = panelButton(QStringLiteral("Create organization"), ButtonKind::Outlined,
                                          QStringLiteral("organization-create"), !busy, buttons);
        QObject::connect(create, &QPushButton::clicked, create, [target, chosen] {
            start(*target, [target, chosen] { return createRemoteOrganization(*target, chosen); });
        });
        flow->addWidget(create);
    }
    layout->addWidget(buttons);
    layout->addWidget(line(QStringLiteral("Unlock organizations separately with Windows Hello or an authenticator code. "
                                          "Server sign-in does not unlock vaults."),
                           QStringLiteral("organization-panel-note"), panel));

    bool any = false;
    for (const auto& access : connections.organizations()) {
        // Organizations are matched by parsed origin, not by the address as typed, so two
        // spellings with the same origin find the same cards.
        if (access->origin != origin)
            continue;
        any = true;
        layout->addWidget(organizationCard(state, *access));
    }
    // Covers a server that was not yet asked as well as one that reported no memberships; the
    // panel does not tell the two apart.
    if (!any)
        layout->addWidget(line(QStringLiteral("Connect to discover organization memberships."),
                               QStringLiteral("organization-none"), panel, TextStyle::Body));
    return panel;
}

// Runs in fixed order: setup check, invitation dialog (skipped for a first setup), account
// preparation, sign-in dialog, then the recovery codes if there are any. Each step hands its
// result over in a shared slot, and an empty slot or a closed home screen ends the flow quietly.
// After the first wait the state is checked through `guard`, because the reference cannot show
// that the state is gone.
QCoro::Task<> connectOrganizationServer(VaultHomeState& state, ServerConnection server)
{
    QPointer<VaultHomeState> guard(&state);
    VaultHomeState* target = &state;

    // A shared slot, because `perform` returns no value and its work may run or end apart from
    // this coroutine. It stays none if the check was refused, failed or ended early.
    auto setup = std::make_shared<std::optional<JsonObject>>();
    {
        const QString url = server.url;
        QCoro::Task<> checking = state.perform([guard, url, setup] { return checkSetup(guard, url, setup); });
        co_await std::move(checking);
    }
    if (!*setup || !stillShown(guard))
        co_return;
    // An empty object is the answer for a configured server, so only an object with entries
    // switches to first setup. For example, an object holding "token" starts setup, while one
    // without entries leads to the invitation dialog.
    const bool setupMode = !(*setup)->isEmpty();

    auto invitationToken = std::make_shared<QString>();
    if (!setupMode) {
        QCoro::Task<std::optional<int>> asking = guard->managedDialog(
            [server, invitationToken](QWidget* parent) { return connectDialog(server, invitationToken, parent); });
        const std::optional<int> answer = co_await std::move(asking);
        // The result is optional, so a dialog closed without an answer differs from `kContinue`
        // just as Cancel does, and both end the flow.
        if (answer != kContinue || !stillShown(guard))
            co_return;
    }
    std::optional<QString> bootstrapToken;
    std::optional<JsonObject> configuration;
    if (setupMode) {
        const JsonValue token = (*setup)->value(QStringLiteral("token"));
        // An empty token is treated like a missing one, so `prepare` receives either a real
        // bootstrap token or none.
        if (token.isText() && !token.toText().isEmpty())
            bootstrapToken = token.toText();
        const JsonValue settings = (*setup)->value(QStringLiteral("configuration"));
        if (settings.isObject())
            configuration = settings.toObject();
    }
    // In setup mode the dialog was skipped and the text is still empty, so this is none. An
    // account is therefore prepared with a bootstrap token or an invitation, not both.
    const std::optional<QString> invitation = nonEmpty(*invitationToken);
    invitationToken->fill(QLatin1Char('\0'));
    invitationToken->clear();

    auto prepared = std::make_shared<std::optional<JsonObject>>();
    {
        QCoro::Task<> preparing = guard->perform([guard, server, bootstrapToken, invitation, configuration, prepared] {
            return prepareAccount(guard, server, bootstrapToken, invitation, configuration, prepared);
        });
        co_await std::move(preparing);
    }
    // Without a preparation there is nothing to sign in to. `perform` has ended by now, so this is
    // where a failed or refused preparation stops the flow.
    if (!*prepared || !stillShown(guard))
        co_return;

    auto codes = std::make_shared<QStringList>();
    const JsonObject preparation = **prepared;
    QCoro::Task<std::optional<int>> signingIn = guard->managedDialog(
        [target, server, preparation, invitation, codes](QWidget* parent) {
            return new ServerSignInDialog(*target, server, preparation, invitation, codes, parent);
        },
        false);
    // The dialog's answer is not looked at. Whether it was accepted shows in what follows: the
    // codes are filled only on success, and the control tells whether the user owns the server.
    co_await std::move(signingIn);
    if (!stillShown(guard))
        co_return;
    // Discovery changed the server's status and its organizations; the screens show them at once.
    guard->rebuild();
    // Looked up afresh after the waits, since the control may have been created or replaced while
    // the dialogs were open.
    const auto found = guard->s().organizationConnections().controls().find(parseServerOrigin(server.url));
    if (found != guard->s().organizationConnections().controls().end() && found->second->serverOwner())
        guard->toast(QStringLiteral("Server setup complete. You are its superadmin."));
    // Empty after a cancelled sign-in and also after one that issued no new codes; in both cases
    // there is nothing to save and the flow is done.
    if (codes->isEmpty())
        co_return;
    const QStringList shown = *codes;
    codes->clear();
    QCoro::Task<std::optional<int>> saving = guard->managedDialog(
        [target, shown](QWidget* parent) {
            return PersonalHostingPages::serverRecoveryCodesDialog(
                *target, shown,
                QStringLiteral("Emergency server-account recovery only. These are different from your vault recovery "
                               "key and cannot replace routine organization unlock TOTP."),
                parent);
        },
        false);
    co_await std::move(saving);
}

// Asks for a name, then creates the organization under the busy guard. The first wait uses the
// `state` reference directly; everything after it goes through `guard`.
QCoro::Task<> createRemoteOrganization(VaultHomeState& state, ServerConnection server)
{
    QPointer<VaultHomeState> guard(&state);
    auto name = std::make_shared<QString>();
    QCoro::Task<std::optional<int>> asking =
        state.managedDialog([name](QWidget* parent) { return createDialog(name, parent); });
    // The answer is ignored on purpose of the shared name: it is filled only on acceptance, so the
    // test below covers Cancel and a closed dialog alike.
    co_await std::move(asking);
    if (name->isEmpty() || !stillShown(guard))
        co_return;
    VaultHomeState* target = guard;
    // Copied into a plain string, so the guarded work holds its own value and not the slot shared
    // with the dialog.
    const QString chosen = *name;
    QCoro::Task<> creating = guard->perform([target, server, chosen] {
        return createOrganizationGuarded(target, server, chosen);
    });
    co_await std::move(creating);
}

}  // namespace OrganizationUnlockPages

}  // namespace quorvane
