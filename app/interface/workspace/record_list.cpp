#include "app/interface/workspace/record_list.h"

#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/templates.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/record_icons.h"
#include "app/interface/screen_hooks.h"
#include "app/interface/workspace/elided_label.h"
#include "app/interface/workspace/selectable_row.h"
#include "app/interface/workspace/visible_records.h"

namespace quorvane {

namespace {

QWidget* rule(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, activeVaultTheme().outline);
    line->setPalette(palette);
    return line;
}

// The record type's symbol in a small framed square, named by the type for assistive technology.
QWidget* typeBadge(const QString& type, int side, QWidget* parent)
{
    auto* frame = new QLabel(parent);
    frame->setObjectName(QStringLiteral("record-type-badge"));
    frame->setFixedSize(side, side);
    frame->setAlignment(Qt::AlignCenter);
    frame->setPixmap(recordIcon(type, QColor::fromRgba(kJade)).pixmap(side * 5 / 9, side * 5 / 9));
    frame->setAccessibleName(recordTypeName(type));
    frame->setToolTip(recordTypeName(type));
    frame->setStyleSheet(QStringLiteral("QLabel#record-type-badge { border: 1px solid %1; border-radius: 7px; }")
                             .arg(activeVaultTheme().outline.name()));
    return frame;
}

}  // namespace

RecordListPanel::RecordListPanel(VaultHomeState& state, QWidget* parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("record-list"));
    buildUi();
    connect(&m_state, &VaultHomeState::rebuilt, this, &RecordListPanel::refresh);
}

void RecordListPanel::buildUi()
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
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
    m_search->setClearButtonEnabled(true);
    // A field made anew (the compact list after the detail) shows the search that still applies.
    m_search->setText(m_state.search);
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_state.mutate([this, text] { m_state.search = text; });
    });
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
    m_newRecord->setEnabled(bool(screenHooks().editRecord));
    connect(m_newRecord, &QPushButton::clicked, this, [this] {
        if (screenHooks().editRecord)
            screenHooks().editRecord(m_state, std::nullopt);
    });
    row->addWidget(m_newRecord);
    m_layout->addWidget(searchRow);

    m_typeHolder = new QWidget(this);
    auto* typeLayout = new QVBoxLayout(m_typeHolder);
    typeLayout->setContentsMargins(14, 0, 14, 10);
    m_layout->addWidget(m_typeHolder);
    refresh();
}

void RecordListPanel::rebuildTypeFilter()
{
    const QStringList choices = recordTypeChoices(m_state.s().records, m_state.workspace, m_state.typeFilter);
    const QString signature = choices.join(QLatin1Char('\n')) + QLatin1Char('\x1f') + m_state.typeFilter;
    if (signature == m_typeSignature && m_typeBox)
        return;
    m_typeSignature = signature;
    QLayoutItem* old = m_typeHolder->layout()->takeAt(0);
    if (old) {
        if (QWidget* widget = old->widget()) {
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
    box->setCurrentIndex(std::max(0, box->findData(m_state.typeFilter)));
    connect(box, &QComboBox::activated, this, [this, box](int index) {
        const QString value = box->itemData(index).toString();
        m_state.mutate([this, value] { m_state.typeFilter = value; });
    });
    m_typeBox = box;
    m_typeHolder->layout()->addWidget(labelField(QStringLiteral("Record type"), box, m_typeHolder));
}

void RecordListPanel::refresh()
{
    if (m_search->text() != m_state.search && !m_search->hasFocus())
        m_search->setText(m_state.search);
    rebuildTypeFilter();

    const QList<VaultRecord> visible = m_state.visibleRecords();
    const std::optional<VaultRecord> shown = m_state.record();
    const VaultGroup* group = m_state.group();
    QStringList parts{recordListTitle(group, m_state.listFilter), shown ? shown->id : QString(),
                      m_state.search.isEmpty() ? QString() : QStringLiteral("s"),
                      m_state.remoteVaultOpen() ? QStringLiteral("o") : QString(),
                      m_state.groupId ? QStringLiteral("g") : QString(),
                      m_state.s().sampleMode() ? QStringLiteral("sample") : QString(),
                      activeVaultTheme().dark ? QStringLiteral("dark") : QStringLiteral("light")};
    for (const VaultRecord& record : visible)
        parts << record.id << record.title << record.subtitle() << record.recordType
              << (record.favorite ? QStringLiteral("f") : QString());
    const QString signature = parts.join(QChar(0x1f));
    if (signature == m_bodySignature && m_body)
        return;
    m_bodySignature = signature;
    if (m_body) {
        // The old body may hold the row whose click caused this rebuild.
        m_body->hide();
        m_body->deleteLater();
    }
    m_body = buildBody();
    m_layout->addWidget(m_body, 1);
}

QWidget* RecordListPanel::buildBody()
{
    VaultHomeState& state = m_state;
    const QList<VaultRecord> visible = state.visibleRecords();
    const std::optional<VaultRecord> shown = state.record();
    const VaultGroup* group = state.group();
    auto* body = new QWidget(this);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    layout->addWidget(rule(body));
    auto* header = new QWidget(body);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 9, 10, 9);
    headerRow->setSpacing(8);
    auto* title = new ElidedLabel(recordListTitle(group, state.listFilter), header);
    title->setObjectName(QStringLiteral("record-list-title"));
    title->setFont(vaultFont(13, QFont::DemiBold));
    headerRow->addWidget(title, 1);
    auto* count = new QLabel(QString::number(visible.size()), header);
    count->setObjectName(QStringLiteral("record-count"));
    setTextStyle(count, TextStyle::Small);
    headerRow->addWidget(count);
    if (group) {
        QToolButton* details = tinyIcon(symbolIcon(Symbol::More), QStringLiteral("Group details"),
                                        [&state] { state.navigate(QStringLiteral("group")); }, header);
        details->setObjectName(QStringLiteral("group-details"));
        headerRow->addWidget(details);
    }
    layout->addWidget(header);
    layout->addWidget(rule(body));

    if (!visible.isEmpty()) {
        auto* scroll = new QScrollArea(body);
        scroll->setObjectName(QStringLiteral("record-rows"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* rows = new QWidget;
        auto* rowsLayout = new QVBoxLayout(rows);
        rowsLayout->setContentsMargins(0, 4, 0, 4);
        rowsLayout->setSpacing(0);
        for (const VaultRecord& record : visible) {
            const QString id = record.id;
            auto* row = new SelectableRow(
                [&state, id] {
                    state.mutate([&state, id] {
                        state.recordId = id;
                        state.detailOpen = true;
                    });
                },
                shown && shown->id == id, rows);
            row->setObjectName(QStringLiteral("record-row-") + id);
            row->setAccessibleName(record.title);
            auto* box = new QHBoxLayout(row);
            box->setContentsMargins(14, 8, 14, 8);
            box->setSpacing(10);
            box->addWidget(typeBadge(record.recordType, 32, row));
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto* name = new ElidedLabel(record.title, row);
            name->setObjectName(QStringLiteral("record-title"));
            name->setFont(vaultFont(13, QFont::Medium));
            texts->addWidget(name);
            auto* subtitle = new ElidedLabel(record.subtitle(), row);
            subtitle->setObjectName(QStringLiteral("record-subtitle"));
            setTextStyle(subtitle, TextStyle::Small);
            texts->addWidget(subtitle);
            box->addLayout(texts, 1);
            if (record.favorite) {
                auto* star = new QLabel(row);
                star->setObjectName(QStringLiteral("favorite-mark"));
                star->setPixmap(symbolIcon(Symbol::StarFilled, QColor::fromRgba(kAmber)).pixmap(14, 14));
                star->setAccessibleName(QStringLiteral("Favorite"));
                box->addWidget(star);
            }
            rowsLayout->addWidget(row);
        }
        rowsLayout->addStretch(1);
        scroll->setWidget(rows);
        layout->addWidget(scroll, 1);
    } else {
        QString emptyTitle;
        QString text;
        if (!state.search.isEmpty()) {
            emptyTitle = QStringLiteral("No matches");
            text = QStringLiteral("Try another title, username, or website.");
        } else {
            emptyTitle = QStringLiteral("No records yet");
            text = state.remoteVaultOpen() && !state.groupId
                       ? QStringLiteral("Create or select a group, then add a record.")
                       : QStringLiteral("Add a credential to this vault.");
        }
        QWidget* empty = state.empty(emptyTitle, text, symbolIcon(Symbol::Key, QColor::fromRgba(kJade)));
        empty->setObjectName(QStringLiteral("record-list-empty"));
        layout->addWidget(empty, 1);
    }

    auto* footer = new QWidget(body);
    footer->setObjectName(QStringLiteral("record-list-footer"));
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(16, 8, 16, 10);
    footerRow->setSpacing(6);
    auto* lock = new QLabel(footer);
    lock->setPixmap(symbolIcon(Symbol::LockClosed, activeVaultTheme().smallBody).pixmap(12, 12));
    footerRow->addWidget(lock);
    auto* note = new QLabel(state.s().sampleMode() ? QStringLiteral("Fictional sample records")
                                                   : QStringLiteral("Encrypted on this device"),
                            footer);
    note->setObjectName(QStringLiteral("record-list-note"));
    setTextStyle(note, TextStyle::Small);
    footerRow->addWidget(note, 1);
    layout->addWidget(rule(body));
    layout->addWidget(footer);
    return body;
}

namespace Workspace {

QWidget* recordList(VaultHomeState& state)
{
    return new RecordListPanel(state);
}

}  // namespace Workspace

}  // namespace quorvane
