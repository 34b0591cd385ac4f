#pragma once
// The password generator: the native library makes a password of the chosen length and character
// classes; the dialog shows it, copies it through the protected clipboard and hands it back.
// Interface thread only; the state must outlive every call.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QString>

#include <memory>
#include <optional>

class QCheckBox;
class QPushButton;
class QSlider;

namespace quorvane {

class Notice;
class SecureSecretText;
class Tag;
class VaultHomeState;

// The sentence of every failed request.
inline constexpr char kGeneratorUnavailable[] = "Native generator is unavailable. Check the app installation.";

class GeneratorDialog : public QDialog {
    Q_OBJECT
public:
    // The password taken with "Use password" is written to `chosen`. `state` outlives the dialog.
    GeneratorDialog(VaultHomeState& state, std::shared_ptr<std::optional<QString>> chosen, QWidget* parent);
    ~GeneratorDialog() override;

    int length() const { return m_length; }
    bool busy() const { return m_busy; }
    // Asks the native library for a password with the current settings. Requests may overlap;
    // replies are shown in the order they arrive, and the end of any request clears busy.
    // Never fails: a failure shows the red notice for the rest of the dialog's life.
    QCoro::Task<> generate();

private:
    void buildUi();
    void refresh();
    void showPassword(QString password);
    void usePassword();

    VaultHomeState& m_state;
    std::shared_ptr<std::optional<QString>> m_chosen;
    int m_length = 24;
    bool m_upper = true;
    bool m_digits = true;
    bool m_symbols = true;
    QString m_password;
    QString m_error;
    bool m_busy = false;

    SecureSecretText* m_shown = nullptr;
    Tag* m_lengthTag = nullptr;
    QSlider* m_slider = nullptr;
    Notice* m_errorNotice = nullptr;
    QPushButton* m_regenerate = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_use = nullptr;
};

namespace Dialogs {

// Opens the generator; the password chosen with "Use password", or none when the dialog was closed
// any other way (Escape, a click outside it, a lock).
QCoro::Task<std::optional<QString>> generator(VaultHomeState& state);

}  // namespace Dialogs

}  // namespace quorvane
