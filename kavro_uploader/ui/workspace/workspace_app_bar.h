#pragma once
// The workspace screen's app bar: the brand mark and name, the avatar, the
// account block and the Home, Refresh and Sign out actions.
#include <QAbstractButton>
#include <QWidget>
#include <QCoroTask>

class QLabel;
class QPushButton;

namespace kavro::ui {

class ClippedText;
class UploaderWorkspaceScreen;

// The avatar: the account photo when one is loaded, else the first grapheme
// of the label in upper case, in a circle of radius 19.
class AvatarButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit AvatarButton(QWidget* parent = nullptr);
    void setLetterFrom(const QString& label);
    void setPhoto(const QPixmap& photo);  // a null pixmap shows the letter
    const QString& letter() const { return letter_; }
    bool hasPhoto() const { return !photo_.isNull(); }
    QSize sizeHint() const override { return {38, 38}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString letter_;
    QPixmap photo_;
};

// The upper-case first grapheme of `text` ("" for an empty text).
QString firstGraphemeUpper(const QString& text);

class WorkspaceAppBar : public QWidget {
    Q_OBJECT
public:
    explicit WorkspaceAppBar(UploaderWorkspaceScreen* screen, QWidget* parent = nullptr);

    // Reads the screen's state again.
    void refresh();
    // The account block is at most 300 wide in a window at least 900 wide,
    // else at most 170.
    void setWindowWidth(int width);
    int accountBlockMaxWidth() const;

private:
    // The account photo through the application's image cache; the letter
    // shows until it arrives, and whenever it cannot be loaded.
    QCoro::Task<void> loadPhoto(QString address);

    UploaderWorkspaceScreen* screen_;
    QString photoAddress_;
    QPushButton* title_ = nullptr;
    AvatarButton* avatar_ = nullptr;
    QWidget* accountBlock_ = nullptr;
    ClippedText* label_ = nullptr;
    ClippedText* identifier_ = nullptr;
    QPushButton* home_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* signOut_ = nullptr;
};

}  // namespace kavro::ui
