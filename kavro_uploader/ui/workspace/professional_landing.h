#pragma once
// The professional landing: the storage summary, the notices about accounts
// that blocked the user, the heading and four cards leading to the
// collections page, the recipient pool, the Instagram post details and the
// delivery watermark. It keeps no state of its own.
#include "kavro_uploader/ui/workspace/workspace_body_page.h"

class QVBoxLayout;

namespace kavro::ui {

class LandingCard;
class SharingBlockNotices;

class ProfessionalLanding : public WorkspaceBodyPage {
    Q_OBJECT
public:
    explicit ProfessionalLanding(UploaderWorkspaceScreen* screen, QWidget* parent = nullptr);

    void refresh() override;
    // Applies the card-width rule for this available width.
    void layoutCards(int available);
    QWidget* cardsArea() const { return cards_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QVBoxLayout* column_ = nullptr;
    QWidget* summarySlot_ = nullptr;
    QWidget* noticesSlot_ = nullptr;
    SharingBlockNotices* notices_ = nullptr;
    QWidget* cards_ = nullptr;
    LandingCard* collections_ = nullptr;
    LandingCard* pool_ = nullptr;
    LandingCard* instagram_ = nullptr;
    LandingCard* watermark_ = nullptr;
};

// The subtitles of the first two cards.
QString collectionsCardSubtitle(std::size_t collections);
QString poolCardSubtitle(std::size_t recipients);

}  // namespace kavro::ui
