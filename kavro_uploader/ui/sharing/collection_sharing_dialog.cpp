/*
 * Shows one of three views, the recipient picker, the add-contact form or the invitation code, and
 * derives the widgets' visible state from a handful of members. Handlers change info_, selected_,
 * assignment_, error_ or addForm_ and then call render(), which puts that state on screen.
 * Requests to the backend go through _run(), which holds busy_ while they last and turns an
 * exception into error_. A reply can arrive after the dialog was finished or destroyed, so the
 * coroutines test a QPointer and shown() before they go on. The result leaves through the shared
 * outcome_, read by showCollectionSharingDialog() after the push ends.
 */
#include "kavro_uploader/ui/sharing/collection_sharing_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "kavro_common/coro.h"
#include "kavro_connections/connections_gateway.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/connections_channel.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/keyboard/list_keys.h"
#include "kavro_uploader/ui/sharing/choice_list.h"
#include "kavro_uploader/ui/sharing/sharing_icons.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

namespace {

QProgressBar* makeBusyBar(const QString& objectName) {
    auto* bar = new QProgressBar;
    bar->setObjectName(objectName);
    // A range of 0 to 0 puts a QProgressBar in its indeterminate mode: it animates without a
    // value, as the length of a request is not known.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    return bar;
}

QLineEdit* makeField(const QString& placeholder, const QString& objectName) {
    auto* field = new QLineEdit;
    field->setObjectName(objectName);
    field->setPlaceholderText(placeholder);
    return field;
}

// Takes items until takeAt(0) gives null. Deleting a layout item does not delete its widget, so
// the widget is dealt with first; hide() is needed because deleteLater() leaves it on screen until
// the event loop runs again. Widgets inside a nested layout would not be reached, so each entry
// has to be a single widget that owns its own content, as recipientRow() makes it.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();  // a row's button may be the one being clicked
        }
        delete item;
    }
}

}  // namespace

// The fixed widgets of all three views are created once here and afterwards only shown, hidden or
// refilled; the recipient rows are made anew by renderRecipients(). outcome must not be null,
// since finishWith() and assign() write through it unchecked. The parameters are moved from in the
// initialiser list, so the body has to use the members, such as contacts_ and project_.
_CollectionSharingDialog::_CollectionSharingDialog(std::shared_ptr<CreatorBackend> backend, UploaderProject project,
                                                   std::vector<UploaderClient> contacts, ErrorTextFunction errorText,
                                                   Outcome outcome)
    : SharingDialog(QStringLiteral("collectionSharingDialog"), 560),
      backend_(std::move(backend)),
      project_(std::move(project)),
      contacts_(std::move(contacts)),
      errorText_(std::move(errorText)),
      outcome_(std::move(outcome)) {
    // Calling an empty std::function throws, and _run() calls errorText_ from inside its catch
    // block, so a fallback must be in place before the first request starts.
    if (!errorText_) errorText_ = [](std::exception_ptr error) { return _cleanError(error); };
    _clients = _shareable(contacts_);

    QLabel* name = makeLabel(project_.name, QStringLiteral("collectionName"));
    QFont nf = name->font();
    nf.setWeight(QFont::DemiBold);
    nf.setPixelSize(16);
    name->setFont(nf);
    body()->addWidget(name);
    progress_ = makeBusyBar(QStringLiteral("sharingProgress"));
    body()->addWidget(progress_);
    error_label_ = makeLabel({}, QStringLiteral("sharingError"), QStringLiteral("error"));
    body()->addWidget(error_label_);
    retry_ = makeTextButton(QStringLiteral("Retry"), QStringLiteral("retryButton"));
    connect(retry_, &QPushButton::clicked, this, [this] { startDetached(_loadSharing(), QStringLiteral("Sharing read")); });
    body()->addWidget(retry_, 0, Qt::AlignLeft);

    // The add form.
    addFormView_ = new QWidget;
    addFormView_->setObjectName(QStringLiteral("addContactForm"));
    auto* form = new QVBoxLayout(addFormView_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(6);
    form->addWidget(makeLabel(QStringLiteral("Add a contact to your recipient pool."), QStringLiteral("addFormIntro")));
    form->addSpacing(6);
    form->addWidget(makeLabel(QStringLiteral("Name"), QStringLiteral("nameLabel"), QStringLiteral("secondary")));
    nameField_ = makeField({}, QStringLiteral("nameField"));
    form->addWidget(nameField_);
    nameError_ = makeLabel({}, QStringLiteral("nameError"), QStringLiteral("error"));
    form->addWidget(nameError_);
    form->addWidget(makeLabel(QStringLiteral("Email"), QStringLiteral("emailLabel"), QStringLiteral("secondary")));
    emailField_ = makeField({}, QStringLiteral("emailField"));
    emailField_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    form->addWidget(emailField_);
    emailError_ = makeLabel({}, QStringLiteral("emailError"), QStringLiteral("error"));
    form->addWidget(emailError_);
    // A field's check answered it as it was: editing it takes its line away.
    connect(nameField_, &QLineEdit::textChanged, nameError_, &QLabel::hide);
    connect(emailField_, &QLineEdit::textChanged, emailError_, &QLabel::hide);
    body()->addWidget(addFormView_);

    // The recipient picker.
    pickerView_ = new QWidget;
    pickerView_->setObjectName(QStringLiteral("recipientPicker"));
    auto* picker = new QVBoxLayout(pickerView_);
    picker->setContentsMargins(0, 0, 0, 0);
    picker->setSpacing(10);
    auto* header = new QHBoxLayout;
    QLabel* sharedWith = makeLabel(QStringLiteral("Shared with"), QStringLiteral("sharedWithLabel"));
    QFont hf = sharedWith->font();
    hf.setWeight(QFont::DemiBold);
    sharedWith->setFont(hf);
    header->addWidget(sharedWith, 1);
    slots_ = makeLabel({}, QStringLiteral("slotCount"), QStringLiteral("secondary"));
    // Without wrapping, a text like "2 of 5 slots used" stays on one line while the heading beside
    // it takes the remaining width.
    slots_->setWordWrap(false);
    header->addWidget(slots_);
    picker->addLayout(header);
    noRecipients_ = makeLabel(QStringLiteral("No recipients yet."), QStringLiteral("noRecipients"), QStringLiteral("secondary"));
    picker->addWidget(noRecipients_);
    full_ = makeLabel(QStringLiteral("Sharing is full. Remove a recipient or upgrade to add someone."),
                      QStringLiteral("sharingFull"), QStringLiteral("error"));
    picker->addWidget(full_);
    recipients_ = new QWidget;
    recipients_->setObjectName(QStringLiteral("currentRecipients"));
    auto* recipientList = new QVBoxLayout(recipients_);
    recipientList->setContentsMargins(0, 0, 0, 0);
    recipientList->setSpacing(4);
    picker->addWidget(recipients_);

    addSection_ = new QWidget;
    addSection_->setObjectName(QStringLiteral("addRecipientSection"));
    auto* add = new QVBoxLayout(addSection_);
    add->setContentsMargins(0, 6, 0, 0);
    add->setSpacing(8);
    auto* addHeader = new QHBoxLayout;
    QLabel* addHeading = makeLabel(QStringLiteral("Add a recipient"), QStringLiteral("addRecipientHeading"));
    addHeading->setFont(hf);
    addHeader->addWidget(addHeading, 1);
    newRecipient_ = makeTextButton(QStringLiteral("New recipient"), QStringLiteral("newRecipientButton"));
    newRecipient_->setIcon(sharingIcon(SharingIcon::Add, theme::scheme().primary));
    connect(newRecipient_, &QPushButton::clicked, this, [this] { _openAddForm(); });
    addHeader->addWidget(newRecipient_);
    add->addLayout(addHeader);
    add->addWidget(makeLabel(QStringLiteral("Search recipient pool"), QStringLiteral("searchLabel"), QStringLiteral("secondary")));
    search_ = makeField(QStringLiteral("Name or email"), QStringLiteral("recipientSearch"));
    search_->addAction(sharingIcon(SharingIcon::Search, theme::scheme().onSurfaceVariant), QLineEdit::LeadingPosition);
    // render() reads the search text but does not write it, so this connection cannot call itself
    // again.
    connect(search_, &QLineEdit::textChanged, this, [this] { render(); });
    add->addWidget(search_);
    choices_ = new ChoiceListView;
    // Choosing sets the selection and keeps it when the same contact is chosen twice; only the
    // toggled signal below can clear it. Input is ignored during a request, so the selection stays
    // as it was when the request began.
    connect(choices_, &ChoiceListView::chosen, this, [this](const UploaderClient& contact) {
        if (busy_ || !info_ || !info_->allows(contact.email, contact.linkedUid)) return;
        selected_ = contact;
        render();
    });
    // With A selected, toggling A leaves nothing selected, and that needs no allows() check.
    // Toggling B instead moves the selection to B if allows() accepts B; otherwise A stays
    // selected.
    connect(choices_, &ChoiceListView::toggled, this, [this](const UploaderClient& contact) {
        if (busy_ || !info_) return;
        if (selected_ && selected_->id == contact.id) {
            selected_.reset();
        } else if (info_->allows(contact.email, contact.linkedUid)) {
            selected_ = contact;
        }
        render();
    });
    linkSearchFieldToList(search_, choices_);
    add->addWidget(choices_);
    noChoices_ = makeLabel({}, QStringLiteral("noChoices"), QStringLiteral("secondary"));
    add->addWidget(noChoices_);
    picker->addWidget(addSection_);
    addContact_ = makeTextButton(QStringLiteral("Add contact to pool"), QStringLiteral("addContactButton"));
    connect(addContact_, &QPushButton::clicked, this, [this] { _openAddForm(); });
    picker->addWidget(addContact_, 0, Qt::AlignLeft);

    limitsToggle_ = new QToolButton;
    limitsToggle_->setObjectName(QStringLiteral("sharingLimitsToggle"));
    limitsToggle_->setText(QStringLiteral("Sharing limits"));
    limitsToggle_->setCheckable(true);
    limitsToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    limitsToggle_->setIcon(sharingIcon(SharingIcon::ExpandMore, theme::scheme().onSurface));
    limitsToggle_->setAutoRaise(true);
    picker->addWidget(limitsToggle_, 0, Qt::AlignLeft);
    limits_ = new QWidget;
    limits_->setObjectName(QStringLiteral("sharingLimits"));
    auto* limitLines = new QVBoxLayout(limits_);
    limitLines->setContentsMargins(12, 0, 0, 0);
    // These lines are fixed explanatory text; the limit that render() applies is
    // info_->recipientLimit. They contain characters outside ASCII, the middle dot and the en
    // dash, hence the decoding with fromUtf8().
    for (const char* line : {"Pending invitations use a slot.",
                             "Free or trial: 1 \u00b7 15 GB: 3 \u00b7 50\u2013100 GB: 5 \u00b7 500 GB\u20131 TB: 10",
                             "If you downgrade, the earliest shares keep access up to your new limit. Saved Personal "
                             "Space copies remain."})
        limitLines->addWidget(makeLabel(QString::fromUtf8(line), QStringLiteral("sharingLimitLine"), QStringLiteral("secondary")));
    // toggled is emitted on a change only, so the closed state that matches the unchecked button
    // has to be set by hand.
    limits_->hide();
    connect(limitsToggle_, &QToolButton::toggled, this, [this](bool open) {
        limits_->setVisible(open);
        limitsToggle_->setIcon(sharingIcon(open ? SharingIcon::ExpandLess : SharingIcon::ExpandMore, theme::scheme().onSurface));
    });
    picker->addWidget(limits_);
    body()->addWidget(pickerView_);

    // The invitation view.
    invitationView_ = new QWidget;
    invitationView_->setObjectName(QStringLiteral("invitationView"));
    auto* invitation = new QVBoxLayout(invitationView_);
    invitation->setContentsMargins(0, 0, 0, 0);
    invitation->setSpacing(10);
    message_ = makeLabel({}, QStringLiteral("sharingMessage"));
    invitation->addWidget(message_);
    code_ = makeLabel({}, QStringLiteral("invitationCode"));
    QFont cf = code_->font();
    cf.setPixelSize(30);
    cf.setWeight(QFont::Bold);
    cf.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    code_->setFont(cf);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    invitation->addWidget(code_);
    invitation->addWidget(makeLabel(QStringLiteral("The recipient can also enter this code in Kavro Haven."),
                                    QStringLiteral("invitationHint"), QStringLiteral("secondary")));
    body()->addWidget(invitationView_);

    back_ = makeTextButton(QStringLiteral("Back"), QStringLiteral("backButton"));
    // Clearing error_ keeps a failed add from being shown above the picker. The focus moves after
    // render(), because the openers become visible again only then. render() shows newRecipient_
    // while slots are left and addContact_ when none are, and isVisibleTo() also counts hidden
    // parents, so at most one of them takes the focus.
    connect(back_, &QPushButton::clicked, this, [this] {
        error_.reset();
        addForm_ = false;
        render();
        // Back where the form was opened from.
        for (QPushButton* opener : {newRecipient_, addContact_})
            if (opener->isVisibleTo(this) && opener->isEnabled()) opener->setFocus(Qt::OtherFocusReason);
    });
    addToPool_ = makeFilledButton(QStringLiteral("Add to pool"), QStringLiteral("addToPoolButton"));
    connect(addToPool_, &QPushButton::clicked, this,
            [this] { startDetached(_addRecipient(), QStringLiteral("Adding a contact")); });
    done_ = makeTextButton(QStringLiteral("Done"), QStringLiteral("doneButton"));
    connect(done_, &QPushButton::clicked, this, [this] { finishWith(std::nullopt); });
    share_ = makeFilledButton(QStringLiteral("Share collection"), QStringLiteral("shareButton"));
    connect(share_, &QPushButton::clicked, this, [this] {
        if (selected_) startDetached(_share(*selected_), QStringLiteral("Sharing a collection"));
    });
    copyLink_ = makeTextButton(QStringLiteral("Copy invitation link"), QStringLiteral("copyInvitationLinkButton"));
    // Copying the link also closes the dialog with the assignment as its result, just as
    // invitationDone_ does.
    connect(copyLink_, &QPushButton::clicked, this, [this] {
        if (!assignment_) return;
        QGuiApplication::clipboard()->setText(assignment_->url);
        finishWith(assignment_);
    });
    invitationDone_ = makeFilledButton(QStringLiteral("Done"), QStringLiteral("invitationDoneButton"));
    connect(invitationDone_, &QPushButton::clicked, this, [this] { finishWith(assignment_); });
    for (QPushButton* b : {back_, addToPool_, done_, share_, copyLink_, invitationDone_}) actions()->addWidget(b);

    // info_ is still empty, so this first pass hides all three views; the read started next fills
    // info_ and renders again.
    render();
    startDetached(_loadSharing(), QStringLiteral("Sharing read"));
}

// Closing by button is refused while a request runs, and a second close cannot overwrite the first
// outcome. The outcome is written before finish(), so it is in place when
// showCollectionSharingDialog() resumes. An empty assignment finishes with false, meaning closed
// without sharing.
void _CollectionSharingDialog::finishWith(const std::optional<ProjectClientAssignment>& assignment) {
    if (busy_ || isFinished()) return;
    *outcome_ = assignment;
    finish(assignment.has_value());
}

// busy_ serves as the lock: a call made while another action waits returns without running its own
// and without an error. The order at the end matters: turn the exception into text, check that the
// dialog is still there, clear busy_, render, and only then move the focus. A dialog finished by
// its action keeps busy_ set, so a late click starts nothing.
QCoro::Task<void> _CollectionSharingDialog::_run(std::function<QCoro::Task<void>()> action) {
    if (busy_) co_return;
    // The dialog may be deleted while the action waits. This pointer lives in the coroutine's
    // frame and turns null then, so it has to be tested before shown(), which reads the object
    // itself.
    QPointer<_CollectionSharingDialog> self(this);
    busy_ = true;
    error_.reset();
    render();
    try {
        auto running = action();
        co_await std::move(running);
    } catch (...) {
        // errorText_ is a member, so it may be called only while the dialog exists; a failure that
        // arrives after closing is dropped. std::current_exception() gives the error only inside
        // the handler.
        if (self && self->shown()) error_ = errorText_(std::current_exception());
    }
    if (!self || !shown()) co_return;
    busy_ = false;
    render();
    // This waits until busy_ is cleared and render() has enabled the controls again, since the
    // checks below skip a disabled one. std::exchange() resets the flag, so the next action does
    // not move the focus too.
    if (std::exchange(focusAfterAdding_, false)) {
        // The keyboard was in the form, now hidden: on to sharing with the
        // added contact, or to the search when it could not be chosen.
        if (share_->isVisibleTo(this) && share_->isEnabled()) share_->setFocus(Qt::OtherFocusReason);
        else if (search_->isVisibleTo(this) && search_->isEnabled()) search_->setFocus(Qt::OtherFocusReason);
    }
}

// Used for the first read and for Retry. removeAndReread() calls _readSharing() directly instead:
// it already runs inside _run(), where a nested _run() would return at once because busy_ is set.
QCoro::Task<void> _CollectionSharingDialog::_loadSharing() {
    std::function<QCoro::Task<void>()> action = [this] { return _readSharing(); };
    auto running = _run(action);
    co_await std::move(running);
}

QCoro::Task<void> _CollectionSharingDialog::_readSharing() {
    QPointer<_CollectionSharingDialog> self(this);
    // Dropping the old data first hides the picker during the read, so nobody acts on outdated
    // slots. If the call throws, info_ stays empty, and that is the state in which render() offers
    // Retry.
    info_.reset();
    render();
    Json request = Json::object();
    request["projectId"] = project_.id.toStdString();
    const ConnectionsGateway gateway = connectionsGateway(backend_);
    auto reading = gateway.call(QStringLiteral("getCreatorProjectRecipients"), request);
    const Json reply = co_await std::move(reading);
    if (!self || !shown()) co_return;
    info_ = CollectionSharingInfo::fromJson(reply);
    render();
}

// Serves both the share button and the reminders. info_ may have changed since the button was
// drawn, so allows() is asked again, and a refused contact ends here without a message. The
// contact is taken by value because its row or the selection may be replaced while the request
// waits.
QCoro::Task<void> _CollectionSharingDialog::_share(UploaderClient contact) {
    if (!info_ || !info_->allows(contact.email, contact.linkedUid)) co_return;
    std::function<QCoro::Task<void>()> action = [this, contact] { return assign(contact); };
    auto running = _run(action);
    co_await std::move(running);
}

QCoro::Task<void> _CollectionSharingDialog::assign(UploaderClient contact) {
    QPointer<_CollectionSharingDialog> self(this);
    auto sharing = backend_->assignProjectClient(project_.id, contact.id);
    const ProjectClientAssignment assignment = co_await std::move(sharing);
    if (!self || !shown()) co_return;
    // Only an unlinked recipient with a code leads to the invitation view, where the dialog stays
    // open until the user closes it through finishWith(). A linked recipient, or an unlinked one
    // with an empty code, has nothing to pass on, and the dialog closes at once with the
    // assignment.
    if (!assignment.clientLinked && !assignment.code.isEmpty()) {
        assignment_ = assignment;
        render();
        co_return;
    }
    *outcome_ = assignment;
    // finish() is called directly because _run() still holds busy_ here, and finishWith() would
    // return without doing anything.
    finish(true);
}

// The question is asked outside _run(), so no progress bar shows while it is open. _run() tests
// busy_ again afterwards: if another action is running by then, the removal is dropped. entry is a
// copy, since render() may replace the row it came from while the question is open.
QCoro::Task<void> _CollectionSharingDialog::_remove(Json entry) {
    if (busy_) co_return;
    QPointer<_CollectionSharingDialog> self(this);
    const QString name = recipientText(entry, "displayName").value_or(QString());
    auto asking = confirmAction(this, QStringLiteral("Remove recipient?"),
                                name + QStringLiteral(" will lose access to this collection. Independent Personal "
                                                      "Space copies will remain."),
                                QStringLiteral("Remove"), QStringLiteral("removeRecipientDialog"),
                                Confirming::Destructive);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed || !self || !shown()) co_return;
    std::function<QCoro::Task<void>()> action = [this, entry] { return removeAndReread(entry); };
    auto running = _run(action);
    co_await std::move(running);
}

// Runs inside _run(), so removal and new read count as one action. If the removal works but the
// read fails, info_ stays empty and Retry reads the list again without repeating the removal. If
// the removal itself fails, the list is hidden as well, and Retry shows what the service now
// holds.
QCoro::Task<void> _CollectionSharingDialog::removeAndReread(Json entry) {
    QPointer<_CollectionSharingDialog> self(this);
    info_.reset();
    render();
    Json request = Json::object();
    request["projectId"] = project_.id.toStdString();
    // The request carries the field either way: the entry's own key, or a JSON null when the entry
    // is not an object or has no key.
    request["recipientKey"] = entry.is_object() && entry.contains("key") ? entry["key"] : Json(nullptr);
    const ConnectionsGateway gateway = connectionsGateway(backend_);
    auto removing = gateway.call(QStringLiteral("removeCreatorProjectRecipient"), request);
    co_await std::move(removing);
    if (!self || !shown()) co_return;
    auto reading = _readSharing();
    co_await std::move(reading);
}

// The focus comes last because the name field sits in a view that stays hidden until render() has
// seen addForm_. createdUnloaded_ is left alone, so typing the same name and email again after a
// failed reload still does not create a second contact.
void _CollectionSharingDialog::_openAddForm() {
    if (busy_) return;
    nameField_->clear();
    emailField_->clear();
    nameError_->clear();
    emailError_->clear();
    error_.reset();
    addForm_ = true;
    render();
    nameField_->setFocus(Qt::OtherFocusReason);
}

// Both fields are checked in one pass, so both messages can show together, and the label texts
// double as the result: two empty texts mean valid. A name of three spaces trims to nothing and
// gives "Enter a name." The labels are shown explicitly because editing a field hides its label,
// and new text alone would not bring it back.
bool _CollectionSharingDialog::validateAddForm() {
    const QString name = nameField_->text().trimmed();
    const QString email = emailField_->text().trimmed();
    nameError_->setText(name.isEmpty() ? QStringLiteral("Enter a name.") : QString());
    if (email.isEmpty()) {
        emailError_->setText(QStringLiteral("Enter the recipient email."));
    } else if (!isValidEmail(email)) {
        emailError_->setText(QStringLiteral("Enter a valid email address."));
    } else {
        emailError_->clear();
    }
    nameError_->setVisible(!nameError_->text().isEmpty());
    emailError_->setVisible(!emailError_->text().isEmpty());
    return nameError_->text().isEmpty() && emailError_->text().isEmpty();
}

QCoro::Task<void> _CollectionSharingDialog::_addRecipient() {
    // Testing busy_ before validating keeps the field messages from changing while a request runs.
    if (busy_ || !addForm_ || !validateAddForm()) co_return;
    const QString name = nameField_->text().trimmed();
    // The email is put in lower case, the name keeps its capitals. createAndSelect() compares this
    // form with the reloaded contacts and with createdUnloaded_.
    const QString email = emailField_->text().trimmed().toLower();
    std::function<QCoro::Task<void>()> action = [this, name, email] { return createAndSelect(name, email); };
    auto running = _run(action);
    co_await std::move(running);
}

// Creating and reloading are two steps, and createdUnloaded_ records that the first one worked. If
// createClient() succeeds and loadWorkspace() fails, the pair is kept and the form stays open.
// Pressing the button again with the same pair skips createClient(); with another email the pair
// differs and a new contact is created.
QCoro::Task<void> _CollectionSharingDialog::createAndSelect(QString name, QString email) {
    QPointer<_CollectionSharingDialog> self(this);
    const std::pair<QString, QString> contact{name, email};
    if (createdUnloaded_ != contact) {
        auto creating = backend_->createClient(name, email);
        co_await std::move(creating);
        if (!self) co_return;
        // self and shown() are tested apart: the contact exists from here on even if the dialog
        // was finished meanwhile, so it is recorded before leaving.
        createdUnloaded_ = contact;
        if (!shown()) co_return;
    }
    // Stays empty when the reload throws, which is how the code below tells failure from success.
    // The backend's own error is swallowed while the dialog is open, so the StateError can say
    // that the contact was added; once the dialog is closed, the error goes on to _run(), which
    // drops it.
    std::optional<UploaderWorkspace> workspace;
    try {
        auto loading = backend_->loadWorkspace();
        workspace = co_await std::move(loading);
    } catch (...) {
        // Added all the same: the form stays, saying so, and adding again
        // only reloads.
        if (!self || !shown()) throw;
    }
    if (!self || !shown()) co_return;
    if (!workspace)
        throw StateError((name + QStringLiteral(" was added to your recipient pool, but the list could not be reloaded."))
                             .toStdString());
    createdUnloaded_.reset();
    _clients = _shareable(workspace->clients);
    selected_.reset();
    // The new contact is looked up among the choices the picker would offer, by its trimmed
    // lower-case email. If it is not among them, or info_ is empty, nothing is selected; if
    // several match, the first is taken.
    if (info_) {
        const ContactFilter added = [email](const UploaderClient& c) { return c.email.trimmed().toLower() == email; };
        const auto found = _recipientChoices(*info_, _clients, added);
        if (!found.empty()) selected_ = found.front();
    }
    // Clearing a non-empty search already triggers a render() while addForm_ is still true, so the
    // call at the end is the one that leaves the form. The focus is left to _run(), as the
    // controls are disabled until busy_ is cleared.
    search_->clear();
    addForm_ = false;
    focusAfterAdding_ = true;
    render();
}

// Gives a new widget that the layout in renderRecipients() takes over. The click handlers hold
// copies of the entry and the contact, not references: a click can lead to info_ being reset and
// the row being removed while its coroutine is still running.
QWidget* _CollectionSharingDialog::recipientRow(const Json& entry) {
    const auto& scheme = theme::scheme();
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("recipientRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(12);
    const bool invited = isInvited(entry);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("recipientIcon"));
    icon->setPixmap(sharingPixmap(invited ? SharingIcon::Mail : SharingIcon::Person, 22, scheme.onSurfaceVariant));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* name = makeLabel(recipientText(entry, "displayName").value_or(QString()), QStringLiteral("recipientName"));
    texts->addWidget(name);
    texts->addWidget(makeLabel(recipientText(entry, "email").value_or(QString()) + QLatin1Char('\n') +
                                   (invited ? QStringLiteral("Invitation pending") : QStringLiteral("Has access")),
                               QStringLiteral("recipientDetails"), QStringLiteral("secondary")));
    layout->addLayout(texts, 1);
    // A reminder repeats the assignment through _share(), so it passes the same allows() check and
    // can end in the invitation view with its code. The button appears only when reminderContact()
    // finds a contact for this entry.
    if (const auto contact = reminderContact(entry, _clients)) {
        QPushButton* remind = makeTextButton(QStringLiteral("Send reminder"), QStringLiteral("sendReminderButton"));
        remind->setEnabled(!busy_);
        const UploaderClient target = *contact;
        connect(remind, &QPushButton::clicked, this,
                [this, target] { startDetached(_share(target), QStringLiteral("Sending a reminder")); });
        layout->addWidget(remind, 0, Qt::AlignVCenter);
    }
    auto* remove = new QToolButton;
    remove->setObjectName(QStringLiteral("removeRecipientButton"));
    remove->setToolTip(QStringLiteral("Remove recipient"));
    remove->setAccessibleName(QStringLiteral("Remove recipient"));
    remove->setIcon(sharingIcon(SharingIcon::Remove, scheme.onSurfaceVariant));
    remove->setAutoRaise(true);
    remove->setCursor(Qt::PointingHandCursor);
    remove->setEnabled(!busy_);
    connect(remove, &QToolButton::clicked, this,
            [this, entry] { startDetached(_remove(entry), QStringLiteral("Removing a recipient")); });
    layout->addWidget(remove, 0, Qt::AlignVCenter);
    return row;
}

// Rows are rebuilt on each render(), so their buttons follow the current busy_. Without info_ the
// list is left empty, not showing old entries.
void _CollectionSharingDialog::renderRecipients() {
    clearLayout(recipients_->layout());
    if (!info_) return;
    for (const Json& entry : info_->recipients) recipients_->layout()->addWidget(recipientRow(entry));
}

// Writes widgets from the state members and changes none of those members, so it can be called
// again at any point, also in the middle of an action.
void _CollectionSharingDialog::render() {
    setBusy(busy_);
    setTitle(assignment_ ? QStringLiteral("Invitation ready") : QStringLiteral("Share collection"));
    progress_->setVisible(busy_);
    error_label_->setVisible(error_.has_value());
    error_label_->setText(error_.value_or(QString()));
    retry_->setVisible(error_.has_value() && !info_);
    retry_->setEnabled(!busy_);

    // The form goes before the invitation and the invitation before the picker, so at most one of
    // the three is true. Before the first reply all are false, and the progress bar or the error
    // stands alone.
    const bool form = addForm_;
    const bool invitation = !form && assignment_.has_value();
    const bool picker = !form && !invitation && info_.has_value();
    addFormView_->setVisible(form);
    nameField_->setEnabled(!busy_);
    emailField_->setEnabled(!busy_);
    pickerView_->setVisible(picker);
    invitationView_->setVisible(invitation);

    renderRecipients();
    if (info_) {
        // With 2 recipients and a limit of 3 the label reads "2 of 3 slots used" and the add
        // section shows. At 3 of 3 the section, search included, gives way to the "full" message
        // and the button that only adds to the pool.
        const bool roomLeft = info_->count() < info_->recipientLimit;
        slots_->setText(QString::number(info_->count()) + QStringLiteral(" of ") +
                        QString::number(info_->recipientLimit) + QStringLiteral(" slots used"));
        noRecipients_->setVisible(info_->recipients.empty());
        full_->setVisible(!roomLeft);
        addSection_->setVisible(roomLeft);
        addContact_->setVisible(!roomLeft);
        addContact_->setEnabled(!busy_);
        newRecipient_->setEnabled(!busy_);
        search_->setEnabled(!busy_);
        if (roomLeft) {
            const auto list = _recipientChoices(*info_, _clients, searchFilter(search_->text()));
            choices_->setEnabled(!busy_);
            choices_->setVisible(!list.empty());
            noChoices_->setVisible(list.empty());
            // An empty list with an empty search means that the pool has nobody else to offer;
            // with text in the field, the filter found no match.
            noChoices_->setText(search_->text().isEmpty() ? QStringLiteral("No other recipients in your pool.")
                                                          : QStringLiteral("No matching recipients."));
            choices_->setChoices(list, selected_ ? selected_->id : QString());
        }
    }
    if (assignment_) {
        message_->setText(assignment_->sharingMessage());
        code_->setText(assignment_->code);
    }

    setPrimaryAction(form ? addToPool_ : invitation ? invitationDone_ : share_);
    back_->setVisible(form);
    addToPool_->setVisible(form);
    back_->setEnabled(!busy_);
    addToPool_->setEnabled(!busy_);
    const bool pickerActions = !form && !assignment_;
    done_->setVisible(pickerActions);
    done_->setEnabled(!busy_);
    // While info_ is missing the button stays visible but disabled; it disappears once a reply
    // shows that no slot is left.
    share_->setVisible(pickerActions && (!info_ || info_->count() < info_->recipientLimit));
    // selected_ can outlive the info_ it was chosen under, for example after a removal and a new
    // read, so it is checked against the current one.
    share_->setEnabled(!busy_ && selected_ && info_ && info_->allows(selected_->email, selected_->linkedUid));
    copyLink_->setVisible(invitation && !assignment_->url.isEmpty());
    invitationDone_->setVisible(invitation);
}

// Gives no assignment, and shows nothing, when context is null, has no navigator, or backend is
// null. The outcome has its own shared storage, so it can be read after the push ends without
// touching the dialog. It stays empty unless finishWith() or assign() stored an assignment.
QCoro::Task<std::optional<ProjectClientAssignment>> showCollectionSharingDialog(
    std::shared_ptr<CreatorBackend> backend, std::vector<UploaderClient> contacts, QWidget* context,
    UploaderProject project, ErrorTextFunction errorText) {
    Navigator* navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator || !backend) co_return std::nullopt;
    auto outcome = std::make_shared<std::optional<ProjectClientAssignment>>();
    auto* dialog = new _CollectionSharingDialog(std::move(backend), std::move(project), std::move(contacts),
                                                std::move(errorText), outcome);
    co_await navigator->push(dialog);
    std::optional<ProjectClientAssignment> result = *outcome;
    co_return result;
}

}  // namespace kavro::ui
