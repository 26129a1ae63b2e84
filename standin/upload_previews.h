#pragma once
// The service's own previews of uploaded finished photos. The app uploads the
// previews of RAW photos and videos itself; for a Signature Edit the service
// makes one while it checks the upload ("GPU processing"), and the manifest
// lists it as the edit's preview, as for the demo's seeded files.
//
// Previews are made on a worker thread of this module, which never takes
// Standin::mutex: finished previews join the workspace state when a handler
// (which holds the mutex) collects them.
#include <string>

#include "standin/workspace_state.h"

namespace standin::previews {

// Whether the service makes a preview of this stored file: an original
// Signature Edit that is a photo.
bool wanted(const workspace::StoredFile& file);

// Queues the preview of `original`, whose bytes are complete in the store.
void request(const workspace::StoredFile& original);

// Adds the previews made so far to their collections. Callers hold Standin::mutex.
void collect();

// Whether the preview of `fileId` is still being made (after collecting).
// Callers hold Standin::mutex.
bool pending(const std::string& fileId);

// Waits until every queued preview is made, then collects them: a test that
// moves the scan clock finds the checks it moved past complete.
void settle();

}  // namespace standin::previews
