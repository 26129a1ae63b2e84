/*
 * Shows one project as a card whose buttons start the workspace screen's actions.
 * ProjectCardState::of copies what the screen knows about the project into a plain value, and
 * update() repaints only when that value, the project or the personal flag differs from what was
 * painted last. bind() gives the widgets names that carry the project id, so one card can be moved
 * to another project. Clicks act on the project from the latest update(), not on the bound id, so
 * a rebound card needs an update() as well; before the first one its buttons do nothing.
 */
#include "kavro_uploader/ui/recipient/project_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/browser/browser_widgets.h"
#include "kavro_uploader/ui/keyboard/focus_return.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {
namespace {

// The spinner lives in a layout inside the button and starts hidden. nameButton() and setBusy()
// find it again as the button's child, so no separate pointer is kept.
QPushButton* cardButton(Icon icon, QWidget* parent) {
    QPushButton* button = makeIconTextButton(icon, {}, {}, false, parent);
    button->setStyleSheet(QStringLiteral("padding: 6px 10px;"));
    // A small spinner where the icon sits, for the busy states.
    auto* layout = new QHBoxLayout(button);
    // The left margin equals the 10px side padding in the style sheet, which puts the spinner over
    // the icon.
    layout->setContentsMargins(10, 0, 0, 0);
    auto* spinner = new Spinner(button, 16);
    spinner->hide();
    layout->addWidget(spinner, 0, Qt::AlignLeft | Qt::AlignVCenter);
    layout->addStretch();
    return button;
}

// The spinner's name follows its button's: "save-project-42" gets "save-project-42-spinner".
void nameButton(QPushButton* button, const QString& objectName) {
    button->setObjectName(objectName);
    if (auto* spinner = button->findChild<Spinner*>()) spinner->setObjectName(objectName + QStringLiteral("-spinner"));
}

void setBusy(QPushButton* button, Icon icon, bool busy) {
    auto* spinner = button->findChild<Spinner*>();
    // While busy, a transparent pixmap of the same 18 pixel size holds the icon's place, so the
    // text does not shift under the spinner.
    button->setIcon(busy ? QIcon(iconPixmap(icon, 18, Qt::transparent)) : makeIcon(icon, accentColor(), 18));
    if (spinner) spinner->setVisible(busy);
}

}  // namespace

// The date is taken after the change to local time, so 23:30 UTC on 5 March reads as 6 March two
// hours further east. Numbers are not padded: "Created 6/3/2024".
QString ProjectCard::createdLine(const QDateTime& createdAt) {
    const QDate date = createdAt.toLocalTime().date();
    return QStringLiteral("Created %1/%2/%3").arg(date.day()).arg(date.month()).arg(date.year());
}

// Copies values instead of keeping references into the screen, so a later update() can compare the
// old state with the new one.
ProjectCardState ProjectCardState::of(const _UploaderWorkspaceScreenState& state, const QString& projectId,
                                     bool canUseStorage) {
    ProjectCardState shown;
    shown.deleting = state._deletingProjects.contains(projectId);
    shown.saving = state._savingToPersonal.contains(projectId);
    shown.canUseStorage = canUseStorage;
    const auto download = state._downloads.find(projectId);
    // An entry in _downloads means queued, whether running or still waiting; started tells the two
    // apart. Its status wins over a message in _downloadMessages, which is read only when there is
    // no entry.
    if (download != state._downloads.end()) {
        shown.queued = true;
        shown.started = download->second->started;
        shown.progress = std::clamp(download->second->progress, 0.0, 1.0);
        shown.status = download->second->status;
    } else if (const auto message = state._downloadMessages.constFind(projectId);
               message != state._downloadMessages.constEnd()) {
        shown.status = *message;
    }
    return shown;
}

// Creates every widget once, mostly without text; update() later fills, shows and hides them
// instead of rebuilding the card, so the pointers stay valid for its whole life.
ProjectCard::ProjectCard(UploaderWorkspaceScreen* screen, const QString& projectId, QWidget* parent)
    : QFrame(parent), screen_(screen) {
    setProperty("kavroCard", true);
    // A button that turns itself off leaves the keyboard in its own card.
    markFocusScope(this);
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(4);
    name_ = makeLabel({}, {}, {}, this);
    name_->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 800;"));
    column->addWidget(name_);
    sharedBy_ = new QWidget(this);
    auto* sharedRow = new QHBoxLayout(sharedBy_);
    sharedRow->setContentsMargins(0, 0, 0, 0);
    sharedRow->setSpacing(6);
    auto* camera = new QLabel(sharedBy_);
    camera->setPixmap(iconPixmap(Icon::CameraAlt, 16, theme::scheme().onSurfaceVariant));
    sharedRow->addWidget(camera);
    sharedByText_ = makeLabel({}, {}, QStringLiteral("secondary"), sharedBy_);
    sharedRow->addWidget(sharedByText_, 1);
    column->addWidget(sharedBy_);
    created_ = makeLabel({}, {}, QStringLiteral("secondary"), this);
    savedCopy_ = makeLabel(QStringLiteral("Saved copy \u00B7 Personal Space"), {}, QStringLiteral("secondary"), this);
    size_ = makeLabel({}, {}, QStringLiteral("secondary"), this);
    column->addWidget(created_);
    column->addWidget(savedCopy_);
    column->addWidget(size_);
    column->addSpacing(6);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(2);
    browse_ = cardButton(Icon::Folder, this);
    browse_->setText(QStringLiteral("Browse files"));
    open_ = cardButton(Icon::Upload, this);
    open_->setText(QStringLiteral("Open collection"));
    download_ = cardButton(Icon::Download, this);
    save_ = cardButton(Icon::FolderSpecial, this);
    delete_ = cardButton(Icon::Delete, this);
    for (QPushButton* b : {browse_, open_, download_, save_, delete_}) buttons->addWidget(b, 0, Qt::AlignLeft);
    column->addLayout(buttons);

    progress_ = new QProgressBar(this);
    // A thousand steps let the bar move by a tenth of a percent; update() scales the 0 to 1
    // progress to match.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    progress_->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255,255,255,30); border: none; "
                                            "border-radius: 3px; } QProgressBar::chunk { background: %1; "
                                            "border-radius: 3px; }")
                                 .arg(accentColor().name()));
    column->addWidget(progress_);
    status_ = makeLabel({}, {}, QStringLiteral("secondary"), this);
    column->addWidget(status_);
    // Has to come after the widgets are created, since bind() names each of them through its
    // pointer.
    bind(projectId);

    // Turns a screen method into a click handler. The project is read from shown_ at the time of
    // the click, so the connections stay right when the card changes project; without a screen or
    // a first update() the click is ignored.
    const auto run = [this](auto method) {
        return [this, method] {
            if (screen_ && shown_)
                startDetached((screen_.data()->*method)(shown_->project), QStringLiteral("Collection action"));
        };
    };
    connect(browse_, &QPushButton::clicked, this, run(&UploaderWorkspaceScreen::_browseRecipientProject));
    connect(open_, &QPushButton::clicked, this, [this] {
        if (screen_ && shown_) startDetached(screen_->_selectProject(shown_->project), QStringLiteral("Open collection"));
    });
    connect(download_, &QPushButton::clicked, this, run(&UploaderWorkspaceScreen::_downloadProject));
    connect(save_, &QPushButton::clicked, this, run(&UploaderWorkspaceScreen::_saveProject));
    connect(delete_, &QPushButton::clicked, this, run(&UploaderWorkspaceScreen::_deletePersonalProject));
}

void ProjectCard::bind(const QString& projectId) {
    // The name test lets the first call through even when the id equals the initial boundId_, for
    // instance an empty one.
    if (projectId == boundId_ && !objectName().isEmpty()) return;
    boundId_ = projectId;
    setObjectName(QStringLiteral("client-project-") + projectId);
    name_->setObjectName(QStringLiteral("projectName-") + projectId);
    sharedByText_->setObjectName(QStringLiteral("projectSharedBy-") + projectId);
    created_->setObjectName(QStringLiteral("projectCreated-") + projectId);
    savedCopy_->setObjectName(QStringLiteral("projectSavedCopy-") + projectId);
    size_->setObjectName(QStringLiteral("projectSize-") + projectId);
    nameButton(browse_, QStringLiteral("browse-project-") + projectId);
    nameButton(open_, QStringLiteral("open-project-") + projectId);
    nameButton(download_, QStringLiteral("download-project-") + projectId);
    nameButton(save_, QStringLiteral("save-project-") + projectId);
    nameButton(delete_, QStringLiteral("delete-project-") + projectId);
    progress_->setObjectName(QStringLiteral("project-download-progress-") + projectId);
    status_->setObjectName(QStringLiteral("project-download-status-") + projectId);
}

// Follows the order of the buttons in the column and includes hidden and disabled ones; keep both
// lists in step when adding a button.
std::vector<QWidget*> ProjectCard::tabStops() const { return {browse_, open_, download_, save_, delete_}; }

// Visibility follows from the kind of project, and enabling from the work in progress. Save needs
// a card that is not personal and Delete a personal one, so the two never show together.
void ProjectCard::update(const UploaderProject& project, bool personal, const ProjectCardState& state) {
    Shown now{project, personal, state};
    // Anything the card displays has to be part of Shown, or a change to it alone would stop here
    // and not be painted.
    if (shown_ == now) return;
    shown_ = std::move(now);
    const bool isPrivate = project.privateCollection;

    name_->setText(project.name);
    sharedBy_->setVisible(!isPrivate);
    sharedByText_->setText(QStringLiteral("Shared by: ") + project.photographerName());
    created_->setVisible(project.createdAt.has_value());
    // Without a date the old text stays in the label, which is hidden by then.
    if (project.createdAt) created_->setText(createdLine(*project.createdAt));
    savedCopy_->setVisible(personal && !isPrivate);
    size_->setText(_formatBytes(project.totalBytes));

    browse_->setEnabled(!state.deleting);
    open_->setVisible(isPrivate);
    open_->setEnabled(!state.deleting);
    download_->setVisible(!isPrivate);
    // Queued but not started reads "Download pending…", started reads "Downloading…", and with no
    // entry the plain offer returns.
    download_->setText(state.queued ? (state.started ? QStringLiteral("Downloading\u2026")
                                                     : QStringLiteral("Download pending\u2026"))
                                    : QStringLiteral("Download to computer"));
    // Stays off from queueing until the entry is gone, so the card cannot ask for the same
    // download twice.
    download_->setEnabled(!state.queued && !state.deleting);

    save_->setVisible(!personal && !project.isLinked());
    if (state.saving) {
        save_->setText(QStringLiteral("Saving\u2026"));
        setBusy(save_, Icon::FolderSpecial, true);
    } else {
        // Without storage only the icon and label change: the button stays enabled and still calls
        // _saveProject.
        const Icon icon = state.canUseStorage ? Icon::FolderSpecial : Icon::ShoppingBag;
        save_->setText(state.canUseStorage ? QStringLiteral("Save to Personal Space")
                                           : QStringLiteral("Buy storage to save"));
        setBusy(save_, icon, false);
    }
    save_->setEnabled(!state.saving);

    delete_->setVisible(personal);
    delete_->setText(isPrivate ? QStringLiteral("Delete collection") : QStringLiteral("Delete saved copy"));
    setBusy(delete_, Icon::Delete, state.deleting);
    // A queued or running download also blocks deletion, but the spinner turns only for a
    // deletion.
    delete_->setEnabled(!state.deleting && !state.queued);

    // A waiting download shows no bar, only its status text if it has one.
    progress_->setVisible(state.queued && state.started);
    // The cast cuts off the fraction: 0.4567 becomes 456 of 1000.
    progress_->setValue(static_cast<int>(state.progress * 1000));
    status_->setText(state.status.value_or(QString()));
    // Tests for presence, not content: a status that is set but empty keeps its line in the card.
    status_->setVisible(state.status.has_value());
}

}  // namespace kavro::ui
