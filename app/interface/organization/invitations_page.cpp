// The receiving side of sharing: the "Invitations" page of pending offers addressed to this
// identity, the sender review before an acceptance, and the recovery readiness dialog.

#include "app/interface/organization/sharing_ui.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/home_state.h"
#include "app/interface/organization/organization_unlock_pages.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/record_icons.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/management/organization_management_api.h"
#include "app/organization/rotation/share_offers.h"
#include "app/organization/rules/authority_pinning.h"
#include "app/organization/sharing/grants.h"
#include "app/organization/sharing/personal_workspaces.h"
#include "app/organization/sharing/recovery_readiness.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// Result code of the accept button in the sender dialog. Cancel and Escape close with
// QDialog::Rejected, which is 0, and reviewShare goes on only for exactly this value; an empty
// result of managedDialog compares unequal too and ends the review.
constexpr int kAccepted = 1;

QLabel* textLine(const QString& text, const QString& key, QWidget* parent, TextStyle style = TextStyle::Body)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(key);
    // Plain text is forced because many of these strings come from member lists, grants and error
    // messages. With the default automatic format a value that looks like HTML would be rendered
    // as markup instead of being shown as it is.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    setTextStyle(label, style);
    return label;
}

QLabel* selectableId(const QString& identityId, const QString& key, QWidget* parent)
{
    QLabel* id = textLine(identityId, key, parent, TextStyle::Mono);
    id->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return id;
}

// One offer with the workspace it came from. The access pointer is borrowed from the registry and
// is good only while the page is being built; code that runs later needs the lifetime token beside
// it. The grant is a copy, so reloading access->grants does not change an offer already shown.
struct PendingOffer {
    OrganizationAccess* access;
    JsonObject grant;
};

// The unlocked workspaces in the registry's order and, in each, the pending offers to this identity.
std::vector<PendingOffer> pendingOffers(OrganizationConnections& connections)
{
    std::vector<PendingOffer> offers;
    for (const auto& access : connections.organizations()) {
        if (!access->unlocked())
            continue;
        QString self;
        // A workspace whose identity cannot be determined is left out on its own; without the
        // catch one such workspace would make the whole page fail.
        try {
            self = OrganizationSharing::identityId(connections, *access);
        } catch (...) {
            continue;
        }
        // Both tests must hold. Of three grants, one pending for this identity, one accepted by it
        // and one pending for somebody else, only the first is listed. Entries that are not
        // objects are skipped before a field is read.
        for (const JsonValue& grant : access->grants) {
            if (grant.isObject() && grant[QStringLiteral("state")] == JsonValue("pending")
                && grant[QStringLiteral("recipientId")] == JsonValue(self))
                offers.push_back({access.get(), grant.toObject()});
        }
    }
    return offers;
}

// Raw pointers in registry order. invitationsPage takes a lifetime token for each in the same
// order, and also uses an empty result to choose the hint on the empty page.
std::vector<OrganizationAccess*> unlockedWorkspaces(OrganizationConnections& connections)
{
    std::vector<OrganizationAccess*> workspaces;
    for (const auto& access : connections.organizations())
        if (access->unlocked())
            workspaces.push_back(access.get());
    return workspaces;
}

// The label is looked up in the workspace's own member list and is there for easier reading. The
// panel and the review dialog show the full identity ID as well, because that is what the user is
// asked to verify.
QString senderLabel(const OrganizationAccess& access, const QString& senderId)
{
    return VaultHomeState::organizationMemberLabel(managementRows(access.members), senderId);
}

// Refresh: the personal shares, then each workspace of the page's build, one after another.
QCoro::Task<> refreshOffers(VaultHomeState* state, std::vector<std::weak_ptr<const void>> alive,
                            std::vector<OrganizationAccess*> workspaces)
{
    QPointer<VaultHomeState> guard(state);
    // Fetched before the first wait, since state must not be used after one unless guard still
    // holds it.
    OrganizationConnections* connections = &state->s().organizationConnections();
    co_await OrganizationSharing::discoverPersonalShares(*connections);
    // alive and workspaces are parallel: the token at an index belongs to the workspace at that
    // index and must be tested before the pointer is used. With three workspaces of which the
    // second has been dropped, the first and third are still loaded. An exception from a load ends
    // the loop, so later workspaces are not loaded and the refresh is not reached.
    for (std::size_t index = 0; index < workspaces.size(); ++index) {
        if (!guard)
            co_return;
        // A workspace that a lock or the discovery removed meanwhile is skipped.
        if (alive[index].expired() || !workspaces[index]->unlocked())
            continue;
        co_await OrganizationSharing::loadGrants(*connections, workspaces[index]);
    }
    if (guard)
        connections->refresh();
}

QCoro::Task<> rejectOffer(VaultHomeState* state, OrganizationAccess* access, std::weak_ptr<const void> alive,
                          JsonObject grant)
{
    // The click and this start are separate moments, so the token is tested before access is
    // passed on. Rejecting needs neither the authority confirmation nor the pinned sender that
    // acceptOffer requires.
    if (alive.expired())
        throw StateError(QStringLiteral("Organization locked during operation"));
    co_await OrganizationSharing::respondShare(state->s().organizationConnections(), access, std::move(grant), false);
}

QCoro::Task<> acceptOffer(VaultHomeState* state, OrganizationAccess* access, std::weak_ptr<const void> alive,
                          JsonObject grant)
{
    // Three steps in fixed order: the user confirms the organization's authority, the sender's
    // identity is pinned, and only then is the offer accepted. A failure in an earlier step leaves
    // the later ones undone, so no acceptance is sent for a sender who could not be pinned.
    QPointer<VaultHomeState> guard(state);
    OrganizationConnections* connections = &state->s().organizationConnections();
    if (alive.expired())
        throw StateError(QStringLiteral("Organization locked during operation"));
    QCoro::Task<bool> confirming = OrganizationUnlockPages::confirmOrganizationAuthority(*state, access);
    const bool trusted = co_await std::move(confirming);
    // Declined: the offer stays pending and nothing is said.
    if (!trusted || !guard)
        co_return;
    // The confirmation can wait for the user for a long time, and the workspace may be locked or
    // dropped meanwhile. The token is therefore tested again after this wait and after the
    // pinning, before access is used. Here a lost workspace is an error to report, unlike a
    // refusal by the user.
    if (alive.expired())
        throw StateError(QStringLiteral("Organization locked during operation"));
    co_await OrganizationTrust::pinIdentity(*connections, access, grant.value(QStringLiteral("senderId")).textOr());
    if (alive.expired())
        throw StateError(QStringLiteral("Organization locked during operation"));
    co_await OrganizationSharing::respondShare(*connections, access, std::move(grant), true);
}

QDialog* senderDialog(QWidget* parent, const QString& label, const JsonObject& grant)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("confirm-sender-dialog"));
    dialog->setWindowTitle(QStringLiteral("Confirm sender identity"));
    DialogFrame frame(dialog, QStringLiteral("Confirm sender identity"), 520);
    QWidget* content = frame.contentWidget();
    QVBoxLayout* layout = frame.content();
    layout->addWidget(textLine(QStringLiteral("Verify this identity ID with the sender through a trusted channel:"),
                               QStringLiteral("confirm-sender-text"), content));
    layout->addWidget(gap(10, content));
    layout->addWidget(textLine(label, QStringLiteral("confirm-sender-label"), content, TextStyle::TitleMedium));
    layout->addWidget(selectableId(grant.value(QStringLiteral("senderId")).textOr(), QStringLiteral("confirm-sender-id"),
                                   content));
    layout->addWidget(gap(10, content));
    layout->addWidget(textLine(QStringLiteral("Permissions: ") + SharingUi::rightsText(grant.value(QStringLiteral("rights"))),
                               QStringLiteral("confirm-sender-rights"), content));
    // Only an integer is shown as an expiry. An offer with a missing or null expiresAt gets no
    // line, rather than a date made from nothing.
    const JsonValue expires = grant.value(QStringLiteral("expiresAt"));
    if (expires.isInteger())
        layout->addWidget(textLine(QStringLiteral("Expires: ") + SharingUi::shareTime(expires.toInteger()),
                                   QStringLiteral("confirm-sender-expires"), content));
    const JsonValue rights = grant.value(QStringLiteral("rights"));
    // The right must be a list element equal to recovery, so the notice appears for a list holding
    // it among others, and not for a value that is no list at all.
    if (rights.isList() && rights.toList().contains(JsonValue(QStringLiteral("recovery")))) {
        layout->addWidget(gap(10, content));
        auto* notice = new Notice(QStringLiteral("Accepting recovery custody gives this client decryption access to the "
                                                 "encryption boundary and its inheriting contents. Test recovery "
                                                 "readiness after accepting."),
                                  QColor::fromRgba(kAmber), content);
        notice->setObjectName(QStringLiteral("confirm-sender-recovery"));
        layout->addWidget(notice);
    }
    QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, dialog);
    cancel->setObjectName(QStringLiteral("confirm-sender-cancel"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    frame.actions()->addWidget(cancel);
    QPushButton* accept = vaultButton(QStringLiteral("Verified · accept"), ButtonKind::Filled, dialog);
    accept->setObjectName(QStringLiteral("confirm-sender-accept"));
    accept->setDefault(true);
    QObject::connect(accept, &QPushButton::clicked, dialog, [dialog] { dialog->done(kAccepted); });
    frame.actions()->addWidget(accept);
    return dialog;
}

QWidget* offerPanel(VaultHomeState& state, const PendingOffer& offer)
{
    const JsonObject& grant = offer.grant;
    const QString senderId = grant.value(QStringLiteral("senderId")).textOr();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("share-offer"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(textLine(QStringLiteral("Shared item ") + grant.value(QStringLiteral("resourceId")).textOr(),
                               QStringLiteral("share-offer-item"), content, TextStyle::TitleMedium));
    layout->addWidget(textLine(offer.access->origin, QStringLiteral("share-offer-origin"), content, TextStyle::Small));
    layout->addWidget(textLine(senderLabel(*offer.access, senderId), QStringLiteral("share-offer-sender"), content));
    layout->addWidget(gap(4, content));
    layout->addWidget(textLine(QStringLiteral("Sender identity ID"), QStringLiteral("share-offer-sender-caption"), content,
                               TextStyle::FieldLabel));
    layout->addWidget(selectableId(senderId, QStringLiteral("share-offer-sender-id"), content));
    layout->addWidget(gap(4, content));
    layout->addWidget(textLine(QStringLiteral("Access: ") + SharingUi::rightsText(grant.value(QStringLiteral("rights"))),
                               QStringLiteral("share-offer-rights"), content));
    const JsonValue expires = grant.value(QStringLiteral("expiresAt"));
    if (expires.isInteger())
        layout->addWidget(textLine(QStringLiteral("Expires: ") + SharingUi::shareTime(expires.toInteger()),
                                   QStringLiteral("share-offer-expires"), content));
    // The key may be present with a null value, so presence alone is not enough: without the null
    // test the panel would show the Team caption with nothing after it.
    if (grant.contains(QStringLiteral("teamId")) && !grant.value(QStringLiteral("teamId")).isNull())
        layout->addWidget(textLine(QStringLiteral("Team: ") + grant.value(QStringLiteral("teamId")).textOr(),
                                   QStringLiteral("share-offer-team"), content));
    layout->addWidget(gap(8, content));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    VaultHomeState* target = &state;
    // The handlers run long after this build, when offer no longer exists. They therefore hold
    // copies: the pointer, the lifetime token that tells whether it may still be used, and the
    // grant as it was displayed.
    OrganizationAccess* access = offer.access;
    const std::weak_ptr<const void> alive = access->lifetime();
    QPushButton* review = vaultButton(QStringLiteral("Review and accept"), ButtonKind::Filled, content);
    review->setObjectName(QStringLiteral("share-offer-review"));
    review->setEnabled(!state.busy);
    // The token is tested in the handler because reviewShare reads access at once. launch is used
    // instead of perform, since reviewShare enters perform itself, and only after the user has
    // accepted.
    QObject::connect(review, &QPushButton::clicked, review, [target, access, alive, grant] {
        if (alive.expired())
            return;
        Pages::launch(*target, [target, access, grant] { return SharingUi::reviewShare(*target, access, grant); });
    });
    buttons->addWidget(review);
    QPushButton* reject = vaultButton(QStringLiteral("Reject"), ButtonKind::Text, content);
    reject->setObjectName(QStringLiteral("share-offer-reject"));
    reject->setEnabled(!state.busy);
    // No test is needed before perform: rejectOffer tests the token itself and throws, so a
    // vanished workspace is reported instead of the click being ignored.
    QObject::connect(reject, &QPushButton::clicked, reject, [target, access, alive, grant] {
        target->perform([target, access, alive, grant] { return rejectOffer(target, access, alive, grant); });
    });
    buttons->addWidget(reject);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto* panel = new Panel(content, 16);
    panel->setObjectName(QStringLiteral("share-offer-") + grant.value(QStringLiteral("id")).textOr());
    return panel;
}

// One row of the readiness dialog.
QWidget* readinessRow(const JsonObject& row, QWidget* parent)
{
    const bool ready = row.value(QStringLiteral("ready")) == JsonValue(true);
    auto* widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("readiness-row"));
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(10);
    auto* icon = new QLabel(widget);
    icon->setObjectName(QStringLiteral("readiness-icon"));
    icon->setAccessibleName(ready ? QStringLiteral("Ready") : QStringLiteral("Not ready"));
    icon->setPixmap(symbolIcon(ready ? Symbol::Check : Symbol::Warning, QColor::fromRgba(ready ? kJade : kAmber))
                        .pixmap(20, 20));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(textLine(QStringLiteral("Boundary ") + row.value(QStringLiteral("resourceId")).textOr(),
                              QStringLiteral("readiness-title"), widget, TextStyle::TitleMedium));
    QString subtitle = QStringLiteral("Recovery key is usable on this client");
    // A row that is not ready shows its own error when that is text and otherwise a general next
    // step. A ready row keeps the text above, even if it carries an error.
    if (!ready)
        subtitle = row.value(QStringLiteral("error")).isText() ? row.value(QStringLiteral("error")).toText()
                                                               : QStringLiteral("Accept or refresh the recovery offer");
    texts->addWidget(textLine(subtitle, QStringLiteral("readiness-subtitle"), widget, TextStyle::Small));
    layout->addLayout(texts, 1);
    return widget;
}

// "My recovery access": the result rows, or the failure of the test itself when it did not run.
QDialog* readinessDialog(QWidget* parent, const JsonArray& rows, const std::optional<QString>& failure)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("recovery-readiness-dialog"));
    dialog->setWindowTitle(QStringLiteral("My recovery access"));
    DialogFrame frame(dialog, QStringLiteral("My recovery access"), 560);
    QWidget* content = frame.contentWidget();
    QVBoxLayout* layout = frame.content();
    layout->addWidget(textLine(QStringLiteral("These checks actually open authenticated encryption keys on this client. "
                                              "No secret values are displayed or exported."),
                               QStringLiteral("readiness-intro"), content));
    layout->addWidget(gap(12, content));
    if (failure) {
        // The test did not run to its end: saying that no offers exist would be false.
        auto* notice = new Notice(QStringLiteral("The recovery test could not finish: ") + *failure,
                                  QColor::fromRgba(kRed), content);
        notice->setObjectName(QStringLiteral("readiness-error"));
        layout->addWidget(notice);
    } else if (rows.isEmpty()) {
        layout->addWidget(textLine(QStringLiteral("No accepted recovery offers are available. Accept a recovery "
                                                  "invitation first."),
                                   QStringLiteral("readiness-empty"), content));
    }
    // After a failure rows is still empty, because runReadiness assigns it only when the test has
    // returned, so the notice stands alone. Entries that are not objects are skipped.
    for (const JsonValue& row : rows)
        if (row.isObject())
            layout->addWidget(readinessRow(row.toObject(), content));
    QPushButton* close = vaultButton(QStringLiteral("Close"), ButtonKind::Filled, dialog);
    close->setObjectName(QStringLiteral("readiness-close"));
    close->setDefault(true);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    frame.actions()->addWidget(close);
    return dialog;
}

// Runs the test; its failure is kept for the dialog rather than toasted by the guard.
QCoro::Task<> runReadiness(VaultHomeState* state, OrganizationAccess* access, std::weak_ptr<const void> alive,
                           std::shared_ptr<JsonArray> rows, std::shared_ptr<std::optional<QString>> failure)
{
    // The two shared values are how the outcome leaves the guarded task, which returns nothing:
    // rows is filled on success, failure on a standard exception. The locked case is thrown inside
    // the try, so it takes the same way. Other exceptions pass through to perform.
    try {
        if (alive.expired())
            throw StateError(QStringLiteral("Organization locked during operation"));
        *rows = co_await OrganizationSecurity::testRecoveryReadiness(state->s().organizationConnections(), access);
    } catch (const std::exception& error) {
        *failure = errorText(error);
    }
}

}  // namespace

namespace SharingUi {

QString shareTime(qint64 seconds)
{
    // The input is whole seconds since 1970 in UTC, shown in the local time zone. The milliseconds
    // are therefore always 000: 0 reads 1970-01-01 00:00:00.000 on a machine set to UTC.
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QString rightsText(const JsonValue& rights)
{
    // A value that is not a list gives an empty text. The rights keep the order and spelling of
    // the grant; two entries a and b read a, b.
    QStringList names;
    if (rights.isList())
        for (const JsonValue& right : rights.toList())
            names.append(right.textOr());
    return names.join(QStringLiteral(", "));
}

QWidget* invitationsPage(VaultHomeState& state)
{
    // The page is a snapshot of what is loaded now and starts no request while it is being built.
    // New offers need Refresh, which loads them.
    OrganizationConnections& connections = state.s().organizationConnections();
    VaultHomeState* target = &state;
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("invitations-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QPushButton* refresh = vaultButton(QStringLiteral("Refresh"), ButtonKind::Outlined);
    refresh->setObjectName(QStringLiteral("invitations-refresh"));
    refresh->setIcon(symbolIcon(Symbol::Sync));
    refresh->setEnabled(!state.busy);
    // The two vectors are filled in step, one token per workspace in the same order, because
    // refreshOffers pairs them by index. The button keeps the workspaces of this build; one
    // unlocked later is not in its list.
    const std::vector<OrganizationAccess*> workspaces = unlockedWorkspaces(connections);
    std::vector<std::weak_ptr<const void>> alive;
    for (OrganizationAccess* workspace : workspaces)
        alive.push_back(workspace->lifetime());
    QObject::connect(refresh, &QPushButton::clicked, refresh, [target, alive, workspaces] {
        target->perform([target, alive, workspaces] { return refreshOffers(target, alive, workspaces); });
    });
    layout->addWidget(Pages::heading(state, QStringLiteral("Invitations"),
                                     QString::fromUtf8("Review the sender’s identity and requested access before accepting."),
                                     refresh));

    const std::vector<PendingOffer> offers = pendingOffers(connections);
    if (offers.empty()) {
        // Asking someone who is connected and unlocked to connect and unlock would be wrong.
        const QString hint = workspaces.empty()
                                 ? QStringLiteral("Connect to a server and unlock an organization to receive its "
                                                  "record and group invitations.")
                                 : QStringLiteral("No record or group has been offered to you. Refresh to check again.");
        QWidget* empty = state.empty(QStringLiteral("No pending shares"), hint, symbolIcon(Symbol::Mail));
        empty->setObjectName(QStringLiteral("invitations-empty"));
        layout->addWidget(empty);
        return page;
    }
    for (const PendingOffer& offer : offers) {
        layout->addWidget(offerPanel(state, offer));
        layout->addWidget(gap(12, page));
    }
    return page;
}

QCoro::Task<> reviewShare(VaultHomeState& state, OrganizationAccess* access, JsonObject grant)
{
    QPointer<VaultHomeState> guard(&state);
    const std::weak_ptr<const void> alive = access->lifetime();
    // Worked out before the dialog opens, while access is still valid. The builder below captures
    // the finished text and the grant, so it never touches the workspace.
    const QString label = senderLabel(*access, grant.value(QStringLiteral("senderId")).textOr());
    std::function<QDialog*(QWidget*)> build = [label, grant](QWidget* parent) { return senderDialog(parent, label, grant); };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    const std::optional<int> result = co_await std::move(closing);
    // From here the reference state must not be used, since the home screen may have been
    // destroyed behind the dialog; guard shows whether it still exists. Any close other than
    // acceptance ends silently and leaves the offer pending.
    if (result != kAccepted || !guard || alive.expired())
        co_return;
    VaultHomeState* target = guard.data();
    // Only the acceptance runs under the busy guard, not the time the user spends reading the
    // dialog. The token goes along because acceptOffer has waits of its own.
    QCoro::Task<> performing =
        target->perform([target, access, alive, grant] { return acceptOffer(target, access, alive, grant); });
    co_await std::move(performing);
}

QCoro::Task<> showMyRecoveryReadiness(VaultHomeState& state, OrganizationAccess* access)
{
    QPointer<VaultHomeState> guard(&state);
    const std::weak_ptr<const void> alive = access->lifetime();
    // Held by shared pointers because the task inside perform writes them and this function reads
    // them after it; neither side depends on how long the other lives.
    auto rows = std::make_shared<JsonArray>();
    auto failure = std::make_shared<std::optional<QString>>();
    VaultHomeState* target = &state;
    QCoro::Task<> performing =
        state.perform([target, access, alive, rows, failure] { return runReadiness(target, access, alive, rows, failure); });
    co_await std::move(performing);
    if (!guard || !guard->home())
        co_return;
    // A failed load closed the vault the home screen shows, which closes every dialog above it:
    // the failure goes to the floating message instead, where it stays visible.
    const bool vaultClosed = guard->workspace == access->key() && !access->vaultLoaded;
    if (alive.expired() || !access->unlocked() || (*failure && vaultClosed)) {
        if (*failure)
            guard->toast(Pages::withoutBadState(**failure));
        co_return;
    }
    const JsonArray shown = *rows;
    const std::optional<QString> failed = *failure;
    std::function<QDialog*(QWidget*)> build = [shown, failed](QWidget* parent) {
        return readinessDialog(parent, shown, failed);
    };
    QCoro::Task<std::optional<int>> closing = guard->managedDialog(std::move(build));
    co_await std::move(closing);
}

}  // namespace SharingUi

}  // namespace quorvane
