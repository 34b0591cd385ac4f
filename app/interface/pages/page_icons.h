#pragma once
// The line icons of the pages and the hosting card (cloud, check, desktop, download, warning),
// drawn like the interface's other icons so they stay sharp at any scale. Interface thread only.

#include <QColor>
#include <QIcon>

namespace quorvane {

enum class PageIcon { Cloud, Check, Desktop, Download, Warning };

// An icon drawn in `colour`; without a colour it takes the active theme's text colour.
QIcon pageIcon(PageIcon icon, QColor colour = {});

}  // namespace quorvane
