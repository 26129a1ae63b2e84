/*
 * Builds the widgets of one list line once and lets setters change them, so the same row can stand
 * for one entry after another. Icon and thumbnail share the fixed leading square, and showing
 * either hides the other. The icon, title and subtitle skip the redraw when the value is
 * unchanged, since a bind may repeat what is already shown. The dismiss button is connected once,
 * in the constructor, and calls whatever callback setDismiss stored last.
 */
#include "kavro_uploader/ui/upload/upload_list_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_uploader/ui/browser/project_file_thumbnail.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/clipped_text.h"

namespace kavro::ui {

namespace {
constexpr int kLeading = 54;
}

UploadListRow::UploadListRow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("uploadListRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(12);
    leading_ = new QWidget(this);
    leading_->setFixedSize(kLeading, kLeading);
    auto* leadingLayout = new QHBoxLayout(leading_);
    leadingLayout->setContentsMargins(0, 0, 0, 0);
    icon_ = new QLabel(leading_);
    icon_->setObjectName(QStringLiteral("uploadRowIcon"));
    icon_->setAlignment(Qt::AlignCenter);
    leadingLayout->addWidget(icon_);
    row->addWidget(leading_);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addStretch();
    title_ = new ClippedText({}, 1, this);
    title_->setObjectName(QStringLiteral("uploadRowTitle"));
    title_->setStyleSheet(QStringLiteral("font-weight: 700;"));
    texts->addWidget(title_);
    // Two lines: a row that needs attention says why and what to do.
    subtitle_ = new ClippedText({}, 2, this);
    subtitle_->setObjectName(QStringLiteral("uploadRowSubtitle"));
    subtitle_->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 170); font-size: 12px;"));
    texts->addWidget(subtitle_);
    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("uploadRowProgress"));
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    progress_->hide();
    texts->addWidget(progress_);
    texts->addStretch();
    row->addLayout(texts, 1);

    dismiss_ = makeTextButton(QStringLiteral("Dismiss"), QStringLiteral("uploadRowDismissButton"), this);
    dismiss_->hide();
    row->addWidget(dismiss_);
    connect(dismiss_, &QPushButton::clicked, this, [this] {
        // Copied first: pressing may rebind this row.
        const auto press = onDismiss_;
        if (press) press();
    });
}

void UploadListRow::showIcon(UploadIcon icon, QColor color) {
    if (thumbnail_) thumbnail_->hide();
    icon_->show();
    // hasIcon_ tells the field defaults from an icon really drawn: without it, a first call that
    // matched them would leave the label empty. The pixmap stays while a thumbnail is shown, so
    // going back to the same icon draws nothing.
    if (hasIcon_ && iconShown_ == icon && iconColor_ == color) return;
    hasIcon_ = true;
    iconShown_ = icon;
    iconColor_ = color;
    icon_->setPixmap(uploadIconPixmap(icon, 26, color));
}

void UploadListRow::showThumbnail(const std::shared_ptr<CreatorBackend>& backend, const QString& projectId,
                                  const DesktopDownloadFile& file, QColor accent) {
    icon_->hide();
    // Made for the first file that needs it and kept from then on; backend and accent are used
    // only here, later calls pass just the project and file.
    if (!thumbnail_) {
        thumbnail_ = new _ProjectFileThumbnail(backend, projectId, file, accent, kLeading, kLeading, nullptr, {},
                                               leading_);
        thumbnail_->setObjectName(QStringLiteral("uploadRowThumbnail"));
        leading_->layout()->addWidget(thumbnail_);
    } else {
        thumbnail_->setFile(projectId, file);
    }
    thumbnail_->show();
}

// isHidden reports the thumbnail's own state, whereas isVisible would also be false while a parent
// is not shown.
bool UploadListRow::showsThumbnail() const { return thumbnail_ && !thumbnail_->isHidden(); }

void UploadListRow::setTitle(const QString& name) {
    if (title_->text() != name) title_->setText(name);
    title_->setToolTip(name);
}

void UploadListRow::setSubtitle(const QString& text) {
    if (subtitle_->text() != text) subtitle_->setText(text);
}

void UploadListRow::setProgress(std::optional<double> progress) {
    progress_->setVisible(progress.has_value());
    // The bar runs from 0 to 1000: 0.25 gives 250 and 1.7 is clamped to 1000. The cast cuts off,
    // so 0.9999 gives 999 and stops short of full.
    if (progress) progress_->setValue(static_cast<int>(std::clamp(*progress, 0.0, 1.0) * 1000));
}

void UploadListRow::setDismiss(const QString& objectName, bool enabled, std::function<void()> onPress) {
    onDismiss_ = std::move(onPress);
    // Tested on the member, since onPress has been moved from. An empty callback hides the button
    // and also clears the one left by the previous entry.
    dismiss_->setVisible(bool(onDismiss_));
    dismiss_->setObjectName(objectName);
    dismiss_->setEnabled(enabled);
}

QString UploadListRow::title() const { return title_->text(); }
QString UploadListRow::subtitle() const { return subtitle_->text(); }

}  // namespace kavro::ui
