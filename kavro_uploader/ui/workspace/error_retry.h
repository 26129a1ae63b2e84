#pragma once
// "Retry" beside the workspace screen's error text: shown while that text is
// the one of a step that did only part of its work, and running what is left
// of it (workspace_state.h, `_errorRetry`).
class QPushButton;
class QWidget;

namespace kavro::ui {

class UploaderWorkspaceScreen;

QPushButton* makeErrorRetryButton(UploaderWorkspaceScreen* screen, QWidget* parent = nullptr);
void refreshErrorRetryButton(QPushButton* button, const UploaderWorkspaceScreen& screen);

}  // namespace kavro::ui
