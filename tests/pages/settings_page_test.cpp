// The settings page and the display name editor: the name's normalisation, every switch and menu
// through the busy guard, and the identity ID.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "app/interface/auto_lock.h"
#include "app/interface/design.h"
#include "app/interface/pages/display_name_editor.h"
#include "app/interface/pages/settings_page.h"
#include "tests/pages/page_fixture.h"

namespace quorvane {
namespace {

using test::byKey;
using test::openPage;
using test::settle;
using test::showsText;
using test::StartedApp;

// The dash between 1 and 80 is an en dash, not a hyphen. The editor shows this same text whether
// the name is empty, too long or holds an invisible character, so each refused case below compares
// with it.
const QString kRefused = QString::fromUtf8("Enter a name with 1–80 visible characters.");

// Each case types a name into its own editor, presses Save and looks at what reached the save
// callback. An accepted name must arrive there once, already normalised; a refused one must not
// arrive at all.
TEST(DisplayNameEditor, NormalisesOrRefusesTheTypedName)
{
    // The name labels the case in a failure. An empty saved stands for a refusal, which also
    // decides which message is expected.
    struct Case {
        const char* name;
        QString typed;
        std::optional<QString> saved;  // none: refused, nothing saved
    };
    const QString eighty(80, QLatin1Char('n'));
    // The limit applies after blanks are trimmed and collapsed. Three blanks, 80 letters and three
    // blanks are 86 characters typed but 80 saved, so they pass. Forty letters, four blanks and
    // forty letters are 84 typed and 40 + 1 + 40 = 81 after normalisation, one too many.
    // Characters that cannot be seen cause a refusal; they are not silently removed.
    const Case cases[] = {
        {"blanks at the ends and between words", QStringLiteral("  Robin    Quail  "), QStringLiteral("Robin Quail")},
        {"a tab is white space", QStringLiteral("Robin\tQuail"), QStringLiteral("Robin Quail")},
        {"line break and no-break space", QString::fromUtf8("Robin\n\u00A0Quail"), QStringLiteral("Robin Quail")},
        {"letters of any script", QString::fromUtf8("Zoë 李"), QString::fromUtf8("Zoë 李")},
        {"80 characters", eighty, eighty},
        {"80 after the blanks collapse", QStringLiteral("   ") + eighty + QStringLiteral("   "), eighty},
        {"only blanks", QStringLiteral("    "), std::nullopt},
        {"empty", QString(), std::nullopt},
        {"81 after normalisation", QString(40, QLatin1Char('a')) + QStringLiteral("    ") + QString(40, QLatin1Char('b')),
         std::nullopt},
        {"zero-width space", QString::fromUtf8("Rob\u200Bin"), std::nullopt},
        {"right-to-left mark", QString::fromUtf8("Robin\u200F"), std::nullopt},
        {"direction override", QString::fromUtf8("\u202EniboR"), std::nullopt},
        {"word joiner", QString::fromUtf8("Rob\u2060in"), std::nullopt},
        {"zero-width no-break space inside", QString::fromUtf8("Rob\uFEFFin"), std::nullopt},
        {"zero-width no-break space alone", QString::fromUtf8("\uFEFF"), std::nullopt},
        {"bell control character", QStringLiteral("Robin\aQuail"), std::nullopt},
        {"delete character", QStringLiteral("Robin\x7F"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the editor, whose callback holds a reference to it, so it is destroyed
        // after the editor.
        std::vector<QString> saves;
        LocalDisplayNameEditor editor(QStringLiteral("Your identity"), [&saves](QString name) -> QCoro::Task<> {
            saves.push_back(name);
            co_return;
        });
        // The input itself holds at most 80 characters; longer names reach the check by paste.
        editor.input()->setMaxLength(200);
        // QLineEdit cuts text set beyond its maximum length. At 80, the case of 84 typed
        // characters would lose its last four letters, collapse to 77 and be accepted.
        editor.input()->setText(c.typed);
        editor.saveButton()->click();
        settle();
        if (c.saved) {
            // An assertion rather than an expectation, because reading the first element of an
            // empty vector is undefined.
            ASSERT_EQ(saves.size(), 1u);
            EXPECT_EQ(saves[0], *c.saved);
            EXPECT_EQ(editor.message(), QStringLiteral("Local display name saved."));
        } else {
            EXPECT_TRUE(saves.empty());
            EXPECT_EQ(editor.message(), kRefused);
        }
        EXPECT_EQ(editor.input()->text(), c.typed) << "the input keeps the text as typed";
        EXPECT_FALSE(editor.saving());
    }
}

// A save that fails must put the error into the editor's message and give the button and the input
// back, so the person can try again.
TEST(DisplayNameEditor, ShowsTheFullTextOfAFailedSaveAndStaysUsable)
{
    LocalDisplayNameEditor editor(QStringLiteral("Robin"), [](QString) -> QCoro::Task<> {
        // The co_return after the throw is what makes this lambda a coroutine. The exception
        // therefore travels inside the returned task and appears when the editor awaits it,
        // instead of leaving the call itself.
        throw StateError(QStringLiteral("Unlock your identity first"));
        co_return;
    });
    editor.saveButton()->click();
    settle();
    // The "Bad state: " prefix is not in the text thrown above; it belongs to the way a StateError
    // is written out.
    EXPECT_EQ(editor.message(), QStringLiteral("Bad state: Unlock your identity first"));
    EXPECT_TRUE(editor.saveButton()->isEnabled());
    EXPECT_TRUE(editor.input()->isEnabled());
}

// Follows one name from the input through the store to the rebuilt page, and then through a lock
// and unlock.
TEST(SettingsPage, DisplayNameIsSavedToTheStoreAndTheEditorSurvivesRebuilds)
{
    StartedApp app(QStringList{});
    // A widget receives real keyboard focus only inside the active window, and this test depends
    // on where the focus is.
    app.window.activateWindow();
    QApplication::setActiveWindow(&app.window);
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    auto* input = byKey<QLineEdit>(frame, QStringLiteral("local-display-name"));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->text(), QStringLiteral("Robin Quail"));
    // Typed with spare blanks on purpose: the store must hold "Robin Q." while the input keeps the
    // raw text. If a rebuild refilled the input from the store, the two would be equal and the
    // later check would fail.
    input->setText(QStringLiteral("  Robin   Q.  "));
    // Pressed with the keyboard. The button is off while the name saves; the focus stays with it,
    // and does not go on to "Lock identity", where the next Enter would lock.
    QWidget* save = byKey(frame, QStringLiteral("save-local-name"));
    save->setFocus(Qt::TabFocusReason);
    QTest::keyClick(save, Qt::Key_Space);
    auto* editor = byKey<LocalDisplayNameEditor>(frame, QStringLiteral("local-display-name-editor"));
    // The wait keeps reading through this pointer while the page rebuilds, which works because the
    // editor itself is carried over and not replaced.
    test::waitUntil([editor] { return !editor->saving(); });
    ASSERT_NE(app.window.focusWidget(), nullptr);
    EXPECT_EQ(app.window.focusWidget()->objectName().toStdString(), "save-local-name");
    EXPECT_EQ(app.store().name, QStringLiteral("Robin Q."));
    EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("identity-name"))->text(), QStringLiteral("Robin Q."));
    // The page was rebuilt by the store's notice; the editor kept its text and message.
    auto* kept = byKey<QLineEdit>(frame, QStringLiteral("local-display-name"));
    // Compares the pointers, so a new input that merely holds the same text would not pass.
    EXPECT_EQ(kept, input);
    EXPECT_EQ(kept->text(), QStringLiteral("  Robin   Q.  "));
    EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("local-display-name-message"))->text(),
              QStringLiteral("Local display name saved."));

    // Stored: a fresh start on the same data shows the saved name after unlocking.
    test::wait(app.store().lock());
    test::wait(app.store().unlock(QStringLiteral("correct horse battery")));
    EXPECT_EQ(app.store().name, QStringLiteral("Robin Q."));
}

// Works through two switches and two menus, checks the store after each, then locks and unlocks to
// see that all four values return.
TEST(SettingsPage, SwitchesAndMenusSetTheStoreAndPersist)
{
    StartedApp app(QStringList{});
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    VaultStore& store = app.store();
    QWidget* frame = openPage(app, QStringLiteral("settings"));

    // Has to follow every change: an action started while another one is still busy is ignored, as
    // the next test shows, so a missing wait could lose the following step.
    auto idle = [&app] { test::waitUntil([&app] { return !app.state().busy; }); };
    // Controls are looked up by key at each use because a store notice rebuilds the page and may
    // replace them.
    byKey(frame, QStringLiteral("dark-appearance"))->click();
    idle();
    EXPECT_FALSE(store.dark);
    EXPECT_FALSE(activeVaultTheme().dark) << "the theme follows the store's notice";

    byKey(frame, QStringLiteral("suggest-public-server"))->click();
    idle();
    EXPECT_FALSE(store.showPublicServer);
    for (const ServerConnection& server : store.servers)
        EXPECT_NE(server.id, QString::fromLatin1(kPublicServerId));

    // Qt emits activated only when a person picks an entry, not from setCurrentIndex, so it is
    // emitted by hand here. findText gives -1 for an unknown entry, which the assertion catches; a
    // failed assertion leaves this lambda but not the whole test.
    auto choose = [&](const QString& key, const QString& entry) {
        auto* menu = byKey<QComboBox>(frame, key);
        ASSERT_NE(menu, nullptr);
        const int index = menu->findText(entry);
        ASSERT_GE(index, 0) << entry.toStdString();
        menu->setCurrentIndex(index);
        Q_EMIT menu->activated(index);
        idle();
    };
    // The new period counts from the choice, not from the activity before it.
    app.clock.advanceMs(30'000);
    // The menu writes "minutes" for one as well, so the entry has to be looked up in exactly this
    // form.
    choose(QStringLiteral("auto-lock-minutes"), QStringLiteral("1 minutes"));
    EXPECT_EQ(store.lockMinutes, 1);
    ASSERT_TRUE(app.state().idleLock().deadlineMs().has_value());
    // The clock moved 30 seconds before the choice. A one-minute period counted from earlier
    // activity would end at now + 30'000 or sooner; counted from the choice it ends at now +
    // 60'000.
    EXPECT_EQ(*app.state().idleLock().deadlineMs(), app.clock.nowMs() + 60'000);
    choose(QStringLiteral("clipboard-seconds"), QStringLiteral("60 seconds"));
    EXPECT_EQ(store.clipboardSeconds, 60);
    // Read after the second menu was used, so the first choice must also have survived that
    // change.
    EXPECT_EQ(byKey<QComboBox>(frame, QStringLiteral("auto-lock-minutes"))->currentText(), QStringLiteral("1 minutes"));

    test::wait(store.lock());
    test::wait(store.unlock(QStringLiteral("correct horse battery")));
    EXPECT_FALSE(store.dark);
    EXPECT_FALSE(store.showPublicServer);
    EXPECT_EQ(store.lockMinutes, 1);
    EXPECT_EQ(store.clipboardSeconds, 60);
    // The active theme is shared by the whole process. Dark is put back and announced with
    // refresh(), so later tests do not start in the light theme.
    store.dark = true;
    store.refresh();
}

// With the busy flag up, neither a switch nor a menu may alter the store, and both must go on
// showing what is stored.
TEST(SettingsPage, ASwitchChangesNothingWhileAnotherActionRuns)
{
    StartedApp app;
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    // Set by hand in place of a running action, which keeps the page busy for as long as the
    // checks need.
    app.state().busy = true;
    QAbstractButton* dark = byKey(frame, QStringLiteral("dark-appearance"));
    dark->click();
    settle();
    EXPECT_TRUE(app.store().dark);
    // A click normally flips a checkable button by itself, so leaving the store alone is not
    // enough: the button has to agree with it again.
    EXPECT_TRUE(dark->isChecked()) << "the switch keeps showing the stored value";
    auto* menu = byKey<QComboBox>(frame, QStringLiteral("auto-lock-minutes"));
    Q_EMIT menu->activated(menu->findText(QStringLiteral("30 minutes")));
    settle();
    EXPECT_EQ(app.store().lockMinutes, 5);
    EXPECT_EQ(menu->currentText(), QStringLiteral("5 minutes"));
    // No action raised the flag, so no action will lower it; it is cleared before the application
    // is torn down.
    app.state().busy = false;
}

TEST(SettingsPage, AStoredValueOutsideTheMenuIsShownAsItIs)
{
    StartedApp app;
    // Set before the page opens, because the menu takes its entry from the store as the page is
    // built.
    app.store().lockMinutes = 45;
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    EXPECT_EQ(byKey<QComboBox>(frame, QStringLiteral("auto-lock-minutes"))->currentText(), QStringLiteral("45 minutes"));
}

// Without an identity of its own the page leaves out the ID and the recovery kit button, which
// byKey reports as null, but keeps the other identity actions visible and disabled. The appearance
// switch stays enabled, which shows that the page as a whole is not switched off.
TEST(SettingsPage, SampleVaultHidesTheIdentityIdAndDisablesIdentityActions)
{
    StartedApp app;
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    EXPECT_EQ(byKey<QLabel>(frame, QStringLiteral("identity-id")), nullptr);
    EXPECT_FALSE(byKey(frame, QStringLiteral("change-master-password"))->isEnabled());
    EXPECT_FALSE(byKey(frame, QStringLiteral("export-encrypted-backup"))->isEnabled());
    EXPECT_FALSE(byKey(frame, QStringLiteral("local-hello"))->isEnabled());
    EXPECT_TRUE(byKey(frame, QStringLiteral("dark-appearance"))->isEnabled());
    EXPECT_EQ(byKey(frame, QStringLiteral("finish-recovery-kit")), nullptr);
}

TEST(IdentityId, UnpaddedBase64UrlOfTheSha256OfThePublicIdentityBytes)
{
    // SHA-256 of 64 zero bytes is f5a5fd42d16a20302798ef6ed309979b43003d2320d9f0e8ea9831a92759fb4b
    // (Python: hashlib.sha256(bytes(64)).hexdigest()).
    const QString zeros = QString::fromLatin1(QByteArray(64, '\0').toBase64());
    // The digest's 32 bytes are 256 bits, which take 43 characters of six bits, or 44 with
    // padding. The first bytes f5 a5 fd split into 61, 26, 23, 61, giving "9aX9". The last two, fb
    // 4b, give 62, 52, 44, or "-0s"; plain Base64 would write "+" for 62.
    EXPECT_EQ(Pages::identityIdFor(zeros), QStringLiteral("9aX9QtFqIDAnmO9u0wmXm0MAPSMg2fDo6pgxqSdZ-0s"));
    // Qt's default Base64 decoder skips invalid characters, so a lenient decode would still yield
    // some bytes to hash. Text that is malformed or empty must give no ID at all.
    EXPECT_EQ(Pages::identityIdFor(QStringLiteral("not base64!")), std::nullopt);
    EXPECT_EQ(Pages::identityIdFor(QString()), std::nullopt);
}

TEST(IdentityId, ShownForARealIdentityAndCopiedUnderItsLabel)
{
    StartedApp app(QStringList{});
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    const QString publicIdentity = app.store().identity()->value(QStringLiteral("publicIdentity")).toText();
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    auto* shown = byKey<QLabel>(frame, QStringLiteral("identity-id"));
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text().size(), 43);
    // Compared with an optional, so a missing ID counts as unequal and fails here.
    EXPECT_EQ(shown->text(), Pages::identityIdFor(publicIdentity));
    EXPECT_NE(shown->text(), publicIdentity);

    // Earlier calls are dropped so that the count below covers the copy alone.
    app.channel().calls.clear();
    byKey(frame, QStringLiteral("copy-identity-id"))->click();
    settle();
    ASSERT_EQ(app.channel().calls.size(), 1u);
    EXPECT_EQ(app.channel().calls[0].argument.toObject().value(QStringLiteral("text")).toText(), shown->text());
    EXPECT_EQ(app.state().currentToast(), QStringLiteral("Identity ID copied · current clipboard clears in 30s"));
}

TEST(SettingsPage, RecoveryKitButtonOnlyWhileAKitIsPending)
{
    StartedApp app(QStringList{});
    // The recovery key is returned here and needed again below, where it acknowledges the kit.
    const QString recoveryKey = test::createIdentity(app, QStringLiteral("correct horse battery"));
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    ASSERT_TRUE(app.store().pendingRecoveryKit().has_value()) << "a new identity's kit waits to be saved";
    EXPECT_NE(byKey(frame, QStringLiteral("finish-recovery-kit")), nullptr);

    // The password opens the pending kit first, then the key confirms that it was saved. The
    // button must then vanish from the page already open, without opening it again.
    test::wait(app.store().authorizePendingRecoveryKit(QStringLiteral("correct horse battery")));
    test::wait(app.store().acknowledgeRecoveryKit(recoveryKey));
    settle();
    EXPECT_EQ(byKey(frame, QStringLiteral("finish-recovery-kit")), nullptr);
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// Grabs the settings page in both themes. The pictures go to QUORVANE_SCREENSHOT_DIR when it is
// set (for a look by eye); the test checks that the page's own background follows the theme.
TEST(SettingsPage, FollowsTheAppearanceInBothThemes)
{
    StartedApp app(QStringList{});
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    // A fixed, wide window leaves empty background to the right of the page column, where the
    // pixel is sampled.
    app.window.resize(1180, 1400);
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    const QString folder = qEnvironmentVariable("QUORVANE_SCREENSHOT_DIR");
    struct Case {
        const char* name;
        bool dark;
        QRgb background;
    };
    // The expected colours carry 0xFF as alpha because QColor::rgb() returns an opaque value.
    for (const Case& c : {Case{"dark", true, 0xFF0A0D11}, Case{"light", false, 0xFFF6F5F1}}) {
        SCOPED_TRACE(c.name);
        // A click toggles, so it is made only when the store does not yet have the wanted theme.
        if (app.store().dark != c.dark)
            byKey(frame, QStringLiteral("dark-appearance"))->click();
        test::waitUntil([&app] { return !app.state().busy; });
        ASSERT_EQ(app.store().dark, c.dark);
        const QImage shot = app.window.grab().toImage();
        // Right of the page column, below the top bar: the page background.
        EXPECT_EQ(QColor(shot.pixel(shot.width() - 12, 400)).rgb(), c.background);
        if (!folder.isEmpty())
            shot.save(folder + QStringLiteral("/settings-%1.png").arg(QString::fromUtf8(c.name)));
    }
    // The light case runs last, so the shared theme is set back to dark for the tests that follow.
    app.store().dark = true;
    app.store().refresh();
}

// The keyboard focus shows on a switch that is on as well as on one that is off: the ring around
// the track stands out from the track inside it.
TEST(SettingsPage, AFocusedSwitchShowsItsRingWhetherOnOrOff)
{
    StartedApp app(QStringList{});
    test::createIdentity(app, QStringLiteral("correct horse battery"));
    // hasFocus() is true only in the active window, and the assertion below relies on it.
    app.window.activateWindow();
    QApplication::setActiveWindow(&app.window);
    QWidget* frame = openPage(app, QStringLiteral("settings"));
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        if (byKey(frame, QStringLiteral("suggest-public-server"))->isChecked() != on)
            byKey(frame, QStringLiteral("suggest-public-server"))->click();
        test::waitUntil([&app] { return !app.state().busy; });
        // Looked up again because the click above may have led to a rebuild that replaced the
        // switch.
        QAbstractButton* toggle = byKey(frame, QStringLiteral("suggest-public-server"));
        ASSERT_EQ(toggle->isChecked(), on);
        toggle->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(toggle->hasFocus());
        const QImage shot = toggle->grab().toImage();
        // The top row, halfway across, lies on the ring; the centre of the picture lies on the
        // track.
        const QColor ring(shot.pixel(shot.width() / 2, 0));
        const QColor track(shot.pixel(shot.width() / 2, shot.height() / 2));
        // Sums the differences of the three channels, from 0 for equal colours to 765 for black on
        // white. A ring 50 brighter than the track in every channel gives 150 and passes; one 40
        // brighter gives exactly 120 and does not.
        const int distance = std::abs(ring.red() - track.red()) + std::abs(ring.green() - track.green())
                             + std::abs(ring.blue() - track.blue());
        EXPECT_GT(distance, 120) << "ring " << ring.name().toStdString() << " on track " << track.name().toStdString();
    }
}

}  // namespace
}  // namespace quorvane
