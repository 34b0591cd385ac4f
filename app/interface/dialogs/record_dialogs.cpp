// Record removal and the access view of a record.
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/templates.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/home_state.h"
#include "app/interface/record_icons.h"
#include "app/interface/screen_hooks.h"
#include "app/sync/personal_sync.h"

namespace quorvane {

namespace {

// The caller has already checked `state`, and both arguments are taken by value so that they stay
// in the coroutine frame while the store works.
QCoro::Task<> deleteAndDeselect(VaultHomeState* state, VaultRecord record)
{
    QCoro::Task<> deleting = state->s().deleteRecord(std::move(record));
    co_await std::move(deleting);
    // This runs only after the delete has completed. If deleteRecord fails, the co_await rethrows,
    // this line is skipped and the record stays selected.
    state->mutate([state] { state->recordId.reset(); });
}

// "Access & permissions": the effective rights of the record for this identity.
QDialog* buildAccessDialog(QWidget* parent, const VaultRecord& record, const PermissionSet& rights,
                           const QString& identityName)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("access-dialog"));
    DialogFrame frame(dialog, QStringLiteral("Access & permissions"), 510);
    QWidget* content = frame.contentWidget();
    QVBoxLayout* layout = frame.content();
    auto* title = new QLabel(record.title, content);
    title->setObjectName(QStringLiteral("access-record-title"));
    // The title is user text. Left on automatic detection, QLabel would render a title such as
    // "<b>x</b>" as markup instead of showing it as typed.
    title->setTextFormat(Qt::PlainText);
    title->setFont(vaultFont(14, QFont::DemiBold));
    layout->addWidget(title);
    auto* who = new QLabel(QStringLiteral("Effective access for ") + identityName, content);
    who->setObjectName(QStringLiteral("access-identity"));
    who->setTextFormat(Qt::PlainText);
    setTextStyle(who, TextStyle::Small);
    layout->addWidget(who);
    layout->addWidget(gap(12, content));

    // Each pair holds the right as it is stored in a PermissionSet and the label shown for it. The
    // first value is also the suffix of the row's object name, and the list order is the display
    // order.
    static const QList<std::pair<QString, QString>> rows{
        {right::read, QStringLiteral("Read")},     {right::write, QStringLiteral("Edit record")},
        {right::remove, QStringLiteral("Delete")}, {right::share, QStringLiteral("Share")},
        {right::owner, QStringLiteral("Owner")},
    };
    // This is read from the record's own permissions, not from the effective rights: a direct
    // owner has every row marked "Direct".
    const bool ownsRecord = record.permissions.contains(right::owner);
    for (const auto& [name, label] : rows) {
        auto* row = new QWidget(content);
        row->setObjectName(QStringLiteral("access-") + name);
        auto* box = new QHBoxLayout(row);
        box->setContentsMargins(0, 5, 0, 5);
        box->setSpacing(10);
        // The mark follows the effective rights, while the source text below follows the record's
        // own permissions. With effective rights read and write but only read on the record,
        // "Read" shows a check and "Direct", "Edit record" a check and "Inherited / unavailable",
        // and "Delete" a minus and "Inherited / unavailable".
        const bool held = rights.contains(name);
        auto* mark = new QLabel(row);
        mark->setObjectName(QStringLiteral("access-mark"));
        mark->setPixmap(symbolIcon(held ? Symbol::Check : Symbol::Minus,
                                   held ? QColor::fromRgba(kJade) : QColor(Qt::gray))
                            .pixmap(16, 16));
        // The mark is only a picture, so this name is what a screen reader can announce for it.
        mark->setAccessibleName(held ? QStringLiteral("Granted") : QStringLiteral("Not granted"));
        mark->setProperty("granted", held);
        box->addWidget(mark);
        box->addWidget(new QLabel(label, row), 1);
        const bool direct = record.permissions.contains(name) || ownsRecord;
        auto* source = new QLabel(direct ? QStringLiteral("Direct") : QStringLiteral("Inherited / unavailable"), row);
        source->setObjectName(QStringLiteral("access-source"));
        setTextStyle(source, TextStyle::Small);
        box->addWidget(source);
        layout->addWidget(row);
    }
    layout->addWidget(gap(12, content));
    layout->addWidget(new Notice(QStringLiteral("Remote grants and owner transfers require signed server authority. "
                                                "They cannot be changed in this local preview."),
                                 QColor::fromRgba(kAmber), content));
    QPushButton* close = vaultButton(QStringLiteral("Close"), ButtonKind::Text, dialog);
    close->setObjectName(QStringLiteral("access-close"));
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    frame.actions()->addWidget(close);
    return dialog;
}

}  // namespace

namespace Dialogs {

QCoro::Task<> removeRecord(VaultHomeState& state, VaultRecord record)
{
    // This only selects the wording of the question. Both cases are deleted through the same
    // deleteRecord call.
    const bool local = record.server == QString::fromUtf8("local") || state.s().sampleMode();
    const QString body =
        local ? QString::fromUtf8("This removes the record from this local vault. Existing exported backups retain "
                                  "their copy.")
              : QString::fromUtf8("Delete this organization record from the server? Encrypted revision history is "
                                  "retained.");
    // The question can stay open for a long time, and the state may be destroyed meanwhile; the
    // reference must not be used after the wait without this check.
    QPointer<VaultHomeState> guard(&state);
    // Each request in a statement of its own, then awaited (see Dialogs::ask).
    QCoro::Task<bool> asking =
        ask(state, QString::fromUtf8("Delete “") + record.title + QString::fromUtf8("”?"), body,
            QString::fromUtf8("Delete record"));
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !guard)
        co_return;
    VaultHomeState* target = guard.data();
    // A plain lambda that calls a coroutine, not a coroutine itself: pointer and record are passed
    // as arguments and live in the frame of deleteAndDeselect, so the task does not depend on the
    // captures of `action`.
    std::function<QCoro::Task<>()> action = [target, record] { return deleteAndDeselect(target, record); };
    QCoro::Task<> performing = target->perform(std::move(action));
    co_await std::move(performing);
}

QCoro::Task<> showAccess(VaultHomeState& state, VaultRecord record)
{
    VaultStore& store = state.s();
    // Shares are managed on a server for an organization record, and for a "local" record once
    // personal sync is connected. A "local" record without that connection gets the read-only view
    // below, and so does every record in sample mode.
    if (!store.sampleMode() &&
        (record.server != QString::fromUtf8("local") || store.personalSync().connected())) {
        QCoro::Task<> managing = screenHooks().manageShares(state, record.server, record.id, record.title);
        co_await std::move(managing);
        co_return;
    }
    PermissionSet rights;
    try {
        rights = effectiveRecord(record, store.groups);
    } catch (const std::exception&) {
        // When the effective rights cannot be worked out, the view falls back to what the record
        // itself grants. Ownership is widened to all record rights, so that an owner does not see
        // the other rows as not granted.
        rights = record.permissions.contains(right::owner) ? allRecordRights() : record.permissions;
    }
    const QString identityName = store.name;
    // The builder owns copies of all it shows, so the dialog reads nothing from the store when it
    // is built.
    std::function<QDialog*(QWidget*)> build = [record, rights, identityName](QWidget* parent) {
        return buildAccessDialog(parent, record, rights, identityName);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    co_await std::move(closing);
}

}  // namespace Dialogs

}  // namespace quorvane
