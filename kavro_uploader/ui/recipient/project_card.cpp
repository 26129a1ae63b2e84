#include "kavro_uploader/ui/recipient/project_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_common/coro.h"
#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/browser/browser_widgets.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {
namespace {

QPushButton* cardButton(Icon icon, const QString& objectName, QWidget* parent) {
    QPushButton* button = makeIconTextButton(icon, {}, objectName, false, parent);
    button->setStyleSheet(QStringLiteral("padding: 6px 10px;"));
    // A small spinner where the icon sits, for the busy states.
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(10, 0, 0, 0);
    auto* spinner = new Spinner(button, 16);
    spinner->setObjectName(objectName + QStringLiteral("-spinner"));
    spinner->hide();
    layout->addWidget(spinner, 0, Qt::AlignLeft | Qt::AlignVCenter);
    layout->addStretch();
    return button;
}

void setBusy(QPushButton* button, Icon icon, bool busy) {
    auto* spinner = button->findChild<Spinner*>();
    button->setIcon(busy ? QIcon(iconPixmap(icon, 18, Qt::transparent)) : makeIcon(icon, accentColor(), 18));
    if (spinner) spinner->setVisible(busy);
}

}  // namespace

QString ProjectCard::createdLine(const QDateTime& createdAt) {
    const QDate date = createdAt.toLocalTime().date();
    return QStringLiteral("Created %1/%2/%3").arg(date.day()).arg(date.month()).arg(date.year());
}

ProjectCard::ProjectCard(UploaderWorkspaceScreen* screen, const QString& projectId, QWidget* parent)
    : QFrame(parent), screen_(screen) {
    setObjectName(QStringLiteral("client-project-") + projectId);
    setProperty("kavroCard", true);
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(4);
    name_ = makeLabel({}, QStringLiteral("projectName-") + projectId, {}, this);
    name_->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: 800;"));
    column->addWidget(name_);
    sharedBy_ = new QWidget(this);
    auto* sharedRow = new QHBoxLayout(sharedBy_);
    sharedRow->setContentsMargins(0, 0, 0, 0);
    sharedRow->setSpacing(6);
    auto* camera = new QLabel(sharedBy_);
    camera->setPixmap(iconPixmap(Icon::CameraAlt, 16, theme::scheme().onSurfaceVariant));
    sharedRow->addWidget(camera);
    sharedByText_ = makeLabel({}, QStringLiteral("projectSharedBy-") + projectId, QStringLiteral("secondary"), sharedBy_);
    sharedRow->addWidget(sharedByText_, 1);
    column->addWidget(sharedBy_);
    created_ = makeLabel({}, QStringLiteral("projectCreated-") + projectId, QStringLiteral("secondary"), this);
    savedCopy_ = makeLabel(QStringLiteral("Saved copy \u00B7 Personal Space"), QStringLiteral("projectSavedCopy-") + projectId,
                           QStringLiteral("secondary"), this);
    size_ = makeLabel({}, QStringLiteral("projectSize-") + projectId, QStringLiteral("secondary"), this);
    column->addWidget(created_);
    column->addWidget(savedCopy_);
    column->addWidget(size_);
    column->addSpacing(6);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(2);
    browse_ = cardButton(Icon::Folder, QStringLiteral("browse-project-") + projectId, this);
    browse_->setText(QStringLiteral("Browse files"));
    open_ = cardButton(Icon::Upload, QStringLiteral("open-project-") + projectId, this);
    open_->setText(QStringLiteral("Open collection"));
    download_ = cardButton(Icon::Download, QStringLiteral("download-project-") + projectId, this);
    save_ = cardButton(Icon::FolderSpecial, QStringLiteral("save-project-") + projectId, this);
    delete_ = cardButton(Icon::Delete, QStringLiteral("delete-project-") + projectId, this);
    for (QPushButton* b : {browse_, open_, download_, save_, delete_}) buttons->addWidget(b, 0, Qt::AlignLeft);
    column->addLayout(buttons);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("project-download-progress-") + projectId);
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    progress_->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255,255,255,30); border: none; "
                                            "border-radius: 3px; } QProgressBar::chunk { background: %1; "
                                            "border-radius: 3px; }")
                                 .arg(accentColor().name()));
    column->addWidget(progress_);
    status_ = makeLabel({}, QStringLiteral("project-download-status-") + projectId, QStringLiteral("secondary"), this);
    column->addWidget(status_);

    const auto run = [this](auto method) {
        return [this, method] {
            if (screen_) startDetached((screen_.data()->*method)(project_), QStringLiteral("Collection action"));
        };
    };
    connect(browse_, &QPushButton::clicked, this, run(&UploaderWorkspaceScreen::_browseRecipientProject));
    connect(open_, &QPushButton::clicked, this, [this] {
        if (screen_) startDetached(screen_->_selectProject(project_), QStringLiteral("Open collection"));
    });
    connect(download_, &QPushButton::clicked, this, run(&UploaderWorkspaceScreen::_downloadProject));
    connect(save_, &QPushButton::clicked, this, run(&UploaderWorkspaceScreen::_saveProject));
    connect(delete_, &QPushButton::clicked, this, run(&UploaderWorkspaceScreen::_deletePersonalProject));
}

void ProjectCard::update(const UploaderProject& project, bool personal) {
    project_ = project;
    if (!screen_) return;
    const _UploaderWorkspaceScreenState& state = screen_->state();
    const QString& id = project.id;
    const bool isPrivate = project.privateCollection;
    const bool deleting = state._deletingProjects.contains(id);
    const auto download = state._downloads.find(id);
    const bool queued = download != state._downloads.end();
    const bool canUseStorage = state._workspace && state._workspace->canUseStorage(screen_->timings().now());

    name_->setText(project.name);
    sharedBy_->setVisible(!isPrivate);
    sharedByText_->setText(QStringLiteral("Shared by: ") + project.photographerName());
    created_->setVisible(project.createdAt.has_value());
    if (project.createdAt) created_->setText(createdLine(*project.createdAt));
    savedCopy_->setVisible(personal && !isPrivate);
    size_->setText(_formatBytes(project.totalBytes));

    browse_->setEnabled(!deleting);
    open_->setVisible(isPrivate);
    open_->setEnabled(!deleting);
    download_->setVisible(!isPrivate);
    download_->setText(queued ? (download->second->started ? QStringLiteral("Downloading\u2026")
                                                           : QStringLiteral("Download pending\u2026"))
                              : QStringLiteral("Download to computer"));
    download_->setEnabled(!queued && !deleting);

    const bool saveShown = !personal && !project.isLinked();
    save_->setVisible(saveShown);
    const bool saving = state._savingToPersonal.contains(id);
    if (saving) {
        save_->setText(QStringLiteral("Saving\u2026"));
        setBusy(save_, Icon::FolderSpecial, true);
    } else {
        const Icon icon = canUseStorage ? Icon::FolderSpecial : Icon::ShoppingBag;
        save_->setText(canUseStorage ? QStringLiteral("Save to Personal Space") : QStringLiteral("Buy storage to save"));
        setBusy(save_, icon, false);
    }
    save_->setEnabled(!saving);

    delete_->setVisible(personal);
    delete_->setText(isPrivate ? QStringLiteral("Delete collection") : QStringLiteral("Delete saved copy"));
    setBusy(delete_, Icon::Delete, deleting);
    delete_->setEnabled(!deleting && !queued);

    progress_->setVisible(queued && download->second->started);
    if (queued) {
        progress_->setValue(static_cast<int>(std::clamp(download->second->progress, 0.0, 1.0) * 1000));
        status_->setText(download->second->status);
        status_->setVisible(true);
    } else {
        const QString message = state._downloadMessages.value(id);
        status_->setText(message);
        status_->setVisible(state._downloadMessages.contains(id));
    }
}

}  // namespace kavro::ui
