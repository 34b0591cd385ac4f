#include "app/interface/vault_home.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QResizeEvent>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/focus_handover.h"
#include "app/interface/focused_button_enter.h"
#include "app/interface/home_state.h"
#include "app/interface/welcome/welcome_screen.h"
#include "app/interface/icons.h"
#include "app/interface/screen_hooks.h"
#include "app/interface/workspace/record_rows.h"
#include "app/interface/workspace/side_bar.h"
#include "app/interface/workspace/workspace_view.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/pages/page_hooks.h"

namespace quorvane {

namespace {

constexpr int kTopBarHeight = 46;
constexpr int kSideBarWidth = 236;
constexpr int kDrawerWidth = 280;

// The 25 by 25 jade square with the first letter of the title.
class AppMark : public QWidget {
public:
    explicit AppMark(QWidget* parent) : QWidget(parent) { setFixedSize(25, 25); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(kJade));
        painter.drawRoundedRect(rect(), 6, 6);
        painter.setPen(QColor::fromRgba(0xFF06120F));
        QFont font = vaultFont(13, QFont::Bold);
        font.setPointSizeF(10);
        painter.setFont(font);
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("V"));
    }
};

// A surface-coloured bar with a divider rule along its bottom edge.
class TopBar : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override
    {
        const VaultTheme& theme = activeVaultTheme();
        QPainter painter(this);
        painter.fillRect(rect(), theme.surface);
        painter.fillRect(QRect(0, height() - 1, width(), 1), theme.outline);
    }
};

// The side bar's column: surface colour with a divider rule on its right edge.
class SideColumn : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override
    {
        const VaultTheme& theme = activeVaultTheme();
        QPainter painter(this);
        painter.fillRect(rect(), theme.surface);
        painter.fillRect(QRect(width() - 1, 0, 1, height()), theme.outline);
    }
};

QWidget* placeholderPage(VaultHomeState& state, const QString& title, const QString& text)
{
    return state.empty(title, text);
}

}  // namespace

HomeScreens defaultHomeScreens()
{
    HomeScreens screens;
    screens.welcome = [](VaultHomeState& state) {
        return Welcome::auth(state);
    };
    screens.sideBar = &Workspace::sidebar;
    screens.workspace = &Workspace::workspace;
    screens.organizationAccess = [](VaultHomeState& state) {
        const PageHooks::PageBuilder& access = pageHooks().organizationWorkspace;
        if (!access)
            return placeholderPage(state, QStringLiteral("Organization access"),
                                   QStringLiteral("Select a connected organization server."));
        return Pages::framedPage(state, access);
    };
    screens.pageContent = &Pages::pageContent;
    screens.newRecord = [](VaultHomeState& state) {
        if (screenHooks().editRecord)
            screenHooks().editRecord(state, std::nullopt);
    };
    return screens;
}

// --- VaultHome ------------------------------------------------------------------------------------------

VaultHome::VaultHome(VaultStore& store, HomeScreens screens, QWidget* parent)
    : QWidget(parent), m_store(store), m_screens(std::move(screens))
{
    setObjectName(QStringLiteral("vault-home"));
    // It holds the focus when nothing in it has it (at the first show, after a click on an empty
    // spot), but it is no stop for Tab: it shows no focus mark.
    setFocusPolicy(Qt::ClickFocus);
    new FocusedButtonEnter(this);
    buildUi();
    m_state = new VaultHomeState(store, this);
    buildShortcuts();
    refresh();
}

VaultHome::~VaultHome()
{
    // The state's guards test for the home screen; make it go first.
    delete m_state;
    m_state = nullptr;
}

void VaultHome::buildUi()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_topBar = new TopBar(this);
    m_topBar->setObjectName(QStringLiteral("top-bar"));
    m_topBar->setFixedHeight(kTopBarHeight);
    auto* bar = new QHBoxLayout(m_topBar);
    bar->setContentsMargins(18, 0, 18, 0);
    bar->setSpacing(0);

    m_back = tinyIcon(vaultIcon(VaultIcon::Back), QStringLiteral("Back to records"),
                      [this] {
                          // Back pressed from the keyboard: the keyboard goes on in the list, on
                          // the row of the record it came back from, not on the next top bar button.
                          const bool keyboard = m_back->hasFocus();
                          m_state->backWithinVault();
                          if (!keyboard)
                              return;
                          // On the next turn: the list just placed in the layout is shown then.
                          QTimer::singleShot(0, this, [this] {
                              for (RecordRowsView* rows : findChildren<RecordRowsView*>())
                                  if (rows->isVisible())
                                      rows->setFocus(Qt::OtherFocusReason);
                          });
                      },
                      m_topBar);
    m_back->setObjectName(QStringLiteral("back-to-records"));
    bar->addWidget(m_back);
    m_menu = tinyIcon(vaultIcon(VaultIcon::Menu), QStringLiteral("Open navigation"),
                      [this] { setDrawerOpen(!drawerOpen()); }, m_topBar);
    m_menu->setObjectName(QStringLiteral("open-navigation"));
    bar->addWidget(m_menu);
    bar->addWidget(new AppMark(m_topBar));
    bar->addSpacing(10);
    m_title = new QLabel(QStringLiteral("Velmaris"), m_topBar);
    m_title->setFont(vaultFont(13, QFont::DemiBold));
    bar->addWidget(m_title);

    m_wideOnly = new QWidget(m_topBar);
    auto* wide = new QHBoxLayout(m_wideOnly);
    wide->setContentsMargins(12, 0, 0, 0);
    wide->setSpacing(0);
    auto* caption = new QLabel(QStringLiteral("WINDOWS"), m_wideOnly);
    setTextStyle(caption, TextStyle::Small);
    wide->addWidget(caption);
    wide->addStretch(1);
    m_modeTag = new Tag(QString(), QColor::fromRgba(kAmber), m_wideOnly);
    m_modeTag->setObjectName(QStringLiteral("mode-tag"));
    wide->addWidget(m_modeTag);
    bar->addWidget(m_wideOnly, 1);

    bar->addSpacing(12);
    m_appearance = tinyIcon(QIcon(), QStringLiteral("Switch appearance"), [this] {
        // Not saved here: the vault's next save stores the setting.
        m_store.dark = !m_store.dark;
        m_store.refresh();
    }, m_topBar);
    m_appearance->setObjectName(QStringLiteral("switch-appearance"));
    bar->addWidget(m_appearance);
    m_lock = tinyIcon(vaultIcon(VaultIcon::Lock), QStringLiteral("Lock identity · Ctrl L"),
                      [this] { m_state->requestLock(); }, m_topBar);
    m_lock->setObjectName(QStringLiteral("lock-identity"));
    bar->addWidget(m_lock);
    layout->addWidget(m_topBar);

    m_busyLine = new QProgressBar(this);
    m_busyLine->setObjectName(QStringLiteral("busy-line"));
    m_busyLine->setRange(0, 0);
    m_busyLine->setTextVisible(false);
    m_busyLine->setFixedHeight(2);
    m_busyLine->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: transparent; }"
                                             "QProgressBar::chunk { background: %1; }")
                                  .arg(QColor::fromRgba(kJade).name()));
    layout->addWidget(m_busyLine);

    m_body = new QWidget(this);
    m_body->setObjectName(QStringLiteral("home-body"));
    m_bodyLayout = new QHBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->setSpacing(0);
    layout->addWidget(m_body, 1);

    m_drawer = new SideColumn(this);
    m_drawer->setObjectName(QStringLiteral("navigation-drawer"));
    m_drawer->setFixedWidth(kDrawerWidth);
    new QVBoxLayout(m_drawer);
    m_drawer->layout()->setContentsMargins(0, 0, 0, 0);
    m_drawer->hide();
}

void VaultHome::buildShortcuts()
{
    auto* search = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), this);
    // While a dialog is open the home screen under its barrier takes no focus and starts nothing.
    connect(search, &QShortcut::activated, this, [this] {
        if (m_state->searchFocus && m_state->openDialogs().isEmpty())
            m_state->searchFocus->setFocus(Qt::ShortcutFocusReason);
    });
    auto* lock = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    connect(lock, &QShortcut::activated, this, [this] { m_state->requestLock(); });
    auto* create = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_N), this);
    connect(create, &QShortcut::activated, this, [this] {
        if (m_store.unlocked() && m_screens.newRecord && m_state->openDialogs().isEmpty())
            m_screens.newRecord(*m_state);
    });
    for (QShortcut* shortcut : {search, lock, create}) {
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setAutoRepeat(true);
    }
}

void VaultHome::refresh()
{
    if (!m_state)
        return;
    const bool unlocked = m_store.unlocked();
    const bool compact = m_state->compactNavigation();
    m_back->setVisible(m_state->canGoBackWithinVault());
    m_menu->setVisible(unlocked && compact);
    m_wideOnly->setVisible(!compact);
    // Compact: the title takes the remaining width and is cut short rather than pushing the buttons.
    m_title->setSizePolicy(compact ? QSizePolicy::Ignored : QSizePolicy::Preferred, QSizePolicy::Preferred);
    static_cast<QHBoxLayout*>(m_topBar->layout())->setStretchFactor(m_title, compact ? 1 : 0);
    m_modeTag->setText(m_store.sampleMode() ? QStringLiteral("SAMPLE VAULT · NOT CONNECTED")
                                            : QStringLiteral("LOCAL PREVIEW"));
    m_appearance->setIcon(vaultIcon(m_store.dark ? VaultIcon::Sun : VaultIcon::Moon));
    m_lock->setVisible(unlocked);
    const QString lockTip = compact ? QStringLiteral("Lock identity") : QStringLiteral("Lock identity · Ctrl L");
    m_lock->setToolTip(lockTip);
    m_lock->setAccessibleName(lockTip);
    m_busyLine->setVisible(m_state->busy);
    if (!unlocked || !compact)
        setDrawerOpen(false);

    const QString key = bodyKey();
    if (key != m_bodyKey) {
        m_bodyKey = key;
        rebuildBody();
    }
}

QString VaultHome::bodyKey() const
{
    if (!m_store.unlocked())
        return QStringLiteral("welcome");
    const bool browsable = m_store.sampleMode() || m_state->workspace == QLatin1String("local") ||
                           m_state->remoteVaultOpen();
    return QStringList{m_state->compactNavigation() ? QStringLiteral("compact") : QStringLiteral("wide"),
                       m_state->page, m_state->workspace, browsable ? QStringLiteral("open") : QStringLiteral("closed")}
        .join(QLatin1Char('\n'));
}

void VaultHome::rebuildBody()
{
    // A side bar entry chosen with the keyboard changes the page and so the whole body: its
    // successor in the new side bar takes the focus, which would otherwise go with the old body.
    const FocusHandover focus(m_bodyContent);
    const bool focusInBody = m_bodyContent && m_bodyContent->isAncestorOf(QApplication::focusWidget());
    if (m_bodyContent)
        delete m_bodyContent;
    auto* content = new QWidget(m_body);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    VaultHomeState& state = *m_state;
    if (!m_store.unlocked()) {
        row->addWidget(m_screens.welcome(state));
    } else {
        if (!state.compactNavigation()) {
            auto* side = new SideColumn(content);
            side->setObjectName(QStringLiteral("side-bar"));
            FocusHandover::markPart(side);
            side->setFixedWidth(kSideBarWidth);
            auto* sideLayout = new QVBoxLayout(side);
            sideLayout->setContentsMargins(0, 0, 1, 0);
            sideLayout->addWidget(m_screens.sideBar(state));
            row->addWidget(side);
        }
        QWidget* page = nullptr;
        if (state.page == QLatin1String("workspace")) {
            const bool browsable = m_store.sampleMode() || state.workspace == QLatin1String("local") ||
                                   state.remoteVaultOpen();
            page = browsable ? m_screens.workspace(state) : m_screens.organizationAccess(state);
        } else {
            page = m_screens.pageContent(state);
        }
        page->setObjectName(page->objectName().isEmpty() ? QStringLiteral("page-content") : page->objectName());
        FocusHandover::markPart(page);
        row->addWidget(page, 1);
    }
    m_bodyLayout->addWidget(content);
    m_bodyContent = content;
    // The welcome screen leaving after an unlock takes the focused password input with it: the
    // home screen takes the focus again, as when it was first shown, so that a dialog opened next
    // hands it back there and Tab starts from the window's first control.
    if (!focus.handTo(content) && focusInBody && m_store.unlocked() && !QApplication::focusWidget())
        setFocus(Qt::OtherFocusReason);
}

bool VaultHome::drawerOpen() const
{
    return m_drawer->isVisible();
}

void VaultHome::setDrawerOpen(bool open)
{
    if (open == drawerOpen())
        return;
    if (!open) {
        m_drawer->hide();
        while (QLayoutItem* item = m_drawer->layout()->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        return;
    }
    if (!m_store.unlocked() || !m_state->compactNavigation())
        return;
    m_drawer->layout()->addWidget(m_screens.sideBar(*m_state));
    placeDrawer();
    m_drawer->show();
    m_drawer->raise();
}

void VaultHome::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && drawerOpen()) {
        setDrawerOpen(false);
        // The drawer's entries went with it: the keyboard goes on from the button that opens it.
        m_menu->setFocus(Qt::OtherFocusReason);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void VaultHome::placeDrawer()
{
    m_drawer->setGeometry(0, kTopBarHeight, kDrawerWidth, height() - kTopBarHeight);
}

void VaultHome::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeDrawer();
    if (m_state && (event->oldSize().width() < kWideLayoutWidth) != (event->size().width() < kWideLayoutWidth))
        m_state->rebuild();
}

void VaultHome::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_focusedOnce) {
        m_focusedOnce = true;
        // The home screen takes the focus unless a screen in it has just put it in an input.
        QWidget* current = focusWidget();
        if (!current || !isAncestorOf(current))
            setFocus(Qt::OtherFocusReason);
    }
}

// --- QuorvaneApp ------------------------------------------------------------------------------------------

QuorvaneApp::QuorvaneApp(VaultStore& store, QWidget* parent) : QWidget(parent), m_store(store), m_dark(store.dark)
{
    setObjectName(QStringLiteral("quorvane-app"));
    applyVaultTheme(vaultTheme(m_dark));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_home = new VaultHome(store, defaultHomeScreens(), this);
    layout->addWidget(m_home);
    connect(&store, &VaultStore::changed, this, &QuorvaneApp::storeChanged);
}

void QuorvaneApp::storeChanged()
{
    if (m_store.dark != m_dark) {
        m_dark = m_store.dark;
        applyVaultTheme(vaultTheme(m_dark));
    }
    m_home->state().rebuild();
}

}  // namespace quorvane
