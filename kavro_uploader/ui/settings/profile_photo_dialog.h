#pragma once
// "Edit profile": the display name and the profile photo. A chosen photo is
// made into a 512 × 512 JPEG on this computer before anything is sent.
#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "kavro_uploader/backend.h"
#include "kavro_uploader/ui/navigator.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace kavro::ui {

struct _ProfilePhotoDialogState {
    QString _initialName;
    std::optional<QByteArray> newPhoto;  // the prepared JPEG
    bool busy = false;
    std::optional<QString> error;
    std::optional<QString> nameError;  // the form's validator message
};

class ProfilePhotoDialog : public Route {
    Q_OBJECT
public:
    ProfilePhotoDialog(std::shared_ptr<CreatorBackend> backend, DesktopAccount account, QWidget* parent = nullptr);

    const _ProfilePhotoDialogState& state() const { return state_; }
    // The saved account once "Save changes" or "Remove photo" succeeded;
    // outlives the dialog.
    std::shared_ptr<const std::optional<DesktopAccount>> savedAccount() const { return saved_; }

    QCoro::Task<void> _choose();
    QCoro::Task<void> _save(bool remove = false);
    bool _nameChanged() const;
    // The form's rule for the name: the message to show, or none when valid.
    static std::optional<QString> validateName(const QString& name);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void render();
    void showPhoto(const QImage& image);
    void onNameEdited();

    std::shared_ptr<CreatorBackend> backend_;
    DesktopAccount account_;
    _ProfilePhotoDialogState state_;
    std::shared_ptr<std::optional<DesktopAccount>> saved_ = std::make_shared<std::optional<DesktopAccount>>();

    QLabel* avatar_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* nameCounter_ = nullptr;
    QLabel* nameError_ = nullptr;
    QPushButton* choose_ = nullptr;
    QLabel* error_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* saveButton_ = nullptr;
};

// Opens the dialog above `from` (a click outside does not close it) and
// completes with the updated account, or none when it closed without saving.
QCoro::Task<std::optional<DesktopAccount>> openProfilePhotoDialog(QWidget* from,
                                                                  std::shared_ptr<CreatorBackend> backend,
                                                                  DesktopAccount account);

}  // namespace kavro::ui
