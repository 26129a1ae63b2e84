/*
 * Shows one stored file's thumbnail and keeps it in step with the file it is given. The
 * constructor and setFile feed _load, which stores the pending address, clears the old image and
 * starts a coroutine. That coroutine waits first for the address, then for the image cache, and
 * leaves its result in image_ for paintEvent. The stored url_ also marks the current load, so a
 * slower, older load finds it changed and stops.
 */
#include "kavro_uploader/ui/browser/project_file_thumbnail.h"

#include <QPainter>
#include <QPointer>

#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/browser/browser_widgets.h"
#include "kavro_uploader/ui/browser/project_file_preview_dialog.h"
#include "kavro_uploader/ui/images/image_cache.h"

namespace kavro::ui {

_ProjectFileThumbnail::_ProjectFileThumbnail(std::shared_ptr<CreatorBackend> backend, QString projectId,
                                             DesktopDownloadFile file, QColor accent, std::optional<int> width,
                                             int height, std::shared_ptr<PendingAddress> url,
                                             std::function<void()> onOpen, QWidget* parent)
    : QAbstractButton(parent),
      backend_(std::move(backend)),
      projectId_(std::move(projectId)),
      file_(std::move(file)),
      accent_(accent),
      width_(width),
      height_(height),
      onOpen_(std::move(onOpen)) {
    setObjectName(QStringLiteral("file-thumbnail-") + file_.id);
    setAccessibleName(file_.name + QStringLiteral(" thumbnail"));
    setAccessibleDescription(QStringLiteral("Image"));
    setToolTip(QStringLiteral("Preview and download"));
    setCursor(Qt::PointingHandCursor);
    // Without a given width the size policy lets the layout stretch the button; the height is
    // fixed either way.
    if (width_) setFixedWidth(*width_);
    setFixedHeight(height_);
    setSizePolicy(width_ ? QSizePolicy::Fixed : QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, &_ProjectFileThumbnail::open);
    _load(std::move(url));
}

void _ProjectFileThumbnail::setFile(QString projectId, DesktopDownloadFile file, std::shared_ptr<PendingAddress> url) {
    // Compared before the moves below overwrite the old values. A null url counts as no change, so
    // refreshing the same file without an address keeps the image already loaded.
    const bool same = projectId == projectId_ && file.id == file_.id && file.previewFileId == file_.previewFileId &&
                      (!url || url == url_);
    projectId_ = std::move(projectId);
    file_ = std::move(file);
    setAccessibleName(file_.name + QStringLiteral(" thumbnail"));
    // The project and file fields must be set by now, because _load builds its own request from
    // them when url is null.
    if (!same) _load(std::move(url));
    update();
}

void _ProjectFileThumbnail::_load(std::shared_ptr<PendingAddress> given) {
    url_ = given ? std::move(given)
                 : PendingAddress::request(backend_, file_, projectId_, PendingAddress::Kind::Thumbnail);
    // Dropped at once, so the previous file's image is not shown under the new file's name while
    // loading.
    image_.reset();
    update();
    startDetached(loadImage(url_), QStringLiteral("Thumbnail"));
}

QCoro::Task<void> _ProjectFileThumbnail::loadImage(std::shared_ptr<PendingAddress> url) {
    // The button may be deleted while the coroutine is suspended, so each wait is followed by a
    // check of this pointer before a member is touched.
    QPointer<_ProjectFileThumbnail> self(this);
    const std::shared_ptr<CreatorBackend> backend = backend_;
    const std::optional<QUrl> address = co_await awaitAddress(url);
    if (!self || self->url_ != url || !address) co_return;
    // Read only now: the backend makes its preview folder while answering.
    const std::optional<QString> previewFolder = backend->previewDirectory;
    const std::optional<QImage> image =
        co_await ImageCache::instance().load(*address, ImageBox::thumbnail(), previewFolder);
    // Checked again because setFile may have started another load during the image wait. An empty
    // result is stored as it is and leaves the placeholder showing.
    if (!self || self->url_ != url) co_return;
    self->image_ = image;
    self->update();
}

void _ProjectFileThumbnail::open() {
    if (onOpen_) {
        onOpen_();
        return;
    }
    startDetached(openFilePreview(this, backend_, projectId_, file_, accent_), QStringLiteral("File preview"));
}

// Without a fixed width the hint is a square: height 54 gives 54 × 54.
QSize _ProjectFileThumbnail::sizeHint() const { return {width_.value_or(height_), height_}; }

void _ProjectFileThumbnail::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintThumbnail(painter, QRectF(rect()), image_, file_.category, accent_);
    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(accent_, 2));
        // The pen is 2 wide and centred on its path, so the inset of 1 keeps the focus ring from
        // being cut off at the widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
    }
}

}  // namespace kavro::ui
