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

// One collection of a folder, made on any thread.
struct Made {
    QString id;
    LinkedPhotoList photos;
    LinkedCategoryMap categories;
    UploaderProject project;
};

Made make(const PhotoCollection& collection, const QString& idPrefix, const UploaderProject::LinkedSource& source) {
    Made made;
    made.id = idPrefix + collection.handle.value_or(collection.name);
    std::vector<RawPhoto> files = collection.downloadablePhotos();
    made.project = UploaderProject::linked(made.id, collection, files, source);
    made.categories = linkedCategoryMap(collection);
    made.photos = LinkedPhotoList(std::move(files));
    return made;
}

}  // namespace

void addLinkedFolder(LinkedWorkspace& gathered, PhotoCollection tree, const QString& linkId,
                     const LenientRecord& link) {
    // The service's own link is a folder of collections.
    const bool folderOfCollections = linkId == QLatin1String("kavro-haven");
    const std::vector<PhotoCollection> collections = collectionsInFolder(std::move(tree), folderOfCollections);
    const QString idPrefix = QLatin1String(kLinkedCollectionIdPrefix) + linkId + QLatin1Char(':');
    const UploaderProject::LinkedSource source = UploaderProject::LinkedSource::of(link);

    // Each collection apart from the others, over the cores; nothing is
    // added before every one was made.
    std::vector<Made> made(collections.size());
    forEachStretch(collections.size(), [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) made[i] = make(collections[i], idPrefix, source);
    });

    // The three lists side by side.
    QFuture<void> photos = QtConcurrent::run([&gathered, &made] {
        gathered.photos.reserve(gathered.photos.size() + qsizetype(made.size()));
        for (Made& one : made) gathered.photos.emplace(one.id, std::move(one.photos));
    });
    QFuture<void> categories = QtConcurrent::run([&gathered, &made] {
        gathered.categories.reserve(gathered.categories.size() + qsizetype(made.size()));
        for (Made& one : made) gathered.categories.emplace(one.id, std::move(one.categories));
    });
    gathered.projects.reserve(gathered.projects.size() + made.size());
    for (Made& one : made) gathered.projects.push_back(std::move(one.project));
    photos.waitForFinished();
    categories.waitForFinished();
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
