/*
 * Draws the administration console and decides when another page takes its place.
 * organizationAdministrationPage picks the unlock page, the migration page or a console frame over
 * the state that ConsoleHolder keeps beyond any single frame. The state's changed signal schedules
 * a redraw, and redrawNow swaps in a new frame from build(), carrying kept elements and the
 * keyboard focus over. build() takes the section's content from the managementSections() table,
 * which starts with defaults that the install functions then fill. The chips and the refresh
 * button call the state, whose next change starts the cycle again.
 */
#include "app/interface/management/management_page.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/management/audit_section.h"
#include "app/interface/management/devices_access_section.h"
#include "app/interface/management/management_sections.h"
#include "app/interface/management/incidents_section.h"
#include "app/interface/management/members_section.h"
#include "app/interface/management/recovery_section.h"
#include "app/interface/management/policies_section.h"
#include "app/interface/management/reviews_section.h"
#include "app/interface/management/teams_section.h"
#include "app/interface/management/overview_section.h"
#include "app/interface/organization/organization_unlock_pages.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/record_icons.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/connection/organization_connections.h"

namespace quorvane {

namespace {

const QString kAdministration = QStringLiteral("administration");

// Holds the console state of the home screen's page "administration" across the page's redraws:
// one state per organization key and session generation, dropped as soon as the page shows
// something else, so leaving the page or a lock and unlock starts a fresh console.
class ConsoleHolder : public QObject {
public:
    // The holder is a child object of home and is deleted with it, so m_home can be a plain
    // reference.
    explicit ConsoleHolder(VaultHomeState& home) : QObject(&home), m_home(home)
    {
        setObjectName(QStringLiteral("organization-management-holder"));
        connect(&home, &VaultHomeState::rebuilt, this, [this] { dropWhenLeft(); });
    }

    static ConsoleHolder& of(VaultHomeState& home)
    {
        // The class has no Q_OBJECT, so the type alone would match other children of home too. The
        // object name set in the constructor is what makes this lookup find the holder, and both
        // spellings must stay equal.
        auto* holder = home.findChild<ConsoleHolder*>(QStringLiteral("organization-management-holder"),
                                                      Qt::FindDirectChildrenOnly);
        return holder ? *holder : *new ConsoleHolder(home);
    }

    OrganizationManagementPageState* current() const { return m_state; }

    OrganizationManagementPageState& stateFor(OrganizationAccess& org)
    {
        // With the key "k1" and generation 3 this is "k1/3". At generation 4 it becomes "k1/4",
        // which no longer matches the kept state, so a new one is made.
        const QString key = org.key() + QLatin1Char('/') + QString::number(org.generation);
        if (m_state && m_state->identityKey() == key)
            return *m_state;
        drop();
        // The holder is the parent, so the state outlives each page widget drawn from it. The
        // state is also the timer's context object: if it is deleted before the timer fires, the
        // first load does not run.
        auto* state = new OrganizationManagementPageState(m_home, org, this);
        m_state = state;
        // The first load starts once the page is on screen, never inside the build that made it.
        QTimer::singleShot(0, state, [state] { state->refresh(); });
        return *state;
    }

    void drop()
    {
        // Deletion waits for the event loop, because a handler of the state itself may still be
        // running further up the call stack. The pointer is cleared at once, so current() and
        // stateFor() do not hand out a state that is about to go.
        if (m_state)
            m_state->deleteLater();
        m_state = nullptr;
    }

private:
    // Runs after each rebuild of home. The state is kept only while the page is still the console,
    // an organization is active, the state's session is alive and its organization is the active
    // one. The tests stop at the first that fails, so org() is asked only of a live session.
    void dropWhenLeft()
    {
        if (!m_state)
            return;
        OrganizationAccess* active = m_home.activeOrganization();
        if (m_home.page != kAdministration || !active || !m_state->sessionAlive() || &m_state->org() != active)
            drop();
    }

    VaultHomeState& m_home;
    QPointer<OrganizationManagementPageState> m_state;
};

// The default of the migration slot, used until an install function sets another. The error object
// is built only for its text, so the notice and the error read the same.
QWidget* defaultMigrationPage(VaultHomeState& home, OrganizationAccess&)
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("authority-migration-page"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Pages::heading(home, QStringLiteral("Organization administration"), QString()));
    layout->addWidget(new Notice(OrganizationAuthorityMigrationRequired().text(), QColor::fromRgba(kAmber), page));
    return page;
}

// Stands under each section name before the install functions run, so a section none of them fills
// shows this text rather than the Overview. build() also uses it when an entry holds an empty
// function.
QWidget* unavailableSection(OrganizationManagementPageState&)
{
    return ManagementBlocks::emptyState(QStringLiteral("This section is not available in this version."));
}

Notice* notice(const QString& key, const QString& text, QRgb colour, QWidget* parent)
{
    auto* shown = new Notice(text, QColor::fromRgba(colour), parent);
    shown->setObjectName(key);
    return shown;
}

// Reports are there, but the server does not offer every family of administration actions.
bool missingCapabilities(const JsonObject& report)
{
    // An empty report says nothing about the server, so it counts as nothing missing.
    if (report.isEmpty())
        return false;
    const JsonValue capabilities = report.value(QStringLiteral("capabilities"));
    // A family counts as offered only when its value is exactly true. A report whose capabilities
    // are not an object, or lack one of the three names, gives true, and so does one where two
    // families are true and the third is false.
    for (const char* family : {"securityActions", "recoveryCustody", "governanceActions"})
        if (!capabilities.isObject() || capabilities.toObject().value(QLatin1String(family)) != JsonValue(true))
            return true;
    return false;
}

// Two-person approval is on, but the verified policy has not moved to authority protocol 3.
bool awaitingProtocolCutover(const OrganizationAccess& org)
{
    const JsonValue policy = AuthorityJournal::journalOf(org)[QStringLiteral("securityPolicy")];
    if (policy[QStringLiteral("twoPersonApproval")] != JsonValue(true))
        return false;
    const JsonValue protocol = policy[QStringLiteral("authorityProtocol")];
    // A protocol that is missing or not an integer counts as 0 and so as not yet moved, just like
    // 2; from 3 on the result is false.
    return (protocol.isInteger() ? protocol.toInteger() : 0) < 3;
}

// Without a trust document there is no rotation to show. A null or missing entry does not count,
// only an object, and a last status is enough once the job itself is gone.
bool holdsRotation(const OrganizationAccess& org)
{
    if (!org.trust)
        return false;
    return org.trust->value(QStringLiteral("rotation")).isObject() ||
           org.trust->value(QStringLiteral("lastRotationStatus")).isObject();
}

// A fraction of 250 milliseconds is shown as ".250000"; the last three digits are padding.
QString fetchedTime(const QDateTime& fetched)
{
    // Six digits of the second's fraction; the clock gives milliseconds.
    return fetched.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral("000");
}

QLabel* fieldLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    setTextStyle(label, TextStyle::FieldLabel);
    return label;
}

// The text field of `input`: it calls the handler of the latest redraw.
class ConsoleInput : public QLineEdit {
public:
    ConsoleInput()
    {
        // Connected once for the life of the field. Redraws replace only m_handler, so connections
        // do not pile up and one edit calls one handler.
        connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
            // The handler is still empty while input() sets the initial text, so that first change
            // is not reported.
            if (m_handler)
                m_handler(text);
        });
    }
    void setHandler(std::function<void(const QString&)> handler) { m_handler = std::move(handler); }

private:
    std::function<void(const QString&)> m_handler;
};

}  // namespace

// Each name is at once the chip's label, the key in ManagementSections::pages and the value
// compared with the state's section. A rename here must be made in those places too, such as the
// tests for "Incidents" and "Recovery" in build().
QStringList managementSectionNames()
{
    return {QStringLiteral("Overview"), QStringLiteral("Members"),   QStringLiteral("Access"),
            QStringLiteral("Devices"),  QStringLiteral("Incidents"), QStringLiteral("Recovery"),
            QStringLiteral("Teams"),    QStringLiteral("Templates"), QStringLiteral("Reviews"),
            QStringLiteral("Policies"), QStringLiteral("Audit")};
}

ManagementSections& managementSections()
{
    // Filled once, on the first call. An install function must work on the table it is given and
    // not call managementSections(), because entering this function again while the static is
    // being initialised is undefined behaviour.
    static ManagementSections sections = [] {
        ManagementSections filled;
        // The defaults go in before the install functions run. Inserting under an existing key
        // replaces its value, so the other order would overwrite the real sections.
        for (const QString& name : managementSectionNames())
            filled.pages.insert(name, &unavailableSection);
        filled.authorityMigrationPage = &defaultMigrationPage;
        installMembersSection(filled);
        installIncidentsSection(filled);
        installRecoverySection(filled);
        ManagementPolicies::installPolicySections(filled);
        ManagementReviews::installReviewSections(filled);
        ManagementTeams::installTeamSections(filled);
        installOverviewSections(filled);
        installDevicesAccessSections(filled);
        installAuditSection(filled);
        return filled;
    }();
    return sections;
}

// --- The entry ----------------------------------------------------------------------------------------

namespace OrganizationManagement {

QWidget* organizationAdministrationPage(VaultHomeState& home)
{
    ConsoleHolder& holder = ConsoleHolder::of(home);
    OrganizationAccess* org = home.activeOrganization();
    // The lock is tested before authorization() is read, so the migration page is offered only for
    // an unlocked organization. Both detours drop the console state, and coming back starts a
    // fresh one.
    if (!org || !org->unlocked()) {
        holder.drop();
        return OrganizationUnlockPages::organizationWorkspace(home);
    }
    const std::shared_ptr<JsonObject>& authorization = org->authorization();
    // Only an explicit true leads to the migration page; without an authorization or without the
    // key the console is shown.
    if (authorization && authorization->value(QStringLiteral("migrationRequired")) == JsonValue(true)) {
        holder.drop();
        return managementSections().authorityMigrationPage(home, *org);
    }
    // The frame only points at the state, so a rebuild of home makes a new frame over the same
    // state without loading the reports again.
    return new OrganizationManagementPage(holder.stateFor(*org));
}

// May create the holder but never a state, so the result is null until the entry has built a
// console.
OrganizationManagementPageState* consoleState(VaultHomeState& home)
{
    return ConsoleHolder::of(home).current();
}

}  // namespace OrganizationManagement

// --- The frame ------------------------------------------------------------------------------------------


OrganizationManagementPage::OrganizationManagementPage(OrganizationManagementPageState& state, QWidget* parent)
    : QWidget(parent), m_state(&state)
{
    setObjectName(QStringLiteral("organization-management-page"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    connect(&state, &OrganizationManagementPageState::changed, this, &OrganizationManagementPage::scheduleRedraw);
    // Drawn directly rather than scheduled, so the page has its content when the constructor
    // returns.
    redrawNow();
}

// Static because the section builders are given the state and not the page.
QWidget* OrganizationManagementPage::keep(const QString& key, const std::function<QWidget*()>& make)
{
    return KeptElements::keep(key, make);
}

void OrganizationManagementPage::scheduleRedraw()
{
    // Several changes in one turn cost one redraw: the first sets the flag and starts the timer,
    // the others return here.
    if (m_pending)
        return;
    m_pending = true;
    // A change often comes from a control's own signal; replacing the frame then would delete
    // the control while it still runs.
    QTimer::singleShot(0, this, [this] {
        // A direct call of redrawNow may have drawn the state and cleared the flag since the timer
        // was started; there is then nothing left to do.
        if (m_pending)
            redrawNow();
    });
}

void OrganizationManagementPage::redrawNow()
{
    // Cleared before building, so a change signalled during the build schedules another redraw
    // instead of being lost.
    m_pending = false;
    // Once the state is gone, the frame drawn last stays in place.
    if (!m_state)
        return;
    // Moving a kept element takes the keyboard focus from it; a field being typed in gets it back.
    QPointer<QWidget> focused = QApplication::focusWidget();
    // The focus is examined before the old content is hidden, because hiding a widget takes the
    // focus from it.
    const bool refocus = m_kept.holdsFocus(focused);
    // A control that is made anew (a section chip, a paging button) hands the focus to its
    // successor of the same keys; otherwise the focus falls out of the page and the next Tab
    // lands on the window's own buttons (the theme, the lock).
    const FocusHandover handover = refocus ? FocusHandover(nullptr) : FocusHandover(m_content, focused);
    if (m_content) {
        // deleteLater removes the old frame only on a later turn. Hidden, it takes no room in the
        // layout beside the new one until then.
        m_content->hide();
        m_content->deleteLater();
    }
    // The build must run through m_kept: outside such a rebuild, keep() returns a fresh element,
    // and fields would lose their text and focus.
    m_content = m_kept.rebuild(this, [this] { return build(); });
    m_layout->addWidget(m_content);
    // `focused` is tested again because the rebuild may have destroyed that widget, which the
    // guarded pointer then reports as null.
    if (refocus && focused) {
        // Shown now rather than on the layout's own later turn, so the field can take the focus.
        m_content->show();
        focused->setFocus(Qt::OtherFocusReason);
    } else {
        handover.handTo(m_content);
    }
}

QWidget* OrganizationManagementPage::build()
{
    OrganizationManagementPageState& state = *m_state;
    OrganizationAccess& org = state.org();
    auto* column = new QWidget(this);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    QPushButton* refresh = vaultButton(QStringLiteral("Refresh"), ButtonKind::Outlined);
    refresh->setObjectName(QStringLiteral("management-refresh"));
    refresh->setIcon(symbolIcon(Symbol::Sync));
    refresh->setEnabled(!state.loading && !state.busy);
    // The page does not own the state, so the click goes through a guarded pointer and does
    // nothing once the state is gone.
    QPointer<OrganizationManagementPageState> target(&state);
    connect(refresh, &QPushButton::clicked, refresh, [target] {
        if (target)
            target->refresh();
    });
    const QString name = org.name && !org.name->isEmpty() ? *org.name : org.organizationId;
    layout->addWidget(Pages::heading(state.home(), QStringLiteral("Organization administration"), name, refresh));

    if (state.loading || state.busy) {
        auto* progress = new QProgressBar(column);
        progress->setObjectName(QStringLiteral("management-progress"));
        // A range from 0 to 0 turns QProgressBar into a busy indicator, as the share of work done
        // is not known.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedHeight(4);
        layout->addWidget(progress);
    }
    if (state.fetchedAt) {
        QWidget* fetched = ManagementBlocks::caption(
            QStringLiteral("Reports fetched ") + fetchedTime(*state.fetchedAt) +
            QStringLiteral(". Activity and access summaries are server-reported; names and organization authority are "
                           "verified separately on this client."));
        fetched->setObjectName(QStringLiteral("management-fetched"));
        layout->addWidget(fetched);
    }
    if (missingCapabilities(state.report))
        layout->addWidget(notice(QStringLiteral("management-capability-notice"),
                                 QStringLiteral("This server provides reports but has not enabled all administration "
                                                "actions. Unavailable actions are disabled until its administration "
                                                "upgrade is completed."),
                                 kAmber, column));
    if (awaitingProtocolCutover(org))
        layout->addWidget(notice(QStringLiteral("management-protocol-notice"),
                                 QStringLiteral("An owner must use Overview → Review authorization upgrade, or complete "
                                                "an approved security-policy update, before making changes. Suspending "
                                                "a member, blocking a device, revoking access and transferring custody "
                                                "stay available. Existing history remains readable."),
                                 kAmber, column));
    if (state.error)
        layout->addWidget(notice(QStringLiteral("management-error"), *state.error, kRed, column));
    const bool rotationSection = state.section == QLatin1String("Incidents") || state.section == QLatin1String("Recovery");
    if (state.rotationMessage && rotationSection)
        layout->addWidget(notice(QStringLiteral("management-rotation-message"), *state.rotationMessage, kAmber, column));
    layout->addWidget(chips());
    layout->addSpacing(8);

    const ManagementSections& sections = managementSections();
    // The slot is tested first because calling an empty std::function throws. A filled slot may
    // still return null, meaning that it has no card to show.
    if (rotationSection && holdsRotation(org) && sections.localRotationStatus)
        if (QWidget* rotation = sections.localRotationStatus(state))
            layout->addWidget(rotation);
    if (sections.pendingExclusions)
        if (QWidget* pending = sections.pendingExclusions(state))
            layout->addWidget(pending);

    QWidget* content = nullptr;
    // The loading text appears only while there is no report yet. During a later refresh the
    // section stays visible with the report it has, and an empty report with no load running means
    // that access has to be restored.
    if (state.report.isEmpty() && state.loading) {
        content = ManagementBlocks::emptyState(QStringLiteral("Loading organization administration…"));
    } else if (!state.report.isEmpty()) {
        const auto builder = sections.pages.constFind(state.section);
        const auto overview = sections.pages.constFind(QStringLiteral("Overview"));
        // A section name without an entry falls back to the Overview. That entry is dereferenced
        // unchecked, so "Overview" must stay in the table; the defaults put it there.
        const ManagementSections::Builder& chosen = builder != sections.pages.constEnd() ? *builder : *overview;
        content = chosen ? chosen(state) : unavailableSection(state);
    } else {
        content = ManagementBlocks::emptyState(
            QStringLiteral("An unlocked owner or administrator session is required. Refresh after restoring access."));
    }
    // A section that named its own widget keeps that name. emptyState() names its label and not
    // the block around it, so such a block becomes "management-section".
    content->setObjectName(content->objectName().isEmpty() ? QStringLiteral("management-section") : content->objectName());
    layout->addWidget(content);
    return column;
}

QWidget* OrganizationManagementPage::chips()
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("management-chips"));
    auto* flow = new FlowLayout(8, 8, row);
    // Every section stays reachable whatever the viewer's role or the server's capabilities: the
    // actions inside are gated instead.
    for (const QString& name : managementSectionNames()) {
        const bool selected = m_state->section == name;
        QPushButton* chip = vaultButton(name, selected ? ButtonKind::Filled : ButtonKind::Outlined, row);
        chip->setObjectName(QStringLiteral("management-section-") + name.toLower());
        // A checkable button flips its own mark before it emits clicked, which is why the handler
        // below sets the mark back from the state.
        chip->setCheckable(true);
        chip->setChecked(selected);
        QPointer<OrganizationManagementPageState> target(m_state);
        connect(chip, &QPushButton::clicked, chip, [target, name, chip] {
            // The chip stays as the state says until the redraw; a click never unticks it.
            chip->setChecked(target && target->section == name);
            if (target)
                target->move(name);
        });
        flow->addWidget(chip);
    }
    return row;
}

// --- Building blocks ------------------------------------------------------------------------------------

namespace ManagementBlocks {

QWidget* card(const QString& title, const QList<QWidget*>& children, const std::optional<QString>& subtitle)
{
    auto* inner = new QWidget;
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* heading = new QLabel(title, inner);
    heading->setWordWrap(true);
    setTextStyle(heading, TextStyle::TitleMedium);
    layout->addWidget(heading);
    // No subtitle leaves the caption out, while an empty string still adds an empty caption.
    if (subtitle)
        layout->addWidget(caption(*subtitle));
    for (QWidget* child : children)
        layout->addWidget(child);
    return new Panel(inner, 16);
}

QWidget* caption(const QString& text)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    setTextStyle(label, TextStyle::Small);
    return label;
}

QWidget* emptyState(const QString& text)
{
    auto* block = new QWidget;
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 28, 0, 28);
    auto* label = new QLabel(text, block);
    label->setObjectName(QStringLiteral("management-empty"));
    label->setWordWrap(true);
    layout->addWidget(label);
    return block;
}

QPushButton* action(OrganizationManagementPageState& state, const QString& label, std::function<void()> handler,
                    ActionOptions options)
{
    QPushButton* button = vaultButton(label, ButtonKind::Outlined);
    button->setIcon(options.icon ? *options.icon : symbolIcon(Symbol::ChevronRight));
    // supports() is asked with the visible label, so rewording a button can change whether it is
    // enabled. An empty handler also disables it. The result is fixed when the button is made; a
    // change of busy or loading takes effect with the next redraw's button.
    const bool enabled = !state.busy && !state.loading && options.enabled && state.supports(label) && handler;
    button->setEnabled(enabled);
    if (enabled)
        QObject::connect(button, &QPushButton::clicked, button, [handler = std::move(handler)] { handler(); });
    return button;
}

QWidget* select(OrganizationManagementPageState& state, const QString& label, const QString& value,
                const AdminOptions& options, std::function<void(const QString&)> onChanged, int width)
{
    // With the label "Role", the value "admin" and the options admin and member, the kept key is
    // select, Role, admin, admin, member, one per line. Once the state passes "member" as the
    // value, the third part differs and a new box is made.
    QStringList keys;
    for (const auto& [key, text] : options)
        keys.append(key);
    // Made anew whenever the label, the value or the set of options changes, so it always shows
    // what the state holds.
    const QString keptKey = QStringLiteral("select\n") + label + QLatin1Char('\n') + value + QLatin1Char('\n') +
                            keys.join(QLatin1Char('\n'));
    auto* block = OrganizationManagementPage::keep(keptKey, [&] {
        auto* made = new QWidget;
        auto* layout = new QVBoxLayout(made);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        layout->addWidget(fieldLabel(label, made));
        auto* box = new QComboBox(made);
        box->setObjectName(QStringLiteral("management-select-") + label);
        box->setFixedWidth(width);
        auto* view = new QListView(box);
        view->setTextElideMode(Qt::ElideRight);
        box->setView(view);
        for (const auto& [key, text] : options)
            box->addItem(text, key);
        const int index = keys.indexOf(value);
        // A value in third place selects index 2. An unknown value gives -1 and falls back to the
        // first option, and with no options nothing is selected. Setting the index here calls no
        // handler, because activated is emitted only for a choice by the user.
        box->setCurrentIndex(index >= 0 ? index : (keys.isEmpty() ? -1 : 0));
        layout->addWidget(box);
        return made;
    });
    auto* box = block->findChild<QComboBox*>();
    // Set outside the maker, since a kept box skips the maker and must still follow the busy state
    // on every redraw.
    box->setEnabled(!state.busy);
    // A kept box still carries the connection of the redraw before. Without this, one choice would
    // call the handlers of earlier redraws as well as the new one.
    QObject::disconnect(box, &QComboBox::activated, nullptr, nullptr);
    QObject::connect(box, &QComboBox::activated, box, [box, onChanged = std::move(onChanged)](int index) {
        if (onChanged)
            onChanged(box->itemData(index).toString());
    });
    return block;
}

QWidget* input(OrganizationManagementPageState&, const QString& label, std::function<void(const QString&)> onChanged,
               const QString& initial, int width)
{
    // The label alone is the kept key, so two inputs in one frame need different labels. `initial`
    // matters only when the field is first made; on later redraws the maker is skipped and the
    // typed text stays.
    QWidget* block = OrganizationManagementPage::keep(QStringLiteral("input\n") + label, [&] {
        auto* made = new QWidget;
        auto* layout = new QVBoxLayout(made);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        layout->addWidget(fieldLabel(label, made));
        auto* field = new ConsoleInput;
        field->setObjectName(QStringLiteral("management-input-") + label);
        field->setFixedWidth(width);
        field->setText(initial);
        layout->addWidget(field);
        return made;
    });
    // The search is by QLineEdit because ConsoleInput has no Q_OBJECT of its own. The cast holds
    // as long as the maker above puts a ConsoleInput in the block. The handler is replaced on
    // every redraw, so a kept field calls the one that belongs to the current frame.
    static_cast<ConsoleInput*>(block->findChild<QLineEdit*>())->setHandler(std::move(onChanged));
    return block;
}

}  // namespace ManagementBlocks

}  // namespace quorvane
