/*
 * Works out the window's size by capping and then raising each side on its own, and its centred
 * position.
 */
#include "host/window_size.h"

#include <algorithm>

namespace kavro::host {

QSize contentSizeFor(const std::optional<QRect>& visibleArea, QSize smallest) {
    const QSize fitted = visibleArea ? QSize(std::min(visibleArea->width(), kLargestContent.width()),
                                             std::min(visibleArea->height(), kLargestContent.height()))
                                     : kLargestContent;
    // Applied last, so the smallest size wins over the area: 640 × 480 with a smallest of 800 ×
    // 600 gives 800 × 600.
    return fitted.expandedTo(smallest);
}

QPoint centredOrigin(const QRect& area, const QSize& size) {
    // For a width of 800 in 640 the offset would be -80; max makes it 0.
    return {area.x() + std::max(0, (area.width() - size.width()) / 2),
            area.y() + std::max(0, (area.height() - size.height()) / 2)};
}

}  // namespace kavro::host
