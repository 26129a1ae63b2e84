#pragma once
// The professional's collections page: the numbered ladder of collections on
// the left, the selected collection's panel on the right (its header, then
// the upload area of the screen's upload-area slot).
#include <QPointer>
#include <optional>

#include "kavro_uploader/ui/workspace/workspace_body_page.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedLayout;

namespace kavro::ui {

class ProjectLadder;

class CollectionsPage : public WorkspaceBodyPage {
    Q_OBJECT
public:
    static constexpr double kLadderShare = 0.27;
    static constexpr int kLadderMinimum = 160;
    static constexpr int kLadderMaximum = 330;

    explicit CollectionsPage(UploaderWorkspaceScreen* screen, QWidget* parent = nullptr);
    void refresh() override;

    ProjectLadder* ladder() const { return ladder_; }
    // The widget built into the upload-area slot, while a collection is shown.
    QWidget* uploadArea() const { return uploadArea_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void fitLadder();
    void rebuildPanel();
    void pressEntry(int row);

    QWidget* ladderPane_;
    ProjectLadder* ladder_;
    QLabel* emptyLadder_;
    QStackedLayout* right_;
    QWidget* nothingSelected_;
    QLabel* noSelectionError_;
    QPushButton* noSelectionRetry_;
    QScrollArea* panelScroll_;
    QPointer<QWidget> panel_;
    QPointer<QWidget> uploadArea_;
    std::optional<QString> panelProjectId_;
};

}  // namespace kavro::ui
