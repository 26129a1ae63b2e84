#pragma once
// The linked collections that a workspace load gathers, one link after
// another. A link's folder may hold 100,000 collections: their file lists,
// category maps and collection records are built on a worker thread, and the
// folder tree is freed there too, so that the UI thread only swaps the
// results in.
#include <QCoroTask>
#include <QHash>
#include <QString>

#include <exception>
#include <memory>
#include <vector>

#include "kavro_common/lenient_json.h"
#include "kavro_media/photo_models.h"
#include "kavro_uploader/project_contents.h"
#include "kavro_uploader/workspace_models.h"

namespace kavro {

struct LinkedWorkspace {
    QHash<QString, LinkedPhotoList> photos;              // collection id → its files
    QHash<QString, LinkedCategoryMap> categories;        // collection id → (file id → category wire name)
    std::vector<UploaderProject> projects;               // in the order built
};

// Adds the collections of one link's folder tree to `gathered`: all of them,
// or, when building fails, none (and the failure is raised). The collections
// are made on several threads.
void addLinkedFolder(LinkedWorkspace& gathered, PhotoCollection tree, const QString& linkId,
                     const LenientRecord& link);

// The same on a worker thread, which also frees the tree. `gathered` is left
// alone by the caller until this has finished.
QCoro::Task<void> addLinkedFolderOnWorker(std::shared_ptr<LinkedWorkspace> gathered, PhotoCollection tree,
                                          QString linkId, LenientRecord link);

// Frees what a load replaced (the previous load's maps, as large) on a worker.
void releaseOnWorker(QHash<QString, LinkedPhotoList> photos, QHash<QString, LinkedCategoryMap> categories);

}  // namespace kavro
