// The authenticator code dialog, the QR code view and the authenticator set-up view.
#include <QDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/interface/design.h"
#include "app/interface/dialogs/authenticator.h"
#include "app/interface/secure_secret_widgets.h"
#include "tests/pages/page_fixture.h"

namespace quorvane {
namespace {

using test::byKey;
using test::settle;
using test::StartedApp;

const QString kCodeError = QStringLiteral("Enter a fresh six-digit authenticator code");

// Types `text` key by key, as an input method would deliver characters of any script.
void typeText(QLineEdit* input, const QString& text)
{
    for (QChar character : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QCoreApplication::sendEvent(input, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QCoreApplication::sendEvent(input, &release);
    }
}

QCoro::Task<> askForCode(VaultHomeState* state, std::optional<std::optional<QString>>* answer)
{
    *answer = co_await Dialogs::authenticatorCode(*state, QStringLiteral("Confirm policy change"),
                                                  QStringLiteral("Enter the code from your authenticator app."));
}

TEST(AuthenticatorCode, ReturnsOnlySixAsciiDigits)
{
    struct Case {
        const char* name;
        QString typed;
        QString held;                   // what the input holds after typing
        std::optional<QString> answer;  // none: refused with the notice, dialog stays open
    };
    const Case cases[] = {
        {"six digits", QStringLiteral("204816"), QStringLiteral("204816"), QStringLiteral("204816")},
        {"leading blank", QStringLiteral(" 20481"), QStringLiteral(" 20481"), std::nullopt},
        {"five digits", QStringLiteral("20481"), QStringLiteral("20481"), std::nullopt},
        {"blank inside", QStringLiteral("204 81"), QStringLiteral("204 81"), std::nullopt},
        {"six letters", QStringLiteral("abcdef"), QStringLiteral("abcdef"), std::nullopt},
        {"full-width digits", QString::fromUtf8("２０４８１６"), QString::fromUtf8("２０４８１６"), std::nullopt},
        {"Arabic-Indic digits", QString::fromUtf8("٢٠٤٨١٦"), QString::fromUtf8("٢٠٤٨١٦"), std::nullopt},
        {"seven digits: the seventh cannot be entered", QStringLiteral("2048163"), QStringLiteral("204816"),
         QStringLiteral("204816")},
        {"blank then six digits: the last digit is cut", QStringLiteral(" 204816"), QStringLiteral(" 20481"),
         std::nullopt},
    };
    StartedApp app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::optional<QString>> answer;
        auto task = askForCode(&app.state(), &answer);
        settle();
        ASSERT_EQ(app.state().openDialogs().size(), 1);
        QDialog* dialog = app.state().openDialogs().first();
        auto* input = byKey<QLineEdit>(dialog, QStringLiteral("organization-authenticator-code"));
        EXPECT_EQ(input->text(), QString()) << "every dialog starts empty";
        typeText(input, c.typed);
        EXPECT_EQ(input->text(), c.held);
        byKey(dialog, QStringLiteral("confirm"))->click();
        settle();
        if (c.answer) {
            ASSERT_TRUE(answer.has_value()) << "closed";
            EXPECT_EQ(*answer, c.answer);
            continue;
        }
        EXPECT_FALSE(answer.has_value()) << "still open";
        auto* notice = dialog->findChild<Notice*>(QStringLiteral("authenticator-code-error"));
        ASSERT_NE(notice, nullptr);
        EXPECT_FALSE(notice->isHidden());
        EXPECT_EQ(notice->message(), kCodeError);
        QPointer<QLineEdit> kept(input);
        byKey(dialog, QStringLiteral("cancel"))->click();
        settle();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, std::nullopt) << "cancel answers none";
        EXPECT_TRUE(!kept || kept->text().isEmpty()) << "the input is emptied once closed";
    }
}

TEST(AuthenticatorCode, TheRuleAloneRefusesWhatTheInputCannotHold)
{
    EXPECT_TRUE(Dialogs::isAuthenticatorCode(QStringLiteral("000000")));
    EXPECT_FALSE(Dialogs::isAuthenticatorCode(QStringLiteral("1234567")));
    EXPECT_FALSE(Dialogs::isAuthenticatorCode(QStringLiteral("12345\n")));
    EXPECT_FALSE(Dialogs::isAuthenticatorCode(QString()));
}

// An otpauth URI of exactly `length` characters, in lower case so that it is encoded byte by byte.
QString otpauthUri(int length)
{
    QString uri = QStringLiteral("otpauth://totp/velmaris:robin?issuer=velmaris&secret=");
    while (uri.size() < length)
        uri.append(QLatin1Char('a' + uri.size() % 26));
    return uri;
}

bool black(const QImage& image, int x, int y)
{
    return QColor(image.pixel(x, y)).lightness() < 60;
}
bool white(const QImage& image, int x, int y)
{
    return QColor(image.pixel(x, y)).lightness() > 200;
}

TEST(QrCode, EncodesAtLevelLInTheSmallestVersionAndDrawsModulesWithoutGaps)
{
    // 100 bytes fit version 5 at level L (106 bytes) but would need version 6 at level M.
    QrCodeView view(otpauthUri(100), QStringLiteral("replacement"));
    ASSERT_TRUE(view.encoded());
    EXPECT_EQ(view.moduleCount(), 37) << "version 5";
    EXPECT_EQ(view.size(), QSize(240, 240));
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Authenticator setup QR code"));
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("qr-code-replacement")), nullptr);

    const QImage image = view.grab().toImage();
    // The white margin, then the top-left finder pattern: a 7-module dark ring, a light ring and a
    // dark 3 by 3 core.
    for (int at : {0, 10, 19})
        EXPECT_TRUE(white(image, at, at)) << at;
    const double module = 200.0 / 37;
    const int finderEnd = 20 + int(7 * module) - 1;
    for (int x = 20; x <= finderEnd; ++x)
        EXPECT_TRUE(black(image, x, 21)) << "no gap in the finder's top edge at x " << x;
    EXPECT_TRUE(white(image, int(20 + 1.5 * module), int(20 + 1.5 * module)));
    EXPECT_TRUE(black(image, int(20 + 3.5 * module), int(20 + 3.5 * module)));
    EXPECT_TRUE(white(image, int(20 + 7.5 * module), int(20 + 3.5 * module))) << "the separator after the finder";
}

TEST(QrCode, ATextTooLongForAnyVersionShowsTheReplacementInTheWhiteSquare)
{
    const QString replacement = QStringLiteral("Unable to display QR code. Enter the setup key manually below.");
    AuthenticatorSetup setup(QStringLiteral("JBSWY3DPEHPK3PXP"), otpauthUri(3000), [] {});
    setup.show();
    QrCodeView* view = setup.qrCode();
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->encoded());
    EXPECT_EQ(view->size(), QSize(240, 240));
    auto* text = view->findChild<QLabel*>(QStringLiteral("qr-code-replacement"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), replacement);
    EXPECT_TRUE(text->isVisible());
    const QImage image = view->grab().toImage();
    EXPECT_TRUE(white(image, 5, 5));
    EXPECT_TRUE(white(image, 234, 234));
}

TEST(AuthenticatorSetup, ManualKeyOpensAtOnceOnlyWithoutAUri)
{
    int copies = 0;
    {
        AuthenticatorSetup setup(QStringLiteral("JBSWY3DPEHPK3PXP"), std::nullopt, [&copies] { ++copies; });
        setup.show();
        EXPECT_EQ(setup.qrCode(), nullptr);
        EXPECT_TRUE(setup.manualKeyExpanded());
        auto* key = setup.findChild<SecureSecretText*>(QStringLiteral("setup-key"));
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(key->isVisible());
        EXPECT_EQ(key->text(), QStringLiteral("JBSWY3DPEHPK3PXP"));
        byKey(&setup, QStringLiteral("copy-setup-key"))->click();
        EXPECT_EQ(copies, 1);
    }
    {
        AuthenticatorSetup setup(QStringLiteral("JBSWY3DPEHPK3PXP"), otpauthUri(80), [] {});
        setup.show();
        ASSERT_NE(setup.qrCode(), nullptr);
        EXPECT_TRUE(setup.qrCode()->encoded());
        EXPECT_FALSE(setup.manualKeyExpanded());
        auto* key = setup.findChild<SecureSecretText*>(QStringLiteral("setup-key"));
        EXPECT_FALSE(key->isVisible());
        setup.manualKeyToggle()->click();
        EXPECT_TRUE(key->isVisible());
    }
}

}  // namespace
}  // namespace quorvane
