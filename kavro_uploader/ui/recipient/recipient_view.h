#pragma once
// A recipient's body of the workspace screen: the storage summary, the way
// to the Professional Pool, their private collections (created here and
// filled with the upload panel) and the collections shared with them, each
// as a card with its actions and its download's progress, in a list that
// makes cards only near its view (a linked folder may hold 100,000
// collections); or, when a private collection is selected, that collection's
// own page.
#include <QPointer>
#include <cstdint>
#include <optional>

#include "kavro_uploader/ui/recipient/recipient_card_list.h"
#include "kavro_uploader/ui/workspace/workspace_body_page.h"
#include "kavro_uploader/workspace_models.h"

class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace kavro::ui {

class ProjectCard;
class SharingBlockNotices;

class RecipientView : public WorkspaceBodyPage {
    Q_OBJECT
public:
    // `place`: where the view this one replaces was (a reload in between).
    explicit RecipientView(UploaderWorkspaceScreen* screen, std::optional<RecipientListPlace> place = std::nullopt,
                           QWidget* parent = nullptr);
    void refresh() override;
    // Where the list is, for a view that replaces this one.
    RecipientListPlace place() const;

    // The card of a collection when it is made (near the view), else null.
    ProjectCard* card(const QString& projectId) const;
    // Scrolls the list so that the collection's card is in view, and answers
    // it; null when the collection is not listed (or a private collection's
    // page is open).
    ProjectCard* scrollToCard(const QString& projectId);
    RecipientCardList* list() const { return list_; }

private:
    QWidget* buildList();
    QWidget* buildPrivatePage();
    void refreshList(const UploaderWorkspace& workspace);
    void refreshPrivatePage();

    QStackedLayout* pages_ = nullptr;
    // The list.
    QVBoxLayout* summarySlot_ = nullptr;
    std::uint64_t summaryFor_ = 0;  // the generation of the workspace the summary shows
    SharingBlockNotices* notices_ = nullptr;
    QPushButton* createButton_ = nullptr;
    QLabel* errorText_ = nullptr;
    QPushButton* errorRetry_ = nullptr;
    QVBoxLayout* warnings_ = nullptr;
    QLabel* noShared_ = nullptr;
    RecipientCardList* list_ = nullptr;
    // The page of an open private collection.
    QWidget* privatePage_ = nullptr;
    QString openedPrivate_;  // the collection it showed last
    QPushButton* back_ = nullptr;
    QLabel* heading_ = nullptr;
    QVBoxLayout* uploadSlot_ = nullptr;
    QString uploadSlotFor_;  // the collection and storage state the slot was built for
};

}  // namespace kavro::ui
