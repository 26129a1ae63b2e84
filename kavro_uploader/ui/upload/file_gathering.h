#pragma once
// Turning dropped or chosen paths into the files of one upload run: paths
// are examined without following symbolic links, folders are listed
// recursively, system files are skipped, a file reached twice counts once
// and the result is sorted by path without regard to case.
#include <QString>
#include <QStringList>
#include <functional>

namespace kavro::ui {

// Every regular file below `folder`, links and other entries passed over,
// no link followed. Raises FileSystemError when a folder cannot be listed.
using FolderLister = std::function<QStringList(const QString& folder)>;
QStringList listRegularFilesBelow(const QString& folder);

// Neither ".ds_store" nor "thumbs.db" (in lower case), nor beginning "._".
bool _includeLocalFile(const QString& baseName);

// The files of `paths`, absolute, de-duplicated and sorted. A listing error
// ends the gathering with that error.
QStringList gatherLocalFiles(const QStringList& paths, const FolderLister& listFolder = listRegularFilesBelow);

}  // namespace kavro::ui
