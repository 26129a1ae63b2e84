#pragma once
// Icons: a few line icons drawn by hand for the sign-in screens, and the
// icon fonts compiled into the application (Material Icons, and Font
// Awesome Free's brands font for the two brand glyphs).
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>

namespace kavro::ui {

enum class Glyph { Camera, PhotoLibrary, CloudOff, Block };

QPixmap glyphPixmap(Glyph glyph, int size, QColor color, qreal devicePixelRatio = 2.0);

enum class Icon {
    Home,
    Refresh,
    Logout,
    Timeline,
    Group,
    Watermark,
    Cloud,
    Tune,
    ShoppingBag,
    ArrowForward,
    Instagram,  // brand glyph U+F16D
    FacebookF,  // brand glyph U+F39E
    // Collection browser, file preview and recipient view.
    Sparkles,
    Folder,
    HighQuality,
    Photo,
    Videocam,
    Description,
    FolderSpecial,
    ArrowUpward,
    ArrowBack,
    ChevronLeft,
    ChevronRight,
    Search,
    Sort,
    GridView,
    ViewList,
    OpenInFull,
    Download,
    Image,
    ImageNotSupported,
    CameraAlt,
    Upload,
    Delete,
    Add,
};

// The font that draws `icon`, at `pixelSize`, and the character it draws.
QFont iconFont(Icon icon, int pixelSize);
QString iconCharacter(Icon icon);

QPixmap iconPixmap(Icon icon, int size, QColor color, qreal devicePixelRatio = 2.0);
QIcon makeIcon(Icon icon, QColor color, int size = 20);

}  // namespace kavro::ui
