/*
 * Merges upload rows, scan entries and stored files into one list by comparing file ids.
 * composeUploadList first builds its lookup sets and only then emits items, because whether a row
 * shows depends on the scans and stored files found for its id. It expects the files picked by
 * storedFilesForCategory, and both apply the same category rule, which a private collection lifts.
 */
#include "kavro_uploader/ui/upload/upload_list_composition.h"

#include <QHash>
#include <QSet>

#include "kavro_uploader/ui/upload/scan_status.h"

namespace kavro::ui {

namespace {

bool isPrivate(const _UploaderWorkspaceScreenState& state) {
    return state._selectedProject && state._selectedProject->privateCollection;
}

QString selectedWireName(const _UploaderWorkspaceScreenState& state) {
    const std::string_view wire = wireName(state._selectedCategory);
    return QString::fromLatin1(wire.data(), qsizetype(wire.size()));
}

}  // namespace

std::vector<const DesktopDownloadFile*> storedFilesForCategory(const _UploaderWorkspaceScreenState& state) {
    std::vector<const DesktopDownloadFile*> files;
    const bool all = isPrivate(state);
    const QString wire = selectedWireName(state);
    files.reserve(state._storedFiles.files.size());
    // The pointers refer to elements of the state's own listing and hold only while that container
    // is left unchanged.
    for (const DesktopDownloadFile& file : state._storedFiles.files)
        if (all || file.category == wire) files.push_back(&file);
    return files;
}

std::vector<UploadListItem> composeUploadList(const _UploaderWorkspaceScreenState& state,
                                              const std::vector<const DesktopDownloadFile*>& stored) {
    // 1. One stored file per id; a later one takes the earlier one's place.
    std::vector<int> storedOrder;
    QHash<QString, std::size_t> storedAt;
    storedOrder.reserve(stored.size());
    storedAt.reserve(qsizetype(stored.size()));
    for (int i = 0; i < int(stored.size()); ++i) {
        const QString& id = stored[std::size_t(i)]->id;
        const auto found = storedAt.constFind(id);
        if (found != storedAt.constEnd()) {
            // The newer index goes into the older slot: ids a, b, a give storedOrder 2, 1, so the
            // list keeps the first position but shows the last entry.
            storedOrder[*found] = i;
        } else {
            storedAt.insert(id, storedOrder.size());
            storedOrder.push_back(i);
        }
    }
    // 2, 3. Visible rows and the ids still being worked on.
    std::vector<int> visibleRows;
    QSet<QString> activeIds;
    for (int i = 0; i < int(state._uploadRows.size()); ++i) {
        const _UploadRow& row = state._uploadRows[std::size_t(i)];
        // A dismissed row also stays out of activeIds, so it no longer holds back a scan entry or
        // a stored file of its id.
        if (row.fileId && state._dismissedScans.contains(*row.fileId)) continue;
        visibleRows.push_back(i);
        if (row.fileId && (!row.done || row.failed)) activeIds.insert(*row.fileId);
    }
    // 4. Scan entries of files not ready, one per id.
    const bool anyCategory = isPrivate(state);
    const QString wire = selectedWireName(state);
    std::vector<int> pendingScans;
    QSet<QString> pendingIds;
    for (int i = 0; i < int(state._scanEntries.size()); ++i) {
        const _ScanEntry& entry = state._scanEntries[std::size_t(i)];
        if (!anyCategory && scanText(entry, "category") != wire) continue;
        if (scanText(entry, "state") == QLatin1String("ready")) continue;
        const QString id = scanMatchId(entry);
        // Here the first entry of an id wins, unlike stored files. Leaving out active ids keeps a
        // failed or running row from being dropped in step 5.
        if (storedAt.contains(id) || activeIds.contains(id) || pendingIds.contains(id)) continue;
        pendingIds.insert(id);
        pendingScans.push_back(i);
    }
    std::vector<UploadListItem> items;
    items.reserve(visibleRows.size() + pendingScans.size() + storedOrder.size());
    // 5. Rows that neither a pending scan nor a stored file stands for.
    for (int i : visibleRows) {
        const _UploadRow& row = state._uploadRows[std::size_t(i)];
        if (row.fileId) {
            if (pendingIds.contains(*row.fileId)) continue;
            // Only a finished row gives way to its stored file; one without a file id can't be
            // matched and is always listed.
            if (!activeIds.contains(*row.fileId) && storedAt.contains(*row.fileId)) continue;
        }
        items.push_back({UploadListItem::Kind::Row, i});
    }
    for (int i : pendingScans) items.push_back({UploadListItem::Kind::Scan, i});
    // 6. Stored files that no active row hides.
    for (int i : storedOrder)
        if (!activeIds.contains(stored[std::size_t(i)]->id)) items.push_back({UploadListItem::Kind::Stored, i});
    return items;
}

}  // namespace kavro::ui
