#pragma once
// The main window's size rule: the screen's visible area, at most 1600 × 1200;
// 1600 × 1200 when there is no screen at all.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

namespace kavro::host {

inline constexpr QSize kLargestContent{1600, 1200};

QSize contentSizeFor(const std::optional<QRect>& visibleArea);

// Where a content of `size` sits centred in `area`.
QPoint centredOrigin(const QRect& area, const QSize& size);

}  // namespace kavro::host
