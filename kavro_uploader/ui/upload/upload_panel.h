#pragma once
// The upload panel of a professional's selected collection: the two area
// tabs (Signature Edits, RAW files), the category cards of the chosen area
// and the drop zone, on a surface tinted with the chosen category's colour.
// Cards stand in a column beside the drop zone from a width of 500, above it
// when narrower; the tabs stand one above the other when both do not fit
// side by side. Like the drop zone it keeps nothing of its own: every
// rebuild of the screen reads the workspace state again.
#include <QPointer>
#include <vector>

#include "kavro_uploader/ui/upload/selectable_tile.h"
#include "kavro_uploader/ui/workspace/workspace_state.h"

class QBoxLayout;
class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace kavro::ui {

class InfoButton;
class TintedFrame;
class UploadCategoryCard;
class UploadDropZone;
class UploaderWorkspaceScreen;

// One area tab: an icon in a circular badge, the title, the area's formats
// button, the subtitle and, when selected, a marker and an accent underline.
class UploadAreaTab : public SelectableTile {
    Q_OBJECT
public:
    UploadAreaTab(_ProjectArea area, const TooltipKey& formatsKey, QWidget* parent = nullptr);

    _ProjectArea area() const { return area_; }
    void setSubtitle(const QString& subtitle);
    QString subtitle() const;
    void setSelected(bool selected);
    InfoButton* formatsButton() const { return info_; }
    // A widget at the tab's right end (the RAW sharing switch).
    void setTrailing(QWidget* widget);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateAccessibleName();

    _ProjectArea area_;
    QLabel* title_;
    QLabel* subtitle_;
    QLabel* marker_;
    InfoButton* info_;
    QHBoxLayout* row_;
};

class UploadPanel : public QWidget {
    Q_OBJECT
public:
    explicit UploadPanel(UploaderWorkspaceScreen* screen, QWidget* parent = nullptr);

    static constexpr int kSideBySideWidth = 500;

    void refresh();
    // True while the cards stand beside the drop zone.
    bool cardsBeside() const { return beside_; }
    // True while the area tabs stand one above the other.
    bool tabsStacked() const { return tabsStacked_; }
    QSize minimumSizeHint() const override;

    UploadAreaTab* tab(_ProjectArea area) const;
    const std::vector<UploadCategoryCard*>& cards() const { return cards_; }
    UploadDropZone* dropZone() const { return dropZone_; }
    // The RAW sharing switch goes to the RAW FILES tab's right end.
    void setRawSharingSwitch(QWidget* widget);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuildCards();
    void applyLayout(int width);
    int tabsSideBySideWidth() const;

    QPointer<UploaderWorkspaceScreen> screen_;
    UploadAreaTab* signatureTab_;
    UploadAreaTab* rawTab_;
    QBoxLayout* tabRow_;
    QWidget* tabDivider_;
    bool tabsStacked_ = false;
    TintedFrame* surface_;
    QBoxLayout* split_;
    QWidget* cardColumn_;
    QVBoxLayout* cardLayout_;
    std::vector<UploadCategoryCard*> cards_;
    _ProjectArea cardsArea_ = _ProjectArea::signatureEdits;
    bool cardsBuilt_ = false;
    UploadDropZone* dropZone_;
    bool beside_ = true;
};

}  // namespace kavro::ui
