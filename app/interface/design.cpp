#include "app/interface/design.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QFrame>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>
#include <QHBoxLayout>

#include "app/interface/icons.h"

namespace quorvane {

namespace {

const char kTextStyleProperty[] = "textStyle";

// Tooltips appear after 400 ms; everything else is the Fusion style, which draws the same on
// every platform and follows the palette.
class VaultStyle : public QProxyStyle {
public:
    VaultStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_ToolTip_WakeUpDelay)
            return 400;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// The drop-down arrow of the combo boxes: a chevron in `colour`, written once per colour as a
// small image for the style sheet (which can draw a sub-control's image, but neither a shape nor
// anything of the style's without the toolkit's boxed button around it). "" when it cannot be
// written; the combo boxes then show no arrow.
QString chevronImage(const QColor& colour)
{
    static QTemporaryDir folder;
    if (!folder.isValid())
        return {};
    const QString path = folder.filePath(QStringLiteral("chevron-%1.png").arg(colour.name(QColor::HexArgb).mid(1)));
    if (QFileInfo::exists(path))
        return path;
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF chevron[] = {QPointF(3, 8), QPointF(12, 17), QPointF(21, 8)};
    painter.drawPolyline(chevron, 3);
    painter.end();
    return image.save(path, "PNG") ? path : QString();
}

VaultTheme& themeSlot()
{
    static VaultTheme theme = vaultTheme(true);
    return theme;
}

QString css(const QColor& colour)
{
    if (colour.alpha() == 255)
        return colour.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

QColor withAlpha(QColor colour, qreal opacity)
{
    colour.setAlphaF(opacity);
    return colour;
}

void setPixelSizeF(QFont& font, qreal pixelSize)
{
    if (pixelSize == qreal(int(pixelSize)))
        font.setPixelSize(int(pixelSize));
    else
        font.setPointSizeF(pixelSize * 72.0 / 96.0);  // logical pixels at the reference 96 dpi
}

const char* textStyleName(TextStyle style)
{
    switch (style) {
    case TextStyle::Body: return "body";
    case TextStyle::Small: return "small";
    case TextStyle::TitleLarge: return "title-large";
    case TextStyle::TitleMedium: return "title-medium";
    case TextStyle::FieldLabel: return "field-label";
    case TextStyle::Eyebrow: return "eyebrow";
    case TextStyle::Mono: return "mono";
    }
    return "body";
}

void repolish(QWidget* widget)
{
    if (!widget->testAttribute(Qt::WA_WState_Polished))
        return;
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

}  // namespace

VaultTheme vaultTheme(bool dark)
{
    VaultTheme theme;
    theme.dark = dark;
    theme.primary = QColor::fromRgba(kJade);
    theme.onPrimary = QColor::fromRgba(0xFF06120F);
    theme.error = QColor::fromRgba(kRed);
    if (dark) {
        theme.background = QColor::fromRgba(0xFF0A0D11);
        theme.surface = QColor::fromRgba(0xFF0F1419);
        theme.onSurface = QColor::fromRgba(0xFFE7ECF2);
        theme.outline = QColor::fromRgba(0xFF2A333E);
        theme.smallBody = QColor::fromRgba(0xFFA6B0BD);
        theme.inputFill = QColor::fromRgba(0xFF151B22);
        theme.inputHint = QColor::fromRgba(0xFF6C7785);
    } else {
        theme.background = QColor::fromRgba(0xFFF6F5F1);
        theme.surface = QColor(Qt::white);
        theme.onSurface = QColor::fromRgba(0xFF14181D);
        theme.outline = QColor::fromRgba(0xFFDDD9CF);
        theme.smallBody = QColor::fromRgba(0xFF6B7280);
        theme.inputFill = QColor::fromRgba(0xFFFAF9F5);
        theme.inputHint = QColor::fromRgba(0xFF9AA1AC);
    }
    return theme;
}

QPalette VaultTheme::palette() const
{
    QPalette palette;
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, onSurface);
    palette.setColor(QPalette::Base, inputFill);
    palette.setColor(QPalette::AlternateBase, surface);
    palette.setColor(QPalette::Text, onSurface);
    palette.setColor(QPalette::Button, surface);
    palette.setColor(QPalette::ButtonText, onSurface);
    palette.setColor(QPalette::BrightText, error);
    palette.setColor(QPalette::Highlight, primary);
    palette.setColor(QPalette::HighlightedText, onPrimary);
    palette.setColor(QPalette::PlaceholderText, inputHint);
    palette.setColor(QPalette::ToolTipBase, surface);
    palette.setColor(QPalette::ToolTipText, onSurface);
    palette.setColor(QPalette::Link, primary);
    palette.setColor(QPalette::Light, surface);
    palette.setColor(QPalette::Midlight, outline);
    palette.setColor(QPalette::Mid, outline);
    palette.setColor(QPalette::Dark, outline);
    palette.setColor(QPalette::Shadow, background);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, withAlpha(onSurface, 0.38));
    return palette;
}

QString VaultTheme::styleSheet() const
{
    // Fonts are set in code (setTextStyle, vaultButton): a font rule here would override them.
    QString sheet = QStringLiteral(R"(
QLineEdit, QPlainTextEdit, QTextEdit, QAbstractSpinBox, QComboBox {
    background: %1; color: %2; border: 1px solid %3; border-radius: 7px;
    padding: 14px 13px; selection-background-color: %4; selection-color: %5;
    lineedit-password-character: 8226;
}
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QAbstractSpinBox:focus, QComboBox:focus {
    border-color: %4;
}
QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled { color: %6; }
QComboBox { padding-right: 36px; }
QComboBox:disabled { color: %6; }
QComboBox::drop-down {
    subcontrol-origin: border; subcontrol-position: center right; width: 36px; border: none; background: transparent;
}
QComboBox::down-arrow { image: url("%13"); width: 12px; height: 12px; }
QComboBox::down-arrow:disabled { image: url("%14"); }
QPushButton {
    background: transparent; color: %2; border: 1px solid %3; border-radius: 6px;
    padding: 0px 14px;
}
QPushButton:hover { background: %7; }
QPushButton:disabled { color: %6; }
QPushButton[vaultButton="filled"] {
    background: %4; color: %5; border: none; padding: 0px 18px;
}
QPushButton[vaultButton="filled"]:hover { background: %8; }
QPushButton[vaultButton="filled"]:disabled { background: %9; color: %6; }
QPushButton[vaultButton="text"] { background: transparent; color: %4; border: none; padding: 0px 8px; }
QPushButton[vaultButton="text"]:hover { background: %10; }
QPushButton[vaultButton="text"]:disabled { color: %6; }
QPushButton[vaultButton="outlined"]:checked { background: %10; border: 1px solid %4; color: %4; }
QPushButton[vaultButton="outlined"]:checked:disabled { color: %6; }
QToolButton { background: transparent; border: none; border-radius: 6px; padding: 3px; }
QToolButton:hover { background: %7; }
QPushButton:focus { border: 2px solid %4; padding: 0px 13px; }
QPushButton[vaultButton="filled"]:focus { border: 2px solid %2; padding: 0px 16px; }
QPushButton[vaultButton="text"]:focus { border: 2px solid %4; padding: 0px 6px; }
QToolButton:focus { border: 1px solid %4; padding: 2px; }
QCheckBox:focus, QRadioButton:focus { border: 1px solid %4; border-radius: 4px; }
QCheckBox, QRadioButton { border: 1px solid transparent; padding: 2px; }
QSlider { border: 1px solid transparent; border-radius: 4px; }
QSlider:focus { border-color: %4; }
QDialog { background: %11; border: 1px solid %3; border-radius: 12px; }
QToolTip { background: %11; color: %2; border: 1px solid %3; padding: 4px 6px; }
QLabel { color: %2; }
QLabel[textStyle="small"], QLabel[textStyle="eyebrow"] { color: %12; }
QMenu { background: %11; color: %2; border: 1px solid %3; }
QMenu::item:selected { background: %7; }
QMenu::item:disabled { color: %6; }
)");
    return sheet.arg(css(inputFill), css(onSurface), css(outline), css(primary), css(onPrimary),
                     css(withAlpha(onSurface, 0.38)), css(withAlpha(onSurface, 0.06)),
                     css(primary.lighter(110)), css(withAlpha(onSurface, 0.12)))
        .arg(css(withAlpha(primary, 0.10)), css(surface), css(smallBody), chevronImage(smallBody),
             chevronImage(withAlpha(smallBody, 0.5)));
}

void applyVaultTheme(const VaultTheme& theme)
{
    themeSlot() = theme;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    if (!dynamic_cast<VaultStyle*>(QApplication::style()))
        QApplication::setStyle(new VaultStyle);
    QApplication::setFont(vaultFont(13));
    QApplication::setPalette(theme.palette());
    app->setStyleSheet(theme.styleSheet());
}

const VaultTheme& activeVaultTheme()
{
    return themeSlot();
}

QFont vaultFont(qreal pixelSize, QFont::Weight weight)
{
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    font.setStyleHint(QFont::SansSerif);
    setPixelSizeF(font, pixelSize);
    font.setWeight(weight);
    return font;
}

QFont vaultMonoFont(qreal pixelSize, QFont::Weight weight)
{
    QFont font;
    font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Monospace")});
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    setPixelSizeF(font, pixelSize);
    font.setWeight(weight);
    return font;
}

QFont textStyleFont(TextStyle style)
{
    switch (style) {
    case TextStyle::Body: return vaultFont(13);
    case TextStyle::Small: return vaultFont(11.5);
    case TextStyle::TitleLarge: return vaultFont(22, QFont::DemiBold);
    case TextStyle::TitleMedium: return vaultFont(14, QFont::DemiBold);
    case TextStyle::FieldLabel: return vaultFont(12, QFont::Medium);
    case TextStyle::Mono: return vaultMonoFont(13);
    case TextStyle::Eyebrow: {
        QFont font = vaultMonoFont(10);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
        return font;
    }
    }
    return vaultFont(13);
}

void setTextStyle(QWidget* widget, TextStyle style)
{
    widget->setFont(textStyleFont(style));
    widget->setProperty(kTextStyleProperty, QString::fromLatin1(textStyleName(style)));
    repolish(widget);
}

// --- Notice ---------------------------------------------------------------------------------------

Notice::Notice(const QString& message, QColor colour, QWidget* parent) : QWidget(parent), m_colour(colour)
{
    setObjectName(QStringLiteral("notice"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(13, 13, 13, 13);
    layout->setSpacing(10);

    auto* icon = new QLabel(this);
    icon->setPixmap(vaultIcon(VaultIcon::InfoOutline, colour).pixmap(16, 16));
    icon->setFixedSize(16, 16);
    layout->addWidget(icon, 0, Qt::AlignTop);

    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("notice-message"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::RichText);
    setTextStyle(m_text, TextStyle::Small);
    m_text->setFont(vaultFont(12));
    m_text->setTextInteractionFlags(Qt::NoTextInteraction);
    layout->addWidget(m_text, 1, Qt::AlignTop);
    setMessage(message);
}

QString Notice::message() const
{
    return m_message;
}

void Notice::setMessage(const QString& message)
{
    m_message = message;
    QString html = message.toHtmlEscaped();
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    m_text->setText(QStringLiteral("<div style=\"line-height:160%\">%1</div>").arg(html));
    m_text->setAccessibleName(message);
}

void Notice::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(withAlpha(m_colour, 0.25), 1));
    painter.setBrush(withAlpha(m_colour, 0.07));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
}

// --- Panel ----------------------------------------------------------------------------------------

Panel::Panel(QWidget* child, QMargins padding, QWidget* parent) : QFrame(parent), m_child(child)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding);
    layout->setSpacing(0);
    if (child)
        layout->addWidget(child);
}

void Panel::paintEvent(QPaintEvent*)
{
    const VaultTheme& theme = activeVaultTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme.outline, 1));
    painter.setBrush(theme.surface);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
}

// --- Tag ------------------------------------------------------------------------------------------

Tag::Tag(const QString& label, QColor colour, QWidget* parent) : QLabel(label, parent)
{
    setFont(vaultFont(10.5, QFont::Medium));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    setColour(colour);
}

void Tag::setColour(QColor colour)
{
    m_colour = colour;
    // A widget style sheet wins over the application's QLabel rule, which would repaint the text.
    // The inner space is part of it: the style sheet sets a label's contents margins from its
    // padding whenever it polishes the label, so margins set in code would not last.
    setStyleSheet(QStringLiteral("color: %1; background: transparent; padding: 4px 8px;").arg(css(colour)));
    update();
}

void Tag::paintEvent(QPaintEvent* event)
{
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(withAlpha(m_colour, 0.25), 1));
        painter.setBrush(withAlpha(m_colour, 0.10));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    }
    QLabel::paintEvent(event);
}

// --- Eyebrow --------------------------------------------------------------------------------------

Eyebrow::Eyebrow(const QString& text, QWidget* parent) : QLabel(text.toUpper(), parent)
{
    setTextStyle(this, TextStyle::Eyebrow);
}

// --- VerifiedIdentityMark -------------------------------------------------------------------------

VerifiedIdentityMark::VerifiedIdentityMark(QColor colour, QWidget* parent) : QWidget(parent), m_colour(colour)
{
    setFixedSize(18, 18);
}

void VerifiedIdentityMark::setColour(QColor colour)
{
    if (colour == m_colour)
        return;
    m_colour = colour;
    update();
}

void VerifiedIdentityMark::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal radius = width() / 2.0 - 1.5;
    painter.drawEllipse(QPointF(width() / 2.0, height() / 2.0), radius, radius);
    QPainterPath check;
    check.moveTo(5, 9);
    check.lineTo(8, 12);
    check.lineTo(13, 6);
    painter.drawPath(check);
}

// --- ToggleSwitch ----------------------------------------------------------------------------------

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    const VaultTheme& theme = activeVaultTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor trackColour = isChecked() ? theme.primary : theme.outline;
    if (!isEnabled())
        trackColour.setAlphaF(0.4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColour);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = track.height() - 6;
    const qreal x = isChecked() ? track.right() - 3 - knob : track.left() + 3;
    painter.setBrush(isChecked() ? theme.onPrimary : theme.onSurface);
    painter.drawEllipse(QRectF(x, track.top() + 3, knob, knob));
    if (hasFocus()) {
        // On a jade track a jade ring would not show: the switch that is on takes the text
        // colour for it.
        painter.setPen(QPen(isChecked() ? theme.onSurface : theme.primary, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
    }
}

// --- Layout helpers -------------------------------------------------------------------------------

QString withoutFirst(QString text, const QString& prefix)
{
    const qsizetype at = text.indexOf(prefix);
    if (at >= 0)
        text.remove(at, prefix.size());
    return text;
}

QWidget* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, activeVaultTheme().outline);
    line->setPalette(palette);
    return line;
}

QWidget* gap(int height, QWidget* parent)
{
    auto* space = new QWidget(parent);
    space->setObjectName(QStringLiteral("gap"));
    space->setFixedHeight(height);
    space->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    return space;
}

QWidget* labelField(const QString& label, QWidget* child, QWidget* parent)
{
    auto* field = new QWidget(parent);
    auto* layout = new QVBoxLayout(field);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* caption = new QLabel(label, field);
    setTextStyle(caption, TextStyle::FieldLabel);
    caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(caption);
    layout->addWidget(gap(7, field));
    layout->addWidget(child);
    // The caption names the input for assistive technology; wrappers hand over to their input.
    QWidget* input = child->focusProxy() ? child->focusProxy() : child;
    if (input->focusPolicy() != Qt::NoFocus)
        caption->setBuddy(input);
    return field;
}

QLabel* sectionTitle(const QString& text, QWidget* parent)
{
    auto* title = new QLabel(text, parent);
    setTextStyle(title, TextStyle::TitleLarge);
    return title;
}

QToolButton* tinyIcon(const QIcon& icon, const QString& tooltip, std::function<void()> action, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setIcon(icon);
    button->setIconSize(QSize(17, 17));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setEnabled(bool(action));
    if (action)
        QObject::connect(button, &QToolButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

QPushButton* vaultButton(const QString& text, ButtonKind kind, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    switch (kind) {
    case ButtonKind::Filled:
        button->setProperty("vaultButton", QStringLiteral("filled"));
        button->setMinimumHeight(38);
        button->setFont(vaultFont(12.5, QFont::DemiBold));
        break;
    case ButtonKind::Outlined:
        button->setProperty("vaultButton", QStringLiteral("outlined"));
        button->setMinimumHeight(36);
        button->setFont(vaultFont(12.5));
        break;
    case ButtonKind::Text:
        button->setProperty("vaultButton", QStringLiteral("text"));
        button->setMinimumHeight(32);
        button->setFont(vaultFont(12.5));
        break;
    }
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace quorvane
