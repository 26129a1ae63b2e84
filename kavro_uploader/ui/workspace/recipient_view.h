#pragma once
// A recipient's body: the storage summary, the collections shared with them
// and their Personal Space. Built in its own right by the recipient work;
// for now it shows the storage summary.
#include "kavro_uploader/ui/workspace/workspace_body_page.h"

class QVBoxLayout;

namespace kavro::ui {

class RecipientView : public WorkspaceBodyPage {
    Q_OBJECT
public:
    explicit RecipientView(UploaderWorkspaceScreen* screen, QWidget* parent = nullptr);
    void refresh() override;

private:
    QWidget* summarySlot_ = nullptr;
};

}  // namespace kavro::ui
