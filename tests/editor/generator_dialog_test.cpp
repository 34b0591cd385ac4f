// The password generator through the real security library: a password of the chosen length
// reaching a "Password" field, the character classes, and the dialog without the library.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include "app/core/templates.h"
#include "app/interface/dialogs/generator_dialog.h"
#include "app/interface/secure_secret_widgets.h"
#include "tests/editor/editor_fixture.h"

namespace quorvane {
namespace {

using test::EditorDriver;
using test::SampleWorkspace;
using test::settle;

// Searches the open dialogs by class, so it finds the generator whether it stands alone or over
// the record editor. A null result also serves as the proof that the generator has closed.
GeneratorDialog* generatorOf(VaultHomeState& state)
{
    for (QDialog* open : state.openDialogs())
        if (auto* dialog = qobject_cast<GeneratorDialog*>(open))
            return dialog;
    return nullptr;
}

QString shown(GeneratorDialog* dialog)
{
    // Reads whatever the password widget holds at the moment, which may be the placeholder or an
    // earlier password. Wait for a request to finish before trusting its length.
    return dialog->findChild<SecureSecretText*>(QStringLiteral("generated-password"))->text();
}

// Drags the slider to `length` and lets go, as a pointer does.
void dragTo(GeneratorDialog* dialog, int length)
{
    auto* slider = dialog->findChild<QSlider*>(QStringLiteral("generator-slider"));
    // While the slider counts as held, a new value only updates the length shown; the release
    // below is what asks for a password. Setting the value without this pair would not exercise a
    // drag.
    slider->setSliderDown(true);
    slider->setValue(length);
    slider->setSliderDown(false);
}

TEST(GeneratorDialog, AGeneratedPasswordOfTheChosenLengthReachesThePasswordField)
{
    SampleWorkspace workspace;
    EditorDriver driver(workspace.state());
    driver.startNew(QStringLiteral("website"));
    // An old value is put in first, so the checks at the end prove a replacement and not just the
    // filling of an empty field.
    driver.setValue(QStringLiteral("Password"), QStringLiteral("old"));
    const QString id = driver.fieldId(QStringLiteral("Password"));
    // The driver clicks in the dialog opened last. That is the editor here, the generator for
    // "generator-use" further down, and the editor again for the final cancel.
    driver.click(QStringLiteral("field-generate-") + id);

    GeneratorDialog* dialog = generatorOf(workspace.state());
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(driver.row(QStringLiteral("Password"))->generating());

    // Two drags in a row leave the request for 64 characters followed by one for 40. The password
    // shown at the end must belong to the later length.
    dragTo(dialog, 64);
    EXPECT_EQ(dialog->findChild<Tag*>(QStringLiteral("generator-length"))->text(), QStringLiteral("64 characters"));
    dragTo(dialog, 40);
    // The library answers in order: once this request is back, every earlier one is too.
    QCoro::waitFor(dialog->generate());
    EXPECT_EQ(dialog->findChild<Tag*>(QStringLiteral("generator-length"))->text(), QStringLiteral("40 characters"));
    const QString password = shown(dialog);
    EXPECT_EQ(password.size(), 40);
    EXPECT_FALSE(dialog->findChild<Notice*>(QStringLiteral("generator-error"))->isVisibleTo(dialog));
    driver.click(QStringLiteral("generator-use"));

    EXPECT_EQ(generatorOf(workspace.state()), nullptr);
    // The password has to arrive in two places: the draft, which is what gets saved, and the
    // input, which is what the user sees.
    EXPECT_EQ(driver.field(QStringLiteral("Password"))->value, password);
    EXPECT_EQ(driver.lineInput(QStringLiteral("Password"))->text(), password);
    EXPECT_EQ(driver.lineInput(QStringLiteral("Password"))->echoMode(), QLineEdit::Password) << "masked again";
    EXPECT_FALSE(driver.row(QStringLiteral("Password"))->generating());
    driver.click(QStringLiteral("cancel-record"));
    // Cancelling lets the flow run to its end. It is awaited here, while the workspace it works on
    // still exists.
    QCoro::waitFor(std::move(*driver.flow));
}

TEST(GeneratorDialog, DraggingOnlyMovesTheLengthAndLettingGoAsksForOnePassword)
{
    SampleWorkspace workspace;
    auto chosen = Dialogs::generator(workspace.state());
    settle();
    GeneratorDialog* dialog = generatorOf(workspace.state());
    ASSERT_NE(dialog, nullptr);
    // Opening the dialog already asks for a password. Without this wait, that answer could arrive
    // during the drag and look like a request made by it.
    QCoro::waitFor(dialog->generate());  // the first password is in
    ASSERT_FALSE(dialog->busy());
    const QString first = shown(dialog);

    auto* slider = dialog->findChild<QSlider*>(QStringLiteral("generator-slider"));
    slider->setSliderDown(true);
    // Three steps stand for one drag. Only the last, 52, may turn into a password, which the size
    // check after the release confirms.
    for (const int length : {30, 41, 52}) {
        slider->setValue(length);
        EXPECT_EQ(dialog->findChild<Tag*>(QStringLiteral("generator-length"))->text(),
                  QString::number(length) + QStringLiteral(" characters"));
        EXPECT_FALSE(dialog->busy()) << "no request while the slider is held";
    }
    // Running the event loop gives an unwanted request the chance to show its result before the
    // password is compared with the first one.
    settle();
    EXPECT_EQ(shown(dialog), first);
    slider->setSliderDown(false);
    EXPECT_TRUE(dialog->busy()) << "letting go asks";
    // The library answers in order: once this request is back, the one of the release is too.
    QCoro::waitFor(dialog->generate());
    EXPECT_EQ(shown(dialog).size(), 52);
    workspace.state().closeAboveHome();
    settle();
    // Closing the dialog from outside ends the task without a password, just as if the user had
    // dismissed it.
    EXPECT_EQ(QCoro::waitFor(std::move(chosen)), std::nullopt);
}

// "Regenerate" pressed with the keyboard is disabled while the new password is made; the focus
// waits in the dialog and comes back to it, so that the next press regenerates again instead of
// landing on "Copy" and copying the password.
TEST(GeneratorDialog, RegeneratePressedWithTheKeyboardKeepsTheFocusForTheNextPress)
{
    SampleWorkspace workspace;
    workspace.app.window.show();
    // QApplication reports a focus widget only for an active window, so the window is shown and
    // activated before any focus is checked.
    workspace.app.window.activateWindow();
    QApplication::setActiveWindow(&workspace.app.window);
    auto chosen = Dialogs::generator(workspace.state());
    settle();
    GeneratorDialog* dialog = generatorOf(workspace.state());
    ASSERT_NE(dialog, nullptr);
    QCoro::waitFor(dialog->generate());
    auto* regenerate = dialog->findChild<QPushButton*>(QStringLiteral("generator-regenerate"));
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        // The length stays the same between presses, so only a changed text shows that a new
        // password was made.
        const QString before = shown(dialog);
        regenerate->setFocus(Qt::TabFocusReason);
        QTest::keyClick(regenerate, Qt::Key_Space);
        // Busy right after the key press proves that the space bar reached the button, before the
        // request made by the test itself can hide that.
        ASSERT_TRUE(dialog->busy());
        // The library answers in order: once this request is back, the pressed one is too.
        QCoro::waitFor(dialog->generate());
        EXPECT_NE(shown(dialog), before);
        EXPECT_EQ(QApplication::focusWidget(), regenerate);
    }
    workspace.state().closeAboveHome();
    settle();
    EXPECT_EQ(QCoro::waitFor(std::move(chosen)), std::nullopt);
}

TEST(GeneratorDialog, WithEveryClassOffOnlyLowerCaseLettersComeBackAndEscapeYieldsNone)
{
    SampleWorkspace workspace;
    auto result = Dialogs::generator(workspace.state());
    settle();
    GeneratorDialog* dialog = generatorOf(workspace.state());
    ASSERT_NE(dialog, nullptr);
    // There is no switch for lower case among these keys, so with the other three classes off, a
    // to z is what remains.
    for (const char* key : {"generator-upper", "generator-digits", "generator-symbols"})
        dialog->findChild<QCheckBox*>(QString::fromUtf8(key))->setChecked(false);
    QCoro::waitFor(dialog->generate());
    const QString password = shown(dialog);
    // The slider was not touched, so 24 is the length the dialog starts with.
    EXPECT_EQ(password.size(), 24);
    for (QChar c : password)
        EXPECT_TRUE(c >= QLatin1Char('a') && c <= QLatin1Char('z')) << password.toStdString();
    QTest::keyClick(dialog, Qt::Key_Escape);
    settle();
    EXPECT_EQ(QCoro::waitFor(std::move(result)), std::nullopt);
}

TEST(GeneratorDialog, WithoutTheLibraryItSaysSoAndNothingCanBeUsed)
{
    test::TempDataDir data;
    test::TempDataDir emptyLibraryFolder;
    QWidget window;
    VaultStoreOptions options;
    options.dataFolder = data.path();
    // The library is looked for in a folder that holds nothing, so loading fails while the
    // application itself still starts.
    options.libraryFolder = emptyLibraryFolder.path();
    ASSERT_EQ(startApplication({QStringLiteral("--demo")}, &window, &test::processChannel(), std::move(options)), 0);
    settle();
    VaultHomeState& state = window.findChild<VaultHome*>()->state();

    auto result = Dialogs::generator(state);
    settle();
    GeneratorDialog* dialog = generatorOf(state);
    ASSERT_NE(dialog, nullptr);
    // The request also comes back when the library is missing; the failure shows in the notice and
    // does not leave the wait hanging.
    QCoro::waitFor(dialog->generate());
    auto* notice = dialog->findChild<Notice*>(QStringLiteral("generator-error"));
    EXPECT_TRUE(notice->isVisibleTo(dialog));
    EXPECT_EQ(notice->message(), QStringLiteral("Native generator is unavailable. Check the app installation."));
    // The placeholder is still in the password's place, which is why using and copying must be
    // off. Regenerating stays on so that the user can try again.
    EXPECT_EQ(shown(dialog), QStringLiteral("Generating…"));
    EXPECT_FALSE(dialog->findChild<QPushButton*>(QStringLiteral("generator-use"))->isEnabled());
    EXPECT_FALSE(dialog->findChild<QPushButton*>(QStringLiteral("generator-copy"))->isEnabled());
    EXPECT_TRUE(dialog->findChild<QPushButton*>(QStringLiteral("generator-regenerate"))->isEnabled());
    dialog->reject();
    settle();
    EXPECT_EQ(QCoro::waitFor(std::move(result)), std::nullopt);
}

}  // namespace
}  // namespace quorvane
