#pragma once
// The welcome screen: the body of the home screen while the store is not unlocked. It creates an
// identity (no identity stored yet) or unlocks the stored one, restores from a backup and opens
// the sample vault. Its inputs are the home state's and live as long as the screen. Interface
// thread only.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quorvane {

class Notice;
class VaultHomeState;

namespace Welcome {

// The welcome screen for the current mode of the state's store.
QWidget* auth(VaultHomeState& state);
// Runs the password unlock (true) or the identity creation (false) under the busy guard, shows a
// pending recovery kit and then selects the workspace.
QCoro::Task<> submitIdentity(VaultHomeState& state, bool unlock);
// The local Windows Hello unlock under the busy guard.
QCoro::Task<> unlockWithHello(VaultHomeState& state);
// Opens the in-memory sample vault on its first website record. Does nothing while an unlock,
// creation or restore runs: the sample data must never be mixed into a vault being opened.
void exploreSample(VaultHomeState& state);

}  // namespace Welcome

// The welcome screen's widget. It is built once and follows the state on every rebuild, so the
// inputs keep their text and focus while the texts and buttons around them change.
class WelcomeScreen : public QWidget {
    Q_OBJECT
public:
    // `state` outlives the screen.
    explicit WelcomeScreen(VaultHomeState& state, QWidget* parent = nullptr);
    ~WelcomeScreen() override;

    // "unlock" when the store holds an identity, else "create".
    bool unlockMode() const;
    // Shows the current mode, failure and busy state.
    void refresh();

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Puts the keyboard focus in the form: the master password to unlock, the name to create.
    void showEvent(QShowEvent* event) override;

private:
    // The master password to unlock, the name to create.
    void focusFirstField();
    void buildUi();
    QWidget* buildStory();
    QWidget* buildForm();
    void applyLayout();

    VaultHomeState& m_state;
    QPointer<QLineEdit> m_displayName;
    QPointer<QLineEdit> m_masterPassword;
    QPointer<QLineEdit> m_confirmPassword;
    // The control of this screen that last had the keyboard focus.
    QPointer<QWidget> m_lastFocused;

    QWidget* m_story = nullptr;
    QLabel* m_headline = nullptr;
    QVBoxLayout* m_formMargins = nullptr;
    QLabel* m_caption = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_intro = nullptr;
    QWidget* m_nameField = nullptr;
    QWidget* m_confirmField = nullptr;
    QWidget* m_hostingField = nullptr;
    Notice* m_error = nullptr;
    QWidget* m_errorGap = nullptr;
    QPushButton* m_submit = nullptr;
    QPushButton* m_hello = nullptr;
    QPushButton* m_restore = nullptr;
    QPushButton* m_explore = nullptr;
};

}  // namespace quorvane
