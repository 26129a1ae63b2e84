/*
 * Declares the browser's icon set, the functions that render it, and the mapping from folder icons
 * into it.
 */
#pragma once
// The icons of the collection browser, the file preview and the recipient view.
#include <QColor>
#include <QIcon>
#include <QPixmap>

#include "kavro_uploader/ui/browser/client_folders.h"

namespace kavro::ui {

// A new FolderIcon value needs its own case in iconOf, or it falls back to Folder.
enum class BrowserIcon {
    Sparkles,
    Folder,
    Instagram,
    Facebook,
    HighQuality,
    Photo,
    Videocam,
    Document,
    FolderSpecial,
    Home,
    Refresh,
    ArrowUpward,
    ArrowBack,
    ChevronLeft,
    ChevronRight,
    Search,
    Sort,
    GridView,
    ListView,
    OpenInFull,
    Download,
    Image,
    ImageNotSupported,
    CameraAlt,
    Upload,
    Delete,
    ShoppingBag,
    Add,
    Group,
};

// `size` is in logical pixels. browserIcon passes no ratio, so its pixmaps use the default of 2.
QPixmap browserPixmap(BrowserIcon icon, int size, QColor color, qreal devicePixelRatio = 2.0);
QIcon browserIcon(BrowserIcon icon, QColor color, int size = 20);
BrowserIcon iconOf(FolderIcon icon);

}  // namespace kavro::ui
