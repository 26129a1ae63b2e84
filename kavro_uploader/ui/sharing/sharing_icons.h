#pragma once
// The icons of the sharing screens.
#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace kavro::ui {

enum class SharingIcon { Mail, Person, Remove, Flag, Block, LockOpen, Search, Add, Refresh, Back, ExpandMore, ExpandLess };

QPixmap sharingPixmap(SharingIcon icon, int size, QColor color);
QIcon sharingIcon(SharingIcon icon, QColor color, int size = 20);

}  // namespace kavro::ui
