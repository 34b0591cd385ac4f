#pragma once
// Steps shared by the page tests: letting the event loop run the deferred rebuilds, waiting for a
// task, creating a real identity, opening a page of the started application and finding its
// controls by text.

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDialog>
#include <QLabel>

#include <QVBoxLayout>

#include <exception>
#include <memory>
#include <optional>

#include "app/core/vault_store.h"
#include "app/interface/home_state.h"
#include "app/interface/vault_home.h"
#include "tests/interface/home_fixture.h"

namespace quorvane::test {

// Runs the event loop until `done` holds: for work that finishes on the security library's
// worker thread. Bounded by the test's own time limit, never by a clock here.
template <typename Predicate>
void waitUntil(Predicate done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    settle();
}

// The task's result, or its failure thrown here. (QCoro's own waitFor never returns from a task
// that fails, so every wait goes through a coroutine that catches.)
template <typename T>
QCoro::Task<std::optional<T>> catching(QCoro::Task<T> task, std::exception_ptr* failure)
{
    try {
        co_return co_await std::move(task);
    } catch (...) {
        *failure = std::current_exception();
    }
    co_return std::nullopt;
}

inline QCoro::Task<bool> catchingVoid(QCoro::Task<> task, std::exception_ptr* failure)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *failure = std::current_exception();
    }
    co_return true;
}

template <typename T>
T wait(QCoro::Task<T> task)
{
    std::exception_ptr failure;
    std::optional<T> result = QCoro::waitFor(catching(std::move(task), &failure));
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

inline void wait(QCoro::Task<> task)
{
    std::exception_ptr failure;
    QCoro::waitFor(catchingVoid(std::move(task), &failure));
    if (failure)
        std::rethrow_exception(failure);
}

// A real identity on the app's store, unlocked, with `password` as its master password; returns
// its recovery key.
inline QString createIdentity(StartedApp& app, const QString& password,
                              const QString& name = QStringLiteral("Robin Quail"))
{
    QString recoveryKey = wait(app.store().create(name, password, PersonalHosting(QStringLiteral("local"), QString())));
    settle();
    return recoveryKey;
}

// Navigates to `page` and lets the frame build it.
inline QWidget* openPage(StartedApp& app, const QString& page)
{
    app.state().navigate(page);
    settle();
    return app.home()->findChild<QWidget*>(QStringLiteral("page-frame"));
}

template <typename Widget = QAbstractButton>
Widget* byKey(const QWidget* root, const QString& key)
{
    return root->findChild<Widget*>(key);
}

inline QAbstractButton* buttonWithText(const QWidget* root, const QString& text)
{
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

inline bool showsText(const QWidget* root, const QString& text)
{
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == text && !label->isHidden())
            return true;
    return false;
}

// The program's home screen over an unlocked store, in a window of its own that is shown and
// active, as the organization screen tests drive it.
struct HomeWindow {
    std::unique_ptr<QWidget> window;
    VaultHome* home = nullptr;

    void open(VaultStore& store, QSize size = QSize(1200, 900))
    {
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* root = new QuorvaneApp(store, window.get());
        layout->addWidget(root);
        home = root->findChild<VaultHome*>();
        window->resize(size);
        window->show();
        window->activateWindow();
        QApplication::setActiveWindow(window.get());
    }
    // Closes what is open above the home screen, then the window.
    void close()
    {
        if (home)
            home->state().closeAboveHome();
        settle();
        window.reset();
        home = nullptr;
    }
    VaultHomeState& state() const { return home->state(); }

    // The topmost open dialog, if any.
    QDialog* dialog() const
    {
        const QList<QDialog*> open = state().openDialogs();
        return open.isEmpty() ? nullptr : open.last();
    }
    // Runs the event loop until the topmost dialog has `objectName` as its element key.
    QDialog* waitForDialog(const QString& objectName)
    {
        waitUntil([&] { return dialog() && dialog()->objectName() == objectName; });
        settle();
        return dialog();
    }
};

}  // namespace quorvane::test
