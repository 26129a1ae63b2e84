#pragma once
// Upload categories and the records of a linked collection tree.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <initializer_list>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavro_common/lenient_json.h"

namespace kavro {

// ---------------------------------------------------------------------------
// Upload categories
// ---------------------------------------------------------------------------

// Declaration order is presentation order: the upload panel and every list of
// categories show them in this order.
enum class UploadCategory {
    rawPhotos,
    rawVideos,
    instagram,
    facebook,
    status,
    fullQuality,
    preview,
    conversionPreview,
};

inline constexpr std::array<UploadCategory, 8> allUploadCategories{
    UploadCategory::rawPhotos, UploadCategory::rawVideos,   UploadCategory::instagram,
    UploadCategory::facebook,  UploadCategory::status,      UploadCategory::fullQuality,
    UploadCategory::preview,   UploadCategory::conversionPreview,
};

namespace detail {
struct UploadCategoryInfo {
    std::string_view name;
    std::string_view wireName;
    std::string_view label;
};
// Facebook and Status share one stored category: the service cannot tell
// them apart afterwards, and readers show it as "Facebook & Status".
inline constexpr std::array<UploadCategoryInfo, 8> uploadCategoryTable{{
    {"rawPhotos", "raw_photos", "RAW & original photos"},
    {"rawVideos", "raw_videos", "RAW videos"},
    {"instagram", "signature_insta", "Instagram"},
    {"facebook", "signature_fb", "Facebook"},
    {"status", "signature_fb", "Status & Stories"},
    {"fullQuality", "signature_full", "Full Quality"},
    {"preview", "preview", "Preview"},
    {"conversionPreview", "conversion_preview", "Conversion fallback"},
}};
}  // namespace detail

// 0-based position in declaration order.
constexpr int categoryIndex(UploadCategory c) { return static_cast<int>(c); }
// The value's own name, e.g. "rawPhotos" (tooltip keys and diagnostics).
constexpr std::string_view categoryName(UploadCategory c) {
    return detail::uploadCategoryTable[static_cast<std::size_t>(c)].name;
}
// The "category" of an upload request and of a stored file.
constexpr std::string_view wireName(UploadCategory c) {
    return detail::uploadCategoryTable[static_cast<std::size_t>(c)].wireName;
}
// The English display label.
constexpr std::string_view label(UploadCategory c) {
    return detail::uploadCategoryTable[static_cast<std::size_t>(c)].label;
}

// Groups: RAW files, Signature Edits, and the two made by the upload pipeline.
constexpr bool isRawCategory(UploadCategory c) {
    return c == UploadCategory::rawPhotos || c == UploadCategory::rawVideos;
}
constexpr bool isSignatureCategory(UploadCategory c) {
    return c == UploadCategory::instagram || c == UploadCategory::facebook ||
           c == UploadCategory::status || c == UploadCategory::fullQuality;
}
constexpr bool isGeneratedCategory(UploadCategory c) {
    return c == UploadCategory::preview || c == UploadCategory::conversionPreview;
}

// ---------------------------------------------------------------------------
// Linked collection model
// ---------------------------------------------------------------------------

// One file of a linked folder.
struct RawPhoto {
    QString id;            // node handle, unique within its folder link
    QString name;
    std::int64_t size = 0;
    std::optional<QDateTime> date;
    QString folderHandle;  // the public folder link the file is read through
    QByteArray key;        // decrypted node key
    std::optional<QString> fileAttributes;

    // Text after the last "." in upper case; empty without a dot.
    QString extension() const;
    bool isVideo() const;
    bool isJpeg() const;
    // "RawPhoto(id: …, name: …, size: …)"
    QString toString() const;
};

// Upper-case extensions that mark a video file.
bool isVideoExtension(const QString& upperExtension);

// The files of a collection, read like a constant vector. A folder read from
// a link lists every file of its sub-folders as well; rather than each level
// of a deep tree holding a copy of all files below it, such a list is a part
// of one shared listing and is put together when it is first read.
class PhotoList {
public:
    // The shared listing: the photos of the part [first, last) in their order.
    class Source {
    public:
        virtual ~Source() = default;
        virtual std::vector<RawPhoto> photos(std::size_t first, std::size_t last) const = 0;
    };

    PhotoList() = default;
    PhotoList(std::vector<RawPhoto> photos);
    PhotoList(std::initializer_list<RawPhoto> photos) : PhotoList(std::vector<RawPhoto>(photos)) {}
    PhotoList(std::shared_ptr<const Source> source, std::size_t first, std::size_t last);
    // The same part with its photos already put together (`source` would
    // give the same), so that reading it waits for nothing.
    PhotoList(std::shared_ptr<const Source> source, std::size_t first, std::size_t last, std::vector<RawPhoto> made);

    const std::vector<RawPhoto>& items() const;
    operator const std::vector<RawPhoto>&() const { return items(); }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const RawPhoto& operator[](std::size_t i) const { return items()[i]; }
    const RawPhoto& front() const { return items().front(); }
    const RawPhoto& back() const { return items().back(); }
    std::vector<RawPhoto>::const_iterator begin() const { return items().begin(); }
    std::vector<RawPhoto>::const_iterator end() const { return items().end(); }

    // True when both are parts of one listing and this part lies within
    // `other`'s, so every photo here is also there (nothing is read).
    bool within(const PhotoList& other) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A folder shown as a collection. Copying and destroying walk the tree with a
// stack of their own: its depth comes from outside data.
struct PhotoCollection {
    QString name;
    PhotoList photos;
    std::vector<PhotoCollection> children;
    std::vector<PhotoCollection> categories;  // of the folder's category sub-folder
    bool hasCategoryFolder = false;
    std::optional<QDateTime> date;
    std::optional<QString> handle;  // a loose-files collection: parent's handle + "-loose"

    PhotoCollection() = default;
    PhotoCollection(const PhotoCollection& other);
    PhotoCollection(PhotoCollection&&) noexcept = default;
    PhotoCollection& operator=(const PhotoCollection& other);
    PhotoCollection& operator=(PhotoCollection&&) noexcept = default;
    ~PhotoCollection();

    // Own photos, then each child's, then each category's, each file id once
    // (first occurrence kept).
    std::vector<RawPhoto> downloadablePhotos() const;
};

// Which collections a linked folder contributes to the workspace. With
// `folderOfCollections` every sub-folder except the loose files is one.
std::vector<PhotoCollection> collectionsInFolder(const PhotoCollection& collection, bool folderOfCollections);
// The same, taking them out of `collection` rather than copying them.
std::vector<PhotoCollection> collectionsInFolder(PhotoCollection&& collection, bool folderOfCollections);

// A date from the forms the backend and the linked folders send: positive
// milliseconds since the epoch or an ISO-8601 text; none otherwise.
std::optional<QDateTime> collectionDate(const Json& value);
inline std::optional<QDateTime> collectionDate(const QDateTime& value) {
    return value.isValid() ? std::optional<QDateTime>(value) : std::nullopt;
}

// Many dates at once as local date-times: glibc reads the zone file again on
// every local conversion that Qt makes (mktime and tzset, when TZ is unset),
// and Qt converts again each time a local date's instant is read. Here the
// zone is read once, when the converter is made, and each date carries its
// offset from UTC, so that reading its instant back asks nothing. Safe to
// use from several threads at once.
class LocalDates {
public:
    LocalDates();
    // None beyond the range of calendar dates.
    std::optional<QDateTime> fromSeconds(std::int64_t seconds) const;
    std::optional<QDateTime> fromMilliseconds(std::int64_t milliseconds) const;
};

// What collection dates are ordered by: milliseconds since the epoch, a
// missing date as 0.
inline qint64 collectionDateKey(const std::optional<QDateTime>& date) { return date ? date->toMSecsSinceEpoch() : 0; }
// Newest first, missing dates last: negative when `a` sorts before `b`.
int compareCollectionDates(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b);

}  // namespace kavro
