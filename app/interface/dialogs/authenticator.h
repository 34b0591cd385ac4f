#pragma once
// Time-based one-time codes in the interface: the dialog that asks for a fresh six-digit code,
// the QR code view (libqrencode, level L, smallest version that fits) and the set-up view of a
// new enrolment with its QR code and manual setup key. Interface thread only.

#include <QCoro/QCoroTask>
#include <QString>
#include <QVector>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QToolButton;

namespace quorvane {

class VaultHomeState;

namespace Dialogs {

// Exactly six ASCII digits (0 to 9), nothing else: the code rule, applied to trimmed text.
bool isAuthenticatorCode(const QString& trimmed);

// The code input of the dialogs that collect a fresh code (labelled "Fresh authenticator code"
// unless `label` says otherwise): digits shown as typed, at most six characters with a counter, a digit keypad, and the
// protections of secret inputs (no copy, no learning; cleared when its managed dialog closes).
// `field` is the labelled block to place; `input` (element key "organization-authenticator-code")
// lives inside it.
struct FreshCodeField {
    QWidget* field = nullptr;
    QLineEdit* input = nullptr;
};
FreshCodeField freshCodeField(QWidget* parent, const QString& label = QStringLiteral("Fresh authenticator code"));

// Asks for a fresh code under `title` and `message`: the trimmed six-digit code, or none when
// cancelled or closed. Completes after the dialog has closed and its input was emptied.
QCoro::Task<std::optional<QString>> authenticatorCode(VaultHomeState& state, QString title, QString message);

}  // namespace Dialogs

// A QR code of a text on a 240 by 240 white square with a 20-pixel margin: square black modules
// without gaps between them. When the text cannot be encoded, the square holds a replacement
// text instead.
class QrCodeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 240;
    static constexpr int kMargin = 20;

    QrCodeView(const QString& text, const QString& replacement, QWidget* parent = nullptr);

    bool encoded() const { return m_width > 0; }
    // Modules per side; 0 when the text could not be encoded.
    int moduleCount() const { return m_width; }
    QSize sizeHint() const override { return {kSide, kSide}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_width = 0;
    QVector<bool> m_dark;  // row by row
    QLabel* m_replacement = nullptr;
};

// Shows a new authenticator enrolment: the instructions, the QR code of the otpauth URI (when
// there is one) and an expandable section with the setup key and its copy button.
class AuthenticatorSetup : public QWidget {
    Q_OBJECT
public:
    // `onCopy` runs when "Copy setup key" is pressed; the caller makes the protected copy.
    AuthenticatorSetup(const QString& totpSecret, std::optional<QString> otpauthUri, std::function<void()> onCopy,
                       QWidget* parent = nullptr);

    QrCodeView* qrCode() const { return m_qr; }  // null without a URI
    bool manualKeyExpanded() const;
    QToolButton* manualKeyToggle() const { return m_toggle; }

private:
    QrCodeView* m_qr = nullptr;
    QToolButton* m_toggle = nullptr;
    QWidget* m_manual = nullptr;
};

}  // namespace quorvane
