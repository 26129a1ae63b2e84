/*
 * Shows one stored file in a dialog with a zoomable image, previous/next paging and a download.
 * The route is the lasting frame, and showContent() swaps a new content widget into it for another
 * file and ties that widget's signals to the route's busy state and closing. The image is fetched
 * only by startLoading(), which the route delays while an arrow is held down. A download runs
 * through folder, name, replace question and transfer, and its flag blocks paging and closing for
 * that whole time. The coroutines recheck a QPointer after waiting, since the widget may be gone
 * by then.
 */
#include "kavro_uploader/ui/browser/project_file_preview_dialog.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "kavro_common/coro.h"
#include "kavro_media/file_names.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/browser/browser_widgets.h"
#include "kavro_uploader/ui/browser/save_filename_dialog.h"
#include "kavro_uploader/ui/browser/zoom_image_view.h"
#include "kavro_uploader/ui/keyboard/held_keys.h"
#include "kavro_uploader/ui/images/image_cache.h"
#include "kavro_uploader/ui/open_panels.h"
#include "kavro_uploader/ui/settings/question_dialog.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {
namespace {

constexpr int kContentWidth = 900;
// A held arrow turns a page at most this often, however its repeats come.
constexpr std::chrono::milliseconds kHeldPagePace(120);

// The dark, rounded backdrop of the image.
class ImageBackdrop : public QWidget {
public:
    explicit ImageBackdrop(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("previewImageArea")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 14, 14);
        painter.fillPath(path, QColor(0x05, 0x0B, 0x0A));
    }
};

bool somethingAt(const QString& path) {
    // lstat does not follow symbolic links, so a link whose target is missing still counts as
    // something at this path and still leads to the replace question.
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// The chosen folder and the name, joined as they are (the name is a single
// checked file name, so nothing is normalised away).
QString joined(const QString& folder, const QString& name) {
    // A folder that already ends in a slash gets no second one: "/" and "a.jpg" give "/a.jpg",
    // while "/tmp" gives "/tmp/a.jpg".
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// For "/a/b.jpg" the last slash is at 2, so the name starts at 3. Without a slash lastIndexOf
// gives -1 and the whole string is returned.
QString fileFromEnd(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

}  // namespace

// Builds the widgets but asks for no address or image; that waits for startLoading(), so a file
// merely passed while an arrow is held causes no preview request.
_ProjectFilePreviewDialog::_ProjectFilePreviewDialog(std::shared_ptr<CreatorBackend> backend, QString projectId,
                                                     DesktopDownloadFile file, QColor accent,
                                                     PreviewSource previewAddress, PreviewOptions options,
                                                     QWidget* parent)
    : QWidget(parent),
      backend_(std::move(backend)),
      projectId_(std::move(projectId)),
      file_(std::move(file)),
      accent_(accent),
      previewSource_(std::move(previewAddress)),
      options_(std::move(options)) {
    setObjectName(QStringLiteral("file-preview-") + file_.id);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    auto* title = new ElidedLabel(QStringLiteral("previewTitle"), 1, this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    title->setFullText(file_.name);
    layout->addWidget(title);
    if (options_.sharingName) {
        layout->addWidget(makeLabel(QStringLiteral("Shared by: ") + *options_.sharingName,
                                    QStringLiteral("previewSharedBy"), QStringLiteral("secondary"), this));
    }
    QString info;
    if (options_.positionText) info += *options_.positionText + QStringLiteral(" \u00B7 ");
    info += _formatBytes(file_.size) + QStringLiteral(" \u00B7 Drag to inspect \u00B7 Pinch or scroll to zoom");
    QLabel* infoLabel = makeLabel(info, QStringLiteral("previewInfo"), QStringLiteral("secondary"), this);
    infoLabel->setStyleSheet(QStringLiteral("font-size: 12px;"));
    layout->addWidget(infoLabel);

    contentBox_ = new QWidget(this);
    contentBox_->setObjectName(QStringLiteral("previewContent"));
    auto* content = new QVBoxLayout(contentBox_);
    content->setContentsMargins(0, 6, 0, 0);
    content->setSpacing(8);
    auto* backdrop = new ImageBackdrop(contentBox_);
    auto* backdropLayout = new QVBoxLayout(backdrop);
    backdropLayout->setContentsMargins(0, 0, 0, 0);
    // The order in which pages are added is fixed: 0 is the spinner, 1 the unavailable notice, 2
    // the image. loadImage() selects them by these numbers, so a page inserted before them would
    // show the wrong state.
    imageStack_ = new QStackedWidget(backdrop);
    backdropLayout->addWidget(imageStack_);

    auto* waiting = new QWidget(imageStack_);
    auto* waitingLayout = new QVBoxLayout(waiting);
    imageSpinner_ = new Spinner(waiting);
    imageSpinner_->setObjectName(QStringLiteral("previewSpinner"));
    waitingLayout->addWidget(imageSpinner_, 0, Qt::AlignCenter);
    imageStack_->addWidget(waiting);

    auto* unavailable = new QWidget(imageStack_);
    unavailable->setObjectName(QStringLiteral("previewUnavailable"));
    auto* unavailableLayout = new QVBoxLayout(unavailable);
    unavailableLayout->addStretch();
    auto* unavailableIcon = new QLabel(unavailable);
    unavailableIcon->setPixmap(iconPixmap(
        file_.category == QLatin1String("raw_videos") ? Icon::Videocam : Icon::ImageNotSupported, 54,
        accent_));
    unavailableLayout->addWidget(unavailableIcon, 0, Qt::AlignHCenter);
    QLabel* unavailableText = makeLabel(QStringLiteral("Preview is not available for this file."),
                                        QStringLiteral("previewUnavailableText"), QStringLiteral("secondary"),
                                        unavailable);
    unavailableText->setAlignment(Qt::AlignCenter);
    unavailableLayout->addWidget(unavailableText);
    unavailableLayout->addStretch();
    imageStack_->addWidget(unavailable);

    imageView_ = new ZoomImageView(imageStack_);
    imageStack_->addWidget(imageView_);
    content->addWidget(backdrop, 1);

    if (file_.category == QLatin1String("raw_videos")) {
        content->addWidget(makeLabel(QStringLiteral("Video thumbnail \u00B7 Download the original video to play it."),
                                     QStringLiteral("previewVideoNote"), QStringLiteral("secondary"), contentBox_));
    }
    progressBar_ = new QProgressBar(contentBox_);
    progressBar_->setObjectName(QStringLiteral("previewProgress"));
    progressBar_->setRange(0, 1000);
    progressBar_->setTextVisible(false);
    progressBar_->setFixedHeight(6);
    progressBar_->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255,255,255,30); border: none; "
                                               "border-radius: 3px; } QProgressBar::chunk { background: %1; "
                                               "border-radius: 3px; }")
                                    .arg(accent_.name()));
    content->addWidget(progressBar_);
    statusLabel_ = new ElidedLabel(QStringLiteral("previewStatus"), 2, contentBox_);
    statusLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(accent_.name()));
    content->addWidget(statusLabel_);
    errorLabel_ = makeLabel({}, QStringLiteral("previewError"), {}, contentBox_);
    errorLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::scheme().error.name()));
    content->addWidget(errorLabel_);
    layout->addWidget(contentBox_, 1);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(4);
    // One available direction is enough to create both buttons; rebuild() then disables the one
    // without an action, as at the first or last file. With neither direction no buttons exist,
    // which is why rebuild() checks the pointers.
    if (options_.previous || options_.next) {
        previousButton_ = makeIconButton(Icon::ChevronLeft, QStringLiteral("Previous file"),
                                         QStringLiteral("previewPrevious"), this, 24);
        nextButton_ = makeIconButton(Icon::ChevronRight, QStringLiteral("Next file"),
                                     QStringLiteral("previewNext"), this, 24);
        actions->addWidget(previousButton_);
        actions->addWidget(nextButton_);
        connect(previousButton_, &QToolButton::clicked, this, [this] {
            if (!downloading_ && options_.previous) options_.previous();
        });
        connect(nextButton_, &QToolButton::clicked, this, [this] {
            if (!downloading_ && options_.next) options_.next();
        });
    }
    actions->addStretch();
    closeButton_ = makeTextButton(QStringLiteral("Close"), QStringLiteral("previewClose"), this);
    downloadButton_ = makeIconTextButton(Icon::Download, QStringLiteral("Download"),
                                         QStringLiteral("previewDownload"), true, this);
    downloadButton_->setStyleSheet(QStringLiteral("padding: 10px 20px;"));
    actions->addWidget(closeButton_);
    actions->addWidget(downloadButton_);
    layout->addLayout(actions);
    connect(closeButton_, &QPushButton::clicked, this, [this] {
        if (!downloading_) emit closeRequested();
    });
    connect(downloadButton_, &QPushButton::clicked, this, [this] { startDetached(_download(), QStringLiteral("File download")); });

    rebuild();
}

void _ProjectFilePreviewDialog::startLoading() {
    // previewAddress_ doubles as the started mark, so a repeated call, such as one from
    // holdStopped(), does nothing. A missing source or a null result is replaced below by a
    // finished, empty address, which sets the mark too and leads loadImage() to the unavailable
    // page.
    if (previewAddress_) return;
    previewAddress_ = previewSource_ ? previewSource_() : nullptr;
    if (!previewAddress_) previewAddress_ = PendingAddress::ready(std::nullopt);
    startDetached(loadImage(), QStringLiteral("Preview image"));
}

// A negative step goes back and any other value goes forward. False means that nothing was turned,
// because a download is running or there is no file that way, and lets pageByKey() leave the key
// to its usual handling.
bool _ProjectFilePreviewDialog::turn(int by) {
    const std::function<void()>& action = by < 0 ? options_.previous : options_.next;
    if (downloading_ || !action) return false;
    action();
    return true;
}

void _ProjectFilePreviewDialog::fitTo(QSize window) {
    // The content keeps a fixed size derived from the window. A window of 1100 x 800 gives
    // min(900, 996) = 900 wide and 480 high; one of 400 x 250 falls to the lower limits, 320 x
    // 180. Height stops growing at 620.
    const int width = std::min(kContentWidth, std::max(320, window.width() - 48 - 56));
    const int height = std::clamp(static_cast<int>(window.height() * 0.6), 180, 620);
    contentBox_->setFixedSize(width, height);
}

// Waits twice, for the address and then for the image, and returns without touching a member if
// the dialog was destroyed meanwhile. A missing address and a missing image both end on the
// unavailable page.
QCoro::Task<void> _ProjectFilePreviewDialog::loadImage() {
    QPointer<_ProjectFilePreviewDialog> self(this);
    std::shared_ptr<CreatorBackend> backend = backend_;
    imageStack_->setCurrentIndex(0);
    const std::optional<QUrl> address = co_await awaitAddress(previewAddress_);
    if (!self) co_return;
    if (!address) {
        imageStack_->setCurrentIndex(1);
        co_return;
    }
    const std::optional<QImage> image =
        co_await ImageCache::instance().load(*address, ImageBox::preview(), backend->previewDirectory);
    if (!self) co_return;
    if (!image) {
        imageStack_->setCurrentIndex(1);
        co_return;
    }
    imageView_->setImage(*image);
    imageStack_->setCurrentIndex(2);
}

// Copies the state fields into the widgets and changes none of those fields, so it can run at any
// time. A change to progress_, status_, error_ or downloading_ is not visible until this has run.
void _ProjectFilePreviewDialog::rebuild() {
    progressBar_->setVisible(downloading_);
    // The bar counts in thousandths and the cast drops the remainder: 0.4567 becomes 456.
    // Fractions outside 0 to 1 are clamped first, so 1.2 shows as a full 1000.
    progressBar_->setValue(static_cast<int>(std::clamp(progress_, 0.0, 1.0) * 1000));
    statusLabel_->setFullText(status_.value_or(QString()));
    statusLabel_->setVisible(status_.has_value());
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
    if (previousButton_) previousButton_->setEnabled(options_.previous && !downloading_);
    if (nextButton_) nextButton_->setEnabled(options_.next && !downloading_);
    closeButton_->setEnabled(!downloading_);
    downloadButton_->setEnabled(!downloading_);
    downloadButton_->setText(downloading_ ? QStringLiteral("Downloading\u2026") : QStringLiteral("Download"));
}

void _ProjectFilePreviewDialog::setDownloading(bool downloading) {
    downloading_ = downloading;
    rebuild();
    // The route listens to this signal to set its own busy state, so changing downloading_ without
    // going through this method would leave the dialog closable during a download.
    emit downloadingChanged(downloading);
}

QCoro::Task<void> _ProjectFilePreviewDialog::_download() {
    // The flag is raised before the first wait and so also covers the folder choice and the
    // questions; a second start during any of them ends here.
    if (downloading_) co_return;
    QPointer<_ProjectFilePreviewDialog> self(this);
    error_.reset();
    setDownloading(true);
    try {
        QCoro::Task<void> attempt = downloadAttempt();
        co_await std::move(attempt);
    } catch (...) {
        // The message is only stored here; the setDownloading(false) below runs rebuild(), which
        // shows it. A cancelled choice returns normally and therefore leaves no error.
        if (self) self->error_ = _cleanError(std::current_exception());
    }
    if (self) self->setDownloading(false);
}

// Does one attempt from folder choice to finished transfer. Failures are thrown to _download(),
// which turns them into the error text, and an early return means that the user backed out, no
// navigator was found or the dialog is gone.
QCoro::Task<void> _ProjectFilePreviewDialog::downloadAttempt() {
    QPointer<_ProjectFilePreviewDialog> self(this);
    // Everything the attempt needs once this dialog may have closed.
    const std::shared_ptr<CreatorBackend> backend = backend_;
    const DesktopDownloadFile file = file_;
    const QString projectId = projectId_;
    // A cancelled choice, or the dialog closing meanwhile, ends the attempt
    // without a message.
    const std::optional<QString> folder = co_await chooseFolder(window(), QStringLiteral("Choose a download folder"));
    if (!self || !folder) co_return;
    QString name = file.name;
    // The stored name is used unchanged unless the check reports a problem. In that case the user
    // is asked for another name, with the problem as explanation and the current extension in
    // lower case.
    if (const std::optional<QString> problem = filenameProblem(name, kSavePathNameMaximumBytes)) {
        Navigator* navigator = Navigator::of(this);
        if (!navigator) co_return;
        auto* saveAs = new _SaveFilenameDialog(*problem, _SaveFilenameDialog::extensionOf(name).toLower());
        const std::optional<QString> chosen = co_await navigator->pushFor<QString>(saveAs);
        if (!self || !chosen) co_return;
        name = *chosen;
    }
    const QString target = joined(*folder, name);
    // Stays false when nothing was at the target at the time of the check, so the backend is also
    // told false about a file that appears there afterwards.
    bool overwrite = false;
    if (somethingAt(target)) {
        QuestionRequest request;
        request.title = QStringLiteral("Replace existing file?");
        request.text = fileFromEnd(target) + QStringLiteral(" already exists in this folder. Downloading will replace it.");
        request.confirmLabel = QStringLiteral("Replace");
        const std::optional<bool> replace = co_await askQuestion(this, request);
        if (!self || !replace) co_return;
        overwrite = true;
    }
    progress_ = 0;
    // The old status is cleared only once the choices are made, so backing out of one leaves the
    // message of an earlier download in place.
    status_.reset();
    error_.reset();
    rebuild();
    // Captures the QPointer instead of this, because the transfer may report progress after the
    // dialog has been destroyed; such reports are dropped.
    CreatorBackend::DownloadProgress progress = [self](double fraction) {
        if (!self) return;
        self->progress_ = fraction;
        self->rebuild();
    };
    QCoro::Task<void> transfer = backend->downloadProjectFile(target, file, progress, overwrite, projectId);
    co_await std::move(transfer);
    // No rebuild() is needed here: control returns to _download(), whose setDownloading(false)
    // makes the text visible.
    if (self) self->status_ = QStringLiteral("Downloaded to ") + target;
}

FilePreviewRoute::FilePreviewRoute(bool closesOnOutsideClick, QWidget* parent) : Route(Kind::Dialog, parent) {
    setObjectName(QStringLiteral("filePreviewDialog"));
    setDismissible(closesOnOutsideClick);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 18);
    // Only a hold that has actually paged matters here. Otherwise the content was already told to
    // load when it was shown, and releasing an arrow needs no action.
    connect(HeldKeys::instance(), &HeldKeys::holdEnded, this, [this](int key) {
        if (pagingHeld_ && (key == Qt::Key_Left || key == Qt::Key_Right)) holdStopped();
    });
}

void FilePreviewRoute::showContent(_ProjectFilePreviewDialog* content) {
    // The keyboard stays on the same control, of the next file.
    QString focusedName;
    // Must be read before the old content is hidden, since hiding a widget takes the focus from
    // it. Both contents use the same object names, so "previewNext" finds its counterpart in the
    // new one.
    if (QWidget* focused = QApplication::focusWidget(); content_ && focused && content_->isAncestorOf(focused))
        focusedName = focused->objectName();
    if (content_) {
        content_->hide();
        // Deletion is deferred because the call can come from within the old content's own button
        // handler or turn(), which still has to return.
        content_->deleteLater();
    }
    content_ = content;
    layout()->addWidget(content);
    connect(content, &_ProjectFilePreviewDialog::downloadingChanged, this, [this](bool downloading) { setBusy(downloading); });
    connect(content, &_ProjectFilePreviewDialog::closeRequested, this, [this] {
        if (!isBusy()) finish();
    });
    setPrimaryAction(content->downloadButton());
    // The signal reports only later changes, so the starting state is taken over from the new
    // content by hand.
    setBusy(content->isDownloading());
    fit();
    content->show();
    // Paged by a held arrow: only where the hold stops loads.
    if (!pagingHeld_) content->startLoading();
    if (focusedName.isEmpty()) return;
    auto* same = content->findChild<QWidget*>(focusedName);
    // Paging forward onto the last file leaves Next disabled, so the focus goes to Download
    // instead of being lost. This has to follow show(), because a widget not yet shown counts as
    // not visible.
    if (!same || !same->isEnabled() || !same->isVisible()) same = content->downloadButton();
    same->setFocus(Qt::OtherFocusReason);
}

// Returns true when the key is used up, whether or not it turned a page. A first press turns at
// once; repeats are measured from the last turn. With repeats every 30 ms, those at 30, 60 and 90
// ms are swallowed and the one at 120 ms turns.
bool FilePreviewRoute::pageByKey(const QKeyEvent* event) {
    const bool left = event->key() == Qt::Key_Left, right = event->key() == Qt::Key_Right;
    if (!(left || right) || !content_ || content_->isDownloading()) return false;
    if (!HeldKeys::isRepeat(event)) {
        // Cleared before the turn, so that content shown as a result of it starts loading at once.
        pagingHeld_ = false;
        if (!content_->turn(left ? -1 : 1)) return false;
        lastTurn_.start();
        return true;
    }
    // Held: a page at a steady pace, the repeats between taken and dropped.
    if (lastTurn_.isValid() && lastTurn_.elapsed() < kHeldPagePace.count()) return true;
    // Set before the turn because showContent(), when reached through it, reads the flag to hold
    // back loading. If the turn fails the old value returns: false when this hold has not paged
    // yet, true when it has reached the last file, which then still loads on release.
    const bool wasHeld = std::exchange(pagingHeld_, true);
    if (!content_->turn(left ? -1 : 1)) {
        pagingHeld_ = wasHeld;
        return false;
    }
    lastTurn_.start();
    return true;
}

void FilePreviewRoute::holdStopped() {
    // Cleared first so that later content loads immediately again. The load then goes to the file
    // where the paging stopped; had it already started, startLoading() ignores the call.
    pagingHeld_ = false;
    if (content_) content_->startLoading();
}

void FilePreviewRoute::showEvent(QShowEvent* event) {
    Route::showEvent(event);
    // Filtering on the application shows the arrows to this route before the focused control
    // receives them. hideEvent() takes the filter off again so that a hidden dialog handles no
    // keys.
    QCoreApplication::instance()->installEventFilter(this);
}

void FilePreviewRoute::hideEvent(QHideEvent* event) {
    QCoreApplication::instance()->removeEventFilter(this);
    Route::hideEvent(event);
}

void FilePreviewRoute::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Escape closes even where a click outside does not; never mid-download.
        if (!isBusy()) finish();
        // Accepted even when a download prevents closing, so that Escape does not travel on to the
        // parent widgets.
        event->accept();
        return;
    }
    Route::keyPressEvent(event);
}

bool FilePreviewRoute::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange) {
        if (watchedParent_) watchedParent_->removeEventFilter(this);
        // The resize watch moves along with the parent. Without removing it from the old one
        // above, that widget's resizes would still be delivered here.
        watchedParent_ = parentWidget();
        if (watchedParent_) watchedParent_->installEventFilter(this);
        fit();
    }
    return Route::event(event);
}

bool FilePreviewRoute::eventFilter(QObject* watched, QEvent* event) {
    // The content has a fixed size and does not follow the window by itself. The event is not
    // consumed, so the parent still handles its own resize.
    if (watched == watchedParent_ && event->type() == QEvent::Resize) fit();
    // The arrows page through the files whichever control of the dialog has
    // the keyboard: a focused button would otherwise take them to move it.
    if (event->type() == QEvent::KeyPress) {
        // Qt hands a key to the window object before the focused widget. That object is not a
        // QWidget, so the cast gives null and the press is not counted twice.
        auto* target = qobject_cast<QWidget*>(watched);
        // Keys meant for widgets outside this route, such as another dialog on top of it, pass
        // through without paging.
        if (target && (target == this || isAncestorOf(target)) && pageByKey(static_cast<QKeyEvent*>(event)))
            return true;
    }
    return Route::eventFilter(watched, event);
}

void FilePreviewRoute::fit() {
    // A parent can be set before the first content arrives; showContent() calls this again once
    // there is something to size.
    if (!content_) return;
    const QWidget* frame = window();
    content_->fitTo(frame ? frame->size() : QSize(1100, 800));
}

QCoro::Task<void> openFilePreview(QWidget* context, std::shared_ptr<CreatorBackend> backend, QString projectId,
                                  DesktopDownloadFile file, QColor accent) {
    Navigator* navigator = Navigator::of(context);
    if (!navigator) co_return;
    // The lambda copies its values here, before they are moved into the dialog below; created
    // after those moves it would capture moved-from objects.
    PreviewSource address = [backend, file, projectId] {
        return PendingAddress::request(backend, file, projectId, PendingAddress::Kind::Preview);
    };
    auto* route = new FilePreviewRoute(true);
    // Empty options mean a single file without paging buttons, position or sharing name. No hold
    // is under way on a new route, so loading begins here, before the dialog is pushed.
    route->showContent(new _ProjectFilePreviewDialog(std::move(backend), std::move(projectId), std::move(file), accent,
                                                     std::move(address), PreviewOptions{}));
    co_await navigator->push(route);
}

}  // namespace kavro::ui
