// The invitation dialog, the creation with its one-time result, and the pending invitations of a
// server with their acceptance.

#include "app/interface/organization/member_invitations.h"

#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/home_state.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/organization/connection/invitations.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/sharing/share_mutation.h"
#include "app/sync/personal_sync.h"
#include "base/errors.h"
#include "base/secure_wipe.h"

namespace quorvane {

namespace {

constexpr int kInviteWidth = 500;
constexpr int kResultWidth = 550;
constexpr int kPendingWidth = 650;
constexpr int kPendingListHeight = 400;
// Seven days are 604,800 seconds. The result dialog tells the user seven days in words, so the two
// have to be changed together.
constexpr qint64 kInvitationSeconds = 7 * 86'400;

// What the invitation dialog hands back; the caller wipes the recipient and the code.
struct InvitationForm {
    QString recipient;
    QString username;
    QString displayName;
    QString role = QStringLiteral("member");
    QString code;

    // Runs when the last holder of the shared form lets go, so recipient and code are wiped even
    // when an exception skips the explicit wipes in inviteOrganizationMember.
    ~InvitationForm()
    {
        wipe(recipient);
        wipe(code);
    }
};

// Collects the input for one invitation into the form it shares with inviteOrganizationMember. The
// dialog sends nothing; its result code decides whether the creation starts. The form is written
// only when Create is pressed, so a cancelled dialog leaves its initial values.
class InvitationDialog : public QDialog {
public:
    InvitationDialog(bool administratorsAllowed, std::shared_ptr<InvitationForm> form, QWidget* parent)
        : QDialog(parent), m_form(std::move(form))
    {
        setObjectName(QStringLiteral("invite-member-dialog"));
        setWindowTitle(QStringLiteral("Invite organization member"));
        buildUi(administratorsAllowed);
    }

private:
    void buildUi(bool administratorsAllowed)
    {
        DialogFrame frame(this, windowTitle(), kInviteWidth);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        auto* intro = new QLabel(QString::fromUtf8("Enter the recipient’s server identity ID. An invitation grants "
                                                   "membership, not access to existing passwords."),
                                 content);
        intro->setWordWrap(true);
        layout->addWidget(intro);
        layout->addWidget(gap(14, content));

        m_recipient = new QLineEdit;
        m_recipient->setObjectName(QStringLiteral("invite-recipient"));
        layout->addWidget(labelField(QStringLiteral("Recipient identity ID"), m_recipient, content));
        layout->addWidget(gap(12, content));
        m_username = new QLineEdit;
        m_username->setObjectName(QStringLiteral("invite-username"));
        m_username->setMaxLength(32);
        layout->addWidget(labelField(QStringLiteral("Organization username (optional)"), m_username, content));
        layout->addWidget(note(QStringLiteral("Leave blank to allocate automatically"), content));
        layout->addWidget(gap(12, content));
        m_displayName = new QLineEdit;
        m_displayName->setObjectName(QStringLiteral("invite-display-name"));
        m_displayName->setMaxLength(80);
        layout->addWidget(labelField(QStringLiteral("Organization display name (optional)"), m_displayName, content));
        layout->addWidget(note(QStringLiteral("Defaults to their global name; conflicts get a number"), content));
        layout->addWidget(gap(12, content));
        m_role = new QComboBox;
        m_role->setObjectName(QStringLiteral("invite-role"));
        // The entries are data as well as labels: the chosen text goes unchanged into the signed
        // statement and is compared with admin here and in createInvitation, so translating it
        // would break both. member comes first and is therefore selected at the start, which
        // agrees with the code field being hidden.
        m_role->addItem(QStringLiteral("member"));
        if (administratorsAllowed)
            m_role->addItem(QStringLiteral("admin"));
        layout->addWidget(labelField(QStringLiteral("Role"), m_role, content));

        m_code = new QLineEdit;
        m_code->setObjectName(QStringLiteral("invite-code"));
        SecretClipboardBoundary* boundary = secretInput(m_code);
        m_code->setEchoMode(QLineEdit::Password);
        m_code->setInputMethodHints(m_code->inputMethodHints() | Qt::ImhDigitsOnly);
        // The boundary returned by secretInput, not m_code itself, goes into the labelled field.
        // m_codeField is that whole field, so hiding it removes label and input together.
        m_codeField = labelField(QStringLiteral("Fresh authenticator code"), boundary, content);
        layout->addWidget(gap(12, content));
        layout->addWidget(m_codeField);
        m_codeField->hide();
        // The signal is sent only on a change, so the explicit hide above covers the start.
        // Afterwards the field is shown while admin is selected and hidden again for member.
        connect(m_role, &QComboBox::currentTextChanged, this,
                [this](const QString& role) { m_codeField->setVisible(role == QLatin1String("admin")); });

        QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        cancel->setObjectName(QStringLiteral("invite-cancel"));
        connect(cancel, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
        frame.actions()->addWidget(cancel);
        QPushButton* create = vaultButton(QStringLiteral("Create invitation"), ButtonKind::Filled, this);
        create->setObjectName(QStringLiteral("invite-create"));
        create->setDefault(true);
        // Nothing is checked here: the signing and the server refuse what they do not accept.
        connect(create, &QPushButton::clicked, this, [this] {
            m_form->recipient = m_recipient->text();
            m_form->username = m_username->text();
            m_form->displayName = m_displayName->text();
            m_form->role = m_role->currentText();
            // A code typed before the role was switched back to member is not taken: the form gets
            // an empty code for member and the typed one only for admin.
            m_form->code = m_form->role == QLatin1String("admin") ? m_code->text() : QString();
            m_recipient->clear();
            done(QDialog::Accepted);
        });
        frame.actions()->addWidget(create);
    }

    static QLabel* note(const QString& text, QWidget* parent)
    {
        auto* label = new QLabel(text, parent);
        setTextStyle(label, TextStyle::Small);
        return label;
    }

    std::shared_ptr<InvitationForm> m_form;
    QLineEdit* m_recipient = nullptr;
    QLineEdit* m_username = nullptr;
    QLineEdit* m_displayName = nullptr;
    QComboBox* m_role = nullptr;
    QLineEdit* m_code = nullptr;
    QWidget* m_codeField = nullptr;
};

// "Invitation created": the link once, as a protected value, and the copy of the token alone.
class InvitationResultDialog : public QDialog {
public:
    // The names come from the server's answer, the link and token from createInvitation. The token
    // is shared rather than copied, so the dialog reads the very string that createInvitation
    // wipes when it ends.
    InvitationResultDialog(VaultHomeState& state, const JsonObject& answer, std::shared_ptr<QString> token,
                           const QString& link, QWidget* parent)
        : QDialog(parent), m_state(state), m_token(std::move(token))
    {
        setObjectName(QStringLiteral("invitation-created-dialog"));
        setWindowTitle(QStringLiteral("Invitation created"));
        DialogFrame frame(this, windowTitle(), kResultWidth);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        auto* intro = new QLabel(QStringLiteral("Valid for seven days and only for the specified identity. New users "
                                                "connect to this server with the invitation token. Registered users can "
                                                "accept it under Pending invitations."),
                                 content);
        intro->setWordWrap(true);
        layout->addWidget(intro);
        layout->addWidget(gap(14, content));
        const JsonValue displayName = answer.value(QStringLiteral("displayName"));
        const JsonValue username = answer.value(QStringLiteral("username"));
        // Each name has its own fallback, since either can still be open until the recipient
        // joins. An answer with the username kim and no display name reads: Name assigned on join
        // · @kim.
        auto* names = new QLabel(VaultHomeState::shownText(displayName).value_or(QStringLiteral("Name assigned on join"))
                                     + QString::fromUtf8(" · @")
                                     + VaultHomeState::shownText(username).value_or(QStringLiteral("assigned on join")),
                                 content);
        names->setObjectName(QStringLiteral("invitation-names"));
        setTextStyle(names, TextStyle::TitleMedium);
        layout->addWidget(names);
        layout->addWidget(gap(10, content));
        auto* shown = new SecureSecretText(link, content);
        shown->setObjectName(QStringLiteral("invitation-link"));
        // A long link has no spaces to break at, so without this it could run past the dialog's
        // width of 550.
        shown->setWrapAnywhere(true);
        setTextStyle(shown, TextStyle::Mono);
        layout->addWidget(shown);

        QPushButton* copy = vaultButton(QStringLiteral("Copy token"), ButtonKind::Outlined, this);
        copy->setObjectName(QStringLiteral("invitation-copy-token"));
        connect(copy, &QPushButton::clicked, this, [this] {
            // Dropping the task object does not stop the coroutine; a QCoro task starts at once
            // and finishes on its own. That is why copyToken is static and takes the state as a
            // QPointer and the token by value: it does not depend on the dialog still being there
            // when the copy ends.
            QCoro::Task<> copying = copyToken(&m_state, *m_token);
            Q_UNUSED(copying);
        });
        frame.actions()->addWidget(copy);
        QPushButton* doneButton = vaultButton(QStringLiteral("Done"), ButtonKind::Filled, this);
        doneButton->setObjectName(QStringLiteral("invitation-done"));
        doneButton->setDefault(true);
        connect(doneButton, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
        frame.actions()->addWidget(doneButton);
    }

private:
    // A refused copy says nothing; the token stays on screen.
    static QCoro::Task<> copyToken(QPointer<VaultHomeState> state, QString token)
    {
        if (state) {
            try {
                QCoro::Task<> copying = state->copy(token, QStringLiteral("Invitation token"));
                co_await std::move(copying);
            } catch (...) {
            }
        }
        // Placed after the try block so that it is reached on success, on a refused copy and when
        // the home screen is already gone.
        wipe(token);
    }

    VaultHomeState& m_state;
    std::shared_ptr<QString> m_token;
};

// The text of one listed invitation's row.
struct PendingInvitation {
    // id names the invitation when it is accepted and in the row's object name. role and scopeId
    // are kept apart from the display texts because the confirming question repeats them.
    QString id;
    QString title;
    QString subtitle;
    QString role;
    QString scopeId;
};

struct PendingList {
    // Tells an empty answer from no answer: it stays false when the request throws, and then
    // reviewOrganizationInvitations opens no dialog instead of claiming that nothing is pending.
    bool received = false;
    QList<PendingInvitation> verified;
    int failures = 0;
};

QCoro::Task<> loadPending(OrganizationConnections* connections, PersonalSync* control, std::shared_ptr<PendingList> list)
{
    QCoro::Task<JsonObject> listing = control->request(QStringLiteral("GET"), QStringLiteral("/v1/invitations"));
    const JsonObject answer = co_await std::move(listing);
    list->received = true;
    const JsonValue items = answer.value(QStringLiteral("items"));
    // Anything but a list is read as an empty list; received is already true, so the dialog opens
    // and reports no pending invitations.
    for (const JsonValue& item : items.isList() ? items.toList() : JsonArray()) {
        JsonObject claims;
        // Each item is verified on its own, so one bad entry does not hide the others. With three
        // items of which the second fails, verified ends with two rows and failures with 1.
        try {
            QCoro::Task<JsonObject> verifying = OrganizationAuthority::verifiedInvitation(
                *connections, control, item.isObject() ? item.toObject() : JsonObject());
            claims = co_await std::move(verifying);
        } catch (...) {
            ++list->failures;
            continue;
        }
        // Role, organization and inviter are read from the claims that verification returned; the
        // ID and the two names come from the listed item.
        const JsonValue data = claims.value(QStringLiteral("data"));
        const JsonValue displayName = item[QStringLiteral("displayName")];
        const JsonValue username = item[QStringLiteral("username")];
        PendingInvitation row;
        row.id = item[QStringLiteral("id")].textOr();
        row.role = data[QStringLiteral("role")].textOr();
        row.scopeId = data[QStringLiteral("scopeId")].textOr();
        row.title = QStringLiteral("Organization ") + row.scopeId;
        // With neither name given, role member and issuer a1, the two lines read: Your name will
        // be assigned on joining · @assigned on join, then Role: member · Invited by a1.
        row.subtitle = VaultHomeState::shownText(displayName).value_or(QStringLiteral("Your name will be assigned on joining"))
            + QString::fromUtf8(" · @") + VaultHomeState::shownText(username).value_or(QStringLiteral("assigned on join"))
            + QStringLiteral("\nRole: ") + row.role + QString::fromUtf8(" · Invited by ")
            + claims.value(QStringLiteral("iss")).textOr();
        list->verified.append(row);
    }
}

QCoro::Task<> join(QPointer<VaultHomeState> state, ServerConnection server, QString invitationId,
                   QPointer<QDialog> dialog)
{
    // Runs inside perform. An exception from the acceptance or from discover ends the flow before
    // the dialog is closed and before success is reported.
    OrganizationConnections& connections = state->s().organizationConnections();
    PersonalSync* control = &connections.control(parseServerOrigin(server.url));
    QCoro::Task<JsonObject> accepting =
        OrganizationAuthority::acceptOrganizationInvitation(connections, control, invitationId);
    co_await std::move(accepting);
    if (!state)
        co_return;
    QCoro::Task<> discovering = state->s().organizationConnections().discover(server);
    co_await std::move(discovering);
    // The user may have closed the dialog during the waits. The pointer is then null or the dialog
    // hidden, and it is left alone.
    if (dialog && dialog->isVisible())
        dialog->done(QDialog::Accepted);
    if (state)
        state->toast(QStringLiteral("Organization joined. Unlock it separately to continue."));
}

QCoro::Task<> acceptPending(QPointer<VaultHomeState> state, ServerConnection server, PendingInvitation invitation,
                            QPointer<QDialog> dialog)
{
    if (!state)
        co_return;
    // The question names role, organization and server from the copied row, so the user confirms
    // the same entry that was clicked. This wait comes before any request.
    QCoro::Task<bool> asking = Dialogs::ask(*state, QStringLiteral("Join this organization?"),
                                            QStringLiteral("Accept the ") + invitation.role
                                                + QStringLiteral(" role in organization ") + invitation.scopeId
                                                + QStringLiteral(" on ") + server.url + QStringLiteral("?"));
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !state)
        co_return;
    const QString id = invitation.id;
    // Only the join runs under the busy guard; while the question is open it is not held for this
    // flow. The arguments are captured by value since the dialog, and the row in it, can go away
    // during the join.
    QCoro::Task<> accepting = state->perform([state, server, id, dialog] { return join(state, server, id, dialog); });
    co_await std::move(accepting);
}

// Shows a loaded list and never reloads it. A successful acceptance closes the dialog through
// join, so the accepted row is not left on screen.
class PendingInvitationsDialog : public QDialog {
public:
    PendingInvitationsDialog(VaultHomeState& state, const ServerConnection& server, const QString& identityId,
                             const PendingList& list, QWidget* parent)
        : QDialog(parent)
    {
        setObjectName(QStringLiteral("pending-invitations-dialog"));
        setWindowTitle(QStringLiteral("Pending organization invitations"));
        DialogFrame frame(this, windowTitle(), kPendingWidth);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        auto* own = new QLabel(QStringLiteral("Your server identity ID: ") + identityId, content);
        own->setObjectName(QStringLiteral("pending-own-identity"));
        own->setWordWrap(true);
        own->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        layout->addWidget(own);
        layout->addWidget(gap(12, content));
        // This and the next test are independent. When two items arrived and both failed, the
        // dialog shows the empty text and the notice with 2 together; the notice then explains why
        // the list is empty.
        if (list.verified.isEmpty()) {
            auto* none = new QLabel(QStringLiteral("No pending invitations."), content);
            none->setObjectName(QStringLiteral("pending-none"));
            layout->addWidget(none);
        }
        if (list.failures > 0) {
            auto* failed = new Notice(QString::number(list.failures)
                                          + QStringLiteral(" invitation(s) this server offered carry no valid signed "
                                                           "invitation from an administrator of the organization they "
                                                           "name, and are not shown. Ask for a new invitation."),
                                      QColor::fromRgba(kAmber), content);
            failed->setObjectName(QStringLiteral("pending-failures"));
            layout->addWidget(failed);
        }
        auto* rows = new QWidget;
        auto* rowsLayout = new QVBoxLayout(rows);
        rowsLayout->setContentsMargins(0, 0, 0, 0);
        rowsLayout->setSpacing(10);
        // acceptPending can outlive both the dialog and the home screen, so the handlers carry
        // guarded pointers that turn null, and not this or state.
        QPointer<VaultHomeState> guard(&state);
        QPointer<QDialog> self(this);
        for (const PendingInvitation& invitation : list.verified) {
            auto* row = new QWidget(rows);
            row->setObjectName(QStringLiteral("pending-invitation-") + invitation.id);
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            auto* texts = new QVBoxLayout;
            auto* title = new QLabel(invitation.title, row);
            title->setObjectName(QStringLiteral("pending-title"));
            setTextStyle(title, TextStyle::TitleMedium);
            texts->addWidget(title);
            auto* subtitle = new QLabel(invitation.subtitle, row);
            subtitle->setObjectName(QStringLiteral("pending-subtitle"));
            subtitle->setWordWrap(true);
            setTextStyle(subtitle, TextStyle::Small);
            texts->addWidget(subtitle);
            rowLayout->addLayout(texts, 1);
            QPushButton* accept = vaultButton(QStringLiteral("Accept"), ButtonKind::Outlined, row);
            accept->setObjectName(QStringLiteral("pending-accept"));
            connect(accept, &QPushButton::clicked, this, [guard, server, invitation, self] {
                QCoro::Task<> accepting = acceptPending(guard, server, invitation, self);
                Q_UNUSED(accepting);
            });
            rowLayout->addWidget(accept, 0, Qt::AlignVCenter);
            rowsLayout->addWidget(row);
        }
        rowsLayout->addStretch(1);
        auto* scroll = new QScrollArea(content);
        scroll->setObjectName(QStringLiteral("pending-list"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(rows);
        // 400 minus 120 leaves 280 for the list. The height is fixed, so the list takes the same
        // room for one row or fifty, and longer lists scroll.
        scroll->setFixedHeight(kPendingListHeight - 120);
        layout->addWidget(scroll);

        QPushButton* close = vaultButton(QStringLiteral("Close"), ButtonKind::Filled, this);
        close->setObjectName(QStringLiteral("pending-close"));
        close->setDefault(true);
        connect(close, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
        frame.actions()->addWidget(close);
    }
};

// The creation under the busy guard: token, statement, post, then the result dialog, which keeps
// the home screen busy until it closes. The token is wiped in every case.
QCoro::Task<> createInvitation(QPointer<VaultHomeState> state, OrganizationAccess* access,
                               std::shared_ptr<InvitationForm> form)
{
    auto token = std::make_shared<QString>(OrganizationAdministration::newInvitationToken());
    auto link = std::make_shared<QString>();
    // The destructor does the wiping, so it happens on the early return, after the dialog and when
    // an exception leaves the coroutine. It holds shared pointers of its own, which keeps both
    // strings in existence until they are wiped.
    struct Wipe {
        std::shared_ptr<QString> token;
        std::shared_ptr<QString> link;
        ~Wipe()
        {
            wipe(*token);
            wipe(*link);
        }
    } wiping{token, link};
    VaultStore& store = state->s();
    // Blank means no choice: three spaces become null and the name is left to be assigned, while
    // kim with spaces around it becomes kim.
    const auto orNull = [](const QString& text) {
        const QString trimmed = text.trimmed();
        return trimmed.isEmpty() ? JsonValue() : JsonValue(trimmed);
    };
    const QString role = form->role;
    JsonObject data{{QStringLiteral("id"), newId()},
                    {QStringLiteral("scopeId"), access->organizationId},
                    {QStringLiteral("recipientId"), form->recipient.trimmed()},
                    {QStringLiteral("username"), orNull(form->username)},
                    {QStringLiteral("displayName"), orNull(form->displayName)},
                    {QStringLiteral("role"), role}};
    // The code is put into data only for this role and only as a way to hand it on;
    // organizationMutation takes it out again before signing.
    if (role == QLatin1String("admin"))
        data.insert(QStringLiteral("code"), form->code.trimmed());
    // Only the token's hash is put into the statement. The token itself appears in the link and in
    // the result dialog, so the user has to pass it on from there.
    data.insert(QStringLiteral("tokenHash"), authorityProofHash(*token));
    data.insert(QStringLiteral("expires"), signedExpiryAt(store, access->origin, kInvitationSeconds));
    // Taken before the wait, while access is valid; after the wait only this token tells whether
    // the pointer may still be used.
    const std::weak_ptr<const void> alive = access->lifetime();
    *link = access->origin + QStringLiteral("/invite/") + *token;
    QCoro::Task<JsonObject> posting = OrganizationAdministration::organizationMutation(*state, access, std::move(data));
    const JsonObject answer = co_await std::move(posting);
    // The token is tested before access->unlocked(), which would otherwise read a workspace that
    // may be gone. On this return link and token are wiped without having been shown.
    if (!state || !state->home() || alive.expired() || !access->unlocked())
        co_return;
    VaultHomeState* target = state;
    QCoro::Task<std::optional<int>> shown = state->managedDialog([target, answer, token, link](QWidget* parent) {
        return new InvitationResultDialog(*target, answer, token, *link, parent);
    });
    // The wait keeps this frame, and with it wiping, alive until the dialog closes. Returning
    // earlier would wipe the token while the copy button still needs it.
    co_await std::move(shown);
}

}  // namespace

namespace OrganizationAdministration {

QString newInvitationToken()
{
    return newId() + newId();
}

QCoro::Task<JsonObject> organizationMutation(VaultHomeState& state, OrganizationAccess* access, JsonObject data)
{
    OrganizationConnections& connections = state.s().organizationConnections();
    // Comes first, so that a vault that does not pass the check stops the call before anything is
    // signed or posted.
    OrganizationVault::checkVault(connections, *access, connections.lockGeneration(), access->generation);
    // The code travels beside the signed statement, never inside it.
    const JsonValue code = data.value(QStringLiteral("code"));
    data.remove(QStringLiteral("code"));
    // held stays empty when data has no code or one that is not text. For an admin with code
    // 123456 the statement is signed without the code and held carries 123456.
    std::optional<QString> held;
    if (code.isText())
        held = code.toText();
    QCoro::Task<JsonObject> posting = OrganizationSharing::shareMutation(
        connections, access, QStringLiteral("/v1/invitations"), QStringLiteral("invitation.create"), std::move(data),
        std::move(held));
    co_return co_await std::move(posting);
}

QCoro::Task<> inviteOrganizationMember(VaultHomeState& state, OrganizationAccess* access, bool administratorsAllowed)
{
    QPointer<VaultHomeState> guard(&state);
    auto form = std::make_shared<InvitationForm>();
    QCoro::Task<std::optional<int>> shown = state.managedDialog([administratorsAllowed, form](QWidget* parent) {
        return new InvitationDialog(administratorsAllowed, form, parent);
    });
    const std::optional<int> closed = co_await std::move(shown);
    // An empty result compares unequal to Accepted, so a dialog that ended without a result
    // creates nothing, just like Cancel.
    if (closed == QDialog::Accepted && guard) {
        QCoro::Task<> creating = guard->perform([guard, access, form] { return createInvitation(guard, access, form); });
        co_await std::move(creating);
    }
    // createInvitation reads this same form, so the wipes must wait until perform has finished.
    wipe(form->recipient);
    wipe(form->code);
}

QCoro::Task<> reviewOrganizationInvitations(VaultHomeState& state, ServerConnection server)
{
    QPointer<VaultHomeState> guard(&state);
    OrganizationConnections* connections = &state.s().organizationConnections();
    auto list = std::make_shared<PendingList>();
    QCoro::Task<> loading = state.perform([connections, server, list] {
        PersonalSync* control = &connections->control(parseServerOrigin(server.url));
        return loadPending(connections, control, list);
    });
    co_await std::move(loading);
    // Each condition ends the flow quietly: no answer arrived, the home screen is gone, or the
    // vault was locked while the list was loading.
    if (!list->received || !guard || !guard->home() || !guard->s().unlocked())
        co_return;
    const PersonalSync& control = connections->control(parseServerOrigin(server.url));
    // control.state() can be null and is tested before it is read; the dialog then shows an empty
    // ID.
    const QString identityId =
        control.state() ? control.state()->value(QStringLiteral("device"))[QStringLiteral("identityId")].textOr()
                        : QString();
    VaultHomeState* target = guard;
    const PendingList shownList = *list;
    QCoro::Task<std::optional<int>> shown =
        guard->managedDialog([target, server, identityId, shownList](QWidget* parent) {
            return new PendingInvitationsDialog(*target, server, identityId, shownList, parent);
        });
    co_await std::move(shown);
}

}  // namespace OrganizationAdministration

}  // namespace quorvane
