#pragma once
// The professional's collections page: the list of collections with the
// selected collection's header and upload panel. Built in its own right by
// the collections work; for now it names the collections.
#include "kavro_uploader/ui/workspace/workspace_body_page.h"

class QLabel;

namespace kavro::ui {

class CollectionsPage : public WorkspaceBodyPage {
    Q_OBJECT
public:
    explicit CollectionsPage(UploaderWorkspaceScreen* screen, QWidget* parent = nullptr);
    void refresh() override;

private:
    QLabel* summary_ = nullptr;
};

}  // namespace kavro::ui
