/*
 * Tracks the run's temporary files in a set and deletes them on discard, on screen close or, at
 * the latest, in the destructor.
 */
#include "kavro_uploader/ui/upload/upload_run_state.h"

#include <QFile>

namespace kavro::ui {

UploadRunState::~UploadRunState() { discardAllTemporary(); }

void UploadRunState::keepTemporary(const QString& path) {
    if (!path.isEmpty()) temporary_.insert(path);
}

void UploadRunState::discard(const QString& path) {
    if (path.isEmpty()) return;
    QFile::remove(path);
    temporary_.remove(path);
}

void UploadRunState::discardAllTemporary() {
    // as_const keeps the loop from detaching the set.
    for (const QString& path : std::as_const(temporary_)) QFile::remove(path);
    temporary_.clear();
}

void UploadRunState::screenClosed() {
    screenClosed_ = true;
    gatheringStop->store(true);
    discardAllTemporary();
}

}  // namespace kavro::ui
