/*
 * Builds the recipient's body as two stacked pages, a card list and the page of one private
 * collection, and fills them from the screen's state. The constructor builds both pages first,
 * because refresh() writes through the widget pointers they set. refresh() then picks the page
 * from the selected project and passes on to refreshList() or refreshPrivatePage(). Costly parts
 * are rebuilt when a remembered key changes (the workspace generation, or the collection with its
 * storage state), the rest on every call. Clicks start work on the screen, and its results appear
 * here through a later refresh().
 */
#include "kavro_uploader/ui/recipient/recipient_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/browser/browser_widgets.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/recipient/project_card.h"
#include "kavro_uploader/ui/recipient/recipient_card_list.h"
#include "kavro_uploader/ui/sharing/sharing_block_notices.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/desktop_storage_summary.h"
#include "kavro_uploader/ui/workspace/error_retry.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {
namespace {

// The accent of a private collection's drop zone.
constexpr QRgb kPrivateAccent = 0xFFC8F56A;

QLabel* heading(const QString& text, const QString& objectName, QWidget* parent) {
    QLabel* label = makeLabel(text, objectName, {}, parent);
    label->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    return label;
}

// The outline colour is read from the theme here and written into the style sheet as text, so a
// button keeps the colour it was made with.
QPushButton* outlinedButton(Icon icon, const QString& text, const QString& objectName, QWidget* parent) {
    QPushButton* button = makeIconTextButton(icon, text, objectName, false, parent);
    button->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 18px; padding: 9px 16px; }")
                              .arg(theme::scheme().outline.name()));
    return button;
}

// The scroll area takes ownership of `content` and, being resizable, stretches it to the viewport,
// which gives a trailing stretch in its layout room to work.
QScrollArea* scrolling(QWidget* content, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    return scroll;
}

}  // namespace

RecipientView::RecipientView(UploaderWorkspaceScreen* screen, std::optional<RecipientListPlace> place, QWidget* parent)
    : WorkspaceBodyPage(screen, parent) {
    setObjectName(QStringLiteral("recipientView"));
    // The order of the two calls below fixes the page numbers refresh() uses: 0 for the list, 1
    // for the private page.
    pages_ = new QStackedLayout(this);
    pages_->addWidget(buildList());
    pages_->addWidget(buildPrivatePage());
    // Before refresh(), which hands the list its collections: a place has to be set ahead of them.
    if (place) list_->setPlace(std::move(*place));
    refresh();
}

RecipientListPlace RecipientView::place() const { return list_->place(); }

// Makes the two widget blocks, then the list that adopts them. Texts, visibility and the slots
// that depend on the state stay empty here until refreshList() fills them.
QWidget* RecipientView::buildList() {
    // Above the private cards.
    auto* top = new QWidget;
    top->setObjectName(QStringLiteral("recipientListTop"));
    auto* column = new QVBoxLayout(top);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    summarySlot_ = new QVBoxLayout;
    summarySlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(summarySlot_);
    // The notices about accounts that blocked the user, above the pool button.
    notices_ = screen()->_sharingBlockNotices();
    column->addWidget(notices_);
    QPushButton* pool = outlinedButton(Icon::Group, QStringLiteral("Professional Pool"),
                                       QStringLiteral("professionalPoolButton"), top);
    column->addWidget(pool, 0, Qt::AlignLeft);
    column->addSpacing(10);

    auto* privateHeader = new QHBoxLayout;
    privateHeader->addWidget(heading(QStringLiteral("Private collections"), QStringLiteral("privateCollectionsHeading"), top));
    privateHeader->addStretch();
    createButton_ = makeIconTextButton(Icon::Add, QStringLiteral("Create private collection"),
                                       QStringLiteral("createPrivateCollectionButton"), true, top);
    createButton_->setStyleSheet(QStringLiteral("padding: 10px 18px;"));
    privateHeader->addWidget(createButton_);
    column->addLayout(privateHeader);
    column->addWidget(makeLabel(QStringLiteral("Upload and organize your own photos and videos. Only you can access "
                                               "these collections."),
                                QStringLiteral("privateCollectionsText"), QStringLiteral("secondary"), top));
    auto* errorRow = new QHBoxLayout;
    errorText_ = makeLabel({}, QStringLiteral("recipientError"), QStringLiteral("error"), top);
    // The text takes the spare width, and the retry button stays at the top when a long error
    // wraps.
    errorRow->addWidget(errorText_, 1);
    errorRetry_ = makeErrorRetryButton(screen(), top);
    errorRow->addWidget(errorRetry_, 0, Qt::AlignTop);
    column->addLayout(errorRow);

    // Between the private and the shared cards.
    auto* middle = new QWidget;
    middle->setObjectName(QStringLiteral("recipientListMiddle"));
    auto* shared = new QVBoxLayout(middle);
    shared->setContentsMargins(0, 0, 0, 0);
    shared->setSpacing(10);
    shared->addWidget(heading(QStringLiteral("Shared collections"), QStringLiteral("sharedCollectionsHeading"), middle));
    shared->addWidget(makeLabel(QStringLiteral("Download shared collections to this computer. Interrupted downloads "
                                               "continue from the partial file."),
                                QStringLiteral("sharedCollectionsText"), QStringLiteral("secondary"), middle));
    warnings_ = new QVBoxLayout;
    shared->addLayout(warnings_);
    noShared_ = makeLabel(QStringLiteral("No collections have been shared with this account yet."),
                          QStringLiteral("noSharedCollections"), QStringLiteral("secondary"), middle);
    shared->addWidget(noShared_);

    connect(pool, &QPushButton::clicked, this, [this] {
        startDetached(screen()->_openClientPool(), QStringLiteral("Professional Pool"));
    });
    connect(createButton_, &QPushButton::clicked, this, [this] {
        startDetached(screen()->_createPrivateCollection(), QStringLiteral("Create private collection"));
    });
    // Made last, since it takes over both finished blocks as its children.
    list_ = new RecipientCardList(screen(), top, middle, this);
    markKeyRegion(list_);
    return list_;
}

QWidget* RecipientView::buildPrivatePage() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(28, 20, 28, 28);
    column->setSpacing(12);
    back_ = makeIconTextButton(Icon::ArrowBack, QStringLiteral("Private collections"),
                               QStringLiteral("privateCollectionsBack"), false, content);
    column->addWidget(back_, 0, Qt::AlignLeft);
    heading_ = heading({}, QStringLiteral("privateCollectionName"), content);
    // Replaces the whole style sheet heading() set, so size and weight are both given again.
    heading_->setStyleSheet(QStringLiteral("font-size: 26px; font-weight: 900;"));
    column->addWidget(heading_);
    QPushButton* browse = outlinedButton(Icon::GridView, QStringLiteral("Browse files"),
                                         QStringLiteral("privateBrowseFiles"), content);
    column->addWidget(browse, 0, Qt::AlignLeft);
    uploadSlot_ = new QVBoxLayout;
    column->addLayout(uploadSlot_);
    column->addStretch();

    connect(back_, &QPushButton::clicked, this, [this] {
        // Clears the selection and leaves the page alone; refresh() turns back to the list once
        // the state has no private collection selected.
        startDetached(screen()->_selectProject(std::nullopt), QStringLiteral("Private collections"));
    });
    connect(browse, &QPushButton::clicked, this, [this] {
        // The selection is read at the click, not captured, because this one page serves whichever
        // private collection is open. With none selected the click does nothing.
        const auto& selected = screen()->state()._selectedProject;
        if (selected) startDetached(screen()->_openCollectionBrowser(*selected), QStringLiteral("Browse files"));
    });
    privatePage_ = scrolling(content, this);
    markKeyRegion(privatePage_);
    return privatePage_;
}

// A selected project that is not private leaves the list showing. With neither a private selection
// nor a workspace, the list page is current but its contents are not touched.
void RecipientView::refresh() {
    const _UploaderWorkspaceScreenState& state = screen()->state();
    const bool privateOpen = state._selectedProject && state._selectedProject->privateCollection;
    // The keyboard in this view (or nowhere) goes with it when its page changes.
    const QWidget* focused = window()->focusWidget();
    // Worked out before the page is changed, since hiding the old page can move the focus. With
    // the list (0) showing and a private collection just selected, 0 != 1 makes this true; the
    // next refresh compares 1 with 1, so the keyboard is not moved again.
    const bool swapped = pages_->currentIndex() != (privateOpen ? 1 : 0);
    const bool keyboardHere = swapped && (!focused || isAncestorOf(focused));
    pages_->setCurrentIndex(privateOpen ? 1 : 0);
    if (privateOpen) {
        // Hidden meanwhile: the list lets go of the workspace it showed.
        list_->clear();
        // Comes before the keyboard is placed, so that the page's controls are already built and
        // enabled for this collection.
        refreshPrivatePage();
        openedPrivate_ = state._selectedProject->id;
        if (keyboardHere)
            if (Navigator* navigator = Navigator::of(this)) navigator->startKeyboardIn(privatePage_);
    } else if (state._workspace) {
        // Gives the list its collections again, which clear() let go, before a card among them is
        // asked to take the keyboard.
        refreshList(*state._workspace);
        // Back from a collection's page: on its card.
        if (keyboardHere && !openedPrivate_.isEmpty()) list_->focusCardWhenShown(openedPrivate_);
    }
}

void RecipientView::refreshList(const UploaderWorkspace& workspace) {
    const _UploaderWorkspaceScreenState& state = screen()->state();
    notices_->setRefreshKey(screen()->_blockNoticesKey());  // a new key reloads them
    // The summary and the warnings depend on the workspace, so they are rebuilt when its
    // generation changes, not on every state change. summaryFor_ starts at 0, so the first build
    // relies on a loaded workspace having another generation.
    if (summaryFor_ != state._workspace.generation()) {
        summaryFor_ = state._workspace.generation();
        // takeAt() hands over the layout item but not its widget, so both are disposed of.
        // deleteLater() waits for the event loop, so a widget whose own signal led here is not
        // destroyed in the middle of its handler.
        while (QLayoutItem* item = summarySlot_->takeAt(0)) {
            if (item->widget()) item->widget()->deleteLater();
            delete item;
        }
        // The callback may outlive the screen; the guarded pointer is then null and the click does
        // nothing.
        QPointer<UploaderWorkspaceScreen> guard(screen());
        summarySlot_->addWidget(new DesktopStorageSummary(
            workspace,
            [guard] {
                if (guard) startDetached(guard->_showStoragePlans(), QStringLiteral("Storage plans"));
            },
            screen()->timings().now()));
        while (QLayoutItem* item = warnings_->takeAt(0)) {
            if (item->widget()) item->widget()->deleteLater();
            delete item;
        }
        for (const QString& warning : workspace.linkedWarnings)
            warnings_->addWidget(makeLabel(warning, QStringLiteral("linkedWarning"), QStringLiteral("error"), this));
    }
    createButton_->setText(state._savingProject ? QStringLiteral("Creating collection\u2026")
                                                : QStringLiteral("Create private collection"));
    // Disabled while a collection is being saved, so a second click cannot start another creation.
    createButton_->setEnabled(!state._savingProject);
    errorText_->setText(state._errorText.value_or(QString()));
    // Visibility follows whether an error is present, not its text.
    errorText_->setVisible(state._errorText.has_value());
    refreshErrorRetryButton(errorRetry_, *screen());

    // Sorted once per workspace; only the cards near the view follow the state.
    list_->setCollections(state._workspace.sortedShared());
    // Needed on every call, because setCollections() does nothing when given the same object,
    // while progress and other state may have changed.
    list_->refreshCards();
    // Counted after setCollections(), so the note matches the collections now listed.
    noShared_->setVisible(list_->count(RecipientCardList::Shared) == 0);
}

// Needs a selected project, which refresh() has checked. The button and the heading are updated on
// every call, the upload slot when its key changes.
void RecipientView::refreshPrivatePage() {
    const _UploaderWorkspaceScreenState& state = screen()->state();
    const UploaderProject& project = *state._selectedProject;
    // No way back while files are being prepared or uploaded.
    back_->setEnabled(!state._uploading && !state._preparing);
    heading_->setText(project.name);
    // Depends on the current time as well as the workspace, so the answer can change between two
    // refreshes of the same workspace. Without a workspace it is false.
    const bool canUseStorage = state._workspace && state._workspace->canUseStorage(screen()->timings().now());
    const QString slotFor = project.id + (canUseStorage ? QStringLiteral("/storage") : QStringLiteral("/none"));
    // Keeps the existing upload controls across refreshes. For a collection with id "a", losing
    // storage turns the key from "a/storage" into "a/none" and the slot is rebuilt. The suffix
    // also keeps a key from equalling the initial empty string, so the first call builds the slot.
    if (slotFor == uploadSlotFor_) return;
    uploadSlotFor_ = slotFor;
    while (QLayoutItem* item = uploadSlot_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    if (canUseStorage) {
        uploadSlot_->addWidget(screen()->_uploadDestinationControls(QColor::fromRgba(kPrivateAccent)));
    } else {
        // Takes the place of the upload controls when storage cannot be used; adding it to the
        // slot moves it from this view to the page's content widget.
        QPushButton* manage = outlinedButton(Icon::ShoppingBag, QStringLiteral("Manage storage plan to upload files"),
                                             QStringLiteral("manageStoragePlanButton"), this);
        connect(manage, &QPushButton::clicked, this, [this] {
            startDetached(screen()->_showStoragePlans(), QStringLiteral("Storage plans"));
        });
        uploadSlot_->addWidget(manage, 0, Qt::AlignLeft);
    }
}

ProjectCard* RecipientView::card(const QString& projectId) const { return list_->card(projectId); }

ProjectCard* RecipientView::scrollToCard(const QString& projectId) { return list_->scrollToCard(projectId); }

}  // namespace kavro::ui
