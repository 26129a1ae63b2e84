/*
 * Turns a project's JSON manifest into file records and works out which stored image can stand for
 * each file. It also implements two lists keyed by file id, one of photos and one of categories,
 * on shared lookup helpers. A short list is scanned; from sixteen entries on, a hash leads from id
 * to position. Inserting either replaces an entry in place or appends one, so the positions
 * already in the hash stay right.
 */
#include "kavro_uploader/project_contents.h"

namespace kavro {
namespace {

QString qtext(const LenientRecord& json, const char* key, const char* fallback = "") {
    return QString::fromStdString(json.text(key, fallback));
}

}  // namespace

DesktopDownloadFile DesktopDownloadFile::fromJson(const LenientRecord& json) {
    DesktopDownloadFile file;
    // An id of 42, for example, raises TypeError here, before requiredText gets to see it.
    if (json.has("id") && !json.raw("id").is_string()) throw TypeError("The field id is not a text.");
    file.id = QString::fromStdString(json.requiredText("id"));
    file.name = qtext(json, "name", "File");
    file.size = json.integer("size");
    file.category = qtext(json, "category", "raw_photos");
    file.contentType = qtext(json, "contentType");
    file.previewFileId = qtext(json, "previewFileId");
    file.conversionFallbackFileId = qtext(json, "conversionFallbackFileId");
    file.sha256 = qtext(json, "sha256");
    return file;
}

bool DesktopDownloadFile::isOriginal() const {
    return category == QLatin1String("raw_photos") || category == QLatin1String("raw_videos");
}

bool DesktopDownloadFile::isShowableImage() const {
    // A leading dot marks a hidden name, not an extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? name.mid(dot + 1).toLower() : QString();
    const bool imageExtension = extension == QLatin1String("jpg") || extension == QLatin1String("jpeg") ||
                                extension == QLatin1String("png") || extension == QLatin1String("webp");
    // Name and content type both have to agree: "a.jpg" with an empty content type is not
    // showable, nor is a .heic file sent as image/heic.
    return imageExtension && contentType.startsWith(QLatin1String("image/"));
}

// A separate preview wins even if the file could be shown itself; previewImageFileId asks in the
// other order, with the file's own image first.
std::optional<QString> DesktopDownloadFile::thumbnailFileId() const {
    if (!previewFileId.isEmpty()) return previewFileId;
    if (isShowableImage()) return id;
    return std::nullopt;
}

// For a file that is not showable itself and has both a conversion fallback and a preview, a raw
// photo yields the fallback and a raw video the preview.
std::optional<QString> DesktopDownloadFile::previewImageFileId() const {
    if (isShowableImage()) return id;
    // A video's conversion fallback is not an image of it.
    if (category != QLatin1String("raw_videos") && !conversionFallbackFileId.isEmpty()) return conversionFallbackFileId;
    return thumbnailFileId();
}

DesktopProjectContents DesktopProjectContents::fromManifest(const Json& reply) {
    const LenientRecord manifest(reply);
    DesktopProjectContents contents;
    // A single file with a bad id throws out of the loop, so the caller never gets partial
    // contents.
    for (const LenientRecord& item : manifest.records("files")) contents.files.push_back(DesktopDownloadFile::fromJson(item));
    const LenientRecord project = manifest.record("project");
    contents.signatureEditCount = project.optionalInteger("signatureEditCount");
    contents.rawPhotoCount = project.optionalInteger("rawPhotoCount");
    contents.rawVideoCount = project.optionalInteger("rawVideoCount");
    return contents;
}

namespace {

// Below this many entries a linked list is searched through.
constexpr std::size_t kIndexedFrom = 16;
// The largest size_t, which no position in a list can reach.
constexpr std::size_t kAbsent = std::size_t(-1);

// The place of the entry with this id: through the index when there is
// one, else by looking at each.
template <typename Entries, typename IdOf>
std::size_t placeOf(const Entries& entries, const QHash<QString, std::size_t>& index, const QString& id, IdOf idOf) {
    // An empty index means the list is still short, not that the id is missing, so the scan below
    // has to decide.
    if (!index.isEmpty()) return index.value(id, kAbsent);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (idOf(entries[i]) == id) return i;
    return kAbsent;
}

// Indexes every entry of a list of kIndexedFrom entries or more.
template <typename Entries, typename IdOf>
void indexAll(const Entries& entries, QHash<QString, std::size_t>& index, IdOf idOf) {
    if (entries.size() < kIndexedFrom) return;
    index.reserve(qsizetype(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) index.insert(idOf(entries[i]), i);
}

// Keeps the index of a list whose last entry was just added.
template <typename Entries, typename IdOf>
void indexAdded(const Entries& entries, QHash<QString, std::size_t>& index, IdOf idOf) {
    // With 15 entries the index stays empty; the sixteenth indexes all of them at once, and the
    // seventeenth adds only its own position, 16.
    if (index.isEmpty()) indexAll(entries, index, idOf);
    else index.insert(idOf(entries.back()), entries.size() - 1);
}

const QString& photoId(const RawPhoto& photo) { return photo.id; }
const QString& entryId(const std::pair<QString, QString>& entry) { return entry.first; }

}  // namespace

LinkedPhotoList::LinkedPhotoList(std::vector<RawPhoto> photos) : photos_(std::move(photos)) {
    indexAll(photos_, index_, photoId);
}

void LinkedPhotoList::insert(RawPhoto photo) {
    if (const std::size_t at = placeOf(photos_, index_, photo.id, photoId); at != kAbsent) {
        // The id is the same, so the order of the list and the index need no update.
        photos_[at] = std::move(photo);
        return;
    }
    photos_.push_back(std::move(photo));
    // The id is read back from the stored entry, since photo has been moved from by now.
    indexAdded(photos_, index_, photoId);
}

const RawPhoto* LinkedPhotoList::find(const QString& fileId) const {
    const std::size_t at = placeOf(photos_, index_, fileId, photoId);
    // Points into the vector, so it is good only until the next insert, which may reallocate the
    // storage or overwrite the entry.
    return at == kAbsent ? nullptr : &photos_[at];
}

void LinkedCategoryMap::insert(const QString& fileId, const QString& category) {
    if (const std::size_t at = placeOf(entries_, index_, fileId, entryId); at != kAbsent) {
        entries_[at].second = category;
        return;
    }
    entries_.emplace_back(fileId, category);
    indexAdded(entries_, index_, entryId);
}

const QString* LinkedCategoryMap::at(const QString& fileId) const {
    const std::size_t place = placeOf(entries_, index_, fileId, entryId);
    return place == kAbsent ? nullptr : &entries_[place].second;
}

// Returns a copy, which unlike the pointer from at() outlasts later inserts.
QString LinkedCategoryMap::value(const QString& fileId, const QString& fallback) const {
    const QString* found = at(fileId);
    return found ? *found : fallback;
}

QString downloadCategoryPath(const QString& category) {
    if (category == QLatin1String("raw_photos")) return QStringLiteral("Originals/Photos");
    if (category == QLatin1String("raw_videos")) return QStringLiteral("Originals/Videos");
    if (category == QLatin1String("signature_fb")) return QStringLiteral("Signature Edits/Facebook & Status");
    if (category == QLatin1String("signature_insta")) return QStringLiteral("Signature Edits/Instagram");
    if (category == QLatin1String("signature_full")) return QStringLiteral("Signature Edits/Full Quality");
    // An empty or unlisted category ends up here, so every file has a folder to go to.
    return QStringLiteral("Files");
}

}  // namespace kavro
