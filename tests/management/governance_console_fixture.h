#pragma once
// The management console of an organization this identity founded and owns, its vault loaded
// (the group "vg" with two records), in the real window
// against the loopback test server, for the governance sections (policies, approvals, reviews,
// teams, templates): opening a section, answering the console's confirmation dialog with a fresh
// authenticator code, and reading what was signed and what the console says.

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/interface/design.h"
#include "tests/management/console_window_fixture.h"
#include "tests/organization/vault_loading_fixture.h"

namespace quorvane::test {

class GovernanceConsoleTest : public ConsoleWindowTest<VaultLoadingTest> {
public:
    void beforeWindow() override
    {
        // A server that enforces the governance rules policy changes are signed under.
        server->journals().setFields(kOrganizationId, JsonObject{{"authorityProtocol3Enforced", true}});
        ASSERT_EQ(load(), QString());
    }

    void reload()
    {
        wait(console()->refresh());
        settle();
    }

    QDialog* dialog() const
    {
        const QList<QDialog*> open = state().openDialogs();
        return open.isEmpty() ? nullptr : open.last();
    }

    // The console's dialog titled `title`, once it is open.
    QDialog* waitForDialog(const QString& title)
    {
        waitUntil([&] { return dialog() && showsText(dialog(), title); });
        return dialog();
    }

    // The button `key` inside `root` (the console page by default), pressed.
    void press(const QString& key, QWidget* root = nullptr)
    {
        QWidget* within = root ? root : static_cast<QWidget*>(page());
        ASSERT_NE(within, nullptr);
        auto* button = within->findChild<QPushButton*>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        button->click();
        settle();
    }

    bool enabled(const QString& key, QWidget* root = nullptr) const
    {
        QWidget* within = root ? root : static_cast<QWidget*>(page());
        auto* button = within ? within->findChild<QPushButton*>(key) : nullptr;
        return button && button->isEnabled();
    }

    void type(QDialog* shown, const QString& key, const QString& text)
    {
        if (auto* line = shown->findChild<QLineEdit*>(QStringLiteral("admin-field-") + key))
            line->setText(text);
        else if (auto* lines = shown->findChild<QPlainTextEdit*>(QStringLiteral("admin-field-") + key))
            lines->setPlainText(text);
        else
            ADD_FAILURE() << "no text field " << key.toStdString();
    }

    // Chooses the option `value` of a drop-down of the dialog, as a click on it would.
    void choose(QDialog* shown, const QString& key, const QString& value)
    {
        auto* box = shown->findChild<QComboBox*>(QStringLiteral("admin-field-") + key);
        ASSERT_NE(box, nullptr) << key.toStdString();
        const int index = box->findData(value);
        ASSERT_GE(index, 0) << value.toStdString();
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
    }

    // Types this identity's next authenticator code and confirms; waits until the action ended
    // unless the dialog refused what was entered (its refusal is returned then).
    QString confirmWithCode(QDialog* shown, const QString& identity = {})
    {
        server->clock().advanceTotp(30);
        shown->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code"))
            ->setText(server->totpCode(identity.isEmpty() ? identityId() : identity));
        return confirm(shown);
    }

    QString confirm(QDialog* shown)
    {
        const QPointer<QDialog> open(shown);
        shown->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
        settle();
        if (open && open->isVisible()) {
            auto* refusal = open->findChild<Notice*>(QStringLiteral("admin-form-error"));
            return refusal ? refusal->message() : QStringLiteral("still open");
        }
        waitIdle();
        return {};
    }

    QString errorShown() const
    {
        auto* shown = page() ? page()->findChild<Notice*>(QStringLiteral("management-error")) : nullptr;
        return shown ? shown->message() : QString();
    }

    QString textOf(const QString& key, QWidget* root = nullptr) const
    {
        QWidget* within = root ? root : static_cast<QWidget*>(page());
        auto* label = within ? within->findChild<QLabel*>(key) : nullptr;
        return label ? label->text() : QString();
    }

    int posts(const QString& path) const { return server->inspect().count("POST", path.toStdString()); }
};

}  // namespace quorvane::test
