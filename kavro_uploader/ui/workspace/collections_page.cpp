#include "kavro_uploader/ui/workspace/collections_page.h"

#include <QVBoxLayout>

#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

CollectionsPage::CollectionsPage(UploaderWorkspaceScreen* screen, QWidget* parent) : WorkspaceBodyPage(screen, parent) {
    setObjectName(QStringLiteral("collectionsPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->addWidget(makeLabel(QStringLiteral("Collections"), QStringLiteral("collectionsPageTitle"), QStringLiteral("title")));
    summary_ = makeLabel({}, QStringLiteral("collectionsPageSummary"), QStringLiteral("secondary"));
    column->addWidget(summary_);
    column->addStretch();
    refresh();
}

void CollectionsPage::refresh() {
    const auto& state = screen()->state();
    const std::size_t count = state._workspace ? state._workspace->projects.size() : 0;
    summary_->setText(QString::number(count) + QStringLiteral(" collections"));
}

}  // namespace kavro::ui
