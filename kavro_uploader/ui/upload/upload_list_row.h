#pragma once
// One line of the drop zone's list: a leading icon or file thumbnail, the
// file name on one line (its tooltip the whole name), a status line, a
// progress bar while a transfer runs and, for failed entries, "Dismiss".
// Rows are reused as the list scrolls: every part is set again on each bind.
#include <QColor>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "kavro_uploader/project_contents.h"
#include "kavro_uploader/ui/upload/upload_icons.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kavro {
class CreatorBackend;
}

namespace kavro::ui {

class ClippedText;
class _ProjectFileThumbnail;

class UploadListRow : public QWidget {
    Q_OBJECT
public:
    explicit UploadListRow(QWidget* parent = nullptr);

    void showIcon(UploadIcon icon, QColor color);
    void showThumbnail(const std::shared_ptr<CreatorBackend>& backend, const QString& projectId,
                       const DesktopDownloadFile& file, QColor accent);
    // `_uploadFileName`: the name on one line, cut with an ellipsis.
    void setTitle(const QString& name);
    void setSubtitle(const QString& text);
    // The bar shows while a value is given.
    void setProgress(std::optional<double> progress);
    // "Dismiss" under `objectName`, or none when `onPress` is empty.
    void setDismiss(const QString& objectName, bool enabled, std::function<void()> onPress);

    QString title() const;
    QString subtitle() const;
    QPushButton* dismissButton() const { return dismiss_; }
    QProgressBar* progressBar() const { return progress_; }
    bool showsThumbnail() const;

private:
    QLabel* icon_;
    _ProjectFileThumbnail* thumbnail_ = nullptr;
    QWidget* leading_;
    ClippedText* title_;
    ClippedText* subtitle_;
    QProgressBar* progress_;
    QPushButton* dismiss_;
    std::function<void()> onDismiss_;
    UploadIcon iconShown_ = UploadIcon::File;
    QColor iconColor_;
    bool hasIcon_ = false;
};

}  // namespace kavro::ui
