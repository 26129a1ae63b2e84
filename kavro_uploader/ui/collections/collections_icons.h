#pragma once
// Icons of the collections page and its dialogs: glyphs of the compiled-in
// Material Icons font that the shared icon set does not name.
#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kavro::ui {

enum class CollectionGlyph {
    Add,
    NewFolder,
    Edit,
    Share,
    FolderDelete,
    People,
    Calendar,
    Place,
    Group,
    Brush,
    Chevron,
    Bell,
    CheckCircle,
    Warning,
    LockOpen,
    Save,
    Copy,
    Close,
};

QPixmap collectionGlyphPixmap(CollectionGlyph glyph, int size, QColor color, qreal devicePixelRatio = 2.0);
QIcon collectionIcon(CollectionGlyph glyph, QColor color, int size = 20);

}  // namespace kavro::ui
