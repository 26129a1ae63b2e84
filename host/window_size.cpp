#include "host/window_size.h"

#include <algorithm>

namespace kavro::host {

QSize contentSizeFor(const std::optional<QRect>& visibleArea) {
    if (!visibleArea) return kLargestContent;
    return {std::min(visibleArea->width(), kLargestContent.width()),
            std::min(visibleArea->height(), kLargestContent.height())};
}

QPoint centredOrigin(const QRect& area, const QSize& size) {
    return {area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2};
}

}  // namespace kavro::host
