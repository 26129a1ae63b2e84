#pragma once
// The collection browser's fixed category folders and the rules that decide
// which files and folders a view shows: membership, search, order.
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "kavro_uploader/project_contents.h"
#include "kavro_uploader/ui/icons.h"

namespace kavro::ui {

struct _ClientFolder {
    QString id;
    QString label;
    std::optional<QString> parentId;
    QStringList categories;  // file category wire names; empty for "other"
    Icon icon;
};

// The table, in display order.
const std::vector<_ClientFolder>& clientFolders();

// The first row with that id; none for no id or an unknown one.
const _ClientFolder* _folder(const std::optional<QString>& id);

// Every file is in the root (no id); a file is in "other" when no row lists
// its category; otherwise in each row whose categories hold it.
bool _inFolder(const DesktopDownloadFile& file, const std::optional<QString>& folderId);

// The loaded files as the browser's views read them: lower-cased names are
// made once per load, so searching and sorting 10,000 files stays cheap.
class BrowserListing {
public:
    BrowserListing() = default;
    explicit BrowserListing(std::vector<DesktopDownloadFile> files);

    const std::vector<DesktopDownloadFile>& files() const { return files_; }
    const DesktopDownloadFile& file(int index) const { return files_[static_cast<std::size_t>(index)]; }
    int size() const { return static_cast<int>(files_.size()); }

    // Indices of the folder's files in load order.
    std::vector<int> _folderFiles(const std::optional<QString>& folderId) const;
    // Sum of the sizes of those indices.
    qint64 totalSize(const std::vector<int>& indices) const;

    // None for a private collection or a non-blank search; else the rows
    // under the current folder (top-level rows at the root) that have files.
    std::vector<const _ClientFolder*> _visibleFolders(const std::optional<QString>& currentFolder,
                                                       const QString& search, bool privateCollection) const;
    // The current folder's files whose lower-cased name holds the trimmed,
    // lower-cased search; by lower-cased name, then id; reversed when
    // descending (ties too).
    std::vector<int> _visibleFiles(const std::optional<QString>& currentFolder, const QString& search,
                                   bool ascending) const;

private:
    std::vector<DesktopDownloadFile> files_;
    std::vector<QString> lowerNames_;
};

}  // namespace kavro::ui
