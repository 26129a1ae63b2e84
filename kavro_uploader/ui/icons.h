#pragma once
// Icons: a few line icons drawn by hand for the sign-in screens, and the
// icon fonts compiled into the application (Material Icons, and Font
// Awesome Free's brands font for the two brand glyphs).
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <functional>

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

// The character that draws `icon`.
QString iconCharacter(Icon icon);

QPixmap iconPixmap(Icon icon, int size, QColor color, qreal devicePixelRatio = 2.0);
QIcon makeIcon(Icon icon, QColor color, int size = 20);

// A character of the icon fonts drawn centred in a square: Material Icons, or
// the brands font when `brand`. Areas with glyphs of their own draw them here.
QPixmap fontGlyphPixmap(const QString& character, bool brand, int size, QColor color,
                        qreal devicePixelRatio = 2.0);
// An icon of `draw(color)`, and of `draw` in a faded colour when disabled.
QIcon iconWithDisabledState(QColor color, const std::function<QPixmap(QColor)>& draw);

}  // namespace kavro::ui
