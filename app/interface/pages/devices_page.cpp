/*
 * Builds a fixed picture of the store at the moment of the call: the texts, the status and the
 * enabled state of the buttons are read once, and a later change shows only when the page is built
 * again. Two panels, with a notice between them, hang in one column. The buttons reach back
 * through the home screen state, which they hold by reference, so the state has to outlive the
 * page. Copying uses a string taken at build time, while the backup export goes through a page
 * hook that is looked up at the click.
 */
#include "app/interface/pages/devices_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/icons.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/pages/page_hooks.h"
#include "app/interface/pages/page_icons.h"

namespace quorvane {

namespace {

QWidget* separator(QWidget* parent)
{
    // A plain frame one pixel high, painted by its style sheet. The colour is written into the
    // sheet as text here, so a change of theme reaches the line only when it is built anew.
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(activeVaultTheme().outline.name()));
    return line;
}

}  // namespace

namespace Pages {

QWidget* devicesPage(VaultHomeState& state)
{
    VaultStore& store = state.s();
    const bool sample = store.sampleMode();
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("devices-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(heading(state, QStringLiteral("Devices & sessions"),
                              QStringLiteral("Your identity stays yours. Each server controls its sessions.")));

    auto* device = new QWidget;
    auto* deviceLayout = new QVBoxLayout(device);
    deviceLayout->setContentsMargins(0, 0, 0, 0);
    deviceLayout->setSpacing(12);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* icon = new QLabel(device);
    icon->setPixmap(pageIcon(PageIcon::Desktop).pixmap(24, 24));
    row->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* name = new QLabel(QStringLiteral("This Windows device"), device);
    name->setFont(vaultFont(13, QFont::DemiBold));
    names->addWidget(name);
    auto* status = new QLabel(sample ? QStringLiteral("Sample device") : QStringLiteral("Local identity unlocked"), device);
    status->setObjectName(QStringLiteral("device-status"));
    setTextStyle(status, TextStyle::Small);
    names->addWidget(status);
    // Stretch 1 gives the names all the spare width, which keeps the "Current device" tag at the
    // far edge of the row.
    row->addLayout(names, 1);
    row->addWidget(new Tag(QStringLiteral("Current device"), QColor::fromRgba(kJade), device));
    deviceLayout->addLayout(row);
    deviceLayout->addWidget(separator(device));

    // Kept as a value of its own: the label below and the copy button use the same string, so what
    // is copied is what the page shows, even if the store changes in between.
    const QString publicIdentity = store.identityId();
    auto* fingerprintRow = new QHBoxLayout;
    fingerprintRow->addWidget(new Eyebrow(QStringLiteral("Global identity fingerprint"), device), 1);
    QToolButton* copy = tinyIcon(vaultIcon(VaultIcon::Copy), QStringLiteral("Copy public identity"), [&state, publicIdentity] {
        copyQuietly(state, publicIdentity, QStringLiteral("Public identity"));
    }, device);
    copy->setObjectName(QStringLiteral("copy-public-identity"));
    fingerprintRow->addWidget(copy);
    deviceLayout->addLayout(fingerprintRow);
    auto* fingerprint = new QLabel(publicIdentity, device);
    fingerprint->setObjectName(QStringLiteral("public-identity"));
    fingerprint->setWordWrap(true);
    fingerprint->setFont(vaultMonoFont(11.5));
    fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    deviceLayout->addWidget(fingerprint);
    layout->addWidget(new Panel(device, 18));
    layout->addWidget(gap(14, page));

    layout->addWidget(new Notice(QStringLiteral("Trusted-device pairing, MFA enrollment, and remote session revocation "
                                                "require the reviewed server protocol. No device approvals are simulated."),
                                 QColor::fromRgba(kAmber), page));
    layout->addWidget(gap(14, page));

    auto* another = new QWidget;
    auto* anotherLayout = new QVBoxLayout(another);
    anotherLayout->setContentsMargins(0, 0, 0, 0);
    anotherLayout->setSpacing(8);
    anotherLayout->addWidget(sectionTitle(QStringLiteral("Set up another device"), another));
    auto* how = new QLabel(QStringLiteral("For the local preview, export an encrypted backup and restore it using your "
                                          "emergency recovery key. Keep the key separate from the backup."),
                           another);
    how->setWordWrap(true);
    setTextStyle(how, TextStyle::Small);
    anotherLayout->addWidget(how);
    QPushButton* exportBackup = vaultButton(QStringLiteral("Export encrypted backup"), ButtonKind::Outlined, another);
    exportBackup->setObjectName(QStringLiteral("export-encrypted-backup"));
    exportBackup->setIcon(pageIcon(PageIcon::Download));
    // Needs both a real vault and an installed hook: sample mode disables the button even with a
    // hook, and a real vault without one disables it too. The click handler calls the hook without
    // testing it, so this condition must stay at least this strict.
    exportBackup->setEnabled(!sample && pageHooks().exportBackup);
    // The panel content is the context object, so the connection ends with it. The inner lambda
    // creates the task only when launch calls it.
    QObject::connect(exportBackup, &QPushButton::clicked, another, [&state] {
        launch(state, [&state] { return pageHooks().exportBackup(state); });
    });
    anotherLayout->addWidget(exportBackup, 0, Qt::AlignLeft);
    layout->addWidget(new Panel(another, 18));
    return page;
}

}  // namespace Pages

}  // namespace quorvane
