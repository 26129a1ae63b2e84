#include "kavro_uploader/project_contents.h"

namespace kavro {
namespace {

QString qtext(const LenientRecord& json, const char* key, const char* fallback = "") {
    return QString::fromStdString(json.text(key, fallback));
}

}  // namespace

DesktopDownloadFile DesktopDownloadFile::fromJson(const LenientRecord& json) {
    DesktopDownloadFile file;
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
    return imageExtension && contentType.startsWith(QLatin1String("image/"));
}

std::optional<QString> DesktopDownloadFile::thumbnailFileId() const {
    if (!previewFileId.isEmpty()) return previewFileId;
    if (isShowableImage()) return id;
    return std::nullopt;
}

std::optional<QString> DesktopDownloadFile::previewImageFileId() const {
    if (isShowableImage()) return id;
    // A video's conversion fallback is not an image of it.
    if (category != QLatin1String("raw_videos") && !conversionFallbackFileId.isEmpty()) return conversionFallbackFileId;
    return thumbnailFileId();
}

DesktopProjectContents DesktopProjectContents::fromManifest(const Json& reply) {
    const LenientRecord manifest(reply);
    DesktopProjectContents contents;
    for (const LenientRecord& item : manifest.records("files")) contents.files.push_back(DesktopDownloadFile::fromJson(item));
    const LenientRecord project = manifest.record("project");
    contents.signatureEditCount = project.optionalInteger("signatureEditCount");
    contents.rawPhotoCount = project.optionalInteger("rawPhotoCount");
    contents.rawVideoCount = project.optionalInteger("rawVideoCount");
    return contents;
}

void LinkedPhotoList::insert(RawPhoto photo) {
    if (auto it = index_.constFind(photo.id); it != index_.cend()) {
        photos_[*it] = std::move(photo);
        return;
    }
    index_.insert(photo.id, photos_.size());
    photos_.push_back(std::move(photo));
}

const RawPhoto* LinkedPhotoList::find(const QString& fileId) const {
    auto it = index_.constFind(fileId);
    return it == index_.cend() ? nullptr : &photos_[*it];
}

QString downloadCategoryPath(const QString& category) {
    if (category == QLatin1String("raw_photos")) return QStringLiteral("Originals/Photos");
    if (category == QLatin1String("raw_videos")) return QStringLiteral("Originals/Videos");
    if (category == QLatin1String("signature_fb")) return QStringLiteral("Signature Edits/Facebook & Status");
    if (category == QLatin1String("signature_insta")) return QStringLiteral("Signature Edits/Instagram");
    if (category == QLatin1String("signature_full")) return QStringLiteral("Signature Edits/Full Quality");
    return QStringLiteral("Files");
}

}  // namespace kavro
