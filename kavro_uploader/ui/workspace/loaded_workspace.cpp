// The screen's loaded workspace and its collections in their shown order.
#include "kavro_uploader/ui/workspace/workspace_state.h"

namespace kavro::ui {

_LoadedWorkspace& _LoadedWorkspace::operator=(std::shared_ptr<const UploaderWorkspace> workspace) {
    release();
    workspace_ = std::move(workspace);
    generation_ = newMarker();
    return *this;
}

_LoadedWorkspace& _LoadedWorkspace::operator=(std::shared_ptr<const SortedCollections> sorted) {
    release();
    if (sorted) workspace_ = sorted->sharedWorkspace();
    sorted_ = std::move(sorted);
    generation_ = newMarker();
    return *this;
}

const std::shared_ptr<const SortedCollections>& _LoadedWorkspace::sortedShared() const {
    if (!sorted_ && workspace_) sorted_ = std::make_shared<const SortedCollections>(workspace_);
    return sorted_;
}

void _LoadedWorkspace::release() {
    // The order holds the workspace too: then the order alone is let go.
    if (sorted_) {
        workspace_.reset();
        releaseWorkspace(std::move(sorted_));
    } else if (workspace_) {
        const std::size_t collections =
            workspace_->projects.size() + workspace_->sharedProjects.size() + workspace_->personalProjects.size();
        releaseWorkspace(std::move(workspace_), collections);
    }
}

}  // namespace kavro::ui
