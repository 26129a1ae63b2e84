/*
 * Declares the gate that holds the child back until a profile is known; bools and an optional
 * error message are all that render needs to pick the page.
 */
#pragma once
// Shows the workspace only when the account already has a profile type; a
// first-time user chooses professional or recipient first.
#include <QWidget>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "kavro_uploader/backend.h"

class QLabel;
class QPushButton;
class QStackedLayout;

namespace kavro::ui {

class DesktopProfileGate : public QWidget {
    Q_OBJECT
public:
    using ChildBuilder = std::function<QWidget*()>;

    DesktopProfileGate(std::shared_ptr<CreatorBackend> backend, QString uid, ChildBuilder child,
                       QWidget* parent = nullptr);

    bool hasProfile() const { return hasProfile_; }
    bool isLoading() const { return loading_; }

    QCoro::Task<void> _load();
    QCoro::Task<void> _choose(QString profileType);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();

    std::shared_ptr<CreatorBackend> backend_;
    QString uid_;
    ChildBuilder childBuilder_;
    // True from the start, so the cards stay hidden and _choose does nothing until the first load
    // has finished.
    bool loading_ = true;
    bool hasProfile_ = false;
    bool started_ = false;
    std::optional<QString> errorMessage_;

    QStackedLayout* stack_ = nullptr;
    QWidget* welcomePage_ = nullptr;
    QPushButton* signOut_ = nullptr;
    QWidget* spinner_ = nullptr;
    QWidget* errorBox_ = nullptr;
    QLabel* errorText_ = nullptr;
    QWidget* choices_ = nullptr;
    // Null until hasProfile_ is true. Adding it to stack_ makes it a child widget of the gate,
    // which then deletes it.
    QWidget* child_ = nullptr;
};

}  // namespace kavro::ui
