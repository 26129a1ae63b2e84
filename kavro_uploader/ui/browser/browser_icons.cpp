/*
 * Paints a rounded outline in a given colour and size as a pixmap or QIcon, and translates a
 * folder's icon into the browser's icon set.
 */
#include "kavro_uploader/ui/browser/browser_icons.h"

#include <QPainter>

namespace kavro::ui {

QPixmap browserPixmap(BrowserIcon, int size, QColor color, qreal devicePixelRatio) {
    // The pixmap holds device pixels while the painter works in logical ones: size 20 at ratio 2
    // gives 40 by 40 pixels, painted in coordinates 0 to 20.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's contents are undefined until filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen scales with the icon but stays at least 1 wide: size 24 gives 2, size 10 gives 1.
    painter.setPen(QPen(color, std::max(1.0, size / 12.0)));
    painter.drawRoundedRect(QRectF(size * 0.15, size * 0.15, size * 0.7, size * 0.7), size * 0.15, size * 0.15);
    return pixmap;
}

QIcon browserIcon(BrowserIcon icon, QColor color, int size) { return QIcon(browserPixmap(icon, size, color)); }

BrowserIcon iconOf(FolderIcon icon) {
    switch (icon) {
    case FolderIcon::Sparkles: return BrowserIcon::Sparkles;
    case FolderIcon::Folder: return BrowserIcon::Folder;
    case FolderIcon::Instagram: return BrowserIcon::Instagram;
    case FolderIcon::Facebook: return BrowserIcon::Facebook;
    case FolderIcon::HighQuality: return BrowserIcon::HighQuality;
    case FolderIcon::Photo: return BrowserIcon::Photo;
    case FolderIcon::Videocam: return BrowserIcon::Videocam;
    case FolderIcon::Document: return BrowserIcon::Document;
    }
    return BrowserIcon::Folder;
}

}  // namespace kavro::ui
