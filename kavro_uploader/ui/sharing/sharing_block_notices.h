#pragma once
// Tells the user on the workspace pages which accounts have blocked them.
// Shows nothing (and takes no space) while loading or when nobody has; a
// failed load shows only a retry button.
#include <QWidget>
#include <QCoroTask>
#include <cstdint>
#include <optional>
#include <vector>

#include "kavro_common/coro.h"
#include "kavro_connections/connections_gateway.h"
#include "kavro_connections/sharing_records.h"
#include "kavro_uploader/ui/sharing/sharing_actions.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kavro::ui {

class SharingBlockNotices : public QWidget {
    Q_OBJECT
public:
    SharingBlockNotices(ConnectionsGateway gateway, std::uint64_t refreshKey, PoolAction openPool,
                        QWidget* parent = nullptr);

    // Loads again when `key` differs from the current one.
    void setRefreshKey(std::uint64_t key);
    std::uint64_t refreshKey() const { return refreshKey_; }

    QCoro::Task<void> _load();
    // The accounts that have blocked the user, once loaded.
    const std::optional<std::vector<SharingConnection>>& notices() const { return _notices; }

private:
    void render();

    ConnectionsGateway gateway_;
    std::uint64_t refreshKey_;
    PoolAction openPool_;
    std::optional<std::vector<SharingConnection>> _notices;
    bool failed_ = false;
    RunMarker loads_;

    QPushButton* retry_;
    QWidget* panel_;
    QVBoxLayout* lines_;
};

}  // namespace kavro::ui
