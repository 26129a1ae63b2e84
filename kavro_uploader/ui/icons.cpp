/*
 * Produces the interface's icons in two ways: a few larger symbols are stroked by hand with
 * QPainter, the others are characters drawn from bundled icon fonts. For a font icon, the enum
 * value selects both a character code and one of two font families, and the two choices must
 * agree, because a code has its meaning only within its own font. The families are registered on
 * first use and shared afterwards. Both ways paint on a transparent pixmap in logical coordinates,
 * with the device pixel ratio applied only to the bitmap's size.
 */
#include "kavro_uploader/ui/icons.h"

#include <QPainter>
#include <QFont>
#include <QFontDatabase>
#include <QPainterPath>

namespace kavro::ui {

QPixmap glyphPixmap(Glyph glyph, int size, QColor color, qreal dpr) {
    QPixmap pixmap(static_cast<int>(size * dpr), static_cast<int>(size * dpr));
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // One twelfth of the size, but at least 1.5: size 48 gets a stroke of 4, while size 12 would
    // get 1 and is raised to 1.5.
    QPen pen(color, std::max(1.5, s / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
        case Glyph::Camera: {
            QPainterPath body;
            body.addRoundedRect(QRectF(s * 0.1, s * 0.3, s * 0.8, s * 0.55), s * 0.1, s * 0.1);
            p.drawPath(body);
            p.drawLine(QPointF(s * 0.35, s * 0.3), QPointF(s * 0.42, s * 0.18));
            p.drawLine(QPointF(s * 0.42, s * 0.18), QPointF(s * 0.58, s * 0.18));
            p.drawLine(QPointF(s * 0.58, s * 0.18), QPointF(s * 0.65, s * 0.3));
            p.drawEllipse(QPointF(s * 0.5, s * 0.57), s * 0.15, s * 0.15);
            break;
        }
        case Glyph::PhotoLibrary: {
            p.drawRoundedRect(QRectF(s * 0.28, s * 0.12, s * 0.62, s * 0.62), s * 0.06, s * 0.06);
            // An open L to the left of and below the frame suggests a second picture behind it,
            // without lines that would cross the front one.
            p.drawPolyline(QPolygonF({QPointF(s * 0.1, s * 0.3), QPointF(s * 0.1, s * 0.9), QPointF(s * 0.72, s * 0.9)}));
            p.drawPolyline(QPolygonF({QPointF(s * 0.34, s * 0.64), QPointF(s * 0.5, s * 0.44),
                                      QPointF(s * 0.62, s * 0.56), QPointF(s * 0.7, s * 0.48),
                                      QPointF(s * 0.84, s * 0.64)}));
            break;
        }
        case Glyph::CloudOff: {
            QPainterPath cloud;
            cloud.moveTo(s * 0.28, s * 0.75);
            // Qt measures arc angles counter-clockwise from three o'clock, so a negative sweep
            // runs clockwise: this one goes from the bottom over the left side to the top. The
            // next two arcs form the crown and the right end, arcTo() joins them with straight
            // lines, and closing the path draws the flat base.
            cloud.arcTo(QRectF(s * 0.08, s * 0.45, s * 0.3, s * 0.3), 270, -180);
            cloud.arcTo(QRectF(s * 0.25, s * 0.2, s * 0.45, s * 0.45), 160, -150);
            cloud.arcTo(QRectF(s * 0.6, s * 0.45, s * 0.3, s * 0.3), 90, -180);
            cloud.closeSubpath();
            p.drawPath(cloud);
            p.drawLine(QPointF(s * 0.12, s * 0.12), QPointF(s * 0.88, s * 0.88));
            break;
        }
        case Glyph::Block: {
            p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.38, s * 0.38);
            // The ends lie on the circle: a radius of 0.38 reaches 0.38 * 0.707, about 0.27, along
            // each axis on the diagonal, hence 0.5 - 0.27 = 0.23 and 0.77.
            p.drawLine(QPointF(s * 0.23, s * 0.23), QPointF(s * 0.77, s * 0.77));
            break;
        }
    }
    return pixmap;
}

}  // namespace kavro::ui

namespace kavro::ui {
namespace {

struct IconFamilies {
    QString material;
    QString brands;
};

// addApplicationFont() returns -1 when the font cannot be loaded; that, like a font without
// families, ends in an empty name rather than an error.
QString loadFamily(const QString& resource) {
    const int id = QFontDatabase::addApplicationFont(resource);
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.front();
}

const IconFamilies& families() {
    // A function-local static registers the fonts once, at the first call. Qt's font database
    // needs the application object, so that call must not happen during static initialisation.
    static const IconFamilies loaded{loadFamily(QStringLiteral(":/kavro/fonts/MaterialIcons-Regular.ttf")),
                                     loadFamily(QStringLiteral(":/kavro/fonts/fa-brands-400.ttf"))};
    return loaded;
}

// Has to stay in step with iconCharacter(): an icon whose code comes from the brands font must be
// listed here, or its code is looked up in the Material font instead.
bool isBrand(Icon icon) { return icon == Icon::Instagram || icon == Icon::FacebookF; }

}  // namespace

QString iconCharacter(Icon icon) {
    // Each code fits in a single UTF-16 unit, so one QChar is enough. A value that no case handles
    // keeps 0 and yields a one-character string holding the null character, not an empty string.
    char16_t code = 0;
    switch (icon) {
        case Icon::Home: code = 0xE88A; break;
        case Icon::Refresh: code = 0xE5D5; break;
        case Icon::Logout: code = 0xE9BA; break;
        case Icon::Timeline: code = 0xE922; break;
        case Icon::Group: code = 0xE7EF; break;
        case Icon::Watermark: code = 0xE06B; break;  // branding_watermark
        case Icon::Cloud: code = 0xE2BD; break;
        case Icon::Tune: code = 0xE429; break;
        case Icon::ShoppingBag: code = 0xF1CC; break;
        case Icon::ArrowForward: code = 0xE5C8; break;
        case Icon::Instagram: code = 0xF16D; break;
        case Icon::FacebookF: code = 0xF39E; break;
        case Icon::Sparkles: code = 0xE65F; break;  // auto_awesome
        case Icon::Folder: code = 0xE2C7; break;
        case Icon::HighQuality: code = 0xE024; break;
        case Icon::Photo: code = 0xE410; break;
        case Icon::Videocam: code = 0xE04B; break;
        case Icon::Description: code = 0xE873; break;
        case Icon::FolderSpecial: code = 0xE617; break;
        case Icon::ArrowUpward: code = 0xE5D8; break;
        case Icon::ArrowBack: code = 0xE5C4; break;
        case Icon::ChevronLeft: code = 0xE5CB; break;
        case Icon::ChevronRight: code = 0xE5CC; break;
        case Icon::Search: code = 0xE8B6; break;
        case Icon::Sort: code = 0xE164; break;
        case Icon::GridView: code = 0xE9B0; break;
        case Icon::ViewList: code = 0xE8EF; break;
        case Icon::OpenInFull: code = 0xF1CE; break;
        case Icon::Download: code = 0xF090; break;
        case Icon::Image: code = 0xE3F4; break;
        case Icon::ImageNotSupported: code = 0xF116; break;
        case Icon::CameraAlt: code = 0xE3B0; break;
        case Icon::Upload: code = 0xF09B; break;
        case Icon::Delete: code = 0xE872; break;
        case Icon::Add: code = 0xE145; break;
    }
    return QString(QChar(code));
}

namespace {

QFont fontOf(bool brand, int pixelSize) {
    QFont font(brand ? families().brands : families().material);
    font.setPixelSize(pixelSize);
    // Without merging, Qt does not fetch a missing glyph from some other font, so an unrelated
    // symbol cannot appear in the icon's place.
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

}  // namespace

// The character is centred in a square of the logical size. Brand glyphs are set at seven eighths
// of it in integer arithmetic: size 24 gives a 21 pixel font, size 20 gives 17.
QPixmap fontGlyphPixmap(const QString& character, bool brand, int size, QColor color, qreal dpr) {
    QPixmap pixmap(static_cast<int>(size * dpr), static_cast<int>(size * dpr));
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Brand glyphs sit a little larger in their em box than Material's.
    p.setFont(fontOf(brand, brand ? size * 7 / 8 : size));
    p.setPen(color);
    p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, character);
    return pixmap;
}

QIcon iconWithDisabledState(QColor color, const std::function<QPixmap(QColor)>& draw) {
    QIcon result;
    result.addPixmap(draw(color), QIcon::Normal);
    QColor faded = color;
    // This replaces the colour's alpha instead of scaling it, so a colour that was already
    // translucent also ends up at 0.38 when disabled.
    faded.setAlphaF(0.38);
    result.addPixmap(draw(faded), QIcon::Disabled);
    return result;
}

QPixmap iconPixmap(Icon icon, int size, QColor color, qreal dpr) {
    return fontGlyphPixmap(iconCharacter(icon), isBrand(icon), size, color, dpr);
}

QIcon makeIcon(Icon icon, QColor color, int size) {
    // The lambda leaves only the colour open, so the normal and the disabled pixmap share the same
    // glyph and size. It is called before iconWithDisabledState() returns and is not kept.
    return iconWithDisabledState(color, [icon, size](QColor c) { return iconPixmap(icon, size, c); });
}

}  // namespace kavro::ui
