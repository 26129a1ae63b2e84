/*
 * Lets the user create a collection, or edit the one passed in, through a single form. Recipient,
 * date, errors and the saving flag live in state_, while the text fields keep their own text until
 * draft() reads them. Handlers change state_ and then call update(), which sets the dependent
 * widgets from it; the recipient list is refreshed separately by fillRecipients(). _submit()
 * checks the name, hands the draft to the save action and keeps the form open if that fails. After
 * a successful save the draft becomes the dialog's result.
 */
#include "kavro_uploader/ui/collections/project_details_dialog.h"

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/character_limited_edits.h"
#include "kavro_uploader/ui/collections/collections_icons.h"
#include "kavro_uploader/ui/collections/shoot_date_picker.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

// Reads an ISO date with or without a time. Blank or unreadable text gives no date. A time close
// to midnight in another zone doesn't shift the result to a neighbouring day.
std::optional<QDate> parseShootDate(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    const QDate date = QDate::fromString(trimmed, Qt::ISODate);
    if (date.isValid()) return date;
    const QDateTime dateTime = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (dateTime.isValid()) {
        // The calendar date as written, whatever zone follows it.
        const QDate written = QDate::fromString(trimmed.left(10), Qt::ISODate);
        return written.isValid() ? written : dateTime.date();
    }
    return std::nullopt;
}

// Pads with zeros, so month 5 becomes "05" and the text always has the form parseShootDate()
// reads. It is used for the saved value and also as input for the label on the date button.
QString shootDateText(const QDate& date) {
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

namespace {

// The result points into the workspace's own list and is valid only as long as that workspace
// lives. An empty id means "no recipient" and is never looked up.
const UploaderClient* findClient(const UploaderWorkspace* workspace, const QString& id) {
    if (!workspace || id.isEmpty()) return nullptr;
    for (const UploaderClient& client : workspace->clients)
        if (client.id == id) return &client;
    return nullptr;
}

// The recipient the dialog starts with.
QString startingRecipient(const UploaderWorkspace* workspace, const std::optional<UploaderProject>& project) {
    // The project's client id is used if the workspace knows it. Otherwise a project with exactly
    // one model is matched by name: with the model " Anna" and a client "anna", that client is
    // chosen. When several clients share the name, the first one wins.
    QString id = project ? project->clientId : QString();
    if (!findClient(workspace, id) && project && project->models.size() == 1 && workspace) {
        // Older collections name their recipient only in their models.
        const QString wanted = project->models.front().trimmed().toLower();
        id.clear();
        for (const UploaderClient& client : workspace->clients)
            if (client.displayName.trimmed().toLower() == wanted) {
                id = client.id;
                break;
            }
    }
    // An id that no client has is dropped, so the form never starts with a recipient it cannot
    // list.
    return findClient(workspace, id) ? id : QString();
}

QLabel* caption(const QString& text, const QString& objectName) {
    QLabel* label = makeLabel(text, objectName, QStringLiteral("secondary"));
    label->setWordWrap(false);
    QFont f = label->font();
    f.setPixelSize(12);
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    return label;
}

// A caption with an icon, above its field.
QWidget* labelled(const QString& text, std::optional<CollectionGlyph> glyph, const QString& objectName, QWidget* field) {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    if (glyph) {
        auto* icon = new QLabel;
        icon->setPixmap(collectionGlyphPixmap(*glyph, 16, theme::scheme().primary));
        row->addWidget(icon);
    }
    row->addWidget(caption(text, objectName));
    row->addStretch();
    column->addLayout(row);
    column->addWidget(field);
    // The caption is a separate label, so the field needs the text as its own name for screen
    // readers.
    field->setAccessibleName(text);
    return block;
}

QLineEdit* textField(const QString& text, const QString& objectName) {
    // At most 500 characters typed; a longer stored text stays whole (Qt's own
    // maximum would cut it, and saving any other detail would then change it).
    auto* field = new LimitedLineEdit(500, text);
    field->setObjectName(objectName);
    return field;
}

// Shows its content at its full size; scrolls only when the window is lower.
class ContentScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // The scroll area takes ownership of the content. The filter lets eventFilter() below see its
    // layout requests.
    void setContent(QWidget* content) {
        setWidget(content);
        content->installEventFilter(this);
    }
    QSize sizeHint() const override {
        QWidget* content = widget();
        if (!content) return QScrollArea::sizeHint();
        // The content's fixed width, and the height it needs at that width.
        const int width = std::max(content->sizeHint().width(), content->minimumWidth());
        // Wrapped text gets taller as it gets narrower, so the height is asked for at the very
        // width used here; the plain size hint may assume another one.
        const int height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
        // The frame takes up its width on both sides: a frame of 1 adds 2 to each dimension.
        return QSize(width, height) + QSize(2 * frameWidth(), 2 * frameWidth());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A line shown or hidden in the content (an error) changes the height
        // it needs: the dialog grows or shrinks with it rather than scrolling.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
        // The event still has to reach QScrollArea's own handling, which follows the content's
        // size.
        return QScrollArea::eventFilter(watched, event);
    }
};

}  // namespace

_ProjectDetailsDialog::_ProjectDetailsDialog(std::shared_ptr<const UploaderWorkspace> workspace,
                                             std::optional<UploaderProject> project, ProjectSaveAction save,
                                             QWidget* parent)
    : Route(Route::Kind::Dialog, parent), workspace_(std::move(workspace)), project_(std::move(project)),
      save_(std::move(save)) {
    setObjectName(QStringLiteral("projectDetailsDialog"));
    const bool creating = !project_;
    state_.recipientId = startingRecipient(workspace_.get(), project_);
    // Kept unchanged while the dialog is open, so draft() can tell whether the user picked
    // somebody else.
    startingRecipientId_ = state_.recipientId;
    state_.shootDate = project_ ? parseShootDate(project_->shootDate) : std::nullopt;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new ContentScroll(this);
    scroll->setObjectName(QStringLiteral("projectDetailsScroll"));
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    // 520 for the fields plus a margin of 28 on each side, 576 in all. The margins set below must
    // match it.
    content->setFixedWidth(520 + 2 * 28);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 26, 28, 20);
    column->setSpacing(14);

    QLabel* title = makeLabel(creating ? QStringLiteral("Create collection") : QStringLiteral("Edit collection"),
                              QStringLiteral("projectDetailsTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(22);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    column->addWidget(title);

    error_ = makeLabel({}, QStringLiteral("projectDetailsError"), QStringLiteral("error"));
    error_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::scheme().error.name()));
    // Selectable, so the user can copy the message.
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(error_);
    column->addWidget(makeLabel(QStringLiteral("Only the collection name is required. Everything else can be added later."),
                                QStringLiteral("projectDetailsIntro"), QStringLiteral("secondary")));

    name_ = textField(project_ ? project_->name : QString(), QStringLiteral("projectNameField"));
    auto* nameBlock = new QWidget;
    auto* nameColumn = new QVBoxLayout(nameBlock);
    nameColumn->setContentsMargins(0, 0, 0, 0);
    nameColumn->setSpacing(4);
    nameColumn->addWidget(labelled(QStringLiteral("Collection / shoot name"), std::nullopt,
                                   QStringLiteral("projectNameCaption"), name_));
    nameError_ = makeLabel({}, QStringLiteral("projectNameError"), QStringLiteral("error"));
    nameError_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::scheme().error.name()));
    nameColumn->addWidget(nameError_);
    column->addWidget(nameBlock);
    // Without an error to clear, typing leaves the other widgets alone instead of refreshing them
    // at each key.
    connect(name_, &QLineEdit::textChanged, this, [this] {
        // The name's error line answers the name as it was; editing it is the fix.
        if (!state_.nameError) return;
        state_.nameError.reset();
        update();
    });

    recipient_ = new QComboBox;
    recipient_->setObjectName(QStringLiteral("projectRecipientChoice"));
    // An item model lets single rows be disabled, which fillRecipients() needs for blocked
    // clients.
    recipients_ = new QStandardItemModel(recipient_);
    recipient_->setModel(recipients_);
    recipient_->setMaxVisibleItems(12);
    // Needs the starting recipient, so state_ must be filled before this point.
    fillRecipients();
    // activated is sent only for a choice by the user. The setCurrentIndex() in fillRecipients()
    // doesn't send it, so refilling the list never comes back here.
    connect(recipient_, &QComboBox::activated, this, [this](int index) { chooseRecipient(index); });
    column->addWidget(labelled(QStringLiteral("Share with recipient (optional)"), CollectionGlyph::Group,
                               QStringLiteral("projectRecipientCaption"), recipient_));

    auto* dateRow = new QHBoxLayout;
    dateRow->setSpacing(10);
    location_ = textField(project_ ? project_->location : QString(), QStringLiteral("projectLocationField"));
    dateRow->addWidget(labelled(QStringLiteral("Location (optional)"), CollectionGlyph::Place,
                                QStringLiteral("projectLocationCaption"), location_),
                       1);
    auto* dateColumn = new QVBoxLayout;
    dateColumn->setSpacing(6);
    // Pushes the date buttons down, level with the location field, which has a caption above it.
    dateColumn->addStretch();
    auto* dateButtons = new QHBoxLayout;
    dateButtons->setSpacing(4);
    date_ = new QPushButton;
    date_->setObjectName(QStringLiteral("projectShootDateButton"));
    date_->setIcon(collectionIcon(CollectionGlyph::Calendar, theme::scheme().primary));
    date_->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: 1px solid %1; border-radius: 14px; "
                                        "padding: 10px 14px; color: %2; }"
                                        "QPushButton:disabled { color: rgba(255,255,255,97); }")
                             .arg(theme::scheme().outline.name(), theme::scheme().onSurface.name()));
    connect(date_, &QPushButton::clicked, this, [this] {
        startDetached(pickDate(), QStringLiteral("Shoot date picker failed"));
    });
    removeDate_ = new QToolButton;
    removeDate_->setObjectName(QStringLiteral("projectRemoveDateButton"));
    removeDate_->setIcon(collectionIcon(CollectionGlyph::Close, theme::scheme().onSurfaceVariant));
    removeDate_->setToolTip(QStringLiteral("Remove date"));
    removeDate_->setAccessibleName(QStringLiteral("Remove date"));
    removeDate_->setAutoRaise(true);
    // This is how a date is taken away again; closing the picker without a choice keeps the old
    // one.
    connect(removeDate_, &QToolButton::clicked, this, [this] {
        state_.shootDate.reset();
        update();
    });
    dateButtons->addWidget(date_);
    dateButtons->addWidget(removeDate_);
    dateColumn->addLayout(dateButtons);
    dateRow->addLayout(dateColumn);
    column->addLayout(dateRow);

    makeupArtist_ = textField(project_ ? project_->makeupArtist : QString(), QStringLiteral("projectMakeupArtistField"));
    column->addWidget(labelled(QStringLiteral("Makeup artist \u00B7 MUA (optional)"), CollectionGlyph::Brush,
                               QStringLiteral("projectMakeupArtistCaption"), makeupArtist_));

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    actions->addStretch();
    cancel_ = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("projectDetailsCancel"));
    // While a save is running, the dialog stays open to receive its outcome.
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (!state_.saving) finish();
    });
    submit_ = makeFilledButton({}, QStringLiteral("projectDetailsSave"));
    submit_->setIcon(collectionIcon(creating ? CollectionGlyph::Add : CollectionGlyph::Save, theme::scheme().onPrimary));
    connect(submit_, &QPushButton::clicked, this, [this] { startDetachedSubmit(); });
    setPrimaryAction(submit_);
    // A child of the button but in no layout: update() moves it into place by hand.
    progress_ = new Spinner(submit_, 18);
    progress_->setObjectName(QStringLiteral("projectDetailsProgress"));
    progress_->hide();
    actions->addWidget(cancel_);
    actions->addWidget(submit_);
    column->addLayout(actions);

    scroll->setContent(content);
    outer->addWidget(scroll);
    // The content's 576 plus 4 pixels to spare for a frame.
    setMaximumWidth(content->width() + 4);
    setDismissible(true);
    // Texts, visibility and the submit button's style get their first values here, so every widget
    // must exist by now.
    update();
    // Runs once control is back in the event loop, when the dialog has had a chance to be shown.
    // The timer is tied to the field and is dropped with it.
    QTimer::singleShot(0, name_, [field = QPointer<QLineEdit>(name_)] {
        if (field) field->setFocus(Qt::OtherFocusReason);
    });
}

void _ProjectDetailsDialog::startDetachedSubmit() { startDetached(_submit(), QStringLiteral("Saving the collection failed")); }

void _ProjectDetailsDialog::fillRecipients() {
    recipients_->clear();
    if (state_.recipientId.isEmpty()) {
        // Offered only while nothing is chosen: a choice cannot go back to none.
        auto* later = new QStandardItem(QStringLiteral("Share with recipient later"));
        // The empty id makes this row mean "no recipient", the same as in state_.
        later->setData(QString(), Qt::UserRole);
        recipients_->appendRow(later);
    }
    // With nobody chosen, row 0 is the "later" entry added above and the clients start at row 1.
    // With somebody chosen, they start at row 0.
    int current = 0;
    if (workspace_) {
        for (const UploaderClient& client : workspace_->clients) {
            auto* item = new QStandardItem(client.blocked ? client.displayName + QStringLiteral(" (sharing blocked)")
                                                          : client.displayName);
            item->setData(client.id, Qt::UserRole);
            item->setEditable(false);
            // A blocked client is listed but can't be picked. One who already is the recipient
            // still becomes the current row.
            if (client.blocked) item->setEnabled(false);
            // Before the append, the row count is the index the new row will get.
            if (client.id == state_.recipientId) current = recipients_->rowCount();
            recipients_->appendRow(item);
        }
    }
    recipient_->setCurrentIndex(current);
}

void _ProjectDetailsDialog::chooseRecipient(int comboIndex) {
    if (state_.saving) return;
    QStandardItem* item = recipients_->item(comboIndex);
    if (!item || !item->isEnabled()) {
        // The box may already show the refused row; refilling sets it back to the recipient in
        // state_.
        fillRecipients();
        return;
    }
    const QString id = item->data(Qt::UserRole).toString();
    if (id == state_.recipientId) return;
    state_.recipientId = id;
    // After the first choice the "later" row disappears, so the rows move up: a client picked at
    // row 2 is at row 1 afterwards.
    fillRecipients();
}

// The dialog may be destroyed while the picker is open, so `self` has to be tested before any
// member is touched. Saving is tested again because it can have begun in the meantime.
QCoro::Task<void> _ProjectDetailsDialog::pickDate() {
    QPointer<_ProjectDetailsDialog> self(this);
    if (state_.saving) co_return;
    const std::optional<QDate> picked = co_await pickShootDate(this, state_.shootDate);
    if (!self || !picked || state_.saving) co_return;
    state_.shootDate = picked;
    update();
}

// Collects the form into the values to save. A new collection with a recipient gets that name as
// its only model, and so does an edit that switches to another recipient. An edit that keeps the
// recipient, or has none, passes the stored models on, and a new one without a recipient has no
// models.
_ProjectDraft _ProjectDetailsDialog::draft() const {
    _ProjectDraft draft;
    draft.name = name_->text().trimmed();
    const UploaderClient* client = findClient(workspace_.get(), state_.recipientId);
    draft.clientId = client ? client->id : QString();
    draft.location = location_->text().trimmed();
    draft.shootDate = state_.shootDate ? shootDateText(*state_.shootDate) : QString();
    // The models name the collection's recipients, possibly several set by
    // another client; an edit that keeps the recipient keeps them whole.
    if (client && !(project_ && client->id == startingRecipientId_))
        draft.models = QStringList{client->displayName};
    else if (project_)
        draft.models = project_->models;
    draft.makeupArtist = makeupArtist_->text().trimmed();
    return draft;
}

QCoro::Task<void> _ProjectDetailsDialog::_submit() {
    QPointer<_ProjectDetailsDialog> self(this);
    // A second click or key press while a save is running must not start another.
    if (state_.saving) co_return;
    // Tested after trimming, as draft() trims too: a name of spaces only would be saved as empty.
    if (name_->text().trimmed().isEmpty()) {
        state_.nameError = QStringLiteral("Enter a collection name.");
        update();
        co_return;
    }
    // Taken once, so the values saved and the values returned at the end are the same.
    const _ProjectDraft result = draft();
    state_.saving = true;
    state_.nameError.reset();
    state_.error.reset();
    // Must be undone on the failure path below, or the dialog would stay busy after an error.
    setBusy(true);
    update();
    // A copy in the coroutine, because the member goes away with the dialog while the save may
    // still be running.
    const ProjectSaveAction save = save_;
    try {
        // Both the call and the wait are inside the try, so an action that throws before its first
        // suspension is handled like one that fails later.
        QCoro::Task<void> saving = save(result);
        co_await std::move(saving);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // With the dialog gone there is nowhere to show the error, and touching state_ would be
        // invalid.
        if (!self) co_return;
        state_.saving = false;
        state_.error = _cleanError(error);
        // Thrown again only to learn its type. PartlySaved turns the button into "Retry"; any
        // other failure clears that flag, even if an earlier attempt had set it.
        try {
            std::rethrow_exception(error);
        } catch (const PartlySaved&) {
            state_.partlySaved = true;
        } catch (...) {
            state_.partlySaved = false;
        }
        setBusy(false);
        update();
        co_return;
    }
    if (!self) co_return;
    // Reached only after a successful save. The type must stay the one pushFor() asks for in
    // openProjectDetailsDialog().
    finish(QVariant::fromValue(result));
}

// Sets the widgets from state_. It hides QWidget::update(), so a plain update() in this class
// refreshes the form and doesn't just ask for a repaint.
void _ProjectDetailsDialog::update() {
    const bool creating = !project_;
    const bool saving = state_.saving;
    error_->setText(state_.error.value_or(QString()));
    error_->setVisible(state_.error.has_value());
    nameError_->setText(state_.nameError.value_or(QString()));
    nameError_->setVisible(state_.nameError.has_value());
    date_->setText(state_.shootDate ? _projectDateLabel(shootDateText(*state_.shootDate))
                                    : QStringLiteral("Shoot date (optional)"));
    removeDate_->setVisible(state_.shootDate.has_value());
    // The fields are locked during a save, so what they show stays what was handed to the save
    // action.
    for (QWidget* w : std::initializer_list<QWidget*>{name_, recipient_, location_, date_, removeDate_, makeupArtist_,
                                                      cancel_, submit_})
        w->setEnabled(!saving);
    if (saving) {
        submit_->setText(creating ? QStringLiteral("Creating collection\u2026") : QStringLiteral("Saving changes\u2026"));
        submit_->setIcon(QIcon());
        // The left padding grows from 20 to 46 to make room for the spinner, which starts at 18
        // and takes the icon's place.
        submit_->setStyleSheet(QStringLiteral("QPushButton { padding: 10px 20px 10px 46px; }"));
        // Uses the size hint because the layout hasn't resized the button yet, and therefore has
        // to follow the new text and style. With a hint of 40 and a spinner of 18 the top lies at
        // 11.
        progress_->move(18, (submit_->sizeHint().height() - progress_->sizeHint().height()) / 2);
        progress_->show();
    } else {
        submit_->setText(state_.partlySaved ? QStringLiteral("Retry")
                         : creating         ? QStringLiteral("Create collection")
                                            : QStringLiteral("Save changes"));
        submit_->setIcon(state_.partlySaved ? QIcon()
                                            : collectionIcon(creating ? CollectionGlyph::Add : CollectionGlyph::Save,
                                                             theme::scheme().onPrimary));
        submit_->setStyleSheet(QStringLiteral("QPushButton { padding: 10px 20px; }"));
        progress_->hide();
    }
}

QCoro::Task<std::optional<_ProjectDraft>> openProjectDetailsDialog(QWidget* context, ProjectSaveAction save,
                                                                   std::shared_ptr<const UploaderWorkspace> workspace,
                                                                   std::optional<UploaderProject> project) {
    Navigator* navigator = Navigator::of(context);
    // Gives the same empty result as a cancelled dialog, so callers can't tell the two apart.
    if (!navigator) co_return std::nullopt;
    auto* dialog = new _ProjectDetailsDialog(std::move(workspace), std::move(project), std::move(save));
    // A draft that arrives here has already been saved by the save action; the caller only needs
    // to react to it.
    const std::optional<_ProjectDraft> draft = co_await navigator->pushFor<_ProjectDraft>(dialog);
    co_return draft;
}

}  // namespace kavro::ui
