#pragma once
// One collection card of the recipient view: name, who shared it, when it was
// created, where it lives and its size, the actions that fit its kind
// (private, saved copy, shared, linked) and the download's progress or last
// outcome. Updated in place from the workspace state on every rebuild.
#include <QFrame>
#include <QPointer>

#include "kavro_uploader/workspace_models.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kavro::ui {

class UploaderWorkspaceScreen;
class Spinner;

class ProjectCard : public QFrame {
    Q_OBJECT
public:
    static constexpr int kWidth = 360;

    ProjectCard(UploaderWorkspaceScreen* screen, const QString& projectId, QWidget* parent = nullptr);

    // `personal`: shown as a Personal Space collection (private or saved copy).
    void update(const UploaderProject& project, bool personal);

    // "Created " + day/month/year without leading zeros.
    static QString createdLine(const QDateTime& createdAt);

private:
    QPointer<UploaderWorkspaceScreen> screen_;
    UploaderProject project_;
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
