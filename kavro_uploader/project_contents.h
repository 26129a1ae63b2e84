#pragma once
// The stored files of one collection as every screen sees them, whether the
// service stores them or they come from a linked folder, and the local places
// a download puts them.
#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kavro_common/lenient_json.h"
#include "kavro_media/photo_models.h"

namespace kavro {

// One stored file of a collection (a manifest entry).
struct DesktopDownloadFile {
    QString id;
    QString name = QStringLiteral("File");
    std::int64_t size = 0;
    QString category = QStringLiteral("raw_photos");  // upload category wire name
    QString contentType;
    QString previewFileId;             // its preview JPEG
    QString conversionFallbackFileId;  // its full-size conversion JPEG
    QString sha256;                    // lower-case hex digest of the stored bytes

    // A manifest entry; "id" is required, a member of the wrong type fails.
    static DesktopDownloadFile fromJson(const LenientRecord& json);

    bool isOriginal() const;
    // The file whose bytes make a thumbnail / a larger preview, or none.
    std::optional<QString> thumbnailFileId() const;
    std::optional<QString> previewImageFileId() const;

private:
    bool isShowableImage() const;
};

// A collection's listing. The empty listing is the workspace's initial value.
struct DesktopProjectContents {
    std::vector<DesktopDownloadFile> files;
    std::optional<std::int64_t> signatureEditCount;
    std::optional<std::int64_t> rawPhotoCount;
    std::optional<std::int64_t> rawVideoCount;

    // A "getR2ProjectManifest" reply.
    static DesktopProjectContents fromManifest(const Json& reply);
};

// The files of the linked collections of the last workspace load, per
// collection in the order the load stored them, with lookup by file id.
// A linked folder may list 100,000 collections of one file each: a short list
// is searched through, only a longer one keeps an index.
class LinkedPhotoList {
public:
    LinkedPhotoList() = default;
    // Photos whose ids are distinct (a collection's downloadable photos).
    explicit LinkedPhotoList(std::vector<RawPhoto> photos);

    // Replaces the photo with the same id, else adds it at the end.
    void insert(RawPhoto photo);
    const RawPhoto* find(const QString& fileId) const;
    const std::vector<RawPhoto>& photos() const { return photos_; }

private:
    std::vector<RawPhoto> photos_;
    QHash<QString, std::size_t> index_;  // only from kIndexedFrom photos on
};

// The stored category of each file of a linked collection (file id →
// category wire name), held as compactly as LinkedPhotoList.
class LinkedCategoryMap {
public:
    // Replaces the category of a file that has one.
    void insert(const QString& fileId, const QString& category);
    void reserve(std::size_t files) { entries_.reserve(files); }
    QString value(const QString& fileId, const QString& fallback = QString()) const;
    bool contains(const QString& fileId) const { return at(fileId) != nullptr; }
    qsizetype size() const { return qsizetype(entries_.size()); }
    bool isEmpty() const { return entries_.empty(); }

private:
    const QString* at(const QString& fileId) const;

    std::vector<std::pair<QString, QString>> entries_;
    QHash<QString, std::size_t> index_;  // only from kIndexedFrom entries on
};

// The linked-folder reader as downloads and image addresses use it. The
// reader implements it; until one is attached, linked files have no images
// and cannot be downloaded.
class LinkedFileSource {
public:
    virtual ~LinkedFileSource() = default;
    // The JPEG bytes of a thumbnail / preview, or none.
    virtual QCoro::Task<std::optional<QByteArray>> loadThumbnail(RawPhoto photo) = 0;
    virtual QCoro::Task<std::optional<QByteArray>> loadPreview(RawPhoto photo) = 0;
    // Downloads and decrypts the file; returns the path of a temporary file.
    virtual QCoro::Task<QString> downloadFile(RawPhoto photo, std::function<void(double)> progress) = 0;
    // Sign-out: disown running image work and drop cached images; abort the
    // running downloads of a photo.
    virtual void retryInterruptedImageRequests() {}
    virtual void cancelDownload(const QString& photoId) { (void)photoId; }
};

// The sub-folder of a collection download for a category wire name, e.g.
// "Originals/Photos".
QString downloadCategoryPath(const QString& category);

}  // namespace kavro
