#pragma once
// The interface's line icons, drawn from vector strokes so that they stay sharp at any scale and
// need no icon theme of the platform. Interface thread only.

#include <QColor>
#include <QIcon>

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

}  // namespace quorvane
