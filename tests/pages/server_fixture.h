#pragma once
// A started application with a real, unlocked identity whose screens trust only a loopback test
// server's per-run authority; steps to press through its pages and dialogs with the keyboard.

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/sync/http_client.h"
#include "tests/pages/page_fixture.h"
#include "tests/server/test_server.h"

namespace quorvane::test {

class ServerPagesTest : public ::testing::Test {
protected:
    // Declared before the app, so the app (and any request it still holds) goes first.
    std::unique_ptr<zrtest::TestServer> server = startServer();
    StartedApp app{QStringList{}};

    static std::unique_ptr<zrtest::TestServer> startServer(zrtest::ServerOptions options = {})
    {
        auto started = std::make_unique<zrtest::TestServer>(std::move(options));
        started->start();
        return started;
    }

    void SetUp() override
    {
        createIdentity(app, QStringLiteral("correct horse battery"));
        app.state().httpClientFactory = trustingHttpClientFactory(server->caPem());
        app.window.activateWindow();
        QApplication::setActiveWindow(&app.window);
        settle();
    }

    void TearDown() override
    {
        // Whatever a test left open closes first, so its tasks end before the window.
        app.state().closeAboveHome();
        settle();
    }

    VaultStore& store() { return app.store(); }
    VaultHomeState& state() { return app.state(); }
    QWidget* frame() const { return app.home()->findChild<QWidget*>(QStringLiteral("page-frame")); }

    QDialog* dialog() const
    {
        const QList<QDialog*> open = app.state().openDialogs();
        return open.isEmpty() ? nullptr : open.last();
    }
    // Runs the event loop until the topmost dialog has `key` as its element key.
    QDialog* waitForDialog(const QString& key)
    {
        waitUntil([&] { return dialog() && dialog()->objectName() == key; });
        return dialog();
    }
    void waitForNoDialog()
    {
        waitUntil([&] { return dialog() == nullptr; });
    }

    QWidget* focus() const { return app.window.focusWidget(); }
    // Types into the focused widget, as a keyboard user would.
    void type(const QString& text)
    {
        QTest::keyClicks(focus(), text);
        settle();
    }
    void key(int key, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::keyClick(focus(), Qt::Key(key), modifiers);
        settle();
    }

    // The button of the current page with the element key, pressed.
    void press(const QString& key)
    {
        QAbstractButton* button = byKey(frame(), key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        ASSERT_TRUE(button->isEnabled()) << key.toStdString();
        button->click();
        settle();
    }

    static QString notice(const QWidget* root, const QString& key)
    {
        auto* shown = root->findChild<Notice*>(key);
        return shown && !shown->isHidden() ? shown->message() : QString();
    }
};

}  // namespace quorvane::test
