#include "app/interface/home_state.h"

#include "app/sync/personal_sync.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QStandardPaths>
#include <QTimer>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include "app/core/channel_call.h"
#include "base/clock.h"
#include "base/errors.h"
#include "app/core/vault_store.h"
#include "app/core/windows_hello.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/signed_actions.h"
#include "app/interface/auto_lock.h"
#include "app/interface/design.h"
#include "app/interface/dialog_overlay.h"
#include "app/interface/icons.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/interface/vault_home.h"
#include "app/interface/workspace/visible_records.h"
#include "app/organization/connection/organization_connections.h"

namespace quorvane {

namespace {

constexpr int kToastMs = 3000;
constexpr int kToastWideWidth = 440;

// Where a file picker opens: the user's documents folder, else the home folder. The process's
// working folder is wherever the program was started from (often the install folder), never a
// place a person keeps backups or exports.
QString startingFolder()
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QDir(documents).exists())
        return documents;
    return QDir::homePath();
}

// The failure's text form with its first "Bad state: " removed.
QString performFailureText(const QString& textForm)
{
    QString text = textForm;
    const qsizetype at = text.indexOf(QStringLiteral("Bad state: "));
    if (at >= 0)
        text.remove(at, 11);
    return text;
}

// Resumes a waiting coroutine once the dialog has finished or is gone.
class DialogWatcher : public QObject {
    Q_OBJECT
public:
    explicit DialogWatcher(QDialog* dialog)
    {
        connect(dialog, &QDialog::finished, this, &DialogWatcher::closed);
        connect(dialog, &QObject::destroyed, this, [this] { Q_EMIT closed(QDialog::Rejected); });
    }
Q_SIGNALS:
    void closed(int code);
};

// Keeps Escape from closing a dialog that is not dismissible.
class EscapeRefusal : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            event->accept();
            return true;
        }
        return false;
    }
};

}  // namespace

VaultHomeState::VaultHomeState(VaultStore& store, VaultHome* home) : QObject(home), m_store(store), m_home(home)
{
    m_idleLock = std::make_unique<IdleLock>(
        store.clock(),
        IdleLock::Hooks{
            [this] { return m_store.unlocked(); },
            [this] { return m_store.lockMinutes; },
            [this] { requestLock(); },
        });
    m_toastTimer.setSingleShot(true);
    connect(&m_toastTimer, &QTimer::timeout, this, &VaultHomeState::showNextToast);
    m_refreshTimer.setInterval(30'000);
    connect(&m_refreshTimer, &QTimer::timeout, this, &VaultHomeState::refreshTick);
    initState();
}

VaultHomeState::~VaultHomeState()
{
    dispose();
}

VaultHome* VaultHomeState::home() const
{
    return m_home;
}

const Clock& VaultHomeState::clock() const
{
    return m_store.clock();
}

// --- Life cycle -------------------------------------------------------------------------------------

void VaultHomeState::initState()
{
    if (m_store.unlocked() && !m_store.sampleMode())
        workspace = m_store.lastWorkspace();
    m_idleLock->installActivitySources();
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &VaultHomeState::applicationStateChanged);
    if (m_home) {
        m_watchedWindow = m_home->window();
        m_watchedWindow->installEventFilter(this);
    }
    connect(&m_store, &VaultStore::changed, this, &VaultHomeState::organizationChanged);
    connect(&WindowsHello::deviceLocks(m_store.channel()), &DeviceLocks::deviceLocked, this, [this] {
        if (m_store.unlocked() || m_store.helloBusy() || m_store.busy())
            requestLock();
    });
    wasUnlocked = m_store.unlocked();
    if (m_store.sampleMode()) {
        server(QStringLiteral("sample-team"));
        groupId = QStringLiteral("database");
        recordId = QStringLiteral("cloud-root");
    }
    touch();
    m_refreshTimer.start();
}

void VaultHomeState::dispose()
{
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
    disconnect(qApp, nullptr, this, nullptr);
    m_idleLock->removeActivitySources();
    m_toastTimer.stop();
    m_refreshTimer.stop();
}

void VaultHomeState::refreshTick()
{
    if (!m_store.unlocked() || busy)
        return;
    // Not awaited: the pass records its own outcome, and the next tick starts the next one.
    QCoro::Task<> pass = m_store.personalSync().sync();
    Q_UNUSED(pass);
    if (remoteVaultOpen()) {
        // Not awaited either; a failed reload is shown by the workspace it took off the screen.
        QCoro::Task<> reload = reloadOpenWorkspace(QPointer<VaultHomeState>(this), &m_store, workspace);
        Q_UNUSED(reload);
    }
}

QCoro::Task<> VaultHomeState::reloadOpenWorkspace(QPointer<VaultHomeState> self, VaultStore* store, QString key)
{
    QHash<QString, QString> before;
    for (const VaultRecord& record : store->records)
        if (record.server == key)
            before.insert(record.id, record.title);
    try {
        co_await store->loadWorkspace(key);
    } catch (...) {
        co_return;
    }
    if (!self || !store->unlocked())
        co_return;
    // Records leave a reload by someone else's hand (a revoked share, a deletion elsewhere);
    // without a word the user would find them simply gone. One hidden for failing its checks is
    // named by the workspace's security notice instead.
    for (const VaultRecord& record : store->records)
        if (record.server == key)
            before.remove(record.id);
    if (const OrganizationAccess* access = store->organizationConnections().organization(key))
        for (const QString& notice : access->notices)
            for (auto gone = before.begin(); gone != before.end();)
                gone = notice.contains(gone.key()) ? before.erase(gone) : std::next(gone);
    if (before.size() == 1)
        self->toast(QString::fromUtf8("“") + before.cbegin().value()
                    + QString::fromUtf8("” is no longer available to you: its share was revoked or it was deleted"));
    else if (!before.isEmpty())
        self->toast(QString::number(before.size())
                    + QStringLiteral(" records are no longer available to you: their shares were revoked or they were "
                                     "deleted"));
}

bool VaultHomeState::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_watchedWindow) {
        const bool minimised = event->type() == QEvent::WindowStateChange &&
                               static_cast<QWidget*>(watched)->isMinimized();
        const bool hidden = event->type() == QEvent::Hide && event->spontaneous();
        if (minimised || hidden)
            hiddenOrPaused();
    }
    return QObject::eventFilter(watched, event);
}

void VaultHomeState::applicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended)
        hiddenOrPaused();
    else if (state == Qt::ApplicationActive)
        resumed();
}

void VaultHomeState::resumed()
{
    if (!m_store.unlocked() || busy)
        return;
    // Not awaited: the pass records its own outcome in the sync status.
    QCoro::Task<> pass = m_store.personalSync().sync();
    Q_UNUSED(pass);
}

void VaultHomeState::hiddenOrPaused()
{
    if (m_store.unlocked() || m_store.helloBusy() || m_store.busy())
        requestLock();
}

void VaultHomeState::organizationChanged()
{
    if (wasUnlocked != m_store.unlocked()) {
        wasUnlocked = m_store.unlocked();
        touch();
    }
    const bool open = remoteVaultOpen();
    if (remoteVaultWasOpen && !open && m_home) {
        QPointer<VaultHomeState> self(this);
        QTimer::singleShot(0, this, [self] {
            if (!self || self->remoteVaultOpen())
                return;
            self->closeAboveHome();
            self->clearSecureClipboard();
        });
    }
    remoteVaultWasOpen = open;
}

// --- Services -----------------------------------------------------------------------------------------

QCoro::Task<> VaultHomeState::perform(std::function<QCoro::Task<>()> action)
{
    if (busy)
        co_return;
    QPointer<VaultHomeState> self(this);
    // Read before the busy redraw: it disables the guarded control that started the action, and
    // Qt hands the focus of a disabled control to the next one in the chain.
    const QPointer<QWidget> opener = m_home ? m_home->window()->focusWidget() : nullptr;
    const QString openerKey = opener ? opener->objectName() : QString();
    const int dialogsBefore = m_dialogsOpened;
    busy = true;
    error.reset();
    rebuild();
    std::optional<QString> failure;
    try {
        co_await action();
    } catch (const std::exception& thrown) {
        failure = performFailureText(errorText(thrown));
    } catch (...) {
        failure = QString::fromUtf8("Unexpected failure");
    }
    if (!self)
        co_return;
    if (failure) {
        error = *failure;
        rebuild();
        toast(*failure);
    }
    busy = false;
    rebuild();
    touch();
    // A dialog the action opened gives the focus back to the control that opened it, once that
    // control can take it again; a redraw that replaced the control gives it to its successor.
    const bool dialogOpen = std::any_of(m_dialogs.cbegin(), m_dialogs.cend(), [](const auto& open) { return !!open; });
    if (m_dialogsOpened == dialogsBefore || dialogOpen || !m_home)
        co_return;
    if (handFocusBack(opener, openerKey) || openerKey.isEmpty())
        co_return;
    // The control may still be the one the busy redraw turned off: the redraw after the action
    // makes it anew on the next turn, and it takes the focus then, unless something else has.
    QTimer::singleShot(0, this, [self, openerKey] {
        if (self && self->m_home && !self->m_home->window()->focusWidget())
            self->handFocusBack(nullptr, openerKey);
    });
}

bool VaultHomeState::handFocusBack(QWidget* opener, const QString& openerKey)
{
    QWidget* back = opener && m_home->isAncestorOf(opener) ? opener : nullptr;
    if (!back && !openerKey.isEmpty()) {
        // A replaced page waits hidden for its deletion: only the shown control counts.
        QList<QWidget*> named = m_home->findChildren<QWidget*>(openerKey);
        named.removeIf([](const QWidget* widget) { return !widget->isVisible(); });
        if (named.size() == 1)
            back = named.front();
    }
    if (!back || !back->isVisible() || !back->isEnabled())
        return false;
    back->setFocus(Qt::PopupFocusReason);
    return true;
}

void VaultHomeState::toast(const QString& message)
{
    if (!m_home)
        return;
    m_toastQueue.append(message);
    if (!m_toastTimer.isActive())
        showNextToast();
}

QString VaultHomeState::currentToast() const
{
    return m_toastLabel && m_toastLabel->isVisible() ? m_toastLabel->text() : QString();
}

void VaultHomeState::showNextToast()
{
    if (!m_home)
        return;
    if (m_toastQueue.isEmpty()) {
        if (m_toastLabel)
            m_toastLabel->hide();
        return;
    }
    if (!m_toastLabel) {
        m_toastLabel = new QLabel(m_home);
        m_toastLabel->setObjectName(QStringLiteral("toast"));
        m_toastLabel->setWordWrap(true);
        m_toastLabel->setMargin(12);
        m_toastLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    const VaultTheme& theme = activeVaultTheme();
    m_toastLabel->setStyleSheet(QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: 7px;")
                                    .arg(theme.onSurface.name(), theme.surface.name(), theme.outline.name()));
    m_toastLabel->setText(m_toastQueue.takeFirst());
    const int width = compactNavigation() ? m_home->width() - 24 : std::min(kToastWideWidth, m_home->width() - 24);
    m_toastLabel->setFixedWidth(std::max(width, 100));
    m_toastLabel->adjustSize();
    m_toastLabel->move((m_home->width() - m_toastLabel->width()) / 2, m_home->height() - m_toastLabel->height() - 16);
    m_toastLabel->show();
    m_toastLabel->raise();  // also above an open dialog's barrier
    m_toastTimer.start(kToastMs);
}

QCoro::Task<> VaultHomeState::copy(QString value, QString label)
{
    const qint64 seconds = m_store.clipboardSeconds;
    QPointer<VaultHomeState> self(this);
    // Only the host writes the clipboard, and it empties it after the given seconds.
    JsonObject arguments;
    arguments.insert(QString::fromUtf8("text"), value);
    arguments.insert(QString::fromUtf8("clearAfterSeconds"), seconds);
    co_await channelCall(m_store.channel(), QString::fromUtf8("secureClipboard"), JsonValue(std::move(arguments)));
    if (!self)
        co_return;
    toast(label + QString::fromUtf8(" copied · current clipboard clears in ") + QString::number(seconds) +
          QString::fromUtf8("s"));
}

void VaultHomeState::mutate(const std::function<void()>& change)
{
    if (!m_home)
        return;
    change();
    rebuild();
    remoteVaultWasOpen = remoteVaultOpen();
}

void VaultHomeState::navigate(const QString& name)
{
    page = name;
    detailOpen = false;
    rebuild();
    touch();
}

void VaultHomeState::server(const QString& workspaceId)
{
    workspace = workspaceId;
    QPointer<VaultHomeState> self(this);
    auto remember = [](QPointer<VaultHomeState> self, VaultStore* store, QString id) -> QCoro::Task<> {
        try {
            co_await store->rememberWorkspace(id);
        } catch (...) {
            if (self && self->m_store.unlocked())
                self->toast(QString::fromUtf8("Could not remember the selected workspace."));
        }
    };
    remember(self, &m_store, workspaceId);
}

QCoro::Task<std::optional<int>> VaultHomeState::managedDialog(std::function<QDialog*(QWidget*)> build,
                                                              bool barrierDismissible)
{
    QPointer<VaultHomeState> self(this);
    QPointer<QDialog> dialog = build(m_home);
    if (!dialog)
        co_return std::nullopt;
    // Inside the one window, over a barrier: never a window of its own, so nothing a dialog shows
    // escapes what keeps the window out of screen captures.
    QPointer<DialogOverlay> overlay;
    if (m_home) {
        overlay = new DialogOverlay(dialog, m_home, barrierDismissible);
        if (m_toastLabel && m_toastLabel->isVisible())
            m_toastLabel->raise();
    } else {
        dialog->setWindowModality(Qt::WindowModal);
        if (!barrierDismissible)
            dialog->installEventFilter(new EscapeRefusal(dialog));
    }
    m_dialogs.append(dialog);
    ++m_dialogsOpened;
    DialogWatcher watcher(dialog);
    if (overlay)
        overlay->open();
    else
        dialog->open();
    const int code = co_await qCoro(&watcher, &DialogWatcher::closed);
    if (dialog) {
        // No secret stays in an input of a closed dialog.
        for (QLineEdit* input : dialog->findChildren<QLineEdit*>())
            if (SecretSelectionControls::watches(input))
                input->clear();
        dialog->hide();
    }
    if (overlay) {
        overlay->close();
        overlay->deleteLater();  // takes the dialog with it
    } else if (dialog) {
        dialog->deleteLater();
    }
    if (self)
        self->m_dialogs.removeAll(dialog);
    if (code == QDialog::Rejected)
        co_return std::nullopt;
    co_return code;
}

QCoro::Task<QMessageBox::StandardButton> VaultHomeState::messageBox(QMessageBox::Icon icon, QString title,
                                                                    QString text,
                                                                    QMessageBox::StandardButtons buttons)
{
    auto chosen = std::make_shared<QMessageBox::StandardButton>(QMessageBox::NoButton);
    // Built before the wait: GCC 12 may destroy a temporary of a co_await expression twice.
    auto shown = managedDialog([=](QWidget* parent) {
        auto* box = new QMessageBox(icon, title, text, buttons, parent);
        QObject::connect(box, &QMessageBox::buttonClicked, box, [box, chosen](QAbstractButton* button) {
            *chosen = box->standardButton(button);
        });
        return box;
    });
    co_await std::move(shown);
    co_return *chosen;
}

QCoro::Task<std::optional<QString>> VaultHomeState::openFileDialog(QString caption, QString nameFilter)
{
    auto chosen = std::make_shared<std::optional<QString>>();
    // Built before the wait: GCC 12 may destroy a temporary of a co_await expression twice.
    auto shown = managedDialog([=](QWidget* parent) {
        // The toolkit's own dialog: a native one would run a nested event loop.
        auto* picker = new QFileDialog(parent, caption, startingFolder(), nameFilter);
        picker->setObjectName(QString::fromUtf8("open-file-dialog"));
        picker->setOption(QFileDialog::DontUseNativeDialog);
        picker->setFileMode(QFileDialog::ExistingFile);
        picker->setAcceptMode(QFileDialog::AcceptOpen);
        QObject::connect(picker, &QFileDialog::fileSelected, picker, [chosen](const QString& file) { *chosen = file; });
        return picker;
    });
    co_await std::move(shown);
    co_return *chosen;
}

QCoro::Task<std::optional<QString>> VaultHomeState::saveFileDialog(QString caption, QString suggestedName,
                                                                   QString nameFilter)
{
    auto chosen = std::make_shared<std::optional<QString>>();
    // Built before the wait: GCC 12 may destroy a temporary of a co_await expression twice.
    auto shown = managedDialog([=](QWidget* parent) {
        auto* picker = new QFileDialog(parent, caption, startingFolder(), nameFilter);
        picker->setObjectName(QString::fromUtf8("save-file-dialog"));
        picker->setOption(QFileDialog::DontUseNativeDialog);
        picker->setFileMode(QFileDialog::AnyFile);
        picker->setAcceptMode(QFileDialog::AcceptSave);
        picker->selectFile(suggestedName);
        QObject::connect(picker, &QFileDialog::fileSelected, picker, [chosen](const QString& file) { *chosen = file; });
        return picker;
    });
    co_await std::move(shown);
    co_return *chosen;
}

QList<QDialog*> VaultHomeState::openDialogs() const
{
    QList<QDialog*> open;
    for (const auto& dialog : m_dialogs)
        if (dialog && dialog->isVisible())
            open.append(dialog);
    return open;
}

void VaultHomeState::closeAboveHome()
{
    while (QWidget* popup = QApplication::activePopupWidget())
        popup->close();
    // Newest first, so a dialog opened from another closes before its opener.
    const QList<QPointer<QDialog>> dialogs = m_dialogs;
    for (auto it = dialogs.crbegin(); it != dialogs.crend(); ++it)
        if (*it)
            (*it)->reject();
    // Any other dialog over this window as well, however it was opened.
    if (!m_home)
        return;
    const QWidget* window = m_home->window();
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(top);
        if (dialog && dialog->isVisible() && dialog->parentWidget() && dialog->parentWidget()->window() == window)
            dialog->reject();
    }
}

bool VaultHomeState::administersOrganization(const OrganizationAccess& access) const
{
    if (access.personal())
        return false;
    QString self;
    try {
        self = OrganizationSharing::identityId(m_store.organizationConnections(), access);
    } catch (const std::exception&) {
        return true;
    }
    if (access.activeOwners.contains(self) || access.activeAdministrators.contains(self))
        return true;
    const JsonValue journal = AuthorityJournal::journalOf(access);
    if (!journal.isObject())
        return true;
    const JsonValue role = journal[QStringLiteral("roles")][self];
    return role == JsonValue(QStringLiteral("owner")) || role == JsonValue(QStringLiteral("admin"));
}

std::optional<QString> VaultHomeState::shownText(const JsonValue& value)
{
    if (!value.isText() || value.toText().trimmed().isEmpty())
        return std::nullopt;
    return value.toText();
}

QString VaultHomeState::organizationMemberLabel(const QList<JsonObject>& members, const QString& identityId)
{
    for (const JsonObject& member : members) {
        const JsonValue id = member.value(QStringLiteral("identityId"));
        if (!id.isText() || id.toText() != identityId)
            continue;
        const JsonValue name = member.value(QStringLiteral("displayName"));
        const JsonValue username = member.value(QStringLiteral("username"));
        // A server may hold an empty name where none was chosen; it reads as no name at all.
        const QString shownName = shownText(name).value_or(identityId);
        const QString shownUser = shownText(username).value_or(QStringLiteral("member"));
        return shownName + QStringLiteral(" · @") + shownUser;
    }
    return identityId;
}

// --- Getters --------------------------------------------------------------------------------------------

OrganizationAccess* VaultHomeState::activeOrganization() const
{
    if (workspace == QLatin1String("local") || !m_store.unlocked())
        return nullptr;
    return m_store.organizationConnections().organization(workspace);
}

bool VaultHomeState::remoteVaultOpen() const
{
    const OrganizationAccess* access = activeOrganization();
    return access && access->unlocked() && access->vaultLoaded;
}

bool VaultHomeState::browsable() const
{
    return m_store.sampleMode() || workspace == QLatin1String("local") || remoteVaultOpen();
}

VisibleRecords VaultHomeState::visibleRecords() const
{
    RecordFilter filter;
    filter.workspace = workspace;
    filter.groupId = groupId;
    filter.listFilter = listFilter;
    filter.typeFilter = typeFilter;
    filter.search = search;
    filter.browsable = browsable();
    return quorvane::visibleRecords(m_store.records, m_store.groups, filter);
}

std::optional<VaultRecord> VaultHomeState::record() const
{
    if (compactNavigation() && !detailOpen)
        return std::nullopt;
    return record(visibleRecords());
}

std::optional<VaultRecord> VaultHomeState::record(const VisibleRecords& visible) const
{
    const bool compact = compactNavigation();
    if (compact && !detailOpen)
        return std::nullopt;
    if (recordId)
        for (const VaultRecord& candidate : visible)
            if (candidate.id == *recordId)
                return candidate;
    if (!compact && !visible.isEmpty())
        return visible.first();
    return std::nullopt;
}

QString VaultHomeState::serverName() const
{
    if (workspace == QLatin1String("local"))
        return QStringLiteral("Personal vault");
    if (const OrganizationAccess* organization = activeOrganization()) {
        if (organization->name)
            return *organization->name;
        // A member cannot open the founder's sealed name; the id is the only name it knows.
        if (!organization->personal())
            return QStringLiteral("Organization ") + organization->organizationId;
    }
    for (const ServerConnection& server : m_store.servers)
        if (server.id == workspace)
            return server.name;
    return QStringLiteral("Organization");
}

QString VaultHomeState::serverUrl() const
{
    if (workspace == QLatin1String("local")) {
        // Once a pass has a session the personal vault lives on its server as well.
        if (m_store.unlocked() && !m_store.sampleMode() && m_store.personalHosting.mode != QLatin1String("local")) {
            const PersonalSync& sync = m_store.personalSync();
            if (sync.connected() && sync.origin())
                return QStringLiteral("Synced with ") + *sync.origin();
        }
        return QStringLiteral("On this device");
    }
    if (const OrganizationAccess* organization = activeOrganization())
        return organization->origin;
    for (const ServerConnection& server : m_store.servers)
        if (server.id == workspace)
            return server.url;
    return {};
}

const VaultGroup* VaultHomeState::group() const
{
    if (!groupId)
        return nullptr;
    for (const VaultGroup& group : m_store.groups)
        if (group.id == *groupId && group.server == workspace)
            return &group;
    return nullptr;
}

bool VaultHomeState::compactNavigation() const
{
    return m_home && m_home->width() < kWideLayoutWidth;
}

bool VaultHomeState::canGoBackWithinVault() const
{
    return compactNavigation() && m_store.unlocked() && (detailOpen || page != QLatin1String("workspace"));
}

void VaultHomeState::backWithinVault()
{
    mutate([this] {
        if (detailOpen)
            returnRow = recordId;
        detailOpen = false;
        recordId.reset();
        page = QStringLiteral("workspace");
    });
}

QWidget* VaultHomeState::empty(const QString& title, const QString& text, const QIcon& icon, QWidget* action) const
{
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("empty-state"));
    auto* outer = new QVBoxLayout(block);
    outer->setContentsMargins(32, 32, 32, 32);
    auto* column = new QWidget(block);
    column->setMaximumWidth(420);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* glyph = new QLabel(column);
    const QIcon shown = icon.isNull() ? vaultIcon(VaultIcon::FolderOpen, QColor::fromRgba(kJade)) : icon;
    glyph->setPixmap(shown.pixmap(38, 38));
    glyph->setAlignment(Qt::AlignCenter);
    layout->addWidget(glyph);
    layout->addWidget(gap(12, column));
    QLabel* heading = sectionTitle(title, column);
    heading->setAlignment(Qt::AlignCenter);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    layout->addWidget(gap(8, column));
    auto* body = new QLabel(text, column);
    setTextStyle(body, TextStyle::Small);
    body->setAlignment(Qt::AlignCenter);
    body->setWordWrap(true);
    layout->addWidget(body);
    if (action) {
        layout->addWidget(gap(16, column));
        layout->addWidget(action, 0, Qt::AlignHCenter);
    }
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(column, 100);  // takes up to its 420 pixels before the sides take the rest
    row->addStretch(1);
    outer->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
    return block;
}

void VaultHomeState::rebuild()
{
    if (m_home)
        m_home->refresh();
    Q_EMIT rebuilt();
}

// --- Auto-lock --------------------------------------------------------------------------------------------

void VaultHomeState::touch()
{
    m_idleLock->touch();
}

QCoro::Task<> VaultHomeState::lock()
{
    QPointer<VaultHomeState> self(this);
    // The store drops all plaintext and notifies before its first wait.
    QCoro::Task<> storeLock = m_store.lock();
    clearSecureClipboard();
    if (masterPassword)
        masterPassword->clear();
    if (m_home)
        closeAboveHome();
    co_await std::move(storeLock);
    if (!self || !self->m_home)
        co_return;
    page = QString::fromUtf8("workspace");
    workspace = QString::fromUtf8("local");
    groupId.reset();
    recordId.reset();
    detailOpen = false;
    search.clear();
    typeFilter.clear();
    error.reset();
    rebuild();
}

void VaultHomeState::requestLock()
{
    auto run = [](QPointer<VaultHomeState> self) -> QCoro::Task<> {
        try {
            co_await self->lock();
        } catch (const std::exception& failure) {
            if (self)
                self->toast(errorText(failure));
        }
    };
    run(QPointer<VaultHomeState>(this));
}

QCoro::Task<> VaultHomeState::clearSecureClipboard()
{
    try {
        co_await channelCall(m_store.channel(), QString::fromUtf8("clearSecureClipboard"));
    } catch (...) {
        // The host empties its clipboard on its own timer anyway.
    }
}

}  // namespace quorvane

#include "home_state.moc"
