#pragma once
// The one summary of a run's preparation, shown before the upload starts
// when files were skipped or could not be checked: a warning icon, a title,
// a scrollable body and "Continue".
#include <QString>
#include <QStringList>

#include "kavro_uploader/ui/sharing/sharing_dialog.h"

namespace kavro::ui {

// What the preparation of one run left out.
struct SkippedFiles {
    int skipped = 0;           // rejected by admission or the probe
    QStringList checkErrors;   // one sentence per file whose check raised an error
    QStringList renameLines;   // "name: reason" per file-name problem

    bool any() const { return skipped > 0 || !checkErrors.isEmpty(); }
};

QString skippedFilesTitle(const SkippedFiles& files);
QString skippedFilesBody(const SkippedFiles& files);

class SkippedFilesDialog : public SharingDialog {
    Q_OBJECT
public:
    explicit SkippedFilesDialog(const SkippedFiles& files, QWidget* parent = nullptr);
};

}  // namespace kavro::ui
