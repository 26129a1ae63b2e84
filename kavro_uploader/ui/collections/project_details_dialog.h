#pragma once
// The collection details dialog: creates a collection or edits one's shoot
// details. It never calls the backend itself: it hands a draft to the save
// action of its caller, waits for it inside the dialog, and closes with the
// draft only after the action succeeded; a failure stays in the dialog.
#include <QDate>
#include <QPointer>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "kavro_uploader/ui/collections/project_draft.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/workspace_models.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStandardItemModel;
class QToolButton;

namespace kavro::ui {

class Spinner;

// The shoot date text read as a date: an ISO 8601 date, or the date of an
// ISO 8601 date-time; none when empty or not a date.
std::optional<QDate> parseShootDate(const QString& text);
// "YYYY-MM-DD", each part padded with zeros.
QString shootDateText(const QDate& date);

// What the dialog holds while it is open.
struct _ProjectDetailsDialogState {
    QString recipientId;               // empty for none
    std::optional<QDate> shootDate;
    std::optional<QString> nameError;  // under the name field
    std::optional<QString> error;      // the last failed save, at the top
    bool partlySaved = false;          // that save did part of its work: "Retry"
    bool saving = false;
};

class _ProjectDetailsDialog : public Route {
    Q_OBJECT
public:
    _ProjectDetailsDialog(std::shared_ptr<const UploaderWorkspace> workspace, std::optional<UploaderProject> project,
                          ProjectSaveAction save, QWidget* parent = nullptr);

    const _ProjectDetailsDialogState& state() const { return state_; }
    // The draft of the fields as they stand.
    _ProjectDraft draft() const;
    // Runs the save action with the draft (the main button).
    QCoro::Task<void> _submit();

private:
    void startDetachedSubmit();
    void chooseRecipient(int comboIndex);
    void fillRecipients();
    QCoro::Task<void> pickDate();
    void update();

    std::shared_ptr<const UploaderWorkspace> workspace_;
    std::optional<UploaderProject> project_;
    ProjectSaveAction save_;
    _ProjectDetailsDialogState state_;
    QString startingRecipientId_;  // the recipient the collection had when the dialog opened

    QLabel* error_;
    QLineEdit* name_;
    QLabel* nameError_;
    QComboBox* recipient_;
    QStandardItemModel* recipients_;
    QLineEdit* location_;
    QPushButton* date_;
    QToolButton* removeDate_;
    QLineEdit* makeupArtist_;
    QPushButton* cancel_;
    QPushButton* submit_;
    Spinner* progress_;
};

// Opens the dialog over the navigator of `context` (a click outside may
// dismiss it) and gives the draft once the save action succeeded, or none.
QCoro::Task<std::optional<_ProjectDraft>> openProjectDetailsDialog(QWidget* context, ProjectSaveAction save,
                                                                   std::shared_ptr<const UploaderWorkspace> workspace,
                                                                   std::optional<UploaderProject> project);

}  // namespace kavro::ui
