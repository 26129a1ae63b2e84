#pragma once
// What the upload pipeline keeps beside the workspace state: the values that
// live only for one run, the scroll positions of the panel's lists and the
// folder lister. The screen owns it; a running run holds it too, so that the
// run can end (and complete its batch) after the screen has gone without
// touching the screen. Temporary preview files of the run are deleted when
// they were uploaded, when their upload failed, and at the latest when the
// screen closes.
#include <QHash>
#include <QSet>
#include <QString>
#include <QCoroTask>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "kavro_media/photo_models.h"
#include "kavro_uploader/ui/upload/file_gathering.h"

namespace kavro::ui {

class UploadRunState {
public:
    UploadRunState() = default;
    ~UploadRunState();
    UploadRunState(const UploadRunState&) = delete;
    UploadRunState& operator=(const UploadRunState&) = delete;

    // ---- One run ----------------------------------------------------------------
    std::optional<QString> batchId;

    // A temporary file of the run, deleted by `discard` or when the screen closes.
    void keepTemporary(const QString& path);
    void discard(const QString& path);
    void discardAllTemporary();
    const QSet<QString>& temporaryFiles() const { return temporary_; }

    // The screen is going away: temporary files go now.
    void screenClosed();
    bool isScreenClosed() const { return screenClosed_; }

    // How many runs (preparation and upload) have ended, on any path.
    int runsEnded = 0;

    // ---- Beyond one run -----------------------------------------------------------
    // Scroll positions of the panel's lists, by "upload-files-" + collection
    // id + "-" + category name.
    QHash<QString, int> scrollPositions;
    // How dropped folders are listed, on the gathering worker; none is the
    // real listing (tests put a failing or a blocking one in its place).
    FolderLister listFolder;
    // Set when the screen goes: a gathering still running stops early.
    std::shared_ptr<std::atomic<bool>> gatheringStop = std::make_shared<std::atomic<bool>>(false);
    // The protected probe of one file (tests put a slow one in its place).
    using MediaProbe = std::function<QCoro::Task<std::optional<QString>>(QString file, UploadCategory category)>;
    MediaProbe probe;
    // How many files a preparation checks at once; 0 follows the machine
    // (tests and benchmarks set it).
    int checkWorkers = 0;

private:
    QSet<QString> temporary_;
    bool screenClosed_ = false;
};

}  // namespace kavro::ui
