#pragma once
// The storage summary card: the plan, the trial and over-limit notices, the
// Total, Used and Remaining figures, a usage bar, bytes reserved by
// transfers, and one button that runs the owner's upgrade action. It only
// reads the workspace it is given, evaluated against `now` at each build.
#include <QDateTime>
#include <QFrame>
#include <functional>

#include "kavro_uploader/workspace_models.h"

class QProgressBar;

namespace kavro::ui {

class DesktopStorageSummary : public QFrame {
    Q_OBJECT
public:
    DesktopStorageSummary(const UploaderWorkspace& workspace, std::function<void()> upgrade,
                          QDateTime now = QDateTime::currentDateTimeUtc(), QWidget* parent = nullptr);

    // Decimal units with a terabyte step: "999 B", "1.5 KB", "2.00 GB", "1.00 TB".
    static QString _bytes(std::int64_t bytes);

private:
    std::function<void()> upgrade_;
};

}  // namespace kavro::ui
