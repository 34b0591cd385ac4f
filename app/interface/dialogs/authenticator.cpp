/*
 * Collects one-time codes through a dialog and draws the QR code and manual key of a new
 * enrolment. authenticatorCode creates an empty shared answer, has the home state show the code
 * dialog and waits; the dialog writes the answer just before it accepts, so the coroutine needs no
 * widget afterwards. freshCodeField builds the input and isAuthenticatorCode checks what was
 * typed. For enrolment, AuthenticatorSetup embeds a QrCodeView, which encodes its text once in its
 * constructor and then paints from its own copy of the modules.
 */
#include "app/interface/dialogs/authenticator.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <qrencode.h>

#include <memory>

#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/home_state.h"
#include "app/interface/icons.h"
#include "app/interface/secure_secret_widgets.h"

namespace quorvane {

namespace {

// Shared by the input's maximum length, its counter and the validity check. The error sentence in
// confirmCode spells the number out and has to change with it.
constexpr int kCodeLength = 6;
constexpr int kCodeContentWidth = 410;

class AuthenticatorCodeDialog : public QDialog {
public:
    AuthenticatorCodeDialog(const QString& title, const QString& message, std::shared_ptr<std::optional<QString>> answer,
                            QWidget* parent)
        : QDialog(parent), m_answer(std::move(answer))
    {
        setObjectName(QStringLiteral("authenticator-code-dialog"));
        setWindowTitle(title);
        buildUi(title, message);
    }

private:
    void buildUi(const QString& title, const QString& message)
    {
        DialogFrame frame(this, title, kCodeContentWidth);
        QWidget* content = frame.contentWidget();
        QVBoxLayout* layout = frame.content();
        auto* text = new QLabel(message, content);
        text->setWordWrap(true);
        layout->addWidget(text);
        layout->addWidget(gap(16, content));
        const Dialogs::FreshCodeField code = Dialogs::freshCodeField(content);
        m_input = code.input;
        layout->addWidget(code.field);
        m_error = new Notice(QString(), QColor::fromRgba(kRed), content);
        m_error->setObjectName(QStringLiteral("authenticator-code-error"));
        m_error->hide();
        layout->addWidget(m_error);

        QPushButton* cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        cancel->setObjectName(QStringLiteral("cancel"));
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        frame.actions()->addWidget(cancel);
        QPushButton* confirm = vaultButton(QStringLiteral("Confirm"), ButtonKind::Filled, this);
        confirm->setObjectName(QStringLiteral("confirm"));
        connect(confirm, &QPushButton::clicked, this, [this] { confirmCode(); });
        frame.actions()->addWidget(confirm);
    }

    // An invalid code leaves the dialog open with the error shown and the answer still empty, so
    // only a checked code reaches the waiting coroutine.
    void confirmCode()
    {
        // Trimming can shorten a full field: "12345 " fills all six places but leaves five digits
        // and is refused.
        const QString code = m_input->text().trimmed();
        if (!Dialogs::isAuthenticatorCode(code)) {
            m_error->setMessage(QStringLiteral("Enter a fresh six-digit authenticator code"));
            m_error->show();
            return;
        }
        *m_answer = code;
        // Accepting ends the wait in authenticatorCode, so the answer has to be stored before this
        // call.
        accept();
    }

    // Owned jointly with the coroutine, so the answer outlives the dialog. It stays empty unless
    // confirmCode accepts a code.
    std::shared_ptr<std::optional<QString>> m_answer;
    QLineEdit* m_input = nullptr;
    Notice* m_error = nullptr;
};

}  // namespace

namespace Dialogs {

FreshCodeField freshCodeField(QWidget* parent, const QString& label)
{
    auto* block = new QWidget(parent);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* input = new QLineEdit;
    input->setObjectName(QStringLiteral("organization-authenticator-code"));
    input->setMaxLength(kCodeLength);
    auto* counter = new QLabel(block);
    counter->setObjectName(QStringLiteral("authenticator-code-counter"));
    setTextStyle(counter, TextStyle::Small);
    // Counts the untrimmed text, so a typed space moves the counter too. With the label as context
    // object, the connection ends when the label is destroyed.
    QObject::connect(input, &QLineEdit::textChanged, counter, [counter](const QString& typed) {
        counter->setText(QStringLiteral("%1/%2").arg(typed.size()).arg(kCodeLength));
    });
    // textChanged does not fire for the initially empty input, so the first count is set by hand.
    counter->setText(QStringLiteral("0/%1").arg(kCodeLength));
    SecretClipboardBoundary* boundary = secretInput(input);
    // A code is read off another device and typed back: shown as typed, with a digit keypad.
    input->setEchoMode(QLineEdit::Normal);
    // Added to the hints already set rather than replacing them. Hints only steer an on-screen
    // keyboard and filter nothing, so letters can still arrive and isAuthenticatorCode has to
    // refuse them.
    input->setInputMethodHints(input->inputMethodHints() | Qt::ImhDigitsOnly);
    layout->addWidget(labelField(label, boundary, block));
    layout->addWidget(counter, 0, Qt::AlignRight);
    return FreshCodeField{block, input};
}

bool isAuthenticatorCode(const QString& trimmed)
{
    if (trimmed.size() != kCodeLength)
        return false;
    // Compared against the ASCII range because QChar::isDigit would also accept the decimal digits
    // of other scripts.
    for (QChar unit : trimmed)
        if (unit < QLatin1Char('0') || unit > QLatin1Char('9'))
            return false;
    return true;
}

QCoro::Task<std::optional<QString>> authenticatorCode(VaultHomeState& state, QString title, QString message)
{
    // Held by this coroutine and, through the builder's copy, by the dialog, so either may go
    // first.
    auto answer = std::make_shared<std::optional<QString>>();
    // Built before the wait: GCC 12 may destroy a temporary of a co_await expression twice.
    QCoro::Task<std::optional<int>> shown = state.managedDialog([=](QWidget* parent) {
        return new AuthenticatorCodeDialog(title, message, answer, parent);
    });
    const std::optional<int> closed = co_await std::move(shown);
    if (!closed)
        co_return std::nullopt;
    // Still empty if the dialog closed with a result but without a confirmed code, so a cancel
    // gives none here as well.
    co_return *answer;
}

}  // namespace Dialogs

// --- QrCodeView ---------------------------------------------------------------------------------------

QrCodeView::QrCodeView(const QString& text, const QString& replacement, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("authenticator-qr-code"));
    setFixedSize(kSide, kSide);
    setAccessibleName(QStringLiteral("Authenticator setup QR code"));
    // Kept in a local so that the pointer handed to the encoder stays valid during the call.
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets the library pick the smallest version that holds the text at level L.
    QRcode* code = QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    // The encoder returns null on failure; m_width then stays 0, which is what encoded() reports,
    // and the replacement label below is built.
    if (code) {
        m_width = code->width;
        m_dark.resize(qsizetype(m_width) * m_width);
        // The lowest bit of each module byte is its colour, 1 for dark; the other bits describe
        // the module's role and are dropped.
        for (int index = 0; index < m_width * m_width; ++index)
            m_dark[index] = code->data[index] & 1;
        QRcode_free(code);
        return;
    }
    m_replacement = new QLabel(replacement, this);
    m_replacement->setObjectName(QStringLiteral("qr-code-replacement"));
    m_replacement->setWordWrap(true);
    m_replacement->setAlignment(Qt::AlignCenter);
    m_replacement->setStyleSheet(QStringLiteral("color: #1f2328; background: transparent;"));
    // Placed by hand, without a layout, which works because the widget's size is fixed: 240 less
    // two margins of 20 leaves 200 pixels a side.
    m_replacement->setGeometry(kMargin, kMargin, kSide - 2 * kMargin, kSide - 2 * kMargin);
}

void QrCodeView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    // Without a code the label draws itself over the white square. Returning here also keeps edge
    // from dividing by a zero width.
    if (!encoded())
        return;
    // Module edges are rounded once per grid line, so neighbouring modules meet without gaps.
    const int inner = kSide - 2 * kMargin;
    // With 29 modules on 200 pixels, edges 0 and 1 fall at 20 and 27, edges 4 and 5 at 48 and 54,
    // so modules are seven or six pixels wide, and edge 29 lands exactly on 220.
    auto edge = [&](int module) { return kMargin + (module * inner + m_width / 2) / m_width; };
    for (int row = 0; row < m_width; ++row)
        for (int column = 0; column < m_width; ++column)
            if (m_dark[qsizetype(row) * m_width + column])
                painter.fillRect(QRect(QPoint(edge(column), edge(row)), QPoint(edge(column + 1) - 1, edge(row + 1) - 1)),
                                 Qt::black);
}

// --- AuthenticatorSetup -------------------------------------------------------------------------------

AuthenticatorSetup::AuthenticatorSetup(const QString& totpSecret, std::optional<QString> otpauthUri,
                                       std::function<void()> onCopy, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("authenticator-setup"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* instructions = new QLabel(QStringLiteral("Scan this QR code with Google Authenticator or a compatible app, then "
                                                   "enter its 6-digit code below."),
                                    this);
    instructions->setWordWrap(true);
    layout->addWidget(instructions);
    layout->addWidget(gap(16, this));
    if (otpauthUri) {
        m_qr = new QrCodeView(*otpauthUri,
                              QStringLiteral("Unable to display QR code. Enter the setup key manually below."), this);
        layout->addWidget(m_qr, 0, Qt::AlignHCenter);
        layout->addWidget(gap(12, this));
    }

    m_toggle = new QToolButton(this);
    m_toggle->setObjectName(QStringLiteral("manual-setup-key"));
    m_toggle->setText(QStringLiteral("Enter setup key manually"));
    m_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toggle->setAutoRaise(true);
    m_toggle->setCheckable(true);
    layout->addWidget(m_toggle, 0, Qt::AlignLeft);

    m_manual = new QWidget(this);
    auto* manual = new QVBoxLayout(m_manual);
    manual->setContentsMargins(0, 4, 0, 8);
    manual->setSpacing(6);
    auto* key = new SecureSecretText(totpSecret, m_manual);
    key->setObjectName(QStringLiteral("setup-key"));
    key->setFont(vaultMonoFont(13));
    manual->addWidget(key, 0, Qt::AlignLeft);
    QPushButton* copy = vaultButton(QStringLiteral("Copy setup key"), ButtonKind::Text, m_manual);
    copy->setObjectName(QStringLiteral("copy-setup-key"));
    copy->setIcon(vaultIcon(VaultIcon::Copy));
    copy->setIconSize(QSize(16, 16));
    connect(copy, &QPushButton::clicked, this, [onCopy = std::move(onCopy)] {
        // Calling an empty std::function would throw, so a missing callback makes the button do
        // nothing.
        if (onCopy)
            onCopy();
    });
    manual->addWidget(copy, 0, Qt::AlignLeft);
    layout->addWidget(m_manual);

    auto show = [this](bool expanded) {
        m_manual->setVisible(expanded);
        m_toggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    };
    connect(m_toggle, &QToolButton::toggled, this, show);
    // Without a QR code the key is the only way in, so it is shown at once.
    m_toggle->setChecked(!otpauthUri);
    // Called directly because setChecked(false) on a new, unchecked button emits no toggled
    // signal, which would leave the section open and the arrow unset.
    show(!otpauthUri);
}

bool AuthenticatorSetup::manualKeyExpanded() const
{
    // Reads the toggle rather than the section's isVisible, which is false while a parent is
    // hidden.
    return m_toggle->isChecked();
}

}  // namespace quorvane
