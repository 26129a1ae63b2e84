#pragma once
// The RAW sharing switch and its confirmations: a warning and a final
// confirmation (with the optional logo requirement) before turning sharing
// on, one confirmation before turning it off.
#include <QAbstractButton>
#include <QCoroTask>
#include <optional>

#include "kavro_uploader/ui/navigator.h"

class QLabel;

namespace kavro::ui {

// A switch in the platform's manner: a rounded track with a sliding thumb.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {44, 24}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A confirmation with an icon, a title, a text and two answers (no, yes).
class RawSharingQuestion : public Route {
    Q_OBJECT
public:
    enum class Kind { Warning, Disable };
    explicit RawSharingQuestion(Kind kind, QWidget* parent = nullptr);
};

// The final confirmation: answers whether a logo is required, or nothing.
class RawSharingFinalDialog : public Route {
    Q_OBJECT
public:
    explicit RawSharingFinalDialog(bool logoAvailable, QWidget* parent = nullptr);
    ToggleSwitch* requireLogo() const { return requireLogo_; }

private:
    ToggleSwitch* requireLogo_;
};

// True only when "I understand" was pressed.
QCoro::Task<bool> confirmRawSharingWarning(QWidget* context);
// The logo requirement once "Enable RAW sharing" was pressed, else none.
QCoro::Task<std::optional<bool>> confirmRawSharingFinal(QWidget* context, bool logoAvailable);
// True only when "Disable sharing" was pressed.
QCoro::Task<bool> confirmRawSharingOff(QWidget* context);

}  // namespace kavro::ui
