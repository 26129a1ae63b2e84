// Signing this computer out after a confirmation.
#include <QPixmapCache>
#include <QPointer>

#include "kavro_common/debug_print.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/images/image_cache.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/workspace/message_dialog.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

// Everything the coroutine needs after its waits is either guarded or copied, because the screen
// can be destroyed while the dialog is open or while the sign-out runs. Without a navigator there
// is nowhere to show the dialog, so nothing happens at all.
QCoro::Task<void> UploaderWorkspaceScreen::_confirmSignOut() {
    const DesktopAccount account = _currentAccount();
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    QPointer<UploaderWorkspaceScreen> self(this);
    auto* dialog = new MessageDialog(
        QStringLiteral("Sign out of this computer?"),
        account.label() + QStringLiteral(" will be signed out on this computer. Uploads and downloads will stop. "
                                         "Files already downloaded to this computer will remain."),
        {DialogAction(QStringLiteral("Cancel"), false, QStringLiteral("signOutCancelButton")).safeChoice(),
         DialogAction(QStringLiteral("Sign out"), true, QStringLiteral("signOutConfirmButton"), true)},
        QStringLiteral("signOutDialog"));
    const std::optional<bool> confirmed = co_await navigator->pushFor<bool>(dialog);
    // An empty result, meaning the dialog closed without an answer, counts as Cancel. `self` is
    // tested first because the next call uses members of the screen.
    if (!self || !confirmed || !*confirmed) co_return;
    closePagesAbove();
    // Both caches belong to the whole process and outlive this screen, so they are emptied here to
    // keep this account's pictures from remaining for the next one.
    ImageCache::instance().evictAll();
    QPixmapCache::clear();
    // The local shared pointer keeps the backend alive until `signOut` finishes, even if the
    // screen is gone by then; no member is touched after this line.
    const auto backend = backend_;
    try {
        co_await backend->signOut(false);
    } catch (...) {
        // The identity service has signed out on every path, so the gate
        // shows the QR screen; a failed clean-up step is only noted.
        debugPrint(QStringLiteral("Sign-out clean-up failed: ") + _cleanError(std::current_exception()));
    }
}

}  // namespace kavro::ui
