/*
 * Sorts a collection's files into a fixed two-level folder table and works out what a view lists.
 * Folders hold no files of their own: membership is computed from each file's category, so one
 * file can be in a parent and its child at once. The listing passes files around as indices into
 * its own vector, which are good only for that listing; a new load needs new indices. The table
 * itself lives until the program ends, so pointers to its rows may be kept.
 */
#include "kavro_uploader/ui/browser/client_folders.h"

#include <algorithm>

namespace kavro::ui {

const std::vector<_ClientFolder>& clientFolders() {
    // A parent lists the categories of its children too, because membership looks only at the row
    // itself: a raw_photos file is in "raw" and in "photos".
    static const std::vector<_ClientFolder> rows = {
        {QStringLiteral("signature"), QStringLiteral("Signature Edits"), std::nullopt,
         {QStringLiteral("signature_insta"), QStringLiteral("signature_fb"), QStringLiteral("signature_full")},
         Icon::Sparkles},
        {QStringLiteral("raw"), QStringLiteral("RAW files"), std::nullopt,
         {QStringLiteral("raw_photos"), QStringLiteral("raw_videos")}, Icon::Folder},
        {QStringLiteral("instagram"), QStringLiteral("Instagram"), QStringLiteral("signature"),
         {QStringLiteral("signature_insta")}, Icon::Instagram},
        {QStringLiteral("facebook"), QStringLiteral("Facebook & Status"), QStringLiteral("signature"),
         {QStringLiteral("signature_fb")}, Icon::FacebookF},
        {QStringLiteral("full"), QStringLiteral("Full Quality"), QStringLiteral("signature"),
         {QStringLiteral("signature_full")}, Icon::HighQuality},
        {QStringLiteral("photos"), QStringLiteral("Photos"), QStringLiteral("raw"), {QStringLiteral("raw_photos")},
         Icon::Photo},
        {QStringLiteral("videos"), QStringLiteral("Videos"), QStringLiteral("raw"), {QStringLiteral("raw_videos")},
         Icon::Videocam},
        {QStringLiteral("other"), QStringLiteral("Other files"), std::nullopt, {}, Icon::Description},
    };
    return rows;
}

const _ClientFolder* _folder(const std::optional<QString>& id) {
    if (!id) return nullptr;
    for (const _ClientFolder& row : clientFolders())
        if (row.id == *id) return &row;
    return nullptr;
}

bool _inFolder(const DesktopDownloadFile& file, const std::optional<QString>& folderId) {
    if (!folderId) return true;
    // "other" has no categories to look up, so it is settled here first; the general lookup below
    // would find it always empty.
    if (*folderId == QLatin1String("other")) {
        return std::none_of(clientFolders().begin(), clientFolders().end(),
                            [&](const _ClientFolder& row) { return row.categories.contains(file.category); });
    }
    const _ClientFolder* row = _folder(folderId);
    return row && row->categories.contains(file.category);
}

BrowserListing::BrowserListing(std::vector<DesktopDownloadFile> files) : files_(std::move(files)) {
    lowerNames_.reserve(files_.size());
    // Reads files_, as the parameter has been moved from; lowerNames_ gets the same order and
    // length, so one index serves both.
    for (const DesktopDownloadFile& file : files_) lowerNames_.push_back(file.name.toLower());
}

std::vector<int> BrowserListing::_folderFiles(const std::optional<QString>& folderId) const {
    std::vector<int> out;
    out.reserve(files_.size());
    for (int i = 0; i < size(); ++i)
        if (_inFolder(file(i), folderId)) out.push_back(i);
    return out;
}

qint64 BrowserListing::totalSize(const std::vector<int>& indices) const {
    qint64 total = 0;
    for (int i : indices) total += file(i).size;
    return total;
}

std::vector<const _ClientFolder*> BrowserListing::_visibleFolders(const std::optional<QString>& currentFolder,
                                                                  const QString& search,
                                                                  bool privateCollection) const {
    std::vector<const _ClientFolder*> out;
    if (privateCollection || !search.trimmed().isEmpty()) return out;
    for (const _ClientFolder& row : clientFolders()) {
        // Two empty ids compare equal, so the root yields the rows without a parent. In "raw" this
        // can give "photos" and "videos"; in "photos" nothing, and the caller lists files instead.
        if (row.parentId != currentFolder) continue;
        const std::optional<QString> id = row.id;
        const bool hasFiles = std::any_of(files_.begin(), files_.end(),
                                          [&](const DesktopDownloadFile& f) { return _inFolder(f, id); });
        if (hasFiles) out.push_back(&row);
    }
    return out;
}

std::vector<int> BrowserListing::_visibleFiles(const std::optional<QString>& currentFolder, const QString& search,
                                               bool ascending) const {
    const QString needle = search.trimmed().toLower();
    std::vector<int> out;
    for (int i : _folderFiles(currentFolder))
        if (needle.isEmpty() || lowerNames_[static_cast<std::size_t>(i)].contains(needle)) out.push_back(i);
    // The id settles equal names, so the order stays the same between rebuilds although std::sort
    // keeps no order among equals.
    std::sort(out.begin(), out.end(), [this](int a, int b) {
        const QString& nameA = lowerNames_[static_cast<std::size_t>(a)];
        const QString& nameB = lowerNames_[static_cast<std::size_t>(b)];
        if (nameA != nameB) return nameA < nameB;
        return file(a).id < file(b).id;
    });
    if (!ascending) std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace kavro::ui
