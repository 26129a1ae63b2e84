#pragma once
// The sharing pool page: every account the user shares collections with
// (a professional's "Recipient Pool", a recipient's "Professional Pool"),
// with search, the "Blocked by me" filter, blocking through the block
// dialog, unblocking, abuse reports and, for a professional, adding a
// recipient. The workspace is told after every change.
#include <QPointer>
#include <QString>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kavro_common/coro.h"
#include "kavro_connections/connections_gateway.h"
#include "kavro_connections/sharing_pool.h"
#include "kavro_connections/sharing_records.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/sharing/sharing_actions.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kavro::ui {

class ClippedText;
class ConnectionListView;

class ConnectionsScreen : public Route {
    Q_OBJECT
public:
    ConnectionsScreen(ConnectionsGateway gateway, bool professional, StorageAction storageAction,
                      OpenCollectionAction openCollection, PoolAction changeAction, QWidget* parent = nullptr);

    // False when it failed (a load replaced by a newer one answers true: that
    // one shows the list, or its own failure).
    QCoro::Task<bool> _load();
    QCoro::Task<void> _change(SharingConnection connection);
    QCoro::Task<void> _report(SharingConnection connection);
    QCoro::Task<void> _add();

    const std::vector<SharingConnection>& connections() const { return *connections_; }
    bool isLoading() const { return loading_; }
    bool isChanging() const { return busy_; }
    ConnectionListView* list() const { return list_; }

private:
    void render();
    // The error line; `retry` is what its "Retry" runs (none: the list's load).
    void showError(std::optional<QString> error, std::function<void()> retry = {});
    // After a recipient was added: the workspace's and the list's reloads.
    QCoro::Task<void> showAdded(QString name);
    void refilter();  // the list follows the connections, the search and the filter
    void setBlockedFilter(bool on);

    ConnectionsGateway gateway_;
    bool professional_;
    StorageAction storageAction_;
    OpenCollectionAction openCollection_;
    PoolAction changeAction_;

    // State.
    std::shared_ptr<const std::vector<SharingConnection>> connections_ =
        std::make_shared<std::vector<SharingConnection>>();
    ConnectionSearchIndex searchIndex_{{}};
    bool loading_ = true;
    bool blockedOnly_ = false;
    std::optional<QString> error_;
    std::function<void()> retryAction_;
    QString changingId_;
    bool busy_ = false;
    RunMarker loads_;

    QToolButton* refresh_;
    QLineEdit* search_;
    QPushButton* allChip_;
    QPushButton* blockedChip_;
    QProgressBar* progress_;
    ClippedText* errorLabel_;
    QPushButton* retry_;
    QLabel* empty_;
    ConnectionListView* list_;
};

}  // namespace kavro::ui
