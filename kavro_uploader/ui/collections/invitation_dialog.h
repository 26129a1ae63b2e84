#pragma once
// "Invitation email queued": shown after a collection was shared with a
// recipient who has no account yet, with the code they can enter and the
// invitation link to copy.
#include <QCoroTask>
#include <optional>

#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/workspace_models.h"

namespace kavro::ui {

class InvitationDialog : public Route {
    Q_OBJECT
public:
    // `recipient`: the contact the collection was shared with, when known.
    InvitationDialog(const std::optional<UploaderClient>& recipient, const ProjectClientAssignment& assignment,
                     QWidget* parent = nullptr);
};

// Shows the dialog above everything on the navigator of `context` and
// completes when it is closed.
QCoro::Task<void> showInvitationDialog(QWidget* context, std::optional<UploaderClient> recipient,
                                       ProjectClientAssignment assignment);

}  // namespace kavro::ui
