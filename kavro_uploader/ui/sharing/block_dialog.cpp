/*
 * Lets the user block an account and first decide what happens to the collections shared with
 * them. _preview holds the raw JSON; render() and _block() parse it afresh, and only _upgrade()
 * replaces it. _block() optionally copies collections and then sends the block, while _upgrade()
 * and open() run the actions handed to the constructor. busy_ keeps _block() and _upgrade() from
 * overlapping. Their coroutines can outlive the dialog, so after each wait they check that it
 * still exists before they touch its members.
 */
#include "kavro_uploader/ui/sharing/block_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_connections/connections_text.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

namespace {

QPushButton* makeOutlinedButton(const QString& text, const QString& objectName) {
    QPushButton* b = makeTextButton(text, objectName);
    b->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 18px; padding: 10px 16px; }")
                         .arg(theme::scheme().outline.name()));
    return b;
}

}  // namespace

_BlockDialog::_BlockDialog(ConnectionsGateway gateway, SharingConnection connection, Json preview,
                           StorageAction storageAction, OpenCollectionAction openCollection)
    : SharingDialog(QStringLiteral("blockDialog"), 560),
      gateway_(std::move(gateway)),
      connection_(std::move(connection)),
      storageAction_(std::move(storageAction)),
      openCollection_(std::move(openCollection)),
      _preview(std::move(preview)) {
    setDismissible(false);  // not by a click outside
    closeOnEscapeWith(false);
    setTitle(QStringLiteral("Block ") + connection_.displayName + QStringLiteral("?"));

    intro_ = makeLabel({}, QStringLiteral("blockIntro"), QStringLiteral("secondary"));
    body()->addWidget(intro_);

    shared_ = new QWidget;
    shared_->setObjectName(QStringLiteral("sharedCollectionChoices"));
    auto* shared = new QVBoxLayout(shared_);
    shared->setContentsMargins(0, 0, 0, 0);
    shared->setSpacing(10);
    figures_ = makeLabel({}, QStringLiteral("storageFigures"));
    shared->addWidget(figures_);
    save_ = makeFilledButton(QStringLiteral("Save to Personal Space, then block"), QStringLiteral("saveThenBlockButton"));
    connect(save_, &QPushButton::clicked, this, [this] { startDetached(_block(true), QStringLiteral("Blocking")); });
    shared->addWidget(save_);
    notice_ = makeLabel({}, QStringLiteral("blockNotice"), QStringLiteral("error"));
    shared->addWidget(notice_);
    manualToggle_ = makeOutlinedButton(QStringLiteral("Download files manually"), QStringLiteral("downloadManuallyButton"));
    // Only flips the flag; render() shows or hides the list, whose buttons exist already.
    connect(manualToggle_, &QPushButton::clicked, this, [this] {
        manual_ = !manual_;
        render();
    });
    shared->addWidget(manualToggle_);
    manualList_ = new QWidget;
    manualList_->setObjectName(QStringLiteral("manualDownloadList"));
    auto* manual = new QVBoxLayout(manualList_);
    manual->setContentsMargins(12, 0, 0, 0);
    manual->setSpacing(6);
    manual->addWidget(makeLabel(QStringLiteral("Open each collection and download what you need. Return here and "
                                               "choose Block without saving when finished."),
                                QStringLiteral("manualDownloadIntro"), QStringLiteral("secondary")));
    manualButtons_ = new QWidget;
    auto* buttons = new QVBoxLayout(manualButtons_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(4);
    manual->addWidget(manualButtons_);
    shared->addWidget(manualList_);
    upgrade_ = makeOutlinedButton(QStringLiteral("Upgrade your storage plan"), QStringLiteral("upgradeStorageButton"));
    connect(upgrade_, &QPushButton::clicked, this, [this] { startDetached(_upgrade(), QStringLiteral("Storage upgrade")); });
    shared->addWidget(upgrade_);
    body()->addWidget(shared_);

    block_ = makeOutlinedButton({}, QStringLiteral("blockWithoutSavingButton"));
    connect(block_, &QPushButton::clicked, this, [this] { startDetached(_block(false), QStringLiteral("Blocking")); });
    body()->addWidget(block_);

    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("blockProgress"));
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    body()->addWidget(progress_);
    progressLabel_ = makeLabel({}, QStringLiteral("blockProgressText"), QStringLiteral("secondary"));
    body()->addWidget(progressLabel_);
    errorLabel_ = makeLabel({}, QStringLiteral("blockError"), QStringLiteral("error"));
    body()->addWidget(errorLabel_);
    explanation_ = makeLabel({}, QStringLiteral("blockErrorExplanation"), QStringLiteral("secondary"));
    body()->addWidget(explanation_);
    saved_ = makeLabel({}, QStringLiteral("blockSavedCollections"), QStringLiteral("secondary"));
    body()->addWidget(saved_);

    cancel_ = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("cancelButton"));
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (!busy_) finish(false);
    });
    actions()->addWidget(cancel_);
    setSafeAction(cancel_);  // every other action blocks or leads to it
    // The list comes first because render() looks up its buttons to enable or disable them.
    renderManualList();
    render();
}

std::vector<SharedCollectionRef> _BlockDialog::_projects() const { return sharedCollectionsFrom(_preview); }

// Rebuilds one button per shared collection from _preview. It must run again whenever _preview is
// replaced, followed by render(), which sets the enabled state of the new buttons.
void _BlockDialog::renderManualList() {
    QLayout* layout = manualButtons_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // deleteLater() removes the button only once control is back in the event loop, so it
            // is hidden now to keep old and new buttons from showing together.
            w->hide();
            w->deleteLater();
        }
        // takeAt() hands over the layout item, and deleting the item does not delete its widget.
        delete item;
    }
    std::vector<SharedCollectionRef> projects;
    try {
        projects = _projects();
    } catch (...) {
        return;  // a malformed preview shows no list; render() reports it
    }
    for (const SharedCollectionRef& collection : projects) {
        QPushButton* open = makeTextButton(collection.name, QStringLiteral("openSharedCollectionButton"));
        open->setProperty("collectionId", collection.id);
        // render() reads this property back to keep the button disabled even when the dialog is
        // idle.
        open->setProperty("unavailable", collection.unavailable);
        connect(open, &QPushButton::clicked, this,
                [this, collection] { startDetached(this->open(collection), QStringLiteral("Opening a collection")); });
        static_cast<QVBoxLayout*>(layout)->addWidget(open, 0, Qt::AlignLeft);
    }
}

// Brings every control in line with the state and the preview. It changes no state itself, so it
// can be called after any step. A preview that cannot be parsed leaves the default one in place
// and its reason goes to the error line.
void _BlockDialog::render() {
    setBusy(busy_);
    BlockPreview preview;
    std::optional<QString> readError;
    try {
        preview = BlockPreview::fromJson(_preview);
    } catch (...) {
        readError = _error(std::current_exception());
    }
    const bool hasShared = !preview.projects.empty();
    const bool linked = preview.hasLinked();
    const bool unavailable = preview.hasUnavailable();

    intro_->setText(hasShared ? QStringLiteral("Choose what to keep before shared collections disappear. Your own "
                                               "saved copies remain available.")
                              : QStringLiteral("Sharing and notifications will stop in both directions. Your own "
                                               "collections and independent saved copies remain available."));
    shared_->setVisible(hasShared);
    if (hasShared) {
        figures_->setText(QStringLiteral("Additional space needed: ") + _bytes(preview.required) +
                          QStringLiteral(". Personal storage: ") + _bytes(preview.used) + QStringLiteral(" of ") +
                          _bytes(preview.limit) + QStringLiteral(" used."));
        save_->setEnabled(!busy_ && preview.canSave);
        QString notice;
        // The first matching reason wins. With one unavailable and one linked collection, only the
        // unavailable notice shows; lack of space is named only when neither kind is present.
        if (unavailable) {
            notice = QStringLiteral("Some collections are no longer shared with your account. They cannot be saved "
                                    "or downloaded now.");
        } else if (linked) {
            notice = QStringLiteral("Linked collections currently need to be downloaded manually before blocking. "
                                    "Personal Space saving is available for hosted collections.");
        } else if (!preview.canSave) {
            notice = QStringLiteral("There is not enough Personal Space. Free space, purchase a larger plan, or "
                                    "download the files manually.");
        }
        notice_->setText(notice);
        notice_->setVisible(!notice.isEmpty());
        manualToggle_->setEnabled(!busy_);
        manualList_->setVisible(manual_);
        for (auto* open : manualButtons_->findChildren<QPushButton*>())
            open->setEnabled(!busy_ && !open->property("unavailable").toBool());
        // Buying space is offered only where space is the obstacle or will be used: not for linked
        // or unavailable collections, and not when nothing more is required.
        upgrade_->setVisible(!linked && !unavailable && preview.required > 0);
        upgrade_->setEnabled(!busy_);
    }
    block_->setText(hasShared ? QStringLiteral("Block without saving") : QStringLiteral("Block account"));
    block_->setEnabled(!busy_);

    progress_->setVisible(busy_);
    progressLabel_->setVisible(busy_);
    // _upgrade() sets no progress text, so its wait shows the fallback; _block() supplies its own
    // text for each step.
    progressLabel_->setText(progressText_.value_or(QStringLiteral("Refreshing storage\u2026")));
    // A failed action takes precedence over an unreadable preview. The explanation below depends
    // on error_ alone, so a mere read error shows without it.
    const std::optional<QString> shownError = error_ ? error_ : readError;
    errorLabel_->setVisible(shownError.has_value());
    errorLabel_->setText(shownError.value_or(QString()));
    explanation_->setVisible(error_.has_value());
    // Once a block request has gone out, a failure does not prove that it had no effect, so the
    // text stops saying that blocking has not completed. As blockSent_ stays set, this also holds
    // for errors of later attempts.
    explanation_->setText(blockSent_ ? QStringLiteral("The block could not be confirmed. Refresh your pool to check "
                                                      "its status. Saved copies remain available.")
                                     : QStringLiteral("Blocking has not completed. Your independent saved copies are "
                                                      "kept; you can retry."));
    saved_->setVisible(error_.has_value() && !savedNames_.isEmpty());
    saved_->setText(QStringLiteral("Saved to Personal Space: ") + savedNames_.join(QStringLiteral(", ")) +
                    QStringLiteral("."));
    cancel_->setEnabled(!busy_);
}

// Works in three stages: parse the preview and, without `preserve`, ask for confirmation; copy
// what is still unsaved; send the block. An exception in a copy skips the block request, so with
// `preserve` the account is blocked only after each listed copy succeeded.
QCoro::Task<void> _BlockDialog::_block(bool preserve) {
    if (busy_) co_return;
    QPointer<_BlockDialog> self(this);
    const auto shown = [&self] { return self && !self->isFinished(); };
    std::vector<SharedCollectionRef> toSave;
    try {
        // Parsed even when nothing is to be saved: an unreadable preview ends the attempt with an
        // error before the confirmation and before any request.
        const BlockPreview preview = BlockPreview::fromJson(_preview);
        if (!preserve) {
            auto asking = confirmAction(
                this,
                preview.projects.empty() ? QStringLiteral("Block this account?") : QStringLiteral("Block without saving?"),
                QStringLiteral("Shared collections will be hidden and new sharing and notifications will stop in both "
                               "directions. Independent Personal Space copies and files already downloaded remain. "
                               "Previously shared links and downloaded files cannot be erased by blocking."),
                QStringLiteral("Block now"), QStringLiteral("confirmBlockDialog"), Confirming::Destructive);
            const bool confirmed = co_await std::move(asking);
            // The confirmation does not set busy_, so another action may have started meanwhile
            // and busy_ is tested again. shown() must come before it, because busy_ cannot be read
            // once the dialog is destroyed.
            if (!confirmed || !shown() || busy_) co_return;
        }
        // Leaves out what an earlier attempt copied. If A was saved and B failed out of A, B and
        // C, the retry holds B and C and counts "1 of 2", then "2 of 2".
        for (const SharedCollectionRef& c : preview.collectionsToSave())
            if (!savedIds_.count(c.id)) toSave.push_back(c);
    } catch (...) {
        if (!shown()) co_return;
        error_ = _error(std::current_exception());
        render();
        co_return;
    }

    // No wait lies between the last test of busy_ and this line, so two calls cannot both get past
    // it.
    busy_ = true;
    error_.reset();
    render();
    // Kept in the frame: the steps go on even when the dialog is closed.
    const ConnectionsGateway gateway = gateway_;
    const SharingConnection connection = connection_;
    try {
        if (preserve) {
            const int count = static_cast<int>(toSave.size());
            for (int i = 0; i < count; ++i) {
                // The reference stays valid across the wait because toSave belongs to the frame
                // and is not changed in the loop.
                const SharedCollectionRef& collection = toSave[static_cast<size_t>(i)];
                if (shown()) {
                    progressText_ = QStringLiteral("Saving collection ") + QString::number(i + 1) +
                                    QStringLiteral(" of ") + QString::number(count) + QStringLiteral("\u2026");
                    render();
                    // Paints the new step at once instead of waiting for the event loop.
                    repaint();
                }
                auto copying = gateway.copy(collection.id);
                co_await std::move(copying);
                // Tests only that the object exists, not that it is still open: the copy has been
                // made and is recorded either way. It is recorded after the wait, so a failed copy
                // is tried again.
                if (self) {
                    self->savedIds_.insert(collection.id);
                    self->savedNames_ << collection.name;
                }
            }
        }
        if (shown()) {
            progressText_ = QStringLiteral("Applying block\u2026");
            render();
        }
        // Set before the request, since an error while waiting already leaves the outcome unknown.
        if (self) blockSent_ = true;
        auto blocking = gateway.setBlocked(connection, true, preserve);
        co_await std::move(blocking);
        if (shown()) finish(true);
    } catch (...) {
        // Without a dialog on show there is nowhere to report to, so the error ends here.
        // Otherwise the buttons come back and savedIds_ carries over to the retry.
        if (!shown()) co_return;
        error_ = _error(std::current_exception());
        busy_ = false;
        progressText_.reset();
        render();
    }
}

// Runs the storage action if there is one and reads the preview again in either case. If either
// step throws, the old preview and its list stay.
QCoro::Task<void> _BlockDialog::_upgrade() {
    if (busy_) co_return;
    QPointer<_BlockDialog> self(this);
    const auto shown = [&self] { return self && !self->isFinished(); };
    busy_ = true;
    render();
    const ConnectionsGateway gateway = gateway_;
    const SharingConnection connection = connection_;
    const StorageAction storage = storageAction_;
    try {
        if (storage) {
            auto plans = storage();
            co_await std::move(plans);
        }
        auto previewing = gateway.preview(connection);
        Json preview = co_await std::move(previewing);
        if (shown()) {
            _preview = std::move(preview);
            renderManualList();
        }
    } catch (...) {
        if (shown()) error_ = _error(std::current_exception());
    }
    // Success and failure both come through here, so busy_ is released on a dialog that is still
    // open.
    if (!shown()) co_return;
    busy_ = false;
    render();
}

// Takes the collection by value: the button that started it can be deleted by a list rebuild while
// the opening is still awaited. busy_ stays untouched, so the dialog remains usable meanwhile.
QCoro::Task<void> _BlockDialog::open(SharedCollectionRef collection) {
    if (busy_ || collection.unavailable || !openCollection_) co_return;
    QPointer<_BlockDialog> self(this);
    const OpenCollectionAction openCollection = openCollection_;
    try {
        auto opening = openCollection(collection);
        co_await std::move(opening);
    } catch (...) {
        if (!self || self->isFinished()) co_return;
        error_ = _error(std::current_exception());
        render();
    }
}

}  // namespace kavro::ui
