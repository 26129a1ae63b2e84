/*
 * Provides the common dialog frame and a yes-or-no question built on it. Its height follows from
 * two inputs: the content's own height and a cap taken from the parent's height. Once shown, the
 * dialog watches its parent and its content through eventFilter(); parent changes go through
 * fitToWindow() to the scroll area's cap, while content changes make the layout ask for a new size
 * hint. confirmAction() pushes a ConfirmDialog on the navigator and turns its answer into a bool.
 */
#include "kavro_uploader/ui/sharing/sharing_dialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

namespace {
// Room the dialog leaves for its title, actions and the barrier's margins.
constexpr int kChromeHeight = 200;
// Starting cap of the body and the upper end of the range in fitToWindow().
constexpr int kLargestBody = 640;
}  // namespace

FittingScrollArea::FittingScrollArea(int maxHeight, QWidget* parent) : QScrollArea(parent), maxHeight_(maxHeight) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// updateGeometry() makes the layout read sizeHint() again. Skipping an unchanged height keeps the
// layout requests seen by eventFilter() from setting off further ones for nothing.
void FittingScrollArea::setMaxContentHeight(int height) {
    if (height == maxHeight_) return;
    maxHeight_ = height;
    updateGeometry();
}

// Takes the content's height up to the cap: with a cap of 640, content of 300 gives 300, and
// content of 900 gives 640 and scrolls. Without content the height is 0.
QSize FittingScrollArea::sizeHint() const {
    const QWidget* content = widget();
    int wanted = 0;
    if (content) {
        // Wrapped texts are as tall as the width they get, not as their own hint says.
        const int width = viewport()->width() > 0 ? viewport()->width() : content->sizeHint().width();
        wanted = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    }
    return {QScrollArea::sizeHint().width(), std::min(wanted, maxHeight_)};
}

// Lets the layout squeeze a long body down to 120 pixels, while a body of 80 keeps its full 80.
QSize FittingScrollArea::minimumSizeHint() const { return {0, std::min(sizeHint().height(), 120)}; }

SharingDialog::SharingDialog(const QString& objectName, int width, QWidget* parent) : Route(Kind::Dialog, parent) {
    setObjectName(objectName);
    setFixedWidth(width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 20);
    layout->setSpacing(16);

    title_ = makeLabel({}, objectName + QStringLiteral("Title"), QString(), this);
    QFont tf = title_->font();
    tf.setPixelSize(22);
    tf.setWeight(QFont::Bold);
    title_->setFont(tf);
    layout->addWidget(title_);

    scroll_ = new FittingScrollArea(kLargestBody, this);
    scroll_->setObjectName(objectName + QStringLiteral("Body"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 6, 0);
    column->setSpacing(0);
    body_ = new QVBoxLayout;
    body_->setSpacing(12);
    column->addLayout(body_);
    column->addStretch();  // spare height stays below the content
    scroll_->setWidget(content);
    // Content that grows or shrinks while the dialog is open gets a LayoutRequest, which
    // eventFilter() uses to refit the scroll area.
    content->installEventFilter(this);
    // The stretch gives spare height to the body, so the title and the actions keep their size.
    layout->addWidget(scroll_, 1);

    actions_ = new QHBoxLayout;
    actions_->setSpacing(8);
    actions_->addStretch();
    layout->addLayout(actions_);
}

void SharingDialog::setTitle(const QString& title) { title_->setText(title); }

void SharingDialog::showEvent(QShowEvent* event) {
    Route::showEvent(event);
    // Done here because the dialog may be constructed without a parent. Showing it again does no
    // harm: Qt keeps a filter installed once per object.
    if (parentWidget()) parentWidget()->installEventFilter(this);
    fitToWindow();
}

// With an escape answer set, Escape is consumed even while the dialog is busy or finished, so the
// base class cannot act on it. Without one, the key goes to Route as usual.
void SharingDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && escapeAnswer_.isValid()) {
        if (!isBusy() && !isFinished()) finish(escapeAnswer_);
        event->accept();
        return;
    }
    Route::keyPressEvent(event);
}

// Only observes: the result comes from Route, so the watched widgets still get their events unless
// Route filters them.
bool SharingDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) {
        if (watched == parentWidget()) fitToWindow();
        if (watched == scroll_->widget() && event->type() == QEvent::LayoutRequest) scroll_->updateGeometry();
    }
    return Route::eventFilter(watched, event);
}

// A parent 700 high leaves 500 for the body, one of 300 gives the lower limit of 120, and one of
// 1000 is held at 640.
void SharingDialog::fitToWindow() {
    if (!parentWidget()) return;
    scroll_->setMaxContentHeight(std::clamp(parentWidget()->height() - kChromeHeight, 120, kLargestBody));
}

namespace {

class ConfirmDialog : public SharingDialog {
public:
    ConfirmDialog(const QString& title, const QString& text, const QString& confirmLabel, const QString& objectName,
                  Confirming kind)
        : SharingDialog(objectName, 440) {
        setTitle(title);
        body()->addWidget(makeLabel(text, objectName + QStringLiteral("Text"), QStringLiteral("secondary")));
        QPushButton* cancel = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("cancelButton"));
        QPushButton* confirm = makeFilledButton(confirmLabel, QStringLiteral("confirmButton"));
        connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
        connect(confirm, &QPushButton::clicked, this, [this] { finish(true); });
        actions()->addWidget(cancel);
        actions()->addWidget(confirm);
        setPrimaryAction(confirm);
        // Comes after setPrimaryAction(), so a destructive question has both a primary and a safe
        // button.
        if (kind == Confirming::Destructive) setSafeAction(cancel);
    }
};

}  // namespace

QCoro::Task<bool> confirmAction(QWidget* context, QString title, QString text, QString confirmLabel,
                                QString objectName, Confirming kind) {
    Navigator* navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator) co_return false;
    auto* dialog = new ConfirmDialog(title, text, confirmLabel, objectName, kind);
    // The coroutine waits here until the dialog is closed. A close without a value gives an
    // invalid QVariant, which counts as a refusal.
    const QVariant answer = co_await navigator->push(dialog);
    co_return answer.isValid() && answer.toBool();
}

}  // namespace kavro::ui
