#pragma once
// The few line icons only the record editor uses: close, move up and the generator's sparkle,
// drawn like the rest of the interface's icons. Interface thread only.

#include <QColor>
#include <QIcon>

namespace quorvane {

enum class EditorIcon {
    Close,    // a cross
    ArrowUp,  // an upward arrow
    Sparkle,  // a four-pointed star with a small companion
};

// Without a colour the icon takes the active theme's text colour each time it is drawn.
QIcon editorIcon(EditorIcon icon, QColor colour = {});

}  // namespace quorvane
