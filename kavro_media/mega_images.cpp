// Thumbnails and previews of linked files: memory caches, the disk cache,
// the three network slots and the sources (MEGA's stored thumbnail, the
// embedded JPEG of a camera file, a JPEG file itself).
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>
#include <QCoroSignal>

#include <sys/stat.h>

#include <span>

#include "image_limits/jpeg_encoder.h"
#include "image_limits/resize.h"
#include "kavro_common/coro.h"
#include "kavro_media/bounded_image.h"
#include "kavro_media/canon_orientation.h"
#include "kavro_media/embedded_jpeg.h"
#include "kavro_media/media_http.h"
#include "kavro_media/mega_crypto.h"
#include "kavro_media/mega_nodes.h"
#include "kavro_media/mega_service.h"

namespace kavro {
namespace {

constexpr std::int64_t kAttributeReplyLimit = 8 * 1024 * 1024;
// Embedded previews are looked for in this leading part of a camera file; the rest is not fetched.
constexpr std::int64_t kEmbeddedHead = 4 * 1024 * 1024;
constexpr std::int64_t kOriginalJpegLimit = 160 * 1024 * 1024;
constexpr const char* kImageTimeout = "The photo service did not answer in time.";

// The kinds become part of the cache file names. Changing one makes the files stored under the old
// name go unread, which is the way to retire them when a source's output changes.
const QString kThumbnailKind = QStringLiteral("thumbnail");
const QString kOriginalJpegKind = QStringLiteral("original_jpeg_v2");
const QString kVideoPreviewKind = QStringLiteral("video_preview_v1");
const QString kPreviewKind = QStringLiteral("preview");

std::span<const std::uint8_t> view(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())};
}

// Looks at the start marker FF D8 and a minimum length, not at the end of the data, so a JPEG cut
// short still passes.
bool startsAsJpeg(const QByteArray& bytes) {
    return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8;
}

// A valid cache file, or none; anything else found there is deleted.
std::optional<QByteArray> readCached(const QString& path) {
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
    // A file that could not be opened leaves `bytes` empty, fails this test and is removed like a
    // damaged one; the caller then loads the image afresh and writes it again.
    if (file.error() == QFileDevice::NoError && startsAsJpeg(bytes)) return bytes;
    file.close();
    QFile::remove(path);
    return std::nullopt;
}

// A camera's embedded preview is stored the way its raw image is: the
// file's own orientation turns it (by Canon's rule for Canon files).
std::optional<QByteArray> resizeCameraPreview(const QByteArray& jpeg, std::optional<int> orientation, bool canonRaw,
                                              int longestSide, int quality) {
    // With no orientation from the raw file, the JPEG's own orientation is what resizePreview
    // bakes in.
    if (!orientation) return resizePreview(jpeg, longestSide, quality);
    const std::vector<std::uint8_t> turned =
        canonRaw ? withCanonRawJpegOrientation(view(jpeg), orientation) : withRawJpegOrientation(view(jpeg), orientation);
    return resizePreview(QByteArray(reinterpret_cast<const char*>(turned.data()), static_cast<qsizetype>(turned.size())),
                         longestSide, quality);
}

// Both forms of one handle are needed: the text goes into the API command, the decoded bytes are
// the body posted to the server that the command names.
struct ThumbnailAttribute {
    QString fah;
    QByteArray handle;  // 8 bytes
};

// Picks the first usable entry of type 0 from a list separated by "/". In
// "924:1*AAAAAAAAAAA/925:0*BBBBBBBBBBB" the first entry fails the pattern because of its 1; the
// second matches, and its 11 characters decode to 8 bytes.
std::optional<ThumbnailAttribute> thumbnailAttribute(const std::optional<QString>& fileAttributes) {
    if (!fileAttributes) return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("^(\\d+):0\\*([A-Za-z0-9_-]+)$"));
    for (const QString& part : fileAttributes->split(QLatin1Char('/'))) {
        const auto match = pattern.match(part);
        if (!match.hasMatch()) continue;
        try {
            const QByteArray handle = mega::decode64(match.captured(2));
            // A handle of another length, or one that does not decode, is passed over so that a
            // later entry can still serve.
            if (handle.size() == 8) return ThumbnailAttribute{match.captured(2), handle};
        } catch (const FormatError&) {
        }
    }
    return std::nullopt;
}

// The reply to this command carries under "p" the address to which fetchAttribute then posts the
// handle.
OrderedJson attributeCommand(const QString& fah) {
    OrderedJson c;
    c["a"] = "ufa";
    c["fah"] = fah.toStdString();
    c["ssl"] = 2;
    c["r"] = 1;
    c["v"] = 3;
    return c;
}

MediaRequestOptions attributeRequest(const QByteArray& handle) {
    MediaRequestOptions options;
    options.method = QByteArrayLiteral("POST");
    options.body = handle;
    options.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/octet-stream")});
    return options;
}

// `last` is the inclusive index of the final byte, so 1000 bytes are asked for as "/0-999".
// Callers must rule out an empty file first, since its last index would be -1.
QUrl rangeAddress(const QString& address, std::int64_t last) {
    return QUrl(address + QStringLiteral("/0-") + QString::number(last), QUrl::StrictMode);
}

// Holds a fresh client registered as image work for one network action.
class ImageClientScope {
public:
    // The registry is held by plain pointer and must outlive the scope; the sources ensure this by
    // keeping the service, whose member it is, alive through `self`.
    ImageClientScope(QList<std::shared_ptr<MegaHttpClient>>* registry, std::shared_ptr<MegaHttpClient> client)
        : registry_(registry), client_(std::move(client)) {
        registry_->append(client_);
    }
    ~ImageClientScope();
    ImageClientScope(const ImageClientScope&) = delete;
    ImageClientScope& operator=(const ImageClientScope&) = delete;

private:
    QList<std::shared_ptr<MegaHttpClient>>* registry_;
    std::shared_ptr<MegaHttpClient> client_;
};

}  // namespace

// ---- Helpers ----------------------------------------------------------------------------

// Written beside and renamed into place: an interrupted write never leaves
// a truncated JPEG under the cache name. Failures are ignored.
void writeImageCacheFile(const QString& path, const QByteArray& bytes) {
    const QString folder = QFileInfo(path).path();
    if (!QDir().mkpath(QFileInfo(folder).path())) return;
    // mkpath makes the parents with default permissions; the cache folder itself is made
    // separately so that it is private to the user. A folder that already exists is used with the
    // mode it has.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) return;
    QSaveFile out(path);
    // With the fallback on, QSaveFile could write straight into the target where no temporary file
    // can be made, and an interrupted write would then leave a partial image.
    out.setDirectWriteFallback(false);
    // Returning without commit() makes QSaveFile discard its temporary file, and an older file
    // under this name stays as it was.
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) return;
    out.commit();
}

// Cuts from the first start marker through the last end marker, which drops cipher padding. In 32
// bytes with the start at 0 and the end marker at 25, 27 bytes are kept and 5 dropped. Searching
// for the end from the back keeps the end marker of a JPEG nested in the metadata from cutting the
// picture short.
std::optional<QByteArray> jpegPayload(const QByteArray& bytes) {
    const qsizetype start = bytes.indexOf(QByteArrayLiteral("\xFF\xD8"));
    if (start < 0) return std::nullopt;
    const qsizetype end = bytes.lastIndexOf(QByteArrayLiteral("\xFF\xD9"));
    if (end < start) return std::nullopt;
    return bytes.mid(start, end + 2 - start);
}

// The reply has a 12-byte header: 8 bytes that are not read here, then the ciphertext length in
// little-endian order. Length bytes 00 20 00 00 give 8192, so the reply must hold at least 8204
// bytes. A key of unusable length raises from unmergeKey, and loadCachedImage turns that into no
// image.
std::optional<QByteArray> thumbnailFromAttributeReply(const QByteArray& reply, const QByteArray& fileKey) {
    if (reply.size() < 12) return std::nullopt;
    const auto byte = [&reply](int i) { return static_cast<quint32>(static_cast<unsigned char>(reply[i])); };
    const quint32 length = byte(8) | byte(9) << 8 | byte(10) << 16 | byte(11) << 24;
    // The decryption takes whole blocks, so other lengths are refused here. The cast keeps the
    // comparison signed and 64 bits wide, so a huge length cannot turn negative.
    if (length == 0 || length % 16 != 0 || reply.size() - 12 < static_cast<qint64>(length)) return std::nullopt;
    const QByteArray plain = mega::aesCbcDecrypt(reply.mid(12, length), mega::unmergeKey(fileKey));
    return jpegPayload(plain);
}

std::optional<QByteArray> resizePreview(const QByteArray& jpeg, int longestSide, int quality) {
    try {
        std::optional<Image> decoded = decodeBoundedImage(view(jpeg));
        if (!decoded) return std::nullopt;
        // Baked before the sizes are compared, since a quarter turn swaps width and height and
        // would otherwise limit the wrong side.
        Image image = bakeOrientation(*decoded);
        if (image.width() > longestSide || image.height() > longestSide) {
            // One side is given and the other follows from the proportions: for a limit of 1600, a
            // 6000x4000 image gets width 1600 and a 4000x6000 image height 1600. A square takes
            // the width branch. Images within the limit are not enlarged, but are still encoded
            // anew.
            image = image.height() > image.width()
                        ? copyResize(image, std::nullopt, longestSide, Interpolation::average)
                        : copyResize(image, longestSide, std::nullopt, Interpolation::average);
        }
        const std::vector<std::uint8_t> encoded = encodeJpeg(image, quality);
        return QByteArray(reinterpret_cast<const char*>(encoded.data()), static_cast<qsizetype>(encoded.size()));
    } catch (const std::exception&) {
        // Decoding and encoding failures become "no image" here, so callers handle one kind of
        // failure.
        return std::nullopt;
    }
}

QString MegaPublicFolderService::imageCacheFolder() const {
    // An empty cache root switches the disk cache off: cacheFile then returns an empty path, and
    // loadCachedImage neither reads nor writes.
    return options_.cacheRoot.isEmpty() ? QString() : options_.cacheRoot + QStringLiteral("/kavro_image_cache");
}

QString MegaPublicFolderService::cacheFile(const RawPhoto& photo, const QString& kind) const {
    const QString folder = imageCacheFolder();
    if (folder.isEmpty()) return {};
    // Size and date are part of the name, so a file changed under the same id does not get its old
    // picture. A missing date counts as 0: a 2048-byte file without one ends in
    // "_2048_0_preview.jpg" for its preview.
    const qint64 millis = photo.date ? photo.date->toMSecsSinceEpoch() : 0;
    const QString name = cacheScope_ + QLatin1Char('_') + photo.folderHandle + QLatin1Char('_') + photo.id +
                         QLatin1Char('_') + QString::number(photo.size) + QLatin1Char('_') + QString::number(millis) +
                         QLatin1Char('_') + kind + QStringLiteral(".jpg");
    // The whole name is sanitised, since the handle and id in it come from the network and could
    // otherwise contain path separators.
    return folder + QLatin1Char('/') + megaSafeName(name);
}

// ---- Memory caches and loads --------------------------------------------------------------

namespace {

QCoro::Task<std::optional<QByteArray>> awaitLoad(std::shared_ptr<MegaImageLoad> load) {
    // A finished load has already emitted done and will not do so again, so waiting for it would
    // hang. The parameter is a shared pointer held by this frame, which keeps the signal's sender
    // alive during the wait.
    if (!load->finished) co_await qCoro(load.get(), &MegaImageLoad::done);
    // Copied rather than moved out: several callers may await the same load, and later ones find
    // it in the memory cache.
    std::optional<QByteArray> bytes = load->bytes;
    co_return bytes;
}

}  // namespace

QCoro::Task<std::optional<QByteArray>> MegaPublicFolderService::loadThumbnail(RawPhoto photo) {
    if (!mega::isSupportedFile(photo)) co_return std::nullopt;
    auto load = rememberImageRequest(thumbnailRequests_, photo, &thumbnailFromSource, kThumbnailKind);
    co_return co_await awaitLoad(std::move(load));
}

QCoro::Task<std::optional<QByteArray>> MegaPublicFolderService::loadPreview(RawPhoto photo) {
    if (!mega::isSupportedFile(photo)) co_return std::nullopt;
    // Camera files use their embedded JPEG, JPEG files their own content, and videos the thumbnail
    // source. Videos keep a kind of their own, so their preview and thumbnail are separate files
    // on disk although the source is the same.
    ImageSource source = &embeddedPreview;
    QString kind = kPreviewKind;
    if (photo.isJpeg()) {
        source = &originalJpeg;
        kind = kOriginalJpegKind;
    } else if (photo.isVideo()) {
        source = &thumbnailFromSource;
        kind = kVideoPreviewKind;
    }
    auto load = rememberImageRequest(previewRequests_, photo, source, kind);
    co_return co_await awaitLoad(std::move(load));
}

std::shared_ptr<MegaImageLoad> MegaPublicFolderService::rememberImageRequest(MegaImageRequestCache& cache,
                                                                             const RawPhoto& photo, ImageSource source,
                                                                             const QString& kind) {
    // Requests for one photo share a load, whether it is still running or already finished with
    // bytes. Thumbnails and previews have separate caches, so the id alone is enough as the key.
    if (auto running = cache.find(photo.id)) return running;
    auto load = std::make_shared<MegaImageLoad>();
    // Inserted before the load starts: a QCoro task runs at once up to its first suspension and
    // may even finish there, and a load that fails that early must find its entry in order to
    // remove it.
    cache.insert(photo.id, load);
    startDetached(runImageLoad(shared_from_this(), &cache, load, photo, source, kind), QStringLiteral("linked image"));
    return load;
}

// `self` keeps the service alive for the whole load, and with it the cache that is passed as a
// plain pointer.
QCoro::Task<void> MegaPublicFolderService::runImageLoad(std::shared_ptr<MegaPublicFolderService> self,
                                                        MegaImageRequestCache* cache, std::shared_ptr<MegaImageLoad> load,
                                                        RawPhoto photo, ImageSource source, QString kind) {
    std::optional<QByteArray> bytes;
    try {
        auto loading = loadCachedImage(self, photo, source, kind);
        bytes = co_await std::move(loading);
    } catch (...) {
        bytes.reset();
    }
    // A load without bytes is not kept: the next request tries again.
    if (!bytes) cache->forget(photo.id, load.get());
    load->finish(std::move(bytes));
}

QCoro::Task<std::optional<QByteArray>> MegaPublicFolderService::loadCachedImage(
    std::shared_ptr<MegaPublicFolderService> self, RawPhoto photo, ImageSource source, QString kind) {
    // The disk is tried before a slot is taken, so cached images appear even while all network
    // slots are busy.
    const QString path = self->cacheFile(photo, kind);
    if (!path.isEmpty())
        if (auto cached = readCached(path)) co_return cached;

    // Noted before queueing for a slot, because the wait can be long. If the generation has moved
    // on by the time the slot comes, the load ends without any request.
    const std::uint64_t generation = self->imageGeneration_;
    co_await self->slots_.take();
    // Takes over the slot just awaited and returns it on each exit below, early ones and
    // exceptions included. Nothing that could suspend or throw may come between the two lines, or
    // the slot would be lost.
    HeldSlot held(self->slots_);
    if (generation != self->imageGeneration_) co_return std::nullopt;
    std::optional<QByteArray> bytes;
    try {
        auto running = source(self, photo);
        bytes = co_await std::move(running);
    } catch (...) {
        co_return std::nullopt;
    }
    // Disowned meanwhile (sign-out, another user): nothing is kept.
    if (generation != self->imageGeneration_) co_return std::nullopt;
    if (bytes && !path.isEmpty()) writeImageCacheFile(path, *bytes);
    co_return bytes;
}

// ---- Sources ------------------------------------------------------------------------------

namespace {

// Closing aborts whatever the client still has in flight, such as a request left behind when
// withTimeout gave up on it. Until then the registry entry lets the service reach the client.
ImageClientScope::~ImageClientScope() {
    client_->close();
    registry_->removeOne(client_);
}

}  // namespace

// Asks the API for a temporary address and the file's size. The address must be a string under
// "g", otherwise there is no result. The size may come back as zero or negative, which callers
// have to check; downloadFile accepts zero, the image fetches do not.
QCoro::Task<std::optional<std::pair<QString, std::int64_t>>> MegaPublicFolderService::downloadAddress(
    RawPhoto photo, std::shared_ptr<MegaHttpClient> client) {
    const auto self = shared_from_this();
    const Json result = co_await _apiRequest(mega::downloadCommand(photo.id), photo.folderHandle, client);
    const auto g = result.is_object() ? result.find("g") : result.end();
    if (!result.is_object() || g == result.end() || !g->is_string()) co_return std::nullopt;
    // The size from the folder listing stands in when the reply has no "s" or one that is no
    // usable integer.
    std::int64_t size = photo.size;
    // A size that fits no integer counts as missing.
    if (const auto s = result.find("s"); s != result.end()) size = truncatedIntegerOrNone(*s).value_or(size);
    co_return std::make_pair(QString::fromStdString(g->get<std::string>()), size);
}

QCoro::Task<std::optional<QByteArray>> MegaPublicFolderService::fetchAttribute(RawPhoto photo, QString fah,
                                                                               QByteArray handle,
                                                                               std::shared_ptr<MegaHttpClient> client) {
    // Keeps the service alive while this member coroutine is suspended; without it `options_`
    // could be gone on resumption.
    const auto self = shared_from_this();
    const Json result = co_await _apiRequest(attributeCommand(fah), photo.folderHandle, client);
    const auto p = result.is_object() ? result.find("p") : result.end();
    if (!result.is_object() || p == result.end() || !p->is_string()) co_return std::nullopt;
    const QUrl server(QString::fromStdString(p->get<std::string>()), QUrl::StrictMode);
    // Second of two steps: the address just learned receives the handle's raw bytes and answers
    // with the encrypted attribute, which thumbnailFromAttributeReply unpacks.
    const MediaResponse response = co_await boundedMediaRequest(client->network(), server, kAttributeReplyLimit,
                                                                attributeRequest(handle), options_.config);
    if (response.statusCode != 200) co_return std::nullopt;
    std::optional<QByteArray> body = response.body;
    co_return body;
}

QCoro::Task<std::optional<QByteArray>> MegaPublicFolderService::fetchHead(RawPhoto photo,
                                                                          std::shared_ptr<MegaHttpClient> client) {
    const auto self = shared_from_this();
    const auto address = co_await downloadAddress(photo, client);
    if (!address || address->second <= 0) co_return std::nullopt;
    // The range and the reply limit both follow from this: a 30 MB file is asked for as
    // "/0-4194303", a 1000-byte file as "/0-999".
    const std::int64_t head = std::min(address->second, kEmbeddedHead);
    const MediaResponse response = co_await boundedMediaRequest(
        client->network(), rangeAddress(address->first, head - 1), head, MediaRequestOptions{}, options_.config);
    // A body shorter than asked for is accepted, unlike in fetchOriginal: the search for an
    // embedded JPEG works on whatever part arrived.
    if (response.statusCode != 200 || response.body.isEmpty()) co_return std::nullopt;
    // The range begins at the file's first byte, so the keystream starts at its default offset 0.
    // Fetching from elsewhere would need the same offset here.
    mega::FileCipher cipher(photo.key);
    std::optional<QByteArray> plain = cipher.apply(response.body);
    co_return plain;
}

QCoro::Task<std::optional<QByteArray>> MegaPublicFolderService::fetchOriginal(RawPhoto photo,
                                                                              std::shared_ptr<MegaHttpClient> client) {
    const auto self = shared_from_this();
    const auto address = co_await downloadAddress(photo, client);
    if (!address || address->second <= 0) co_return std::nullopt;
    const std::int64_t size = address->second;
    const MediaResponse response =
        co_await boundedMediaRequest(client->network(), rangeAddress(address->first, size - 1),
                                     std::min(size, kOriginalJpegLimit), MediaRequestOptions{}, options_.config);
    // A body of another length than the file's is not the file.
    if (response.statusCode != 200 || response.body.size() != size) co_return std::nullopt;
    mega::FileCipher cipher(photo.key);
    const QByteArray plain = cipher.apply(response.body);
    // AES-CTR gives no error under a wrong key, just noise; the start marker is what tells a
    // picture from that.
    if (!startsAsJpeg(plain)) co_return std::nullopt;
    std::optional<QByteArray> jpeg = plain;
    co_return jpeg;
}

QCoro::Task<std::optional<QByteArray>> MegaPublicFolderService::thumbnailFromSource(
    std::shared_ptr<MegaPublicFolderService> self, RawPhoto photo) {
    // MEGA's stored thumbnail comes first because it costs one small transfer. The embedded JPEG
    // follows when there is no such attribute, no reply body or no JPEG in it; an exception, a
    // time-out for instance, ends the load instead.
    if (const auto attribute = thumbnailAttribute(photo.fileAttributes)) {
        const auto client = self->newClient();
        // Lives inside this block, so the client is closed and unregistered before the fallback
        // opens its own.
        ImageClientScope scope(&self->imageClients_, client);
        auto fetching = self->fetchAttribute(photo, attribute->fah, attribute->handle, client);
        const std::optional<QByteArray> reply =
            co_await withTimeout(std::move(fetching), self->options_.imageTimeout, kImageTimeout);
        if (reply)
            if (auto jpeg = thumbnailFromAttributeReply(*reply, photo.key)) co_return jpeg;
    }
    auto embedded = embeddedPreviewSized(self, photo, 480, 78);
    co_return co_await std::move(embedded);
}

QCoro::Task<std::optional<QByteArray>> MegaPublicFolderService::embeddedPreview(
    std::shared_ptr<MegaPublicFolderService> self, RawPhoto photo) {
    auto embedded = embeddedPreviewSized(self, photo, 1600, 88);
    co_return co_await std::move(embedded);
}

QCoro::Task<std::optional<QByteArray>> MegaPublicFolderService::embeddedPreviewSized(
    std::shared_ptr<MegaPublicFolderService> self, RawPhoto photo, int longestSide, int quality) {
    std::optional<QByteArray> head;
    {
        const auto client = self->newClient();
        ImageClientScope scope(&self->imageClients_, client);
        auto fetching = self->fetchHead(photo, client);
        head = co_await withTimeout(std::move(fetching), self->options_.imageTimeout, kImageTimeout);
    }
    if (!head) co_return std::nullopt;
    const auto found = largestDisplayJpeg(view(*head));
    if (!found) co_return std::nullopt;
    // An owned copy, because `found` points into `head`, which is released before the resize
    // starts.
    const QByteArray jpeg(reinterpret_cast<const char*>(found->data()), static_cast<qsizetype>(found->size()));
    const bool canonRaw = isCanonRawExtension(photo.extension().toStdString());
    // Canon files are judged by their leading header bytes, others by the whole head; left()
    // simply returns everything when the head is shorter than that.
    const std::optional<int> orientation =
        canonRaw ? canonRawOrientation(view(head->left(qsizetype(kCanonHeaderBytes)))) : rawFileOrientation(view(*head));
    head.reset();
    // Decoding and encoding run on the thread pool, so the event loop stays free.
    // QtConcurrent::run stores copies of its arguments, which therefore do not depend on this
    // frame.
    QFuture<std::optional<QByteArray>> resizing =
        QtConcurrent::run(resizeCameraPreview, jpeg, orientation, canonRaw, longestSide, quality);
    co_return co_await resizing;
}

// Returns the file's bytes as they are, without resizing or encoding them again. The one time
// limit covers both the address lookup and the transfer.
QCoro::Task<std::optional<QByteArray>> MegaPublicFolderService::originalJpeg(std::shared_ptr<MegaPublicFolderService> self,
                                                                             RawPhoto photo) {
    const auto client = self->newClient();
    ImageClientScope scope(&self->imageClients_, client);
    auto fetching = self->fetchOriginal(photo, client);
    co_return co_await withTimeout(std::move(fetching), self->options_.imageTimeout, kImageTimeout);
}

}  // namespace kavro
