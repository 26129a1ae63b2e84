/*
 * Asks for a name and an e-mail and adds that person through the gateway. The Add button starts
 * _save(), which lets validate() check both fields, marks the dialog as saving and waits for the
 * gateway. Success finishes the dialog with the trimmed name, cancelling finishes it with false,
 * and a failure leaves it open for another try. render() derives the controls and the error line
 * from saving_ and error_, so it has to run after either changes.
 */
#include "kavro_uploader/ui/sharing/add_recipient_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_connections/collection_sharing.h"
#include "kavro_connections/connections_text.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

_AddRecipient::_AddRecipient(ConnectionsGateway gateway)
    : SharingDialog(QStringLiteral("addRecipientDialog"), 480), gateway_(std::move(gateway)) {
    setTitle(QStringLiteral("Add recipient"));
    setDismissible(false);  // not by a click outside
    closeOnEscapeWith(false);
    body()->addWidget(makeLabel(QStringLiteral("Name"), QStringLiteral("nameLabel"), QStringLiteral("secondary")));
    name_ = new QLineEdit;
    name_->setObjectName(QStringLiteral("nameField"));
    body()->addWidget(name_);
    nameError_ = makeLabel({}, QStringLiteral("nameError"), QStringLiteral("error"));
    nameError_->hide();
    body()->addWidget(nameError_);
    body()->addWidget(makeLabel(QStringLiteral("Email"), QStringLiteral("emailLabel"), QStringLiteral("secondary")));
    email_ = new QLineEdit;
    email_->setObjectName(QStringLiteral("emailField"));
    email_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    body()->addWidget(email_);
    emailError_ = makeLabel({}, QStringLiteral("emailError"), QStringLiteral("error"));
    emailError_->hide();
    body()->addWidget(emailError_);
    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("addProgress"));
    // An empty range (0 to 0) turns the bar into a moving busy indicator, since the request
    // reports no steps.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    body()->addWidget(progress_);
    errorLabel_ = makeLabel({}, QStringLiteral("addError"), QStringLiteral("error"));
    body()->addWidget(errorLabel_);

    cancel_ = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("cancelButton"));
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (!saving_) finish(false);
    });
    add_ = makeFilledButton(QStringLiteral("Add"), QStringLiteral("addButton"));
    connect(add_, &QPushButton::clicked, this, [this] { startDetached(_save(), QStringLiteral("Adding a recipient")); });
    setPrimaryAction(add_);
    // A field's check answered it as it was: editing it takes its line away.
    connect(name_, &QLineEdit::textChanged, nameError_, &QLabel::hide);
    connect(email_, &QLineEdit::textChanged, emailError_, &QLabel::hide);
    actions()->addWidget(cancel_);
    actions()->addWidget(add_);
    render();
}

// Checks both fields before combining the results, so two bad fields show both messages at once. A
// name of blanks only trims to empty and fails.
bool _AddRecipient::validate() {
    const bool nameOk = !name_->text().trimmed().isEmpty();
    const bool emailOk = isValidEmail(email_->text());
    nameError_->setText(QStringLiteral("Enter a name."));
    nameError_->setVisible(!nameOk);
    emailError_->setText(QStringLiteral("Enter a valid email."));
    emailError_->setVisible(!emailOk);
    return nameOk && emailOk;
}

void _AddRecipient::render() {
    setBusy(saving_);
    name_->setEnabled(!saving_);
    email_->setEnabled(!saving_);
    progress_->setVisible(saving_);
    errorLabel_->setVisible(error_.has_value());
    errorLabel_->setText(error_.value_or(QString()));
    cancel_->setEnabled(!saving_);
    add_->setEnabled(!saving_);
    add_->setText(saving_ ? QStringLiteral("Adding\u2026") : QStringLiteral("Add"));
}

QCoro::Task<void> _AddRecipient::_save() {
    // The order matters: while a request runs, a second call returns before validate() can touch
    // the error lines.
    if (saving_ || !validate()) co_return;
    QPointer<_AddRecipient> self(this);
    saving_ = true;
    error_.reset();  // the last attempt's reason does not answer this one
    render();
    // The copy lives in the coroutine's frame, so the call does not lean on a member of a dialog
    // that may be destroyed during the wait.
    const ConnectionsGateway gateway = gateway_;
    try {
        // The e-mail keeps its letter case; the backend compares in lower case.
        const QString name = name_->text().trimmed();
        auto adding = gateway.add(name, email_->text().trimmed());
        co_await std::move(adding);
        // The dialog may be gone or already finished after the wait, so self is tested before any
        // member is used.
        if (self && !self->isFinished()) finish(name);
    } catch (...) {
        if (!self || self->isFinished()) co_return;
        error_ = _error(std::current_exception());
        // Only a failure clears saving_: it unlocks the fields, with their text kept, for a retry.
        saving_ = false;
        render();
    }
}

}  // namespace kavro::ui
