#include "kavro_uploader/ui/workspace/choose_collection_dialog.h"

#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

ChooseCollectionDialog::ChooseCollectionDialog(const std::vector<UploaderProject>& collections, QWidget* parent)
    : Route(Route::Kind::Dialog, parent) {
    setObjectName(QStringLiteral("chooseCollectionDialog"));
    setMinimumWidth(340);
    setMaximumWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 18);
    column->setSpacing(8);
    QLabel* title = makeLabel(QStringLiteral("Choose a collection"), QStringLiteral("chooseCollectionTitle"));
    QFont f = title->font();
    f.setPixelSize(20);
    f.setWeight(QFont::Bold);
    title->setFont(f);
    column->addWidget(title);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget;
    auto* options = new QVBoxLayout(list);
    options->setContentsMargins(0, 0, 0, 0);
    options->setSpacing(2);
    for (int i = 0; i < static_cast<int>(collections.size()); ++i) {
        // A button's text is never markup, so outside names show as written.
        QString name = collections[static_cast<size_t>(i)].name;
        name.replace(QLatin1Char('&'), QStringLiteral("&&"));  // no mnemonic from outside text
        QPushButton* option = makeTextButton(name,
                                             QStringLiteral("chooseCollectionOption%1").arg(i));
        option->setStyleSheet(QStringLiteral("QPushButton { text-align: left; }"));
        connect(option, &QPushButton::clicked, this, [this, i] { finish(i); });
        options->addWidget(option);
    }
    options->addStretch();
    scroll->setWidget(list);
    scroll->setMaximumHeight(420);
    column->addWidget(scroll);
}

}  // namespace kavro::ui
