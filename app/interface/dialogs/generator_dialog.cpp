/*
 * Offers passwords from the vault's security service and returns the one the user accepts. Each
 * change of length or character set sends a new request, and the reply replaces the password held
 * by the dialog. The widgets are never the source of truth: handlers change members, and `refresh`
 * projects those onto the screen. An accepted password travels through a shared slot, which the
 * dialog fills before closing and the awaiting coroutine reads afterwards.
 */
#include "app/interface/dialogs/generator_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include "base/secure_wipe.h"
#include "app/core/security.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/secure_secret_widgets.h"

namespace quorvane {

namespace {

constexpr int kContentWidth = 490;
constexpr int kMinLength = 12;
// The slider is the only control that changes the length, so its range of 12 to 64 bounds what the
// user can request.
constexpr int kMaxLength = 64;

// The protected copy from a button: a refusal of the host shows nothing, as everywhere else.
QCoro::Task<> copyQuietly(QPointer<VaultHomeState> state, QString value)
{
    // The button handler drops the returned task, and the copy goes on without it. State and value
    // are therefore parameters by value, so the copy does not depend on the dialog staying open.
    if (!state) {
        wipe(value);
        co_return;
    }
    try {
        QCoro::Task<> copying = state->copy(value, QStringLiteral("Password"));
        co_await std::move(copying);
    } catch (...) {
    }
    wipe(value);
}

}  // namespace

// `chosen` is shared with the coroutine that opened the dialog, so a result outlives the dialog
// itself.
GeneratorDialog::GeneratorDialog(VaultHomeState& state, std::shared_ptr<std::optional<QString>> chosen,
                                 QWidget* parent)
    : QDialog(parent), m_state(state), m_chosen(std::move(chosen))
{
    setObjectName(QStringLiteral("generator-dialog"));
    buildUi();
    // Puts the widgets in their waiting state before the first request: the placeholder text, no
    // error, and "Copy" and "Use password" disabled.
    refresh();
    // The first password is asked for once the contents exist, never while they are being built.
    QTimer::singleShot(0, this, [this] { generate(); });
}

GeneratorDialog::~GeneratorDialog()
{
    wipe(m_password);
}

void GeneratorDialog::buildUi()
{
    DialogFrame frame(this, QStringLiteral("Password generator"), kContentWidth);
    QWidget* content = frame.contentWidget();
    QVBoxLayout* layout = frame.content();

    layout->addWidget(new Eyebrow(QStringLiteral("Generated on this device"), content));
    layout->addWidget(gap(10, content));
    m_shown = new SecureSecretText(QString(), nullptr);
    m_shown->setObjectName(QStringLiteral("generated-password"));
    QFont mono = vaultMonoFont(20);
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    m_shown->setFont(mono);
    // A password has no spaces to break at, so it must be allowed to wrap at any character.
    m_shown->setWrapAnywhere(true);
    m_shown->setMinimumHeight(QFontMetrics(mono).lineSpacing() * 2);
    layout->addWidget(new Panel(m_shown, 16, content));
    layout->addWidget(gap(16, content));

    auto* lengthRow = new QHBoxLayout;
    auto* lengthLabel = new QLabel(QStringLiteral("Length"), content);
    lengthRow->addWidget(lengthLabel);
    lengthRow->addStretch(1);
    m_lengthTag = new Tag(QString(), QColor::fromRgba(kJade), content);
    m_lengthTag->setObjectName(QStringLiteral("generator-length"));
    lengthRow->addWidget(m_lengthTag);
    layout->addLayout(lengthRow);
    layout->addWidget(gap(6, content));

    m_slider = new QSlider(Qt::Horizontal, content);
    m_slider->setObjectName(QStringLiteral("generator-slider"));
    m_slider->setAccessibleName(QStringLiteral("Length"));
    m_slider->setRange(kMinLength, kMaxLength);
    m_slider->setSingleStep(1);
    m_slider->setPageStep(4);
    // Set before the signal is connected, so showing the initial length does not trigger a
    // request. The range comes first because a slider clamps its value to the range it has at that
    // moment.
    m_slider->setValue(m_length);
    // The length tag follows each movement at once, but the request waits while the handle is
    // held. Dragging from 20 to 30 updates the tag on the way and asks once, at 30.
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) {
        m_length = value;
        refresh();
        // A drag asks once, on release; a step from the keyboard asks at once.
        if (!m_slider->isSliderDown())
            generate();
    });
    connect(m_slider, &QSlider::sliderReleased, this, [this] { generate(); });
    layout->addWidget(m_slider);
    layout->addWidget(gap(8, content));

    // `flag` points to a member of this dialog, and the dialog is also the connection's receiver,
    // so the handler cannot run after the member is gone. The box is set before connecting, so its
    // initial state sends no request.
    auto option = [this, content, layout](const QString& text, const QString& key, bool* flag) {
        auto* box = new QCheckBox(text, content);
        box->setObjectName(key);
        box->setChecked(*flag);
        connect(box, &QCheckBox::toggled, this, [this, flag](bool on) {
            *flag = on;
            generate();
        });
        layout->addWidget(box);
    };
    // Lowercase letters have no switch; the request names only these three sets.
    option(QStringLiteral("Uppercase letters"), QStringLiteral("generator-upper"), &m_upper);
    option(QStringLiteral("Numbers"), QStringLiteral("generator-digits"), &m_digits);
    option(QStringLiteral("Symbols"), QStringLiteral("generator-symbols"), &m_symbols);
    layout->addWidget(gap(12, content));

    layout->addWidget(new Notice(
        QStringLiteral("Uses the operating system random source. Ambiguous characters are excluded."),
        QColor::fromRgba(kJade), content));
    // Created with its final text; `refresh` decides only whether it is visible.
    m_errorNotice = new Notice(QString::fromLatin1(kGeneratorUnavailable), QColor::fromRgba(kRed), content);
    m_errorNotice->setObjectName(QStringLiteral("generator-error"));
    layout->addWidget(gap(10, content));
    layout->addWidget(m_errorNotice);
    layout->addStretch(1);

    m_regenerate = vaultButton(QStringLiteral("Regenerate"), ButtonKind::Text, this);
    m_regenerate->setObjectName(QStringLiteral("generator-regenerate"));
    connect(m_regenerate, &QPushButton::clicked, this, [this] { generate(); });
    frame.actions()->addWidget(m_regenerate);
    m_copy = vaultButton(QStringLiteral("Copy"), ButtonKind::Outlined, this);
    m_copy->setObjectName(QStringLiteral("generator-copy"));
    connect(m_copy, &QPushButton::clicked, this, [this] { copyQuietly(&m_state, m_password); });
    frame.actions()->addWidget(m_copy);
    m_use = vaultButton(QStringLiteral("Use password"), ButtonKind::Filled, this);
    m_use->setObjectName(QStringLiteral("generator-use"));
    connect(m_use, &QPushButton::clicked, this, &GeneratorDialog::usePassword);
    frame.actions()->addWidget(m_use);
}

// Recomputes the widgets from the members. Call it after changing the password, length, error or
// busy flag, or the screen goes stale.
void GeneratorDialog::refresh()
{
    m_shown->setText(m_password.isEmpty() ? QStringLiteral("Generating…") : m_password);
    m_lengthTag->setText(QString::number(m_length) + QStringLiteral(" characters"));
    m_errorNotice->setVisible(!m_error.isEmpty());
    // Pressed with the keyboard, "Regenerate" would pass its focus on to "Copy" while it runs,
    // and the next press would copy the password instead.
    setEnabledHoldingFocus(m_regenerate, !m_busy, this);
    // These depend on having a password, not on `m_busy`: while a new one is being made, the
    // previous one stays visible and can still be copied or used.
    m_copy->setEnabled(!m_password.isEmpty());
    m_use->setEnabled(!m_password.isEmpty());
}

void GeneratorDialog::showPassword(QString password)
{
    // The old password must be wiped before the assignment, which would otherwise release its
    // buffer with the text still in it.
    wipe(m_password);
    m_password = std::move(password);
    refresh();
}

void GeneratorDialog::usePassword()
{
    // The empty text shown as "Generating…" must never be accepted as a password; the slot then
    // stays empty.
    if (m_password.isEmpty())
        return;
    *m_chosen = m_password;
    accept();
}

// Requests one password with the current settings and shows the reply. Failures end here as an
// error notice, so callers can drop the returned task.
QCoro::Task<> GeneratorDialog::generate()
{
    QPointer<GeneratorDialog> self(this);
    m_busy = true;
    refresh();
    JsonObject request;
    request.insert(QStringLiteral("op"), QStringLiteral("generate"));
    request.insert(QStringLiteral("length"), m_length);
    request.insert(QStringLiteral("upper"), m_upper);
    request.insert(QStringLiteral("digits"), m_digits);
    request.insert(QStringLiteral("symbols"), m_symbols);
    std::optional<QString> password;
    try {
        QCoro::Task<JsonObject> call = m_state.s().security().call(std::move(request));
        const JsonObject reply = co_await std::move(call);
        const JsonValue value = reply.value(QStringLiteral("password"));
        // A reply without a text under "password" is handled like a thrown error.
        if (value.isText())
            password = value.toText();
    } catch (...) {
        // Whatever went wrong (no library, a refusal), the user can only reinstall or retry.
    }
    // The dialog can be closed during the wait. No member may be touched then, and a password that
    // still arrived is wiped since nobody will show it.
    if (!self) {
        if (password)
            wipe(*password);
        co_return;
    }
    if (password)
        showPassword(std::move(*password));
    else
        m_error = QString::fromLatin1(kGeneratorUnavailable);
    m_busy = false;
    refresh();
}

namespace Dialogs {

QCoro::Task<std::optional<QString>> generator(VaultHomeState& state)
{
    // Starts empty and is filled only by "Use password".
    auto chosen = std::make_shared<std::optional<QString>>();
    QPointer<VaultHomeState> guard(&state);
    // Requested in a statement of its own, then awaited (see Dialogs::ask).
    std::function<QDialog*(QWidget*)> build = [guard, chosen](QWidget* parent) -> QDialog* {
        return new GeneratorDialog(*guard, chosen, parent);
    };
    QCoro::Task<std::optional<int>> closing = state.managedDialog(std::move(build));
    const std::optional<int> result = co_await std::move(closing);
    // Both tests matter: the dialog may have been dismissed, or closed without filling the slot.
    // Either way the caller gets no password rather than an empty one.
    if (!result || !*chosen)
        co_return std::nullopt;
    co_return *chosen;
}

}  // namespace Dialogs

}  // namespace quorvane
