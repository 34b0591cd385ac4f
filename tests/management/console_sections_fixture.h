#pragma once
// The management console of the organization of SharingRoadTest, opened in the real window
// against the loopback test server, with the few steps the section tests share: move to a
// section, answer the console's confirmation dialog, read what the server was sent.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/interface/design.h"
#include "tests/management/console_window_fixture.h"
#include "tests/organization/sharing_road_fixture.h"

namespace quorvane::test {

class ConsoleSectionsTest : public ConsoleWindowTest<SharingRoadTest> {
public:
    void SetUp() override
    {
        ConsoleWindowTest::SetUp();
        if (HasFatalFailure())
            return;
        state().mutate([this] {
            state().server(organization->key());
            state().page = QStringLiteral("administration");
        });
        settle();
    }

    // Shows `section` once the console has loaded.
    void show(const QString& section)
    {
        waitIdle();
        console()->move(section);
        settle();
    }

    QPushButton* button(const QString& key, QWidget* root = nullptr) const
    {
        return (root ? root : static_cast<QWidget*>(page()))->findChild<QPushButton*>(key);
    }

    QDialog* dialog()
    {
        waitUntil([&] { return !state().openDialogs().isEmpty(); });
        return state().openDialogs().value(0);
    }

    // The open dialog of that element key ("admin-form-dialog", "save-file-dialog").
    QDialog* dialog(const QString& key)
    {
        const auto find = [&]() -> QDialog* {
            for (QDialog* open : state().openDialogs())
                if (open->objectName() == key)
                    return open;
            return nullptr;
        };
        waitUntil([&] { return find() != nullptr; });
        return find();
    }

    // Types a fresh authenticator code of this identity into the open dialog.
    void enterCode(QDialog* open)
    {
        server->clock().advanceTotp(30);
        open->findChild<QLineEdit*>(QStringLiteral("organization-authenticator-code"))->setText(server->totpCode(identityId()));
    }

    static QString description(QDialog* open)
    {
        auto* shown = open->findChild<QLabel*>(QStringLiteral("admin-form-description"));
        return shown ? shown->text() : QString();
    }

    void confirm(QDialog* open)
    {
        open->findChild<QPushButton*>(QStringLiteral("confirm"))->click();
        settle();
    }

    QString consoleError() const
    {
        auto* shown = page()->findChild<Notice*>(QStringLiteral("management-error"));
        return shown ? shown->message() : QString();
    }

    JsonObject sentData(const QString& op) const { return signedData(op); }
};

}  // namespace quorvane::test
