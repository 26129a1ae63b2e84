/*
 * Lays out a category card as a checkable tile whose look comes from child widgets: a TintedFrame
 * fills the background, with icon, label, marker and info button in a row above it. The card's
 * setSelected is the one place that changes the look, and it updates the base tile's checked state
 * in the same call.
 */
#include "kavro_uploader/ui/upload/upload_category_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "kavro_uploader/ui/upload/info_button.h"
#include "kavro_uploader/ui/upload/tinted_frame.h"
#include "kavro_uploader/ui/upload/upload_icons.h"
#include "kavro_uploader/ui/upload/upload_presentation.h"
#include "kavro_uploader/ui/workspace/clipped_text.h"

namespace kavro::ui {

namespace {

// Passes the length along, since a string_view need not end in a null character.
QString qtext(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

}  // namespace

UploadCategoryCard::UploadCategoryCard(UploadCategory category, const TooltipKey& settingsKey, QWidget* parent)
    : SelectableTile(parent), category_(category) {
    setObjectName(QStringLiteral("uploadCategoryCard-") + qtext(categoryName(category)));
    setAccessibleName(qtext(label(category)));
    setMinimumHeight(64);
    surface_ = new TintedFrame(this);
    // The surface, icon, label and marker let the mouse through, so a click on them lands on the
    // tile. The info button does not, and keeps its own clicks.
    surface_->setAttribute(Qt::WA_TransparentForMouseEvents);
    surface_->setRadius(14);
    surface_->lower();

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 6, 10);
    row->setSpacing(10);
    icon_ = new QLabel(this);
    icon_->setFixedSize(22, 22);
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    label_ = new ClippedText(qtext(label(category)), 2, this);
    label_->setObjectName(QStringLiteral("uploadCategoryLabel"));
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label_->setStyleSheet(QStringLiteral("font-weight: 700;"));
    row->addWidget(label_, 1);
    marker_ = new QLabel(QStringLiteral("✓"), this);
    marker_->setObjectName(QStringLiteral("uploadCategorySelectedMarker"));
    marker_->setAttribute(Qt::WA_TransparentForMouseEvents);
    marker_->hide();
    row->addWidget(marker_);
    info_ = new InfoButton(uploadSettingsLabel(category), uploadSettingsText(category), settingsKey, 30,
                           QStringLiteral("uploadSettingsInfo-") + qtext(categoryName(category)), this);
    row->addWidget(info_);
    // Must come last: it touches the surface, icon and marker built above.
    setSelected(false);
}

void UploadCategoryCard::setSelected(bool selected) {
    // The base method is not virtual, so a call through a SelectableTile pointer would change the
    // checked state but not the look.
    SelectableTile::setSelected(selected);
    const QColor color = _uploadCategoryTheme(category_);
    if (selected)
        surface_->setTint(color, _uploadCategoryGradient(category_, 1.0), 0.22, 0.9, 1.5);
    else
        surface_->setNeutral();
    icon_->setPixmap(uploadIconPixmap(_uploadCategoryIcon(category_), 22,
                                      selected ? QColor(Qt::white) : color.lighter(115)));
    marker_->setVisible(selected);
}

QSize UploadCategoryCard::sizeHint() const { return {216, 64}; }

// QAbstractButton leaves paintEvent pure virtual, so an override is required; it is empty because
// the children draw everything.
void UploadCategoryCard::paintEvent(QPaintEvent*) {}

void UploadCategoryCard::resizeEvent(QResizeEvent* event) {
    SelectableTile::resizeEvent(event);
    // The surface is not in the layout, so it has to follow the card's size here.
    surface_->setGeometry(rect());
}

}  // namespace kavro::ui
