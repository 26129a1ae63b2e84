/*
 * Builds a page with a Back button at the top left and a title below it; pressing Back finishes
 * the page with an empty answer.
 */
#include "kavro_uploader/ui/workspace/pending_page.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

PendingPage::PendingPage(const QString& title, const QString& objectName, QWidget* parent)
    : Route(Route::Kind::Page, parent) {
    setObjectName(objectName);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 24);
    QPushButton* back = makeTextButton(QStringLiteral("Back"), objectName + QStringLiteral("BackButton"));
    connect(back, &QPushButton::clicked, this, [this] { finish({}); });
    column->addWidget(back, 0, Qt::AlignLeft);
    QLabel* heading = makeLabel(title, objectName + QStringLiteral("Title"), QStringLiteral("title"));
    column->addWidget(heading);
    // Takes the spare height, which keeps the button and the title at the top.
    column->addStretch();
}

}  // namespace kavro::ui
