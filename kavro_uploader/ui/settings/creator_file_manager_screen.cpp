/*
 * Shows one collection's active files and its trashed items on two tabs, and carries out moving to
 * Trash, restoring and permanent deletion through the shared backend. Widgets are drawn from one
 * state object holding the two lists, a loading flag, an error text and a set of busy keys; code
 * that changes it calls render(), which rebuilds the rows. An action marks its key busy, awaits
 * the backend, reloads both lists and then clears the key; the ones that remove something ask a
 * question first. Since the page can be destroyed during any await, the coroutines hold a QPointer
 * to it and test that before touching members again.
 */
#include "kavro_uploader/ui/settings/creator_file_manager_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/browser/project_file_thumbnail.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/settings/question_dialog.h"
#include "kavro_uploader/ui/settings/lazy_row_list.h"
#include "kavro_uploader/ui/settings/settings_icons.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {
namespace {

// These two keys share the busy set with file ids and trash item ids, so a whole-list action is
// tracked the same way as a single row.
const QString kMoveAllKey = QStringLiteral("move-all");
const QString kEmptyTrashKey = QStringLiteral("empty-trash");
constexpr int kRowHeight = 76;
constexpr qint64 kDayMs = 24LL * 3600 * 1000;

// The name without its last extension, in lower case ("IMG_1.CR3" → "img_1").
QString baseName(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Testing for dot > 0 keeps a name such as ".hidden" whole, where cutting at position 0 would
    // leave an empty base name that unrelated files could share. A name without a dot gives -1 and
    // is also kept whole, and "a.b.JPG" becomes "a.b".
    return (dot > 0 ? name.left(dot) : name).toLower();
}

QWidget* smallSpinner(QWidget* parent, const QString& objectName) {
    auto* spinner = new Spinner(parent, 22);
    spinner->setObjectName(objectName);
    return spinner;
}

QPushButton* iconButton(SettingsGlyph glyph, const QString& tip, const QString& objectName, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(objectName);
    button->setIcon(settingsIcon(glyph, theme::scheme().onSurface));
    button->setIconSize(QSize(20, 20));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(40, 40);
    return button;
}

QPushButton* redButton(const QString& text, const QString& objectName, QWidget* parent) {
    QPushButton* button = makeTextButton(text, objectName, parent);
    button->setStyleSheet(QStringLiteral("color: %1;").arg(theme::scheme().error.name()));
    return button;
}

}  // namespace

// Builds the whole widget tree once; later changes go through render(). No request is made here,
// as loading waits for the first show event.
_CreatorFileManagerScreen::_CreatorFileManagerScreen(std::shared_ptr<CreatorBackend> backend,
                                                     UploaderProject project, QWidget* parent)
    : Route(Kind::Page, parent), backend_(std::move(backend)), project_(std::move(project)) {
    setObjectName(QStringLiteral("fileManagerScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("fileManagerAppBar"));
    markKeyRegion(bar);
    auto* barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(16, 12, 16, 0);
    auto* titleRow = new QHBoxLayout;
    QPushButton* back = makeTextButton(QStringLiteral("‹ Back"), QStringLiteral("fileManagerBackButton"), bar);
    connect(back, &QPushButton::clicked, this, [this] { finish(); });
    titleRow->addWidget(back);
    QLabel* title = makeLabel(project_.name + QStringLiteral(" files"), QStringLiteral("fileManagerTitle"), {}, bar);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    titleRow->addWidget(title, 1);
    barLayout->addLayout(titleRow);
    tabs_ = new QTabBar(bar);
    tabs_->setObjectName(QStringLiteral("fileManagerTabs"));
    tabs_->addTab(QStringLiteral("Files"));
    tabs_->addTab(QStringLiteral("Trash · 30 days"));
    tabs_->setExpanding(false);
    tabs_->setDrawBase(false);
    barLayout->addWidget(tabs_);
    layout->addWidget(bar);

    // The band sits outside the stacked body, so an error stays readable above either tab and does
    // not replace the lists.
    errorBand_ = makeLabel({}, QStringLiteral("fileManagerError"), QStringLiteral("error"), this);
    errorBand_->setStyleSheet(QStringLiteral("background-color: rgba(255, 183, 77, 28); padding: 12px 20px;"));
    errorBand_->hide();
    layout->addWidget(errorBand_);

    // Two stacks are nested: the outer one switches between the loading spinner and the content,
    // the inner one between the Files and Trash pages. The chosen tab therefore survives a reload.
    body_ = new QStackedWidget(this);
    markKeyRegion(body_);
    progress_ = new QWidget(body_);
    auto* progressLayout = new QVBoxLayout(progress_);
    auto* spinner = new Spinner(progress_);
    spinner->setObjectName(QStringLiteral("fileManagerProgress"));
    progressLayout->addWidget(spinner, 0, Qt::AlignCenter);
    body_->addWidget(progress_);

    tabPages_ = new QStackedWidget(body_);
    // Files tab.
    auto* filesPage = new QWidget(tabPages_);
    auto* filesLayout = new QVBoxLayout(filesPage);
    filesLayout->setContentsMargins(16, 12, 16, 0);
    auto* filesHeader = new QHBoxLayout;
    filesHeader->addStretch();
    moveAll_ = makeTextButton(QStringLiteral("Move all to Trash"), QStringLiteral("moveAllButton"), filesPage);
    connect(moveAll_, &QPushButton::clicked, this, [this] { run(_moveAllToTrash(), "move all to Trash"); });
    filesHeader->addWidget(moveAll_);
    filesLayout->addLayout(filesHeader);
    filesEmpty_ = makeLabel(QStringLiteral("No active files."), QStringLiteral("filesEmpty"), QStringLiteral("secondary"),
                            filesPage);
    filesEmpty_->setAlignment(Qt::AlignCenter);
    // The empty label and the list take the same stretch in the layout; renderFiles() shows
    // exactly one of them, so whichever is visible fills the page.
    filesLayout->addWidget(filesEmpty_, 1);
    fileList_ = new LazyRowList(kRowHeight, filesPage);
    fileList_->setObjectName(QStringLiteral("fileList"));
    filesLayout->addWidget(fileList_, 1);
    tabPages_->addWidget(filesPage);
    // Trash tab.
    auto* trashPage = new QWidget(tabPages_);
    auto* trashLayout = new QVBoxLayout(trashPage);
    trashLayout->setContentsMargins(16, 12, 16, 0);
    auto* trashHeader = new QHBoxLayout;
    trashHeader->addStretch();
    emptyTrash_ = redButton(QStringLiteral("Empty Trash"), QStringLiteral("emptyTrashButton"), trashPage);
    connect(emptyTrash_, &QPushButton::clicked, this, [this] { run(_emptyTrash(), "empty Trash"); });
    trashHeader->addWidget(emptyTrash_);
    trashLayout->addLayout(trashHeader);
    trashEmpty_ = makeLabel(QStringLiteral("Trash is empty."), QStringLiteral("trashEmpty"), QStringLiteral("secondary"),
                            trashPage);
    trashEmpty_->setAlignment(Qt::AlignCenter);
    trashLayout->addWidget(trashEmpty_, 1);
    trashList_ = new LazyRowList(kRowHeight, trashPage);
    trashList_->setObjectName(QStringLiteral("trashList"));
    trashLayout->addWidget(trashList_, 1);
    tabPages_->addWidget(trashPage);
    body_->addWidget(tabPages_);
    layout->addWidget(body_, 1);
    // Tab numbers are used directly as page numbers: 0 is Files and 1 is Trash. The order of the
    // addTab calls and of the addWidget calls on tabPages_ must stay the same, or a tab would open
    // the wrong page.
    connect(tabs_, &QTabBar::currentChanged, tabPages_, &QStackedWidget::setCurrentIndex);

    // Brings visibility and texts in line with the initial state, since the empty labels and the
    // lists have all been added without choosing between them.
    render();
}

void _CreatorFileManagerScreen::showEvent(QShowEvent* event) {
    Route::showEvent(event);
    // Qt sends a show event each time the widget is shown again, for example after being hidden;
    // the flag keeps that from starting another load.
    if (started_) return;
    started_ = true;
    run(_load(), "file manager load");
}

// Uses clock_ when one is set and the system clock otherwise, so the days remaining can be
// computed against a chosen time.
QDateTime _CreatorFileManagerScreen::now() const {
    const auto at = clock_ ? clock_() : std::chrono::system_clock::now();
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

// Lets a plain click handler or event start a coroutine without awaiting it; the label names the
// task for startDetached.
void _CreatorFileManagerScreen::run(QCoro::Task<void> task, const char* label) {
    startDetached(std::move(task), QString::fromLatin1(label));
}

// Maps the backend's category string to the text shown in a file row. An unknown or empty category
// falls through to "File", so a new category still gets a readable row.
QString _CreatorFileManagerScreen::_categoryLabel(const QString& category) {
    if (category == QLatin1String("raw_photos")) return QStringLiteral("Original photo");
    if (category == QLatin1String("raw_videos")) return QStringLiteral("Original video");
    if (category == QLatin1String("signature_fb")) return QStringLiteral("Facebook & Status");
    if (category == QLatin1String("signature_insta")) return QStringLiteral("Instagram");
    if (category == QLatin1String("signature_full")) return QStringLiteral("Full Quality");
    return QStringLiteral("File");
}

// Counts whole days left, so 29 days and 23 hours gives 29, and the last 12 hours give 0. An
// expiry two days past yields -2, which is raised to 0, and a value above 30, as a clock running
// behind could give, is cut to 30.
int _CreatorFileManagerScreen::_daysLeft(const QDateTime& expiresAt, const QDateTime& now) {
    const qint64 days = now.msecsTo(expiresAt) / kDayMs;  // truncated toward zero
    return static_cast<int>(std::clamp<qint64>(days, 0, 30));
}

// Picks the files that need a call of their own when everything is moved. With IMG_1.CR3 as an
// original, the edit img_1.jpg is left out because the original's call asks for matching edits
// too; sunset.jpg, with no original of that base name, is chosen itself.
std::vector<DesktopDownloadFile> _CreatorFileManagerScreen::_filesToMoveAll(
    const std::vector<DesktopDownloadFile>& files) {
    // The base names of the originals are gathered in a first pass because an edit may come before
    // its original in the list.
    QSet<QString> originals;
    for (const auto& f : files)
        if (f.isOriginal()) originals.insert(baseName(f.name));
    std::vector<DesktopDownloadFile> chosen;
    for (const auto& f : files)
        if (f.isOriginal() || !originals.contains(baseName(f.name))) chosen.push_back(f);
    return chosen;
}

// ---- Actions -------------------------------------------------------------------

QCoro::Task<void> _CreatorFileManagerScreen::_load() {
    QPointer<_CreatorFileManagerScreen> self(this);
    // Each load takes a new token and only the newest may write its result. If load A is overtaken
    // by load B, A returns without touching the lists, the error or the loading flag, which B will
    // settle.
    const RunMarker::Token token = loads_.begin();
    state_.loading = true;
    state_.error.reset();
    render();
    // The local shared pointer keeps the backend alive through the awaits even if the page, and
    // its own reference, goes away meanwhile.
    const std::shared_ptr<CreatorBackend> backend = backend_;
    const QString projectId = project_.id;
    try {
        // Both requests run at once; an older load that ends later is dropped.
        QCoro::Task<std::vector<DesktopDownloadFile>> filesTask = backend->projectFiles(projectId);
        QCoro::Task<std::vector<CreatorTrashItem>> trashTask = backend->listCreatorTrash(projectId);
        // Both tasks have already started, as a QCoro task runs on creation, so awaiting them in
        // turn does not put the requests one after the other. The results are stored only once
        // both have arrived: a failure of either leaves both previous lists in place.
        std::vector<DesktopDownloadFile> files = co_await std::move(filesTask);
        std::vector<CreatorTrashItem> trash = co_await std::move(trashTask);
        if (!self || !loads_.isCurrent(token)) co_return;
        state_.files = std::move(files);
        state_.trash = std::move(trash);
        state_.loading = false;
        render();
    } catch (...) {
        // The failure of an overtaken load is dropped as well; otherwise its error would appear
        // over the newer load's result.
        if (!self || !loads_.isCurrent(token)) co_return;
        state_.loading = false;
        state_.error = _cleanError(std::current_exception());
        render();
    }
}

// The file is taken by value, so the coroutine keeps its own copy while reloads replace
// state_.files.
QCoro::Task<void> _CreatorFileManagerScreen::_moveToTrash(DesktopDownloadFile file) {
    QPointer<_CreatorFileManagerScreen> self(this);
    QuestionRequest question;
    question.title = QStringLiteral("Move file to Trash?");
    question.text = file.name + QStringLiteral(" and its preview files will remain recoverable for 30 days.");
    question.note = QStringLiteral("Trash continues to count against your storage allowance.");
    // The check box is offered for originals alone, as matching edits hang on an original's base
    // name.
    if (file.isOriginal()) {
        question.checkText = QStringLiteral("Also move matching Signature Edits");
        question.checkExplanation = QStringLiteral("Matches finished images that use the same base filename.");
    }
    question.confirmLabel = QStringLiteral("Move to Trash");
    QCoro::Task<std::optional<bool>> asking = askQuestion(this, question);
    const std::optional<bool> includeEdits = co_await std::move(asking);
    // No value means the question was not confirmed; a value of false is still a yes, with the box
    // left unticked. The page may also have been destroyed or finished while the question was
    // open, and then nothing is moved.
    if (!includeEdits || !self || isFinished()) co_return;

    setBusy(file.id, true);
    const std::shared_ptr<CreatorBackend> backend = backend_;
    try {
        co_await backend->trashCreatorFile(file.id, *includeEdits, project_.id);
        if (!self) co_return;
        // _load() handles its own errors, so the catch below mainly serves the trash request. The
        // key stays busy until the reload is over, and is cleared after a failure too, so that the
        // row gets its button back.
        co_await _load();
    } catch (...) {
        if (self) setError(_cleanError(std::current_exception()));
    }
    if (self) setBusy(file.id, false);
}

// Moves the files one request at a time under a common group id, then reloads whatever the
// outcome.
QCoro::Task<void> _CreatorFileManagerScreen::_moveAllToTrash() {
    if (state_.files.empty()) co_return;
    QPointer<_CreatorFileManagerScreen> self(this);
    QuestionRequest question;
    question.title = QStringLiteral("Move all collection files to Trash?");
    // The number counts every listed file, although fewer requests may be sent because edits can
    // go along with their originals.
    question.text = QString::number(state_.files.size()) +
                    QStringLiteral(" files will be removed from the recipient gallery and remain recoverable for 30 "
                                   "days. The recipient receives one combined deletion alert, not one alert per file.");
    question.confirmLabel = QStringLiteral("Move all to Trash");
    QCoro::Task<std::optional<bool>> asking = askQuestion(this, question);
    const std::optional<bool> answer = co_await std::move(asking);
    if (!answer || !self || isFinished()) co_return;

    setBusy(kMoveAllKey, true);
    const qint64 micros =
        std::chrono::duration_cast<std::chrono::microseconds>(
            (clock_ ? clock_() : std::chrono::system_clock::now()).time_since_epoch())
            .count();
    // All requests of this run carry the same id, which ties them together as one deletion. The
    // time in microseconds sets it apart from another run on the same collection.
    const QString groupId = QStringLiteral("folder_") + project_.id + QLatin1Char('_') + QString::number(micros);
    // This is a separate vector, so the loop can go on across its awaits even if a load replaces
    // state_.files. It is built after the answer and so reflects the list as it is then.
    const std::vector<DesktopDownloadFile> chosen = _filesToMoveAll(state_.files);
    const std::shared_ptr<CreatorBackend> backend = backend_;
    const QString projectId = project_.id;
    // The exception is stored because C++ does not allow co_await inside a catch block, and the
    // reload has to run after a failure as well.
    std::exception_ptr failure;
    try {
        for (const DesktopDownloadFile& file : chosen) {
            // The second argument asks for matching edits and is true just for originals, which
            // covers the edits that _filesToMoveAll() left out. The first failure ends the loop:
            // if the third of five requests throws, two have gone through and the last two are not
            // sent.
            co_await backend->trashCreatorFile(file.id, file.isOriginal(), projectId, groupId);
            if (!self) co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // Reloaded first, so that the lists show which files did move.
    co_await _load();
    if (!self) co_return;
    // Set after the reload because _load() clears the error when it starts; set earlier, the
    // reason would vanish at once. It also takes precedence over an error from the reload itself.
    if (failure) setError(_cleanError(failure));
    setBusy(kMoveAllKey, false);
}

// Starts without a question. The busy key replaces both buttons of the row with a spinner, so a
// restore and a permanent deletion of the same item cannot be started together from it.
QCoro::Task<void> _CreatorFileManagerScreen::_restore(CreatorTrashItem item) {
    QPointer<_CreatorFileManagerScreen> self(this);
    setBusy(item.id, true);
    const std::shared_ptr<CreatorBackend> backend = backend_;
    try {
        co_await backend->restoreCreatorTrashItem(item.id);
        if (!self) co_return;
        co_await _load();
    } catch (...) {
        if (self) setError(_cleanError(std::current_exception()));
    }
    if (self) setBusy(item.id, false);
}

QCoro::Task<void> _CreatorFileManagerScreen::_deletePermanently(CreatorTrashItem item) {
    QPointer<_CreatorFileManagerScreen> self(this);
    QuestionRequest question;
    question.title = QStringLiteral("Delete permanently?");
    question.text = item.rootName +
                    QStringLiteral(" cannot be recovered after this action. Recipients can no longer save these files "
                                   "to Personal Space. ") +
                    _formatBytes(item.totalBytes) + QStringLiteral(" will be freed only after R2 confirms deletion.");
    question.confirmLabel = QStringLiteral("Delete permanently");
    // Marks the question as destructive, as emptying the Trash does; the moves to Trash leave this
    // unset because they can be undone.
    question.destructive = true;
    QCoro::Task<std::optional<bool>> asking = askQuestion(this, question);
    const std::optional<bool> answer = co_await std::move(asking);
    // There is no check box here, so just the presence of an answer counts and its bool is not
    // read.
    if (!answer || !self || isFinished()) co_return;

    setBusy(item.id, true);
    const std::shared_ptr<CreatorBackend> backend = backend_;
    try {
        co_await backend->permanentlyDeleteCreatorTrashItem(item.id);
        if (!self) co_return;
        co_await _load();
    } catch (...) {
        if (self) setError(_cleanError(std::current_exception()));
    }
    if (self) setBusy(item.id, false);
}

QCoro::Task<void> _CreatorFileManagerScreen::_emptyTrash() {
    if (state_.trash.empty()) co_return;
    QPointer<_CreatorFileManagerScreen> self(this);
    std::int64_t total = 0;
    // The sum is kept in 64 bits, since a few large videos already exceed the 2 GB that a 32-bit
    // int can hold.
    for (const auto& item : state_.trash) total += item.totalBytes;
    QuestionRequest question;
    question.title = QStringLiteral("Empty Trash?");
    question.text = QString::number(state_.trash.size()) +
                    QStringLiteral(" Trash items will be permanently deleted and cannot be recovered. Recipients can "
                                   "no longer save them to Personal Space. ") +
                    _formatBytes(total) + QStringLiteral(" will be freed after R2 confirms every deletion.");
    question.confirmLabel = QStringLiteral("Empty Trash");
    question.destructive = true;
    QCoro::Task<std::optional<bool>> asking = askQuestion(this, question);
    const std::optional<bool> answer = co_await std::move(asking);
    if (!answer || !self || isFinished()) co_return;

    setBusy(kEmptyTrashKey, true);
    const std::shared_ptr<CreatorBackend> backend = backend_;
    try {
        // The backend is given the project and not the listed items, so the count and size in the
        // question describe the last loaded list, not necessarily what is in the Trash when the
        // request arrives.
        co_await backend->emptyCreatorTrash(project_.id);
        if (!self) co_return;
        co_await _load();
    } catch (...) {
        if (self) setError(_cleanError(std::current_exception()));
    }
    if (self) setBusy(kEmptyTrashKey, false);
}

// ---- The page ------------------------------------------------------------------

void _CreatorFileManagerScreen::setBusy(const QString& key, bool busy) {
    // The set holds each key once and does not count, so one removal ends the busy state however
    // often the key was inserted.
    if (busy) state_.busyKeys.insert(key);
    else state_.busyKeys.remove(key);
    render();
}

// An empty optional hides the band; a text shows it until the next load or another call replaces
// it.
void _CreatorFileManagerScreen::setError(std::optional<QString> error) {
    state_.error = std::move(error);
    render();
}

// Redraws everything from state_, and can be called at any time after construction. Rows are
// handed to the lists anew on each call, so anything that must outlast a redraw belongs in the
// state or in a member such as thumbnailUrls_.
void _CreatorFileManagerScreen::render() {
    errorBand_->setVisible(state_.error.has_value());
    errorBand_->setText(state_.error.value_or(QString()));
    body_->setCurrentWidget(state_.loading ? progress_ : tabPages_);
    renderFiles();
    renderTrash();
}

void _CreatorFileManagerScreen::renderFiles() {
    const bool empty = state_.files.empty();
    filesEmpty_->setVisible(empty);
    moveAll_->setVisible(!empty);
    moveAll_->setEnabled(!state_.busyKeys.contains(kMoveAllKey));
    fileList_->setVisible(!empty);
    // The builder reads state_.files by index when it is called, so the row count has to be set
    // again whenever the vector changes; a stale count could index past its end.
    fileList_->setRows(static_cast<int>(state_.files.size()),
                       [this](int index, QWidget* parent) { return makeFileRow(index, parent); });
}

void _CreatorFileManagerScreen::renderTrash() {
    const bool empty = state_.trash.empty();
    emptyTrash_->setVisible(!empty);
    emptyTrash_->setEnabled(!state_.busyKeys.contains(kEmptyTrashKey));
    trashEmpty_->setVisible(empty);
    trashList_->setVisible(!empty);
    trashList_->setRows(static_cast<int>(state_.trash.size()),
                        [this](int index, QWidget* parent) { return makeTrashRow(index, parent); });
}

QWidget* _CreatorFileManagerScreen::makeFileRow(int index, QWidget* parent) {
    // The index is not checked here: it must be below the size last given to setRows(). The copy
    // lets the click handler below keep the file itself instead of a position that a reload may
    // shift.
    const DesktopDownloadFile file = state_.files[static_cast<std::size_t>(index)];
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("fileRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 10, 4, 10);
    layout->setSpacing(14);
    // Rows are rebuilt on every change: each file's address is asked for once
    // and handed to its later thumbnails. A click opens the file's preview.
    const auto known = thumbnailUrls_.find(file.id);
    auto* thumbnail = new _ProjectFileThumbnail(backend_, project_.id, file, theme::scheme().primary, 54, 54,
                                                known == thumbnailUrls_.end() ? nullptr : known->second, {}, row);
    thumbnail->setObjectName(QStringLiteral("fileThumbnail"));
    thumbnail->setFixedSize(54, 54);
    // A null address is not stored, so a file without one so far is looked up again by its next
    // thumbnail.
    if (thumbnail->_url()) thumbnailUrls_[file.id] = thumbnail->_url();
    layout->addWidget(thumbnail);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addStretch();
    QLabel* name = makeLabel(file.name, QStringLiteral("fileName"), {}, row);
    name->setWordWrap(false);
    name->setStyleSheet(QStringLiteral("font-weight: 700;"));
    texts->addWidget(name);
    texts->addWidget(makeLabel(_categoryLabel(file.category) + QStringLiteral(" · ") + _formatBytes(file.size),
                               QStringLiteral("fileDetails"), QStringLiteral("secondary"), row));
    texts->addStretch();
    layout->addLayout(texts, 1);
    // While the file is busy a spinner stands in for the button, so the same move cannot be
    // started twice from this row.
    if (state_.busyKeys.contains(file.id)) {
        layout->addWidget(smallSpinner(row, QStringLiteral("fileBusy")));
    } else {
        QPushButton* trash = iconButton(SettingsGlyph::Bin, QStringLiteral("Move to Trash"),
                                        QStringLiteral("moveToTrashButton"), row);
        // The handler holds the file by value because the row's position may mean another file
        // after a reload. With the screen as context object, Qt drops the connection when the
        // screen is destroyed.
        connect(trash, &QPushButton::clicked, this, [this, file] { run(_moveToTrash(file), "move to Trash"); });
        layout->addWidget(trash);
    }
    return row;
}

QWidget* _CreatorFileManagerScreen::makeTrashRow(int index, QWidget* parent) {
    const CreatorTrashItem item = state_.trash[static_cast<std::size_t>(index)];
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("trashRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 10, 4, 10);
    layout->setSpacing(14);
    auto* icon = new QLabel(row);
    icon->setPixmap(settingsGlyphPixmap(SettingsGlyph::Restore, 24, theme::scheme().onSurfaceVariant));
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addStretch();
    QLabel* name = makeLabel(item.rootName, QStringLiteral("trashName"), {}, row);
    name->setWordWrap(false);
    name->setStyleSheet(QStringLiteral("font-weight: 700;"));
    texts->addWidget(name);
    // The days are worked out when the row is built, so a page left open shows the old number
    // until the next redraw.
    texts->addWidget(makeLabel(_formatBytes(item.totalBytes) + QStringLiteral(" · ") +
                                   QString::number(_daysLeft(item.expiresAt, now())) +
                                   QStringLiteral(" days remaining"),
                               QStringLiteral("trashDetails"), QStringLiteral("secondary"), row));
    texts->addStretch();
    layout->addLayout(texts, 1);
    if (state_.busyKeys.contains(item.id)) {
        layout->addWidget(smallSpinner(row, QStringLiteral("trashBusy")));
    } else {
        QPushButton* restore = makeTextButton(QStringLiteral("Restore"), QStringLiteral("restoreButton"), row);
        // As in the file rows, the item is captured by value, so the action works on the item that
        // was clicked even if the list has changed since.
        connect(restore, &QPushButton::clicked, this, [this, item] { run(_restore(item), "restore from Trash"); });
        layout->addWidget(restore);
        QPushButton* remove = redButton(QStringLiteral("Delete permanently"), QStringLiteral("deletePermanentlyButton"), row);
        connect(remove, &QPushButton::clicked, this,
                [this, item] { run(_deletePermanently(item), "delete from Trash"); });
        layout->addWidget(remove);
    }
    return row;
}

// Opens the page from any widget that has a navigator and waits for the push to complete, so a
// caller can continue afterwards.
QCoro::Task<void> openCreatorFileManager(QWidget* from, std::shared_ptr<CreatorBackend> backend,
                                         UploaderProject project) {
    Navigator* navigator = Navigator::of(from);
    // Checked before the page is created, because without a navigator nothing would take over the
    // newly allocated widget, which has no parent.
    if (!navigator) co_return;
    auto* page = new _CreatorFileManagerScreen(std::move(backend), std::move(project));
    co_await navigator->push(page);
}

}  // namespace kavro::ui
