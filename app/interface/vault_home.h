#pragma once
// The home screen, the only screen of the application: the top bar, the busy line, and below it
// the welcome screen while locked, or the side bar (a drawer below 760 pixels) and the page
// content while unlocked. QuorvaneApp is the root element that keeps the theme and the home
// screen in step with the store. Interface thread only.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QHBoxLayout;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace quorvane {

class Tag;
class VaultHomeState;
class VaultStore;

// The screens the frame places; each builder makes a fresh widget over the state.
struct HomeScreens {
    using Builder = std::function<QWidget*(VaultHomeState&)>;
    Builder welcome;             // while the store is locked
    Builder sideBar;             // inline when wide, in the drawer when compact
    Builder workspace;           // page "workspace" of a browsable workspace
    Builder organizationAccess;  // page "workspace" of an organization that is not open
    Builder pageContent;         // every other page
    std::function<void(VaultHomeState&)> newRecord;  // Ctrl+N while unlocked
};
// The screens of the application.
HomeScreens defaultHomeScreens();

class VaultHome : public QWidget {
    Q_OBJECT
public:
    // `store` outlives the home screen.
    explicit VaultHome(VaultStore& store, HomeScreens screens = defaultHomeScreens(), QWidget* parent = nullptr);
    ~VaultHome() override;

    VaultHomeState& state() const { return *m_state; }
    // Shows the state's fields; the body is rebuilt only when what it shows changed.
    void refresh();
    bool drawerOpen() const;
    void setDrawerOpen(bool open);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Escape that no control inside took closes the navigation drawer.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildUi();
    void buildShortcuts();
    QString bodyKey() const;
    void rebuildBody();
    void placeDrawer();

    VaultStore& m_store;
    HomeScreens m_screens;
    VaultHomeState* m_state = nullptr;
    bool m_focusedOnce = false;
    QString m_bodyKey;

    QFrame* m_topBar = nullptr;
    QToolButton* m_back = nullptr;
    QToolButton* m_menu = nullptr;
    QLabel* m_title = nullptr;
    QWidget* m_wideOnly = nullptr;
    Tag* m_modeTag = nullptr;
    QToolButton* m_appearance = nullptr;
    QToolButton* m_lock = nullptr;
    QProgressBar* m_busyLine = nullptr;
    QWidget* m_body = nullptr;
    QHBoxLayout* m_bodyLayout = nullptr;
    QPointer<QWidget> m_bodyContent;
    QFrame* m_drawer = nullptr;
};

// The root element: applies the theme of the store's `dark` setting and refreshes the home screen
// on every change the store announces.
class QuorvaneApp : public QWidget {
    Q_OBJECT
public:
    explicit QuorvaneApp(VaultStore& store, QWidget* parent = nullptr);
    VaultHome* home() const { return m_home; }

private:
    void storeChanged();

    VaultStore& m_store;
    VaultHome* m_home;
    bool m_dark;
};

}  // namespace quorvane
