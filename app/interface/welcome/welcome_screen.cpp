#include "app/interface/welcome/welcome_screen.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "base/errors.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/backup_dialogs.h"
#include "app/interface/dialogs/recovery_kit.h"
#include "app/interface/home_state.h"
#include "app/interface/icons.h"
#include "app/interface/personal_hosting.h"
#include "app/interface/secure_secret_widgets.h"

namespace quorvane {

namespace {

constexpr int kFormMaxWidth = 440;
constexpr int kWideMargin = 48;
constexpr int kCompactMargin = 20;

// The left half: a divider rule along its right edge.
class StoryColumn : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(width() - 1, 0, 1, height()), activeVaultTheme().outline);
    }
};

// The 72 by 72 jade tile with the shield.
class ShieldTile : public QWidget {
public:
    explicit ShieldTile(QWidget* parent) : QWidget(parent) { setFixedSize(72, 72); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor tint = QColor::fromRgba(kJade);
        tint.setAlphaF(0.12);
        QColor outline = QColor::fromRgba(kJade);
        outline.setAlphaF(0.45);
        painter.setPen(QPen(outline, 1));
        painter.setBrush(tint);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
        vaultIcon(VaultIcon::Shield, QColor::fromRgba(kJade)).paint(&painter, QRect(19, 19, 34, 34));
    }
};

// A one-pixel rule in the divider colour.
class Rule : public QWidget {
public:
    explicit Rule(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), activeVaultTheme().outline);
    }
};

QLabel* mutedText(const QString& text, qreal pixelSize, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    setTextStyle(label, TextStyle::Small);
    label->setFont(vaultFont(pixelSize));
    label->setWordWrap(true);
    return label;
}

// Two lines set with a line height, as rich text so the height applies between them.
QString linesWithHeight(const QString& first, const QString& second, int percent)
{
    return QStringLiteral("<div style=\"line-height:%1%\">%2<br>%3</div>")
        .arg(percent)
        .arg(first.toHtmlEscaped(), second.toHtmlEscaped());
}

QString textOf(const QPointer<QLineEdit>& input)
{
    return input ? input->text() : QString();
}

void clearInputs(VaultHomeState& state)
{
    if (state.masterPassword)
        state.masterPassword->clear();
    if (state.confirmPassword)
        state.confirmPassword->clear();
}

// After an unlock or a creation: the pending recovery kit, then the remembered workspace.
QCoro::Task<> finishUnlock(VaultHomeState* home)
{
    QPointer<VaultHomeState> state(home);
    co_await Dialogs::showPendingRecoveryKit(*state);
    if (!state || !state->home() || !state->s().unlocked())
        co_return;
    clearInputs(*state);
    // Assigned directly: the store already remembers this workspace.
    state->workspace = state->s().lastWorkspace();
    state->groupId.reset();
    state->recordId.reset();
    state->detailOpen = false;
    state->page = QStringLiteral("workspace");
    state->rebuild();
}

// The steps take the state by plain pointer: GCC 12 destroys a coroutine's by-value parameters
// twice when an exception leaves it before its first suspension, as these checks' failures do.
// They end when the store is open and set `*opened`; the reminder that follows is a dialog of its
// own, shown after the busy guard has ended, so nothing runs or animates while the user reads it.
// `*culprit` names the input that a refusal is about.
QCoro::Task<> submitSteps(VaultHomeState* home, bool unlock, bool* opened, QPointer<QLineEdit>* culprit)
{
    QPointer<VaultHomeState> state(home);
    VaultStore& store = state->s();
    if (unlock) {
        *culprit = state->masterPassword;
        QCoro::Task<> unlocking = store.unlock(textOf(state->masterPassword));
        co_await std::move(unlocking);
    } else {
        const QString name = textOf(state->displayName).trimmed();
        *culprit = state->displayName;
        if (name.isEmpty())
            throw StateError(QStringLiteral("Enter your name"));
        const QString password = textOf(state->masterPassword);
        *culprit = state->confirmPassword;
        if (password != textOf(state->confirmPassword))
            throw StateError(QStringLiteral("Passwords do not match"));
        *culprit = state->masterPassword;
        QCoro::Task<QString> creating = store.create(name, password, state->identityHosting);
        co_await std::move(creating);
        if (state)
            clearInputs(*state);
    }
    *opened = true;
}

QCoro::Task<> helloSteps(VaultHomeState* home, bool* opened)
{
    co_await home->s().unlockWithHello();
    *opened = true;
}

// Runs `steps` under the busy guard, then, when they opened the store, its reminder and the
// remembered workspace.
QCoro::Task<> guardedUnlock(VaultHomeState& state, std::function<QCoro::Task<>(VaultHomeState*, bool*)> steps)
{
    QPointer<VaultHomeState> self(&state);
    auto opened = std::make_shared<bool>(false);
    // Built before the wait: GCC 12 may destroy a temporary of a co_await expression twice.
    QCoro::Task<> guarded = state.perform([self, opened, steps] { return steps(self.data(), opened.get()); });
    co_await std::move(guarded);
    if (self && *opened)
        co_await finishUnlock(self.data());
}

// Another unlock, creation or restore is on its way (the last two can run outside `perform`).
bool unlockUnderWay(const VaultHomeState& state)
{
    return state.busy || state.s().busy() || state.s().helloBusy();
}

}  // namespace

// --- Actions ------------------------------------------------------------------------------------------

namespace Welcome {

QWidget* auth(VaultHomeState& state)
{
    return new WelcomeScreen(state);
}

QCoro::Task<> submitIdentity(VaultHomeState& state, bool unlock)
{
    auto culprit = std::make_shared<QPointer<QLineEdit>>();
    std::function<QCoro::Task<>(VaultHomeState*, bool*)> steps = [unlock, culprit](VaultHomeState* home,
                                                                                    bool* opened) {
        return submitSteps(home, unlock, opened, culprit.get());
    };
    QPointer<VaultHomeState> self(&state);
    QCoro::Task<> unlocking = guardedUnlock(state, std::move(steps));
    co_await std::move(unlocking);
    // The refused input stays as typed, selected and focused, so that the next try replaces it
    // instead of being typed after it.
    if (self && self->error && !self->s().unlocked() && *culprit) {
        (*culprit)->setFocus(Qt::OtherFocusReason);
        (*culprit)->selectAll();
    }
}

QCoro::Task<> unlockWithHello(VaultHomeState& state)
{
    QCoro::Task<> unlocking = guardedUnlock(state, &helloSteps);
    co_await std::move(unlocking);
}

void exploreSample(VaultHomeState& state)
{
    if (unlockUnderWay(state))
        return;
    try {
        state.s().openDemo();
    } catch (const std::exception& failure) {
        state.toast(errorText(failure));
        return;
    }
    state.server(QStringLiteral("sample-team"));
    state.groupId = QStringLiteral("database");
    state.recordId = QStringLiteral("cloud-root");
    state.detailOpen = false;
    state.page = QStringLiteral("workspace");
    state.rebuild();
}

}  // namespace Welcome

// --- WelcomeScreen ----------------------------------------------------------------------------------

WelcomeScreen::WelcomeScreen(VaultHomeState& state, QWidget* parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("welcome-screen"));
    buildUi();
    // The inputs this screen takes over keep no typed secret.
    for (QLineEdit* previous : {m_state.masterPassword.data(), m_state.confirmPassword.data()})
        if (previous)
            previous->clear();
    m_state.displayName = m_displayName;
    m_state.masterPassword = m_masterPassword;
    m_state.confirmPassword = m_confirmPassword;
    connect(&m_state, &VaultHomeState::rebuilt, this, &WelcomeScreen::refresh);
    // A lock that closed a dialog hands the focus back to where the dialog was opened from, which
    // the lock replaced by this screen, and a click beside the form gives it to the home screen:
    // the home screen around this one then holds the focus, and typed keys go nowhere. The control
    // of the form that had it last takes it back, else the form's first field.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && now != this && isAncestorOf(now)) {
            m_lastFocused = now;
            return;
        }
        if (!now || now == this || !now->isAncestorOf(this) || !isVisible() || !m_state.openDialogs().isEmpty())
            return;
        if (m_lastFocused && m_lastFocused->isVisible() && m_lastFocused->isEnabled())
            m_lastFocused->setFocus(Qt::OtherFocusReason);
        else
            focusFirstField();
    });
    refresh();
}

WelcomeScreen::~WelcomeScreen()
{
    // Deleting the screen moves the focus; that change must no longer reach it.
    disconnect(qApp, nullptr, this, nullptr);
    // The inputs go with the screen; no secret outlives it in a detached input.
    if (m_masterPassword)
        m_masterPassword->clear();
    if (m_confirmPassword)
        m_confirmPassword->clear();
}

void WelcomeScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    focusFirstField();
}

void WelcomeScreen::focusFirstField()
{
    QLineEdit* first = unlockMode() ? m_masterPassword.data() : m_displayName.data();
    if (first && first->isVisibleTo(this))
        first->setFocus(Qt::OtherFocusReason);
}

bool WelcomeScreen::unlockMode() const
{
    return m_state.s().identity() != nullptr;
}

void WelcomeScreen::buildUi()
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_story = buildStory();
    row->addWidget(m_story, 1);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("welcome-form-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves between the form's controls, not onto the area around them.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* holder = new QWidget;
    m_formMargins = new QVBoxLayout(holder);
    m_formMargins->setSpacing(0);
    m_formMargins->addStretch(1);
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    centred->addWidget(buildForm(), 100);
    centred->addStretch(1);
    m_formMargins->addLayout(centred);
    m_formMargins->addStretch(1);
    scroll->setWidget(holder);
    scroll->viewport()->setAutoFillBackground(false);
    holder->setAutoFillBackground(false);
    row->addWidget(scroll, 1);
    applyLayout();
}

QWidget* WelcomeScreen::buildStory()
{
    auto* story = new StoryColumn(this);
    story->setObjectName(QStringLiteral("welcome-story"));
    auto* layout = new QVBoxLayout(story);
    layout->setContentsMargins(kWideMargin, kWideMargin, kWideMargin + 1, kWideMargin);
    layout->setSpacing(0);
    layout->addWidget(new Eyebrow(QStringLiteral("Your credentials. Your control."), story));
    layout->addStretch(1);
    layout->addWidget(new ShieldTile(story));
    layout->addWidget(gap(28, story));

    m_headline = new QLabel(story);
    m_headline->setObjectName(QStringLiteral("welcome-headline"));
    m_headline->setTextFormat(Qt::RichText);
    QFont serif(QStringLiteral("Georgia"));
    serif.setStyleHint(QFont::Serif);
    serif.setPixelSize(44);
    m_headline->setFont(serif);
    layout->addWidget(m_headline);
    layout->addWidget(gap(18, story));

    QLabel* lead = mutedText(QString(), 14, story);
    lead->setTextFormat(Qt::RichText);
    lead->setText(linesWithHeight(QStringLiteral("A private workspace for the credentials you rely on."),
                                  QStringLiteral("Organize thoughtfully. Share deliberately. Stay in control."), 180));
    layout->addWidget(lead);
    layout->addWidget(gap(20, story));

    auto* tags = new QHBoxLayout;
    tags->setSpacing(8);
    for (const QString& text : {QStringLiteral("Encrypted on your device"), QStringLiteral("One master password")}) {
        auto* tag = new Tag(text, QColor::fromRgba(kJade), story);
        tags->addWidget(tag, 0, Qt::AlignVCenter);
    }
    tags->addStretch(1);
    layout->addLayout(tags);
    layout->addStretch(1);

    auto* product = new QLabel(QStringLiteral("Velmaris / Windows preview"), story);
    setTextStyle(product, TextStyle::Small);
    layout->addWidget(product);
    layout->addWidget(gap(4, story));
    // Joining and sharing work once a server is connected; nothing here is missing from the program.
    QLabel* servers = mutedText(QStringLiteral("Joining organizations and sharing use a server you connect to."), 11, story);
    servers->setObjectName(QStringLiteral("welcome-server-line"));
    layout->addWidget(servers);
    return story;
}

QWidget* WelcomeScreen::buildForm()
{
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("welcome-form"));
    form->setMaximumWidth(kFormMaxWidth);
    form->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_caption = new Eyebrow(QString(), form);
    layout->addWidget(m_caption);
    layout->addWidget(gap(10, form));
    m_title = sectionTitle(QString(), form);
    m_title->setObjectName(QStringLiteral("welcome-title"));
    layout->addWidget(m_title);
    layout->addWidget(gap(8, form));
    m_intro = new QLabel(form);
    setTextStyle(m_intro, TextStyle::Small);
    m_intro->setWordWrap(true);
    layout->addWidget(m_intro);
    layout->addWidget(gap(24, form));

    m_displayName = new QLineEdit(form);
    m_displayName->setObjectName(QStringLiteral("display-name"));
    m_displayName->setPlaceholderText(QStringLiteral("Maya Lindqvist"));
    m_nameField = new QWidget(form);
    auto* nameLayout = new QVBoxLayout(m_nameField);
    nameLayout->setContentsMargins(0, 0, 0, 16);
    nameLayout->addWidget(labelField(QStringLiteral("Your name"), m_displayName, m_nameField));
    layout->addWidget(m_nameField);

    m_masterPassword = new QLineEdit(form);
    m_masterPassword->setObjectName(QStringLiteral("master-password"));
    m_masterPassword->setPlaceholderText(QStringLiteral("Enter your master password"));
    m_masterPassword->setEchoMode(QLineEdit::Password);
    layout->addWidget(labelField(QStringLiteral("Master password"), secretInput(m_masterPassword), form));
    connect(m_masterPassword, &QLineEdit::returnPressed, this,
            [this] { Welcome::submitIdentity(m_state, unlockMode()); });

    // Enter in the confirmation does nothing: the submit is the master password's or the button's.
    m_confirmPassword = new QLineEdit(form);
    m_confirmPassword->setObjectName(QStringLiteral("confirm-password"));
    m_confirmPassword->setPlaceholderText(QStringLiteral("At least 12 characters"));
    m_confirmPassword->setEchoMode(QLineEdit::Password);
    m_confirmField = new QWidget(form);
    auto* confirmLayout = new QVBoxLayout(m_confirmField);
    confirmLayout->setContentsMargins(0, 16, 0, 0);
    confirmLayout->addWidget(labelField(QStringLiteral("Confirm master password"), secretInput(m_confirmPassword),
                                        m_confirmField));
    layout->addWidget(m_confirmField);

    // Each choice replaces the hosting the creation will use; the home screen is not rebuilt.
    m_hostingField = new QWidget(form);
    auto* hostingLayout = new QVBoxLayout(m_hostingField);
    hostingLayout->setContentsMargins(0, 16, 0, 0);
    hostingLayout->addWidget(new PersonalHostingPicker(
        m_state.identityHosting, [this](PersonalHosting hosting) { m_state.identityHosting = std::move(hosting); },
        m_hostingField));
    layout->addWidget(m_hostingField);
    layout->addWidget(gap(18, form));

    m_error = new Notice(QString(), QColor::fromRgba(kRed), form);
    m_error->setObjectName(QStringLiteral("welcome-error"));
    layout->addWidget(m_error);
    m_errorGap = gap(14, form);
    layout->addWidget(m_errorGap);

    m_submit = vaultButton(QString(), ButtonKind::Filled, form);
    m_submit->setObjectName(QStringLiteral("submit-identity"));
    m_submit->setMinimumHeight(44);
    connect(m_submit, &QPushButton::clicked, this, [this] { Welcome::submitIdentity(m_state, unlockMode()); });
    layout->addWidget(gap(4, form));
    layout->addWidget(m_submit);

    m_hello = vaultButton(QStringLiteral("Unlock with Windows Hello"), ButtonKind::Outlined, form);
    m_hello->setObjectName(QStringLiteral("unlock-with-hello"));
    m_hello->setIcon(vaultIcon(VaultIcon::Fingerprint));
    m_hello->setMinimumHeight(42);
    connect(m_hello, &QPushButton::clicked, this, [this] { Welcome::unlockWithHello(m_state); });
    layout->addWidget(m_hello);

    layout->addWidget(gap(6, form));
    m_restore = vaultButton(QStringLiteral("Restore from a recovery backup"), ButtonKind::Text, form);
    m_restore->setObjectName(QStringLiteral("restore-backup"));
    connect(m_restore, &QPushButton::clicked, this, [this] { Dialogs::restoreIdentity(m_state); });
    layout->addWidget(m_restore, 0, Qt::AlignHCenter);

    layout->addWidget(gap(18, form));
    layout->addWidget(new Rule(form));
    layout->addWidget(gap(18, form));
    auto* explorePrompt = new QLabel(QStringLiteral("Want to explore the design first?"), form);
    explorePrompt->setFont(vaultFont(12));
    layout->addWidget(explorePrompt);
    layout->addWidget(gap(10, form));
    m_explore = vaultButton(QStringLiteral("Explore sample vault"), ButtonKind::Outlined, form);
    m_explore->setObjectName(QStringLiteral("explore-sample"));
    m_explore->setIcon(vaultIcon(VaultIcon::Compass));
    connect(m_explore, &QPushButton::clicked, this, [this] { Welcome::exploreSample(m_state); });
    layout->addWidget(m_explore);
    layout->addWidget(gap(8, form));
    layout->addWidget(mutedText(QStringLiteral("Sample data is fictional and stays in memory."), 11.5, form));
    return form;
}

void WelcomeScreen::refresh()
{
    const bool unlock = unlockMode();
    m_headline->setText(unlock ? linesWithHeight(QStringLiteral("A quiet place"), QStringLiteral("for your secrets."), 120)
                               : linesWithHeight(QStringLiteral("One identity."), QStringLiteral("Every organization."), 120));
    m_caption->setText(unlock ? QStringLiteral("WELCOME BACK") : QStringLiteral("START WITH YOUR IDENTITY"));
    m_title->setText(unlock ? QStringLiteral("Unlock Velmaris") : QStringLiteral("Create your identity"));
    m_intro->setText(unlock ? QStringLiteral("Enter your master password to open your local vault.")
                            : QStringLiteral("One master password and one recovery kit. No organization server is "
                                             "needed to get started."));
    m_nameField->setVisible(!unlock);
    m_confirmField->setVisible(!unlock);
    m_hostingField->setVisible(!unlock);
    m_error->setVisible(m_state.error.has_value());
    m_errorGap->setVisible(m_state.error.has_value());
    if (m_state.error)
        m_error->setMessage(*m_state.error);
    m_submit->setText(unlock ? QStringLiteral("Unlock identity") : QStringLiteral("Create identity"));
    // A button pressed with the keyboard is disabled while its action runs, and Qt would pass its
    // focus on to the next enabled control, the window's appearance switch. The screen holds it
    // instead: the home that replaces the screen then takes it, and a refusal selects its input.
    if (m_state.busy) {
        for (QPushButton* button : {m_submit, m_hello, m_restore, m_explore})
            if (button->hasFocus())
                setFocus(Qt::OtherFocusReason);
    }
    m_submit->setEnabled(!m_state.busy);
    m_hello->setVisible(unlock && m_state.s().localHelloEnabled());
    m_hello->setEnabled(!m_state.busy);
    m_restore->setEnabled(!m_state.busy);
    m_explore->setEnabled(!unlockUnderWay(m_state));
    applyLayout();
}

void WelcomeScreen::applyLayout()
{
    const bool compact = m_state.compactNavigation();
    m_story->setVisible(!compact);
    const int margin = compact ? kCompactMargin : kWideMargin;
    m_formMargins->setContentsMargins(margin, margin, margin, margin);
}

void WelcomeScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    applyLayout();
}

}  // namespace quorvane
