/*
 * Builds the settings page as a widget tree from the home state and the store. The panels read the
 * store while they are built, so the values shown are those of that moment. Controls write back
 * through small coroutines that set a store field and then await persist; switches and menus pass
 * these to state.perform unless another action is running, while dialogs and page hooks go through
 * Pages::launch. Most click handlers hold the state by reference, so it must outlive the widgets.
 */
#include "app/interface/pages/settings_page.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/errors.h"
#include "app/core/identity_id.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/local_hello_setup.h"
#include "app/interface/dialogs/master_password.h"
#include "app/interface/home_state.h"
#include "app/interface/icons.h"
#include "app/interface/pages/display_name_editor.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/pages/page_hooks.h"
#include "app/interface/personal_hosting.h"

namespace quorvane {

namespace {

// Choices of the auto-lock menu in minutes. A stored value that is missing from this list still
// shows, because settingMenu adds it.
const qint64 kLockMinutes[] = {1, 5, 10, 15, 30};
const qint64 kClipboardSeconds[] = {15, 30, 60};

QWidget* separator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(activeVaultTheme().outline.name()));
    return line;
}

// --- Actions (each runs under the busy guard, or as the editor's save action) -------------------------

QCoro::Task<> saveDisplayName(VaultStore* store, QString name)
{
    // Refuses before anything is touched, so a locked store keeps its name. The name parameter is
    // taken by value because a coroutine copies its parameters into its frame; a reference could
    // dangle once persist suspends.
    if (!store->unlocked())
        throw StateError(QStringLiteral("Unlock your identity first"));
    const QString previous = store->name;
    store->name = name;
    try {
        co_await store->persist();
    } catch (...) {
        // persist takes no name, so the new one has to be in the store before the save is known to
        // succeed. A failed save puts the old name back and rethrows for the caller: going from A
        // to B with a throwing persist ends with A in the store.
        store->name = previous;
        throw;
    }
}

// A free coroutine with plain value parameters, like the other setting actions. The lambdas that
// call them only forward and are not coroutines themselves, so no action depends on a lambda's
// captures staying alive across the await.
QCoro::Task<> setDark(VaultStore* store, bool dark)
{
    store->dark = dark;
    co_await store->persist();
}

QCoro::Task<> setShowPublicServer(VaultStore* store, bool show)
{
    store->showPublicServer = show;
    // Applied before the save, so persist runs on a store that already reflects the switch.
    store->applyPublicServerSetting();
    co_await store->persist();
}

// The state comes as a QPointer because the home screen may be destroyed while persist is pending;
// the pointer then reads as null and touch is skipped. The store is a plain pointer and must live
// until the coroutine ends. If persist throws, touch is not reached.
QCoro::Task<> setLockMinutes(QPointer<VaultHomeState> state, VaultStore* store, qint64 minutes)
{
    store->lockMinutes = minutes;
    co_await store->persist();
    // The new period counts from the choice.
    if (state)
        state->touch();
}

QCoro::Task<> setClipboardSeconds(VaultStore* store, qint64 seconds)
{
    store->clipboardSeconds = seconds;
    co_await store->persist();
}

// A switch that shows `value` and runs `change` with the new value under the busy guard. While
// another action runs it keeps showing the stored value.
ToggleSwitch* settingSwitch(VaultHomeState& state, const QString& key, bool value,
                            std::function<QCoro::Task<>(bool)> change)
{
    auto* toggle = new ToggleSwitch;
    toggle->setObjectName(key);
    toggle->setChecked(value);
    // clicked arrives after the button has already flipped, so the busy branch has to set it back
    // by hand. setChecked does not emit clicked, so the handler does not run again. With a value
    // of true, a click during another action goes to false and straight back to true, and change
    // is not called.
    QObject::connect(toggle, &QAbstractButton::clicked, toggle, [&state, toggle, value, change](bool checked) {
        if (state.busy) {
            toggle->setChecked(value);
            return;
        }
        state.perform([change, checked] { return change(checked); });
    });
    return toggle;
}

// A menu of `values` labelled "<n><unit>" selecting `current`; a stored value that is not one of
// the entries is listed too, so the menu never shows something other than what is stored.
QComboBox* settingMenu(VaultHomeState& state, const QString& key, QList<qint64> values, qint64 current,
                       const QString& unit, std::function<QCoro::Task<>(qint64)> change)
{
    // A stored 7 with the choices 1, 5, 10, 15, 30 gives 1, 5, 7, 10, 15, 30 and selects index 2.
    // Sorting comes before the items are added, so positions in the list and in the menu agree,
    // which setCurrentIndex below relies on.
    if (!values.contains(current)) {
        values.append(current);
        std::sort(values.begin(), values.end());
    }
    auto* menu = new QComboBox;
    menu->setObjectName(key);
    for (qint64 value : values)
        menu->addItem(QString::number(value) + unit, value);
    menu->setCurrentIndex(int(values.indexOf(current)));
    // activated is emitted for a choice by the user, not for setCurrentIndex, so neither the
    // initial selection nor the reset in the busy branch starts an action. Choosing the entry that
    // is already selected emits it too and saves the same value again.
    QObject::connect(menu, &QComboBox::activated, menu, [&state, menu, current, change](int index) {
        const qint64 chosen = menu->itemData(index).toLongLong();
        if (state.busy) {
            menu->setCurrentIndex(menu->findData(current));
            return;
        }
        state.perform([change, chosen] { return change(chosen); });
    });
    return menu;
}

// Sample mode leaves out the identity ID and disables the password change and the backup, while
// locking stays available. Lock identity calls requestLock directly; the buttons for the password,
// backup and recovery kit launch their own flows.
QWidget* identityPanel(VaultHomeState& state)
{
    VaultStore& store = state.s();
    PageHooks& hooks = pageHooks();
    const bool sample = store.sampleMode();
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new Eyebrow(QStringLiteral("Identity"), content));
    layout->addWidget(gap(12, content));

    VaultStore* storePointer = &store;
    // A copy for the factory below, which holds no reference to locals of this function. The save
    // lambda keeps the store pointer because it runs later than this build, and a failed save
    // leaves it as the exception that saveDisplayName rethrows.
    const QString currentName = store.name;
    QWidget* editor = PageFrame::keep(QStringLiteral("local-display-name-editor"), [storePointer, currentName] {
        return new LocalDisplayNameEditor(currentName, [storePointer](QString name) {
            return saveDisplayName(storePointer, std::move(name));
        });
    });
    layout->addWidget(editor);
    layout->addWidget(gap(18, content));

    auto* name = new QLabel(store.name, content);
    name->setObjectName(QStringLiteral("identity-name"));
    name->setWordWrap(true);
    setTextStyle(name, TextStyle::TitleMedium);
    layout->addWidget(name);
    auto* line = new QLabel(QStringLiteral("One identity and one master password across your workspaces."), content);
    line->setWordWrap(true);
    setTextStyle(line, TextStyle::Small);
    layout->addWidget(line);

    const JsonObject* identity = store.identity();
    // store.identity() may be null, and a default JsonValue then takes the place of the key. The
    // ID block below appears only outside sample mode and for a text key that yields an ID, so a
    // key that is not valid base64 leaves the whole block out.
    const JsonValue publicIdentity = identity ? identity->value(QStringLiteral("publicIdentity")) : JsonValue();
    const std::optional<QString> identityId =
        !sample && publicIdentity.isText() ? Pages::identityIdFor(publicIdentity.toText()) : std::nullopt;
    if (identityId) {
        layout->addWidget(gap(14, content));
        auto* caption = new QLabel(QStringLiteral("Identity ID for invitations and sharing"), content);
        setTextStyle(caption, TextStyle::FieldLabel);
        layout->addWidget(caption);
        layout->addWidget(gap(5, content));
        auto* shown = new QLabel(*identityId, content);
        shown->setObjectName(QStringLiteral("identity-id"));
        shown->setFont(vaultMonoFont(12));
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        layout->addWidget(shown);
        layout->addWidget(gap(6, content));
        QPushButton* copy = vaultButton(QStringLiteral("Copy identity ID"), ButtonKind::Text, content);
        copy->setObjectName(QStringLiteral("copy-identity-id"));
        copy->setIcon(vaultIcon(VaultIcon::Copy));
        // The handler needs its own copy, since identityId is a local and is gone when the click
        // arrives.
        const QString id = *identityId;
        QObject::connect(copy, &QPushButton::clicked, content, [&state, id] {
            Pages::copyQuietly(state, id, QStringLiteral("Identity ID"));
        });
        layout->addWidget(copy, 0, Qt::AlignLeft);
    }

    layout->addWidget(gap(16, content));
    auto* buttons = new QWidget(content);
    auto* flow = new FlowLayout(10, 8, buttons);
    QPushButton* change = vaultButton(QStringLiteral("Change master password"), ButtonKind::Outlined, buttons);
    change->setObjectName(QStringLiteral("change-master-password"));
    change->setEnabled(!sample);
    QObject::connect(change, &QPushButton::clicked, buttons, [&state] {
        Pages::launch(state, [&state] { return Pages::changeMaster(state); });
    });
    flow->addWidget(change);
    QPushButton* backup = vaultButton(QStringLiteral("Export encrypted backup"), ButtonKind::Outlined, buttons);
    backup->setObjectName(QStringLiteral("export-encrypted-backup"));
    // An unset hook disables the button, so the handler can call it without a check. The handler
    // fetches the hook again through pageHooks() at the click, so a hook that was set during the
    // build must stay set.
    backup->setEnabled(!sample && hooks.exportBackup);
    QObject::connect(backup, &QPushButton::clicked, buttons, [&state] {
        Pages::launch(state, [&state] { return pageHooks().exportBackup(state); });
    });
    flow->addWidget(backup);
    if (store.pendingRecoveryKit()) {
        QPushButton* kit = vaultButton(QStringLiteral("Finish saving recovery kit"), ButtonKind::Filled, buttons);
        kit->setObjectName(QStringLiteral("finish-recovery-kit"));
        kit->setEnabled(bool(hooks.revealPendingRecoveryKit));
        QObject::connect(kit, &QPushButton::clicked, buttons, [&state] {
            Pages::launch(state, [&state] { return pageHooks().revealPendingRecoveryKit(state); });
        });
        flow->addWidget(kit);
    }
    QPushButton* lock = vaultButton(QStringLiteral("Lock identity"), ButtonKind::Outlined, buttons);
    lock->setObjectName(QStringLiteral("settings-lock-identity"));
    lock->setIcon(vaultIcon(VaultIcon::Lock));
    QObject::connect(lock, &QPushButton::clicked, buttons, [&state] { state.requestLock(); });
    flow->addWidget(lock);
    layout->addWidget(buttons);
    auto* panel = new Panel(content, 20);
    panel->setObjectName(QStringLiteral("identity-panel"));
    return panel;
}

QWidget* devicePanel(VaultHomeState& state)
{
    VaultStore& store = state.s();
    VaultStore* storePointer = &store;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new Eyebrow(QStringLiteral("On this device"), content));

    layout->addWidget(Pages::settingControl(
        state, QStringLiteral("Dark appearance"),
        settingSwitch(state, QStringLiteral("dark-appearance"), store.dark,
                      [storePointer](bool on) { return setDark(storePointer, on); }),
        QStringLiteral("Graphite surfaces and jade accents")));
    layout->addWidget(separator(content));
    layout->addWidget(Pages::settingControl(
        state, QStringLiteral("Suggest the public Velmaris server"),
        settingSwitch(state, QStringLiteral("suggest-public-server"), store.showPublicServer,
                      [storePointer](bool on) { return setShowPublicServer(storePointer, on); }),
        QStringLiteral("Lists ") + QString::fromLatin1(kPublicServerUrl) +
            QStringLiteral(" under Manage servers by default")));
    layout->addWidget(separator(content));
    QPointer<VaultHomeState> statePointer(&state);
    layout->addWidget(Pages::settingControl(
        state, QStringLiteral("Auto-lock after inactivity"),
        settingMenu(state, QStringLiteral("auto-lock-minutes"), QList<qint64>(std::begin(kLockMinutes), std::end(kLockMinutes)),
                    store.lockMinutes, QStringLiteral(" minutes"),
                    [statePointer, storePointer](qint64 minutes) {
                        return setLockMinutes(statePointer, storePointer, minutes);
                    })));
    layout->addWidget(separator(content));
    layout->addWidget(Pages::settingControl(
        state, QStringLiteral("Clear copied values"),
        settingMenu(state, QStringLiteral("clipboard-seconds"),
                    QList<qint64>(std::begin(kClipboardSeconds), std::end(kClipboardSeconds)), store.clipboardSeconds,
                    QStringLiteral(" seconds"),
                    [storePointer](qint64 seconds) { return setClipboardSeconds(storePointer, seconds); }),
        QString::fromUtf8("Clears the app’s current copy without replacing newer clipboard contents.")));
    layout->addWidget(separator(content));

    // Read once and captured, so the button does what its label said when it was built. Disable
    // runs under the busy guard; Set up is launched outside it.
    const bool enabled = store.localHelloEnabled();
    QPushButton* hello = vaultButton(enabled ? QStringLiteral("Disable") : QStringLiteral("Set up"), ButtonKind::Outlined);
    hello->setObjectName(QStringLiteral("local-hello"));
    hello->setEnabled(!state.busy && !store.sampleMode());
    QObject::connect(hello, &QPushButton::clicked, hello, [&state, enabled] {
        if (enabled)
            state.perform([&state] { return LocalIdentityUnlockUi::disableLocalHello(state); });
        else
            Pages::launch(state, [&state] { return LocalIdentityUnlockUi::setupLocalHello(state); });
    });
    layout->addWidget(Pages::settingControl(
        state, QStringLiteral("Windows Hello / local unlock"), hello,
        enabled ? QStringLiteral("Enabled on this device. Windows Hello may offer biometrics or PIN. Organization unlock "
                                 "remains separate.")
                : QStringLiteral("Use Windows Hello to open your local identity on this device.")));
    auto* panel = new Panel(content, 20);
    panel->setObjectName(QStringLiteral("device-panel"));
    return panel;
}

}  // namespace

namespace Pages {

std::optional<QString> identityIdFor(const QString& publicIdentity)
{
    return identityIdOf(publicIdentity);
}

QWidget* settingControl(VaultHomeState& state, const QString& label, QWidget* control, const QString& subtitle)
{
    auto* row = new QWidget;
    // Has no parent until one of the two branches below adds it to the row's layout. A new branch
    // must do the same, or the labels are not laid out.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* title = new QLabel(label, row);
    title->setWordWrap(true);
    setTextStyle(title, TextStyle::TitleMedium);
    texts->addWidget(title);
    if (!subtitle.isEmpty()) {
        auto* below = new QLabel(subtitle, row);
        below->setWordWrap(true);
        setTextStyle(below, TextStyle::Small);
        texts->addWidget(below);
    }
    // Hands ownership to the row, so callers can pass a control made without a parent, as the
    // switches, the menus and the Windows Hello button are.
    control->setParent(row);
    // Switches and menus carry no text of their own: assistive technology names them by the row.
    if (control->accessibleName().isEmpty())
        control->setAccessibleName(label);
    // Decided when the row is built; the row does not rearrange itself afterwards. In the wide
    // layout the texts take all the stretch, which keeps the control at the far edge and gives the
    // labels room to wrap.
    if (state.compactNavigation()) {
        auto* layout = new QVBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addLayout(texts);
        layout->addWidget(control, 0, Qt::AlignLeft);
    } else {
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(16);
        layout->addLayout(texts, 1);
        layout->addWidget(control, 0, Qt::AlignVCenter);
    }
    return row;
}

// The page layout has no spacing of its own, so the distances between sections are explicit gaps,
// and a new section needs one too.
QWidget* settingsPage(VaultHomeState& state)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settings-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(heading(state, QStringLiteral("Security & settings"),
                              QStringLiteral("Protect your identity and make this workspace your own.")));
    layout->addWidget(identityPanel(state));
    layout->addWidget(gap(16, page));
    layout->addWidget(devicePanel(state));
    layout->addWidget(gap(16, page));
    layout->addWidget(PersonalHostingPages::personalHostingCard(state));
    layout->addWidget(gap(16, page));
    layout->addWidget(new Notice(QStringLiteral("Development build, not an audited production password manager. Use test "
                                                "credentials while platform security and device integration are being "
                                                "validated."),
                                 QColor::fromRgba(kAmber), page));
    layout->addWidget(gap(16, page));

    auto* footer = new QWidget(page);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(0, 0, 0, 0);
    auto* version = new QLabel(QString::fromUtf8("Velmaris 0.1.0 · Windows"), footer);
    version->setObjectName(QStringLiteral("version-line"));
    version->setFont(vaultMonoFont(11));
    footerRow->addWidget(version);
    footerRow->addStretch(1);
    QPushButton* generator = vaultButton(QStringLiteral("Open password generator"), ButtonKind::Text, footer);
    generator->setObjectName(QStringLiteral("open-password-generator"));
    // Follows the rule of the other hooks: disabled when unset, looked up again at the click.
    generator->setEnabled(bool(pageHooks().generator));
    QObject::connect(generator, &QPushButton::clicked, footer, [&state] {
        Pages::launch(state, [&state] { return pageHooks().generator(state); });
    });
    footerRow->addWidget(generator);
    layout->addWidget(footer);
    return page;
}

}  // namespace Pages

}  // namespace quorvane
