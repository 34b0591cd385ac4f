/*
 * Supplies what the user sees of personal vault hosting: a table of the modes with their texts, a
 * picker for choosing one, and the card that the settings and sync pages show. The picker holds
 * the chosen mode and reports user changes as a fresh PersonalHosting through its callback; it
 * saves nothing itself. The card reads the store and its PersonalSync while it is built and fits
 * its buttons to the mode, the connection and a running pass. Its actions run through page hooks,
 * except Sync now, which starts a pass on the store.
 */
#include "app/interface/personal_hosting.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/pages/page_hooks.h"
#include "app/interface/pages/page_icons.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/sharing_upgrade.h"
#include "app/organization/rules/authorization_upgrade.h"
#include "app/sync/personal_sync.h"

namespace quorvane {

namespace {

// Mode names that are compared with the stored hosting mode and also serve as item data in the
// picker. kLocal has a second use in the card, where it picks out the records that count as
// personal.
const QString kSelfHosted = QStringLiteral("self_hosted");
const QString kLocal = QStringLiteral("local");

// A hint that can never reach a real server.
const QString kAddressHint = QStringLiteral("https://vault.example.com");

QCoro::Task<> startSync(VaultStore* store)
{
    co_await store->personalSync().sync();
}

// "2025-03-04 09:15:02.417", with three more digits when the microseconds are not zero.
QString lastSyncText(const Timestamp& time)
{
    Timestamp local = time;
    if (time.isUtc()) {
        // The wall time is put together in microseconds because QDateTime keeps only milliseconds:
        // days since 1970, then the milliseconds of the day, then the last three digits of the
        // original time. Local 1970-01-02 00:00:01.500 with 250 microseconds over gives
        // 86,400,000,000 + 1,500,000 + 250 = 86,401,500,250.
        const QDateTime shown = time.toDateTime().toLocalTime();
        const qint64 wall = (shown.date().toJulianDay() - QDate(1970, 1, 1).toJulianDay()) * 86'400'000'000LL +
                            qint64(shown.time().msecsSinceStartOfDay()) * 1000 + time.wallMicros() % 1000;
        local = Timestamp::fromLocalWallMicros(wall);
    }
    return local.toIsoString().replace(QLatin1Char('T'), QLatin1Char(' '));
}

}  // namespace

// Built on the first call and kept for the life of the program, so references into it stay valid.
// The order matters: it is the order of the picker's entries, and the last one, local only, is
// what hostingModeTexts returns for an unknown mode.
const QList<HostingModeTexts>& hostingModes()
{
    static const QList<HostingModeTexts> modes{
        {QStringLiteral("hosted"), QStringLiteral("Velmaris Personal"), QStringLiteral("Velmaris Personal"),
         QStringLiteral("Selected by default for future desktop/mobile sync. The hosted service is not available yet; "
                        "records stay on this device.")},
        {kSelfHosted, QStringLiteral("My own server"), QStringLiteral("Self-hosted personal vault"),
         QStringLiteral("Connect to a compatible HTTPS personal server, enroll MFA, and synchronize encrypted records "
                        "between your devices.")},
        {kLocal, QStringLiteral("Local only"), QStringLiteral("Local-only personal vault"),
         QStringLiteral("Records stay on this device. Export encrypted backups; there is no automatic device "
                        "synchronization.")},
    };
    return modes;
}

const HostingModeTexts& hostingModeTexts(const QString& mode)
{
    for (const HostingModeTexts& texts : hostingModes())
        if (texts.mode == mode)
            return texts;
    return hostingModes().last();
}

// --- PersonalHostingPicker ----------------------------------------------------------------------------

PersonalHostingPicker::PersonalHostingPicker(const PersonalHosting& hosting,
                                             std::function<void(PersonalHosting)> onChanged, QWidget* parent)
    : QWidget(parent), m_onChanged(std::move(onChanged)), m_mode(hosting.mode)
{
    // m_mode is already set by the initializer list; buildUi needs it to select the entry and to
    // show or hide the address.
    setObjectName(QStringLiteral("personal-hosting-picker"));
    buildUi(hosting.url);
}

void PersonalHostingPicker::buildUi(const QString& url)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_modeBox = new QComboBox;
    m_modeBox->setObjectName(QStringLiteral("personal-hosting-mode"));
    for (const HostingModeTexts& texts : hostingModes())
        m_modeBox->addItem(texts.entry, texts.mode);
    // findData returns -1 for a mode that is not in the table; max turns that into 0, so the box
    // opens on the first entry instead of a blank one.
    m_modeBox->setCurrentIndex(std::max(0, m_modeBox->findData(m_mode)));
    layout->addWidget(labelField(QStringLiteral("Personal vault storage"), m_modeBox, this));
    // Runs for choices by the user, so building the picker does not call the callback. m_mode has
    // to be set first, since showMode and changed both read it, and the display is brought up to
    // date before the callback runs.
    connect(m_modeBox, &QComboBox::activated, this, [this](int index) {
        m_mode = m_modeBox->itemData(index).toString();
        showMode();
        changed();
    });

    m_address = new QLineEdit(url);
    m_address->setObjectName(QStringLiteral("personal-hosting-url"));
    m_address->setPlaceholderText(kAddressHint);
    m_address->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    // textEdited, unlike textChanged, ignores text set by code, so only editing by the user
    // reports a change.
    connect(m_address, &QLineEdit::textEdited, this, [this] { changed(); });
    m_addressBlock = new QWidget(this);
    auto* addressLayout = new QVBoxLayout(m_addressBlock);
    addressLayout->setContentsMargins(0, 12, 0, 0);
    addressLayout->addWidget(labelField(QStringLiteral("Personal server URL"), m_address, m_addressBlock));
    layout->addWidget(m_addressBlock);

    layout->addWidget(gap(10, this));
    m_explanation = new QLabel(this);
    m_explanation->setObjectName(QStringLiteral("personal-hosting-explanation"));
    m_explanation->setWordWrap(true);
    setTextStyle(m_explanation, TextStyle::Small);
    layout->addWidget(m_explanation);
    showMode();
}

// Hides the address block but keeps its text, so going from self_hosted to local and back brings
// the typed address back. It uses widgets that buildUi creates, so it can run only after they
// exist.
void PersonalHostingPicker::showMode()
{
    m_addressBlock->setVisible(m_mode == kSelfHosted);
    m_explanation->setText(hostingModeTexts(m_mode).explanation);
}

// The address is filled in only for self_hosted; in the other modes it is empty even when the
// hidden field still holds text. Surrounding spaces are cut, and nothing else about the address is
// checked here.
PersonalHosting PersonalHostingPicker::value() const
{
    return PersonalHosting(m_mode, m_mode == kSelfHosted ? m_address->text().trimmed() : QString());
}

void PersonalHostingPicker::changed()
{
    if (m_onChanged)
        m_onChanged(value());
}

// --- Hosting card -------------------------------------------------------------------------------------------

namespace {

// Whether this device knows of older personal sharing that waits for the upgrade: the own
// personal workspace's last authorization lists older shares no checkpoint settled, or an item
// was refused for want of the upgrade (the refusal names this button). A new account has none.
bool olderSharingNeedsUpgrade(VaultStore& store, const PersonalSync& sync)
{
    // Taken from the refusal's own type, so the searches below follow a change of its wording.
    const QString needed = OrganizationSharingUpgradeRequired(true).text();
    if (sync.status().contains(needed))
        return true;
    const OrganizationAccess* own =
        store.organizationConnections().organization(sync.origin().value_or(QString()) + QLatin1Char('/') + sync.scope());
    if (!own || !own->personal())
        return false;
    return own->notices.contains(needed) || OrganizationAuthority::authorizationUpgradeNeeded(*own);
}

}  // namespace

namespace PersonalHostingPages {

QWidget* personalHostingCard(VaultHomeState& state)
{
    VaultStore& store = state.s();
    PageHooks& hooks = pageHooks();
    const PersonalHosting& hosting = store.personalHosting;
    PersonalSync& sync = store.personalSync();
    const bool sample = store.sampleMode();
    const bool syncing = sync.syncing();
    const bool local = hosting.mode == kLocal;

    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(0);
    auto* cloud = new QLabel(content);
    cloud->setPixmap(pageIcon(PageIcon::Cloud, QColor::fromRgba(kJade)).pixmap(22, 22));
    titleRow->addWidget(cloud);
    titleRow->addSpacing(12);
    auto* title = new QLabel(hostingModeTexts(hosting.mode).cardTitle, content);
    title->setObjectName(QStringLiteral("hosting-card-title"));
    setTextStyle(title, TextStyle::TitleMedium);
    titleRow->addWidget(title, 1);
    QPushButton* configure = vaultButton(QStringLiteral("Configure personal vault"), ButtonKind::Text, content);
    configure->setObjectName(QStringLiteral("configure-personal-vault"));
    configure->setEnabled(bool(hooks.configurePersonalHosting));
    QObject::connect(configure, &QPushButton::clicked, content, [&state] {
        Pages::launch(state, [&state] { return pageHooks().configurePersonalHosting(state); });
    });
    // One button with one handler, placed beside the title or, in the compact layout, below the
    // title row.
    const bool compact = state.compactNavigation();
    if (!compact)
        titleRow->addWidget(configure);
    layout->addLayout(titleRow);
    if (compact)
        layout->addWidget(configure, 0, Qt::AlignLeft);

    layout->addWidget(gap(8, content));
    // In sample mode the status comes from the hosting setting and not from the sync object.
    auto* tag = new Tag(sample ? hosting.status() : sync.status(), QColor::fromRgba(kAmber), content);
    tag->setObjectName(QStringLiteral("hosting-status"));
    layout->addWidget(tag, 0, Qt::AlignLeft);
    layout->addWidget(gap(12, content));
    if (hosting.mode == kSelfHosted) {
        auto* address = new QLabel(hosting.url, content);
        address->setObjectName(QStringLiteral("hosting-address"));
        address->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(address);
        layout->addWidget(gap(8, content));
    }
    auto* explanation = new QLabel(
        local ? QStringLiteral("Personal records are stored locally. Use encrypted backups to protect against device loss.")
              : QStringLiteral("Personal data is encrypted before upload. Connect with MFA to enable continuous "
                               "synchronization with your selected server."),
        content);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    layout->addWidget(gap(12, content));

    if (!local) {
        auto* buttons = new QWidget(content);
        auto* flow = new FlowLayout(10, 8, buttons);
        // Signed in, syncing is what the card is for; signing in again stays at hand, not first.
        const bool signedIn = !sample && sync.connected();
        // Filled marks the main action, and it moves: signed out, Connect is filled and comes
        // first; signed in, Sync now takes that place. A pass that is running during the build
        // disables both.
        QPushButton* connect = vaultButton(QStringLiteral("Connect / sign in"),
                                           signedIn ? ButtonKind::Outlined : ButtonKind::Filled, buttons);
        connect->setObjectName(QStringLiteral("connect-personal-server"));
        connect->setEnabled(!sample && !syncing && hooks.connectPersonalServer);
        QObject::connect(connect, &QPushButton::clicked, content, [&state] {
            Pages::launch(state, [&state] { return pageHooks().connectPersonalServer(state); });
        });
        QPushButton* syncNow = vaultButton(QStringLiteral("Sync now"),
                                           signedIn ? ButtonKind::Filled : ButtonKind::Outlined, buttons);
        syncNow->setObjectName(QStringLiteral("sync-now"));
        syncNow->setEnabled(!sample && !syncing);
        // Outside the busy guard: a pass keeps its own flag and reports into the status text.
        QObject::connect(syncNow, &QPushButton::clicked, content, [&state] {
            // The pass needs only the store, so the launched task holds that pointer and not the
            // home state.
            VaultStore* store = &state.s();
            Pages::launch(state, [store] { return startSync(store); });
        });
        flow->addWidget(signedIn ? syncNow : connect);
        flow->addWidget(signedIn ? connect : syncNow);
        // Sample mode and the connection are tested first, so the search for older shares runs
        // only when signed in. The review runs under the busy guard, unlike the launched actions
        // of this card.
        if (!sample && sync.connected() && olderSharingNeedsUpgrade(store, sync)) {
            QPushButton* upgrade = vaultButton(QStringLiteral("Upgrade older sharing"), ButtonKind::Outlined, buttons);
            upgrade->setObjectName(QStringLiteral("upgrade-older-sharing"));
            upgrade->setEnabled(!syncing && hooks.reviewPersonalSharingUpgrade);
            QObject::connect(upgrade, &QPushButton::clicked, content, [&state] {
                state.perform([&state] { return pageHooks().reviewPersonalSharingUpgrade(state); });
            });
            flow->addWidget(upgrade);
        }
        layout->addWidget(buttons);
    }

    // Adds one button for each conflicting item. The handler copies itemId, because the loop's
    // reference ends with the list. This stands outside the block for synced modes, so conflicts
    // can still be resolved after a change to local only.
    for (const QString& itemId : sync.conflicts().keys()) {
        QPushButton* resolve = vaultButton(QStringLiteral("Resolve conflicting changes"), ButtonKind::Text, content);
        resolve->setObjectName(QStringLiteral("resolve-conflict-") + itemId);
        resolve->setIcon(pageIcon(PageIcon::Warning, QColor::fromRgba(kAmber)));
        resolve->setEnabled(bool(hooks.resolvePersonalConflict));
        QObject::connect(resolve, &QPushButton::clicked, content, [&state, itemId] {
            Pages::launch(state, [&state, itemId] { return pageHooks().resolvePersonalConflict(state, itemId); });
        });
        layout->addWidget(resolve, 0, Qt::AlignLeft);
    }

    layout->addWidget(gap(8, content));
    // Counts the records whose server is local, whatever the hosting mode. Three of them after a
    // pass give a footer such as 3 personal records · Last sync: 2025-03-04 09:15:02.417.
    qsizetype personal = 0;
    for (const VaultRecord& record : store.records)
        if (record.server == kLocal)
            ++personal;
    const std::optional<Timestamp>& last = sync.lastSync();
    auto* footer = new QLabel(QString::number(personal) + QStringLiteral(" personal records · ") +
                                  (last ? QStringLiteral("Last sync: ") + lastSyncText(*last)
                                        : QStringLiteral("Not yet synchronized")),
                              content);
    footer->setObjectName(QStringLiteral("hosting-footer"));
    setTextStyle(footer, TextStyle::Small);
    layout->addWidget(footer);

    auto* card = new Panel(content, 22);
    card->setObjectName(QStringLiteral("personal-hosting-card"));
    return card;
}

}  // namespace PersonalHostingPages

}  // namespace quorvane
