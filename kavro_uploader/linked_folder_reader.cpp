#include "kavro_uploader/linked_folder_reader.h"

#include "kavro_auth/http_client.h"
#include "kavro_media/media_http.h"

namespace kavro {

QNetworkAccessManager& BackendMegaClient::network() {
    if (!http_) throw MediaNetworkError(QNetworkReply::OperationCanceledError);
    return *http_->network();
}

void BackendMegaClient::track(QNetworkReply* reply) {
    if (http_) http_->track(reply);
    else reply->abort();
}

void BackendMegaClient::close() {
    if (http_) http_->close();
}

// The service is held across each wait: the backend may drop its reader
// while a call is running. Tasks are named before they are awaited (GCC 12
// destroys temporaries of a co_await expression twice).
QCoro::Task<PhotoCollection> MegaLinkedFolders::openSharedFolder(QString url) {
    const auto service = service_;
    auto running = service->openSharedFolder(std::move(url));
    co_return co_await std::move(running);
}

QCoro::Task<std::optional<QByteArray>> MegaLinkedFolders::loadThumbnail(RawPhoto photo) {
    const auto service = service_;
    auto running = service->loadThumbnail(std::move(photo));
    co_return co_await std::move(running);
}

QCoro::Task<std::optional<QByteArray>> MegaLinkedFolders::loadPreview(RawPhoto photo) {
    const auto service = service_;
    auto running = service->loadPreview(std::move(photo));
    co_return co_await std::move(running);
}

QCoro::Task<QString> MegaLinkedFolders::downloadFile(RawPhoto photo, std::function<void(double)> progress) {
    const auto service = service_;
    auto running = service->downloadFile(std::move(photo), std::move(progress));
    co_return co_await std::move(running);
}

}  // namespace kavro
