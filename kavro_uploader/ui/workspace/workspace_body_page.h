#pragma once
// A page of the workspace screen's body (landing, collections page,
// recipient view): built once when the body switches to it and refreshed
// from the screen's state on every rebuild of the body.
#include <QWidget>

namespace kavro::ui {

class UploaderWorkspaceScreen;

class WorkspaceBodyPage : public QWidget {
    Q_OBJECT
public:
    explicit WorkspaceBodyPage(UploaderWorkspaceScreen* screen, QWidget* parent = nullptr)
        : QWidget(parent), screen_(screen) {}
    // Reads the screen's state again.
    virtual void refresh() {}

protected:
    UploaderWorkspaceScreen* screen() const { return screen_; }

private:
    UploaderWorkspaceScreen* screen_;
};

}  // namespace kavro::ui
