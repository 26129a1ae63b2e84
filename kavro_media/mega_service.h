#pragma once
// MegaPublicFolderService: reads MEGA public folder links for the signed-in
// account. It opens a link as a collection tree, loads thumbnails and
// previews of its files (memory caches, a disk cache, three network slots)
// and downloads files, decrypting as they stream and checking the file MAC.
// One service exists per backend client; everything runs on the UI thread
// except image resizing.
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "kavro_common/config.h"
#include "kavro_common/lenient_json.h"
#include "kavro_media/mega_http.h"
#include "kavro_media/mega_image_slots.h"
#include "kavro_media/photo_models.h"

namespace kavro {

// One image load, shared by every caller that asks for it while it runs.
class MegaImageLoad : public QObject {
    Q_OBJECT
public:
    bool finished = false;
    std::optional<QByteArray> bytes;
    void finish(std::optional<QByteArray> result);

signals:
    void done();
};

// Photo id → its load, least recently used first.
class MegaImageRequestCache {
public:
    explicit MegaImageRequestCache(int limit) : limit_(limit) {}
    std::shared_ptr<MegaImageLoad> find(const QString& id);  // marks it most recent
    // Makes room (fewer than the limit remain), then stores `load` as most recent.
    void insert(const QString& id, std::shared_ptr<MegaImageLoad> load);
    // Removes the entry only if it still holds `load`.
    void forget(const QString& id, const MegaImageLoad* load);
    void clear();
    int size() const { return static_cast<int>(order_.size()); }
    bool contains(const QString& id) const { return index_.contains(id); }

private:
    using Entry = std::pair<QString, std::shared_ptr<MegaImageLoad>>;
    int limit_;
    std::list<Entry> order_;
    QHash<QString, std::list<Entry>::iterator> index_;
};

struct MegaServiceOptions {
    KavroConfig config = KavroConfig::current();
    // Parents of "raw_delivery" and "kavro_image_cache". The backend passes
    // the run's own private temporary folder for the first, which goes with
    // the run, and its per-user one for the second, kept across runs.
    QString deliveryRoot;
    QString cacheRoot;
    // A fresh client per image request and per download; default: own managers.
    MegaClientFactory clientFactory;
    std::chrono::milliseconds apiTimeout{30000};
    std::chrono::milliseconds imageTimeout{60000};
};

class MegaPublicFolderService : public std::enable_shared_from_this<MegaPublicFolderService> {
public:
    MegaPublicFolderService(std::shared_ptr<MegaHttpClient> apiClient, MegaServiceOptions options = {});
    ~MegaPublicFolderService();

    static std::shared_ptr<MegaPublicFolderService> create(std::shared_ptr<MegaHttpClient> apiClient,
                                                           MegaServiceOptions options = {}) {
        return std::make_shared<MegaPublicFolderService>(std::move(apiClient), std::move(options));
    }

    // ---- Folders --------------------------------------------------------------------

    // The folder behind a public link as a collection tree; MegaException
    // with the user-facing reason, a time-out error after 30 s.
    QCoro::Task<PhotoCollection> openSharedFolder(QString link);

    // One API command: [command] POSTed to the API address with the request
    // id and the folder handle; returns the first element of the reply or
    // raises the MegaException of its error code.
    QCoro::Task<Json> _apiRequest(OrderedJson command, QString folderHandle,
                                  std::shared_ptr<MegaHttpClient> client = nullptr, qint64 maximumBytes = 1 << 20);

    // ---- Images ---------------------------------------------------------------------

    // A change of user keeps cached images apart and disowns running loads.
    void setCacheScope(std::optional<QString> uid);
    // Disowns every running image load and empties the memory caches.
    void retryInterruptedImageRequests();

    // JPEG bytes, or none on any failure (never raises).
    QCoro::Task<std::optional<QByteArray>> loadThumbnail(RawPhoto photo);
    QCoro::Task<std::optional<QByteArray>> loadPreview(RawPhoto photo);

    // The disk-cache file of a photo and kind ("thumbnail", "original_jpeg_v2",
    // "video_preview_v1", "preview").
    QString cacheFile(const RawPhoto& photo, const QString& kind) const;

    // ---- Downloads ------------------------------------------------------------------

    // Downloads and decrypts the whole file into a file of its own in the
    // download folder and checks its MAC; returns that file's path. Progress
    // gets fractions 0..1. On failure nothing is left behind.
    QCoro::Task<QString> downloadFile(RawPhoto photo, std::function<void(double)> progress);
    // Aborts every running download of the photo ("Download cancelled.").
    void cancelDownload(const QString& photoId);

    // ---- State (tests read it) --------------------------------------------------------

    const QString& cacheScope() const { return cacheScope_; }
    std::uint64_t imageGeneration() const { return imageGeneration_; }
    const ImageSlots& imageSlots() const { return slots_; }
    int runningDownloads() const { return static_cast<int>(activeDownloads_.size()); }
    QString downloadFolder() const;
    QString imageCacheFolder() const;

private:
    // POSTs [command] and returns the reply's body; a status other than 200
    // raises the MegaException.
    QCoro::Task<QByteArray> postCommand(OrderedJson command, QString folderHandle,
                                        std::shared_ptr<MegaHttpClient> client, qint64 maximumBytes,
                                        QByteArray into = {});
    using ImageSource = QCoro::Task<std::optional<QByteArray>> (*)(std::shared_ptr<MegaPublicFolderService>,
                                                                  RawPhoto);
    std::shared_ptr<MegaImageLoad> rememberImageRequest(MegaImageRequestCache& cache, const RawPhoto& photo,
                                                        ImageSource source, const QString& kind);
    static QCoro::Task<void> runImageLoad(std::shared_ptr<MegaPublicFolderService> self, MegaImageRequestCache* cache,
                                          std::shared_ptr<MegaImageLoad> load, RawPhoto photo, ImageSource source,
                                          QString kind);
    static QCoro::Task<std::optional<QByteArray>> loadCachedImage(std::shared_ptr<MegaPublicFolderService> self,
                                                                  RawPhoto photo, ImageSource source, QString kind);
    static QCoro::Task<std::optional<QByteArray>> thumbnailFromSource(std::shared_ptr<MegaPublicFolderService> self,
                                                                      RawPhoto photo);
    static QCoro::Task<std::optional<QByteArray>> embeddedPreview(std::shared_ptr<MegaPublicFolderService> self,
                                                                  RawPhoto photo);
    static QCoro::Task<std::optional<QByteArray>> originalJpeg(std::shared_ptr<MegaPublicFolderService> self,
                                                               RawPhoto photo);
    static QCoro::Task<std::optional<QByteArray>> embeddedPreviewSized(std::shared_ptr<MegaPublicFolderService> self,
                                                                       RawPhoto photo, int longestSide, int quality);
    // The download address and size of a file ("g"), through `client`; none
    // when the reply carries no address.
    QCoro::Task<std::optional<std::pair<QString, std::int64_t>>> downloadAddress(
        RawPhoto photo, std::shared_ptr<MegaHttpClient> client);
    // The network actions of the image sources, each on its own client.
    QCoro::Task<std::optional<QByteArray>> fetchAttribute(RawPhoto photo, QString fah, QByteArray handle,
                                                          std::shared_ptr<MegaHttpClient> client);
    QCoro::Task<std::optional<QByteArray>> fetchHead(RawPhoto photo, std::shared_ptr<MegaHttpClient> client);
    QCoro::Task<std::optional<QByteArray>> fetchOriginal(RawPhoto photo, std::shared_ptr<MegaHttpClient> client);
    std::shared_ptr<MegaHttpClient> newClient();

    std::shared_ptr<MegaHttpClient> apiClient_;
    MegaServiceOptions options_;
    // photo id → the clients of its running downloads, each registered alone
    QMultiHash<QString, std::shared_ptr<MegaHttpClient>> activeDownloads_;
    QList<std::shared_ptr<MegaHttpClient>> imageClients_;
    MegaImageRequestCache thumbnailRequests_{96};
    MegaImageRequestCache previewRequests_{8};
    ImageSlots slots_{3};
    std::uint64_t imageGeneration_ = 0;
    QString cacheScope_ = QStringLiteral("signed-out");
};

// The name rule for file names made from outside text: A-Z, a-z, 0-9, ".",
// "_" and "-" stay, anything else becomes "_".
QString megaSafeName(const QString& text);

namespace mega {
// The API commands with their members in the documented order.
OrderedJson downloadCommand(const QString& fileHandle);
// The first element of an API reply, or the MegaException of its error code
// or of a reply that is not a non-empty array.
Json apiResult(const QByteArray& body);
// The user-facing message of an API error code.
std::string apiErrorMessage(std::int64_t code);
struct FolderLink;
// The collection tree of the folder listing's reply (a MegaException when it
// holds no listing). Runs on a worker: it parses and decrypts every node.
PhotoCollection collectionTreeOfReply(const QByteArray& body, const FolderLink& link);
// The bytes behind the end of `body` that its own allocation holds and that
// may be read: the room the listing's parser needs to read a reply where it
// lies. None for raw data.
std::size_t readableAfter(const QByteArray& body);
}  // namespace mega

// Writes a disk-cache file beside its name and renames it into place, so an
// interrupted write never leaves a truncated JPEG under the cache name;
// creates the cache folder (0700). Failures are ignored.
void writeImageCacheFile(const QString& path, const QByteArray& bytes);

// From the first FF D8 to the last FF D9 at or after it; none without both.
std::optional<QByteArray> jpegPayload(const QByteArray& bytes);

// The attribute server's reply: the 8-byte handle, a little-endian length L
// (a non-zero multiple of 16), then L bytes of the attribute under the file
// key (AES-CBC, zero IV); the JPEG inside, or none.
std::optional<QByteArray> thumbnailFromAttributeReply(const QByteArray& reply, const QByteArray& fileKey);

// Decodes within bounds, turns upright and fits into `longestSide` (unscaled
// when it fits), encoded as JPEG at `quality`; none for refused input. Runs
// on the calling thread.
std::optional<QByteArray> resizePreview(const QByteArray& jpeg, int longestSide, int quality);

}  // namespace kavro
