#pragma once
// The screen that replaces the whole application while the installed build is
// below the published minimum: what to do, which versions, the way to the
// update page and a new check.
#include <QWidget>

#include "kavro_uploader/app_version_service.h"

class QLabel;
class QPushButton;

namespace kavro::ui {

class Spinner;

class UpdateRequiredScreen : public QWidget {
    Q_OBJECT
public:
    explicit UpdateRequiredScreen(QWidget* parent = nullptr);

    void setPolicy(const DesktopVersionPolicy& policy);
    // While a check runs, "Check again" is disabled and shows its progress.
    void setChecking(bool checking);

signals:
    void updateRequested();
    void checkAgainRequested();

private:
    QLabel* message_;
    QLabel* versions_;
    QPushButton* checkAgain_;
    Spinner* checkingSpinner_;
};

}  // namespace kavro::ui
