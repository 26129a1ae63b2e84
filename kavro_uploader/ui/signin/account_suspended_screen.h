#pragma once
// The full-screen notice for a suspended account, with "Contact support" and
// one action of the caller's ("Sign out" or "Back").
#include <QWidget>
#include <functional>

namespace kavro::ui {

class AccountSuspendedScreen : public QWidget {
    Q_OBJECT
public:
    AccountSuspendedScreen(QString actionLabel, std::function<void()> action, QWidget* parent = nullptr);

private:
    void contactSupport();
    std::function<void()> action_;
};

}  // namespace kavro::ui
