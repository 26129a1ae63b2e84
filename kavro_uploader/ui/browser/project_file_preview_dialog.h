#pragma once
// The preview of one stored file: its larger image in a pan-and-zoom view,
// optional previous/next navigation (buttons and the arrow keys) and
// "Download", which saves the original into a folder the user chooses (asking
// "Save As" when the file's own name cannot be used here, and before
// replacing a file).
//
// `_ProjectFilePreviewDialog` is the content for one file; `FilePreviewRoute`
// is the dialog around it, which swaps in a fresh content whenever the
// browser moves to another file, so no download state carries over.
//
// The keyboard: the dialog opens on "Download" (its primary action), and is
// back there after a download attempt; the arrows page through the files
// whichever of its controls has the keyboard. A held arrow keeps paging at a
// steady pace, and only the file where the hold stops loads its image.
#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "kavro_uploader/project_contents.h"
#include "kavro_uploader/ui/browser/pending_address.h"
#include "kavro_uploader/ui/navigator.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace kavro {
class CreatorBackend;
}

namespace kavro::ui {

class ElidedLabel;
class Spinner;
class ZoomImageView;

// Asks for a file's preview address once its image is to load.
using PreviewSource = std::function<std::shared_ptr<PendingAddress>()>;

struct PreviewOptions {
    std::optional<QString> sharingName;
    std::function<void()> previous;  // empty: no previous file
    std::function<void()> next;      // empty: no next file
    std::optional<QString> positionText;
};

class _ProjectFilePreviewDialog : public QWidget {
    Q_OBJECT
public:
    _ProjectFilePreviewDialog(std::shared_ptr<CreatorBackend> backend, QString projectId, DesktopDownloadFile file,
                              QColor accent, PreviewSource previewAddress, PreviewOptions options,
                              QWidget* parent = nullptr);

    // Asks for the preview and loads its image (once; the dialog decides when).
    void startLoading();
    // Runs the previous (`by` < 0) or next action: whether there was one to run.
    bool turn(int by);
    QPushButton* downloadButton() const { return downloadButton_; }

    const DesktopDownloadFile& file() const { return file_; }
    bool isDownloading() const { return downloading_; }
    double progress() const { return progress_; }
    const std::optional<QString>& status() const { return status_; }
    const std::optional<QString>& error() const { return error_; }

    // Runs one download attempt (see the class comment); never raises.
    QCoro::Task<void> _download();

    // The content's size for a window of `window` size.
    void fitTo(QSize window);

signals:
    void downloadingChanged(bool downloading);
    void closeRequested();

private:
    QCoro::Task<void> loadImage();
    QCoro::Task<void> downloadAttempt();
    void rebuild();
    void setDownloading(bool downloading);

    std::shared_ptr<CreatorBackend> backend_;
    QString projectId_;
    DesktopDownloadFile file_;
    QColor accent_;
    PreviewSource previewSource_;
    std::shared_ptr<PendingAddress> previewAddress_;
    PreviewOptions options_;

    bool downloading_ = false;
    double progress_ = 0;
    std::optional<QString> status_;
    std::optional<QString> error_;

    QWidget* contentBox_ = nullptr;
    QStackedWidget* imageStack_ = nullptr;
    Spinner* imageSpinner_ = nullptr;
    ZoomImageView* imageView_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    ElidedLabel* statusLabel_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QToolButton* previousButton_ = nullptr;
    QToolButton* nextButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPushButton* downloadButton_ = nullptr;
};

class FilePreviewRoute : public Route {
    Q_OBJECT
public:
    // `closesOnOutsideClick`: whether a click beside the dialog closes it.
    explicit FilePreviewRoute(bool closesOnOutsideClick, QWidget* parent = nullptr);

    // Shows `content` in place of the one shown (which is deleted), the
    // keyboard on its control of the same name.
    void showContent(_ProjectFilePreviewDialog* content);
    _ProjectFilePreviewDialog* content() const { return content_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void fit();
    // The left and right arrows page through the files: true when the key
    // is taken.
    bool pageByKey(const QKeyEvent* event);
    void holdStopped();

    QPointer<_ProjectFilePreviewDialog> content_;
    QPointer<QWidget> watchedParent_;
    // Paging by a held arrow, until its hold ends; its last turn.
    bool pagingHeld_ = false;
    QElapsedTimer lastTurn_;
};

// `_openPreview` of a thumbnail: the preview of one file without navigation,
// closed by a click outside. Completes when it closes.
QCoro::Task<void> openFilePreview(QWidget* context, std::shared_ptr<CreatorBackend> backend, QString projectId,
                                  DesktopDownloadFile file, QColor accent);

}  // namespace kavro::ui
