/*
 * Shows a pool of sharing connections as a filtered list and runs the reports, blocks, unblocks
 * and additions started from it. A load replaces the pool and its search index together, while
 * typing and the chips only pick other rows of the pool already held. Loads, changes and reports
 * are coroutines that hold copies of what they need and a QPointer to the page, tested after a
 * suspension before the page is touched again. They alter the state fields first and then call
 * render(), which brings the widgets in line with them.
 */
#include "kavro_uploader/ui/sharing/connections_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "kavro_connections/connections_text.h"
#include "kavro_connections/sharing_pool.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/keyboard/list_keys.h"
#include "kavro_uploader/ui/sharing/add_recipient_dialog.h"
#include "kavro_uploader/ui/sharing/block_dialog.h"
#include "kavro_uploader/ui/sharing/connection_list.h"
#include "kavro_uploader/ui/sharing/report_dialog.h"
#include "kavro_uploader/ui/sharing/sharing_dialog.h"
#include "kavro_uploader/ui/sharing/sharing_icons.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/clipped_text.h"

namespace kavro::ui {

namespace {

constexpr int kContentWidth = 920;

// The chip is checkable, so a click flips it by itself; render() then sets the real state from
// blockedOnly_. The kavroChip property is what the selector in chipStyle() matches, so a chip
// without it would keep the plain button look.
QPushButton* makeChip(const QString& text, const QString& objectName) {
    auto* chip = new QPushButton(text);
    chip->setObjectName(objectName);
    chip->setCheckable(true);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setProperty("kavroChip", true);
    return chip;
}

// The scheme's colours are written into the string when this is called. %2 appears twice, so a
// checked chip's border takes its fill colour and seems to vanish.
QString chipStyle() {
    const auto& s = theme::scheme();
    return QStringLiteral(
               "QPushButton[kavroChip=\"true\"] { border: 1px solid %1; border-radius: 10px; padding: 7px 14px; "
               "background: transparent; }"
               "QPushButton[kavroChip=\"true\"]:checked { background-color: %2; color: %3; border-color: %2; }")
        .arg(s.outline.name(), s.primaryContainer.name(), s.onPrimaryContainer.name());
}

}  // namespace

// Builds the widgets top to bottom, then draws the first state and starts the first load. The
// widgets are made without a parent and get one when the layout that holds them belongs to a
// widget, so the page ends up owning them and nothing here is deleted by hand.
ConnectionsScreen::ConnectionsScreen(ConnectionsGateway gateway, bool professional, StorageAction storageAction,
                                     OpenCollectionAction openCollection, PoolAction changeAction, QWidget* parent)
    : Route(Kind::Page, parent),
      gateway_(std::move(gateway)),
      professional_(professional),
      storageAction_(std::move(storageAction)),
      openCollection_(std::move(openCollection)),
      changeAction_(std::move(changeAction)) {
    setObjectName(QStringLiteral("connectionsScreen"));
    setProperty("kavroPage", true);
    const auto& scheme = theme::scheme();
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // App bar.
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("poolAppBar"));
    markKeyRegion(bar);
    bar->setFixedHeight(56);  // both kinds of pool put their title in the same place
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 10, 16, 10);
    auto* back = new QToolButton;
    back->setObjectName(QStringLiteral("backButton"));
    back->setToolTip(QStringLiteral("Back"));
    back->setAccessibleName(QStringLiteral("Back"));
    back->setIcon(sharingIcon(SharingIcon::Back, scheme.onSurface, 22));
    back->setIconSize({22, 22});
    back->setAutoRaise(true);
    connect(back, &QToolButton::clicked, this, [this] { finish(); });
    barLayout->addWidget(back);
    QLabel* title = makeLabel(professional_ ? QStringLiteral("Recipient Pool") : QStringLiteral("Professional Pool"),
                              QStringLiteral("poolTitle"));
    QFont tf = title->font();
    tf.setPixelSize(22);
    tf.setWeight(QFont::Bold);
    title->setFont(tf);
    barLayout->addWidget(title, 1);
    refresh_ = new QToolButton;
    refresh_->setObjectName(QStringLiteral("refreshButton"));
    refresh_->setToolTip(QStringLiteral("Refresh"));
    refresh_->setAccessibleName(QStringLiteral("Refresh"));
    refresh_->setIcon(sharingIcon(SharingIcon::Refresh, scheme.onSurface, 22));
    refresh_->setIconSize({22, 22});
    refresh_->setAutoRaise(true);
    connect(refresh_, &QToolButton::clicked, this, [this] { startDetached(_load(), QStringLiteral("Pool load")); });
    barLayout->addWidget(refresh_);
    if (professional_) {
        QPushButton* add = makeTextButton(QStringLiteral("Add"), QStringLiteral("addRecipientButton"));
        add->setIcon(sharingIcon(SharingIcon::Add, scheme.primary));
        connect(add, &QPushButton::clicked, this, [this] { startDetached(_add(), QStringLiteral("Adding a recipient")); });
        barLayout->addWidget(add);
    }
    root->addWidget(bar);

    // Body: a centred column.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(24, 8, 24, 0);
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("poolColumn"));
    markKeyRegion(column);
    column->setMaximumWidth(kContentWidth);
    auto* body = new QVBoxLayout(column);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);
    // The column's stretch of 100 against the spacers' 0 gives it the width first; once it reaches
    // its maximum, the spacers share what is left. In a 1400 pixel page, 48 go to the margins, 920
    // to the column and about 216 to each side.
    row->addStretch();
    row->addWidget(column, 100);
    row->addStretch();
    root->addLayout(row, 1);

    body->addWidget(makeLabel(professional_ ? QStringLiteral("People you share collections with.")
                                            : QStringLiteral("Professionals who have shared collections with you."),
                              QStringLiteral("poolIntro"), QStringLiteral("secondary")));
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("poolSearch"));
    search_->setPlaceholderText(QStringLiteral("Search by name"));
    search_->setAccessibleName(QStringLiteral("Search by name"));
    search_->addAction(sharingIcon(SharingIcon::Search, scheme.onSurfaceVariant), QLineEdit::LeadingPosition);
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this, [this] { refilter(); });
    body->addWidget(search_);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    allChip_ = makeChip(QStringLiteral("All"), QStringLiteral("allChip"));
    blockedChip_ = makeChip(QStringLiteral("Blocked by me"), QStringLiteral("blockedByMeChip"));
    for (QPushButton* chip : {allChip_, blockedChip_}) {
        chip->setStyleSheet(chipStyle());
        chips->addWidget(chip);
    }
    chips->addStretch();
    // Connected to clicked, which setChecked() does not emit, so render() can set the chips
    // without starting another filter run.
    connect(allChip_, &QPushButton::clicked, this, [this] { setBlockedFilter(false); });
    connect(blockedChip_, &QPushButton::clicked, this, [this] { setBlockedFilter(true); });
    body->addLayout(chips);

    // The progress bar and the error line share one strip whose height
    // never changes: a line that shows or goes moves no row of the list
    // under the pointer.
    auto* strip = new QWidget;
    strip->setObjectName(QStringLiteral("poolStatusStrip"));
    auto* stripColumn = new QVBoxLayout(strip);
    stripColumn->setContentsMargins(0, 0, 0, 0);
    stripColumn->setSpacing(2);
    progress_ = new QProgressBar;
    progress_->setObjectName(QStringLiteral("poolProgress"));
    // An equal minimum and maximum of 0 makes Qt draw a busy bar with no percentage, as a load
    // reports no progress.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    // Hidden widgets normally give up their place in a layout. Without this the error line would
    // jump up each time the bar is hidden at the end of a load.
    QSizePolicy keepsHeight = progress_->sizePolicy();
    keepsHeight.setRetainSizeWhenHidden(true);
    progress_->setSizePolicy(keepsHeight);
    stripColumn->addWidget(progress_);
    auto* errorRow = new QHBoxLayout;
    errorLabel_ = new ClippedText;
    errorLabel_->setObjectName(QStringLiteral("poolError"));
    errorLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(scheme.error.name()));
    errorRow->addWidget(errorLabel_, 1);
    retry_ = makeTextButton(QStringLiteral("Retry"), QStringLiteral("retryButton"));
    // The action is moved out of retryAction_ before it is called, because it may reach
    // showError(), which assigns that field and would destroy the function while it is still
    // running.
    connect(retry_, &QPushButton::clicked, this, [this] {
        // What failed, tried again: by default the list's load.
        const std::function<void()> again = std::exchange(retryAction_, nullptr);
        if (again) again();
        else startDetached(_load(), QStringLiteral("Pool load"));
    });
    errorRow->addWidget(retry_);
    stripColumn->addLayout(errorRow);
    // Measured from size hints, so room for the taller of button and label is kept even while both
    // are hidden. With a 32 pixel button and an 18 pixel label this gives 4 + 2 + 32 = 38.
    strip->setFixedHeight(progress_->height() + stripColumn->spacing() +
                          std::max(retry_->sizeHint().height(), errorLabel_->sizeHint().height()));
    body->addWidget(strip);
    empty_ = makeLabel(QStringLiteral("No matching accounts."), QStringLiteral("noMatchingAccounts"), QStringLiteral("secondary"));
    body->addWidget(empty_);

    list_ = new ConnectionListView;
    // The signal lends a reference, but _change() and _report() take the connection by value, so
    // their frames keep a copy after the signal has returned.
    connect(list_, &ConnectionListView::changeRequested, this,
            [this](const SharingConnection& c) { startDetached(_change(c), QStringLiteral("Pool change")); });
    connect(list_, &ConnectionListView::reportRequested, this,
            [this](const SharingConnection& c) { startDetached(_report(c), QStringLiteral("Abuse report")); });
    linkSearchFieldToList(search_, list_);
    body->addWidget(list_, 1);

    // Both calls need every widget above to exist: render() touches the chips, the strip and the
    // list, and _load() runs up to its first suspension before it returns.
    render();
    startDetached(_load(), QStringLiteral("Pool load"));
}

// Filters again even when the value is unchanged: clicking the chip that is already on unchecks
// it, and the render() at the end of refilter() checks it again.
void ConnectionsScreen::setBlockedFilter(bool on) {
    blockedOnly_ = on;
    refilter();
}

void ConnectionsScreen::refilter() {
    // The rows are positions in connections_, the same vector the index was built from, so the two
    // must go together. If the first and third of three connections match, the rows are 0 and 2,
    // and the second card shows connections_[2]. This comes before render(), which reads the row
    // count for the empty label.
    list_->showConnections(connections_, searchIndex_.visible(*connections_, search_->text(), blockedOnly_));
    render();
}

// Copies the state fields to the widgets and changes none of the fields, so it can be called at
// any time and must be called after they change. The empty label waits until loading is over, so a
// first load does not claim that nothing matches.
void ConnectionsScreen::render() {
    refresh_->setEnabled(!loading_);
    allChip_->setChecked(!blockedOnly_);
    blockedChip_->setChecked(blockedOnly_);
    progress_->setVisible(loading_);
    errorLabel_->setVisible(error_.has_value());
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setToolTip(error_.value_or(QString()));  // the whole line, where it is cut
    retry_->setVisible(error_.has_value());
    empty_->setVisible(!loading_ && list_->connectionModel()->rowCount() == 0);
    list_->setBusy(busy_);
    list_->setChangingId(changingId_);
}

// Returns true when the list was replaced, and also when a newer run has taken over while the page
// still exists, since that run will report its own outcome. False means the load failed or the
// page is gone. Failures become the error line here and are not thrown on to the caller.
QCoro::Task<bool> ConnectionsScreen::_load() {
    QPointer<ConnectionsScreen> self(this);
    const RunMarker::Token run = loads_.begin();
    loading_ = true;
    showError(std::nullopt);
    render();
    const ConnectionsGateway gateway = gateway_;
    bool listed = false;
    try {
        auto loading = gateway.load();
        const Json reply = co_await std::move(loading);
        // The page is tested first because loads_ is one of its members. A run that is no longer
        // current leaves the list, the error and loading_ alone, so a late reply cannot overwrite
        // newer data or stop the progress bar too early.
        if (!self || !loads_.isCurrent(run)) co_return self != nullptr;
        // The new vector and its index are built before connections_ is replaced, so a reply that
        // cannot be parsed leaves the old cards on show.
        auto loaded = std::make_shared<const std::vector<SharingConnection>>(sharingConnectionsFrom(reply));
        searchIndex_ = ConnectionSearchIndex(*loaded);
        connections_ = std::move(loaded);
        list_->showConnections(connections_, searchIndex_.visible(*connections_, search_->text(), blockedOnly_));
        listed = true;
    } catch (...) {
        // The same test as after the reply, so an outdated run's failure does not appear over a
        // newer run.
        if (!self || !loads_.isCurrent(run)) co_return self != nullptr;
        showError(_error(std::current_exception()));
    }
    loading_ = false;
    render();
    co_return listed;
}

// Only stores the line and its action; the caller must call render() to show them. Both are
// replaced together, so an old action cannot stay behind a new message. Without an action, "Retry"
// loads the list.
void ConnectionsScreen::showError(std::optional<QString> error, std::function<void()> retry) {
    error_ = std::move(error);
    retryAction_ = std::move(retry);
}

// Unblocks after a question, or opens the block dialog after fetching a preview, then runs the
// pool action and reloads. busy_ stays set through all of it, and a request that arrives meanwhile
// is dropped, not queued. Paths that return early with the page still there must clear busy_
// themselves, as they skip the last lines.
QCoro::Task<void> ConnectionsScreen::_change(SharingConnection connection) {
    if (busy_) co_return;
    QPointer<ConnectionsScreen> self(this);
    QPointer<Navigator> navigator = Navigator::of(this);
    // Kept in the frame: the page may go away while this runs.
    const ConnectionsGateway gateway = gateway_;
    const PoolAction changeAction = changeAction_;
    busy_ = true;
    changingId_ = connection.id;
    showError(std::nullopt);  // an earlier failure's line goes as the action is tried again
    render();
    try {
        if (!connection.blockedByMe) {
            std::optional<Json> preview;
            try {
                auto previewing = gateway.preview(connection);
                preview = co_await std::move(previewing);
            } catch (...) {
                // "Retry" asks for the preview again, not merely for the list.
                if (self)
                    showError(_error(std::current_exception()), [this, connection] {
                        startDetached(_change(connection), QStringLiteral("Pool change"));
                    });
            }
            // Reached after success and failure alike. An empty preview means the request threw,
            // and its error line is already stored and only needs drawing.
            if (!self) co_return;
            changingId_.clear();
            if (!preview) {
                busy_ = false;
                render();
                co_return;
            }
            render();
            if (navigator) {
                // Gets the preview and the gateway; this method sends no block itself. The result
                // of push() is not read, so the pool action and the reload follow however the
                // dialog closes.
                auto* dialog = new _BlockDialog(gateway, connection, *preview, storageAction_, openCollection_);
                co_await navigator->push(dialog);
            }
        } else {
            // There is no preview to wait for on this path, so the card's preparing mark goes
            // before the question is asked, while busy_ keeps the buttons disabled.
            changingId_.clear();
            render();
            auto asking = confirmAction(this, QStringLiteral("Unblock ") + connection.displayName + QStringLiteral("?"),
                                        QStringLiteral("Sharing can resume if the other person has not also blocked "
                                                       "you and the collections are still shared with your account."),
                                        QStringLiteral("Unblock"), QStringLiteral("unblockDialog"),
                                        Confirming::Harmless);
            const bool unblock = co_await std::move(asking);
            if (!unblock) {
                // Nothing changed: nothing is sent, and nothing reloads.
                if (self) {
                    busy_ = false;
                    render();
                }
                co_return;
            }
            // Once confirmed, this is sent even if the page has gone: it uses only the gateway and
            // connection held in the frame.
            auto unblocking = gateway.setBlocked(connection, false);
            co_await std::move(unblocking);
        }
        // Awaited before the reload, so the list is fetched after the action has finished. If it
        // throws, the reload is skipped and the error line shows instead.
        if (changeAction) {
            auto changed = changeAction();
            co_await std::move(changed);
        }
        if (self) {
            auto reloading = self->_load();
            co_await std::move(reloading);
        }
    } catch (...) {
        if (self) showError(_error(std::current_exception()));
    }
    // Also reached after a caught failure, so the buttons come back either way. An error line set
    // by the reload stays, as only the busy state is cleared here.
    if (!self) co_return;
    busy_ = false;
    changingId_.clear();
    render();
}

// The dialog and this coroutine share the draft, which therefore outlives the dialog. If it is
// still empty when the dialog closes, or the page has gone, nothing is sent. The plain navigator
// pointer is enough because it is not used after the first suspension.
QCoro::Task<void> ConnectionsScreen::_report(SharingConnection connection) {
    QPointer<ConnectionsScreen> self(this);
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    const ConnectionsGateway gateway = gateway_;
    auto draft = std::make_shared<std::optional<ReportDraft>>();
    co_await navigator->push(new _ReportDialog(connection.displayName, draft));
    if (!*draft || !self) co_return;
    showError(std::nullopt);
    render();
    try {
        Json request = Json::object();
        request["targetUid"] = reportTarget(connection.id).toStdString();
        request["reason"] = (*draft)->reason.toStdString();
        request["description"] = (*draft)->description.toStdString();
        auto reporting = gateway.call(QStringLiteral("reportAbuse"), request);
        co_await std::move(reporting);
        if (self)
            showSnackBar(self, QStringLiteral("Report submitted for manual review. You can also block this account."),
                         std::chrono::seconds(4));
    } catch (...) {
        if (!self) co_return;
        showError(_error(std::current_exception()));
        render();
    }
}

// The dialog answers with the added name as a string, which goes on to showAdded(). The button
// exists only for professionals, and the test here holds the same rule for other callers.
QCoro::Task<void> ConnectionsScreen::_add() {
    if (!professional_) co_return;
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    const QVariant answer = co_await navigator->push(new _AddRecipient(gateway_));
    if (answer.typeId() != QMetaType::QString) co_return;  // cancelled
    co_await showAdded(answer.toString());
}

// Runs the pool action and reloads after an addition that has already succeeded. A throw from the
// action skips the reload and is swallowed, since the line below covers that case as well as a
// failed load, whose own message it replaces. "Retry" calls this method again with the same name
// and not _add(), so the dialog does not reopen.
QCoro::Task<void> ConnectionsScreen::showAdded(QString name) {
    QPointer<ConnectionsScreen> self(this);
    const PoolAction changeAction = changeAction_;
    bool listed = false;
    try {
        if (changeAction) {
            auto changed = changeAction();
            co_await std::move(changed);
        }
        if (self) {
            auto reloading = _load();
            listed = co_await std::move(reloading);
        }
    } catch (...) {
    }
    if (!self || listed) co_return;
    // Added all the same: the line says so, and "Retry" reloads (adding
    // the same person again makes no second contact either).
    showError(name + QStringLiteral(" was added to your recipient pool, but the list could not be reloaded."),
              [this, name] { startDetached(showAdded(name), QStringLiteral("Pool load")); });
    loading_ = false;
    render();
}

}  // namespace kavro::ui
