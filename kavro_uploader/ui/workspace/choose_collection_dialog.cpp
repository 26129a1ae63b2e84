/*
 * Fills a dialog route with a title and a list of names, and finishes it with the row the user
 * picks. The names sit in a string list model instead of one widget each, which keeps long lists
 * cheap. The list's height is worked out last, because the row size depends on the model and the
 * style sheet. Mouse and keyboard signals share one handler.
 */
#include "kavro_uploader/ui/workspace/choose_collection_dialog.h"

#include <QListView>
#include <QStringListModel>
#include <QVBoxLayout>

#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

namespace {
constexpr int kMaximumListHeight = 420;
}  // namespace

ChooseCollectionDialog::ChooseCollectionDialog(QStringList names, QWidget* parent)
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

    // Read before the move below, which leaves names without its content.
    const int count = static_cast<int>(names.size());
    // The item delegate draws a name as plain text: outside names show as written.
    auto* model = new QStringListModel(std::move(names), this);
    list_ = new QListView(this);
    list_->setObjectName(QStringLiteral("chooseCollectionList"));
    list_->setAccessibleName(QStringLiteral("Collections"));
    list_->setModel(model);
    // Lets the view measure one row and reuse its size for the rest.
    list_->setUniformItemSizes(true);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setTextElideMode(Qt::ElideRight);
    list_->setMouseTracking(true);
    list_->setCursor(Qt::PointingHandCursor);
    // The look of the text buttons it replaces: the accent, a soft hover.
    list_->setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; outline: none; "
                                        "font-weight: 600; } "
                                        "QListView::item { color: %1; padding: 10px 12px; border-radius: 16px; } "
                                        "QListView::item:hover, QListView::item:selected { "
                                        "background-color: rgba(200, 245, 106, 20); color: %1; } "
                                        // The keyboard's row, ringed as every other list rings it.
                                        "QListView::item { border: 2px solid transparent; } "
                                        "QListView::item:focus { border-color: %1; }")
                             .arg(theme::scheme().primary.name()));
    // Applies the style sheet now instead of at first show, so the row measured next includes its
    // padding and border.
    list_->ensurePolished();
    const int rowHeight = count > 0 ? list_->sizeHintForRow(0) : 0;
    // With rows of 40 and no frame, 5 names give 200, while 11 would need 440 and are held at 420
    // and scroll. An empty list keeps only its frame.
    list_->setFixedHeight(std::min(kMaximumListHeight, rowHeight * count + 2 * list_->frameWidth()));
    column->addWidget(list_);
    if (count > 0) list_->setCurrentIndex(model->index(0));

    const auto choose = [this](const QModelIndex& index) {
        // Where the platform activates items on a single click, one click emits both signals; the
        // isFinished check drops the second.
        if (index.isValid() && !isFinished()) finish(index.row());
    };
    connect(list_, &QListView::clicked, this, choose);
    connect(list_, &QListView::activated, this, choose);
}

}  // namespace kavro::ui
