#pragma once
// Blocking an account ends sharing in both directions. Before that the block
// dialog lets the user keep what was shared with them: save the shared
// collections into Personal Space and then block, download by hand, buy
// more storage, or block without saving.
#include <QString>
#include <QCoroTask>
#include <optional>
#include <set>
#include <vector>

#include "kavro_connections/block_preview.h"
#include "kavro_connections/connections_gateway.h"
#include "kavro_connections/sharing_records.h"
#include "kavro_uploader/ui/sharing/sharing_actions.h"
#include "kavro_uploader/ui/sharing/sharing_dialog.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kavro::ui {

class _BlockDialog : public SharingDialog {
    Q_OBJECT
public:
    _BlockDialog(ConnectionsGateway gateway, SharingConnection connection, Json preview, StorageAction storageAction,
                 OpenCollectionAction openCollection);

    // Blocks; with `preserve` first copies the shared collections that need
    // Personal Space, one after another. Answers true once the block applied.
    QCoro::Task<void> _block(bool preserve = false);
    // Runs the storage action, then reads a new preview.
    QCoro::Task<void> _upgrade();
    std::vector<SharedCollectionRef> _projects() const;

    bool isBusy() const { return busy_; }

private:
    QCoro::Task<void> open(SharedCollectionRef collection);
    void render();
    void renderManualList();

    ConnectionsGateway gateway_;
    SharingConnection connection_;
    StorageAction storageAction_;
    OpenCollectionAction openCollection_;

    // State.
    Json _preview;
    bool busy_ = false;
    bool manual_ = false;
    bool blockSent_ = false;  // never reset
    std::optional<QString> error_;
    std::optional<QString> progressText_;
    // Collections this dialog has saved: a retry after a failure does not
    // copy them again, and the failure says what was kept.
    std::set<QString> savedIds_;
    QStringList savedNames_;

    QLabel* intro_;
    QWidget* shared_;
    QLabel* figures_;
    QPushButton* save_;
    QLabel* notice_;
    QPushButton* manualToggle_;
    QWidget* manualList_;
    QWidget* manualButtons_;
    QPushButton* upgrade_;
    QPushButton* block_;
    QProgressBar* progress_;
    QLabel* progressLabel_;
    QLabel* errorLabel_;
    QLabel* explanation_;
    QLabel* saved_;
    QPushButton* cancel_;
};

}  // namespace kavro::ui
