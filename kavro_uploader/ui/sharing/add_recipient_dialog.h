#pragma once
// Adding a person to a professional's recipient pool from the pool page.
#include <optional>

#include "kavro_connections/connections_gateway.h"
#include "kavro_uploader/ui/sharing/sharing_dialog.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kavro::ui {

class _AddRecipient : public SharingDialog {
    Q_OBJECT
public:
    explicit _AddRecipient(ConnectionsGateway gateway);

    // Validates, sends "createCreatorClient" and answers with the added
    // name once it succeeded (false when cancelled).
    QCoro::Task<void> _save();

private:
    bool validate();
    void render();

    ConnectionsGateway gateway_;
    bool saving_ = false;
    std::optional<QString> error_;

    QLineEdit* name_;
    QLabel* nameError_;
    QLineEdit* email_;
    QLabel* emailError_;
    QProgressBar* progress_;
    QLabel* errorLabel_;
    QPushButton* cancel_;
    QPushButton* add_;
};

}  // namespace kavro::ui
