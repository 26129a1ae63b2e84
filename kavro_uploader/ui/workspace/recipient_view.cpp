/*
 * Shows the storage summary at the top of the recipient's page, made anew from the loaded
 * workspace on each refresh, the first of which the constructor runs itself.
 */
#include "kavro_uploader/ui/workspace/recipient_view.h"

#include <QPointer>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/desktop_storage_summary.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

RecipientView::RecipientView(UploaderWorkspaceScreen* screen, QWidget* parent) : WorkspaceBodyPage(screen, parent) {
    setObjectName(QStringLiteral("recipientView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    summarySlot_ = new QWidget;
    auto* slot = new QVBoxLayout(summarySlot_);
    slot->setContentsMargins(0, 0, 0, 0);
    column->addWidget(summarySlot_);
    column->addStretch();
    refresh();
}

void RecipientView::refresh() {
    const auto workspace = screen()->state()._workspace;
    if (!workspace) return;
    // The old summary may be the one whose button led here, so it is deleted only once control is
    // back in the event loop.
    for (QWidget* old : summarySlot_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) old->deleteLater();
    QPointer<UploaderWorkspaceScreen> guard(screen());
    summarySlot_->layout()->addWidget(new DesktopStorageSummary(
        *workspace,
        [guard] {
            // The summary keeps this callback, which may run after the screen is gone; the guard
            // then makes it do nothing.
            if (guard) startDetached(guard->_showStoragePlans(), QStringLiteral("Storage plans failed"));
        },
        screen()->timings().now()));
}

}  // namespace kavro::ui
