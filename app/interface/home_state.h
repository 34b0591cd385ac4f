#pragma once
// VaultHomeState: the hub of the interface. It holds the home screen's selection and inputs, and
// offers the services every screen uses: the busy guard `perform`, `toast`, the protected `copy`,
// `mutate`, `navigate`, the workspace setter `server`, `managedDialog` and the dialog helpers
// that tests can answer, the idle auto-lock and `lock`. Screens are classes or free functions that
// take a VaultHomeState&. It lives as long as its home screen widget, on the interface thread.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QIcon>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "app/core/domain.h"
#include "app/interface/workspace/visible_records.h"
#include "app/sync/http_client.h"
#include "base/strict_json.h"

class QLabel;

namespace quorvane {

class Clock;
class IdleLock;
class OrganizationAccess;
class VaultHome;
class VaultStore;

class VaultHomeState : public QObject {
    Q_OBJECT
public:
    // `store` outlives the state; `home` is the home screen widget that owns the state.
    VaultHomeState(VaultStore& store, VaultHome* home);
    ~VaultHomeState() override;
    Q_DISABLE_COPY_MOVE(VaultHomeState)

    VaultStore& s() const { return m_store; }
    VaultHome* home() const;
    const Clock& clock() const;

    // --- Fields (written by screens inside `mutate` or before a rebuild) --------------------------
    QString page = QStringLiteral("workspace");
    QString listFilter;  // "", "favorites", "recent" or "weak"
    QString search;
    // "local", the id of a saved server connection, or an organization key; set through `server`.
    QString workspace = QStringLiteral("local");
    std::optional<QString> groupId;
    std::optional<QString> recordId;
    bool detailOpen = false;  // the record detail covers the list in the compact layout
    // The record whose compact detail was just left: the list drawn next comes back to its row.
    std::optional<QString> returnRow;
    QString typeFilter;
    PersonalHosting identityHosting{QStringLiteral("hosted"), QString()};
    std::set<QString> expandedGroups{QStringLiteral("engineering"), QStringLiteral("production")};
    // The record search field (Ctrl+K), registered by the record list while it exists.
    QPointer<QWidget> searchFocus;
    // The welcome screen's inputs, registered by the welcome screen while it exists.
    QPointer<QLineEdit> masterPassword;
    QPointer<QLineEdit> displayName;
    QPointer<QLineEdit> confirmPassword;
    bool busy = false;
    bool remoteVaultWasOpen = false;
    bool wasUnlocked = false;
    std::optional<QString> error;  // the last failure of `perform`, shown on the welcome screen
    // Makes the HTTP clients of the screens' own server requests ("Check HTTPS" of a saved server)
    // and of the personal server connection: the system trust store, unless a test trusts its
    // own server's authority instead.
    HttpClientFactory httpClientFactory = systemHttpClientFactory();

    // --- Services ---------------------------------------------------------------------------------
    // The busy guard of every user action: runs `action` unless one is running already; a failure
    // becomes `error` and a toast (its text form with the first "Bad state: " removed). Never
    // fails. `action` is kept alive until its task completes.
    QCoro::Task<> perform(std::function<QCoro::Task<>()> action);
    // A floating message for 3 seconds at the bottom of the home screen; later ones wait their turn.
    void toast(const QString& message);
    // Protected copy through the host: the host writes the clipboard and empties it after the
    // store's clipboardSeconds. Fails (and toasts nothing) when the host refuses or is absent.
    QCoro::Task<> copy(QString value, QString label);
    // Applies a change of fields and rebuilds.
    void mutate(const std::function<void()>& change);
    // Switches page, closes the compact detail, rebuilds and restarts the idle timer.
    void navigate(const QString& page);
    // Sets `workspace` without rebuilding and asks the store to remember it (not awaited).
    void server(const QString& workspaceId);

    // Opens the dialog that `build` makes (built with the home screen as parent) above the home
    // screen: a child of the one window over a dimming barrier (DialogOverlay), modal by that
    // barrier, without a nested event loop. Completes once it has closed: with the code given to
    // done(), or none when it was rejected (Escape, a click on the barrier, a lock). Its secret
    // inputs are cleared before this returns, and the dialog is deleted afterwards. Typed results
    // are written by the dialog to state the caller owns. Not dismissible: Escape and a click on
    // the barrier do nothing.
    QCoro::Task<std::optional<int>> managedDialog(std::function<QDialog*(QWidget* parent)> build,
                                                  bool barrierDismissible = true);
    // Message box and file pickers through managedDialog, so tests can answer them.
    QCoro::Task<QMessageBox::StandardButton> messageBox(QMessageBox::Icon icon, QString title, QString text,
                                                        QMessageBox::StandardButtons buttons);
    QCoro::Task<std::optional<QString>> openFileDialog(QString caption, QString nameFilter);
    QCoro::Task<std::optional<QString>> saveFileDialog(QString caption, QString suggestedName, QString nameFilter);
    // The dialogs opened through managedDialog that are still open, oldest first.
    QList<QDialog*> openDialogs() const;

    // Whether the administration console is any use to this identity in `access`: an owner or an
    // administrator of an organization. While this device knows neither its identity there nor a
    // replayed journal, the role is unknown and the console itself judges.
    bool administersOrganization(const OrganizationAccess& access) const;
    // A member's name or username as shown: none when absent, not text, or blank.
    static std::optional<QString> shownText(const JsonValue& value);
    // "<display name> · @<username>" of a member row, or the bare id when no row has that id; a
    // name or username that is blank counts as absent.
    static QString organizationMemberLabel(const QList<JsonObject>& members, const QString& identityId);

    // --- Getters ------------------------------------------------------------------------------------
    // The organization (or personal-sharing scope) whose key is the current workspace, or null.
    OrganizationAccess* activeOrganization() const;
    // An organization vault is open in the current workspace: unlocked and loaded.
    bool remoteVaultOpen() const;
    // The sample vault, the local vault or an open organization vault: the workspace can be browsed.
    bool browsable() const;
    // The records the list shows, computed afresh at every call (never cache it); they share the
    // store's records.
    VisibleRecords visibleRecords() const;
    // The shown record: the visible record `recordId` names; failing that, the first visible record
    // in the wide layout. None in the compact layout while the detail is closed.
    std::optional<VaultRecord> record() const;
    // The same, picked from `visible`, which must be visibleRecords() of the current fields: a
    // screen that has just filtered need not filter again.
    std::optional<VaultRecord> record(const VisibleRecords& visible) const;
    QString serverName() const;
    QString serverUrl() const;
    // The selected group of the current workspace, or null.
    const VaultGroup* group() const;
    bool compactNavigation() const;
    bool canGoBackWithinVault() const;
    void backWithinVault();
    // A centred empty-state block: icon, title, muted text and an optional action (owned).
    QWidget* empty(const QString& title, const QString& text, const QIcon& icon = {}, QWidget* action = nullptr) const;

    // Asks the home screen to show the current fields; screens refresh on `rebuilt`.
    void rebuild();

    // --- Auto-lock, activity and lifecycle ----------------------------------------------------------
    // Restarts the idle timer (it runs only while the store is unlocked).
    void touch();
    IdleLock& idleLock() const { return *m_idleLock; }
    // Locks the identity, closes everything above the home screen and resets the selection.
    QCoro::Task<> lock();
    // `lock` for callers that cannot wait (timers, shortcuts, notices); a failure is toasted.
    void requestLock();
    // Asks the host to empty the protected clipboard; failures are ignored.
    QCoro::Task<> clearSecureClipboard();
    // The reaction to every store notification.
    void organizationChanged();
    // The window was minimised or hidden, or the application paused or the session locked.
    void hiddenOrPaused();
    // The application came back to the foreground: a personal sync pass while the vault is
    // unlocked and no action runs, without waiting for it.
    void resumed();
    // Closes every dialog, menu and editor opened above the home screen.
    void closeAboveHome();
    // The 30-second refresh: starts a personal sync pass while the vault is unlocked and no action
    // runs, without waiting for it. Public so that a test can run a tick without waiting.
    void refreshTick();
    // What each tick runs for an open organization vault: its reload, which tells of the records it
    // took away (a revoked share, a deletion on another device). A failed reload is left to the
    // workspace it took off the screen.
    static QCoro::Task<> reloadOpenWorkspace(QPointer<VaultHomeState> self, VaultStore* store, QString key);
    const QTimer& refreshTimer() const { return m_refreshTimer; }

    // The toast on screen, if any, and the ones waiting.
    QString currentToast() const;
    QStringList queuedToasts() const { return m_toastQueue; }

Q_SIGNALS:
    void rebuilt();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void initState();
    void dispose();
    void showNextToast();
    // Gives the focus back to the control that started an action with a dialog: `opener` while it
    // is still there, else the one shown control of its element key; false when that control is
    // not there, not shown or off.
    bool handFocusBack(QWidget* opener, const QString& openerKey);
    void applicationStateChanged(Qt::ApplicationState state);

    VaultStore& m_store;
    QPointer<VaultHome> m_home;
    std::unique_ptr<IdleLock> m_idleLock;
    QList<QPointer<QDialog>> m_dialogs;
    int m_dialogsOpened = 0;  // dialogs opened through managedDialog so far
    QStringList m_toastQueue;
    QPointer<QLabel> m_toastLabel;
    QTimer m_toastTimer;
    QTimer m_refreshTimer;
    QPointer<QWidget> m_watchedWindow;
};

}  // namespace quorvane
