#pragma once
// A member's organization names and an owner's verification of them: the verification badge of
// one member, the name editor dialog (a plain name change, or verify mode, which locks both names
// after the owner compared the full identity ID), the flows that sign the verification, its
// removal and a name change, and the verified-only sharing switch. Functions over the home screen
// state; the member screens place the badge and the switch and call the flows. Interface thread
// only; an OrganizationAccess passed in is not owned and may be locked or dropped while a dialog
// is open, which every flow checks after each wait.

#include <QCheckBox>
#include <QCoro/QCoroTask>
#include <QDialog>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "base/strict_json.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvane {

class Notice;
class OrganizationAccess;
class VaultHomeState;

// "Organization verified" (a green button that explains the verification) when the member's row
// is active and its verification was checked against the signed authority journal; otherwise the
// plain text "Not organization verified". Holds nothing: it is made afresh on every rebuild.
class MemberVerificationBadge : public QWidget {
    Q_OBJECT
public:
    // `state` outlives the badge; `access` is read while the badge is made.
    MemberVerificationBadge(VaultHomeState& state, const OrganizationAccess& access, const QString& identityId,
                            QWidget* parent = nullptr);
    bool verified() const { return m_verified; }

private:
    bool m_verified = false;
};

// The dialog that edits a member's display name and organization username, or in verify mode
// verifies and locks them. It answers 1 (through done) when saved or when the verification was
// removed; "Cancel" and dismissal answer nothing. While it saves, its inputs and buttons are off.
class MemberNameEditor : public QDialog {
    Q_OBJECT
public:
    struct Fields {
        QString identityId;
        QString displayName;
        QString username;
        bool usernameEditable = false;
        bool verifyMode = false;
        // Present only for a verified member: removes the verification; true when removed.
        std::function<QCoro::Task<bool>()> onRemoveVerification;
        // Performs the change with the two names, surrounding spaces removed.
        std::function<QCoro::Task<>(QString displayName, QString username)> onSave;
    };

    MemberNameEditor(Fields fields, QWidget* parent);

    // The sentence the editor shows for a failed save: the fixed sentence of the first server
    // code the failure text names, else the text itself.
    static QString failureSentence(const QString& failure);

private:
    void buildUi();
    void showState();
    void showError(const std::optional<QString>& text);
    QCoro::Task<> save();
    QCoro::Task<> removeVerification();

    Fields m_fields;
    bool m_saving = false;
    QLineEdit* m_name = nullptr;
    QLineEdit* m_username = nullptr;
    QCheckBox* m_confirmed = nullptr;
    Notice* m_error = nullptr;
    QPushButton* m_remove = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_save = nullptr;
};

namespace OrganizationNames {

// The name editor in verify mode for `row`: true when a verification (or its removal) was signed.
QCoro::Task<bool> verifyOrganizationMember(VaultHomeState& state, OrganizationAccess* access, JsonObject row);

// Asks for a fresh code and signs the verification (or, with `verified` false, its removal) of
// `row` under the names given, then reloads the members and notifies the store. Fails when no
// code was entered, before anything is signed.
QCoro::Task<> updateMemberVerification(VaultHomeState& state, OrganizationAccess* access, JsonObject row,
                                       QString displayName, QString username, bool verified);

// The name editor for `row`: a verified member is re-verified by an owner (and left alone, with
// false, for anyone else); otherwise a signed name change. True when saved.
QCoro::Task<bool> editOrganizationName(VaultHomeState& state, OrganizationAccess* access, JsonObject row, bool owner);

// The switch "Share only with verified members", showing the stored policy. Only an owner can
// change it, while the home screen is not busy; a change asks for a fresh code and signs the new
// policy under the home screen's busy guard.
QWidget* organizationVerificationPolicy(VaultHomeState& state, OrganizationAccess* access, bool owner,
                                        QWidget* parent = nullptr);

}  // namespace OrganizationNames

}  // namespace quorvane
