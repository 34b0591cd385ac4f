#pragma once
// A console section in the real window against the loopback test server: this identity founded
// the organization and owns it (with the group "vg" and its two records), Sam (signed with the shared crypto library, under Sam's own
// session and authenticator) is a member. Helpers open the console on a section, press its
// buttons by label, fill its confirmation dialogs as a person would and read what the server
// journaled.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/interface/design.h"
#include "tests/management/console_window_fixture.h"
#include "tests/organization/vault_loading_fixture.h"
#include "tests/server/server_crypto.h"

namespace quorvane::test {

class ConsoleSectionTest : public ConsoleWindowTest<VaultLoadingTest> {
public:
    QString peerSecret;
    QString peerSession;

    void beforeWindow() override
    {
        // The peer's own authenticator and organization session, for what it signs as itself.
        peerSecret = server->seed().account(peer.identity.identityId, peer.identity.text);
        peerSession = server->seed().organizationSession(kOrganizationId, peerId(), peer.deviceId);
    }

    void openMembers() { openSection(QStringLiteral("Members")); }
    void waitLoaded() { waitIdle(); }

    QStringList panels() const
    {
        QStringList shown;
        for (QWidget* panel : page()->findChildren<QWidget*>())
            if (panel->objectName().startsWith(QStringLiteral("member-panel-")))
                shown.append(panel->objectName().mid(13));
        return shown;
    }

    QWidget* panel(const QString& identityId) const
    {
        return page()->findChild<QWidget*>(QStringLiteral("member-panel-") + identityId);
    }

    QString text(const QString& key) const
    {
        auto* label = page()->findChild<QLabel*>(key);
        return label ? label->text() : QString();
    }

    QString error() const
    {
        auto* shown = page()->findChild<Notice*>(QStringLiteral("management-error"));
        return shown ? shown->message() : QString();
    }

    QPushButton* button(const QString& label) const
    {
        for (QPushButton* found : page()->findChildren<QPushButton*>())
            if (found->text() == label)
                return found;
        return nullptr;
    }

    void press(const QString& label)
    {
        QPushButton* found = button(label);
        ASSERT_NE(found, nullptr) << label.toStdString();
        ASSERT_TRUE(found->isEnabled()) << label.toStdString();
        found->click();
        settle();
    }

    void openDetails(const QString& identityId)
    {
        ASSERT_NE(panel(identityId), nullptr);
        panel(identityId)->findChild<QPushButton*>(QStringLiteral("member-details"))->click();
        settle();
    }

    QDialog* dialog() const
    {
        const QList<QDialog*> open = state().openDialogs();
        return open.isEmpty() ? nullptr : open.last();
    }

    QString title() const { return dialog() ? dialog()->windowTitle() : QString(); }

    // Picks the option `value` of the open dialog's choice `key`.
    void choose(const QString& key, const QString& value)
    {
        auto* choice = dialog()->findChild<QComboBox*>(QStringLiteral("admin-field-") + key);
        ASSERT_NE(choice, nullptr) << key.toStdString();
        const int index = choice->findData(value);
        ASSERT_GE(index, 0) << value.toStdString();
        choice->setCurrentIndex(index);
        Q_EMIT choice->activated(index);
    }

    // Fills the open dialog as a person would: the person chosen and compared, the reason, the
    // optional approval id and choice, a fresh code; then confirms.
    void confirmDialog(const QString& reason, const QString& approvalId = {}, const QString& role = {})
    {
        QDialog* open = dialog();
        ASSERT_NE(open, nullptr);
        if (auto* person = open->findChild<QComboBox*>(QStringLiteral("admin-field-identityId"))) {
            person->setCurrentIndex(0);
            Q_EMIT person->activated(0);
            settle();
            if (auto* compared = open->findChild<QCheckBox*>(QStringLiteral("admin-identity-confirm-identityId")))
                compared->setChecked(true);
        }
        if (!role.isEmpty())
            choose(QStringLiteral("role"), role);
        if (reason.isNull()) {
            // left as the dialog filled it
        } else if (auto* lines = open->findChild<QPlainTextEdit*>(QStringLiteral("admin-field-reason")))
            lines->setPlainText(reason);
        else if (auto* line = open->findChild<QLineEdit*>(QStringLiteral("admin-field-reason")))
            line->setText(reason);
        if (auto* approval = open->findChild<QLineEdit*>(QStringLiteral("admin-field-approvalId")))
            approval->setText(approvalId);
        open->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code"))->setText(nextCode());
        open->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
        settle();
    }

    QString formError() const
    {
        auto* shown = dialog() ? dialog()->findChild<Notice*>(QStringLiteral("admin-form-error")) : nullptr;
        return shown ? shown->message() : QString();
    }

    // The peer posts a statement as itself, with its own session and code.
    QString peerPost(const QString& path, const QString& operation, const JsonObject& data)
    {
        server->clock().advanceTotp(30);
        JsonObject body{{"signed", peer.sign(server->origin(), operation, data)},
                        {"code", zrtest::crypto::totpCode(peerSecret, server->clock().totpNow())}};
        OrganizationHttpOptions options;
        options.body = body;
        options.token = peerSession;
        try {
            wait(connections().http(server->origin(), path, options));
            return QString();
        } catch (const RemoteFailure& failure) {
            return QString::number(failure.status()) + QLatin1Char(' ') + failure.code();
        }
    }

    // What the server answers the peer's attempt to re-key the root group (to open its next epoch).
    QString peerRotation()
    {
        return peerPost(QStringLiteral("/v1/keys/rotate"), QStringLiteral("keys.rotate"),
                        {{"scopeId", kOrganizationId}, {"resources", JsonArray{}}});
    }

    QStringList journalOperations() const
    {
        QStringList operations;
        for (const JsonValue& entry : server->inspect().journal(kOrganizationId))
            operations.append(OrganizationSharing::payload(entry["proof"].toText()).value("op").toText());
        return operations;
    }

    JsonObject lastStatementData() const
    {
        const JsonArray journal = server->inspect().journal(kOrganizationId);
        return OrganizationSharing::payload(journal.last()["proof"].toText()).value("data").toObject();
    }
};

}  // namespace quorvane::test
