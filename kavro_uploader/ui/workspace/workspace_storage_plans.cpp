// The storage plans dialog, the upgrade action of every storage summary.
#include <QPointer>

#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/workspace/storage_plans_dialog.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QCoro::Task<void> UploaderWorkspaceScreen::_showStoragePlans() {
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    auto* dialog = new StoragePlansDialog(isProfessional());
    const std::optional<bool> refresh = co_await navigator->pushFor<bool>(dialog);
    if (!self || !refresh || !*refresh) co_return;
    co_await _load(false);
}

}  // namespace kavro::ui
