#pragma once
// The system-update line icon of the update screen and the optional-update
// dialog: a device with a downward arrow into it.
#include <QColor>
#include <QPixmap>

namespace kavro::ui {

QPixmap systemUpdatePixmap(int size, QColor color, qreal devicePixelRatio = 2.0);

}  // namespace kavro::ui
