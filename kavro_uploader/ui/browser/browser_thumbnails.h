#pragma once
// The collection browser's thumbnails for one load: each file's address is
// asked for once (kept across rebuilds, dropped with the next load), and
// images are loaded a few at a time, newest request first, only for files
// that are still in view when their turn comes.
#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kavro_uploader/project_contents.h"
#include "kavro_uploader/ui/browser/pending_address.h"

namespace kavro {
class CreatorBackend;
}

namespace kavro::ui {

class BrowserThumbnails : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaximumLoads = 4;

    // `inView` answers whether a file id is still shown.
    BrowserThumbnails(std::shared_ptr<CreatorBackend> backend, QString projectId,
                      std::function<bool(const QString& fileId)> inView, QObject* parent = nullptr);

    // The file's pending address, asked for on first use.
    std::shared_ptr<PendingAddress> _thumbnail(const DesktopDownloadFile& file);
    // The image to draw, or none for the placeholder; a missing image is
    // queued for loading unless it failed before.
    std::optional<QImage> image(const DesktopDownloadFile& file);

    int addressRequests() const { return addressRequests_; }
    int running() const { return running_; }
    int peakRunning() const { return peakRunning_; }

signals:
    // A file's image arrived or failed: its tile may be drawn again.
    void changed(const QString& fileId);

private:
    struct Entry {
        std::shared_ptr<PendingAddress> address;
        bool queued = false;
        bool loading = false;
        bool failed = false;
        std::optional<QImage> unkept;
    };
    void pump();
    QCoro::Task<void> load(DesktopDownloadFile file);

    std::shared_ptr<CreatorBackend> backend_;
    QString projectId_;
    std::function<bool(const QString&)> inView_;
    QHash<QString, Entry> entries_;
    std::vector<DesktopDownloadFile> queue_;  // newest last
    int running_ = 0;
    int peakRunning_ = 0;
    int addressRequests_ = 0;
};

}  // namespace kavro::ui
