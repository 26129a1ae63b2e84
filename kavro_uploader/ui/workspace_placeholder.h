#pragma once
// Stands where the workspace screen goes: shows the signed-in account.
#include <QWidget>
#include <memory>

#include "kavro_uploader/backend.h"

class QLabel;

namespace kavro::ui {

class WorkspacePlaceholder : public QWidget {
    Q_OBJECT
public:
    WorkspacePlaceholder(std::shared_ptr<CreatorBackend> backend, DesktopAccount account, QWidget* parent = nullptr);
    void setAccount(const DesktopAccount& account);
    const DesktopAccount& account() const { return account_; }

private:
    std::shared_ptr<CreatorBackend> backend_;
    DesktopAccount account_;
    QLabel* label_;
    QLabel* identifier_;
};

}  // namespace kavro::ui
