#pragma once
// One large card of the professional landing: an icon tile, the title with a
// forward arrow and a two-line subtitle; pressing anywhere runs its action.
#include <QPushButton>
#include <functional>

#include "kavro_uploader/ui/icons.h"

namespace kavro::ui {

class ClippedText;

class LandingCard : public QPushButton {
    Q_OBJECT
public:
    LandingCard(const QString& title, const QString& subtitle, Icon icon, std::function<void()> action,
                const QString& objectName, QWidget* parent = nullptr);

    QString titleText() const { return title_; }
    QString subtitleText() const;

private:
    QString title_;
    ClippedText* subtitle_ = nullptr;
};

// The card width of the landing's rule: two cards share a row from an
// available width of 720 on, else one card takes the whole width.
int landingCardWidth(int available);

}  // namespace kavro::ui
