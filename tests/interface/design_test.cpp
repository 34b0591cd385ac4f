// The design kit: theme colours that take effect at once, the elements' drawing and the helpers.
#include "app/interface/design.h"

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvane {
namespace {

// Compares each channel by itself and ignores alpha. With the default tolerance, 100 against 106
// passes and 100 against 107 fails.
bool near(QColor actual, QColor expected, int tolerance = 6)
{
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// Plain linear mixing per channel, for an opacity from 0 to 1; the result is opaque. At 0.07, blue
// over the dark page 0A0D11 gives a blue channel of 17 * 0.93 + 255 * 0.07, about 34.
QColor blend(QColor base, QColor over, qreal opacity)
{
    return QColor::fromRgbF(base.redF() * (1 - opacity) + over.redF() * opacity,
                            base.greenF() * (1 - opacity) + over.greenF() * opacity,
                            base.blueF() * (1 - opacity) + over.blueF() * opacity);
}

// A page with a panel on it, grabbed as the user would see it.
struct Page {
    QWidget window;
    Panel* panel;
    Page()
    {
        // A plain QWidget draws a style sheet background only with this attribute, while the next
        // line fills it from the palette.
        window.setAttribute(Qt::WA_StyledBackground);
        window.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&window);
        // The margin leaves a 20-pixel strip of bare page, so in a 300 by 200 window (5, 5) is
        // page and (150, 100) is panel.
        layout->setContentsMargins(20, 20, 20, 20);
        panel = new Panel(new QLabel(QStringLiteral("inside")), 16);
        layout->addWidget(panel);
        window.resize(300, 200);
    }
    // QWidget::grab() renders the page without it being shown on screen.
    QImage grab() { return window.grab().toImage(); }
};

TEST(VaultTheme, BothVariantsCarryTheirColours)
{
    struct Case {
        const char* name;
        bool dark;
        // Written as 0xAARRGGBB, so the leading FF also checks that each colour is fully opaque.
        QRgb background, surface, onSurface, outline, smallBody, inputFill, inputHint;
    };
    const Case cases[] = {
        {"light", false, 0xFFF6F5F1, 0xFFFFFFFF, 0xFF14181D, 0xFFDDD9CF, 0xFF6B7280, 0xFFFAF9F5, 0xFF9AA1AC},
        {"dark", true, 0xFF0A0D11, 0xFF0F1419, 0xFFE7ECF2, 0xFF2A333E, 0xFFA6B0BD, 0xFF151B22, 0xFF6C7785},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VaultTheme theme = vaultTheme(c.dark);
        EXPECT_EQ(theme.background.rgba(), c.background);
        EXPECT_EQ(theme.surface.rgba(), c.surface);
        EXPECT_EQ(theme.onSurface.rgba(), c.onSurface);
        EXPECT_EQ(theme.outline.rgba(), c.outline);
        EXPECT_EQ(theme.smallBody.rgba(), c.smallBody);
        EXPECT_EQ(theme.inputFill.rgba(), c.inputFill);
        EXPECT_EQ(theme.inputHint.rgba(), c.inputHint);
        // The accent, the text on it and the error colour are the same in both variants, so they
        // are not columns of the table.
        EXPECT_EQ(theme.primary.rgba(), kJade);
        EXPECT_EQ(theme.onPrimary.rgba(), 0xFF06120Fu);
        EXPECT_EQ(theme.error.rgba(), kRed);
        // Standard Qt widgets take their colours from the palette, so it has to agree with the
        // theme's own fields.
        EXPECT_EQ(theme.palette().color(QPalette::Window), theme.background);
        EXPECT_EQ(theme.palette().color(QPalette::PlaceholderText), theme.inputHint);
    }
}

// The same page is grabbed under both themes, and no event loop turn runs in between, so a repaint
// that waited for a later turn would fail here.
TEST(VaultTheme, SwitchingAppearanceRepaintsPageAndPanelAtOnce)
{
    Page page;
    applyVaultTheme(vaultTheme(false));
    QImage light = page.grab();
    EXPECT_EQ(QColor(light.pixel(5, 5)).rgb(), 0xFFF6F5F1u);
    EXPECT_EQ(QColor(light.pixel(150, 100)).rgb(), 0xFFFFFFFFu) << "panel surface";

    applyVaultTheme(vaultTheme(true));
    QImage dark = page.grab();
    EXPECT_EQ(QColor(dark.pixel(5, 5)).rgb(), 0xFF0A0D11u);
    EXPECT_EQ(QColor(dark.pixel(150, 100)).rgb(), 0xFF0F1419u) << "panel surface";
    EXPECT_TRUE(activeVaultTheme().dark);
}

TEST(Notice, AnyColourTintsTheBoxAndDrawsTheInfoIcon)
{
    applyVaultTheme(vaultTheme(true));
    const QColor blue(0, 0, 255);
    Notice notice(QStringLiteral("Server refused the request <b>now</b>"), blue);
    notice.resize(360, 80);
    const QImage image = notice.grab().toImage();

    EXPECT_EQ(notice.message(), QStringLiteral("Server refused the request <b>now</b>"))
        << "the message is plain text, not markup";
    // Six pixels in from the bottom right corner, far from the icon at the top left, so only the
    // tint over the page is measured.
    const QColor inside = image.pixel(notice.width() - 6, notice.height() - 6);
    EXPECT_TRUE(near(inside, blend(activeVaultTheme().background, blue, 0.07), 3)) << inside.name().toStdString();

    // Looks for a single matching pixel in the 16 by 16 square from 13 to 28. The wide tolerance
    // of 40 allows for the softened edges of thin lines.
    bool iconInColour = false;
    for (int x = 13; x < 29 && !iconInColour; ++x)
        for (int y = 13; y < 29 && !iconInColour; ++y)
            iconInColour = near(image.pixel(x, y), blue, 40);
    EXPECT_TRUE(iconInColour) << "the information icon is drawn in the notice's colour";
}

TEST(Elements, EyebrowIsAlwaysCapitalsAndTagsKeepTheirLabel)
{
    struct Case {
        const char* given;
        const char* shown;
    };
    // The last row is already in capitals and must pass unchanged. Its letter lies outside ASCII,
    // which is why the strings are read as UTF-8.
    for (const Case& c : {Case{"Security", "SECURITY"}, Case{"recovery kit", "RECOVERY KIT"}, Case{"ÉTAT", "ÉTAT"}}) {
        Eyebrow eyebrow(QString::fromUtf8(c.given));
        EXPECT_EQ(eyebrow.text(), QString::fromUtf8(c.shown));
    }
    Tag tag(QStringLiteral("LOCAL PREVIEW"), QColor::fromRgba(kAmber));
    EXPECT_EQ(tag.text(), QStringLiteral("LOCAL PREVIEW"));
    EXPECT_EQ(tag.colour().rgba(), kAmber);
}

TEST(Elements, VerifiedIdentityMarkFollowsItsColour)
{
    QWidget page;
    page.setAutoFillBackground(true);
    // Over black, the sampled pixel owes its colour to the mark alone.
    page.setPalette(QPalette(Qt::black));
    auto* mark = new VerifiedIdentityMark(QColor::fromRgba(kJade), &page);
    // The page is made exactly as large as the mark, so page coordinates are also the mark's
    // coordinates.
    page.resize(18, 18);
    EXPECT_EQ(mark->size(), QSize(18, 18));
    auto checkPixel = [&page] {  // the corner of the check mark, drawn over black
        const QColor pixel = page.grab().toImage().pixelColor(8, 11);
        return pixel;
    };
    EXPECT_TRUE(near(checkPixel(), QColor::fromRgba(kJade), 40));
    // The same mark is recoloured in place, so a drawing cached in the old colour would show up as
    // a failure.
    mark->setColour(QColor::fromRgba(kRed));
    EXPECT_TRUE(near(checkPixel(), QColor::fromRgba(kRed), 40));
}

TEST(LayoutHelpers, GapLabelFieldAndTinyIcon)
{
    // Equal minimum and maximum heights make the gap fixed: a layout can neither stretch nor
    // squeeze it.
    EXPECT_EQ(gap()->minimumHeight(), 16);
    EXPECT_EQ(gap()->maximumHeight(), 16);
    EXPECT_EQ(gap(7)->maximumHeight(), 7);

    auto* input = new QLineEdit;
    std::unique_ptr<QWidget> field(labelField(QStringLiteral("Username"), input));
    auto* caption = field->findChild<QLabel*>();
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), QStringLiteral("Username"));
    EXPECT_EQ(caption->buddy(), input) << "the caption names the input";

    int runs = 0;
    std::unique_ptr<QToolButton> active(tinyIcon(QIcon(), QStringLiteral("Copy Password"), [&runs] { ++runs; }));
    // With no action given, the button comes out disabled. QToolButton::click() does nothing on a
    // disabled button, so the count below comes from the active one alone.
    std::unique_ptr<QToolButton> idle(tinyIcon(QIcon(), QStringLiteral("Nothing"), nullptr));
    EXPECT_EQ(active->toolTip(), QStringLiteral("Copy Password"));
    EXPECT_EQ(active->iconSize(), QSize(17, 17));
    active->click();
    idle->click();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(idle->isEnabled());
}

TEST(LayoutHelpers, FilledButtonIsJadeWithDarkText)
{
    applyVaultTheme(vaultTheme(true));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = vaultButton(QStringLiteral("Unlock"), ButtonKind::Filled, &window);
    layout->addWidget(button);
    window.resize(200, 80);
    // Showing the window lets the layout give the button its real size before its height is read.
    window.show();
    EXPECT_GE(button->height(), 38);
    const QImage image = button->grab().toImage();
    // Sampled near the left edge at half height, which keeps clear of the rounded corners and the
    // label.
    EXPECT_TRUE(near(image.pixel(4, button->height() / 2), QColor::fromRgba(kJade), 4));
}

// Every kind of control the keyboard can reach draws the focus: Tab onto one that looks the same
// focused or not leaves the user without a place.
TEST(VaultTheme, KeyboardControlsDrawTheirFocus)
{
    applyVaultTheme(vaultTheme(true));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* slider = new QSlider(Qt::Horizontal, &window);
    auto* check = new QCheckBox(QStringLiteral("Numbers"), &window);
    auto* input = new QLineEdit(&window);
    // Holds the focus while the unfocused picture of each control is taken, and is not itself
    // compared.
    auto* other = new QPushButton(QStringLiteral("elsewhere"), &window);
    for (QWidget* control : {static_cast<QWidget*>(slider), static_cast<QWidget*>(check),
                             static_cast<QWidget*>(input), static_cast<QWidget*>(other)})
        layout->addWidget(control);
    window.resize(300, 220);
    window.show();
    // Widgets get keyboard focus only inside the active window, so hasFocus() below depends on
    // this.
    QApplication::setActiveWindow(&window);
    for (QWidget* control :
         {static_cast<QWidget*>(slider), static_cast<QWidget*>(check), static_cast<QWidget*>(input)}) {
        SCOPED_TRACE(control->metaObject()->className());
        other->setFocus();
        QCoreApplication::processEvents();
        const QImage unfocused = control->grab().toImage();
        control->setFocus();
        QCoreApplication::processEvents();
        // Without real focus the two pictures would match for the wrong reason, so the row stops
        // here instead of blaming the drawing.
        ASSERT_TRUE(control->hasFocus());
        EXPECT_NE(control->grab().toImage(), unfocused);
    }
}

}  // namespace
}  // namespace quorvane
