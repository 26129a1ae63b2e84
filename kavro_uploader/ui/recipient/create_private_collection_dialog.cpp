/*
 * Builds a form with one text field whose trimmed content becomes the route's result. Each edit
 * refreshes name_ and switches the Create button, and submit() hands name_ to finish(). Cancel
 * finishes with an invalid QVariant, which pushFor<QString> turns into nullopt for the awaiting
 * caller.
 */
#include "kavro_uploader/ui/recipient/create_private_collection_dialog.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

CreatePrivateCollectionDialog::CreatePrivateCollectionDialog(QWidget* parent) : Route(Kind::Dialog, parent) {
    setObjectName(QStringLiteral("createPrivateCollectionDialog"));
    setFixedWidth(440);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 26, 28, 20);
    layout->setSpacing(12);
    QLabel* title = makeLabel(QStringLiteral("Create private collection"), QStringLiteral("createCollectionTitle"), {}, this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    layout->addWidget(title);
    const QString label = QStringLiteral("Collection name");
    layout->addWidget(makeLabel(label, QStringLiteral("createCollectionFieldLabel"), QStringLiteral("secondary"), this));
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("createCollectionName"));
    field_->setAccessibleName(label);
    field_->setPlaceholderText(label);
    // The limit counts the raw text, spaces included, so name_ can be shorter than it but never
    // longer.
    field_->setMaxLength(kMaximumLength);
    layout->addWidget(field_);
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    QPushButton* cancel = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("createCollectionCancel"), this);
    create_ = makeTextButton(QStringLiteral("Create"), QStringLiteral("createCollectionCreate"), this);
    // An empty new field emits no textChanged, so the button has to start disabled by hand.
    create_->setEnabled(false);
    actions->addWidget(cancel);
    actions->addWidget(create_);
    layout->addLayout(actions);
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
        name_ = text.trimmed();
        // "  Trip " gives "Trip" and enables Create; three spaces give an empty name and disable
        // it.
        create_->setEnabled(!name_.isEmpty());
    });
    setPrimaryAction(create_);
    connect(create_, &QPushButton::clicked, this, &CreatePrivateCollectionDialog::submit);
    connect(cancel, &QPushButton::clicked, this, [this] { finish(); });
}

void CreatePrivateCollectionDialog::submit() {
    if (!name_.isEmpty()) finish(name_);
}

// The focus request waits for the next event loop turn with the field as its context, so it is
// dropped if the field goes first.
void CreatePrivateCollectionDialog::showEvent(QShowEvent* event) {
    Route::showEvent(event);
    // After the navigator has placed its own focus.
    QTimer::singleShot(0, field_, [field = field_] { field->setFocus(Qt::OtherFocusReason); });
}

}  // namespace kavro::ui
