#pragma once
// What the drop zone lists for the chosen category: the rows of the running
// or last upload, the server's scan entries of files not yet ready and the
// stored files, each shown once. A finished row gives way to its scan entry
// while the server checks the file, and to the stored file once that is
// listed; a failed or unfinished row always shows and hides a stored file of
// the same id.
#include <vector>

#include "kavro_uploader/project_contents.h"
#include "kavro_uploader/ui/workspace/workspace_state.h"

namespace kavro::ui {

struct UploadListItem {
    enum class Kind { Row, Scan, Stored };
    Kind kind;
    int index;  // into _uploadRows, _scanEntries or the stored files given
    friend bool operator==(const UploadListItem&, const UploadListItem&) = default;
};

// The stored files of the selected category, in listing order: all of them
// for a private collection, else those whose category is the wire name of
// the selected category (Facebook and Status share one).
std::vector<const DesktopDownloadFile*> storedFilesForCategory(const _UploaderWorkspaceScreenState& state);

// The list, given the stored files of the category: rows shown, then pending
// scans, then stored files shown (indexes into `stored`).
std::vector<UploadListItem> composeUploadList(const _UploaderWorkspaceScreenState& state,
                                              const std::vector<const DesktopDownloadFile*>& stored);

}  // namespace kavro::ui
