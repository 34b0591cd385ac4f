#pragma once
// The design kit every screen is built from: the light and dark theme, the three colours that
// carry meaning, the text styles, five display elements and four layout helpers. The kit holds no
// vault state and performs no action. Interface thread only.

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QMargins>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <functional>

class QPushButton;
class QToolButton;

namespace quorvane {

// Colours with a meaning.
inline constexpr QRgb kJade = 0xFF5EAD9C;   // accent: primary, buttons, focus, positive tags
inline constexpr QRgb kRed = 0xFFD87171;    // errors: red notices, the theme's error colour
inline constexpr QRgb kAmber = 0xFFC9A66B;  // warnings and hints: amber notice, cautionary tags

// One width threshold for the whole interface: wide at this many logical pixels and more.
inline constexpr int kWideLayoutWidth = 760;

// The text styles of the theme; a label takes one with setTextStyle().
enum class TextStyle {
    Body,         // 13 px, text colour
    Small,        // 11.5 px, muted small body colour
    TitleLarge,   // 22 px semibold
    TitleMedium,  // 14 px semibold
    FieldLabel,   // 12 px medium: the caption above an input
    Eyebrow,      // 10 px monospaced capitals, letter spacing 1.4, muted
    Mono,         // 13 px monospaced: secret values and identifiers
};

struct VaultTheme {
    bool dark = true;
    QColor background;  // page background
    QColor surface;     // panels, dialogs, top bar
    QColor onSurface;   // text on surface
    QColor outline;     // outline, dividers, input borders
    QColor smallBody;   // small body text
    QColor inputFill;
    QColor inputHint;
    QColor primary;    // jade
    QColor onPrimary;  // text on primary
    QColor error;      // red

    // The widget palette of this theme (window = page background, base = input fill, ...).
    QPalette palette() const;
    // The application style sheet: inputs, buttons, dialogs, text styles, tooltips.
    QString styleSheet() const;
};

// The theme of the given brightness.
VaultTheme vaultTheme(bool dark);

// Applies the theme to the whole application (palette, style sheet, tooltip delay and the base
// font), so every window and dialog follows a switch of appearance at once.
void applyVaultTheme(const VaultTheme& theme);
// The theme applied last; the dark theme before any was applied.
const VaultTheme& activeVaultTheme();

// Font families with fallbacks for systems that lack the preferred faces.
QFont vaultFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);
QFont vaultMonoFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);
QFont textStyleFont(TextStyle style);
// Gives a widget the font and the theme colour of a text style; the colour follows theme switches.
void setTextStyle(QWidget* widget, TextStyle style);

// --- Display elements ---------------------------------------------------------------------------

// A tinted box with the information outline icon and a message: red for failures, amber for
// warnings, jade for positive news, or any other colour.
class Notice : public QWidget {
    Q_OBJECT
public:
    Notice(const QString& message, QColor colour, QWidget* parent = nullptr);
    QString message() const;
    QColor colour() const { return m_colour; }
    void setMessage(const QString& message);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_colour;
    QString m_message;
    QLabel* m_text = nullptr;
};

// A child on the surface colour, with a divider-coloured border and rounded corners.
class Panel : public QFrame {
    Q_OBJECT
public:
    // Takes ownership of `child`.
    Panel(QWidget* child, QMargins padding, QWidget* parent = nullptr);
    explicit Panel(QWidget* child, int padding = 16, QWidget* parent = nullptr)
        : Panel(child, QMargins(padding, padding, padding, padding), parent)
    {
    }
    QWidget* child() const { return m_child; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* m_child;
};

// A small chip of a status label in a colour.
class Tag : public QLabel {
    Q_OBJECT
public:
    Tag(const QString& label, QColor colour, QWidget* parent = nullptr);
    QColor colour() const { return m_colour; }
    void setColour(QColor colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_colour;
};

// The caption above a section, always in capitals.
class Eyebrow : public QLabel {
    Q_OBJECT
public:
    explicit Eyebrow(const QString& text, QWidget* parent = nullptr);
};

// An 18 by 18 badge: a circle with a check mark in one colour.
class VerifiedIdentityMark : public QWidget {
    Q_OBJECT
public:
    explicit VerifiedIdentityMark(QColor colour, QWidget* parent = nullptr);
    QColor colour() const { return m_colour; }
    void setColour(QColor colour);
    QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_colour;
};

// An on/off switch: a rounded track with a knob, jade when on. Checkable; its focus shows as a
// ring around the track.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {40, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// --- Texts ------------------------------------------------------------------------------------

// `text` without the first occurrence of `prefix` (an error's "Bad state: " or "FormatException: ").
QString withoutFirst(QString text, const QString& prefix);

// --- Layout helpers ---------------------------------------------------------------------------

// An empty element of the given height.
QWidget* gap(int height = 16, QWidget* parent = nullptr);
// A one-pixel line across its column in the theme's outline colour.
QWidget* divider(QWidget* parent = nullptr);
// The label (12 px, medium) over the child with 7 px between them. The label becomes the buddy of
// the child's input, so assistive technology names the input by it. Takes ownership of `child`.
QWidget* labelField(const QString& label, QWidget* child, QWidget* parent = nullptr);
// The text in the large title style.
QLabel* sectionTitle(const QString& text, QWidget* parent = nullptr);
// A compact icon button (17 px icon) with a tooltip; disabled when there is no action.
QToolButton* tinyIcon(const QIcon& icon, const QString& tooltip, std::function<void()> action,
                      QWidget* parent = nullptr);

enum class ButtonKind { Filled, Outlined, Text };
// A push button in one of the theme's three button styles.
QPushButton* vaultButton(const QString& text, ButtonKind kind, QWidget* parent = nullptr);

}  // namespace quorvane
