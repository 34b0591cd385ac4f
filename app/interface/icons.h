#pragma once
// The interface's line icons, drawn from vector strokes so that they stay sharp at any scale and
// need no icon theme of the platform. Interface thread only.

#include <QColor>
#include <QIcon>

#include <functional>

class QPainter;

namespace quorvane {

enum class VaultIcon {
    InfoOutline,
    Eye,
    EyeOff,
    Copy,
    Sun,
    Moon,
    Lock,
    Menu,
    Back,
    FolderOpen,
    Shield,
    Fingerprint,
    Compass,
};

// An icon drawn in `colour`; without a colour it takes the active theme's text colour each time
// it is drawn, so it follows a switch of appearance.
// Disabled and active modes are derived from the normal one.
QIcon vaultIcon(VaultIcon icon, QColor colour = {});

// Draws one glyph with strokes on a 24 by 24 grid: the painter is scaled to the icon's size and
// holds a round pen of the icon's colour; the colour is passed for fills.
using GlyphDrawer = std::function<void(QPainter& painter, const QColor& colour)>;

// The icon every glyph set of the interface is made with. Without a colour it takes the active
// theme's text colour each time it is drawn; the disabled mode is the same glyph faded.
QIcon lineIcon(GlyphDrawer draw, QColor colour = {}, qreal strokeWidth = 1.8);

}  // namespace quorvane
