// The share dialog. Once a Send has passed its input checks the share is "prepared": its expiry,
// permissions and recipients are fixed for the rest of the opening, because the preparation on the
// server already carries them, and a retry only continues with the recipients not yet reached.

#include "app/interface/organization/share_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/dialogs/dialog_frame.h"
#include "app/interface/focus_handover.h"
#include "app/interface/home_state.h"
#include "app/interface/organization/share_recipient_picker.h"
#include "app/interface/organization/sharing_ui.h"
#include "app/interface/pages/flow_layout.h"
#include "app/interface/pages/page_frame.h"
#include "app/interface/screen_hooks.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/connection/organization_vault.h"
#include "app/organization/connection/signed_actions.h"
#include "app/organization/rotation/rotation_job.h"
#include "app/organization/rotation/share_offers.h"
#include "app/organization/rules/local_exclusions.h"
#include "app/organization/rules/recovery_custody.h"
#include "app/organization/sharing/member_directory.h"
#include "app/organization/sharing/personal_workspaces.h"
#include "app/sync/personal_sync.h"
#include "base/clock.h"
#include "base/errors.h"

namespace quorvane {

namespace {

// Lets a user share one record or group with the people or team chosen in a recipient picker, and
// starts the access manager if that was asked for instead. shareResource() brings the workspace up
// to date, opens a ShareDialog through the home screen and, once it closes, reads a flag shared
// with the dialog. Inside the dialog the handlers change member state and redraw() derives the
// widgets from it; send() checks the inputs and then makes one offer per recipient. The workspace,
// the dialog and the home screen can each go away during a wait, so each is checked again after
// waiting before it is used.
const QString kRead = QStringLiteral("read");
// In hours, so seven days; the limit that maxHours() falls back to when the organization policy
// holds no whole number.
constexpr qint64 kDefaultMaxHours = 168;
constexpr int kJustificationLength = 500;

// A right as the server names it, the text of its chip, and whether it also applies to a single
// record; the rights with onRecords false get a chip for groups alone.
struct Permission {
    const char* name;
    const char* label;
    bool onRecords;
};

// In the order of their chips.
constexpr Permission kPermissions[] = {
    {"read", "Read", true},           {"write", "Edit details", true},       {"delete", "Delete", true},
    {"share", "Share", true},         {"owner", "Owner", true},              {"addrecord", "Add records", false},
    {"deleterecord", "Delete records", false}, {"editrecord", "Edit records", false},
};

// One choice of the template box; picking it replaces the chosen rights with this set, plus
// "read".
struct PermissionTemplate {
    QString id;
    QString name;
    QSet<QString> rights;
};

// Reads a JSON list leniently: anything but a list gives an empty set, entries that are not text
// are skipped, and duplicates collapse.
QSet<QString> textSet(const JsonValue& list)
{
    QSet<QString> texts;
    for (const JsonValue& entry : list.isList() ? list.toList() : JsonArray())
        if (entry.isText())
            texts.insert(entry.toText());
    return texts;
}

// The templates of the verified journal for this kind of item: by id in the journal's order, a
// later entry replacing an earlier one, deleted ones and those of the other kind left out.
QList<PermissionTemplate> permissionTemplates(const OrganizationAccess& access, bool isGroup)
{
    struct Entry {
        qint64 position;
        JsonObject data;
    };
    // The entries are collected first because a later one can only replace an earlier one once all
    // are in revision order; the loop below does not rely on the order in which the governance
    // object yields them.
    std::vector<Entry> entries;
    const JsonValue governance = AuthorityJournal::journalOf(access)[QStringLiteral("governance")];
    for (const auto& [proof, claims] : governance.isObject() ? governance.toObject() : JsonObject()) {
        if (claims[QStringLiteral("op")] != JsonValue("organization.template.update")
            || !claims[QStringLiteral("data")].isObject())
            continue;
        const JsonObject data = claims[QStringLiteral("data")].toObject();
        // An entry without a whole-number revision counts as 0 and so sorts before those with
        // positive revisions, which then win over it.
        entries.push_back({data.value(QStringLiteral("authorityRevision")).integerOr(0), data});
    }
    // Stable, so entries of equal revision keep the order in which they were collected and the
    // result does not vary between openings.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.position < b.position; });
    QStringList order;
    QHash<QString, JsonObject> latest;
    for (const Entry& entry : entries) {
        const JsonValue id = entry.data.value(QStringLiteral("id"));
        if (!id.isText())
            continue;
        // An id takes its place at its first appearance while its data keeps being replaced. With
        // A at revision 3, B at 5 and A again at 7, the order is A, B and A shows the data of
        // revision 7.
        if (!latest.contains(id.toText()))
            order.append(id.toText());
        latest.insert(id.toText(), entry.data);
    }
    QList<PermissionTemplate> offered;
    const QString kind = isGroup ? QStringLiteral("group") : QStringLiteral("record");
    for (const QString& id : order) {
        const JsonObject& data = latest[id];
        // Tested on the latest entry alone, after all replacements: a template deleted at revision
        // 7 disappears although revision 3 offered it, and one updated again after its deletion
        // comes back.
        if (data.value(QStringLiteral("deleted")) == JsonValue(true) || data.value(QStringLiteral("kind")) != JsonValue(kind))
            continue;
        // A template without a text name is listed under its id, so the box has no blank row.
        offered.append({id, data.value(QStringLiteral("name")).textOr(id), textSet(data.value(QStringLiteral("rights")))});
    }
    return offered;
}

// The dialog moves one way: editable, then prepared once the inputs of the first Send pass, with a
// further sending state during each attempt. It starts out fixed when it resumes a saved request
// for the same item. A failed attempt ends the sending state but not the prepared one, so a retry
// carries the same expiry and rights.
class ShareDialog : public QDialog {
public:
    // Reads everything the widgets depend on before build(), which chooses its widgets by the
    // policy, the templates and the resuming state. The access object must be alive here; later
    // uses go through the m_alive check.
    ShareDialog(VaultHomeState& state, OrganizationAccess* access, QString title, QString itemId, bool isGroup,
                std::shared_ptr<bool> manageAccess, QWidget* parent)
        : QDialog(parent),
          m_state(state),
          m_access(access),
          m_alive(access->lifetime()),
          m_title(std::move(title)),
          m_itemId(std::move(itemId)),
          m_isGroup(isGroup),
          m_manageAccess(std::move(manageAccess))
    {
        setObjectName(QStringLiteral("share-dialog"));
        OrganizationConnections& connections = state.s().organizationConnections();
        // A failure to determine the own identity does not stop the dialog from opening; m_self
        // then stays empty.
        try {
            m_self = OrganizationSharing::identityId(connections, *access);
        } catch (...) {
        }
        // The rotation job may belong to another item, so m_saved can be set without m_resuming.
        // Code that reads m_saved must test m_resuming first.
        if (const JsonObject* job = OrganizationRotation::rotationJob(*access);
            job && job->value(QStringLiteral("share")).isObject())
            m_saved = job->value(QStringLiteral("share")).toObject();
        m_resuming = m_saved && m_saved->value(QStringLiteral("resourceId")) == JsonValue(m_itemId);
        // Copied once, so the policy can still be read by redraw() after the workspace is gone; a
        // policy change while the dialog is open does not reach it.
        const JsonValue policy = AuthorityJournal::journalOf(*access)[QStringLiteral("securityPolicy")];
        m_policy = policy.isObject() ? policy.toObject() : JsonObject();
        m_templates = permissionTemplates(*access, m_isGroup);
        if (m_resuming) {
            const JsonValue expires = m_saved->value(QStringLiteral("expiresAt"));
            if (expires.isInteger())
                m_expiresAt = expires.toInteger();
            // Whether the saved request is temporary follows from its having an expiry; the
            // current policy does not change a request already made.
            m_temporary = m_expiresAt.has_value();
            m_rights = textSet(m_saved->value(QStringLiteral("rights")));
        } else {
            // A new share starts with reading alone, and is temporary from the start where the
            // organization's policy demands it.
            m_temporary = !access->personal() && requiresTemporary();
            m_rights = {kRead};
        }
        build();
        connect(&m_state, &VaultHomeState::rebuilt, this, [this] { redraw(); });
        redraw();
    }

    ~ShareDialog() override
    {
        // The inputs are not kept once the dialog is gone.
        if (m_duration)
            m_duration->clear();
        if (m_justification)
            m_justification->clear();
    }

private:
    bool organization() const { return !m_access->personal(); }
    bool requiresTemporary() const { return m_policy.value(QStringLiteral("requireTemporaryAccess")) == JsonValue(true); }
    // A missing limit, or one that is not a whole number, gives 168 hours; a whole number is taken
    // as it stands.
    qint64 maxHours() const
    {
        const JsonValue limit = m_policy.value(QStringLiteral("maxTemporaryAccessHours"));
        return limit.isInteger() ? limit.toInteger() : kDefaultMaxHours;
    }
    // True while expiry, rights and their inputs must not change. The handlers test it as well as
    // redraw(), so disabling the widgets is not the sole barrier.
    bool fixed() const { return m_sending || m_prepared || m_resuming; }
    // The expiry test must come first: redraw() calls this after a workspace was dropped, when
    // m_access may no longer be read.
    bool custodian() const
    {
        return !m_alive.expired() && OrganizationSecurity::currentCustodian(*m_access, m_itemId) == m_self;
    }

    // Plain text keeps a title containing markup characters from being rendered as rich text; the
    // key becomes the object name by which the label can be found.
    QLabel* text(const QString& shown, const QString& key, QWidget* parent, TextStyle style = TextStyle::Body)
    {
        auto* label = new QLabel(shown, parent);
        label->setObjectName(key);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        setTextStyle(label, style);
        return label;
    }

    Notice* notice(const QString& shown, const QString& key, QRgb colour, QWidget* parent)
    {
        auto* made = new Notice(shown, QColor::fromRgba(colour), parent);
        made->setObjectName(key);
        return made;
    }

    // Creates the widgets once, without their changing state; the redraw() that follows in the
    // constructor sets enabling, visibility and texts. Widgets that depend on the workspace kind
    // or on the templates may not be created, and their pointers then stay null.
    void build()
    {
        const QString heading = QStringLiteral("Share ") + (m_isGroup ? QStringLiteral("group") : QStringLiteral("record"));
        setWindowTitle(heading);
        DialogFrame frame(this, heading, 530);
        QWidget* column = frame.contentWidget();
        m_scroll = frame.scroll();
        QVBoxLayout* rows = frame.content();
        rows->setSpacing(10);
        rows->addWidget(text(m_title, QStringLiteral("share-item-title"), column, TextStyle::TitleMedium));

        const QString self = m_self;
        OrganizationAccess* access = m_access;
        // The picker reports through chosen(), which is the one place that stores the choice. Its
        // suspension test reads the access object by raw pointer, so it may run only while the
        // workspace is alive.
        m_picker = new ShareRecipientPicker(
            m_state, *access, m_self,
            [access](const QString& id) { return OrganizationSecurity::memberSuspended(*access, id); },
            [this](const ShareRecipientChoice& choice) { chosen(choice); }, column);
        rows->addWidget(m_picker);

        if (!m_templates.isEmpty()) {
            m_template = new QComboBox;
            m_template->setObjectName(QStringLiteral("share-template"));
            m_template->setPlaceholderText(QStringLiteral("None"));
            for (const PermissionTemplate& offered : m_templates)
                m_template->addItem(offered.name, offered.id);
            m_template->setCurrentIndex(-1);
            // activated comes from the user's pick and not from code, so no m_drawing test is
            // needed. The rights are copied once: later chip clicks change m_rights while the box
            // goes on showing the template's name.
            connect(m_template, &QComboBox::activated, this, [this](int index) {
                if (index < 0 || index >= m_templates.size() || fixed())
                    return;
                // "Read" is part of every share: a template without it must not make a share that
                // cannot even be opened.
                m_rights = m_templates[index].rights;
                m_rights.insert(kRead);
                redraw();
            });
            rows->addWidget(labelField(QStringLiteral("Permission template (optional)"), m_template, column));
        }

        rows->addWidget(new Eyebrow(QStringLiteral("Permissions"), column));
        auto* chips = new QWidget(column);
        auto* chipFlow = new FlowLayout(8, 8, chips);
        for (const Permission& permission : kPermissions) {
            // A record gets the five chips from "read" to "owner"; a group gets all eight.
            if (!m_isGroup && !permission.onRecords)
                continue;
            const QString name = QString::fromLatin1(permission.name);
            QPushButton* chip = vaultButton(QString::fromLatin1(permission.label), ButtonKind::Outlined, chips);
            chip->setObjectName(QStringLiteral("share-right-") + name);
            chip->setCheckable(true);
            // The click has already flipped the chip when this runs, so a refused change needs a
            // redraw to set it back from m_rights. clicked is not emitted by setChecked(), so
            // redraw() cannot set this off.
            connect(chip, &QPushButton::clicked, this, [this, name](bool on) {
                if (fixed() || name == kRead)
                    return redraw();
                if (on)
                    m_rights.insert(name);
                else
                    m_rights.remove(name);
                redraw();
            });
            chipFlow->addWidget(chip);
            m_chips.emplace(name, chip);
        }
        rows->addWidget(chips);

        // Expiry and justification exist for organizations alone. In a personal workspace these
        // pointers stay null, which is why redraw(), send() and the destructor test them.
        if (organization()) {
            m_temporaryBox = new QCheckBox(QStringLiteral("Temporary access"), column);
            m_temporaryBox->setObjectName(QStringLiteral("share-temporary"));
            // Unlike clicked, toggled also fires when redraw() calls setChecked(); without the
            // m_drawing test that would start a redraw inside a redraw.
            connect(m_temporaryBox, &QCheckBox::toggled, this, [this](bool on) {
                if (m_drawing)
                    return;
                if (!fixed() && !requiresTemporary())
                    m_temporary = on;
                redraw();
            });
            rows->addWidget(m_temporaryBox);
            rows->addWidget(text(requiresTemporary() ? QStringLiteral("Required by organization policy")
                                                     : QStringLiteral("Server access expires; previously downloaded "
                                                                      "copies cannot be recalled."),
                                 QStringLiteral("share-temporary-note"), column, TextStyle::Small));
            m_duration = new QLineEdit;
            m_duration->setObjectName(QStringLiteral("share-duration"));
            m_duration->setInputMethodHints(Qt::ImhDigitsOnly);
            m_duration->setText(QStringLiteral("24"));
            // Shows the time left of the saved expiry, rounded up to whole hours: 5400 seconds are
            // 1.5 hours and show as 2. An expiry already past would give 0 or less and shows as 1.
            // The field is for display and for the range check in send(); the saved expiry itself
            // is kept.
            if (m_resuming && m_expiresAt) {
                const double left = double(*m_expiresAt - m_state.clock().nowSeconds()) / 3600.0;
                m_duration->setText(QString::number(std::clamp<qint64>(qint64(std::ceil(left)), 1, 8760)));
            }
            m_durationField = new QWidget(column);
            auto* durationRows = new QVBoxLayout(m_durationField);
            durationRows->setContentsMargins(0, 0, 0, 0);
            durationRows->setSpacing(4);
            durationRows->addWidget(labelField(QStringLiteral("Access duration in hours"), m_duration, m_durationField));
            durationRows->addWidget(text(QStringLiteral("Maximum ") + QString::number(maxHours()) + QStringLiteral(" hours"),
                                         QStringLiteral("share-duration-limit"), m_durationField, TextStyle::Small));
            rows->addWidget(m_durationField);
            m_justification = new QLineEdit;
            m_justification->setObjectName(QStringLiteral("share-justification"));
            m_justification->setMaxLength(kJustificationLength);
            if (m_resuming)
                m_justification->setText(m_saved->value(QStringLiteral("justification")).textOr());
            rows->addWidget(labelField(QStringLiteral("Access justification (no secrets)"), m_justification, column));
        }

        m_progress = text(QString(), QStringLiteral("share-progress"), column);
        rows->addWidget(m_progress);
        rows->addWidget(notice(m_isGroup ? QStringLiteral("Includes inheriting subgroups and future records. Restricted "
                                                          "branches are excluded.")
                                         : QStringLiteral("The recipient must accept before opening this record."),
                               QStringLiteral("share-item-notice"), kAmber, column));
        rows->addWidget(notice(QStringLiteral("New recipients get current and future versions. Earlier versions stay "
                                              "private through fresh keys. Sharing temporarily pauses edits while keys are "
                                              "prepared; existing recipients may need to accept refreshed keys. "
                                              "Recipients can keep any data they already received."),
                               QStringLiteral("share-keys-notice"), kAmber, column));
        m_custodianNotice = notice(QStringLiteral("Ask the current key custodian to add recipients. Delegated sharing "
                                                  "requires their key rotation."),
                                   QStringLiteral("share-custodian-notice"), kAmber, column);
        rows->addWidget(m_custodianNotice);
        if (m_resuming)
            rows->addWidget(notice(QStringLiteral("Resume the saved request for Identity ID ")
                                       + m_saved->value(QStringLiteral("recipientId")).textOr()
                                       + QStringLiteral(". Choose its original person or team. Only this pending "
                                                        "recipient will be sent; expiry, justification and permissions "
                                                        "are retained."),
                                   QStringLiteral("share-resume-notice"), kAmber, column));
        m_expiry = text(QString(), QStringLiteral("share-expiry"), column);
        rows->addWidget(m_expiry);

        m_teamReview = new QWidget(column);
        auto* review = new QVBoxLayout(m_teamReview);
        review->setContentsMargins(0, 0, 0, 0);
        review->setSpacing(6);
        m_refreshTeam = vaultButton(QStringLiteral("Refresh team membership"), ButtonKind::Outlined, m_teamReview);
        m_refreshTeam->setObjectName(QStringLiteral("share-refresh-team"));
        // A QCoro task starts running at the call and goes on when its Task object is destroyed,
        // so dropping it here does not cancel the refresh. The same holds for send() below.
        connect(m_refreshTeam, &QPushButton::clicked, this, [this] {
            QCoro::Task<> refreshing = refreshTeam();
            Q_UNUSED(refreshing);
        });
        review->addWidget(m_refreshTeam, 0, Qt::AlignLeft);
        // The sentence is longer than the dialog is wide: the box carries it as its name and a
        // wrapping label beside it shows it.
        const QString authorize = QStringLiteral("I reviewed the current team members and authorize retrying this "
                                                 "request with the updated team revision");
        auto* authorizeRow = new QHBoxLayout;
        authorizeRow->setSpacing(6);
        m_confirmTeam = new QCheckBox(m_teamReview);
        m_confirmTeam->setObjectName(QStringLiteral("share-confirm-team"));
        m_confirmTeam->setAccessibleName(authorize);
        authorizeRow->addWidget(m_confirmTeam, 0, Qt::AlignTop);
        QLabel* authorizeText = text(authorize, QStringLiteral("share-confirm-team-text"), m_teamReview);
        authorizeRow->addWidget(authorizeText, 1);
        review->addLayout(authorizeRow);
        // redraw() sets this box too, and toggled fires for that as well; the test limits the
        // handler to the user's own ticks.
        connect(m_confirmTeam, &QCheckBox::toggled, this, [this](bool on) {
            if (m_drawing)
                return;
            m_confirmUpdatedTeam = on;
            redraw();
        });
        rows->addWidget(m_teamReview);

        m_error = notice(QString(), QStringLiteral("share-error"), kRed, column);
        rows->addWidget(m_error);

        m_cancel = vaultButton(QStringLiteral("Cancel"), ButtonKind::Text, this);
        m_cancel->setObjectName(QStringLiteral("share-cancel"));
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        m_manage = vaultButton(QStringLiteral("Manage access"), ButtonKind::Text, this);
        m_manage->setObjectName(QStringLiteral("share-manage-access"));
        // The flag must be set before reject(), because shareResource() reads it after the dialog
        // has closed. It is shared rather than a member so that it outlives the dialog.
        connect(m_manage, &QPushButton::clicked, this, [this] {
            *m_manageAccess = true;
            reject();
        });
        m_send = vaultButton(QStringLiteral("Send invitation"), ButtonKind::Filled, this);
        m_send->setObjectName(QStringLiteral("send-share-invitation"));
        m_send->setDefault(true);
        connect(m_send, &QPushButton::clicked, this, [this] {
            QCoro::Task<> sending = send();
            Q_UNUSED(sending);
        });
        frame.actions()->addWidget(m_cancel);
        frame.actions()->addWidget(m_manage);
        frame.actions()->addWidget(m_send);
    }

    // The one rule for whether Send may be pressed; redraw() enables the button by it and send()
    // asks again. A changed team can be confirmed, whereas a changed recipient blocks sending
    // until the dialog is closed.
    bool sendAllowed() const
    {
        if (!m_choice || !m_choice->ready() || m_recipientChanged || (m_teamChanged && !m_confirmUpdatedTeam) || m_sending)
            return false;
        // A resumed request must go to the team it was made for, or to no team if it had none, and
        // the choice must still contain the saved recipient. Choosing that person alone does not
        // match a request made through a team.
        if (m_resuming) {
            const JsonValue savedTeam = m_saved->value(QStringLiteral("teamId"));
            const std::optional<QString> team = savedTeam.isText() ? std::optional<QString>(savedTeam.toText()) : std::nullopt;
            if (m_choice->teamId() != team
                || !m_choice->identityIds().contains(m_saved->value(QStringLiteral("recipientId")).textOr()))
                return false;
        }
        // Asked last and afresh on each call, since custody can move to someone else while the
        // dialog is open.
        return custodian();
    }

    // Brings the widgets in line with the members, and can be called at any time after build().
    // m_drawing is set throughout, so signals caused by these setters do not count as user input.
    void redraw()
    {
        m_drawing = true;
        // A workspace dropped while the dialog is open: nothing of it is read any more (the picker
        // turns itself off), nothing can be sent, and the dialog says why.
        const bool gone = m_alive.expired();
        if (gone && !m_errorText)
            m_errorText = errorText(StateError(QStringLiteral("Organization locked during operation")));
        // Comes before everything that depends on m_choice: a choice reported during the rebuild
        // is stored by chosen() without a nested redraw, and the lines below then draw from it.
        m_picker->rebuild(m_sending, m_prepared);
        const bool editable = !fixed() && !gone;
        if (m_template)
            m_template->setEnabled(editable);
        for (const auto& [name, chip] : m_chips) {
            chip->setChecked(m_rights.contains(name));
            // "Read" stays ticked and disabled, because no share goes without it.
            chip->setEnabled(editable && name != kRead);
        }
        if (m_temporaryBox) {
            m_temporaryBox->setChecked(m_temporary);
            m_temporaryBox->setEnabled(editable && !requiresTemporary());
            // Only the duration is hidden for a permanent share; the justification stays, since it
            // can be given there too.
            m_durationField->setVisible(m_temporary);
            m_duration->setEnabled(editable);
            m_justification->setEnabled(editable);
        }
        m_progress->setText(QString::number(m_sent.size())
                            + QStringLiteral(" individual offers sent. Retry continues with remaining recipients."));
        m_progress->setVisible(!m_sent.isEmpty());
        m_custodianNotice->setVisible(!gone && !custodian());
        // The promise to keep the exact expiry holds once the request is prepared or resumed;
        // before that the expiry would still follow the duration field.
        const bool showExpiry = (m_prepared || m_resuming) && m_expiresAt;
        if (showExpiry)
            m_expiry->setText(QStringLiteral("This request expires at ") + SharingUi::shareTime(*m_expiresAt)
                              + QStringLiteral(". Retries keep this exact expiry and permissions."));
        m_expiry->setVisible(showExpiry);
        // Team review is offered for a chosen team alone, when its membership changed or an error
        // is showing, since a refusal may be due to an outdated member list.
        m_teamReview->setVisible(m_choice && m_choice->teamId() && (m_errorText || m_teamChanged));
        // Qt would pass the focus of the pressed button on to a confirmation below it, where the next
        // Space ticks what was never reviewed: the dialog holds it while the members load.
        setEnabledHoldingFocus(m_refreshTeam, !m_sending && !m_refreshing, this);
        m_confirmTeam->setChecked(m_confirmUpdatedTeam);
        m_confirmTeam->setEnabled(!m_sending);
        // Must be worked out before the next line replaces the message it compares with. Redraws
        // with an unchanged error then do not scroll the dialog away from where the user is.
        const bool newError = m_errorText && (!m_error->isVisibleTo(this) || m_error->message() != *m_errorText);
        m_error->setMessage(m_errorText.value_or(QString()));
        m_error->setVisible(m_errorText.has_value());
        if (newError) {
            // A failure below the fold would go unseen: bring it into view once it is laid out.
            QPointer<QScrollArea> scroll(m_scroll);
            QPointer<Notice> shown(m_error);
            // Runs on the next turn of the event loop, when the newly shown notice has its place
            // in the layout; the guarded pointers cover a dialog closed in between.
            QTimer::singleShot(0, this, [scroll, shown] {
                if (scroll && shown)
                    scroll->ensureWidgetVisible(shown);
            });
        }
        m_cancel->setEnabled(!m_sending);
        m_manage->setEnabled(!m_sending && !gone);
        m_send->setText(m_sending ? QStringLiteral("Sending…") : QStringLiteral("Send invitation"));
        m_send->setEnabled(sendAllowed());
        m_drawing = false;
    }

    // The picker's report, applied in one redraw.
    void chosen(const ShareRecipientChoice& next)
    {
        // Before the first attempt the user may choose freely. Afterwards a different set of
        // people, team or team revision counts as a change against the last report, so repeating
        // the same choice does nothing.
        if (m_prepared && m_choice
            && (next.identityIds() != m_choice->identityIds() || next.teamId() != m_choice->teamId()
                || next.teamRevision() != m_choice->teamRevision())) {
            // A tick given for the earlier membership must not authorize this one.
            m_confirmUpdatedTeam = false;
            // Leaving the team, or choosing another, cannot be confirmed away: m_recipientChanged
            // is not reset for the life of this dialog. The same team with new members or a new
            // revision, say 5 after 4, takes the other branch and needs the user's tick.
            if (!next.teamId() || next.teamId() != m_choice->teamId()) {
                m_recipientChanged = true;
                m_errorText = QStringLiteral("The recipient changed. Close this dialog and review the original pending "
                                             "request before retrying.");
            } else {
                m_teamChanged = true;
                m_errorText = QStringLiteral("The team changed. Review its current members and explicitly confirm this "
                                             "retry.");
            }
        }
        // A resumed request is measured against the saved revision rather than the previous
        // report, so a team that changed before this dialog opened is noticed at the first choice.
        // Saved at 3 and now at 4, it needs confirmation before Send is enabled.
        if (m_resuming) {
            const JsonValue savedTeam = m_saved->value(QStringLiteral("teamId"));
            const JsonValue savedRevision = m_saved->value(QStringLiteral("teamRevision"));
            const std::optional<QString> team = savedTeam.isText() ? std::optional<QString>(savedTeam.toText()) : std::nullopt;
            const std::optional<qint64> revision =
                savedRevision.isInteger() ? std::optional<qint64>(savedRevision.toInteger()) : std::nullopt;
            if (next.teamId() == team && next.teamRevision() != revision)
                m_teamChanged = true;
        }
        // Stored after the comparisons above, which need the previous choice. During a redraw the
        // caller goes on to draw it; otherwise the redraw happens here.
        m_choice = next;
        if (!m_drawing)
            redraw();
    }

    // Checks the inputs, fixes the request, then offers it to one recipient after another. Nothing
    // waits before the loop, so members can be read directly up to there; inside it the dialog may
    // vanish and the work goes on from local copies. Failures are caught here and shown, as nobody
    // awaits the task.
    QCoro::Task<> send()
    {
        if (!sendAllowed())
            co_return;
        QPointer<ShareDialog> self(this);
        QPointer<VaultHomeState> home(&m_state);
        // Everything in the dialog is off while the offers go out; the focus would leave the
        // dialog, which takes it back on a control of its own choosing, not the one a refusal is
        // about.
        FocusHold hold(this);
        m_sending = true;
        m_errorText.reset();
        redraw();
        try {
            // Comes before anything that reads m_access. It throws like the input checks, so the
            // refusal is shown through the same handler.
            if (m_alive.expired())
                throw StateError(QStringLiteral("Organization locked during operation"));
            const QString durationText = m_duration ? m_duration->text().trimmed() : QString();
            bool whole = false;
            // An empty or fractional text leaves whole false, which matters for temporary access
            // alone. With a limit of 168, "168" passes while "0", "169" and "2.5" are refused.
            const qint64 hours = durationText.toLongLong(&whole);
            const QString justification = m_justification ? m_justification->text().trimmed() : QString();
            if (m_temporary) {
                if (!whole || hours < 1 || hours > maxHours())
                    throw StateError(QStringLiteral("Enter a duration within the organization policy limit"));
                if (justification.isEmpty())
                    throw StateError(QStringLiteral("Enter the justification for temporary access"));
            }
            // The expiry is computed at the first attempt that passes the checks, 24 hours giving
            // 86400 seconds. A retry must not compute it again, or later recipients would get
            // another expiry than earlier ones.
            if (!m_prepared && !m_resuming)
                m_expiresAt = m_temporary ? std::optional<qint64>(signedExpiryAt(m_state.s(), m_access->origin,
                                                                                 hours * 3600))
                                          : std::nullopt;
            // Set only after the duration and justification passed, so that a refusal of either
            // leaves the form editable for correction.
            m_prepared = true;
            // A resumed request reaches its one saved recipient, even if the chosen team has more
            // members.
            const QStringList recipients = m_resuming ? QStringList{m_saved->value(QStringLiteral("recipientId")).textOr()}
                                                      : m_choice->identityIds();
            // A null QString compares equal to an empty one, so this also refuses a list
            // containing an empty id.
            if (recipients.isEmpty() || recipients.contains(QString()))
                throw StateError(QStringLiteral("Choose at least one recipient"));
            redraw();

            // Everything the offers need, so they can go on after the dialog is dismissed.
            OrganizationConnections* connections = &m_state.s().organizationConnections();
            // A raw pointer that keeps nothing alive; the weak pointer beside it must be tested
            // before each use.
            OrganizationAccess* access = m_access;
            const std::weak_ptr<const void> alive = m_alive;
            const QString itemId = m_itemId;
            const QSet<QString> rights = m_rights;
            const QSet<QString> verified = m_choice->verifiedIds();
            const bool inOrganization = organization();
            OrganizationSharing::ShareOptions options;
            options.expiresAt = m_expiresAt;
            options.teamId = m_choice->teamId();
            options.teamRevision = m_choice->teamRevision();
            options.confirmUpdatedTeam = m_confirmUpdatedTeam;
            // Sent for permanent shares too when the user wrote one; left unset when blank rather
            // than sent as empty text.
            if (!justification.isEmpty())
                options.justification = justification;
            // The people reached by earlier attempts. If the second of three offers failed, the
            // retry skips the first and continues with the second.
            const QSet<QString> done = m_sent;
            for (const QString& recipient : recipients) {
                if (done.contains(recipient))
                    continue;
                // Repeated for each recipient, because the workspace can be locked or dropped
                // while the previous offer was being awaited.
                if (alive.expired())
                    throw StateError(QStringLiteral("Organization locked during operation"));
                OrganizationSharing::ShareOptions offer = options;
                // Decided per recipient on a copy of the shared options, so that one person's
                // verification does not carry over to the next.
                offer.requireOwnerVerification = inOrganization && verified.contains(recipient);
                QCoro::Task<> offering = OrganizationSharing::offerShare(*connections, access, itemId, recipient, rights,
                                                                         std::move(offer));
                co_await std::move(offering);
                if (self) {
                    // Recorded after each offer and not at the end: a failure further on then
                    // leaves m_sent exact, and the retry does not offer to the same person twice.
                    self->m_sent.insert(recipient);
                    self->redraw();
                }
            }
            // Every offer is out: the dialog closes, still sending, so nothing can be pressed again.
            if (self && self->isVisible())
                self->accept();
            // Reported by the home screen, so it appears even if the dialog was dismissed. The
            // number covers everyone in this request, including those reached by an earlier
            // attempt.
            if (home)
                home->toast(recipients.size() == 1 ? QStringLiteral("Share invitation sent")
                                                   : QStringLiteral("Share invitations sent to %1 people")
                                                         .arg(recipients.size()));
        } catch (const std::exception& error) {
            const QString failure = errorText(error);
            if (self && self->isVisible()) {
                self->m_errorText = failure;
                // Must precede the redraw, which enables the controls by it. m_prepared is left as
                // it is, so after a failed offer only a retry is possible, while a refused
                // duration can still be edited.
                self->m_sending = false;
                self->redraw();
                hold.release();
            } else if (home) {
                // The dialog was dismissed while the offers went on: the failure still has to be seen.
                home->toast(Pages::withoutBadState(failure));
            }
        }
    }

    // Loads the organization's members again. It stays apart from send(): neither starts a refresh
    // during sending, nor a second refresh during the first, and a failure is shown as the
    // dialog's error.
    QCoro::Task<> refreshTeam()
    {
        if (m_sending || m_refreshing || m_alive.expired())
            co_return;
        QPointer<ShareDialog> self(this);
        OrganizationConnections* connections = &m_state.s().organizationConnections();
        m_refreshing = true;
        redraw();
        std::optional<QString> failure;
        try {
            QCoro::Task<> loading = OrganizationVerification::loadMembers(*connections, m_access);
            co_await std::move(loading);
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
        // Members may not be touched after the wait until this has shown that the dialog still
        // exists.
        if (!self || !self->isVisible())
            co_return;
        self->m_refreshing = false;
        if (failure)
            self->m_errorText = failure;
        else
            self->m_confirmUpdatedTeam = false;
        self->redraw();
    }

    VaultHomeState& m_state;
    // Not owned, and may dangle once m_alive has expired.
    OrganizationAccess* m_access;
    std::weak_ptr<const void> m_alive;
    QString m_title;
    QString m_itemId;
    bool m_isGroup;
    std::shared_ptr<bool> m_manageAccess;
    QString m_self;

    // The share part of the pending rotation job, whichever item it is for; meaningful here only
    // together with m_resuming.
    std::optional<JsonObject> m_saved;
    bool m_resuming = false;
    // In seconds since the epoch; empty for permanent access. Set from the saved request or by the
    // first attempt, and kept from then on.
    std::optional<qint64> m_expiresAt;
    QList<PermissionTemplate> m_templates;
    JsonObject m_policy;
    bool m_temporary = false;
    QSet<QString> m_rights;
    std::optional<ShareRecipientChoice> m_choice;
    // Identity ids already offered to while this dialog is open; it starts empty on each opening.
    QSet<QString> m_sent;
    bool m_prepared = false;
    bool m_sending = false;
    bool m_recipientChanged = false;
    bool m_teamChanged = false;
    bool m_confirmUpdatedTeam = false;
    bool m_refreshing = false;
    // True inside redraw(); handlers of signals that code can also trigger return early on it.
    bool m_drawing = false;
    std::optional<QString> m_errorText;

    QScrollArea* m_scroll = nullptr;
    ShareRecipientPicker* m_picker = nullptr;
    QComboBox* m_template = nullptr;
    // The chips by the right's name as sent to the server, so redraw() can tick each from
    // m_rights.
    std::map<QString, QPushButton*> m_chips;
    QCheckBox* m_temporaryBox = nullptr;
    QWidget* m_durationField = nullptr;
    QLineEdit* m_duration = nullptr;
    QLineEdit* m_justification = nullptr;
    QLabel* m_progress = nullptr;
    Notice* m_custodianNotice = nullptr;
    QLabel* m_expiry = nullptr;
    QWidget* m_teamReview = nullptr;
    QPushButton* m_refreshTeam = nullptr;
    QCheckBox* m_confirmTeam = nullptr;
    Notice* m_error = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_manage = nullptr;
    QPushButton* m_send = nullptr;
};

}  // namespace

namespace SharingUi {

// Prepares the workspace, runs the dialog and possibly hands over to access management. Sharing
// from an unavailable workspace ends with a message on the home screen, while an unfinished
// personal synchronization throws to the caller.
QCoro::Task<> shareResource(VaultHomeState& state, QString title, QString itemId, QString workspaceKey, bool isGroup)
{
    QPointer<VaultHomeState> guard(&state);
    VaultStore& store = state.s();
    OrganizationConnections& connections = store.organizationConnections();
    // Sample mode has no server workspace; the null pointer leads to the message below.
    OrganizationAccess* access = store.sampleMode() ? nullptr : connections.organization(workspaceKey);
    // The local vault is shared through its personal server workspace. It is synchronized first,
    // so that the item on the server is in the state the user sees.
    if (!store.sampleMode() && workspaceKey == QLatin1String("local")) {
        PersonalSync& sync = store.personalSync();
        QCoro::Task<> syncing = sync.sync();
        co_await std::move(syncing);
        // The home screen may have gone during the wait, and state and what was reached through it
        // may not be used until this is checked.
        if (!guard)
            co_return;
        // The end of sync() is not proof of success: the connection, open conflicts, the status
        // and a run still in progress are each examined, and any of them stops the sharing.
        if (!sync.connected() || !sync.conflicts().isEmpty() || sync.status() != QLatin1String("Up to date")
            || sync.syncing())
            throw StateError(QStringLiteral("Finish personal server synchronization before sharing"));
        access = &OrganizationSharing::personalWorkspace(connections, sync, sync.scope());
        QCoro::Task<> loading = OrganizationVault::loadVault(connections, access);
        co_await std::move(loading);
        if (!guard)
            co_return;
    }
    // Covers an unknown workspace and a locked one alike; the null test has to come before
    // unlocked().
    if (store.sampleMode() || !access || !access->unlocked()) {
        state.toast(QStringLiteral("Connect and unlock the item’s server workspace before sharing"));
        co_return;
    }
    // Taken before the next wait, so that the check after it can tell whether access still points
    // to something.
    const std::weak_ptr<const void> alive = access->lifetime();
    // The dialog depends on what is loaded here: a sharing profile for a personal workspace, the
    // member list for an organization.
    if (access->personal()) {
        QCoro::Task<> profiling = access->personalSync->ensureSharingProfile();
        co_await std::move(profiling);
    } else {
        QCoro::Task<> loading = OrganizationVerification::loadMembers(connections, access);
        co_await std::move(loading);
    }
    if (!guard || !guard->home() || alive.expired())
        co_return;

    // Shared between the dialog, which sets it, and this coroutine, which reads it after the
    // dialog may have been destroyed.
    auto manageAccess = std::make_shared<bool>(false);
    VaultHomeState* target = guard.data();
    // Captures its values by copy, as the home screen calls it later with the parent it chooses.
    // The references to target and access hold because both were checked just above.
    std::function<QDialog*(QWidget*)> build = [target, access, title, itemId, isGroup, manageAccess](QWidget* parent) {
        return new ShareDialog(*target, access, title, itemId, isGroup, manageAccess, parent);
    };
    QCoro::Task<std::optional<int>> closing = guard->managedDialog(std::move(build));
    co_await std::move(closing);
    // Closing by Cancel or after sending leaves the flag false and ends here.
    if (!guard || !*manageAccess)
        co_return;
    // Once the caller's busy guard has let go: the access dialog runs under it again, so its
    // loading failures are the floating message rather than lost.
    const QString key = workspaceKey;
    // The guard is captured and tested again, because the home screen can go, or leave its home
    // state, before the event loop gets to this.
    QTimer::singleShot(0, guard.data(), [guard, key, itemId, title] {
        if (!guard || !guard->home())
            return;
        VaultHomeState* home = guard.data();
        QCoro::Task<> managing = home->perform([home, key, itemId, title] {
            return screenHooks().manageShares(*home, key, itemId, title);
        });
        Q_UNUSED(managing);
    });
}

}  // namespace SharingUi

}  // namespace quorvane
