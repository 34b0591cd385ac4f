/*
 * Lets the user settle one personal sync conflict. The entry point reads the stored conflict and
 * takes one of two paths by its reason: an item whose parent group was deleted, or two versions
 * that differ. Either path takes the texts it needs first, opens a dialog through the home state,
 * and turns the dialog's integer code into one call on the personal sync object, run through the
 * state's `perform`. Closing without a choice makes no such call. Since the home state can vanish
 * during a wait, each path holds it in a QPointer and tests that after a wait before using the
 * state again.
 */
#include "app/interface/dialogs/conflict_dialogs.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/home_state.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/sync/personal_sync.h"
#include "base/secure_wipe.h"

namespace quorvane {

namespace {

// The answers of the two dialogs; rejecting ("Decide later", Escape, the barrier) gives none.
constexpr int kUseServer = 1;
// The two pairs reuse the same numbers: 1 is "use server" in one dialog and "recover" in the
// other. A code therefore means something only to the function that opened that dialog. All four
// differ from 0, which is QDialog::Rejected.
constexpr int kKeepLocal = 2;
constexpr int kRecover = 1;
constexpr int kDiscard = 2;

// The first text of the keys that name an item, in the order a user recognises it by.
QString conflictTitle(const JsonValue& local, const JsonValue& server)
{
    // The local version is searched completely before the server's, and "title" before "name"
    // within each. A local record with only the name "Mail" against a server record titled "Post"
    // gives "Resolve Mail".
    for (const JsonValue* version : {&local, &server}) {
        for (const char* key : {"title", "name"}) {
            const QString text = (*version)[QString::fromLatin1(key)].textOr();
            if (!text.isEmpty())
                return QStringLiteral("Resolve ") + text;
        }
    }
    // Reached when neither version has a usable text, for example when both sides are deletions.
    return QStringLiteral("Resolve conflict");
}

// One version as a masked row whose copy asks first. `copied` is what the copy puts on the
// clipboard; a row that only says the version is gone shows its words in the clear.
SecretValue* versionRow(VaultHomeState& state, const QString& label, const QString& shown, const QString& copied,
                        bool secret, QWidget* parent)
{
    // The row keeps its copy callback for as long as it lives, so the callback holds a QPointer
    // and does nothing once the state is gone. `copied` is captured by value for the same reason:
    // the caller's string ends with the caller.
    QPointer<VaultHomeState> guard(&state);
    auto* row = new SecretValue(
        label, shown,
        [guard, copied] {
            if (guard)
                Pages::launch(*guard, [guard, copied] { return PersonalHostingPages::confirmConflictCopy(*guard, copied); });
        },
        secret, parent);
    // A whole record on one line would be cut off at the column's edge once revealed.
    if (auto* text = row->findChild<SecureSecretText*>(QStringLiteral("secret-value-text")))
        text->setWrapAnywhere(true);
    return row;
}

// Adds one button to the frame's action row. With an answer the button closes the dialog with that
// code; with none it rejects, the same result as Escape. The row begins with a stretch, so buttons
// sit at the right end in the order of the calls.
QPushButton* addAction(QDialog* dialog, DialogFrame& frame, const QString& text, ButtonKind kind, const QString& key,
                       std::optional<int> answer)
{
    QPushButton* button = vaultButton(text, kind, dialog);
    button->setObjectName(key);
    if (answer)
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, code = *answer] { dialog->done(code); });
    else
        QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::reject);
    frame.actions()->addWidget(button);
    return button;
}

// Builds the dialog for two differing versions and returns it without showing it. `local` and
// `server` are the encoded texts for the rows, while the two JSON values serve only to find the
// title. An empty `local` means this device no longer has a value for the item.
QDialog* buildConflictDialog(QWidget* parent, VaultHomeState& state, const std::optional<QString>& local,
                             const QString& server, const JsonValue& localValue, const JsonValue& serverValue,
                             bool deletedOnServer)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("personal-conflict-dialog"));
    // The frame is only a helper on the stack: the widgets and layouts it creates belong to the
    // dialog and stay when it goes out of scope.
    DialogFrame frame(dialog, conflictTitle(localValue, serverValue), 530);
    QWidget* content = frame.contentWidget();
    QVBoxLayout* layout = frame.content();
    auto* notice = new Notice(QStringLiteral("Both versions are preserved until you choose. Keeping local creates a new "
                                             "revision; the server history retains the previous one."),
                              QColor::fromRgba(kAmber), content);
    notice->setObjectName(QStringLiteral("conflict-notice"));
    layout->addWidget(notice);
    layout->addWidget(gap(14, content));
    // A missing local version becomes a plain marker, and `local.has_value()` then turns the
    // masking off, since the marker holds no secret.
    const QString localShown = local.value_or(QStringLiteral("Deleted locally"));
    SecretValue* localRow = versionRow(state, QStringLiteral("Local version"), localShown, localShown, local.has_value(), content);
    localRow->setObjectName(QStringLiteral("conflict-local-version"));
    layout->addWidget(localRow);
    layout->addWidget(gap(14, content));
    // The marker replaces only what is shown. The copy action still receives `server`, the encoded
    // value that came with the conflict.
    const QString serverShown = deletedOnServer ? QStringLiteral("Deleted on server") : server;
    SecretValue* serverRow =
        versionRow(state, QStringLiteral("Server version"), serverShown, server, !deletedOnServer, content);
    serverRow->setObjectName(QStringLiteral("conflict-server-version"));
    layout->addWidget(serverRow);

    addAction(dialog, frame, QStringLiteral("Decide later"), ButtonKind::Text, QStringLiteral("conflict-decide-later"),
              std::nullopt);
    addAction(dialog, frame, QStringLiteral("Keep local"), ButtonKind::Outlined, QStringLiteral("conflict-keep-local"),
              kKeepLocal);
    addAction(dialog, frame, QStringLiteral("Use server version"), ButtonKind::Filled,
              QStringLiteral("conflict-use-server"), kUseServer);
    return dialog;
}

// The title or name of a held item, from what this device still has of it.
QString heldItemName(PersonalSync& sync, const QString& itemId, const JsonValue& conflict)
{
    // The item may survive in up to three places, tried from the most current: the item held now,
    // the local item stored in the conflict, then the item of the pending upload. If the first is
    // gone and the second has the name "Router", the result is "Router".
    const std::optional<JsonObject> local = sync.localItem(itemId);
    const JsonValue sources[] = {local ? JsonValue(*local) : JsonValue(), conflict[QStringLiteral("localItem")],
                                 conflict[QStringLiteral("pending")][QStringLiteral("item")]};
    for (const JsonValue& source : sources) {
        for (const char* key : {"title", "name"}) {
            const QString text = source[QStringLiteral("value")][QString::fromLatin1(key)].textOr();
            if (!text.isEmpty())
                return text;
        }
    }
    // An empty name is a valid result; the dialog then leaves out its name label.
    return {};
}

// Builds the dialog for an item whose parent group is gone. It offers no version comparison, only
// recovery, discarding or a delay.
QDialog* buildDeletedParentDialog(QWidget* parent, const QString& itemName)
{
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("personal-deleted-parent-dialog"));
    DialogFrame frame(dialog, QStringLiteral("Item from a deleted group"), 520);
    // Several items can be held at once, behind buttons that read alike: say which one this is.
    if (!itemName.isEmpty()) {
        auto* name = new QLabel(itemName, frame.contentWidget());
        name->setObjectName(QStringLiteral("conflict-item-name"));
        // Item names are user data. Without this, QLabel would guess the format and could render a
        // name containing tags as rich text.
        name->setTextFormat(Qt::PlainText);
        name->setWordWrap(true);
        frame.content()->addWidget(name);
        frame.content()->addWidget(gap(14, frame.contentWidget()));
    }
    auto* notice = new Notice(
        QStringLiteral("Its parent group was deleted on another device. Save a new copy at the root of your personal vault, "
                       "or discard this item with the preserved local content and its unsent encrypted upload. Unrelated "
                       "items keep syncing either way."),
        QColor::fromRgba(kAmber), frame.contentWidget());
    notice->setObjectName(QStringLiteral("conflict-notice"));
    frame.content()->addWidget(notice);
    addAction(dialog, frame, QStringLiteral("Decide later"), ButtonKind::Text, QStringLiteral("conflict-decide-later"),
              std::nullopt);
    addAction(dialog, frame, QStringLiteral("Discard"), ButtonKind::Outlined, QStringLiteral("conflict-discard"), kDiscard);
    addAction(dialog, frame, QStringLiteral("Save recovered copy"), ButtonKind::Filled, QStringLiteral("conflict-recover"),
              kRecover);
    return dialog;
}

// The decisions, as the busy guard's actions: each hands one call to the personal connection.
QCoro::Task<> resolveWith(VaultStore* store, QString itemId, bool useServer)
{
    co_await store->personalSync().resolve(std::move(itemId), useServer);
}

// The id is taken by value so that it lives in the coroutine's own frame, whatever happens to the
// caller's string.
QCoro::Task<> recover(VaultStore* store, QString itemId)
{
    co_await store->personalSync().recoverDeletedParentConflict(std::move(itemId));
}

QCoro::Task<> discard(VaultStore* store, QString itemId)
{
    co_await store->personalSync().discardDeletedParentConflict(std::move(itemId));
}

// Runs the deleted-parent choice: dialog, a second question for discarding only, then the action.
// The steps are awaited one after another, so the confirmation opens only after the first dialog
// has closed.
QCoro::Task<> decideDeletedParent(VaultHomeState& state, QString itemId)
{
    QPointer<VaultHomeState> guard(&state);
    VaultStore* store = &state.s();
    // The name is looked up before the dialog opens, so the builder needs just this string and not
    // the sync data.
    const QString itemName =
        heldItemName(store->personalSync(), itemId, store->personalSync().conflicts().value(itemId));
    std::function<QDialog*(QWidget*)> build = [itemName](QWidget* parent) {
        return buildDeletedParentDialog(parent, itemName);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    const std::optional<int> choice = co_await std::move(closing);
    // Without a choice the conflict stays as it is and can be opened again later.
    if (!choice || !guard)
        co_return;
    // Only discarding destroys data, so only it asks again. Saying no here ends the whole
    // decision; it does not return to the first dialog.
    if (*choice == kDiscard) {
        QCoro::Task<bool> asking = Dialogs::ask(
            *guard, QStringLiteral("Discard this item?"),
            QStringLiteral("The preserved local content and the unsent encrypted upload are removed. A copy the server "
                           "already stored is deleted there too. This cannot be undone."),
            QStringLiteral("Discard"));
        const bool confirmed = co_await std::move(asking);
        // The confirmation was another wait, so the earlier test of `guard` no longer counts.
        if (!confirmed || !guard)
            co_return;
        QCoro::Task<> performing = guard->perform([store, itemId] { return discard(store, itemId); });
        co_await std::move(performing);
        co_return;
    }
    // Every remaining answer lands here; with the codes of this dialog that is 1, "Save recovered
    // copy".
    QCoro::Task<> performing = guard->perform([store, itemId] { return recover(store, itemId); });
    co_await std::move(performing);
}

// Runs the choice between two versions. `conflict` is taken by value, so the dialog shows the
// state as it was when the button was pressed, even if the stored conflict changes meanwhile.
QCoro::Task<> decideRevision(VaultHomeState& state, QString itemId, JsonValue conflict)
{
    QPointer<VaultHomeState> guard(&state);
    VaultStore* store = &state.s();
    const JsonValue serverValue = conflict[QStringLiteral("item")][QStringLiteral("value")];
    // A missing item and an item whose value is not an object end the same way: `localText` stays
    // empty and the row says "Deleted locally".
    const std::optional<JsonObject> localItem = store->personalSync().localItem(itemId);
    const JsonValue localValue = localItem ? localItem->value(QStringLiteral("value")) : JsonValue();
    std::optional<QString> localText;
    if (localValue.isObject())
        localText = strictJsonEncode(localValue);
    const QString serverText = strictJsonEncode(serverValue);
    // Only an explicit true counts as deleted; a conflict without this field shows its server
    // value as a normal, masked version.
    const bool deletedOnServer = conflict[QStringLiteral("resource")][QStringLiteral("deleted")] == JsonValue(true);

    std::function<QDialog*(QWidget*)> build = [&state, localText, serverText, localValue, serverValue,
                                               deletedOnServer](QWidget* parent) {
        return buildConflictDialog(parent, state, localText, serverText, localValue, serverValue, deletedOnServer);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    const std::optional<int> answer = co_await std::move(closing);
    if (!answer || !guard)
        co_return;
    // Code 1 gives true and takes the server version; code 2, "Keep local", gives false.
    const bool useServer = *answer == kUseServer;
    QCoro::Task<> performing = guard->perform([store, itemId, useServer] { return resolveWith(store, itemId, useServer); });
    co_await std::move(performing);
}

}  // namespace

namespace PersonalHostingPages {

// Picks the path by the conflict's reason. Anything other than "parent_deleted" is treated as a
// difference between two versions.
QCoro::Task<> resolvePersonalConflict(VaultHomeState& state, QString itemId)
{
    const JsonValue conflict = state.s().personalSync().conflicts().value(itemId);
    // The conflict may have been settled between drawing the button and pressing it; the lookup
    // then yields no object and no dialog opens.
    if (!conflict.isObject())
        co_return;
    if (conflict[QStringLiteral("reason")] == JsonValue("parent_deleted")) {
        QCoro::Task<> deciding = decideDeletedParent(state, std::move(itemId));
        co_await std::move(deciding);
    } else {
        QCoro::Task<> deciding = decideRevision(state, std::move(itemId), conflict);
        co_await std::move(deciding);
    }
}

// Asks before a complete record goes to the clipboard. A refusal while copying is swallowed here,
// so the caller cannot tell a copy from a declined one.
QCoro::Task<> confirmConflictCopy(VaultHomeState& state, QString text)
{
    QPointer<VaultHomeState> guard(&state);
    QCoro::Task<bool> asking = Dialogs::ask(state, QStringLiteral("Copy complete record?"),
                                            QStringLiteral("This copies all fields, including passwords and other secrets."),
                                            QStringLiteral("Confirm"));
    const bool confirmed = co_await std::move(asking);
    if (confirmed && guard) {
        try {
            QCoro::Task<> copying = guard->copy(text, QStringLiteral("Full record including secrets"));
            co_await std::move(copying);
        } catch (...) {
            // The host refused: nothing was copied, and nothing claims otherwise.
        }
    }
    // Placed after the try block so that it runs whether the user declined, the state went away,
    // or the copy succeeded or threw. The copy has been awaited by then, so the text is no longer
    // needed.
    wipe(text);
}

}  // namespace PersonalHostingPages

}  // namespace quorvane
