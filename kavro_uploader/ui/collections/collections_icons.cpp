/*
 * Draws the icons of the collections page from a font. A glyph is turned into its character code,
 * that character is rendered as a pixmap, and collectionIcon() wraps the same drawing into an icon
 * with a disabled look.
 */
#include "kavro_uploader/ui/collections/collections_icons.h"

#include "kavro_uploader/ui/icons.h"

namespace kavro::ui {
namespace {

char16_t codeOf(CollectionGlyph glyph) {
    switch (glyph) {
        case CollectionGlyph::Add: return 0xE145;
        case CollectionGlyph::NewFolder: return 0xE2CC;
        case CollectionGlyph::Edit: return 0xE3C9;
        case CollectionGlyph::Share: return 0xE80D;
        case CollectionGlyph::FolderDelete: return 0xEB34;
        case CollectionGlyph::People: return 0xE7FB;
        case CollectionGlyph::Calendar: return 0xE935;
        case CollectionGlyph::Place: return 0xE55F;
        case CollectionGlyph::Group: return 0xE7EF;
        case CollectionGlyph::Brush: return 0xE3AE;
        case CollectionGlyph::Chevron: return 0xE5CC;
        case CollectionGlyph::Bell: return 0xE7F7;
        case CollectionGlyph::CheckCircle: return 0xE86C;
        case CollectionGlyph::Warning: return 0xE002;
        case CollectionGlyph::LockOpen: return 0xE898;
        case CollectionGlyph::Save: return 0xE161;
        case CollectionGlyph::Copy: return 0xE14D;
        case CollectionGlyph::Close: return 0xE5CD;
    }
    // Reached only by a value outside the enum, which then shows as Add. The switch has no
    // default, so compilers can warn when a new glyph lacks its case.
    return 0xE145;
}

}  // namespace

QPixmap collectionGlyphPixmap(CollectionGlyph glyph, int size, QColor color, qreal devicePixelRatio) {
    // One QChar is enough because every code above fits in 16 bits.
    return fontGlyphPixmap(QString(QChar(codeOf(glyph))), false, size, color, devicePixelRatio);
}

QIcon collectionIcon(CollectionGlyph glyph, QColor color, int size) {
    // Passed as a function of the colour, so the same glyph can be drawn again in another one.
    return iconWithDisabledState(color, [glyph, size](QColor c) { return collectionGlyphPixmap(glyph, size, c); });
}

}  // namespace kavro::ui
