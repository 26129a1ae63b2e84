#pragma once
// The part of the linked-folder reader that the workspace load uses: open a
// public folder link as a collection tree. MegaLinkedFolders puts the MEGA
// reader behind this seam and behind LinkedFileSource; tests put fakes there.
#include <QPointer>
#include <QString>
#include <QCoroTask>

#include <memory>
#include <optional>

#include "kavro_media/mega_service.h"
#include "kavro_media/photo_models.h"
#include "kavro_uploader/project_contents.h"

namespace kavro {

class HttpClient;

class LinkedFolderReader {
public:
    virtual ~LinkedFolderReader() = default;
    // Keeps cached images apart per signed-in user (none: nobody).
    virtual void setCacheScope(std::optional<QString> uid) = 0;
    // Reads the folder behind a public link; fails with MegaException.
    virtual QCoro::Task<PhotoCollection> openSharedFolder(QString url) = 0;
};

// The backend's HTTP client as the MEGA reader's API client: sign-out closes
// it, which ends the reader's folder listings too.
class BackendMegaClient : public MegaHttpClient {
public:
    explicit BackendMegaClient(HttpClient* http) : http_(http) {}
    QNetworkAccessManager& network() override;
    void track(QNetworkReply* reply) override;
    void close() override;

private:
    QPointer<HttpClient> http_;
};

// The MEGA reader of one backend client behind both seams.
class MegaLinkedFolders : public LinkedFolderReader, public LinkedFileSource {
public:
    explicit MegaLinkedFolders(std::shared_ptr<MegaPublicFolderService> service) : service_(std::move(service)) {}

    void setCacheScope(std::optional<QString> uid) override { service_->setCacheScope(std::move(uid)); }
    QCoro::Task<PhotoCollection> openSharedFolder(QString url) override;
    QCoro::Task<std::optional<QByteArray>> loadThumbnail(RawPhoto photo) override;
    QCoro::Task<std::optional<QByteArray>> loadPreview(RawPhoto photo) override;
    QCoro::Task<QString> downloadFile(RawPhoto photo, std::function<void(double)> progress) override;
    void retryInterruptedImageRequests() override { service_->retryInterruptedImageRequests(); }
    void cancelDownload(const QString& photoId) override { service_->cancelDownload(photoId); }

    const std::shared_ptr<MegaPublicFolderService>& service() const { return service_; }

private:
    std::shared_ptr<MegaPublicFolderService> service_;
};

}  // namespace kavro
