#pragma once
// The main window's size rule: the screen's visible area, at most 1600 × 1200;
// 1600 × 1200 when there is no screen at all. Never below the smallest size
// App lays out in, even on a smaller screen: a window the user can move
// beats screens cut off or overlapping.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

namespace kavro::host {

inline constexpr QSize kLargestContent{1600, 1200};

QSize contentSizeFor(const std::optional<QRect>& visibleArea, QSize smallest);

// Where a content of `size` sits centred in `area`; a content larger than
// the area starts at its top left, so the window's title stays on screen.
QPoint centredOrigin(const QRect& area, const QSize& size);

}  // namespace kavro::host
