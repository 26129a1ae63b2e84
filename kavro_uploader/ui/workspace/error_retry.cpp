// What is left of a step that did part of its work, offered beside the
// screen's error text.
#include "kavro_uploader/ui/workspace/error_retry.h"

#include <QPointer>
#include <QPushButton>

#include "kavro_common/coro.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/uploader_workspace_screen.h"

namespace kavro::ui {

// Stores the same text twice on purpose: _canRetryError() compares the two. The copy has to come
// before the move.
void UploaderWorkspaceScreen::_showPartlyDone(QString text, std::function<QCoro::Task<void>()> rest) {
    state_._errorText = text;
    state_._errorRetry = _ErrorRetry{std::move(text), std::move(rest)};
    changed();
}

// Another error text, or none, makes the stored retry unavailable without anyone having to clear
// it.
bool UploaderWorkspaceScreen::_canRetryError() const {
    return state_._errorRetry && state_._errorText == state_._errorRetry->text;
}

QCoro::Task<void> UploaderWorkspaceScreen::_retryError() {
    if (!_canRetryError()) co_return;
    // Taking the action out of the state first means a second click finds nothing to run. The
    // local copy also keeps the function alive in this coroutine until the awaited task ends.
    const std::function<QCoro::Task<void>()> rest = std::exchange(state_._errorRetry, std::nullopt)->action;
    state_._errorText.reset();
    changed();
    co_await rest();
}

QPushButton* makeErrorRetryButton(UploaderWorkspaceScreen* screen, QWidget* parent) {
    QPushButton* button = makeTextButton(QStringLiteral("Retry"), QStringLiteral("errorRetryButton"), parent);
    button->hide();
    // The button may outlive the screen, in which case a click does nothing.
    QPointer<UploaderWorkspaceScreen> guard(screen);
    QObject::connect(button, &QPushButton::clicked, button, [guard] {
        if (guard) startDetached(guard->_retryError(), QStringLiteral("Retry"));
    });
    return button;
}

void refreshErrorRetryButton(QPushButton* button, const UploaderWorkspaceScreen& screen) {
    button->setVisible(screen._canRetryError());
}

}  // namespace kavro::ui
