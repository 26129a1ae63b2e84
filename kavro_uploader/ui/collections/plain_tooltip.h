#pragma once
// Tooltips read markup in any text that looks like it; outside text
// (collection names, locations) is shown as written instead.
#include <QString>

namespace kavro::ui {

inline QString plainToolTip(const QString& text) {
    if (text.isEmpty()) return {};
    return QStringLiteral("<p style='white-space:pre-wrap'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace kavro::ui
