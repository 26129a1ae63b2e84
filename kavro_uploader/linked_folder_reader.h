#pragma once
// The part of the linked-folder reader that the workspace load uses: open a
// public folder link as a collection tree. The reader of linked folders
// implements it; a backend without one lists no linked collections and
// warns once per link instead.
#include <QCoroTask>
#include <QString>

#include <optional>

#include "kavro_media/photo_models.h"

namespace kavro {

class LinkedFolderReader {
public:
    virtual ~LinkedFolderReader() = default;
    // Keeps cached images apart per signed-in user (none: nobody).
    virtual void setCacheScope(std::optional<QString> uid) = 0;
    // Reads the folder behind a public link; fails with MegaException.
    virtual QCoro::Task<PhotoCollection> openSharedFolder(QString url) = 0;
};

}  // namespace kavro
