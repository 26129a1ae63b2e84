// The upload panel's drop zone. Replaced by the upload panel's own; until
// then it marks where the panel goes.
#include <QLabel>
#include <QVBoxLayout>

#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

QWidget* UploaderWorkspaceScreen::_uploadDestinationControls(QColor accent) {
    auto* zone = new QFrame;
    zone->setObjectName(QStringLiteral("uploadDestinationControls"));
    zone->setMinimumHeight(160);
    zone->setStyleSheet(QStringLiteral("QFrame#uploadDestinationControls { border: 2px dashed %1; border-radius: 20px; }")
                            .arg(accent.name()));
    auto* layout = new QVBoxLayout(zone);
    QLabel* label = makeLabel(QStringLiteral("Upload panel"), QStringLiteral("uploadDestinationPending"),
                              QStringLiteral("secondary"), zone);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return zone;
}

}  // namespace kavro::ui
