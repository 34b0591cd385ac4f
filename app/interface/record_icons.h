#pragma once
// The symbols of record types and of the workspace screens (side bar, record list, record detail,
// dialogs), drawn as line glyphs like the rest of the interface's icons. Interface thread only.

#include <QColor>
#include <QIcon>
#include <QString>

namespace quorvane {

enum class Symbol {
    // Record types.
    Globe,         // website
    Storage,       // database: stacked drives
    Key,           // recovery_key
    CodeBrackets,  // api_credential
    ServerRack,    // server
    Document,      // secure_note
    Sliders,       // custom
    Archive,       // legacy and unknown types
    // Workspace.
    Building,
    Person,
    Grid,
    Plus,
    Star,
    StarFilled,
    History,
    Warning,
    Link,
    Settings,
    Folder,
    ChevronLeft,
    ChevronRight,
    ChevronDown,
    ChevronUpDown,
    More,
    Search,
    Pencil,
    Share,
    People,
    Bin,
    Check,
    Minus,
    LockClosed,
    LockOpen,
    Devices,
    Sync,
    Mail,
};

// The symbol of a record type id, compared exactly: the seven built-in types have their own,
// every other id ("legacy", "", "Website") the archive box.
Symbol recordSymbol(const QString& typeId);
// The icon of a record type id; without a colour it follows the active theme's text colour.
QIcon recordIcon(const QString& typeId, QColor colour = {});
// A workspace symbol as an icon; without a colour it follows the active theme's text colour.
QIcon symbolIcon(Symbol symbol, QColor colour = {});

}  // namespace quorvane
