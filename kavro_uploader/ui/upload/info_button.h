#pragma once
// The panel's information buttons: an information icon in a square button
// whose tooltip (a dark box at most 420 wide, with one bold stretch) opens
// on hover after 300 ms and whenever the button is pressed. Only one such
// tooltip is open at a time; its key names which.
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QToolButton>

#include "kavro_uploader/ui/upload/upload_presentation.h"
#include "kavro_uploader/ui/workspace/workspace_state.h"

namespace kavro::ui {

// The one open information tooltip.
class InfoTooltip : public QLabel {
    Q_OBJECT
public:
    // Shows `text` under `anchor` and closes any other.
    static void showFor(QWidget* anchor, const TooltipKey& key, const InfoText& text);
    static void hideFor(const TooltipKey& key);
    // The open tooltip, if any.
    static InfoTooltip* current();

    const TooltipKey& key() const { return key_; }
    const QString& plainText() const { return plain_; }

private:
    InfoTooltip();
    TooltipKey key_;
    QString plain_;
};

class InfoButton : public QToolButton {
    Q_OBJECT
public:
    InfoButton(const QString& label, InfoText text, TooltipKey key, int size, const QString& objectName,
               QWidget* parent = nullptr);
    const InfoText& info() const { return text_; }
    const TooltipKey& key() const { return key_; }

    static constexpr int kHoverDelayMs = 300;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void open();

    InfoText text_;
    TooltipKey key_;
    QTimer hover_;
};

}  // namespace kavro::ui
