/*
 * Holds the workspace screen together: an app bar above a stack that shows one body page at a
 * time. Loading starts with the first show, not in the constructor. Code that alters the shared
 * state then calls changed(), which refreshes the app bar, the body or both; the body is picked
 * from the state by bodyKind() and swapped by rebuildBody() only when its kind differs. During a
 * reload the recipient's view is kept hidden behind the spinner and used again afterwards.
 * Detached work and delayed calls must expect the screen to be gone.
 */
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

#include <QLabel>
#include <QPixmapCache>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/app_lifecycle.h"
#include "kavro_uploader/ui/images/image_cache.h"
#include "kavro_uploader/ui/keyboard/keyboard_start.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/upload/upload_run_state.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/collections_page.h"
#include "kavro_uploader/ui/workspace/professional_landing.h"
#include "kavro_uploader/ui/recipient/recipient_view.h"
#include "kavro_uploader/ui/workspace/workspace_app_bar.h"
#include "kavro_uploader/ui/workspace/workspace_body_page.h"

namespace kavro::ui {

// The first call gives 1, the next 2, so 0 is not handed out and each newly assigned workspace can
// be told from the one before it.
_Marker newMarker() {
    static _Marker next = 0;
    return ++next;
}

// Makes an entry for every category in allUploadCategories, so a lookup by one of them finds a
// key.
std::map<UploadCategory, TooltipKey> _UploaderWorkspaceScreenState::newSettingsKeys() {
    std::map<UploadCategory, TooltipKey> keys;
    for (UploadCategory category : allUploadCategories) keys.emplace(category, TooltipKey{});
    return keys;
}

namespace {

// The simple bodies: spinner, error text, nothing.
class SimpleBody : public WorkspaceBodyPage {
public:
    SimpleBody(UploaderWorkspaceScreen* screen, QWidget* content) : WorkspaceBodyPage(screen) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->addWidget(content);
    }
};

// Reads the error text from the screen's state on each refresh, so a second error in a row changes
// the label in place, without a new page.
class ErrorBody : public WorkspaceBodyPage {
public:
    explicit ErrorBody(UploaderWorkspaceScreen* screen) : WorkspaceBodyPage(screen) {
        setObjectName(QStringLiteral("workspaceErrorBody"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(32, 32, 32, 32);
        layout->addStretch();
        text_ = makeLabel({}, QStringLiteral("workspaceError"), QStringLiteral("error"));
        text_->setAlignment(Qt::AlignCenter);
        layout->addWidget(text_);
        layout->addStretch();
        // text_ must be set by now. The call runs this class's own refresh, as the object is
        // already an ErrorBody here.
        refresh();
    }
    void refresh() override { text_->setText(screen()->state()._errorText.value_or(QString())); }

private:
    QLabel* text_;
};

}  // namespace

UploaderWorkspaceScreen::UploaderWorkspaceScreen(DesktopAccount account, std::shared_ptr<CreatorBackend> backend,
                                                 WorkspaceTimings timings, QWidget* parent)
    : QWidget(parent), account_(std::move(account)), backend_(std::move(backend)), timings_(std::move(timings)) {
    setObjectName(QStringLiteral("workspaceScreen"));
    setProperty("kavroPage", true);
    markScreen(this);
    setAttribute(Qt::WA_StyledBackground, true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    appBar_ = new WorkspaceAppBar(this);
    column->addWidget(appBar_);
    auto* rule = new QFrame;
    rule->setObjectName(QStringLiteral("workspaceBodyRule"));
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background-color: rgba(255, 255, 255, 26);"));
    column->addWidget(rule);
    auto* bodyHolder = new QWidget;
    // The keyboard starts in the body, past the app bar.
    markKeyboardStart(bodyHolder);
    body_ = new QStackedLayout(bodyHolder);
    column->addWidget(bodyHolder, 1);

    // Only set up here; start() sets it running, so a screen that is never shown does not scan.
    state_._scanTimer = new QTimer(this);
    state_._scanTimer->setInterval(timings_.scanInterval);
    connect(state_._scanTimer, &QTimer::timeout, this,
            [this] { startDetached(_refreshScans(), QStringLiteral("Scan refresh failed")); });
    // Needs body_, and the pages it makes read the screen's state, so it comes after the rest is
    // set up.
    rebuildBody();
}

UploaderWorkspaceScreen::~UploaderWorkspaceScreen() {
    // Removed for good: both timers stop; late work finds the screen gone.
    if (state_._scanTimer) state_._scanTimer->stop();
    // Deleting a null pointer does nothing, so it does not matter whether an expiry timer was ever
    // made.
    delete state_._expiryTimer;
    state_._expiryTimer = nullptr;
    // A run still going on finishes without the screen; its temporary
    // preview files go now.
    if (uploadRunState_) uploadRunState_->screenClosed();
}

void UploaderWorkspaceScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show event comes again whenever a hidden screen is shown; started_ keeps the load and the
    // connection below to one time.
    if (!started_) start();
}

void UploaderWorkspaceScreen::start() {
    started_ = true;
    connect(&AppLifecycle::instance(), &AppLifecycle::resumed, this, &UploaderWorkspaceScreen::onResumed);
    state_._scanTimer->start();
    startDetached(_load(true), QStringLiteral("Workspace load failed"));
}

void UploaderWorkspaceScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The bar is told the width of the whole window, which can differ from the width of this
    // screen.
    appBar_->setWindowWidth(window() ? window()->width() : width());
}

void UploaderWorkspaceScreen::setAccount(const DesktopAccount& account) {
    // Read before account_ is overwritten, or the comparison below would find no difference.
    const QString previous = account_.sharingRevision;
    account_ = account;
    changed(AppBar);
    // With the sharing revision unchanged, only the app bar needs the new account; pages, images
    // and workspace stay.
    if (account.sharingRevision == previous) return;
    // After the current frame, so that the guard's own update finishes first.
    QPointer<UploaderWorkspaceScreen> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        // Also the images on screen: both caches start empty.
        ImageCache::instance().evictAll();
        QPixmapCache::clear();
        self->closePagesAbove();
        startDetached(self->_load(false), QStringLiteral("Workspace load failed"));
    });
}

// The override counts only for the same user and only while its photo is newer. With override
// version 5 and account version 4 the override is used; once the account also has 5, the account
// is used again.
DesktopAccount UploaderWorkspaceScreen::_currentAccount() const {
    const auto& override = state_._accountOverride;
    if (override && override->uid == account_.uid && override->photoVersion > account_.photoVersion)
        return *override;
    return account_;
}

void UploaderWorkspaceScreen::showHome() {
    state_._errorText.reset();
    showView(_CreatorView::home);
}

void UploaderWorkspaceScreen::showProjects() { showView(_CreatorView::projects); }

void UploaderWorkspaceScreen::showView(_CreatorView view) {
    // The keyboard on this screen (Home, a landing card) opens the other
    // view on its first control.
    const QWidget* focused = window()->focusWidget();
    // Worked out before changed(), which may replace the page that holds the keyboard. Showing the
    // view already chosen leaves the keyboard where it is.
    const bool keyboardHere = state_._creatorView != view && focused && isAncestorOf(focused);
    state_._creatorView = view;
    changed();
    if (keyboardHere)
        if (Navigator* navigator = Navigator::of(this)) navigator->startKeyboardIn(body_->parentWidget());
}

void UploaderWorkspaceScreen::closePagesAbove() {
    if (Navigator* navigator = Navigator::of(this)) navigator->popToFirst();
}

void UploaderWorkspaceScreen::changed(int parts) {
    if (parts & AppBar) appBar_->refresh();
    if (parts & Body) rebuildBody();
    // Sent last, so listeners find the chosen parts already refreshed.
    emit rebuilt(parts);
}

// The order of the tests matters. Loading wins even over a loaded workspace, so a reload shows the
// spinner; an error text shows only without a workspace, so it does not push aside a body that
// still has data.
UploaderWorkspaceScreen::BodyKind UploaderWorkspaceScreen::bodyKind() const {
    if (state_._loading) return BodyKind::Spinner;
    if (!state_._workspace) return state_._errorText ? BodyKind::Error : BodyKind::Empty;
    if (state_._workspace->isCreator())
        return state_._creatorView == _CreatorView::home ? BodyKind::Landing : BodyKind::Collections;
    return BodyKind::Recipient;
}

WorkspaceBodyPage* UploaderWorkspaceScreen::makeBodyPage(BodyKind kind) {
    switch (kind) {
        case BodyKind::Spinner: {
            auto* spinner = new QWidget;
            auto* layout = new QVBoxLayout(spinner);
            layout->addStretch();
            layout->addWidget(new Spinner, 0, Qt::AlignHCenter);
            layout->addStretch();
            auto* page = new SimpleBody(this, spinner);
            page->setObjectName(QStringLiteral("workspaceLoading"));
            return page;
        }
        case BodyKind::Error: return new ErrorBody(this);
        case BodyKind::Landing: return new ProfessionalLanding(this);
        case BodyKind::Collections: return new CollectionsPage(this);
        case BodyKind::Recipient: {
            std::optional<RecipientListPlace> place;
            // The exchange empties recipientPlace_, so a saved place is used once. The pointer it
            // returns lives to the end of the statement, long enough to move the place out.
            if (recipientPlace_) place = std::move(*std::exchange(recipientPlace_, nullptr));
            return new RecipientView(this, std::move(place));
        }
        case BodyKind::None:
        case BodyKind::Empty: break;
    }
    auto* page = new SimpleBody(this, new QWidget);
    page->setObjectName(QStringLiteral("workspaceEmptyBody"));
    return page;
}

void UploaderWorkspaceScreen::rebuildBody() {
    const BodyKind kind = bodyKind();
    // The same kind of body is refreshed in place. The cast holds because the pages stored in
    // bodyWidget_ all come from makeBodyPage or are the kept recipient view.
    if (kind == bodyKind_ && bodyWidget_) {
        static_cast<WorkspaceBodyPage*>(bodyWidget_.data())->refresh();
        return;
    }
    QWidget* old = bodyWidget_;
    // A reload shows the spinner in place of the recipient's list; the list
    // after it takes up the place in view, and the card that held the
    // keyboard gets it back unless the keyboard was moved meanwhile (the
    // spinner holds it while it shows).
    QWidget* focused = window()->focusWidget();
    const bool keyboardInOld = old && focused && old->isAncestorOf(focused);
    if (auto* view = qobject_cast<RecipientView*>(old))
        recipientPlace_ = std::make_unique<RecipientListPlace>(view->place());
    // Only the two names that bring the keyboard back are cleared; the rest of the saved place
    // still applies.
    if (recipientPlace_ && kind == BodyKind::Recipient && !keyboardInOld) {
        recipientPlace_->focusedCollection.clear();
        recipientPlace_->focusedControl.clear();
    }
    // Any other body ends the wait for the list, so an old place does not turn up in a later one.
    if (kind != BodyKind::Spinner && kind != BodyKind::Recipient) recipientPlace_.reset();
    // A list of 100,000 collections and its cards take the UI thread longer
    // than a frame to make: a reload hides the recipient's view behind the
    // spinner and, when it lands, the view takes up the new collections.
    WorkspaceBodyPage* page = nullptr;
    // The kept view is still in the stack, so unlike a new page it is not added again.
    if (kind == BodyKind::Recipient && keptRecipient_) {
        RecipientView* view = std::exchange(keptRecipient_, nullptr);
        if (recipientPlace_) view->list()->setPlace(std::move(*std::exchange(recipientPlace_, nullptr)));
        view->refresh();
        page = view;
    } else {
        page = makeBodyPage(kind);
        body_->addWidget(page);
    }
    bodyKind_ = kind;
    bodyWidget_ = page;
    // Shown at its size at once, so that what it lays out on showing holds.
    if (body_->contentsRect().isValid()) page->setGeometry(body_->contentsRect());
    body_->setCurrentWidget(page);
    auto* oldView = qobject_cast<RecipientView*>(old);
    if (oldView && kind == BodyKind::Spinner) {
        // The view stays in the stack, hidden, until the reload ends.
        keptRecipient_ = oldView;
    } else if (old && old != page) {
        // The old page may hold the button whose click led here, so it leaves the stack now but is
        // deleted later.
        body_->removeWidget(old);
        old->deleteLater();
    }
    // Reached when a reload ends in another body, such as an error. When it ends in the
    // recipient's view, the exchange above has already cleared this pointer.
    if (keptRecipient_ && kind != BodyKind::Spinner) {
        body_->removeWidget(keptRecipient_);
        std::exchange(keptRecipient_, nullptr)->deleteLater();
    }
}

void UploaderWorkspaceScreen::onResumed() {
    if (!state_._workspace || !state_._workspace->expiresAt) return;
    // An expiry equal to now counts as passed: with expiry at 12:00, resuming at 11:59 does
    // nothing and at 12:00 refreshes.
    if (*state_._workspace->expiresAt > timings_.now()) return;
    startDetached(_refreshSubscriptionAtExpiry(), QStringLiteral("Subscription refresh failed"));
}

}  // namespace kavro::ui
