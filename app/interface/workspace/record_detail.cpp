#include "app/interface/workspace/record_detail.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/errors.h"
#include "base/strict_json.h"
#include "app/core/templates.h"
#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialogs.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/pages/page_hooks.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/pages/page_icons.h"
#include "app/interface/record_icons.h"
#include "app/interface/screen_hooks.h"
#include "app/interface/secure_secret_widgets.h"
#include "app/interface/workspace/elided_label.h"
#include "app/interface/workspace/visible_records.h"
#include "app/sync/personal_sync.h"

namespace quorvane {

namespace {

// Where the record lives: the workspace, then its group. A record shared on its own has no group
// in this client, so an organization record never claims the personal vault's root.
QString recordLocation(const VaultHomeState& state, const VaultRecord& record)
{
    const QString workspace = state.serverName();
    if (record.group)
        for (const VaultGroup& group : state.s().groups)
            if (group.id == *record.group && group.server == record.server)
                return workspace + QStringLiteral("  /  ") + group.name;
    if (record.server == QLatin1String("local"))
        return workspace + QStringLiteral("  /  Personal");
    return record.group ? workspace + QStringLiteral("  /  Shared with you") : workspace;
}

QLabel* mutedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    setTextStyle(label, TextStyle::Small);
    return label;
}

// The 46-pixel square with the type's symbol on a faint accent fill inside an accent border,
// painted rather than styled: a style sheet of its own would be matched anew for every badge made,
// and the detail makes one for every record it shows.
class IdentityBadge : public QLabel {
public:
    IdentityBadge(const QString& type, QWidget* parent) : QLabel(parent)
    {
        setObjectName(QStringLiteral("record-detail-badge"));
        setFixedSize(46, 46);
        setAlignment(Qt::AlignCenter);
        setPixmap(recordIcon(type, QColor::fromRgba(kJade)).pixmap(24, 24));
        setAccessibleName(recordTypeName(type));
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            QColor fill = QColor::fromRgba(kJade);
            fill.setAlphaF(0.1);
            painter.setPen(QPen(QColor::fromRgba(kJade), 1));
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        }
        QLabel::paintEvent(event);
    }
};

// The record's effective rights; a group whose parent chain loops lends none.
PermissionSet rightsOf(const VaultRecord& record, const QList<VaultGroup>& groups)
{
    try {
        return effectiveRecord(record, groups);
    } catch (const std::exception&) {
        return record.permissions.contains(right::owner) ? allRecordRights() : record.permissions;
    }
}

// The protected copy of one value. Nothing awaits it; a refusal of the host shows nothing, as
// every failed protected copy: only a copy that happened is confirmed.
QCoro::Task<> copyValue(QPointer<VaultHomeState> state, QString value, QString label)
{
    if (!state)
        co_return;
    try {
        QCoro::Task<> copying = state->copy(value, label);
        co_await std::move(copying);
    } catch (const std::exception&) {
    }
}

}  // namespace

RecordDetailView::RecordDetailView(VaultHomeState& state, VaultRecord record, QWidget* parent)
    : QWidget(parent), m_state(state), m_record(std::move(record))
{
    setObjectName(QStringLiteral("record-detail"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_signature = signature(m_record);
    buildUi();
}

RecordDetailView::~RecordDetailView()
{
    wipe(m_record);
}

QString RecordDetailView::signature(const VaultRecord& record) const
{
    const VaultStore& store = m_state.s();
    QString groupName;
    if (record.group)
        for (const VaultGroup& group : store.groups)
            if (group.id == *record.group) {
                groupName = group.name;
                break;
            }
    return QStringList{VaultStore::recordFingerprint(record),
                       rightsOf(record, store.groups).values().join(QLatin1Char(',')),
                       m_state.serverName(),
                       groupName,
                       store.sampleMode() ? QStringLiteral("sample") : QString(),
                       m_state.compactNavigation() ? QStringLiteral("compact") : QString(),
                       activeVaultTheme().dark ? QStringLiteral("dark") : QStringLiteral("light")}
        .join(QChar(0x1f));
}

void RecordDetailView::setRecord(const VaultRecord& record)
{
    const QString now = signature(record);
    if (now != m_signature) {
        VaultRecord previous = std::exchange(m_record, record);
        wipe(previous);
        m_signature = now;
        buildUi();
    }
    updateEnabled();
}

void RecordDetailView::updateEnabled()
{
    // Guarded actions wait while another guarded action runs.
    const bool idle = !m_state.busy;
    // A guarded control disabled while it has the focus would hand it on to the next control in
    // the chain (Enter on the star would land on "Edit record"): the focus waits on the view and
    // goes back once the controls are enabled, unless the keyboard went elsewhere meanwhile.
    QWidget* focused = QApplication::focusWidget();
    if (!idle && focused && (focused == m_favorite || focused == m_share || focused == m_access)) {
        m_waiting = FocusHandover(m_column, focused);
        setFocus(Qt::OtherFocusReason);
    }
    if (m_favorite)
        m_favorite->setEnabled(idle);
    if (m_share)
        m_share->setEnabled(idle && m_canShare);
    if (m_access)
        m_access->setEnabled(idle);
    if (idle) {
        const FocusHandover waiting = std::exchange(m_waiting, FocusHandover(nullptr));
        QWidget* back = waiting.successorIn(m_column);
        if (hasFocus() && back && back->isEnabled())
            back->setFocus(Qt::OtherFocusReason);
    }
}

void RecordDetailView::buildUi()
{
    // A revealed value stays revealed through a redraw of the same record (a favourite toggle, a
    // save): the reveal state belongs to the record's value, named by the element's key.
    QSet<QString> revealed;
    if (m_column)
        for (const SecretValue* value : m_column->findChildren<SecretValue*>())
            if (value->revealed())
                revealed.insert(value->objectName());
    const bool sameRecord = m_column && m_column->property("recordId").toString() == m_record.id;
    VaultHomeState& state = m_state;
    VaultStore& store = state.s();
    const VaultRecord& record = m_record;
    const PermissionSet rights = rightsOf(record, store.groups);
    const QString typeName = recordTypeName(record.recordType);
    const int margin = state.compactNavigation() ? 16 : 28;

    if (!m_scroll) {
        m_scroll = new QScrollArea(this);
        m_scroll->setObjectName(QStringLiteral("record-detail-scroll"));
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setWidgetResizable(true);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Not a stop of its own for Tab, where it would show no focus mark: Tab goes on to the
        // actions inside, and the area scrolls to show each.
        m_scroll->setFocusPolicy(Qt::NoFocus);
        m_layout->addWidget(m_scroll);
    }
    auto* column = new QWidget;
    column->setProperty("recordId", record.id);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(0);

    // Location line.
    auto* locationRow = new QHBoxLayout;
    const bool local = record.server == QLatin1String("local");
    auto* location = new ElidedLabel(recordLocation(state, record), column);
    location->setObjectName(QStringLiteral("record-location"));
    setTextStyle(location, TextStyle::Small);
    locationRow->addWidget(location, 1);
    const QString id = record.id;
    const QString server = record.server;
    m_favorite = tinyIcon(symbolIcon(record.favorite ? Symbol::StarFilled : Symbol::Star, QColor::fromRgba(kAmber)),
                          QStringLiteral("Toggle favorite"),
                          [&state, id, server] {
                              state.perform([&state, id, server] { return state.s().toggleFavorite(id, server); });
                          },
                          column);
    m_favorite->setObjectName(QStringLiteral("toggle-favorite"));
    m_favorite->setCheckable(false);
    m_favorite->setProperty("favorite", record.favorite);
    locationRow->addWidget(m_favorite);
    layout->addLayout(locationRow);
    layout->addWidget(gap(14, column));

    // Identity block.
    auto* identity = new QHBoxLayout;
    identity->setSpacing(14);
    identity->addWidget(new IdentityBadge(record.recordType, column), 0, Qt::AlignTop);
    auto* names = new QVBoxLayout;
    names->setSpacing(3);
    QLabel* title = sectionTitle(record.title, column);
    title->setObjectName(QStringLiteral("record-detail-title"));
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    // A title of one long word cannot wrap and would widen the whole detail past the window, the
    // favourite star, the actions and the copy buttons with it: the title takes the width it is
    // given and cuts such a word at the edge.
    QSizePolicy titlePolicy = title->sizePolicy();
    titlePolicy.setHorizontalPolicy(QSizePolicy::Ignored);
    title->setSizePolicy(titlePolicy);
    names->addWidget(title);
    QLabel* type = mutedLabel(typeName, column);
    type->setObjectName(QStringLiteral("record-detail-type"));
    names->addWidget(type);
    QLabel* updated = mutedLabel(QStringLiteral("Updated ") + workspaceDate(record.updated) + QStringLiteral(" · ") +
                                     (store.sampleMode() ? QStringLiteral("sample")
                                      : local            ? QStringLiteral("saved locally")
                                                         : QStringLiteral("saved to the server")),
                                 column);
    updated->setObjectName(QStringLiteral("record-updated"));
    names->addWidget(updated);
    identity->addLayout(names, 1);
    layout->addLayout(identity);
    layout->addWidget(gap(16, column));

    const bool editable = record.editable();
    if (!editable) {
        auto* notice = new Notice(QStringLiteral("This record uses a newer or unsupported format. Update to a "
                                                 "compatible client to edit it without losing data."),
                                  QColor::fromRgba(kAmber), column);
        notice->setObjectName(QStringLiteral("record-format-notice"));
        layout->addWidget(notice);
        layout->addWidget(gap(12, column));
    }

    // A conflict is found by a sync pass long after the save; the record it concerns says so,
    // not only the sync page.
    if (local && !store.sampleMode() && store.personalSync().conflicts().contains(record.id)) {
        auto* notice = new Notice(QStringLiteral("This record was also changed on another device. Both versions are "
                                                 "kept until you choose one."),
                                  QColor::fromRgba(kAmber), column);
        notice->setObjectName(QStringLiteral("record-conflict-notice"));
        layout->addWidget(notice);
        QPushButton* resolve = vaultButton(QStringLiteral("Resolve conflicting changes"), ButtonKind::Text, column);
        resolve->setObjectName(QStringLiteral("record-resolve-conflict"));
        resolve->setIcon(pageIcon(PageIcon::Warning, QColor::fromRgba(kAmber)));
        resolve->setEnabled(bool(pageHooks().resolvePersonalConflict));
        connect(resolve, &QPushButton::clicked, this, [&state, id] {
            Pages::launch(state, [&state, id] { return pageHooks().resolvePersonalConflict(state, id); });
        });
        layout->addWidget(resolve, 0, Qt::AlignLeft);
        layout->addWidget(gap(12, column));
    }

    // Actions.
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    QPushButton* edit = vaultButton(QStringLiteral("Edit record"), ButtonKind::Outlined, column);
    edit->setObjectName(QStringLiteral("edit-record"));
    edit->setIcon(symbolIcon(Symbol::Pencil));
    edit->setEnabled(rights.contains(right::write) && editable && bool(screenHooks().editRecord));
    connect(edit, &QPushButton::clicked, this, [&state, record] {
        if (screenHooks().editRecord)
            screenHooks().editRecord(state, record);
    });
    actions->addWidget(edit);
    m_canShare = rights.contains(right::share);
    m_share = vaultButton(QStringLiteral("Share"), ButtonKind::Outlined, column);
    m_share->setObjectName(QStringLiteral("share-record"));
    m_share->setIcon(symbolIcon(Symbol::Share));
    const QString recordTitle = record.title;
    connect(m_share, &QPushButton::clicked, this, [&state, recordTitle, id, server] {
        state.perform([&state, recordTitle, id, server] {
            return screenHooks().shareResource(state, recordTitle, id, server, false);
        });
    });
    actions->addWidget(m_share);
    m_access = vaultButton(QStringLiteral("Access"), ButtonKind::Outlined, column);
    m_access->setObjectName(QStringLiteral("record-access"));
    m_access->setIcon(symbolIcon(Symbol::People));
    connect(m_access, &QPushButton::clicked, this, [&state, record] {
        state.perform([&state, record] { return Dialogs::showAccess(state, record); });
    });
    actions->addWidget(m_access);
    QToolButton* remove = tinyIcon(symbolIcon(Symbol::Bin), QStringLiteral("Delete record"),
                                   [&state, record] { Dialogs::removeRecord(state, record); }, column);
    remove->setObjectName(QStringLiteral("delete-record"));
    remove->setEnabled(rights.contains(right::remove));
    actions->addWidget(remove);
    actions->addStretch(1);
    layout->addLayout(actions);
    layout->addWidget(gap(16, column));
    layout->addWidget(divider(column));
    layout->addWidget(gap(16, column));

    auto value = [&](const QString& label, const QString& shown, bool concealed, const QString& key) {
        auto* element = new SecretValue(
            label, shown, [&state, shown, label] { copyValue(QPointer<VaultHomeState>(&state), shown, label); },
            concealed, column);
        // The reveal state belongs to this value of this record: a new element starts hidden.
        element->setObjectName(record.id + key);
        layout->addWidget(element);
        layout->addWidget(gap(12, column));
    };
    if (!record.username.isEmpty())
        value(QStringLiteral("Username"), record.username, false, QStringLiteral("/username"));
    if (!record.password.isEmpty())
        value(QStringLiteral("Password"), record.password, true, QStringLiteral("/password"));

    QStringList websites;
    for (const QString& line : record.urls.split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            websites.append(line);
    if (!record.urls.isEmpty() && !websites.isEmpty()) {
        layout->addWidget(gap(4, column));
        layout->addWidget(new Eyebrow(QStringLiteral("Websites"), column));
        layout->addWidget(gap(8, column));
        for (qsizetype i = 0; i < websites.size(); ++i) {
            const QString line = websites.at(i);
            auto* row = new QWidget;
            auto* box = new QHBoxLayout(row);
            box->setContentsMargins(0, 0, 0, 0);
            auto* text = new ElidedLabel(line, row);
            text->setObjectName(QStringLiteral("website-line"));
            QFont mono(QStringLiteral("Consolas"));
            mono.setPointSizeF(12);
            mono.setFamilies({QStringLiteral("Consolas"), vaultMonoFont(12).family()});
            text->setFont(mono);
            box->addWidget(text, 1);
            QPushButton* open = vaultButton(QStringLiteral("Open website"), ButtonKind::Text, row);
            open->setObjectName(QStringLiteral("open-website-") + QString::number(i));
            connect(open, &QPushButton::clicked, this, [&state, line] { Workspace::openWebsite(state, line); });
            box->addWidget(open);
            auto* framed = new Panel(row, QMargins(12, 4, 6, 4), column);
            framed->setObjectName(QStringLiteral("website-row"));
            layout->addWidget(framed);
            layout->addWidget(gap(6, column));
        }
        layout->addWidget(gap(8, column));
    }

    if (!record.fields.isEmpty()) {
        layout->addWidget(new Eyebrow(QStringLiteral("Fields"), column));
        layout->addWidget(gap(8, column));
        for (const CustomField& field : record.fields)
            value(field.name, field.value, field.concealed(), QLatin1Char('/') + field.id);
    }

    if (!record.notes.isEmpty()) {
        layout->addWidget(new Eyebrow(QStringLiteral("Notes"), column));
        layout->addWidget(gap(8, column));
        auto* notes = new SecureSecretText(record.notes);
        notes->setObjectName(QStringLiteral("record-notes"));
        notes->setWordWrap(true);
        auto* framed = new Panel(notes, 12, column);
        layout->addWidget(framed);
        layout->addWidget(gap(16, column));
    }

    layout->addWidget(new Eyebrow(QStringLiteral("Your permissions"), column));
    layout->addWidget(gap(6, column));
    QLabel* permissions = mutedLabel(Workspace::permissionLine(rights), column);
    permissions->setObjectName(QStringLiteral("record-permissions"));
    layout->addWidget(permissions);
    layout->addWidget(gap(16, column));
    QLabel* closing = mutedLabel(QStringLiteral("Record contents and custom fields are encrypted together. Sharing "
                                                "requires a connected, verified server."),
                                 column);
    closing->setObjectName(QStringLiteral("record-closing-note"));
    layout->addWidget(closing);
    layout->addStretch(1);

    for (SecretValue* value : column->findChildren<SecretValue*>())
        if (revealed.contains(value->objectName()))
            value->setRevealed(true);

    // One repaint for the swap. The old column may hold the button whose click caused this redraw.
    // A control used with the keyboard (the star, an action, a copy button) hands the focus to its
    // successor in the new column before the old one goes.
    const FocusHandover focus(m_column);
    setUpdatesEnabled(false);
    QWidget* old = m_scroll->takeWidget();
    m_scroll->setWidget(column);
    m_column = column;
    focus.handTo(column);
    if (old) {
        old->hide();
        old->deleteLater();
    }
    if (!sameRecord)
        m_scroll->verticalScrollBar()->setValue(0);
    setUpdatesEnabled(true);
    updateEnabled();
}

namespace Workspace {

QWidget* recordDetail(VaultHomeState& state, const VaultRecord& record)
{
    return new RecordDetailView(state, record);
}

QCoro::Task<> openWebsite(VaultHomeState& state, QString line)
{
    const std::optional<QUrl> address = websiteUri(line);
    if (!address) {
        state.toast(QString::fromUtf8("Only HTTP and HTTPS website links can be opened"));
        co_return;
    }
    // Handed to the system's default browser, never opened inside the application.
    QDesktopServices::openUrl(*address);
}

QString permissionLine(const PermissionSet& rights)
{
    static const QList<std::pair<QString, QString>> phrases{
        {right::read, QStringLiteral("Can read")},     {right::write, QStringLiteral("Can edit")},
        {right::remove, QStringLiteral("Can delete")}, {right::share, QStringLiteral("Can share")},
        {right::owner, QStringLiteral("Record owner")},
    };
    QStringList shown;
    for (const auto& [name, phrase] : phrases)
        if (rights.contains(name))
            shown.append(phrase);
    return shown.join(QStringLiteral(" · "));
}

}  // namespace Workspace

}  // namespace quorvane
