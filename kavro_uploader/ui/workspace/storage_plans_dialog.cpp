/*
 * Builds a dialog that explains the storage plans, with a wording for professionals and another
 * for recipients, and offers two buttons. The buttons only finish the dialog with true or false;
 * it loads nothing itself, so acting on the answer is up to the code that pushed it.
 */
#include "kavro_uploader/ui/workspace/storage_plans_dialog.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_uploader/ui/icons.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

// Static, so the wording can be had without building a dialog. Professionals read about plan sizes
// and how a new plan replaces the old allowance; everyone else reads that Personal Space has to be
// bought, while downloads of shared collections do not need it.
QString StoragePlansDialog::text(bool professional) {
    if (professional)
        return QStringLiteral(
            "Choose 15 GB total storage, 50 GB total storage, 100 GB total storage, 500 GB total storage or 1 TB "
            "total storage.\n\nYour new plan replaces your current storage allowance. Storage allowances are not "
            "added together. Your existing files count toward the new total.\n\nOpen storage plans in Kavro Haven "
            "on your iPhone or Android phone to purchase or manage your plan. After the purchase completes, refresh "
            "this desktop app.");
    return QStringLiteral(
        "Recipients do not receive free Personal Space storage. Open your profile in Kavro Haven on your iPhone or "
        "Android phone, choose Purchase storage plans, and complete the purchase. Then refresh this desktop app."
        "\n\nYou can download shared collections to your computer without buying storage.");
}

StoragePlansDialog::StoragePlansDialog(bool professional, QWidget* parent) : Route(Route::Kind::Dialog, parent) {
    setObjectName(QStringLiteral("storagePlansDialog"));
    setMinimumWidth(420);
    setMaximumWidth(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 26, 28, 20);
    column->setSpacing(16);
    QLabel* title = makeLabel(QStringLiteral("Upgrade your storage plan"), QStringLiteral("storagePlansTitle"));
    QFont f = title->font();
    f.setPixelSize(22);
    f.setWeight(QFont::Bold);
    title->setFont(f);
    column->addWidget(title);
    column->addWidget(makeLabel(text(professional), QStringLiteral("storagePlansText"), QStringLiteral("secondary")));
    auto* row = new QHBoxLayout;
    row->addStretch();
    QPushButton* close = makeTextButton(QStringLiteral("Close"), QStringLiteral("storagePlansCloseButton"));
    // An explicit false, which a caller can tell apart from the empty answer of a dismissed
    // dialog.
    connect(close, &QPushButton::clicked, this, [this] { finish(false); });
    row->addWidget(close);
    QPushButton* refresh = makeFilledButton(QStringLiteral("Refresh storage"), QStringLiteral("storagePlansRefreshButton"));
    refresh->setIcon(makeIcon(Icon::Refresh, theme::scheme().onPrimary));
    refresh->setStyleSheet(QStringLiteral("QPushButton { padding: 10px 20px; }"));
    // Refresh is the primary action, as the text asks the user to refresh after a purchase made on
    // the phone.
    setPrimaryAction(refresh);
    connect(refresh, &QPushButton::clicked, this, [this] { finish(true); });
    row->addWidget(refresh);
    column->addLayout(row);
}

}  // namespace kavro::ui
