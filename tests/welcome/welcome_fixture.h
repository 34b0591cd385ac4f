#pragma once
// Steps of the first-run road through the real interface: a started application without an
// identity (real store, real security library, real keyring), and helpers that type, click,
// answer the file selectors and wait for the event loop to bring the result.

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

#include "app/core/vault_store.h"
#include "app/interface/design.h"
#include "app/interface/home_state.h"
#include "app/interface/welcome/welcome_screen.h"
#include "tests/interface/home_fixture.h"

namespace quorvane::test {

inline constexpr char kPassword[] = "harbour lantern 42";

// A started application on a data folder of its own, without the sample vault: no identity yet.
struct FirstRunApp : StartedApp {
    FirstRunApp() : StartedApp(QStringList{}) {}
};

// Runs the event loop until `done` holds; the security worker and the keyring answer by events.
inline void waitUntil(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
}

// Runs a task to its end on the event loop and rethrows its failure.
template <typename T>
T finish(QCoro::Task<T> task)
{
    bool over = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    auto run = [](QCoro::Task<T> task, bool* over, std::exception_ptr* failure, decltype(value)* value) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                *value = true;
            } else {
                *value = co_await std::move(task);
            }
        } catch (...) {
            *failure = std::current_exception();
        }
        *over = true;
    };
    auto runner = run(std::move(task), &over, &failure, &value);
    waitUntil([&] { return over; });
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        return *value;
}

template <typename W>
W* child(const QObject* root, const char* name)
{
    return root ? root->findChild<W*>(QString::fromLatin1(name)) : nullptr;
}

// The open dialog of that element key, if any.
inline QDialog* openDialog(const VaultHomeState& state, const char* name)
{
    for (QDialog* dialog : state.openDialogs())
        if (dialog->objectName() == QLatin1String(name))
            return dialog;
    return nullptr;
}

inline QDialog* waitForDialog(const VaultHomeState& state, const char* name)
{
    waitUntil([&] { return openDialog(state, name) != nullptr; });
    return openDialog(state, name);
}

inline WelcomeScreen* welcomeScreen(const StartedApp& app)
{
    return app.home()->findChild<WelcomeScreen*>();
}

inline void typeInto(QLineEdit* input, const QString& text)
{
    input->setFocus();
    input->clear();
    QTest::keyClicks(input, text);
}

inline void click(QWidget* root, const char* name)
{
    auto* button = child<QAbstractButton>(root, name);
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(button->isEnabled()) << name;
    button->click();
}

// Answers the home state's file selector (`name`: "open-file-dialog" or "save-file-dialog").
inline void answerFileDialog(const VaultHomeState& state, const char* name, const QString& path)
{
    auto* picker = qobject_cast<QFileDialog*>(waitForDialog(state, name));
    ASSERT_NE(picker, nullptr);
    const QFileInfo file(path);
    picker->setDirectory(file.absolutePath());
    // The toolkit's dialog keeps a focused name field as typed; type the name there as a user would.
    auto* name = picker->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(file.fileName());
    static_cast<QDialog*>(picker)->accept();  // the file dialog's own accept checks the choice
}

inline void cancelFileDialog(const VaultHomeState& state, const char* name)
{
    QDialog* picker = waitForDialog(state, name);
    ASSERT_NE(picker, nullptr);
    picker->reject();
}

// The welcome screen's creation up to the recovery kit dialog, which it leaves open; returns the
// key the dialog shows.
inline QString createUpToKit(StartedApp& app, const QString& name = QStringLiteral("Ada Quill"),
                             const QString& password = QString::fromLatin1(kPassword))
{
    WelcomeScreen* welcome = welcomeScreen(app);
    EXPECT_NE(welcome, nullptr);
    if (!welcome)
        return {};
    typeInto(child<QLineEdit>(welcome, "display-name"), name);
    typeInto(child<QLineEdit>(welcome, "master-password"), password);
    typeInto(child<QLineEdit>(welcome, "confirm-password"), password);
    click(welcome, "submit-identity");
    QDialog* kit = waitForDialog(app.state(), "recovery-kit-dialog");
    return kit ? child<QLabel>(kit, "recovery-key")->text() : QString();
}

// Ticks the kit's box, presses "Continue" and waits until the home screen shows the workspace.
inline void confirmKit(StartedApp& app)
{
    QDialog* kit = openDialog(app.state(), "recovery-kit-dialog");
    ASSERT_NE(kit, nullptr);
    child<QCheckBox>(kit, "recovery-kit-saved")->setChecked(true);
    click(kit, "recovery-kit-continue");
    waitUntil([&] { return !app.state().busy && app.state().openDialogs().isEmpty(); });
}

// A new identity with its kit confirmed, unlocked on the workspace; returns its recovery key.
inline QString createIdentity(StartedApp& app, const QString& password = QString::fromLatin1(kPassword))
{
    const QString key = createUpToKit(app, QStringLiteral("Ada Quill"), password);
    confirmKit(app);
    return key;
}

inline void lockNow(StartedApp& app)
{
    finish(app.state().lock());
}

// Types the password on the welcome screen and presses Enter in the field.
inline void unlockWith(StartedApp& app, const QString& password)
{
    WelcomeScreen* welcome = welcomeScreen(app);
    ASSERT_NE(welcome, nullptr);
    auto* input = child<QLineEdit>(welcome, "master-password");
    typeInto(input, password);
    QTest::keyClick(input, Qt::Key_Return);
}

}  // namespace quorvane::test
