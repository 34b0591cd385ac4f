#pragma once
// The recipient choice of the share dialog: one organization member or a whole team in an
// organization workspace, a pasted identity ID in a personal-sharing workspace. It shows each
// candidate's verification, asks for the per-share confirmation that unverified recipients were
// compared through a trusted channel, keeps to the verified-only sharing policy, and reports a
// fresh ShareRecipientChoice after every change. The confirmation rests on the recipient binding
// (the recipients' profiles, the team's revision, the policy, the verification state): whenever a
// rebuild finds the binding changed, the confirmation is withdrawn and a fresh choice reported.
// Interface thread only; the access must outlive the picker.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "base/strict_json.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace quorvane {

class Notice;
class OrganizationAccess;
class VaultHomeState;

// One report of the picker; never changed once made.
class ShareRecipientChoice {
public:
    ShareRecipientChoice(QStringList identityIds, QSet<QString> verifiedIds, bool confirmed, bool policyAllows,
                         std::optional<QString> teamId, std::optional<qint64> teamRevision)
        : m_identityIds(std::move(identityIds)),
          m_verifiedIds(std::move(verifiedIds)),
          m_confirmed(confirmed),
          m_policyAllows(policyAllows),
          m_teamId(std::move(teamId)),
          m_teamRevision(teamRevision)
    {
    }

    const QStringList& identityIds() const { return m_identityIds; }
    // The recipients that are owner-verified members (none for personal sharing).
    const QSet<QString>& verifiedIds() const { return m_verifiedIds; }
    bool confirmed() const { return m_confirmed; }
    // False when the organization shares only with verified members and a recipient is not one.
    bool policyAllows() const { return m_policyAllows; }
    const std::optional<QString>& teamId() const { return m_teamId; }
    const std::optional<qint64>& teamRevision() const { return m_teamRevision; }

    // Some recipient is not owner-verified.
    bool needsConfirmation() const;
    // Recipients exist, the policy allows them and, where needed, the confirmation was given.
    bool ready() const;

private:
    QStringList m_identityIds;
    QSet<QString> m_verifiedIds;
    bool m_confirmed;
    bool m_policyAllows;
    std::optional<QString> m_teamId;
    std::optional<qint64> m_teamRevision;
};

class ShareRecipientPicker : public QWidget {
    Q_OBJECT
public:
    // `excluded` names the candidates never offered; `onChanged` receives every new choice.
    ShareRecipientPicker(VaultHomeState& state, const OrganizationAccess& access, QString ownIdentityId,
                         std::function<bool(const QString&)> excluded,
                         std::function<void(const ShareRecipientChoice&)> onChanged, QWidget* parent = nullptr);
    ~ShareRecipientPicker() override;

    // The owner's rebuild: new `busy` (every control off) and `locked` (recipient controls off,
    // the confirmation stays usable) values, and a fresh look at the workspace's data. A changed
    // recipient binding withdraws the confirmation and reports the choice after the next frame.
    void rebuild(bool busy, bool locked);

    ShareRecipientChoice choice() const;

private:
    // The workspace's members as one look at them reads them: each identity's first row and label,
    // and the members that can be offered, sorted by label. Made once per look, so a large
    // organization costs one pass and one sort, not a search per member.
    struct Roster {
        QHash<QString, JsonObject> rows;
        QHash<QString, QString> labels;
        QStringList eligible;
        QSet<QString> offered;
    };

    bool personal() const;
    // Why the pasted identity ID cannot receive the share (it is not a complete identity ID, or it
    // is this identity's own); none while it can, or while nothing is pasted.
    std::optional<QString> pastedProblem() const;
    Roster roster() const;
    QList<JsonObject> teams() const;
    std::optional<JsonObject> team() const;
    bool verifiedOnly() const;
    ShareRecipientChoice choice(const Roster& roster) const;
    QString binding(const Roster& roster) const;
    QString memberLabel(const Roster& roster, const QString& identityId) const;
    QWidget* memberLine(const Roster& roster, const QString& identityId, QWidget* parent) const;
    void change(const std::function<void()>& apply, bool resetConfirmation = true);
    void render(const Roster& roster);

    VaultHomeState& m_state;
    const OrganizationAccess& m_access;
    // Expires when the workspace is dropped: nothing reads it after that.
    std::weak_ptr<const void> m_alive;
    QString m_ownIdentityId;
    std::function<bool(const QString&)> m_excluded;
    std::function<void(const ShareRecipientChoice&)> m_onChanged;
    bool m_busy = false;
    bool m_locked = false;

    std::optional<QString> m_member;
    std::optional<QString> m_team;
    bool m_confirmed = false;
    QString m_snapshot;
    bool m_reportPending = false;
    bool m_rendering = false;

    QStringList m_teamEntries;
    QStringList m_memberEntries;
    QWidget* m_teamField = nullptr;
    QComboBox* m_teamBox = nullptr;
    QWidget* m_memberField = nullptr;
    QComboBox* m_memberBox = nullptr;
    QLabel* m_empty = nullptr;
    QWidget* m_details = nullptr;
    QVBoxLayout* m_detailRows = nullptr;
    QLabel* m_policy = nullptr;
    QLineEdit* m_identity = nullptr;
    Notice* m_identityProblem = nullptr;
    QCheckBox* m_confirm = nullptr;
    QLabel* m_confirmNote = nullptr;
};

}  // namespace quorvane
