/*
 * Builds the sync page from top to bottom, reading the store as it goes. The hosting card comes
 * ready made from PersonalHostingPages, the same one the settings page shows; below it stand a
 * notice, the local vault panel and the activity list. syncPage turns stored activity entries into
 * rows through activityRow, which gets its date text from entryDate. Sample mode changes the vault
 * texts and disables the backup button.
 */
#include "app/interface/pages/sync_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/domain.h"
#include "base/errors.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/pages/page_hooks.h"
#include "app/interface/pages/page_icons.h"
#include "app/interface/personal_hosting.h"

namespace quorvane {

namespace {

// The fixed size of 8 by 8 keeps the row layout from stretching the dot. Without a pen the ellipse
// just fills the widget; an outline would fall partly outside it and be cut off.
class JadeDot : public QWidget {
public:
    explicit JadeDot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(kJade));
        painter.drawEllipse(rect());
    }
};

// "YYYY-MM-DD" of the entry's time read as a local date-time; "" when it cannot be read.
QString entryDate(const JsonValue& time)
{
    if (!time.isText())
        return {};
    try {
        const Timestamp stamp = Timestamp::parse(time.toText());
        // UTC times are moved to local time before the day is taken, so the date can differ from
        // the stored one: 2025-03-04T23:30Z reads 2025-03-05 two hours ahead of UTC. Other times
        // count as local already and keep their day.
        const QDateTime local = stamp.isUtc() ? stamp.toDateTime().toLocalTime() : stamp.toDateTime();
        return local.date().toString(Qt::ISODate);
    } catch (const FormatError&) {
        // A malformed time costs the entry only its date; the row and its message are still shown.
        // Other exceptions pass through.
        return {};
    }
}

// A message that is not text gives an empty label, so an odd entry still gets its row. The message
// takes the stretch, which keeps the dates at the far edge.
QWidget* activityRow(const JsonObject& entry)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new JadeDot(row));
    const JsonValue message = entry.value(QStringLiteral("message"));
    auto* text = new QLabel(message.isText() ? message.toText() : QString(), row);
    text->setObjectName(QStringLiteral("activity-message"));
    text->setWordWrap(true);
    layout->addWidget(text, 1);
    auto* date = new QLabel(entryDate(entry.value(QStringLiteral("time"))), row);
    date->setObjectName(QStringLiteral("activity-date"));
    setTextStyle(date, TextStyle::Small);
    layout->addWidget(date);
    auto* panel = new Panel(row, QMargins(14, 11, 14, 11));
    panel->setObjectName(QStringLiteral("activity-entry"));
    return panel;
}

}  // namespace

namespace Pages {

QWidget* syncPage(VaultHomeState& state)
{
    VaultStore& store = state.s();
    const bool sample = store.sampleMode();
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("sync-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(heading(state, QStringLiteral("Synchronization & activity"),
                              QStringLiteral("Local changes are encrypted before storage.")));
    layout->addWidget(PersonalHostingPages::personalHostingCard(state));
    layout->addWidget(gap(14, page));
    auto* notice = new Notice(QStringLiteral("Personal vaults sync with the configured HTTPS server while unlocked. "
                                             "Connect below to enable sync and review conflicts. Organizations sync "
                                             "through their own server connections on the Servers page."),
                              QColor::fromRgba(kAmber), page);
    notice->setObjectName(QStringLiteral("sync-notice"));
    layout->addWidget(notice);
    layout->addWidget(gap(14, page));

    auto* vault = new QWidget;
    auto* vaultRow = new QHBoxLayout(vault);
    vaultRow->setContentsMargins(0, 0, 0, 0);
    vaultRow->setSpacing(14);
    auto* check = new QLabel(vault);
    check->setPixmap(pageIcon(PageIcon::Check, QColor::fromRgba(kJade)).pixmap(24, 24));
    vaultRow->addWidget(check, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* title = new QLabel(sample ? QStringLiteral("Sample vault in memory") : QStringLiteral("Local vault available"),
                             vault);
    title->setObjectName(QStringLiteral("local-vault-title"));
    setTextStyle(title, TextStyle::TitleMedium);
    texts->addWidget(title);
    auto* line = new QLabel(sample ? QStringLiteral("Changes are discarded when you exit the sample vault.")
                                   : QStringLiteral("Use encrypted backups to protect against device loss."),
                            vault);
    line->setWordWrap(true);
    setTextStyle(line, TextStyle::Small);
    texts->addWidget(line);
    vaultRow->addLayout(texts, 1);
    QPushButton* backUp = vaultButton(QStringLiteral("Back up"), ButtonKind::Outlined, vault);
    backUp->setObjectName(QStringLiteral("back-up"));
    // With the hook unset the button is disabled, so the handler can call it unchecked. The
    // handler asks pageHooks() again at the click and captures only the state, which must outlive
    // the page.
    backUp->setEnabled(!sample && pageHooks().exportBackup);
    QObject::connect(backUp, &QPushButton::clicked, vault, [&state] {
        launch(state, [&state] { return pageHooks().exportBackup(state); });
    });
    vaultRow->addWidget(backUp, 0, Qt::AlignVCenter);
    auto* vaultPanel = new Panel(vault, 18);
    vaultPanel->setObjectName(QStringLiteral("local-vault-panel"));
    layout->addWidget(vaultPanel);

    layout->addWidget(gap(22, page));
    layout->addWidget(new Eyebrow(QStringLiteral("Local activity"), page));
    layout->addWidget(gap(10, page));
    if (store.activity.isEmpty()) {
        auto* none = new QLabel(QStringLiteral("No local activity yet."));
        none->setObjectName(QStringLiteral("no-activity"));
        setTextStyle(none, TextStyle::Small);
        layout->addWidget(new Panel(none, 16, page));
    }
    // The smaller of the two counts: 45 entries show 30, 12 show 12, and an empty list skips the
    // loop. The explicit qsizetype lets std::min take the int constant as well. Entries are taken
    // from the front without sorting, so newest first depends on the order the store keeps.
    const qsizetype shown = std::min<qsizetype>(store.activity.size(), kShownActivity);
    for (qsizetype index = 0; index < shown; ++index) {
        layout->addWidget(activityRow(store.activity.at(index)));
        layout->addWidget(gap(6, page));
    }
    return page;
}

}  // namespace Pages

}  // namespace quorvane
