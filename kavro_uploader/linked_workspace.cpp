#include "kavro_uploader/linked_workspace.h"

#include "kavro_common/memory_release.h"
#include "kavro_common/parallel_work.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

namespace kavro {
namespace {

// Runs on the worker: the tree arrives by value and goes with the call.
std::exception_ptr addOnWorker(std::shared_ptr<LinkedWorkspace> gathered, PhotoCollection tree, QString linkId,
                               LenientRecord link) {
    try {
        addLinkedFolder(*gathered, std::move(tree), linkId, link);
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

void addLinkedFolder(LinkedWorkspace& gathered, PhotoCollection tree, const QString& linkId,
                     const LenientRecord& link) {
    // The service's own link is a folder of collections.
    const bool folderOfCollections = linkId == QLatin1String("kavro-haven");
    std::vector<PhotoCollection> collections = collectionsInFolder(std::move(tree), folderOfCollections);
    const QString idPrefix = QLatin1String(kLinkedCollectionIdPrefix) + linkId + QLatin1Char(':');
    const UploaderProject::LinkedSource source = UploaderProject::LinkedSource::of(link);

    // Each collection apart from the others, over the cores, its record made
    // in its place among the workspace's; nothing is added to the maps
    // before every one was made. The parts side by side rather than one
    // record of them each: 100,000 of those would be a block of their own
    // the allocator maps afresh for every load.
    const std::size_t count = collections.size();
    const std::size_t first = gathered.projects.size();
    std::vector<QString> ids;
    std::vector<LinkedPhotoList> files;
    std::vector<LinkedCategoryMap> categories;
    resizeOverCores(ids, count);
    resizeOverCores(files, count);
    resizeOverCores(categories, count);
    resizeOverCores(gathered.projects, first + count);
    try {
        forEachStretch(count, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                const PhotoCollection& collection = collections[i];
                ids[i] = idPrefix + collection.handle.value_or(collection.name);
                categories[i] = linkedCategoryMap(collection);
                std::vector<RawPhoto> downloadable = collection.downloadablePhotos();
                gathered.projects[first + i] = UploaderProject::linked(ids[i], collection, downloadable, source);
                files[i] = LinkedPhotoList(std::move(downloadable));
            }
        });
    } catch (...) {
        gathered.projects.resize(first);
        throw;
    }

    // The two maps side by side.
    QFuture<void> photos = QtConcurrent::run([&gathered, &ids, &files] {
        gathered.photos.reserve(gathered.photos.size() + qsizetype(ids.size()));
        for (std::size_t i = 0; i < ids.size(); ++i) gathered.photos.emplace(ids[i], std::move(files[i]));
    });
    gathered.categories.reserve(gathered.categories.size() + qsizetype(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) gathered.categories.emplace(ids[i], std::move(categories[i]));
    photos.waitForFinished();
    // The folder's tree, 100,000 collections with their files, is freed
    // on the releasing thread, not while the load waits for this one.
    releaseInBackground(std::move(collections));
}

QCoro::Task<void> addLinkedFolderOnWorker(std::shared_ptr<LinkedWorkspace> gathered, PhotoCollection tree,
                                          QString linkId, LenientRecord link) {
    // Moved into the call: QtConcurrent hands stored arguments on as copies,
    // and a copy of a tree of 100,000 folders is most of a load's work.
    QFuture<std::exception_ptr> adding = QtConcurrent::run(
        [gathered = std::move(gathered), tree = std::move(tree), linkId = std::move(linkId),
         link = std::move(link)]() mutable {
            return addOnWorker(std::move(gathered), std::move(tree), std::move(linkId), std::move(link));
        });
    const std::exception_ptr error = co_await adding;
    if (error) std::rethrow_exception(error);
}

void releaseOnWorker(QHash<QString, LinkedPhotoList> photos, QHash<QString, LinkedCategoryMap> categories) {
    if (photos.isEmpty() && categories.isEmpty()) return;
    // Nobody waits for it: the maps are freed on the releasing thread.
    releaseInBackground(std::make_pair(std::move(photos), std::move(categories)));
}

}  // namespace kavro
