/*
 * Shows the upload area of the workspace screen and passes the user's choices and drops back to
 * it. The screen's state is the source of what is shown: its rebuilt signal leads to refresh(),
 * which redraws the tint, the header and the list from that state. The list is composed into
 * items_, and its rows are filled through bind(), which looks the data up again by index. Events
 * change the state first and then call the screen's changed(), rather than altering widgets
 * directly. Scroll positions are kept in the screen's run state, so they outlast this widget.
 */
#include "kavro_uploader/ui/upload/upload_drop_zone.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/collections/wrap_row_layout.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/upload/scan_status.h"
#include "kavro_uploader/ui/upload/upload_file_list.h"
#include "kavro_uploader/ui/upload/upload_icons.h"
#include "kavro_uploader/ui/upload/upload_list_row.h"
#include "kavro_uploader/ui/upload/upload_run_state.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/error_retry.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

namespace {

QColor warningColor() { return QColor::fromRgba(theme::kWarning); }

QString categoryText(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// Plain text keeps markup in an error message or name from being interpreted as formatting.
QLabel* plainLabel(const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

UploadDropZone::UploadDropZone(UploaderWorkspaceScreen* screen, QColor accent, QWidget* parent)
    : TintedFrame(parent), screen_(screen), accent_(accent) {
    setObjectName(QStringLiteral("uploadDropZone"));
    setAcceptDrops(true);
    setRadius(18);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 16, 18, 16);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    badge_ = new QLabel(this);
    badge_->setObjectName(QStringLiteral("uploadZoneBadge"));
    badge_->setFixedSize(40, 40);
    badge_->setAlignment(Qt::AlignCenter);
    header->addWidget(badge_, 0, Qt::AlignTop);
    auto* headings = new QVBoxLayout;
    headings->setSpacing(2);
    title_ = plainLabel(QStringLiteral("uploadZoneTitle"), this);
    title_->setWordWrap(true);  // a long category name in a narrow zone
    title_->setStyleSheet(QStringLiteral("font-weight: 800; font-size: 15px; letter-spacing: 0.6px;"));
    subtitle_ = plainLabel(QStringLiteral("uploadZoneSubtitle"), this);
    subtitle_->setWordWrap(true);
    subtitle_->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 175); font-size: 12px;"));
    headings->addWidget(title_);
    headings->addWidget(subtitle_);
    header->addLayout(headings, 1);
    busy_ = new QWidget(this);
    auto* busyRow = new QHBoxLayout(busy_);
    busyRow->setContentsMargins(0, 0, 0, 0);
    busyRow->setSpacing(8);
    busyRow->addWidget(new Spinner(busy_, 16));
    busyText_ = plainLabel(QStringLiteral("uploadZoneBusyText"), busy_);
    busyText_->setStyleSheet(QStringLiteral("font-size: 12px;"));
    busyRow->addWidget(busyText_);
    busy_->hide();
    header->addWidget(busy_, 0, Qt::AlignTop);
    column->addLayout(header);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    chooseFiles_ = makeFilledButton(QStringLiteral("Choose files"), QStringLiteral("uploadChooseFilesButton"), this);
    chooseFolder_ = makeTextButton(QStringLiteral("Choose folder"), QStringLiteral("uploadChooseFolderButton"), this);
    chooseFiles_->setIcon(uploadIcon(UploadIcon::AddFiles, QColor(0x10, 0x27, 0x22), 18));
    chooseFolder_->setIcon(uploadIcon(UploadIcon::Folder, QColor::fromRgba(theme::kSeed), 18));
    // One above the other when the zone is too narrow for both.
    auto* choices = new WrapRowLayout(nullptr, Qt::AlignLeft, 10);
    choices->addWidget(chooseFiles_);
    choices->addWidget(chooseFolder_);
    buttons->addLayout(choices);
    error_ = plainLabel(QStringLiteral("uploadErrorText"), this);
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: %1;").arg(warningColor().name()));
    error_->hide();
    buttons->addWidget(error_, 1);
    errorRetry_ = makeErrorRetryButton(screen_, this);
    buttons->addWidget(errorRetry_);
    buttons->addStretch();
    column->addLayout(buttons);

    box_ = new QStackedWidget(this);
    box_->setObjectName(QStringLiteral("uploadListBox"));
    // A fixed height, so switching between progress, list and empty page does not make the panel
    // jump.
    box_->setFixedHeight(300);
    progressPage_ = new QWidget(box_);
    auto* progressColumn = new QVBoxLayout(progressPage_);
    progressColumn->addStretch();
    progressColumn->addWidget(new Spinner(progressPage_, 32), 0, Qt::AlignHCenter);
    progressText_ = plainLabel(QStringLiteral("uploadListProgressText"), progressPage_);
    progressText_->setAlignment(Qt::AlignCenter);
    progressColumn->addWidget(progressText_);
    progressColumn->addStretch();
    list_ = new UploadFileList(box_);
    emptyPage_ = new QWidget(box_);
    auto* emptyColumn = new QVBoxLayout(emptyPage_);
    emptyColumn->setSpacing(6);
    emptyColumn->addStretch();
    emptyIcon_ = new QLabel(emptyPage_);
    emptyIcon_->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyIcon_);
    emptyTitle_ = plainLabel(QStringLiteral("uploadEmptyTitle"), emptyPage_);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyTitle_->setStyleSheet(QStringLiteral("font-weight: 700;"));
    emptyColumn->addWidget(emptyTitle_);
    emptySubtitle_ = plainLabel(QStringLiteral("uploadEmptySubtitle"), emptyPage_);
    emptySubtitle_->setAlignment(Qt::AlignCenter);
    emptySubtitle_->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 160); font-size: 12px;"));
    emptyColumn->addWidget(emptySubtitle_);
    emptyColumn->addStretch();
    box_->addWidget(progressPage_);
    box_->addWidget(list_);
    box_->addWidget(emptyPage_);
    column->addWidget(box_);

    connect(chooseFiles_, &QPushButton::clicked, this, [this] {
        if (screen_) startDetached(screen_->_selectFiles(), QStringLiteral("Choosing files failed"));
    });
    connect(chooseFolder_, &QPushButton::clicked, this, [this] {
        if (screen_) startDetached(screen_->_selectFolder(), QStringLiteral("Choosing a folder failed"));
    });
    // Only a list on screen keeps its position: a zone replaced by a rebuild
    // of the body, or a list behind the progress or empty page, writes none.
    connect(list_, &UploadFileList::scrolled, this, [this](int position) {
        if (screen_ && !shownKey_.isEmpty() && list_->isVisible())
            screen_->uploadRunState().scrollPositions[shownKey_] = position;
    });
    if (screen_) {
        connect(screen_, &UploaderWorkspaceScreen::rebuilt, this, [this](int parts) {
            // Parts is a bit mask; a rebuild that touches neither the body nor the upload panel is
            // ignored.
            if (parts & (UploaderWorkspaceScreen::Body | UploaderWorkspaceScreen::UploadPanel)) refresh();
        });
    }
    // Comes after all widgets exist, since it writes to nearly all of them; without a screen it
    // returns at once.
    refresh();
}

// Only stores the colours. The frame, badge and row icons take them at the next refresh(), so a
// caller that wants them at once must refresh afterwards.
void UploadDropZone::setAccent(QColor accent, std::optional<QLinearGradient> gradient) {
    accent_ = accent;
    gradient_ = std::move(gradient);
}

void UploadDropZone::refresh() {
    if (!screen_) return;
    const auto& state = screen_->state();
    if (state._dragging)
        setTint(accent_, gradient_, 0.26, 0.95, 2);
    else
        setTint(accent_, gradient_, 0.10, 0.45, 1);
    // The helpers below read screen_ without testing it; the check at the top of this method
    // covers them.
    refreshHeader();
    refreshList();
}

void UploadDropZone::refreshHeader() {
    const auto& state = screen_->state();
    const bool isPrivate = state._selectedProject && state._selectedProject->privateCollection;
    const bool busy = state._preparing || state._uploading;
    // Dragging outranks a private collection, which outranks the category. The title below follows
    // the same order, so icon and words agree.
    UploadIcon icon = _uploadCategoryIcon(state._selectedCategory);
    if (state._dragging)
        icon = UploadIcon::Download;
    else if (isPrivate)
        icon = UploadIcon::PhotoLibrary;
    QColor badgeFill = accent_;
    badgeFill.setAlpha(60);
    badge_->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 12px;").arg(badgeFill.name(QColor::HexArgb)));
    // Lightness runs from 0 to 255. An accent below 90 would hardly show on its own dark badge, so
    // the icon turns white; from 90 on it keeps the accent.
    badge_->setPixmap(uploadIconPixmap(icon, 21, accent_.lightness() < 90 ? QColor(Qt::white) : accent_));

    QString title;
    if (state._dragging)
        title = QStringLiteral("DROP TO UPLOAD");
    else if (isPrivate)
        title = QStringLiteral("PHOTOS & VIDEOS");
    else
        title = categoryText(label(state._selectedCategory)).toUpper() + QStringLiteral(" UPLOAD");
    title_->setText(title);
    subtitle_->setText(state._dragging
                           ? QStringLiteral("Release the files or folder anywhere inside this panel.")
                           : QStringLiteral("Drag and drop files or folders here, or choose them below. Upload "
                                            "starts automatically."));
    busy_->setVisible(busy);
    // While neither flag is set this reads "Uploading…", but the line above has hidden it then.
    // Preparation wins if both are set.
    busyText_->setText(state._preparing ? QStringLiteral("Checking files…") : QStringLiteral("Uploading…"));
    chooseFiles_->setEnabled(!busy);
    chooseFolder_->setEnabled(!busy);
    error_->setVisible(state._errorText.has_value());
    error_->setText(state._errorText.value_or(QString()));
    refreshErrorRetryButton(errorRetry_, *screen_);
}

// Names a list by collection and category, for example "upload-files-p7-" followed by the category
// name for a project with id "p7". Without a project the id part is empty, but the key itself is
// never empty, so an empty shownKey_ or restoringKey_ can stand for "none".
QString UploadDropZone::scrollKey() const {
    const auto& state = screen_->state();
    const QString id = state._selectedProject ? state._selectedProject->id : QString();
    return QStringLiteral("upload-files-") + id + QLatin1Char('-') + categoryText(categoryName(state._selectedCategory));
}

void UploadDropZone::refreshList() {
    const auto& state = screen_->state();
    const std::vector<const DesktopDownloadFile*> stored = screen_->_storedFilesForCategory();
    storedIndexes_.clear();
    storedIndexes_.reserve(stored.size());
    // The pointers must point into the state's own file list, or the subtraction has no meaning. A
    // pointer to its fifth file becomes index 4. Positions are kept instead of pointers because a
    // row may be bound later, and an index can then be checked against the list as it is at that
    // moment.
    const DesktopDownloadFile* base = state._storedFiles.files.data();
    for (const DesktopDownloadFile* file : stored) storedIndexes_.push_back(int(file - base));
    items_ = composeUploadList(state, stored);

    // Entries win over any progress: once there is one, the list shows even while files are still
    // being checked or loaded. The progress texts and the empty page are only for a list with
    // nothing in it, and checking comes before loading.
    const bool empty = items_.empty();
    if (state._preparing && empty) {
        progressText_->setText(QStringLiteral("Checking file compatibility…"));
        box_->setCurrentWidget(progressPage_);
    } else if (state._loadingStoredFiles && empty) {
        progressText_->setText(QStringLiteral("Loading uploaded files…"));
        box_->setCurrentWidget(progressPage_);
    } else if (!empty) {
        box_->setCurrentWidget(list_);
    } else {
        emptyIcon_->setPixmap(uploadIconPixmap(UploadIcon::CloudUpload, 38, accent_.lightness() < 90 ? QColor(Qt::white) : accent_));
        emptyTitle_->setText(state._dragging ? QStringLiteral("Release to start uploading")
                                             : QStringLiteral("Drag files or folders here"));
        emptySubtitle_->setText(QStringLiteral("Unsupported files are skipped automatically."));
        emptySubtitle_->setVisible(!state._dragging);
        box_->setCurrentWidget(emptyPage_);
    }

    // Another collection or category: the old list's position is left as it
    // was before the new entries clamp it, and the kept position of the new
    // one is restored once its stored files have arrived (not on the empty
    // listing of a collection just selected).
    const QString key = scrollKey();
    // Going from list A to B clears shownKey_, so scroll signals caused by the new entries are
    // saved under neither key, and B waits in restoringKey_. Later refreshes of B match that key
    // and skip this block until the restore below. Going back to A before then starts a new
    // restore for A.
    if (key != shownKey_ && key != restoringKey_) {
        shownKey_.clear();
        restoringKey_ = key;
    }
    // Needs items_ and storedIndexes_ already rebuilt, because bind() reads both when a row is
    // filled.
    list_->setEntries(int(items_.size()), [this](UploadListRow* row, int index) { bind(row, index); });
    const bool storedFilesArrived = state._storedFilesToken && !state._loadingStoredFiles;
    if (!restoringKey_.isEmpty() && storedFilesArrived) {
        // Runs while shownKey_ is still empty, so the scroll signal of the restore itself is not
        // saved. Only from the next line on do the user's movements count for this list. A list
        // not seen before starts at 0.
        list_->setScrollPosition(screen_->uploadRunState().scrollPositions.value(restoringKey_, 0));
        shownKey_ = restoringKey_;
        restoringKey_.clear();
    }
}

// The item's index means something different for each kind: a place in the upload rows, in the
// scan entries, or in storedIndexes_, which leads on to the stored file. An index outside items_
// leaves the row untouched.
void UploadDropZone::bind(UploadListRow* row, int index) {
    if (!screen_ || index < 0 || index >= int(items_.size())) return;
    const UploadListItem& item = items_[std::size_t(index)];
    switch (item.kind) {
        case UploadListItem::Kind::Row: bindRow(row, item.index); break;
        case UploadListItem::Kind::Scan: bindScan(row, item.index); break;
        case UploadListItem::Kind::Stored: bindStored(row, storedIndexes_[std::size_t(item.index)]); break;
    }
}

void UploadDropZone::bindRow(UploadListRow* row, int rowIndex) {
    const auto& state = screen_->state();
    // The state may have lost rows since the list was composed, so the index is checked again
    // before use.
    if (rowIndex >= int(state._uploadRows.size())) return;
    const _UploadRow& upload = state._uploadRows[std::size_t(rowIndex)];
    // Failure is tested first, so a row marked both failed and done shows the error. A done row
    // gets the hourglass.
    if (upload.failed)
        row->showIcon(UploadIcon::Error, warningColor());
    else if (upload.done)
        row->showIcon(UploadIcon::Hourglass, accent_);
    else
        row->showIcon(UploadIcon::CloudUpload, accent_);
    row->setTitle(QFileInfo(upload.file).fileName());
    row->setSubtitle(upload.detail ? upload.status + QStringLiteral(" · ") + *upload.detail : upload.status);
    // A progress of 0 shows no bar, 0.4 shows one, and a done row drops it whatever its value.
    row->setProgress(upload.progress > 0 && !upload.done ? std::optional<double>(upload.progress) : std::nullopt);
    if (!upload.failed) {
        row->setDismiss(QStringLiteral("uploadRowDismissButton"), false, {});
        return;
    }
    // A failed scan of the same file offers the scan's dismissal instead.
    if (upload.fileId) {
        // Ids are compared in text form, so a numeric 42 in the scan matches an upload's "42". A
        // matching scan that has not failed is passed over, and the row then keeps its own
        // dismissal.
        for (const _ScanEntry& entry : state._scanEntries) {
            if (!_isFailedScan(entry) || scanMatchId(entry) != *upload.fileId) continue;
            const std::optional<QString> id = scanTextId(entry);
            // The scan matched but its id is not a string, so it cannot be dismissed. The row ends
            // here without an action and does not fall back to its own dismissal.
            if (!id) {
                row->setDismiss(QStringLiteral("scanDismissButton"), false, {});
                return;
            }
            // The action can run after the screen is gone; the QPointer then reads null and
            // nothing happens. The id is copied because the entry may be replaced by then.
            QPointer<UploaderWorkspaceScreen> screen = screen_;
            const QString fileId = *id;
            row->setDismiss(QStringLiteral("scanDismissButton"),
                            !state._dismissingScans.contains(fileId) && !state._uploading, [screen, fileId] {
                                if (screen)
                                    startDetached(screen->_dismissFailedScan(fileId),
                                                  QStringLiteral("Dismissing an upload failed"));
                            });
            return;
        }
    }
    QPointer<UploaderWorkspaceScreen> screen = screen_;
    const QString file = upload.file;
    row->setDismiss(QStringLiteral("uploadRowDismissButton"), !state._uploading, [screen, rowIndex, file] {
        if (!screen) return;
        auto& rows = screen->state()._uploadRows;
        // Index and file name must still agree at the time of the click. If the row before this
        // one has gone, the index now points to another file, and erasing it would remove the
        // wrong row. A run started in the meantime also blocks the removal.
        if (screen->state()._uploading || rowIndex >= int(rows.size()) || rows[std::size_t(rowIndex)].file != file)
            return;
        rows.erase(rows.begin() + rowIndex);
        screen->changed(UploaderWorkspaceScreen::UploadPanel);
    });
}

void UploadDropZone::bindScan(UploadListRow* row, int scanIndex) {
    const auto& state = screen_->state();
    if (scanIndex >= int(state._scanEntries.size())) return;
    const _ScanEntry& entry = state._scanEntries[std::size_t(scanIndex)];
    const std::optional<QString> scanState = scanText(entry, "state");
    // A missing or unknown state takes the warning icon, in line with the "Needs attention" that
    // _scanStatus falls back to.
    if (scanState == QLatin1String("waiting") || scanState == QLatin1String("checking"))
        row->showIcon(UploadIcon::Hourglass, accent_);
    else
        row->showIcon(UploadIcon::Error, warningColor());
    row->setTitle(scanText(entry, "fileName").value_or(QString()));
    row->setSubtitle(_scanStatus(entry));
    row->setProgress(std::nullopt);
    const std::optional<QString> id = scanTextId(entry);
    // Scans still in progress and those without a string id get no action.
    if (!_isFailedScan(entry) || !id) {
        row->setDismiss(QStringLiteral("scanDismissButton"), false, {});
        return;
    }
    QPointer<UploaderWorkspaceScreen> screen = screen_;
    const QString fileId = *id;
    // Off while this id's dismissal is already running, which keeps a second click from starting
    // another, and during an upload.
    row->setDismiss(QStringLiteral("scanDismissButton"), !state._dismissingScans.contains(fileId) && !state._uploading,
                    [screen, fileId] {
                        if (screen)
                            startDetached(screen->_dismissFailedScan(fileId),
                                          QStringLiteral("Dismissing an upload failed"));
                    });
}

void UploadDropZone::bindStored(UploadListRow* row, int fileIndex) {
    const auto& state = screen_->state();
    // The index was taken when the list was composed; a shorter listing since then leaves the row
    // as it is.
    if (fileIndex < 0 || fileIndex >= int(state._storedFiles.files.size())) return;
    const DesktopDownloadFile& file = state._storedFiles.files[std::size_t(fileIndex)];
    const bool isPrivate = state._selectedProject && state._selectedProject->privateCollection;
    row->showThumbnail(screen_->backend(), state._selectedProject ? state._selectedProject->id : QString(), file,
                       accent_);
    row->setTitle(file.name);
    row->setSubtitle((isPrivate ? QStringLiteral("Uploaded") : QStringLiteral("Ready for share")) +
                     QStringLiteral(" · ") + _formatBytes(file.size));
    row->setProgress(std::nullopt);
    // Rows are reused for different entries, so progress and dismissal are cleared here and do not
    // linger from an earlier one.
    row->setDismiss(QStringLiteral("uploadRowDismissButton"), false, {});
}

// ---- Dropping --------------------------------------------------------------------

void UploadDropZone::dragEnterEvent(QDragEnterEvent* event) {
    // Without URLs the event stays unaccepted, and Qt then sends this widget no move or drop for
    // that drag.
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
    if (!screen_) return;
    auto& state = screen_->state();
    // Accepted above in any case, but the highlight stays off during a run. The _dragging test
    // avoids reporting a change that is none.
    if (state._uploading || state._preparing || state._dragging) return;
    state._dragging = true;
    screen_->changed(UploaderWorkspaceScreen::UploadPanel);
}

void UploadDropZone::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void UploadDropZone::dragLeaveEvent(QDragLeaveEvent* event) {
    TintedFrame::dragLeaveEvent(event);
    // The flag may never have been set, for instance when the drag entered during a run; then
    // there is nothing to report.
    if (!screen_ || !screen_->state()._dragging) return;
    screen_->state()._dragging = false;
    screen_->changed(UploaderWorkspaceScreen::UploadPanel);
}

void UploadDropZone::dropEvent(QDropEvent* event) {
    QStringList paths;
    // Keeps local files and folders only; a web address dragged from a browser is left out.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths << url.toLocalFile();
    event->acceptProposedAction();
    if (!screen_) return;
    // Qt sends no leave event after a drop, so the highlight has to be ended here. It is cleared
    // before the upload handling starts, which therefore no longer sees a drag in progress.
    if (screen_->state()._dragging) {
        screen_->state()._dragging = false;
        screen_->changed(UploaderWorkspaceScreen::UploadPanel);
    }
    // The coroutine runs on its own after this handler returns. It also receives an empty list
    // when no dropped URL was local.
    startDetached(screen_->_handleDrop(paths), QStringLiteral("Upload failed"));
}

}  // namespace kavro::ui
