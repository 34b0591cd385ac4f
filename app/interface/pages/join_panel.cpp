/*
 * Builds the invitation panel and runs its two steps, reviewing a pasted link and then handing it
 * to the save action. The widgets are made once; after that, review, an edit of the field and the
 * start and end of a save change m_reviewed, m_error or m_saving and call showState, which brings
 * the widgets in line with them. A save runs as a coroutine that may finish after the panel is
 * gone, so it works on its own copies and checks that the panel still exists before touching it.
 */
#include "app/interface/pages/join_panel.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/domain.h"
#include "app/interface/design.h"
#include "app/interface/focus_handover.h"
#include "app/interface/icons.h"
#include "app/interface/record_icons.h"

namespace quorvane {

namespace {

constexpr int kMaxWidth = 700;

const QString kInvalidLink = QString::fromUtf8("Enter a valid HTTPS invitation URL ending in /invite/…");
// An example that can never reach a real server.
const QString kLinkHint = QString::fromUtf8("https://vault.example.com/invite/…");

QString linkOrigin(const QUrl& link)
{
    QString origin = link.scheme() + QStringLiteral("://") + link.host();
    // QUrl reports -1 when the link names no port; without this test the text would end in ":-1".
    if (link.port() != -1)
        origin += QLatin1Char(':') + QString::number(link.port());
    return origin;
}

}  // namespace

JoinPanel::JoinPanel(SaveAction onSave, const QString& identityName, QWidget* parent)
    : QWidget(parent), m_onSave(std::move(onSave))
{
    setObjectName(QStringLiteral("join-panel"));
    setMaximumWidth(kMaxWidth);
    buildUi(identityName);
}

// The child widgets still exist here, because QWidget's destructor deletes them later. Clearing a
// filled field emits textChanged, so the handler set in buildUi can still run showState.
JoinPanel::~JoinPanel()
{
    // The link carries an invitation token: nothing of it outlives the panel.
    m_link->clear();
}

void JoinPanel::buildUi(const QString& identityName)
{
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new Eyebrow(QStringLiteral("01 / Invitation"), content));
    layout->addWidget(gap(8, content));
    auto* title = new QLabel(QStringLiteral("Paste your invitation link"), content);
    title->setFont(vaultFont(17, QFont::DemiBold));
    layout->addWidget(title);
    layout->addWidget(gap(4, content));
    auto* identity = new QLabel(QStringLiteral("Your identity, ") + identityName + QStringLiteral(", will be used. No new password."),
                                content);
    identity->setObjectName(QStringLiteral("join-identity"));
    identity->setWordWrap(true);
    setTextStyle(identity, TextStyle::Small);
    layout->addWidget(identity);
    layout->addWidget(gap(16, content));

    m_link = new QLineEdit(content);
    m_link->setObjectName(QStringLiteral("invitation-link"));
    m_link->setPlaceholderText(kLinkHint);
    m_link->setAccessibleName(QStringLiteral("Invitation link"));
    m_link->addAction(symbolIcon(Symbol::Link, QColor::fromRgba(kJade)), QLineEdit::LeadingPosition);
    m_link->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText |
                                Qt::ImhSensitiveData);
    // Any edit drops the earlier result, so a link that can be saved always belongs to the text
    // now in the field. With no result to drop, typing skips the refresh.
    connect(m_link, &QLineEdit::textChanged, this, [this] {
        if (!m_reviewed && !m_error)
            return;
        m_reviewed.reset();
        m_error.reset();
        showState();
    });
    connect(m_link, &QLineEdit::returnPressed, this, &JoinPanel::review);
    layout->addWidget(m_link);

    // The gap is a widget of its own so that it can be hidden with the notice; otherwise an empty
    // space would stay when there is no error.
    m_errorGap = gap(10, content);
    layout->addWidget(m_errorGap);
    m_errorNotice = new Notice(QString(), QColor::fromRgba(kRed), content);
    m_errorNotice->setObjectName(QStringLiteral("invitation-link-error"));
    layout->addWidget(m_errorNotice);
    layout->addWidget(gap(14, content));

    QPushButton* reviewButton = vaultButton(QStringLiteral("Review link"), ButtonKind::Filled, content);
    reviewButton->setObjectName(QStringLiteral("review-link"));
    connect(reviewButton, &QPushButton::clicked, this, &JoinPanel::review);
    layout->addWidget(reviewButton, 0, Qt::AlignLeft);

    // Everything about the destination sits in one container, so showState reveals or hides the
    // whole step with a single call.
    m_destination = new QWidget(content);
    auto* destination = new QVBoxLayout(m_destination);
    destination->setContentsMargins(0, 18, 0, 0);
    destination->setSpacing(0);
    destination->addWidget(divider(m_destination));
    destination->addSpacing(18);
    destination->addWidget(new Eyebrow(QStringLiteral("02 / Destination"), m_destination));
    destination->addSpacing(8);
    m_origin = new QLabel(m_destination);
    m_origin->setObjectName(QStringLiteral("invitation-origin"));
    m_origin->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTextStyle(m_origin, TextStyle::Mono);
    destination->addWidget(m_origin);
    destination->addSpacing(8);
    auto* tag = new Tag(QStringLiteral("Not verified"), QColor::fromRgba(kAmber), m_destination);
    tag->setObjectName(QStringLiteral("invitation-status"));
    destination->addWidget(tag, 0, Qt::AlignLeft);
    destination->addSpacing(12);
    // Joining happens when this server is connected: that is where the invitation is redeemed
    // and the server and the inviter are checked.
    auto* notice = new Notice(QStringLiteral("The link format is valid, but the inviter, membership, expiry, and server "
                                             "identity have not been verified. Save the server address, then choose "
                                             "\"Connect / discover organizations\" for it on the Servers page and enter "
                                             "the invitation token to join."),
                              QColor::fromRgba(kAmber), m_destination);
    notice->setObjectName(QStringLiteral("invitation-notice"));
    destination->addWidget(notice);
    destination->addSpacing(14);
    m_saveButton = vaultButton(QStringLiteral("Save server address only"), ButtonKind::Outlined, m_destination);
    m_saveButton->setObjectName(QStringLiteral("save-server-address"));
    connect(m_saveButton, &QPushButton::clicked, this, &JoinPanel::save);
    destination->addWidget(m_saveButton, 0, Qt::AlignLeft);
    layout->addWidget(m_destination);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* panel = new Panel(content, 22, this);
    outer->addWidget(panel);
    // Must come last, since it uses the widgets made above. With nothing reviewed yet, it hides
    // the error and the destination.
    showState();
}

void JoinPanel::showState()
{
    m_errorNotice->setMessage(m_error.value_or(QString()));
    m_errorNotice->setVisible(m_error.has_value());
    m_errorGap->setVisible(m_error.has_value());
    m_destination->setVisible(m_reviewed.has_value());
    if (m_reviewed)
        m_origin->setText(linkOrigin(*m_reviewed));
    // Pressed with the keyboard, the button would pass its focus on past the end of the page to
    // the window's appearance switch while its save runs.
    setEnabledHoldingFocus(m_saveButton, !m_saving, this);
}

void JoinPanel::review()
{
    try {
        m_reviewed = parseInvitation(m_link->text());
        m_error.reset();
    } catch (const std::exception&) {
        // m_reviewed needs no reset here: a throwing parse assigns nothing, and the edit that
        // changed the text has already emptied it.
        m_error = kInvalidLink;
    }
    showState();
}

void JoinPanel::save()
{
    // Stops a second save while one is running and guards the dereference of m_reviewed below.
    if (m_saving || !m_reviewed)
        return;
    // Set before the coroutine starts, because it runs at once up to its first suspension. If the
    // action finished without suspending, setting the flag afterwards would leave the button
    // disabled.
    m_saving = true;
    showState();
    runSave(QPointer<JoinPanel>(this), m_onSave, *m_reviewed);
}

// Static with parameters by value: they live in the coroutine's frame, so the action and the link
// stay valid if the panel is deleted or the field is edited during the wait.
QCoro::Task<> JoinPanel::runSave(QPointer<JoinPanel> self, SaveAction onSave, QUrl link)
{
    try {
        co_await onSave(std::move(link));
    } catch (...) {
        // A failed save shows no message, here or on the page: the panel only ends its running state.
    }
    // The QPointer is null once the panel has been destroyed during the wait, and then there is no
    // state to restore.
    if (!self)
        co_return;
    self->m_saving = false;
    self->showState();
}

}  // namespace quorvane
