#pragma once
// "Before you upload": the acceptable-use terms in short, with the addresses
// of the full terms and the privacy page as copyable text. "Agree and
// continue" answers true; "Cancel" or a click outside answers false.
#include <QCoroTask>
#include <QPointer>

#include "kavro_uploader/ui/sharing/sharing_dialog.h"

namespace kavro::ui {

class AcceptableUseDialog : public SharingDialog {
    Q_OBJECT
public:
    // `website`: the service's web site, whose /acceptable-use and /privacy
    // pages the dialog names.
    explicit AcceptableUseDialog(const QString& website, QWidget* parent = nullptr);
};

// Shows the dialog over `screen` and waits for it; false when the screen is
// gone, has no navigator, or the user did not agree.
QCoro::Task<bool> askAcceptableUse(QPointer<QWidget> screen);

}  // namespace kavro::ui
