/*
 * Shows one collection as folder and file tiles, with search, sorting, a folder tree and a preview
 * that steps through the files. The state is the listing, the open folder, the search text, the
 * sort direction and the loading or error flags; a change to it is followed by rebuild(), which
 * recomputes the rows and brings the widgets in line. Loading runs as a coroutine that may outlast
 * the screen or be overtaken by a newer load, so it checks both before it touches the page. A
 * preview works on its own copy of the visible files.
 */
#include "kavro_uploader/ui/browser/client_project_browser_screen.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/backend.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/browser/browser_widgets.h"
#include "kavro_uploader/ui/browser/project_file_preview_dialog.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/keyboard/list_keys.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {
namespace {

constexpr int kTreeWidth = 230;
constexpr int kTreeMinimumArea = 1000;
constexpr int kNarrowToolRow = 520;

// The values are page indices of contents_, so they must keep the order in which buildMainArea()
// adds the pages; a page added in between there needs its value here.
enum ContentPage { LoadingPage, ErrorPage, EmptyPage, GridPage, ListPage };

QLabel* chevron(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(iconPixmap(Icon::ChevronRight, 18, theme::scheme().onSurfaceVariant));
    return label;
}

// One file preview opened from the browser: the list and count stay as they
// were when it opened; each move shows a fresh preview of the file there.
struct PreviewSession : std::enable_shared_from_this<PreviewSession> {
    std::shared_ptr<CreatorBackend> backend;
    QString projectId;
    std::vector<DesktopDownloadFile> files;
    // Index into files, from 0; it is within range before show() reads it, as step() refuses moves
    // past either end.
    int position = 0;
    QHash<QString, std::shared_ptr<PendingAddress>> previews;  // file id → address, once per id
    std::optional<QString> sharingName;
    QPointer<FilePreviewRoute> route;

    void show() {
        if (!route) return;
        const DesktopDownloadFile& file = files[static_cast<std::size_t>(position)];
        PreviewOptions options;
        options.sharingName = sharingName;
        // Position 0 of 12 files reads "1 of 12"; the first file gets no previous step and the
        // last no next one.
        options.positionText = QString::number(position + 1) + QStringLiteral(" of ") + QString::number(files.size());
        // The content's callbacks hold the session weakly; a strong pointer would let old content
        // keep the session alive after the preview has closed.
        std::weak_ptr<PreviewSession> self = weak_from_this();
        if (position > 0) options.previous = [self] { step(self, -1); };
        if (position < static_cast<int>(files.size()) - 1) options.next = [self] { step(self, +1); };
        // Asked for once the page loads: a held arrow passes over most.
        PreviewSource address = [self, file]() -> std::shared_ptr<PendingAddress> {
            const auto session = self.lock();
            if (!session) return nullptr;
            // The first request leaves its address in the map, so stepping back to a file uses
            // that address again instead of asking for another.
            std::shared_ptr<PendingAddress>& known = session->previews[file.id];
            if (!known)
                known = PendingAddress::request(session->backend, file, session->projectId, PendingAddress::Kind::Preview);
            return known;
        };
        route->showContent(new _ProjectFilePreviewDialog(backend, projectId, file, accentColor(), address, options));
    }

    // At once, within the key or click that asked (the content that asked
    // is replaced, but deleted only later): the keyboard moving to the next
    // content is that key's own doing, so a held arrow goes on.
    static void step(const std::weak_ptr<PreviewSession>& weak, int by) {
        // The locked pointer keeps the session alive through show(), even while the content that
        // called is being replaced.
        if (auto session = weak.lock()) {
            const int next = session->position + by;
            if (next < 0 || next >= static_cast<int>(session->files.size())) return;
            session->position = next;
            session->show();
        }
    }
};

// Holds the session for as long as the preview is open: the coroutine frame has the strong pointer
// that the content's weak ones depend on. The navigator and the browser are guarded pointers, as
// either may be gone by the time they are used.
QCoro::Task<void> pushPreview(QPointer<Navigator> navigator, FilePreviewRoute* route,
                              std::shared_ptr<PreviewSession> session, QPointer<ClientProjectBrowserScreen> browser) {
    // Without a navigator nothing would take the route, so it is deleted here.
    if (!navigator) {
        delete route;
        co_return;
    }
    co_await navigator->push(route);
    session->route.clear();
    // Closed: the keyboard, back in the files, on the file shown last.
    if (browser) browser->showFileAsCurrent(session->files[static_cast<std::size_t>(session->position)].id);
}

}  // namespace

ClientProjectBrowserScreen::ClientProjectBrowserScreen(std::shared_ptr<CreatorBackend> backend,
                                                       UploaderProject project, QString rootLabel, QWidget* parent)
    : Route(Kind::Page, parent),
      backend_(std::move(backend)),
      project_(std::move(project)),
      rootLabel_(std::move(rootLabel)) {
    setObjectName(QStringLiteral("clientProjectBrowser"));
    setProperty("kavroPage", true);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(24, 14, 24, 14);
    page->setSpacing(10);
    // The controls above the files: one place for F6, beside the tree and the files.
    auto* top = new QWidget(this);
    top->setObjectName(QStringLiteral("browserTop"));
    markKeyRegion(top);
    auto* topColumn = new QVBoxLayout(top);
    topColumn->setContentsMargins(0, 0, 0, 0);
    topColumn->setSpacing(10);
    buildTitleBar(topColumn);
    // A private collection gets no header, so header_ is not made there, which
    // rebuildBreadcrumbs() tests for.
    if (!isPrivate()) buildHeader(topColumn);
    buildToolRow(topColumn);
    page->addWidget(top);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: rgba(255,255,255,28);"));
    page->addWidget(divider);
    buildMainArea(page);
    summary_ = makeLabel({}, QStringLiteral("browserSummary"), QStringLiteral("secondary"), this);
    summary_->setStyleSheet(QStringLiteral("font-size: 12px;"));
    page->addWidget(summary_);
    // Needs the widgets of all the build steps above, the summary included, so it comes last; only
    // then may the load start, as _load() rebuilds too.
    rebuild();
    startDetached(_load(), QStringLiteral("Collection files"));
}

ClientProjectBrowserScreen::~ClientProjectBrowserScreen() = default;

void ClientProjectBrowserScreen::buildTitleBar(QVBoxLayout* page) {
    auto* bar = new QHBoxLayout;
    title_ = new ElidedLabel(QStringLiteral("browserTitle"), 1, this);
    title_->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 900;"));
    title_->setFullText(project_.name);
    bar->addWidget(title_, 1);
    QToolButton* home = makeIconButton(Icon::Home, QStringLiteral("Home"), QStringLiteral("browserHome"), this, 22);
    QToolButton* refresh =
        makeIconButton(Icon::Refresh, QStringLiteral("Refresh files"), QStringLiteral("browserRefresh"), this, 22);
    bar->addWidget(home);
    bar->addWidget(refresh);
    page->addLayout(bar);
    connect(home, &QToolButton::clicked, this, [this] {
        if (Navigator* navigator = Navigator::of(this)) navigator->popToFirst();
    });
    connect(refresh, &QToolButton::clicked, this, [this] { startDetached(_load(), QStringLiteral("Collection files")); });
}

void ClientProjectBrowserScreen::buildHeader(QVBoxLayout* page) {
    header_ = new QWidget(this);
    auto* column = new QVBoxLayout(header_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(makeLabel(QStringLiteral("Shared by: ") + project_.photographerName(),
                                QStringLiteral("browserSharedBy"), QStringLiteral("secondary"), header_));
    auto* crumbs = new QHBoxLayout;
    crumbs->setSpacing(2);
    upButton_ = makeIconButton(Icon::ArrowUpward, QStringLiteral("Up one folder"), QStringLiteral("browserUp"),
                               header_, 20);
    crumbs->addWidget(upButton_);
    const QString rootText = project_.isPersonal() ? QStringLiteral("Personal Space") : rootLabel_;
    rootCrumb_ = makeTextButton(buttonText(rootText), QStringLiteral("browserCrumbRoot"), header_);
    collectionCrumb_ = makeTextButton(buttonText(project_.name), QStringLiteral("browserCrumbCollection"), header_);
    collectionCrumb_->setMaximumWidth(360);
    parentChevron_ = chevron(header_);
    parentCrumb_ = makeTextButton({}, QStringLiteral("browserCrumbParent"), header_);
    currentChevron_ = chevron(header_);
    currentCrumb_ = makeLabel({}, QStringLiteral("browserCrumbCurrent"), {}, header_);
    currentCrumb_->setWordWrap(false);
    currentCrumb_->setStyleSheet(QStringLiteral("font-weight: 700; padding: 0 6px;"));
    crumbs->addWidget(rootCrumb_);
    crumbs->addWidget(chevron(header_));
    crumbs->addWidget(collectionCrumb_);
    crumbs->addWidget(parentChevron_);
    crumbs->addWidget(parentCrumb_);
    crumbs->addWidget(currentChevron_);
    crumbs->addWidget(currentCrumb_);
    crumbs->addStretch();
    column->addLayout(crumbs);
    page->addWidget(header_);

    connect(upButton_, &QToolButton::clicked, this, [this] {
        // A top-level folder has no parent id, so going up from it opens the collection's root. At
        // the root no folder is open and nothing happens.
        if (const _ClientFolder* open = _folder(currentFolder_)) _openFolder(open->parentId);
    });
    connect(rootCrumb_, &QPushButton::clicked, this, [this] { finish(); });
    connect(collectionCrumb_, &QPushButton::clicked, this, [this] { _openFolder(std::nullopt); });
    connect(parentCrumb_, &QPushButton::clicked, this, [this] {
        if (const _ClientFolder* open = _folder(currentFolder_)) _openFolder(open->parentId);
    });
}

void ClientProjectBrowserScreen::buildToolRow(QVBoxLayout* page) {
    toolRow_ = new QWidget(this);
    auto* grid = new QGridLayout(toolRow_);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    search_ = new QLineEdit(toolRow_);
    search_->setObjectName(QStringLiteral("browser-search"));
    search_->setPlaceholderText(QStringLiteral("Search file names"));
    search_->setAccessibleName(QStringLiteral("Search file names"));
    search_->addAction(makeIcon(Icon::Search, theme::scheme().onSurfaceVariant), QLineEdit::LeadingPosition);
    search_->setClearButtonEnabled(true);
    sortButton_ = makeIconTextButton(Icon::Sort, {}, QStringLiteral("browserSort"), false, toolRow_);
    gridButton_ = makeIconButton(Icon::GridView, QStringLiteral("Grid view"), QStringLiteral("browserGridView"),
                                 toolRow_, 22);
    listButton_ = makeIconButton(Icon::ViewList, QStringLiteral("List view"), QStringLiteral("browserListView"),
                                 toolRow_, 22);
    for (QToolButton* b : {gridButton_, listButton_}) {
        b->setCheckable(true);
        b->setStyleSheet(QStringLiteral("QToolButton { border-radius: 10px; padding: 6px; } QToolButton:checked { "
                                        "background: rgba(200, 245, 106, 46); }"));
    }
    page->addWidget(toolRow_);
    // The widgets get their grid cells in updateToolRow(), which eventFilter() calls again on a
    // resize, as the width is settled only by the layout.
    toolRow_->installEventFilter(this);
    updateToolRow();
    // _openFolder() empties the field itself and rebuilds afterwards; the flag keeps that from
    // rebuilding twice.
    connect(search_, &QLineEdit::textChanged, this, [this] {
        if (!rebuilding_) rebuild();
    });
    connect(sortButton_, &QPushButton::clicked, this, [this] {
        ascending_ = !ascending_;
        rebuild();
    });
    connect(gridButton_, &QToolButton::clicked, this, [this] { setGrid(true); });
    connect(listButton_, &QToolButton::clicked, this, [this] { setGrid(false); });
}

void ClientProjectBrowserScreen::buildMainArea(QVBoxLayout* page) {
    mainArea_ = new QWidget(this);
    mainArea_->setObjectName(QStringLiteral("browserMainArea"));
    auto* row = new QHBoxLayout(mainArea_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);

    auto* treeScroll = new QScrollArea(mainArea_);
    treeScroll->setObjectName(QStringLiteral("browserTree"));
    treeScroll->setFixedWidth(kTreeWidth);
    treeScroll->setWidgetResizable(true);
    tree_ = treeScroll;
    auto* treeHolder = new QWidget;
    treeLayout_ = new QVBoxLayout(treeHolder);
    treeLayout_->setContentsMargins(0, 4, 0, 4);
    treeLayout_->setSpacing(2);
    treeScroll->setWidget(treeHolder);
    markKeyRegion(treeScroll);
    row->addWidget(treeScroll);

    contents_ = new QStackedWidget(mainArea_);
    contents_->setObjectName(QStringLiteral("browserContents"));
    markKeyRegion(contents_);
    contents_->addWidget(makeProgressPage(QStringLiteral("browserLoading"), {}, contents_));
    auto* errorPage = new QWidget(contents_);
    auto* errorLayout = new QVBoxLayout(errorPage);
    errorLayout->addStretch();
    errorText_ = makeLabel({}, QStringLiteral("browserErrorText"), {}, errorPage);
    errorText_->setAlignment(Qt::AlignCenter);
    errorText_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::scheme().error.name()));
    errorLayout->addWidget(errorText_);
    QPushButton* tryAgain =
        makeIconTextButton(Icon::Refresh, QStringLiteral("Try again"), QStringLiteral("browserTryAgain"), false,
                           errorPage);
    errorLayout->addWidget(tryAgain, 0, Qt::AlignHCenter);
    errorLayout->addStretch();
    contents_->addWidget(errorPage);
    emptyText_ = makeLabel({}, QStringLiteral("browserEmpty"), QStringLiteral("secondary"), contents_);
    emptyText_->setAlignment(Qt::AlignCenter);
    contents_->addWidget(emptyText_);
    model_ = new BrowserItemsModel(this);
    gridView_ = new BrowserItemsView(true, model_, contents_);
    listView_ = new BrowserItemsView(false, model_, contents_);
    contents_->addWidget(gridView_);
    contents_->addWidget(listView_);
    row->addWidget(contents_, 1);
    page->addWidget(mainArea_, 1);
    mainArea_->installEventFilter(this);

    connect(tryAgain, &QPushButton::clicked, this, [this] { startDetached(_load(), QStringLiteral("Collection files")); });
    for (BrowserItemsView* view : {gridView_, listView_}) {
        connect(view, &BrowserItemsView::itemChosen, this, &ClientProjectBrowserScreen::activate);
        linkSearchFieldToList(search_, view);
    }
}

QString ClientProjectBrowserScreen::searchText() const { return search_->text(); }

// Empties the page, shows the loading state and waits for the file list. Before the wait the
// members are used directly; after it only self is, because the screen may have been deleted in
// the meantime.
QCoro::Task<void> ClientProjectBrowserScreen::_load() {
    QPointer<ClientProjectBrowserScreen> self(this);
    // If load 1 is still waiting when Refresh starts load 2, load 1 finds 2 in generation_ against
    // its own 1 and leaves the page to load 2.
    const int generation = ++generation_;
    loading_ = true;
    error_.reset();
    listing_ = BrowserListing();
    // A fresh thumbnail map: addresses are asked for again after every load.
    if (thumbnails_) thumbnails_->deleteLater();
    // Asks whichever view is shown at that moment, so a switch between grid and list also changes
    // which images are still worth loading.
    thumbnails_ = new BrowserThumbnails(
        backend_, project_.id, [this](const QString& fileId) { return shownView()->showsFile(fileId); }, this);
    connect(thumbnails_, &BrowserThumbnails::changed, this, [this](const QString& fileId) {
        const QModelIndex index = model_->indexForFile(fileId);
        if (index.isValid()) shownView()->update(index);
    });
    // The delegates move to the new object before control returns to the event loop, where the old
    // one is deleted, so they are not left with a deleted one.
    gridView_->itemDelegate()->setThumbnails(thumbnails_);
    listView_->itemDelegate()->setThumbnails(thumbnails_);
    // Must follow the emptied listing, so that the model lets go of rows that index the old files.
    rebuild();

    // Copies for the request, which must not depend on members of a screen that may close during
    // the wait.
    const std::shared_ptr<CreatorBackend> backend = backend_;
    const QString projectId = project_.id;
    // Kept apart from an empty list: a collection with no files ends in showLoadedFiles(), while a
    // failure leaves no value here and shows the error page.
    std::optional<std::vector<DesktopDownloadFile>> files;
    QString failure;
    try {
        files = co_await backend->projectFiles(projectId);
    } catch (...) {
        failure = _cleanError(std::current_exception());
    }
    // self comes first in the test, since generation_ can be read only while the screen exists.
    if (!self || self->generation_ != generation) co_return;  // closed, or a newer load owns the page
    if (files) {
        self->showLoadedFiles(std::move(*files));
    } else {
        self->error_ = failure;
        self->loading_ = false;
        self->rebuild();
    }
}

void ClientProjectBrowserScreen::showLoadedFiles(std::vector<DesktopDownloadFile> files) {
    listing_ = BrowserListing(std::move(files));
    // Cleared before the rebuild, which lists no rows and shows the loading page while it is set.
    loading_ = false;
    rebuild();
}

std::vector<int> ClientProjectBrowserScreen::_folderFiles(const std::optional<QString>& folderId) const {
    return listing_._folderFiles(folderId);
}

std::vector<const _ClientFolder*> ClientProjectBrowserScreen::_visibleFolders() const {
    return listing_._visibleFolders(currentFolder_, search_->text(), isPrivate());
}

std::vector<int> ClientProjectBrowserScreen::_visibleFiles() const {
    return listing_._visibleFiles(currentFolder_, search_->text(), ascending_);
}

void ClientProjectBrowserScreen::_openFolder(const std::optional<QString>& folderId) {
    currentFolder_ = folderId;
    rebuilding_ = true;
    search_->clear();
    rebuilding_ = false;
    rebuild();
    // The folder opens on its first tile, as a file manager's does: Return
    // opens it at once, and the keyboard's ring shows where it is.
    if (model_->rowCount() > 0) shownView()->setCurrentIndex(model_->index(0, 0));
}

// Takes a snapshot of the visible files in their present order, so search, folder and sorting
// decide what the arrows step through. The third of five files opens at position 2 as "3 of 5".
void ClientProjectBrowserScreen::_openFile(const DesktopDownloadFile& file) {
    const std::vector<int> visible = _visibleFiles();
    auto session = std::make_shared<PreviewSession>();
    for (int index : visible) session->files.push_back(listing_.file(index));
    const auto found = std::find_if(session->files.begin(), session->files.end(),
                                    [&](const DesktopDownloadFile& f) { return f.id == file.id; });
    if (found == session->files.end()) return;
    session->position = static_cast<int>(found - session->files.begin());
    session->backend = backend_;
    session->projectId = project_.id;
    if (!isPrivate()) session->sharingName = project_.photographerName();
    auto* route = new FilePreviewRoute(false);
    session->route = route;
    // Fills the route before it is pushed, so it does not open without content.
    session->show();
    startDetached(pushPreview(Navigator::of(this), route, session, this), QStringLiteral("File preview"));
}

void ClientProjectBrowserScreen::showFileAsCurrent(const QString& fileId) {
    const QModelIndex index = model_->indexForFile(fileId);
    // The file may be missing from the rows by now, after a refresh for example; the current item
    // is then left as it is.
    if (!index.isValid()) return;
    shownView()->setCurrentIndex(index);
    shownView()->scrollTo(index);
}

std::shared_ptr<PendingAddress> ClientProjectBrowserScreen::_thumbnail(const DesktopDownloadFile& file) {
    return thumbnails_->_thumbnail(file);
}

QPixmap ClientProjectBrowserScreen::_folderIcon(const _ClientFolder& row, int size) const {
    return iconPixmap(row.icon, size, accentColor());
}

void ClientProjectBrowserScreen::activate(const QModelIndex& index) {
    if (!index.isValid()) return;
    const BrowserItem& item = model_->item(index.row());
    // A row is either a folder or a file; folder rows carry -1 as their file index, so the folder
    // must be tested first.
    if (item.folder) {
        _openFolder(item.folder->id);
    } else {
        _openFile(listing_.file(item.fileIndex));
    }
}

void ClientProjectBrowserScreen::setGrid(bool grid) {
    grid_ = grid;
    rebuild();
}

// Brings the whole page in line with the state, in an order that matters: the model is reset
// before the page is chosen, because that choice asks it for its row count.
void ClientProjectBrowserScreen::rebuild() {
    const bool searching = !search_->text().trimmed().isEmpty();
    sortButton_->setText(ascending_ ? QStringLiteral("Name: A\u2013Z") : QStringLiteral("Name: Z\u2013A"));
    // A click toggles a checkable button by itself, so a click on the view already shown would
    // clear it; this sets it again from grid_.
    gridButton_->setChecked(grid_);
    listButton_->setChecked(!grid_);
    rebuildBreadcrumbs();

    std::vector<BrowserItem> items;
    std::vector<int> counted;
    // While loading or after a failure the lists stay empty, which gives no rows and a summary of
    // 0 files.
    if (!loading_ && !error_) {
        for (const _ClientFolder* folder : _visibleFolders()) {
            const std::vector<int> inside = _folderFiles(folder->id);
            items.push_back({folder, -1, static_cast<int>(inside.size()), listing_.totalSize(inside)});
        }
        const std::vector<int> files = _visibleFiles();
        // Files are listed only where no folder tiles are. None is lost behind the tiles: child
        // rows together cover their parent's categories, and at the root "other" takes what the
        // remaining rows do not list.
        if (items.empty())
            for (int index : files) items.push_back({nullptr, index, 0, 0});
        // Without a search the count covers the whole folder, tiles or not: 2 signature files and
        // 3 RAW files at the root show as two folders and "5 files".
        counted = searching ? files : _folderFiles(currentFolder_);
    }
    model_->reset(&listing_, std::move(items));

    if (loading_) {
        contents_->setCurrentIndex(LoadingPage);
    } else if (error_) {
        errorText_->setText(*error_);
        contents_->setCurrentIndex(ErrorPage);
    } else if (model_->rowCount() == 0) {
        emptyText_->setText(searching ? QStringLiteral("No files match your search.")
                                      : QStringLiteral("This folder has no files yet."));
        contents_->setCurrentIndex(EmptyPage);
    } else {
        contents_->setCurrentIndex(grid_ ? GridPage : ListPage);
    }

    const int count = static_cast<int>(counted.size());
    summary_->setText(QString::number(count) + QLatin1Char(' ') + (searching ? QStringLiteral("matching ") : QString()) +
                      (count == 1 ? QStringLiteral("file") : QStringLiteral("files")) + QStringLiteral(" \u00B7 ") +
                      _formatBytes(listing_.totalSize(counted)));
    rebuildTree();
    updateTreeVisibility();
}

// The trail grows with depth: the root shows no folder crumb, "raw" adds its own name, and
// "photos" adds "RAW files" as a button and "Photos" as plain text.
void ClientProjectBrowserScreen::rebuildBreadcrumbs() {
    if (!header_) return;
    const _ClientFolder* open = _folder(currentFolder_);
    const _ClientFolder* parent = open ? _folder(open->parentId) : nullptr;
    upButton_->setEnabled(open != nullptr);
    parentChevron_->setVisible(parent != nullptr);
    parentCrumb_->setVisible(parent != nullptr);
    if (parent) parentCrumb_->setText(buttonText(parent->label));
    currentChevron_->setVisible(open != nullptr);
    currentCrumb_->setVisible(open != nullptr);
    // A label without a buddy shows an ampersand as it is, so this text skips the doubling that
    // buttonText() does for the buttons.
    if (open) currentCrumb_->setText(open->label);
}

void ClientProjectBrowserScreen::rebuildTree() {
    // Rebuilt only when what it shows changes (a load or another folder).
    const QString shownFor = QString::number(generation_) + QLatin1Char('/') + QString::number(listing_.size()) +
                             QLatin1Char('/') + currentFolder_.value_or(QStringLiteral("-"));
    // The key reads like "2/340/raw", with "-" for the root, so typing a search or changing the
    // sort leaves the tree alone. The size tells the emptied listing at the start of a load from
    // the filled one, as both have the same generation.
    if (isPrivate() || shownFor == treeShownFor_) return;
    treeShownFor_ = shownFor;
    while (QLayoutItem* item = treeLayout_->takeAt(0)) {
        // A click on an entry can lead here from that entry's own signal, so the button is deleted
        // later and not while it is still sending. The layout item belongs to the caller after
        // takeAt() and goes at once.
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    auto addEntry = [this](const QString& objectName, Icon icon, const QString& label, int iconSize, int indent,
                           bool selected, std::optional<QString> target) {
        auto* entry = new QPushButton(buttonText(label));
        entry->setObjectName(objectName);
        entry->setIcon(makeIcon(icon, accentColor(), iconSize));
        entry->setIconSize(QSize(iconSize, iconSize));
        entry->setCheckable(true);
        entry->setChecked(selected);
        entry->setCursor(Qt::PointingHandCursor);
        entry->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; border-radius: 12px; "
                                            "padding: %1px 10px %1px %2px; font-weight: %3; } QPushButton:hover { "
                                            "background: rgba(255,255,255,14); } QPushButton:checked { background: "
                                            "rgba(200, 245, 106, 46); }")
                                 .arg(iconSize > 18 ? 9 : 6)
                                 .arg(10 + indent)
                                 .arg(selected ? 800 : 600));
        connect(entry, &QPushButton::clicked, this, [this, target] { _openFolder(target); });
        treeLayout_->addWidget(entry);
    };
    addEntry(QStringLiteral("browserTree-root"), Icon::FolderSpecial, QStringLiteral("Collection folders"), 24, 0,
             !currentFolder_, std::nullopt);
    for (const _ClientFolder& row : clientFolders()) {
        // Child rows are skipped here and come under their parent in the inner loop; rows without
        // files are left out at both levels.
        if (row.parentId || _folderFiles(row.id).empty()) continue;
        addEntry(QStringLiteral("browserTree-") + row.id, row.icon, row.label, 24, 0, currentFolder_ == row.id,
                 row.id);
        for (const _ClientFolder& child : clientFolders()) {
            if (child.parentId != row.id || _folderFiles(child.id).empty()) continue;
            addEntry(QStringLiteral("browserTree-") + child.id, child.icon, child.label, 18, 26,
                     currentFolder_ == child.id, child.id);
        }
    }
    treeLayout_->addStretch();
    // Entries made now join the end of the window's Tab order; they come
    // where they show, between the tool row and the files.
    QWidget* before = listButton_;
    for (int i = 0; i < treeLayout_->count(); ++i)
        if (QWidget* entry = treeLayout_->itemAt(i)->widget()) {
            // Each entry is placed after the one before it, starting from the list button; the
            // stretch at the end has no widget and is passed over.
            QWidget::setTabOrder(before, entry);
            before = entry;
        }
}

void ClientProjectBrowserScreen::updateTreeVisibility() {
    // Measured on mainArea_, which holds the tree, not on contents_, whose width changes when the
    // tree appears and could make it flicker. At 999 the tree is hidden, at 1000 it can show.
    const bool wide = mainArea_->width() >= kTreeMinimumArea;
    tree_->setVisible(!isPrivate() && wide && !loading_ && !error_);
}

void ClientProjectBrowserScreen::updateToolRow() {
    // The tool row wraps below 520: the search takes a line of its own.
    const bool narrow = toolRow_->width() < kNarrowToolRow;
    if (toolRowNarrow_ == narrow) return;
    toolRowNarrow_ = narrow;
    // Emptying the grid deletes only its layout items; the widgets stay children of the row and
    // are added again below.
    auto* grid = static_cast<QGridLayout*>(toolRow_->layout());
    while (grid->count() > 0) delete grid->takeAt(0);
    if (narrow) {
        // Undoes the fixed width of the wide arrangement, which sets both limits; otherwise the
        // search would stay 320 wide.
        search_->setMinimumWidth(0);
        search_->setMaximumWidth(QWIDGETSIZE_MAX);
        grid->addWidget(search_, 0, 0, 1, 4);
        grid->addWidget(sortButton_, 1, 0);
        grid->addWidget(gridButton_, 1, 1);
        grid->addWidget(listButton_, 1, 2);
        // Column stretches outlast the items, so each arrangement clears the one the other set:
        // column 3 is the filler here, column 4 in the wide one.
        grid->setColumnStretch(3, 1);
        grid->setColumnStretch(4, 0);
    } else {
        search_->setFixedWidth(320);
        grid->addWidget(search_, 0, 0);
        grid->addWidget(sortButton_, 0, 1);
        grid->addWidget(gridButton_, 0, 2);
        grid->addWidget(listButton_, 0, 3);
        grid->setColumnStretch(3, 0);
        grid->setColumnStretch(4, 1);
    }
}

bool ClientProjectBrowserScreen::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) {
        if (watched == mainArea_) updateTreeVisibility();
        if (watched == toolRow_) updateToolRow();
    }
    return Route::eventFilter(watched, event);
}

// Scrolls the item into view before measuring, as visualRect() is relative to the viewport and
// could otherwise describe a place outside it. The rectangle is empty for an unknown key.
QRect ClientProjectBrowserScreen::itemRect(const QString& key) {
    const QModelIndex index = model_->indexForKey(key);
    if (!index.isValid()) return {};
    shownView()->scrollTo(index);
    return shownView()->visualRect(index);
}

}  // namespace kavro::ui
