#include "kavro_uploader/ui/gates/desktop_version_gate.h"

#include <QStackedLayout>
#include <QTimer>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/gates/optional_update_dialog.h"
#include "kavro_uploader/ui/gates/update_required_screen.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/url_launcher.h"

namespace kavro::ui {

DesktopVersionGate::DesktopVersionGate(QWidget* child, QWidget* parent)
    : QWidget(parent), stack_(new QStackedLayout(this)), child_(child) {
    setObjectName(QStringLiteral("versionGate"));
    stack_->addWidget(child_);
    stack_->setCurrentWidget(child_);
    startDetached(_check(), QStringLiteral("Version check failed"));
}

DesktopVersionGate::~DesktopVersionGate() { service_->close(); }

QCoro::Task<void> DesktopVersionGate::_check() {
    QPointer<DesktopVersionGate> self(this);
    checking_ = true;
    showState();
    const auto service = service_;
    std::optional<DesktopVersionPolicy> policy;
    try {
        QCoro::Task<std::optional<DesktopVersionPolicy>> checking = service->check();
        policy = co_await std::move(checking);
    } catch (...) {
        policy.reset();  // no connection, a time-out or a broken reply: go on as if none were published
    }
    if (!self) co_return;
    checking_ = false;
    required_ = policy && policy->updateRequired() ? policy : std::nullopt;
    showState();
    emit checkFinished();
    if (!policy || !policy->updateAvailable() || policy->updateRequired() || offered_) co_return;
    offered_ = true;
    // After the current frame, so the dialog opens over what is now shown.
    QTimer::singleShot(0, this, [this, offer = *policy] {
        startDetached(offerUpdate(offer), QStringLiteral("Update offer failed"));
    });
}

QCoro::Task<void> DesktopVersionGate::offerUpdate(DesktopVersionPolicy policy) {
    QPointer<DesktopVersionGate> self(this);
    Navigator* navigator = Navigator::of(this);
    if (!navigator) co_return;
    QCoro::Task<QVariant> offered = navigator->push(new OptionalUpdateDialog(policy));
    const QVariant choice = co_await std::move(offered);
    if (!self) co_return;
    if (choice.toBool()) _open(policy.updateUrl);
}

void DesktopVersionGate::checkAgain() {
    if (checking_) return;
    startDetached(_check(), QStringLiteral("Version check failed"));
}

void DesktopVersionGate::_open(const QUrl& updateUrl) {
    if (launchUrl(updateUrl)) return;
    showSnackBar(this, QStringLiteral("The update page could not be opened."), std::chrono::seconds(4));
}

void DesktopVersionGate::showState() {
    Navigator* navigator = Navigator::of(this);
    if (!required_) {
        if (child_) stack_->setCurrentWidget(child_);
        if (navigator) navigator->setRefusingRoutes(false);
        return;
    }
    if (!updateScreen_) {
        updateScreen_ = new UpdateRequiredScreen(this);
        connect(updateScreen_, &UpdateRequiredScreen::updateRequested, this, [this] {
            if (required_) _open(required_->updateUrl);
        });
        connect(updateScreen_, &UpdateRequiredScreen::checkAgainRequested, this, &DesktopVersionGate::checkAgain);
        stack_->addWidget(updateScreen_);
    }
    updateScreen_->setPolicy(*required_);
    updateScreen_->setChecking(checking_);
    if (stack_->currentWidget() != updateScreen_) {
        // Nothing of the application may stay usable above the update screen,
        // nor open later from work still running below it (a save, a share).
        // Refused before anything closes: whatever a closing page or dialog
        // sets going may already try to open the next one.
        if (navigator) navigator->setRefusingRoutes(true);
        stack_->setCurrentWidget(updateScreen_);
        if (navigator) navigator->popToFirst();
    }
}

}  // namespace kavro::ui
