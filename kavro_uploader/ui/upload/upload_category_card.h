#pragma once
// One category card of the upload panel: the category's icon, its label on
// at most two lines, a selected marker and the suggested-settings button.
// The selected card is tinted and bordered with its colour.
#include "kavro_media/photo_models.h"
#include "kavro_uploader/ui/upload/selectable_tile.h"
#include "kavro_uploader/ui/workspace/workspace_state.h"

class QLabel;

namespace kavro::ui {

class ClippedText;
class InfoButton;
class TintedFrame;

class UploadCategoryCard : public SelectableTile {
    Q_OBJECT
public:
    UploadCategoryCard(UploadCategory category, const TooltipKey& settingsKey, QWidget* parent = nullptr);

    UploadCategory category() const { return category_; }
    void setSelected(bool selected);
    InfoButton* settingsButton() const { return info_; }
    TintedFrame* surface() const { return surface_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    UploadCategory category_;
    TintedFrame* surface_;
    QLabel* icon_;
    ClippedText* label_;
    QLabel* marker_;
    InfoButton* info_;
};

}  // namespace kavro::ui
