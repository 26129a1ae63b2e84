#pragma once
// The sharing pool's list: one card per connection, drawn by a delegate over
// a model of the visible connections, so that a pool of thousands filters as
// the user types without building a widget per account. Each card carries
// two buttons that the delegate draws and hit-tests: "Report account" and
// "Block" / "Unblock".
#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

#include "kavro_connections/sharing_records.h"

namespace kavro::ui {

class ConnectionListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        EmailRole = Qt::UserRole + 1,
        BlockedByMeRole,
        BlockedByOtherTextRole,  // "… has blocked you. …", empty when not blocked by the other side
        AvatarRole,
        ChangingRole,  // this connection's block or unblock is being prepared
    };

    using QAbstractListModel::QAbstractListModel;
    // Shows the connections at `rows` of `all` (shared, not copied per keystroke).
    void setConnections(std::shared_ptr<const std::vector<SharingConnection>> all, std::vector<int> rows);
    const SharingConnection& at(int row) const { return (*all_)[static_cast<size_t>(rows_[static_cast<size_t>(row)])]; }
    std::vector<SharingConnection> connections() const;  // the shown ones, in order
    // The loaded connection with `id`, shown or filtered out; none when the
    // pool no longer holds it.
    std::optional<SharingConnection> find(const QString& id) const;
    void setChangingId(const QString& id);
    const QString& changingId() const { return changingId_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::shared_ptr<const std::vector<SharingConnection>> all_ = std::make_shared<std::vector<SharingConnection>>();
    std::vector<int> rows_;
    QString changingId_;
};

class ConnectionDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 112;
    enum class Button { None, Report, Change };

    using QStyledItemDelegate::QStyledItemDelegate;
    // Where the two buttons of a card at `row` (the item's rectangle) sit.
    static QRect reportRect(const QRect& row);
    static QRect changeRect(const QRect& row);
    static Button buttonAt(const QRect& row, const QPoint& point);

    void setSpinnerAngle(int angle) { spinnerAngle_ = angle; }
    void setBusy(bool busy) { busy_ = busy; }
    // The button of the current card that the keyboard is on.
    void setKeyboardButton(Button button) { keyboardButton_ = button; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    int spinnerAngle_ = 0;
    bool busy_ = false;
    Button keyboardButton_ = Button::Change;
};

class ConnectionListView : public QListView {
    Q_OBJECT
public:
    explicit ConnectionListView(QWidget* parent = nullptr);
    ConnectionListModel* connectionModel() const { return model_; }
    // Replaces the cards, keeping the scroll position and the current card.
    void showConnections(std::shared_ptr<const std::vector<SharingConnection>> all, std::vector<int> rows);
    // While busy every card's buttons are disabled.
    void setBusy(bool busy);
    bool isBusy() const { return busy_; }
    void setChangingId(const QString& id);

    // The button rectangles of the card at `row`, in viewport coordinates.
    QRect buttonRect(int row, ConnectionDelegate::Button button) const;
    // From the keyboard: Up and Down move between cards, Left and Right
    // between the current card's two buttons, Space or Enter presses the
    // one it is on (the menu key opens the card's menu).
    ConnectionDelegate::Button keyboardButton() const { return keyboardButton_; }

signals:
    void reportRequested(const SharingConnection& connection);
    void changeRequested(const SharingConnection& connection);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void request(int row, ConnectionDelegate::Button button);
    void request(const SharingConnection& connection, ConnectionDelegate::Button button);

    ConnectionListModel* model_;
    ConnectionDelegate* delegate_;
    QTimer spinner_;
    int angle_ = 0;
    bool busy_ = false;
    ConnectionDelegate::Button keyboardButton_ = ConnectionDelegate::Button::Change;
};

}  // namespace kavro::ui
