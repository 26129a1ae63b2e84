#pragma once
// The outermost gate: asks for the published version policy when the
// application starts and shows its child (the authentication gate) while it
// asks and whenever no update is required. A required update replaces the
// whole application with the update screen; an optional one is offered once
// per run. The start is never held up by the check.
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "kavro_uploader/app_version_service.h"

class QStackedLayout;

namespace kavro::ui {

class UpdateRequiredScreen;

class DesktopVersionGate : public QWidget {
    Q_OBJECT
public:
    // Takes ownership of `child`. The first check starts at once.
    explicit DesktopVersionGate(QWidget* child, QWidget* parent = nullptr);
    ~DesktopVersionGate() override;

    QWidget* child() const { return child_; }
    bool isChecking() const { return checking_; }
    const std::optional<DesktopVersionPolicy>& requiredPolicy() const { return required_; }

signals:
    // After every check, once its result is shown (tests, the screen tour).
    void checkFinished();

private:
    QCoro::Task<void> _check();
    QCoro::Task<void> offerUpdate(DesktopVersionPolicy policy);
    void checkAgain();
    void _open(const QUrl& updateUrl);
    void showState();

    std::shared_ptr<DesktopVersionService> service_ = std::make_shared<DesktopVersionService>();
    bool checking_ = true;
    std::optional<DesktopVersionPolicy> required_;
    bool offered_ = false;  // never reset: one offer per run
    QStackedLayout* stack_;
    QPointer<QWidget> child_;
    UpdateRequiredScreen* updateScreen_ = nullptr;  // made when first required
};

}  // namespace kavro::ui
