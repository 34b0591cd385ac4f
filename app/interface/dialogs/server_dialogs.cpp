// "Add server" and "Switch workspace".
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>

#include "base/errors.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/home_state.h"
#include "app/interface/record_icons.h"
#include "app/interface/screen_hooks.h"
#include "app/interface/workspace/elided_label.h"
#include "app/interface/workspace/selectable_row.h"
#include "app/organization/connection/organization_connections.h"

namespace quorvane {

namespace {

// Collects an address and an optional label and saves them as a ServerConnection. It stays open on
// failure, with the reason in a red notice, and accepts itself once the store has persisted the
// entry.
class AddServerDialog : public QDialog {
public:
    AddServerDialog(VaultHomeState& state, QWidget* parent) : QDialog(parent), m_state(state)
    {
        setObjectName(QStringLiteral("add-server"));
        buildUi();
    }

private:
    void buildUi()
    {
        m_frame = std::make_unique<DialogFrame>(this, QStringLiteral("Add server"), 460);
        QWidget* content = m_frame->contentWidget();
        QVBoxLayout* layout = m_frame->content();
        m_address = new QLineEdit;
        m_address->setObjectName(QStringLiteral("server-address"));
        m_address->setPlaceholderText(QStringLiteral("https://vault.example.com"));
        layout->addWidget(labelField(QStringLiteral("Server address"), m_address, content));
        layout->addWidget(gap(16, content));
        m_label = new QLineEdit;
        m_label->setObjectName(QStringLiteral("server-label"));
        m_label->setPlaceholderText(QStringLiteral("Company name"));
        layout->addWidget(labelField(QStringLiteral("Local label"), m_label, content));
        layout->addWidget(gap(16, content));
        auto* notice = new Notice(QStringLiteral("Saves a connection only. No credentials are transmitted and no "
                                                 "account is registered until you connect to this server."),
                                  QColor::fromRgba(kAmber), content);
        notice->setObjectName(QStringLiteral("add-server-notice"));
        layout->addWidget(notice);
        // The dialog is not shown yet. Qt remembers the request and gives this field the focus
        // when the window becomes active.
        m_address->setFocus(Qt::OtherFocusReason);

        QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        cancel->setObjectName(QStringLiteral("add-server-cancel"));
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        m_frame->actions()->addWidget(cancel);
        QPushButton* save = vaultButton(QStringLiteral("Save connection"), ButtonKind::Filled, this);
        save->setObjectName(QStringLiteral("save-connection"));
        // Qt turns auto-default on for push buttons inside a dialog, which could let Enter in a
        // text field press this one.
        save->setAutoDefault(false);
        connect(save, &QPushButton::clicked, this, [this] { saveConnection(); });
        m_frame->actions()->addWidget(save);
    }

    // The first failure creates the notice with the gap above it, and later ones only replace its
    // text, so repeated attempts never stack up notices.
    void showError(const QString& text)
    {
        if (!m_errorNotice) {
            m_frame->content()->addWidget(gap(16, m_frame->contentWidget()));
            m_errorNotice = new Notice(text, QColor::fromRgba(kRed), m_frame->contentWidget());
            m_errorNotice->setObjectName(QStringLiteral("add-server-error"));
            m_frame->content()->addWidget(m_errorNotice);
        } else {
            m_errorNotice->setMessage(text);
        }
    }

    // Parses the address, refuses a duplicate, appends the connection and waits for the store to
    // persist. Errors thrown on the way are caught and turned into text, because the click handler
    // that starts this coroutine neither awaits it nor looks at its result.
    QCoro::Task<> saveConnection()
    {
        // The dialog can be closed and deleted while persist() is pending, so after the await
        // members are reached through this pointer only, never through this.
        QPointer<AddServerDialog> self(this);
        VaultStore& store = m_state.s();
        std::optional<QString> failure;
        try {
            const QUrl server = parseServer(m_address->text());
            const QString origin = serverOrigin(server);
            // Duplicates are compared by origin, not by the typed text, so two spellings with the
            // same origin count as one server. The check comes before the append, so a refused
            // duplicate leaves the list as it was.
            for (const ServerConnection& saved : store.servers)
                if (saved.url == origin)
                    throw StateError(QString::fromUtf8("This server is already saved"));
            const QString label = m_label->text().trimmed();
            store.servers.append(ServerConnection(newId(), label.isEmpty() ? server.host() : label, origin,
                                                  QString::fromUtf8("Not connected")));
            QCoro::Task<> saving = store.persist();
            co_await std::move(saving);
        } catch (const std::exception& thrown) {
            // Takes the error-kind prefixes off so that the notice shows only the sentence: "Bad
            // state: This server is already saved" becomes "This server is already saved".
            failure = withoutFirst(withoutFirst(errorText(thrown), QString::fromUtf8("FormatException: ")),
                                   QString::fromUtf8("Bad state: "));
        }
        // If the dialog was closed during the save there is nothing left to accept and no place
        // for an error, so the outcome is dropped here.
        if (!self || !self->isVisible())
            co_return;
        if (failure)
            self->showError(*failure);
        else
            self->accept();
    }

    VaultHomeState& m_state;
    // Kept as a member because showError() adds to the content column after buildUi() has
    // returned.
    std::unique_ptr<DialogFrame> m_frame;
    QLineEdit* m_address = nullptr;
    QLineEdit* m_label = nullptr;
    // Null until the first failure, which is how showError() tells creating from updating.
    QPointer<Notice> m_errorNotice;
};

using Choice = std::function<void(VaultHomeState&)>;

// One entry of "Switch workspace": an icon, a title and subtitle, and an optional trailing mark.
QWidget* workspaceEntry(QDialog* dialog, const std::shared_ptr<Choice>& chosen, Choice choice, const QString& key,
                        const QIcon& icon, const QString& title, const QString& subtitle, QWidget* trailing,
                        QWidget* parent)
{
    // The row's handler holds the dialog weakly and does nothing if the dialog is already gone.
    QPointer<QDialog> guard(dialog);
    auto* row = new SelectableRow(
        [guard, chosen, choice = std::move(choice)] {
            if (!guard)
                return;
            // The dialog closes first; the choice runs once it has.
            *chosen = choice;
            guard->accept();
        },
        false, parent);
    row->setObjectName(key);
    row->setAccessibleName(title);
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(10, 9, 10, 9);
    box->setSpacing(12);
    auto* glyph = new QLabel(row);
    glyph->setPixmap(icon.pixmap(20, 20));
    box->addWidget(glyph);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new ElidedLabel(title, row);
    name->setObjectName(QStringLiteral("workspace-entry-title"));
    name->setFont(vaultFont(13, QFont::Medium));
    texts->addWidget(name);
    // An entry without a subtitle, such as "Join from invitation", gets no second label, so its
    // title is not pushed up by an empty line.
    if (!subtitle.isEmpty()) {
        auto* sub = new ElidedLabel(subtitle, row);
        sub->setObjectName(QStringLiteral("workspace-entry-subtitle"));
        setTextStyle(sub, TextStyle::Small);
        texts->addWidget(sub);
    }
    // The stretch gives the texts all the remaining width, which keeps the trailing mark at the
    // right edge.
    box->addLayout(texts, 1);
    if (trailing) {
        // mark() creates its label without a parent. From here on the row owns it and deletes it.
        trailing->setParent(row);
        box->addWidget(trailing);
    }
    return row;
}

// Returns a label without a parent, so the caller must pass it on to an owner. workspaceEntry()
// takes it over through its trailing argument.
QLabel* mark(Symbol symbol, QColor colour, const QString& key)
{
    auto* label = new QLabel;
    label->setObjectName(key);
    label->setPixmap(symbolIcon(symbol, colour).pixmap(17, 17));
    label->setFixedSize(17, 17);
    return label;
}

// Switches to workspace `id` and drops the open group, record and detail pane in the same
// mutation, so that no selection made in the previous workspace carries over into the new one.
void selectWorkspace(VaultHomeState& state, const QString& id)
{
    state.mutate([&state, id] {
        state.server(id);
        state.groupId.reset();
        state.recordId.reset();
        state.detailOpen = false;
        state.page = QStringLiteral("workspace");
    });
}

// The key and the pointer are parameters by value, so they live in the coroutine's own frame and
// outlast the click handler that passed them. The organization is looked up only now and may have
// gone since the list was built, in which case nothing opens.
QCoro::Task<> openOrganization(VaultHomeState* state, QString key)
{
    OrganizationAccess* access = state->s().organizationConnections().organization(key);
    if (!access)
        co_return;
    QCoro::Task<> opening = screenHooks().openOrganizationVault(*state, access);
    co_await std::move(opening);
}

// Builds the list in a fixed order: the personal vault, the saved servers, the organizations if
// the store is unlocked, then a line and the invitation entry. The list is a snapshot that does
// not follow changes while the dialog is open. Clicking a row only stores its action in `chosen`,
// which chooseServer() runs later.
QDialog* buildChooser(VaultHomeState& state, QWidget* parent, const std::shared_ptr<Choice>& chosen)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("switch-workspace"));
    DialogFrame frame(dialog, QStringLiteral("Switch workspace"), 430);
    QWidget* content = frame.contentWidget();
    QVBoxLayout* layout = frame.content();
    VaultStore& store = state.s();
    const QColor jade = QColor::fromRgba(kJade);

    layout->addWidget(workspaceEntry(dialog, chosen, [](VaultHomeState& s) { selectWorkspace(s, QStringLiteral("local")); },
                                     QStringLiteral("workspace-local"),
                                     symbolIcon(Symbol::Person, QColor::fromRgba(kAmber)),
                                     QStringLiteral("Personal vault"), store.personalHosting.status(), nullptr, content));
    for (const ServerConnection& server : store.servers) {
        // Copied for the handler, which runs after the dialog has closed and must not refer to an
        // element of the server list.
        const QString id = server.id;
        const bool current = state.workspace == id;
        layout->addWidget(workspaceEntry(
            dialog, chosen, [id](VaultHomeState& s) { selectWorkspace(s, id); }, QStringLiteral("workspace-server-") + id,
            symbolIcon(Symbol::ServerRack, jade), server.name, server.url,
            current ? mark(Symbol::Check, jade, QStringLiteral("workspace-current"))
                    : mark(Symbol::ChevronRight, activeVaultTheme().smallBody, QStringLiteral("workspace-chevron")),
            content));
    }
    // Organizations are listed only while the store is unlocked. When it is locked the dialog goes
    // straight from the servers to the invitation entry.
    if (store.unlocked()) {
        for (const auto& access : store.organizationConnections().organizations()) {
            if (access->ownPersonal())
                continue;
            // The handler keeps the key rather than the access pointer, and openOrganization()
            // resolves it again when the choice runs.
            const QString key = access->key();
            const bool open = access->unlocked();
            layout->addWidget(workspaceEntry(
                dialog, chosen,
                [key](VaultHomeState& s) {
                    VaultHomeState* target = &s;
                    s.perform([target, key] { return openOrganization(target, key); });
                },
                QStringLiteral("workspace-org-") + key, symbolIcon(open ? Symbol::LockOpen : Symbol::LockClosed, jade),
                access->name.value_or(QStringLiteral("Organization ") + access->organizationId), access->origin, nullptr,
                content));
        }
    }
    auto* line = new QFrame(content);
    line->setFixedHeight(1);
    // A palette colour is painted only if the widget fills its own background. Without this the
    // line would be invisible.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, activeVaultTheme().outline);
    line->setPalette(palette);
    layout->addWidget(gap(6, content));
    layout->addWidget(line);
    layout->addWidget(gap(6, content));
    layout->addWidget(workspaceEntry(dialog, chosen, [](VaultHomeState& s) { s.navigate(QStringLiteral("join")); },
                                     QStringLiteral("join-from-invitation"), symbolIcon(Symbol::Link, jade),
                                     QStringLiteral("Join from invitation"), QString(), nullptr, content));
    return dialog;
}

}  // namespace

namespace Dialogs {

QCoro::Task<> addServer(VaultHomeState& state)
{
    // Requested in a statement of its own, then awaited (see Dialogs::ask).
    VaultHomeState* target = &state;
    std::function<QDialog*(QWidget*)> build = [target](QWidget* parent) -> QDialog* {
        return new AddServerDialog(*target, parent);
    };
    // The closing result is not needed, because the dialog has already saved the connection
    // itself.
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    co_await std::move(closing);
}

QCoro::Task<> chooseServer(VaultHomeState& state)
{
    // Shared between the dialog's rows and this coroutine, so the choice survives the deletion of
    // the dialog. It is an empty function until a row is clicked.
    auto chosen = std::make_shared<Choice>();
    QPointer<VaultHomeState> guard(&state);
    VaultHomeState* target = &state;
    std::function<QDialog*(QWidget*)> build = [target, chosen](QWidget* parent) {
        return buildChooser(*target, parent, chosen);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    co_await std::move(closing);
    // An empty slot means the dialog closed without a choice. The state is checked as well, since
    // it may have gone during the await and the action takes it by reference.
    if (guard && *chosen)
        (*chosen)(*guard);
}

}  // namespace Dialogs

}  // namespace quorvane
