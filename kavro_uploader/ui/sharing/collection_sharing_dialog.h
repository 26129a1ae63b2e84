#pragma once
// Sharing one collection with people of the recipient pool: who has access
// and how many slots are used, choosing a pool contact (or adding one to the
// pool first), the invitation code for a recipient without an account,
// reminders and removals.
#include <QPointer>
#include <QString>
#include <QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kavro_connections/collection_sharing.h"
#include "kavro_uploader/ui/sharing/sharing_dialog.h"
#include "kavro_uploader/workspace_models.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kavro {
class CreatorBackend;
}

namespace kavro::ui {

class ChoiceListView;

using ErrorTextFunction = std::function<QString(std::exception_ptr)>;

class _CollectionSharingDialog : public SharingDialog {
    Q_OBJECT
public:
    using Outcome = std::shared_ptr<std::optional<ProjectClientAssignment>>;

    _CollectionSharingDialog(std::shared_ptr<CreatorBackend> backend, UploaderProject project,
                             std::vector<UploaderClient> contacts, ErrorTextFunction errorText, Outcome outcome);

    // Every backend action runs through here: ignored while busy; at most one
    // in flight; a failure becomes the error text.
    QCoro::Task<void> _run(std::function<QCoro::Task<void>()> action);
    QCoro::Task<void> _loadSharing();
    QCoro::Task<void> _share(UploaderClient contact);
    QCoro::Task<void> _remove(Json entry);
    void _openAddForm();
    QCoro::Task<void> _addRecipient();

    bool isBusy() const { return busy_; }

private:
    QCoro::Task<void> _readSharing();
    QCoro::Task<void> assign(UploaderClient contact);
    QCoro::Task<void> removeAndReread(Json entry);
    QCoro::Task<void> createAndSelect(QString name, QString email);
    bool shown() const { return !isFinished(); }
    bool validateAddForm();
    void render();
    void renderRecipients();
    QWidget* recipientRow(const Json& entry);
    void finishWith(const std::optional<ProjectClientAssignment>& assignment);

    std::shared_ptr<CreatorBackend> backend_;
    UploaderProject project_;
    std::vector<UploaderClient> contacts_;
    ErrorTextFunction errorText_;
    Outcome outcome_;

    // State.
    std::vector<UploaderClient> _clients;
    std::optional<CollectionSharingInfo> info_;
    std::optional<UploaderClient> selected_;
    std::optional<ProjectClientAssignment> assignment_;
    std::optional<QString> error_;
    bool busy_ = false;
    bool addForm_ = false;
    bool focusAfterAdding_ = false;  // a contact was just added from the form
    // The name and e-mail of a contact the service made whose reload then
    // failed: adding the same again only reloads.
    std::optional<std::pair<QString, QString>> createdUnloaded_;

    // Widgets.
    QProgressBar* progress_;
    QLabel* error_label_;
    QPushButton* retry_;
    QWidget* addFormView_;
    QLineEdit* nameField_;
    QLabel* nameError_;
    QLineEdit* emailField_;
    QLabel* emailError_;
    QWidget* pickerView_;
    QLabel* slots_;
    QLabel* noRecipients_;
    QLabel* full_;
    QWidget* recipients_;
    QWidget* addSection_;
    QPushButton* newRecipient_;
    QLineEdit* search_;
    ChoiceListView* choices_;
    QLabel* noChoices_;
    QPushButton* addContact_;
    QToolButton* limitsToggle_;
    QWidget* limits_;
    QWidget* invitationView_;
    QLabel* message_;
    QLabel* code_;
    QPushButton* back_;
    QPushButton* addToPool_;
    QPushButton* done_;
    QPushButton* share_;
    QPushButton* copyLink_;
    QPushButton* invitationDone_;
};

// Shows the dialog over the navigator of `context` and gives the assignment
// when the collection was shared (the invitation view's "Done" or "Copy
// invitation link" included), or none when the user closed it otherwise.
QCoro::Task<std::optional<ProjectClientAssignment>> showCollectionSharingDialog(
    std::shared_ptr<CreatorBackend> backend, std::vector<UploaderClient> contacts, QWidget* context,
    UploaderProject project, ErrorTextFunction errorText);

}  // namespace kavro::ui
