#pragma once
// A thumbnail or preview address on its way from the backend: asked for once
// and shared by every view of the same file, like a future that many may await.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "kavro_uploader/project_contents.h"

namespace kavro {
class CreatorBackend;
}

namespace kavro::ui {

class PendingAddress : public QObject {
    Q_OBJECT
public:
    enum class Kind { Thumbnail, Preview };

    // Starts the backend's request for `file` of `projectId` at once. A failed
    // request counts as no address.
    static std::shared_ptr<PendingAddress> request(std::shared_ptr<CreatorBackend> backend, DesktopDownloadFile file,
                                                   QString projectId, Kind kind);
    // An address already known (or none).
    static std::shared_ptr<PendingAddress> ready(std::optional<QUrl> address);

    bool isDone() const { return done_; }
    // The address once done; none while pending, when the file has no image
    // or when the request failed.
    const std::optional<QUrl>& address() const { return address_; }

    void finish(std::optional<QUrl> address);

signals:
    void finished();

private:
    bool done_ = false;
    std::optional<QUrl> address_;
};

// Waits until `pending` is done and gives its address.
QCoro::Task<std::optional<QUrl>> awaitAddress(std::shared_ptr<PendingAddress> pending);

}  // namespace kavro::ui
