#pragma once
// A clickable thumbnail of one stored file (the upload panel's and the file
// manager's lists at 54 × 54, and anywhere one file is shown): the image from
// its thumbnail address, decoded 420 wide through the application image
// cache and cropped to cover the widget, or a placeholder until it arrives,
// when there is none and when it fails. A click runs the given open action,
// else opens the file's preview.
#include <QAbstractButton>
#include <QImage>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "kavro_uploader/project_contents.h"
#include "kavro_uploader/ui/browser/pending_address.h"

namespace kavro {
class CreatorBackend;
}

namespace kavro::ui {

class _ProjectFileThumbnail : public QAbstractButton {
    Q_OBJECT
public:
    // `width` none: as wide as the layout makes it. `url` none: the thumbnail
    // asks the backend itself.
    _ProjectFileThumbnail(std::shared_ptr<CreatorBackend> backend, QString projectId, DesktopDownloadFile file,
                          QColor accent, std::optional<int> width, int height,
                          std::shared_ptr<PendingAddress> url = nullptr, std::function<void()> onOpen = {},
                          QWidget* parent = nullptr);

    // Rebuilt with new values: the address is loaded again only when the
    // collection, the file id, its preview file id or the pending address changed.
    void setFile(QString projectId, DesktopDownloadFile file, std::shared_ptr<PendingAddress> url = nullptr);

    const std::shared_ptr<PendingAddress>& _url() const { return url_; }
    bool showsImage() const { return image_.has_value(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _load(std::shared_ptr<PendingAddress> given);
    QCoro::Task<void> loadImage(std::shared_ptr<PendingAddress> url);
    void open();

    std::shared_ptr<CreatorBackend> backend_;
    QString projectId_;
    DesktopDownloadFile file_;
    QColor accent_;
    std::optional<int> width_;
    int height_;
    std::function<void()> onOpen_;
    std::shared_ptr<PendingAddress> url_;
    std::optional<QImage> image_;
};

}  // namespace kavro::ui
