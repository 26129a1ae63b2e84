#include "kavro_uploader/linked_workspace.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

namespace kavro {
namespace {

// Runs on the worker: the tree arrives by value and goes with the call.
std::exception_ptr addOnWorker(std::shared_ptr<LinkedWorkspace> gathered, PhotoCollection tree, QString linkId,
                               LenientRecord link) {
    try {
        addLinkedFolder(*gathered, tree, linkId, link);
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

void addLinkedFolder(LinkedWorkspace& gathered, const PhotoCollection& tree, const QString& linkId,
                     const LenientRecord& link) {
    // The service's own link is a folder of collections.
    const bool folderOfCollections = linkId == QLatin1String("kavro-haven");
    LinkedWorkspace added;
    for (const PhotoCollection& collection : collectionsInFolder(tree, folderOfCollections)) {
        const QString id = QLatin1String(kLinkedCollectionIdPrefix) + linkId + QLatin1Char(':') +
                           collection.handle.value_or(collection.name);
        const std::vector<RawPhoto> files = collection.downloadablePhotos();
        LinkedPhotoList list;
        for (const RawPhoto& file : files) list.insert(file);
        added.photos.insert(id, std::move(list));
        added.projects.push_back(UploaderProject::linked(id, collection, files, link));
        added.categories.insert(id, linkedCategoryMap(collection));
    }
    if (gathered.photos.isEmpty() && gathered.categories.isEmpty()) {
        gathered.photos = std::move(added.photos);
        gathered.categories = std::move(added.categories);
    } else {
        gathered.photos.insert(added.photos);
        gathered.categories.insert(added.categories);
    }
    for (UploaderProject& project : added.projects) gathered.projects.push_back(std::move(project));
}

QCoro::Task<void> addLinkedFolderOnWorker(std::shared_ptr<LinkedWorkspace> gathered, PhotoCollection tree,
                                          QString linkId, LenientRecord link) {
    QFuture<std::exception_ptr> adding =
        QtConcurrent::run(&addOnWorker, std::move(gathered), std::move(tree), std::move(linkId), std::move(link));
    const std::exception_ptr error = co_await adding;
    if (error) std::rethrow_exception(error);
}

void releaseOnWorker(QHash<QString, LinkedPhotoList> photos, QHash<QString, QHash<QString, QString>> categories) {
    if (photos.isEmpty() && categories.isEmpty()) return;
    // Nobody waits for it: the maps are freed whenever the worker gets to them.
    (void)QtConcurrent::run([](QHash<QString, LinkedPhotoList>, QHash<QString, QHash<QString, QString>>) {},
                            std::move(photos), std::move(categories));
}

}  // namespace kavro
