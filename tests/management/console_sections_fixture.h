#pragma once
// The management console of the organization of SharingRoadTest, opened in the real window
// against the loopback test server, with the few steps the section tests share: move to a
// section, answer the console's confirmation dialog, read what the server was sent.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/management/management_page.h"
#include "app/interface/vault_home.h"
#include "tests/organization/sharing_road_fixture.h"
#include "tests/pages/page_fixture.h"

namespace quorvane::test {

class ConsoleSectionsTest : public SharingRoadTest {
public:
    std::unique_ptr<QWidget> window;
    VaultHome* home = nullptr;

    void SetUp() override
    {
        SharingRoadTest::SetUp();
        store->servers.append(ServerConnection(organization->serverId, QStringLiteral("Acme server"), server->origin(),
                                               QStringLiteral("Connected · organizations unlock separately")));
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* root = new QuorvaneApp(*store, window.get());
        layout->addWidget(root);
        home = root->findChild<VaultHome*>();
        window->resize(1200, 900);
        window->show();
        QApplication::setActiveWindow(window.get());
        state().mutate([this] {
            state().server(organization->key());
            state().page = QStringLiteral("administration");
        });
        settle();
    }

    void TearDown() override
    {
        state().closeAboveHome();
        settle();
        window.reset();
        SharingRoadTest::TearDown();
    }

    VaultHomeState& state() const { return home->state(); }
    OrganizationManagementPage* page() const { return home->findChild<OrganizationManagementPage*>(); }
    OrganizationManagementPageState* console() const { return OrganizationManagement::consoleState(state()); }

    void waitIdle()
    {
        waitUntil([&] { return console() && !console()->loading && !console()->busy && !state().busy; });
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

    // The data of the last statement of `op` the server received.
    JsonObject sentData(const QString& op) const
    {
        const std::optional<zrtest::LoggedRequest> sent = server->inspect().lastSigned(op);
        return sent ? sent->signedPayload.value(QStringLiteral("data")).toObject() : JsonObject();
    }
};

}  // namespace quorvane::test
