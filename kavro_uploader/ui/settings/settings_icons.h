#pragma once
// Line icons of the settings pages, drawn in code like the sign-in glyphs.
#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kavro::ui {

enum class SettingsGlyph { Check, Upload, Bin, Image, Letter, Move, Expand, Restore, Person, AddPhoto, Instagram };

QPixmap settingsGlyphPixmap(SettingsGlyph glyph, int size, QColor color, qreal devicePixelRatio = 2.0);
QIcon settingsIcon(SettingsGlyph glyph, QColor color, int size = 20);

}  // namespace kavro::ui
