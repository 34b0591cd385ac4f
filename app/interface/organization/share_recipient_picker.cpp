/*
 * Lets the user pick who receives a share: a pasted identity ID in personal access, otherwise a
 * member or a team of the organization. User input goes through change(), which applies it,
 * withdraws the confirmation unless the input was the confirmation itself, redraws and reports the
 * new choice. Reloaded data goes through rebuild(), which compares a text snapshot of what the
 * confirmation rested on and withdraws it on a difference. Both work out one roster and hand it to
 * binding() and render(), so snapshot and widgets agree. Both return early once the lifetime of
 * the access data has expired.
 */
#include "app/interface/organization/share_recipient_picker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/core/identity_id.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/organization/member_names.h"
#include "app/organization/authority/authority_journal.h"
#include "app/organization/connection/organization_connections.h"
#include "app/organization/management/organization_management_api.h"

namespace quorvane {

namespace {

const QString kIdentityId = QStringLiteral("identityId");
const QString kRevision = QStringLiteral("revision");
// Member labels longer than this are cut with an ellipsis, so a long name cannot push the
// verification mark out of the dialog.
constexpr int kLabelWidth = 380;

// Plain text is forced because these labels also show member names: a name containing markup is
// displayed as typed and not interpreted.
QLabel* line(const QString& text, QWidget* parent, TextStyle style = TextStyle::Body)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    setTextStyle(label, style);
    return label;
}

QLabel* selectable(const QString& text, QWidget* parent, TextStyle style)
{
    QLabel* label = line(text, parent, style);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// An absent text becomes a default JsonValue and not an empty string, so binding() keeps "no team"
// apart from a team whose ID is empty.
JsonValue orNull(const std::optional<QString>& text)
{
    return text ? JsonValue(*text) : JsonValue();
}

}  // namespace

// True as soon as one recipient lacks verification: with recipients A and B and only A verified, B
// makes it true. An empty recipient list gives false, which is why ready() tests for emptiness on
// its own.
bool ShareRecipientChoice::needsConfirmation() const
{
    return std::any_of(m_identityIds.begin(), m_identityIds.end(),
                       [this](const QString& id) { return !m_verifiedIds.contains(id); });
}

// A confirmation does not override the policy: with m_policyAllows false the choice stays unready
// even when the box is ticked. If all recipients are verified, m_confirmed is not consulted.
bool ShareRecipientChoice::ready() const
{
    return !m_identityIds.isEmpty() && m_policyAllows && (!needsConfirmation() || m_confirmed);
}

// personal() decides here which inputs exist, and m_identity is created in that mode alone. The
// first snapshot and render come last because render() touches widgets from the whole constructor.
// m_onChanged is not called from here, so the owner has to ask for the initial choice itself.
ShareRecipientPicker::ShareRecipientPicker(VaultHomeState& state, const OrganizationAccess& access,
                                           QString ownIdentityId, std::function<bool(const QString&)> excluded,
                                           std::function<void(const ShareRecipientChoice&)> onChanged, QWidget* parent)
    : QWidget(parent),
      m_state(state),
      m_access(access),
      m_alive(access.lifetime()),
      m_ownIdentityId(std::move(ownIdentityId)),
      m_excluded(std::move(excluded)),
      m_onChanged(std::move(onChanged))
{
    setObjectName(QStringLiteral("share-recipient-picker"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    if (personal()) {
        auto* caption = new Eyebrow(QStringLiteral("Your identity ID"), this);
        layout->addWidget(caption);
        QLabel* own = selectable(m_ownIdentityId, this, TextStyle::Mono);
        own->setObjectName(QStringLiteral("share-own-identity"));
        layout->addWidget(own);
        m_identity = new QLineEdit(this);
        m_identity->setObjectName(QStringLiteral("share-recipient-identity"));
        m_identity->setPlaceholderText(QStringLiteral("Paste their complete identity ID"));
        // An identity ID is compared character by character: nothing may complete or learn it.
        m_identity->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
        // The field itself holds the state, so there is nothing to apply. The empty change still
        // withdraws the confirmation and reports the new text. textEdited fires for user edits and
        // not for setText() or clear(), so clearing the field in the destructor does not come back
        // through here.
        connect(m_identity, &QLineEdit::textEdited, this, [this] { change([] {}); });
        layout->addWidget(labelField(QStringLiteral("Recipient identity ID"), m_identity, this));
        m_identityProblem = new Notice(QString(), QColor::fromRgba(kRed), this);
        m_identityProblem->setObjectName(QStringLiteral("share-recipient-identity-error"));
        layout->addWidget(m_identityProblem);
    } else {
        m_teamBox = new QComboBox;
        m_teamBox->setObjectName(QStringLiteral("share-person-or-team"));
        // activated is emitted for a pick by the user and not for setCurrentIndex(), so render()
        // can set the index without looping back. The "Individual member" row carries an empty
        // string, which becomes no team. m_member is left as it is, so returning from a team to
        // that row brings the earlier member back.
        connect(m_teamBox, &QComboBox::activated, this, [this](int index) {
            const QString value = m_teamBox->itemData(index).toString();
            change([this, value] {
                m_team = value.isEmpty() ? std::nullopt : std::optional<QString>(value);
            });
        });
        m_teamField = labelField(QStringLiteral("Share with"), m_teamBox, this);
        layout->addWidget(m_teamField);

        m_memberBox = new QComboBox;
        m_memberBox->setObjectName(QStringLiteral("share-member-picker"));
        m_memberBox->setPlaceholderText(QStringLiteral("Choose a member"));
        // render() casts the box's model to QStandardItemModel without a check, so the model set
        // here must be of that type. The box is its parent and deletes it.
        m_memberBox->setModel(new QStandardItemModel(m_memberBox));
        connect(m_memberBox, &QComboBox::activated, this, [this](int index) {
            const QString value = m_memberBox->itemData(index).toString();
            change([this, value] { m_member = value; });
        });
        m_memberField = labelField(QStringLiteral("Organization member"), m_memberBox, this);
        layout->addWidget(m_memberField);
        m_empty = line(QString(), this);
        m_empty->setObjectName(QStringLiteral("share-recipient-empty"));
        layout->addWidget(m_empty);
    }

    m_details = new QWidget(this);
    m_detailRows = new QVBoxLayout(m_details);
    m_detailRows->setContentsMargins(0, 0, 0, 0);
    m_detailRows->setSpacing(6);
    layout->addWidget(m_details);

    if (!personal()) {
        m_policy = line(QStringLiteral("Organization policy: share only with owner-verified members. An owner must "
                                       "verify other members first."),
                        this, TextStyle::Small);
        m_policy->setObjectName(QStringLiteral("share-verified-only"));
        layout->addWidget(m_policy);
    }

    m_confirm = new QCheckBox(this);
    m_confirm->setObjectName(QStringLiteral("confirm-share-recipient"));
    // render() calls setChecked(), which emits toggled as well. Without the m_rendering test, a
    // redraw that clears the box would re-enter change() and report a second time. The false
    // argument keeps change() from erasing the tick just applied.
    connect(m_confirm, &QCheckBox::toggled, this, [this](bool checked) {
        if (m_rendering)
            return;
        change([this, checked] { m_confirmed = checked; }, false);
    });
    layout->addWidget(m_confirm);
    m_confirmNote = line(QStringLiteral("This confirmation applies to this share only. It does not grant organization "
                                        "verification."),
                         this, TextStyle::Small);
    m_confirmNote->setObjectName(QStringLiteral("confirm-share-recipient-note"));
    layout->addWidget(m_confirmNote);

    // The data a confirmation rests on changes with every reload the store announces.
    connect(&m_state, &VaultHomeState::rebuilt, this, [this] { rebuild(m_busy, m_locked); });
    // Taking the snapshot before any reload gives rebuild() something to compare with; otherwise
    // the first reload would count as a change even with identical data.
    const Roster members = roster();
    m_snapshot = binding(members);
    render(members);
}

ShareRecipientPicker::~ShareRecipientPicker()
{
    // The pasted identity is not kept once the picker is gone.
    if (m_identity)
        m_identity->clear();
}

// Must give the same answer for the whole life of the picker: choice() and render() dereference
// the widgets of the mode it names without a null check, and the constructor made those of one
// mode only.
bool ShareRecipientPicker::personal() const
{
    return m_access.personal();
}

// An empty field is no problem to report, though it also gives no recipient. The text is trimmed
// exactly as in choice(), so the ID checked here is the one that would be handed on. Outside
// personal access there is no field and the result is empty.
std::optional<QString> ShareRecipientPicker::pastedProblem() const
{
    const QString pasted = m_identity ? m_identity->text().trimmed() : QString();
    if (pasted.isEmpty())
        return std::nullopt;
    // Refused here rather than by the offer: a Send fixes the recipient for the rest of the
    // opening, so an ID that can never receive the share would leave nothing to correct it with.
    if (!isBase64Url43(pasted))
        return QStringLiteral("Enter the recipient’s complete identity ID");
    if (pasted == m_ownIdentityId)
        return QStringLiteral("Choose another identity");
    return std::nullopt;
}

// Builds the member data that one pass of binding(), choice() and render() shares. rows and labels
// cover everyone with a textual ID, including inactive people, while offered and eligible hold
// those who can receive the share: the same IDs, once as a set for lookups and once sorted for
// display.
ShareRecipientPicker::Roster ShareRecipientPicker::roster() const
{
    Roster made;
    const JsonValue removed = m_access.trust ? m_access.trust->value(QStringLiteral("removedMembers")) : JsonValue();
    const bool anyRemoved = removed.isObject();
    std::vector<std::pair<QString, QString>> sorting;
    for (const JsonObject& row : managementRows(m_access.members)) {
        const JsonValue idValue = row.value(kIdentityId);
        if (!idValue.isText())
            continue;
        const QString id = idValue.toText();
        // A member's name is that of its first row, as everywhere else it is shown.
        if (!made.rows.contains(id)) {
            made.rows.insert(id, row);
            made.labels.insert(id, VaultHomeState::organizationMemberLabel({row}, id));
        }
        // The active flag is tested on each row, not just the first. If an ID has an inactive row
        // followed by an active one, the second row makes it eligible while its label still comes
        // from the first. A missing flag counts as inactive, and the offered test stops a third
        // row from listing the person twice.
        if (row.value(QStringLiteral("active")) != JsonValue(true) || id == m_ownIdentityId || made.offered.contains(id))
            continue;
        if ((m_excluded && m_excluded(id)) || (anyRemoved && removed.toObject().contains(id)))
            continue;
        made.offered.insert(id);
        sorting.emplace_back(made.labels.value(id).toLower(), id);
    }
    // Sorted by lower-cased label, so "anna" comes before "Bert". The sort is stable: people with
    // equal labels keep the order of their rows, and the list does not shuffle between redraws of
    // the same data.
    std::stable_sort(sorting.begin(), sorting.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    made.eligible.reserve(qsizetype(sorting.size()));
    for (const auto& [label, id] : sorting)
        made.eligible.append(id);
    return made;
}

// A missing or malformed team map gives an empty list, which makes render() hide the team field.
// Only an explicit true in "deleted" drops a team; one without that field is kept.
QList<JsonObject> ShareRecipientPicker::teams() const
{
    QList<JsonObject> found;
    const JsonValue map = AuthorityJournal::journalOf(m_access)[QStringLiteral("teams")];
    if (!map.isObject())
        return found;
    for (const auto& [id, team] : map.toObject()) {
        if (team.isObject() && team[QStringLiteral("deleted")] != JsonValue(true))
            found.append(team.toObject());
    }
    return found;
}

// Looks the chosen team up afresh on each call, so an edited team is seen with its current members
// and revision. Empty means either that no team is chosen or that the chosen one is gone;
// rebuild() tells these apart by checking m_team first.
std::optional<JsonObject> ShareRecipientPicker::team() const
{
    if (!m_team)
        return std::nullopt;
    for (const JsonObject& team : teams())
        if (team.value(QStringLiteral("id")) == JsonValue(*m_team))
            return team;
    return std::nullopt;
}

// Applies only if a policy is present and its flag is exactly true. Without a policy, unverified
// members can be chosen after a confirmation.
bool ShareRecipientPicker::verifiedOnly() const
{
    return !personal() && m_access.sharingPolicy
        && m_access.sharingPolicy->value(QStringLiteral("verifiedOnly")) == JsonValue(true);
}

ShareRecipientChoice ShareRecipientPicker::choice() const
{
    return choice(roster());
}

// Turns the current input into recipients without changing any state. A member or team member who
// is no longer offered drops out silently. A pasted ID is passed on even if pastedProblem()
// objects to it; such a choice stays unready because it is never verified and render() hides the
// confirmation.
ShareRecipientChoice ShareRecipientPicker::choice(const Roster& roster) const
{
    QStringList ids;
    std::optional<qint64> revision;
    if (personal()) {
        const QString pasted = m_identity->text().trimmed();
        if (!pasted.isEmpty())
            ids.append(pasted);
    } else if (!m_team) {
        if (m_member && roster.offered.contains(*m_member))
            ids.append(*m_member);
    } else if (const std::optional<JsonObject> chosen = team()) {
        const JsonValue memberIds = chosen->value(QStringLiteral("memberIds"));
        // Keeps the team's own order and drops repeats: a list of A, B, A gives A, B. The policy
        // test below compares counts and needs the IDs to be distinct.
        QSet<QString> taken;
        for (const JsonValue& id : memberIds.isList() ? memberIds.toList() : JsonArray())
            if (id.isText() && roster.offered.contains(id.toText()) && !taken.contains(id.toText())) {
                taken.insert(id.toText());
                ids.append(id.toText());
            }
        if (chosen->value(kRevision).isInteger())
            revision = chosen->value(kRevision).toInteger();
    }
    QSet<QString> verified;
    if (!personal())
        for (const QString& id : ids)
            if (m_access.verifiedMembers.contains(id))
                verified.insert(id);
    // The verified IDs are a subset of the distinct recipients, so equal counts mean that everyone
    // is verified. Under the policy, a team of three with two verified members gives 2 against 3
    // and is refused as a whole. No recipients gives 0 against 0 and is allowed here, but ready()
    // rejects it.
    const bool allows = !verifiedOnly() || verified.size() == ids.size();
    return ShareRecipientChoice(ids, verified, m_confirmed, allows, m_team, revision);
}

// Describes as text what the user saw when confirming: scope, team, policy, and each recipient's
// names and verification. If a recipient changes their display name or loses verification, the
// text differs and rebuild() withdraws the confirmation. m_confirmed is left out on purpose of the
// comparison: ticking the box must not look like a change of data.
QString ShareRecipientPicker::binding(const Roster& roster) const
{
    const std::optional<JsonObject> chosen = team();
    const JsonObject policy = m_access.sharingPolicy.value_or(JsonObject());
    JsonArray identities;
    const ShareRecipientChoice current = choice(roster);
    for (const QString& id : current.identityIds()) {
        JsonValue profile;
        if (const auto row = roster.rows.constFind(id); row != roster.rows.constEnd())
            profile = JsonArray{row->value(QStringLiteral("profileRevision")), row->value(QStringLiteral("displayName")),
                                row->value(QStringLiteral("username"))};
        identities.append(JsonObject{{"id", id},
                                     {"profile", profile},
                                     {"verified", !personal() && m_access.verifiedMembers.contains(id)}});
    }
    // Compared as text only: any difference in any member counts as a change.
    return jsonEncode(JsonArray{
        JsonObject{{"scope", m_access.key()}},
        JsonObject{{"team", orNull(m_team)}},
        JsonObject{{"teamRevision", chosen ? chosen->value(kRevision) : JsonValue()}},
        JsonObject{{"policy", m_access.sharingPolicy ? policy.value(kRevision) : JsonValue()}},
        JsonObject{{"verifiedOnly", m_access.sharingPolicy ? policy.value(QStringLiteral("verifiedOnly")) : JsonValue()}},
        JsonObject{{"identities", identities}},
    });
}

// Falls back to the ID when the roster has no label. The width is measured in the Body font, which
// is also what line() uses by default; a label drawn in another style would not match the cut.
QString ShareRecipientPicker::memberLabel(const Roster& roster, const QString& identityId) const
{
    const QString label = roster.labels.value(identityId, identityId);
    return QFontMetrics(textStyleFont(TextStyle::Body)).elidedText(label, Qt::ElideRight, kLabelWidth);
}

QWidget* ShareRecipientPicker::memberLine(const Roster& roster, const QString& identityId, QWidget* parent) const
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    QLabel* label = line(memberLabel(roster, identityId), row);
    // line() turns wrapping on; the text is already cut to one line's width, so it is turned off
    // again here.
    label->setWordWrap(false);
    label->setObjectName(QStringLiteral("share-recipient-label"));
    layout->addWidget(label);
    if (m_access.verifiedMembers.contains(identityId)) {
        auto* mark = new VerifiedIdentityMark(QColor::fromRgba(kJade), row);
        mark->setObjectName(QStringLiteral("verified-share-member-") + identityId);
        mark->setToolTip(QStringLiteral("Organization verified"));
        mark->setAccessibleName(QStringLiteral("Organization verified"));
        layout->addWidget(mark);
    }
    layout->addStretch(1);
    return row;
}

// Entry point for user input. Once the access data has expired, the input is dropped before
// apply() runs. The snapshot is renewed before the callback, so if the owner calls rebuild() from
// inside it, the texts match and a confirmation just given survives.
void ShareRecipientPicker::change(const std::function<void()>& apply, bool resetConfirmation)
{
    if (m_alive.expired())
        return;
    apply();
    if (resetConfirmation)
        m_confirmed = false;
    const Roster members = roster();
    m_snapshot = binding(members);
    render(members);
    if (m_onChanged)
        m_onChanged(choice(members));
}

// Entry point for reloaded data and for the owner's busy and locked states. With the access data
// expired it disables the whole picker and reads nothing further.
void ShareRecipientPicker::rebuild(bool busy, bool locked)
{
    m_busy = busy;
    m_locked = locked;
    if (m_alive.expired()) {
        setEnabled(false);
        return;
    }
    // A vanished team also clears the member. Otherwise the picker would fall back to a person
    // chosen before the team, and the share could go to someone the user is no longer thinking of.
    if (m_team && !team()) {
        m_team.reset();
        m_member.reset();
    }
    const Roster members = roster();
    const QString current = binding(members);
    if (current != m_snapshot) {
        m_confirmed = false;
        m_snapshot = current;
        // Several reloads before the event loop runs again lead to one report. It carries a choice
        // worked out when the timer fires, not the one from the first reload. The timer is bound
        // to this picker, so it does not fire after the picker is destroyed.
        if (!m_reportPending) {
            m_reportPending = true;
            // After the frame that shows the withdrawn confirmation, never from inside the owner's
            // own redraw.
            QTimer::singleShot(0, this, [this] {
                m_reportPending = false;
                if (isVisible() && m_onChanged && !m_alive.expired())
                    m_onChanged(choice());
            });
        }
    }
    render(members);
}

void ShareRecipientPicker::render(const Roster& roster)
{
    m_rendering = true;
    const ShareRecipientChoice current = choice(roster);
    const bool recipientsOff = m_busy || m_locked;

    if (personal()) {
        m_identity->setEnabled(!recipientsOff);
        const std::optional<QString> problem = pastedProblem();
        m_identityProblem->setMessage(problem.value_or(QString()));
        m_identityProblem->setVisible(problem.has_value());
    } else {
        const QList<JsonObject> teamList = teams();
        m_teamField->setVisible(!teamList.isEmpty());
        // ID and name of each team in one flat list, so a rename triggers a refill too. With no
        // teams at all this list equals the initial empty one; the test for an empty box still
        // makes sure the "Individual member" row is added.
        QStringList teamEntries;
        for (const JsonObject& team : teamList)
            teamEntries << team.value(QStringLiteral("id")).textOr() << team.value(QStringLiteral("name")).textOr();
        // Filled again only when the entries changed, so a rebuild keeps an open list as it is.
        if (teamEntries != m_teamEntries || m_teamBox->count() == 0) {
            m_teamEntries = teamEntries;
            m_teamBox->clear();
            m_teamBox->addItem(QStringLiteral("Individual member"), QString());
            for (const JsonObject& team : teamList)
                m_teamBox->addItem(QStringLiteral("Team: ") + team.value(QStringLiteral("name")).textOr(),
                                   team.value(QStringLiteral("id")).textOr());
        }
        // findData() gives -1 for a team that is not in the box; max() turns that into row 0,
        // "Individual member".
        m_teamBox->setCurrentIndex(m_team ? std::max(0, m_teamBox->findData(*m_team)) : 0);
        m_teamBox->setEnabled(!recipientsOff);

        const QStringList& eligible = roster.eligible;
        // Three strings per member: ID, full label and a digit made of 1 for verified plus 2 for
        // the verified-only policy. A verified member under the policy gives 3, an unverified one
        // 2. A change of either therefore refills the list, which is needed because tooltips and
        // disabled rows depend on both.
        QStringList memberEntries;
        memberEntries.reserve(eligible.size() * 3);
        // The labels as they are: cutting ten thousand of them to width on every keystroke would
        // outlast the drop-down's type-ahead, so only the filling below cuts them.
        for (const QString& id : eligible)
            memberEntries << id << roster.labels.value(id)
                          << QString::number(int(m_access.verifiedMembers.contains(id)) + 2 * int(verifiedOnly()));
        auto* model = static_cast<QStandardItemModel*>(m_memberBox->model());
        if (memberEntries != m_memberEntries) {
            m_memberEntries = memberEntries;
            model->clear();
        }
        if (model->rowCount() == 0 && !eligible.isEmpty()) {
            // One insertion for the whole list: the drop-down relays itself once, not per member.
            QList<QStandardItem*> items;
            items.reserve(eligible.size());
            for (qsizetype i = 0; i < eligible.size(); ++i) {
                const QString& id = eligible[i];
                auto* item = new QStandardItem(memberLabel(roster, id));
                // The ID goes under UserRole, the role itemData() reads by default, so the
                // activated handler gets the ID and not the shortened label.
                item->setData(id, Qt::UserRole);
                if (m_access.verifiedMembers.contains(id)) {
                    item->setToolTip(QStringLiteral("Organization verified"));
                    item->setData(QStringLiteral("Organization verified"), Qt::AccessibleDescriptionRole);
                }
                // Under the verified-only policy an unverified member is listed but cannot be chosen.
                if (verifiedOnly() && !m_access.verifiedMembers.contains(id))
                    item->setEnabled(false);
                items.append(item);
            }
            model->appendColumn(items);
        }
        // Rows were added in the order of eligible, so a position there is also the row in the
        // box. A member who is no longer eligible gives -1, which shows the placeholder.
        m_memberBox->setCurrentIndex(m_member ? eligible.indexOf(*m_member) : -1);
        m_memberField->setVisible(!m_team);
        m_memberBox->setEnabled(!recipientsOff && !eligible.isEmpty());
        if (!m_team) {
            m_empty->setText(QStringLiteral("No other active members are available. Invite another user to this "
                                            "organization first."));
            m_empty->setVisible(eligible.isEmpty());
        } else {
            m_empty->setText(QStringLiteral("This team has no other active members to share with."));
            m_empty->setVisible(current.identityIds().isEmpty());
        }
        m_policy->setVisible(verifiedOnly());
    }

    while (QLayoutItem* item = m_detailRows->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater() leaves the old row a child of m_details until the event loop runs, so
            // it is hidden at once to keep it from showing beside the new rows.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() passes the layout item to the caller; deleting it does not delete the widget it
        // held.
        delete item;
    }
    if (!personal() && !m_team && current.identityIds().size() == 1) {
        const QString id = current.identityIds().first();
        m_detailRows->addWidget(new MemberVerificationBadge(m_state, m_access, id, m_details), 0, Qt::AlignLeft);
        if (current.needsConfirmation()) {
            QLabel* compare = line(QStringLiteral("Compare this Identity ID with the person through a trusted channel:"),
                                   m_details);
            compare->setObjectName(QStringLiteral("share-compare-text"));
            m_detailRows->addWidget(compare);
            QLabel* full = selectable(id, m_details, TextStyle::Mono);
            full->setObjectName(QStringLiteral("share-compare-id"));
            m_detailRows->addWidget(full);
        } else {
            auto* toggle = new QToolButton(m_details);
            toggle->setObjectName(QStringLiteral("share-identity-details"));
            toggle->setText(QStringLiteral("Identity details"));
            toggle->setCheckable(true);
            toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            toggle->setArrowType(Qt::RightArrow);
            QLabel* full = selectable(id, m_details, TextStyle::Mono);
            full->setObjectName(QStringLiteral("share-identity-details-id"));
            full->setVisible(false);
            connect(toggle, &QToolButton::toggled, full, [toggle, full](bool open) {
                toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
                full->setVisible(open);
            });
            m_detailRows->addWidget(toggle, 0, Qt::AlignLeft);
            m_detailRows->addWidget(full);
        }
    } else if (!personal() && m_team) {
        QLabel* each = line(QStringLiteral("Each current team member receives an individual invitation."), m_details);
        each->setObjectName(QStringLiteral("share-team-note"));
        m_detailRows->addWidget(each);
        for (const QString& id : current.identityIds()) {
            m_detailRows->addWidget(memberLine(roster, id, m_details));
            QLabel* full = selectable(id, m_details, TextStyle::Small);
            full->setObjectName(QStringLiteral("share-team-recipient-id"));
            m_detailRows->addWidget(full);
        }
    }
    m_details->setVisible(m_detailRows->count() > 0);
    // The details are made afresh after the inputs around them: put them back between those inputs
    // in the keyboard's order.
    QWidget* previous = personal() ? static_cast<QWidget*>(m_identity) : m_memberBox;
    if (!personal() && m_team)
        previous = m_teamBox;
    // Links the focusable details one after another: previous moves on to each child that accepts
    // Tab, and the confirmation box is attached to the last one. With no such child, the box
    // follows the input directly.
    for (QWidget* child : m_details->findChildren<QWidget*>()) {
        if (child->focusPolicy() & Qt::TabFocus) {
            QWidget::setTabOrder(previous, child);
            previous = child;
        }
    }
    QWidget::setTabOrder(previous, m_confirm);

    // Nothing is confirmed about a pasted ID that cannot receive the share: without the
    // confirmation, which every edit withdraws, the choice is never ready.
    const bool asking = !current.identityIds().isEmpty() && current.needsConfirmation() && current.policyAllows()
        && !(personal() && pastedProblem());
    m_confirm->setText(current.identityIds().size() == 1
                           ? QStringLiteral("I verified this person's identity through a trusted channel")
                           : QStringLiteral("I verified the unverified recipients through a trusted channel"));
    m_confirm->setChecked(m_confirmed);
    // Depends on m_busy alone: while the recipients are locked, the user can still confirm them.
    m_confirm->setEnabled(!m_busy);
    m_confirm->setVisible(asking);
    m_confirmNote->setVisible(asking);
    // Reset last, after setChecked() above has emitted its signal; from here on a toggle counts as
    // the user's own.
    m_rendering = false;
}

}  // namespace quorvane
