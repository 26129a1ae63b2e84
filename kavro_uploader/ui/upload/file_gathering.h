#pragma once
// Turning dropped or chosen paths into the files of one upload run: paths
// are examined without following symbolic links, folders are listed
// recursively, system files are skipped, a file reached twice counts once
// and the result is sorted by path without regard to case.
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <atomic>
#include <functional>
#include <memory>

namespace kavro::ui {

// Every regular file below `folder`, links and other entries passed over,
// no link followed. Raises FileSystemError when a folder cannot be listed.
// Once `stop` is set it ends early with what it has.
QStringList listRegularFilesBelow(const QString& folder, const std::atomic<bool>* stop = nullptr);
// Lists one dropped folder; none stands for listRegularFilesBelow.
using FolderLister = std::function<QStringList(const QString& folder)>;

// Neither ".ds_store" nor "thumbs.db" (in lower case), nor beginning "._".
bool _includeLocalFile(const QString& baseName);

// The files of `paths`, absolute, de-duplicated and sorted. A listing error
// ends the gathering with that error. Once `stop` is set it ends early and
// its result means nothing.
QStringList gatherLocalFiles(const QStringList& paths, const FolderLister& listFolder = {},
                             const std::atomic<bool>* stop = nullptr);

// The same on a worker thread, awaited, so that a large or slow folder never
// holds the UI thread. `stop` ends the worker early when nobody waits for
// its result any more; `listFolder` is called on the worker.
QCoro::Task<QStringList> gatherLocalFilesOffThread(QStringList paths, FolderLister listFolder,
                                                   std::shared_ptr<std::atomic<bool>> stop);

}  // namespace kavro::ui
