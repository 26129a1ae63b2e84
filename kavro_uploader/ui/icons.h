#pragma once
// The few line icons the sign-in screens draw (no icon font is bundled).
#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kavro::ui {

enum class Glyph { Camera, PhotoLibrary, CloudOff, Block };

QPixmap glyphPixmap(Glyph glyph, int size, QColor color, qreal devicePixelRatio = 2.0);

}  // namespace kavro::ui
