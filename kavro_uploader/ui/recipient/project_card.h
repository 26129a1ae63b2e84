#pragma once
// One collection card of the recipient view: name, who shared it, when it was
// created, where it lives and its size, the actions that fit its kind
// (private, saved copy, shared, linked) and the download's progress or last
// outcome. The list makes cards only for the collections near its view and
// binds a card again to another collection as it scrolls, so everything a
// card shows comes from the collection and the screen's state at each update.
#include <QFrame>
#include <QPointer>
#include <optional>
#include <vector>

#include "kavro_uploader/workspace_models.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kavro::ui {

class UploaderWorkspaceScreen;
struct _UploaderWorkspaceScreenState;
class Spinner;

// What a card shows of the screen's state for its collection.
struct ProjectCardState {
    bool deleting = false;      // in `_deletingProjects`
    bool saving = false;        // in `_savingToPersonal`
    bool canUseStorage = false;  // the workspace's, now
    bool queued = false;        // `_downloads` holds a download for it
    bool started = false;       // that download has started
    double progress = 0.0;
    std::optional<QString> status;  // the download's status, else the last outcome

    bool operator==(const ProjectCardState&) const = default;

    static ProjectCardState of(const _UploaderWorkspaceScreenState& state, const QString& projectId,
                               bool canUseStorage);
};

class ProjectCard : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 360;

    ProjectCard(UploaderWorkspaceScreen* screen, const QString& projectId, QWidget* parent = nullptr);

    // Names the card and its controls after `projectId`: "client-project-" +
    // id, "browse-project-" + id and so on.
    void bind(const QString& projectId);
    const QString& projectId() const { return boundId_; }

    // `personal`: shown as a Personal Space collection (private or saved
    // copy). Changes no widget when nothing shown changed.
    void update(const UploaderProject& project, bool personal, const ProjectCardState& state);

    // The controls Tab reaches, in order (hidden ones included: Tab skips them).
    std::vector<QWidget*> tabStops() const;

    // "Created " + day/month/year without leading zeros.
    static QString createdLine(const QDateTime& createdAt);

private:
    QPointer<UploaderWorkspaceScreen> screen_;
    QString boundId_;
    // What the widgets show now, and what the buttons act on; none before
    // the first update.
    struct Shown {
        UploaderProject project;
        bool personal = false;
        ProjectCardState state;
        bool operator==(const Shown&) const = default;
    };
    std::optional<Shown> shown_;
    QLabel* name_ = nullptr;
    QWidget* sharedBy_ = nullptr;
    QLabel* sharedByText_ = nullptr;
    QLabel* created_ = nullptr;
    QLabel* savedCopy_ = nullptr;
    QLabel* size_ = nullptr;
    QPushButton* browse_ = nullptr;
    QPushButton* open_ = nullptr;
    QPushButton* download_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* delete_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace kavro::ui
