/*
 * Shows one plain-text notice over its parent, sized to the parent's width, and hides it when a
 * single-shot timer ends.
 */
#include "kavro_uploader/ui/snack_bar.h"

#include <QHBoxLayout>
#include <QLabel>

namespace kavro::ui {

SnackBar::SnackBar(QWidget* parent) : QFrame(parent), label_(new QLabel(this)) {
    setObjectName(QStringLiteral("snackBar"));
    setAttribute(Qt::WA_StyledBackground, true);
    label_->setObjectName(QStringLiteral("snackBarText"));
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(18, 14, 18, 14);
    layout->addWidget(label_);
    hideTimer_.setSingleShot(true);
    connect(&hideTimer_, &QTimer::timeout, this, &QWidget::hide);
    hide();
}

void SnackBar::showMessage(const QString& text, std::chrono::milliseconds duration) {
    label_->setText(text);
    reposition();
    show();
    raise();
    // Restarts a timer that is already running, so a new message gets its full duration.
    hideTimer_.start(duration);
}

QString SnackBar::text() const { return isVisible() ? label_->text() : QString(); }

void SnackBar::reposition() {
    if (!parentWidget()) return;
    const QRect area = parentWidget()->rect();
    // A parent 400 wide gives 352 and a label of 316, the 36 being both side margins; a parent
    // 1000 wide stops at 560.
    const int width = std::min(560, std::max(200, area.width() - 48));
    label_->setFixedWidth(width - 36);
    adjustSize();
    setFixedWidth(width);
    move(area.center().x() - width / 2, area.bottom() - height() - 24);
}

}  // namespace kavro::ui
