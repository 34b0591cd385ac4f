/*
 * Builds the record list column and keeps it in step with the home state. User input travels one
 * way, through mutate() into the state, and the state's rebuilt signal brings it back through
 * refresh(), which writes the widgets. The search row is made once, the type drop-down when its
 * choices or the filter change, and the body under it when the theme changes. Each refresh filters
 * the records once and draws the count, the rows and the shown record from that result. The panel
 * keeps its own copy of the shown record and wipes it before replacing it and on destruction.
 */
#include "app/interface/workspace/record_list.h"

#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "app/core/templates.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/record_icons.h"
#include "app/interface/screen_hooks.h"
#include "app/interface/workspace/elided_label.h"
#include "app/interface/workspace/record_rows.h"
#include "app/interface/workspace/visible_records.h"

namespace quorvane {

// The signal is connected after buildUi() because refresh() writes to the search field and the
// type holder without checking for null. buildUi() does the first refresh itself.
RecordListPanel::RecordListPanel(VaultHomeState& state, QWidget* parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("record-list"));
    buildUi();
    connect(&m_state, &VaultHomeState::rebuilt, this, &RecordListPanel::refresh);
}

RecordListPanel::~RecordListPanel()
{
    if (m_shown)
        wipe(*m_shown);
}

void RecordListPanel::buildUi()
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    // Read once for the life of the panel: refresh() does not look at it again, so the shortcut
    // hint and the button's tip keep the form chosen here.
    const bool compact = m_state.compactNavigation();

    auto* searchRow = new QWidget(this);
    auto* row = new QHBoxLayout(searchRow);
    row->setContentsMargins(14, 14, 14, 8);
    row->setSpacing(8);
    m_search = new QLineEdit(searchRow);
    m_search->setObjectName(QStringLiteral("search-records"));
    m_search->setPlaceholderText(QStringLiteral("Search records"));
    m_search->setAccessibleName(QStringLiteral("Search records"));
    m_search->addAction(symbolIcon(Symbol::Search, activeVaultTheme().smallBody), QLineEdit::LeadingPosition);
    // Our own clear action, shown and hidden at once: the toolkit's clear button fades in and out
    // for 160 ms, repainting the field all along, on every first keystroke and emptied search.
    QAction* clear = m_search->addAction(m_search->style()->standardIcon(QStyle::SP_LineEditClearButton),
                                         QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("clear-search"));
    clear->setToolTip(QStringLiteral("Clear search"));
    connect(clear, &QAction::triggered, m_search, &QLineEdit::clear);
    connect(m_search, &QLineEdit::textChanged, clear, [clear](const QString& text) { clear->setVisible(!text.isEmpty()); });
    // A field made anew (the compact list after the detail) shows the search that still applies.
    m_search->setText(m_state.search);
    // Needed beside the connection above: setting an empty text on an empty field emits no
    // textChanged, so the action would stay visible on a new field without a search.
    clear->setVisible(!m_state.search.isEmpty());
    // Connected after the field was filled, so that showing the existing search does not write it
    // back to the state as a change.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_state.mutate([this, text] { m_state.search = text; });
    });
    m_search->installEventFilter(this);
    m_state.searchFocus = m_search;
    row->addWidget(m_search, 1);
    if (!compact) {
        m_searchHint = new QLabel(QStringLiteral("Ctrl K"), searchRow);
        m_searchHint->setObjectName(QStringLiteral("search-shortcut-hint"));
        setTextStyle(m_searchHint, TextStyle::Small);
        row->addWidget(m_searchHint);
    }
    m_newRecord = vaultButton(QString(), ButtonKind::Filled, searchRow);
    m_newRecord->setObjectName(QStringLiteral("new-record"));
    m_newRecord->setIcon(symbolIcon(Symbol::Plus, activeVaultTheme().onPrimary));
    m_newRecord->setFixedWidth(40);
    const QString tip = compact ? QStringLiteral("New record") : QStringLiteral("New record · Ctrl N");
    m_newRecord->setToolTip(tip);
    m_newRecord->setAccessibleName(tip);
    // The hook is looked up when the button is built and again at the click, so a hook removed in
    // between makes the click do nothing instead of calling an empty function.
    m_newRecord->setEnabled(bool(screenHooks().editRecord));
    connect(m_newRecord, &QPushButton::clicked, this, [this] {
        if (screenHooks().editRecord)
            screenHooks().editRecord(m_state, std::nullopt);
    });
    row->addWidget(m_newRecord);
    m_layout->addWidget(searchRow);

    // A fixed place in the column for the drop-down, so rebuildTypeFilter() can swap its content
    // without touching the order of the outer layout.
    m_typeHolder = new QWidget(this);
    auto* typeLayout = new QVBoxLayout(m_typeHolder);
    typeLayout->setContentsMargins(14, 0, 14, 10);
    m_layout->addWidget(m_typeHolder);
    refresh();
}

// Clearing the field emits textChanged, which empties the state's search too. Returning true stops
// the key there; with an empty field Escape passes on and can serve whatever else handles it.
bool RecordListPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_search && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && !m_search->text().isEmpty()) {
        m_search->clear();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void RecordListPanel::rebuildTypeFilter()
{
    const QStringList choices = recordTypeChoices(m_state.s().records, m_state.workspace, m_state.typeFilter);
    // The choices and the filter together decide what the drop-down shows. Choices a and b with
    // filter b give "a\nb", the separator 0x1f, then "b"; picking a changes the last part, so the
    // box is made anew even though the choices are the same.
    const QString signature = choices.join(QLatin1Char('\n')) + QLatin1Char('\x1f') + m_state.typeFilter;
    if (signature == m_typeSignature && m_typeBox)
        return;
    m_typeSignature = signature;
    // takeAt() hands over the layout item but not its widget, so the two are released separately.
    // On the first run the layout is empty and it returns null.
    QLayoutItem* old = m_typeHolder->layout()->takeAt(0);
    if (old) {
        if (QWidget* widget = old->widget()) {
            // Deletion waits for the event loop because this may run inside the old box's own
            // activated signal. Hiding it at once keeps it from showing beside its successor until
            // then.
            widget->hide();
            widget->deleteLater();
        }
        delete old;
    }
    // A fresh drop-down whenever the filter changes, so it always shows the current filter.
    auto* box = new QComboBox;
    box->setObjectName(QStringLiteral("record-type-filter"));
    box->addItem(QStringLiteral("All types"), QString());
    for (const QString& type : choices)
        box->addItem(recordTypeName(type), type);
    // findData() gives -1 for a filter that is not among the items, which max() turns into 0, the
    // "All types" entry. With choices a and b, filter b gives index 2.
    box->setCurrentIndex(std::max(0, box->findData(m_state.typeFilter)));
    // activated reports a choice by the user, not setCurrentIndex(), so building the box writes
    // nothing back. The value is copied out first, as the change may replace the box.
    connect(box, &QComboBox::activated, this, [this, box](int index) {
        const QString value = box->itemData(index).toString();
        m_state.mutate([this, value] { m_state.typeFilter = value; });
    });
    m_typeBox = box;
    m_typeHolder->layout()->addWidget(labelField(QStringLiteral("Record type"), box, m_typeHolder));
}

void RecordListPanel::refresh()
{
    // A field with the focus is left alone so that a refresh cannot disturb typing. Otherwise
    // setText() passes through the textChanged handler, which writes back the value the state
    // already holds.
    if (m_search->text() != m_state.search && !m_search->hasFocus())
        m_search->setText(m_state.search);
    rebuildTypeFilter();
    const QString theme = activeVaultTheme().dark ? QStringLiteral("dark") : QStringLiteral("light");
    // Icons take their colours from the theme when they are made, so a theme change needs a new
    // body. The first refresh finds none and builds it here, before the title, count and rows are
    // written below.
    if (!m_body || theme != m_bodyTheme) {
        if (m_body) {
            // The old body may hold the control whose action caused this rebuild.
            m_body->hide();
            m_body->deleteLater();
        }
        m_bodyTheme = theme;
        buildBody();
    }

    // One filtering per rebuild: the rows, the count and the shown record all come from it.
    VisibleRecords visible = m_state.visibleRecords();
    // Must come before the assignment, after which the previous copy can no longer be reached.
    if (m_shown)
        wipe(*m_shown);
    // Taken while the filtered list is still whole, since it is moved into the rows further down.
    m_shown = m_state.record(visible);
    const VaultGroup* group = m_state.group();
    m_title->setFullText(recordListTitle(group, m_state.listFilter));
    m_count->setText(QString::number(visible.size()));
    m_groupDetails->setVisible(group != nullptr);
    m_note->setText(m_state.s().sampleMode() ? QStringLiteral("Fictional sample records")
                                             : QStringLiteral("Encrypted on this device"));
    // Taken by this redraw whatever it shows: a later one must not jump back to the row.
    const std::optional<QString> back = std::exchange(m_state.returnRow, std::nullopt);
    if (visible.isEmpty()) {
        m_rows->hide();
        m_rows->showRecords({}, std::nullopt);
        showEmptyState();
        return;
    }
    if (m_empty)
        m_empty->hide();
    m_rows->showRecords(std::move(visible), m_shown ? std::optional<QString>(m_shown->id) : std::nullopt);
    m_rows->show();
    if (back)
        m_rows->bringToRow(*back);
}

void RecordListPanel::showEmptyState()
{
    QString emptyTitle;
    QString text;
    if (!m_state.search.isEmpty()) {
        emptyTitle = QStringLiteral("No matches");
        text = QStringLiteral("Try another title, username, or website.");
    } else {
        emptyTitle = QStringLiteral("No records yet");
        text = m_state.remoteVaultOpen() && !m_state.groupId
                   ? QStringLiteral("Create or select a group, then add a record.")
                   : QStringLiteral("Add a credential to this vault.");
    }
    // Title and text identify the message, so an unchanged one keeps its widget across refreshes,
    // for example while more letters are typed into a search without matches.
    const QString key = emptyTitle + QLatin1Char('\n') + text;
    if (!m_empty || key != m_emptyKey) {
        if (m_empty) {
            m_empty->hide();
            m_empty->deleteLater();
        }
        m_emptyKey = key;
        m_empty = m_state.empty(emptyTitle, text, symbolIcon(Symbol::Key, QColor::fromRgba(kJade)));
        m_empty->setObjectName(QStringLiteral("record-list-empty"));
        // In the rows' place: after the rule under the header.
        m_bodyLayout->insertWidget(m_bodyLayout->indexOf(m_rows) + 1, m_empty, 1);
    }
    m_empty->show();
}

void RecordListPanel::buildBody()
{
    // The callbacks below capture the state, which outlives the panel, and not the panel or the
    // body, which may be gone when they run.
    VaultHomeState& state = m_state;
    auto* body = new QWidget(this);
    m_bodyLayout = new QVBoxLayout(body);
    QVBoxLayout* layout = m_bodyLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    layout->addWidget(divider(body));
    auto* header = new QWidget(body);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 9, 10, 9);
    headerRow->setSpacing(8);
    m_title = new ElidedLabel(QString(), header);
    m_title->setObjectName(QStringLiteral("record-list-title"));
    m_title->setFont(vaultFont(13, QFont::DemiBold));
    headerRow->addWidget(m_title, 1);
    m_count = new QLabel(header);
    m_count->setObjectName(QStringLiteral("record-count"));
    setTextStyle(m_count, TextStyle::Small);
    headerRow->addWidget(m_count);
    // The group page replaces the whole workspace, this button with it, while the toolkit is still
    // inside the button's mouse handling, which goes on touching the button after the click: the
    // page changes after the current event.
    m_groupDetails = tinyIcon(symbolIcon(Symbol::More), QStringLiteral("Group details"),
                              [&state] {
                                  // The state is the receiver, so the queued call still arrives
                                  // after the button has been deleted.
                                  QMetaObject::invokeMethod(
                                      &state, [&state] { state.navigate(QStringLiteral("group")); },
                                      Qt::QueuedConnection);
                              },
                              header);
    m_groupDetails->setObjectName(QStringLiteral("group-details"));
    headerRow->addWidget(m_groupDetails);
    layout->addWidget(header);
    layout->addWidget(divider(body));

    m_rows = new RecordRowsView(
        [&state](const QString& id) {
            // Both values change in one mutate() so that no rebuild falls between the new record
            // and the opened detail.
            state.mutate([&state, id] {
                state.recordId = id;
                state.detailOpen = true;
            });
        },
        body);
    // The rows take index 3, after divider, header and divider, so showEmptyState() inserts at 4,
    // ahead of the footer. Both have stretch 1, and whichever is visible fills the height.
    layout->addWidget(m_rows, 1);
    // The earlier message belongs to the old body, which is only waiting for deletion. Forgetting
    // it here makes showEmptyState() create one in this body.
    m_empty = nullptr;
    m_emptyKey.clear();

    auto* footer = new QWidget(body);
    footer->setObjectName(QStringLiteral("record-list-footer"));
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(16, 8, 16, 10);
    footerRow->setSpacing(6);
    auto* lock = new QLabel(footer);
    lock->setPixmap(symbolIcon(Symbol::LockClosed, activeVaultTheme().smallBody).pixmap(12, 12));
    footerRow->addWidget(lock);
    m_note = new QLabel(footer);
    m_note->setObjectName(QStringLiteral("record-list-note"));
    setTextStyle(m_note, TextStyle::Small);
    footerRow->addWidget(m_note, 1);
    layout->addWidget(divider(body));
    layout->addWidget(footer);
    m_body = body;
    m_layout->addWidget(body, 1);
}

namespace Workspace {

// The panel is returned without a parent, so the caller must place it in a layout or otherwise own
// it.
QWidget* recordList(VaultHomeState& state)
{
    return new RecordListPanel(state);
}

}  // namespace Workspace

}  // namespace quorvane
