#pragma once
// The one main window: sized by the window rule, centred, with the platform
// services wired and App running inside it.
#include <QMainWindow>

namespace kavro::host {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Size, centre, the platform services, then App's content.
    void setUp();

    // A second launch asked for this window: show it, restored, on top and
    // with the keyboard focus.
    void bringForward();
};

}  // namespace kavro::host
