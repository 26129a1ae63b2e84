#include "kavro_uploader/ui/sharing/sharing_icons.h"

namespace kavro::ui {

QPixmap sharingPixmap(SharingIcon, int size, QColor) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QIcon sharingIcon(SharingIcon icon, QColor color, int size) { return QIcon(sharingPixmap(icon, size, color)); }

}  // namespace kavro::ui
