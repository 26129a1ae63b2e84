#pragma once
// A recipient's body of the workspace screen: the storage summary, the way
// to the Professional Pool, their private collections (created here and
// filled with the upload panel) and the collections shared with them, each
// as a card with its actions and its download's progress; or, when a private
// collection is selected, that collection's own page.
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "kavro_uploader/ui/workspace/workspace_body_page.h"
#include "kavro_uploader/workspace_models.h"

class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace kavro::ui {

class FlowLayout;
class ProjectCard;
class SharingBlockNotices;

class RecipientView : public WorkspaceBodyPage {
    Q_OBJECT
public:
    explicit RecipientView(UploaderWorkspaceScreen* screen, QWidget* parent = nullptr);
    void refresh() override;

    ProjectCard* card(const QString& projectId) const;

private:
    QWidget* buildList();
    QWidget* buildPrivatePage();
    void refreshList(const UploaderWorkspace& workspace);
    void refreshPrivatePage();
    // Keeps one card per shown collection, in order, in `layout`.
    void placeCards(FlowLayout* layout, const std::vector<const UploaderProject*>& projects,
                    const std::function<bool(const UploaderProject&)>& personal);

    QStackedLayout* pages_ = nullptr;
    // The list.
    QVBoxLayout* summarySlot_ = nullptr;
    std::uint64_t summaryFor_ = 0;  // the generation of the workspace the summary shows
    SharingBlockNotices* notices_ = nullptr;
    QPushButton* createButton_ = nullptr;
    QLabel* errorText_ = nullptr;
    FlowLayout* privateCards_ = nullptr;
    QVBoxLayout* warnings_ = nullptr;
    QLabel* noShared_ = nullptr;
    FlowLayout* sharedCards_ = nullptr;
    std::map<QString, QPointer<ProjectCard>> cards_;
    // The page of an open private collection.
    QPushButton* back_ = nullptr;
    QLabel* heading_ = nullptr;
    QVBoxLayout* uploadSlot_ = nullptr;
    QString uploadSlotFor_;  // the collection and storage state the slot was built for
};

}  // namespace kavro::ui
