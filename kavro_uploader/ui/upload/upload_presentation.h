#pragma once
// How each upload category presents itself on the panel: its colour and
// tint, its description, the suggested export settings and the texts of the
// two kinds of information buttons. Pure functions, no widgets.
#include <QColor>
#include <QLinearGradient>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "kavro_media/photo_models.h"
#include "kavro_uploader/ui/workspace/workspace_state.h"

namespace kavro::ui {

// The application's accent, also the colour of the categories without one.
inline constexpr QRgb kUploadAccent = 0xFFC8F56A;

QColor _uploadCategoryTheme(UploadCategory category);
// The Instagram tint: #833AB4 → #D62976 → #FCAF45 from top left to bottom
// right, the last stop at 80 % of `opacity`; none for every other category.
// The gradient runs over the unit square (object bounding mode).
std::optional<QLinearGradient> _uploadCategoryGradient(UploadCategory category, double opacity);
QString _uploadCategoryDescription(UploadCategory category);
// The suggested settings: a heading (ending in a line break) and its rows.
struct SuggestedSettings {
    QString heading;
    std::vector<std::pair<QString, QString>> rows;
};
SuggestedSettings _suggestedExportSettings(UploadCategory category);

// The categories shown as cards in an area, and the area's first one.
std::vector<UploadCategory> categoriesOf(_ProjectArea area);
UploadCategory firstCategoryOf(_ProjectArea area);

// A tooltip text with one bold stretch: plain text before, in and after it.
struct InfoText {
    QString before;
    QString bold;
    QString after;
    QString plain() const { return before + bold + after; }
    // Escaped HTML with the line breaks kept.
    QString html() const;
};
// The suggested-settings button of a category card: its accessible label
// and its tooltip.
QString uploadSettingsLabel(UploadCategory category);
InfoText uploadSettingsText(UploadCategory category);
// The formats button of an area tab.
QString uploadFormatsLabel(_ProjectArea area);
InfoText uploadFormatsText(_ProjectArea area);

}  // namespace kavro::ui
