/*
 * Shows connections as cards whose buttons are painted, not real widgets. changeRect() and
 * reportRect() hold the shared geometry: paint() draws into these rectangles, and buttonAt() tests
 * the same ones for clicks, cursor shape and tooltips. Clicks, keys and menu choices end in
 * request(), which emits changeRequested or reportRequested and drops them while busy. The view
 * does not alter a connection itself; new data arrives through showConnections(), and progress
 * through setBusy() and setChangingId().
 */
#include "kavro_uploader/ui/sharing/connection_list.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>

#include "kavro_connections/sharing_pool.h"
#include "kavro_uploader/ui/keyboard/focus_ring.h"
#include "kavro_uploader/ui/keyboard/held_keys.h"
#include "kavro_uploader/ui/sharing/sharing_icons.h"
#include "kavro_uploader/ui/theme.h"

namespace kavro::ui {

namespace {

// Taken off the top and the bottom of each row, so neighbouring cards stand 12 pixels apart.
constexpr int kCardMargin = 6;
constexpr int kButtonHeight = 38;
constexpr int kChangeWidth = 128;
// reportRect() reuses the top of the change button, so this has to equal kButtonHeight for both
// buttons to be centred alike.
constexpr int kReportSize = 38;

// An empty text means "not blocked by the other side"; paint() relies on that to leave the warning
// line out.
QString blockedByOtherText(const SharingConnection& c) {
    if (!c.blockedByOther) return {};
    return c.blockerName() + QStringLiteral(" has blocked you. Shared collections and new sharing are unavailable.");
}

}  // namespace

// ---- Model --------------------------------------------------------------------

void ConnectionListModel::setConnections(std::shared_ptr<const std::vector<SharingConnection>> all,
                                         std::vector<int> rows) {
    // Both members are swapped inside the reset, so no view sees new rows with the old list. A
    // reset also drops the current index, which showConnections() puts back.
    beginResetModel();
    all_ = std::move(all);
    rows_ = std::move(rows);
    endResetModel();
}

// Gives the shown rows in their order, whereas find() searches the whole list.
std::vector<SharingConnection> ConnectionListModel::connections() const {
    std::vector<SharingConnection> out;
    for (int row = 0; row < rowCount(); ++row) out.push_back(at(row));
    return out;
}

void ConnectionListModel::setChangingId(const QString& id) {
    if (id == changingId_) return;
    changingId_ = id;
    // The whole range is reported because two rows may need repainting, the one that stops
    // changing and the one that starts. An empty list is skipped, as its last row would be -1.
    if (!rows_.empty()) emit dataChanged(index(0), index(rowCount() - 1), {ChangingRole});
}

// Searches all_ and not just the shown rows, so an account that is not displayed is still found.
// The result is a copy and stays valid after the next setConnections().
std::optional<SharingConnection> ConnectionListModel::find(const QString& id) const {
    for (const SharingConnection& c : *all_)
        if (c.id == id) return c;
    return std::nullopt;
}

int ConnectionListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent asks for the children of a row, and a row has none.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ConnectionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const SharingConnection& c = at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return c.displayName;
    case Qt::ToolTipRole: {
        QStringList lines{c.displayName};
        if (!c.email.isEmpty()) lines << c.email;
        if (c.blockedByMe) lines << QStringLiteral("Blocked by you");
        if (c.blockedByOther) lines << blockedByOtherText(c);
        return lines.join(QLatin1Char('\n'));
    }
    case EmailRole:
        return c.email;
    case BlockedByMeRole:
        return c.blockedByMe;
    case BlockedByOtherTextRole:
        return blockedByOtherText(c);
    case AvatarRole:
        return avatarLetter(c.displayName);
    case ChangingRole:
        // An empty changingId_ means that nothing is changing; without the first test, a
        // connection with an empty id would match it.
        return !changingId_.isEmpty() && c.id == changingId_;
    default:
        return {};
    }
}

// ---- Delegate -------------------------------------------------------------------

QRect ConnectionDelegate::changeRect(const QRect& row) {
    // For a row at 0,0 of 600 by 100 the card spans y 6 to 93 and its right edge is 599. The
    // button starts at x = 599 - 18 - 128 = 453 and y = 49 - 19 = 30, and measures 128 by 38.
    const QRect card = row.adjusted(0, kCardMargin, 0, -kCardMargin);
    return {card.right() - 18 - kChangeWidth, card.center().y() - kButtonHeight / 2, kChangeWidth, kButtonHeight};
}

// Placed relative to the change button: when that one starts at x 453, this one starts at 453 - 8
// - 38 = 407 and covers x 407 to 444.
QRect ConnectionDelegate::reportRect(const QRect& row) {
    const QRect change = changeRect(row);
    return {change.left() - 8 - kReportSize, change.top(), kReportSize, kReportSize};
}

// The two rectangles do not overlap, so the order of the tests does not matter. In the same
// example, x 450 lies in the 8-pixel gap and gives None.
ConnectionDelegate::Button ConnectionDelegate::buttonAt(const QRect& row, const QPoint& point) {
    if (changeRect(row).contains(point)) return Button::Change;
    if (reportRect(row).contains(point)) return Button::Report;
    return Button::None;
}

void ConnectionDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto& scheme = theme::scheme();
    // This affects the colours only; the refusal to act while busy is in the view's request().
    const bool enabled = !busy_ && (option.state & QStyle::State_Enabled);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect card = option.rect.adjusted(0, kCardMargin, 0, -kCardMargin);
    painter->setPen(Qt::NoPen);
    painter->setBrush(scheme.surfaceContainer);
    painter->drawRoundedRect(card, 18, 18);

    // Avatar.
    const QRect avatar(card.left() + 18, card.center().y() - 22, 44, 44);
    painter->setBrush(scheme.primaryContainer);
    painter->drawEllipse(avatar);
    QFont letterFont = option.font;
    letterFont.setPixelSize(19);
    letterFont.setWeight(QFont::Bold);
    painter->setFont(letterFont);
    painter->setPen(scheme.onPrimaryContainer);
    painter->drawText(avatar, Qt::AlignCenter, index.data(ConnectionListModel::AvatarRole).toString());

    // Texts, each on one line and cut with an ellipsis (the tooltip has them whole).
    const QRect report = reportRect(option.rect);
    const int left = avatar.right() + 16;
    // In a 600-pixel row the avatar ends at x 61, so the text starts at 77 and gets 407 - 16 - 77
    // = 314 pixels. In a very narrow view the difference would turn negative, hence the lower
    // bound of 0.
    const int width = std::max(0, report.left() - 16 - left);
    QStringList lines;
    std::vector<QColor> colors;
    std::vector<QFont> fonts;
    QFont nameFont = option.font;
    nameFont.setWeight(QFont::Bold);
    lines << index.data(Qt::DisplayRole).toString();
    colors.push_back(scheme.onSurface);
    fonts.push_back(nameFont);
    if (const QString email = index.data(ConnectionListModel::EmailRole).toString(); !email.isEmpty()) {
        lines << email;
        colors.push_back(scheme.onSurfaceVariant);
        fonts.push_back(option.font);
    }
    if (index.data(ConnectionListModel::BlockedByMeRole).toBool()) {
        lines << QStringLiteral("Blocked by you");
        colors.push_back(QColor::fromRgba(theme::kWarning));
        fonts.push_back(option.font);
    }
    if (const QString other = index.data(ConnectionListModel::BlockedByOtherTextRole).toString(); !other.isEmpty()) {
        lines << other;
        colors.push_back(QColor::fromRgba(theme::kWarning));
        fonts.push_back(option.font);
    }
    // The block of lines is centred on the card. Two lines of 16 and 15 pixels make 18 + 17 = 35,
    // so with the centre at 49 the first starts at 49 - 17 = 32 and the second at 50. The loop
    // below has to add the same 2 pixels per line.
    int total = 0;
    for (const QFont& f : fonts) total += QFontMetrics(f).height() + 2;
    int y = card.center().y() - total / 2;
    for (int i = 0; i < lines.size(); ++i) {
        const QFontMetrics metrics(fonts[static_cast<size_t>(i)]);
        painter->setFont(fonts[static_cast<size_t>(i)]);
        painter->setPen(colors[static_cast<size_t>(i)]);
        painter->drawText(QRect(left, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          metrics.elidedText(lines[i], Qt::ElideRight, width));
        y += metrics.height() + 2;
    }

    // "Report account": a flag icon button.
    const QColor iconColor = enabled ? scheme.onSurfaceVariant : scheme.outline;
    // An inset of 9 on each side leaves 20 of the 38 pixels, the size the pixmap is requested in,
    // so it is not stretched.
    painter->drawPixmap(report.adjusted(9, 9, -9, -9), sharingPixmap(SharingIcon::Flag, 20, iconColor));

    // "Block" / "Unblock", with a small spinner while this connection is prepared.
    const QRect change = changeRect(option.rect);
    const bool blockedByMe = index.data(ConnectionListModel::BlockedByMeRole).toBool();
    painter->setPen(QPen(enabled ? scheme.outline : scheme.outline.darker(150), 1));
    painter->setBrush(Qt::NoBrush);
    // The half-pixel inset puts the centre of the 1-pixel pen in the middle of a pixel, which
    // keeps the antialiased outline sharp and inside the button.
    painter->drawRoundedRect(QRectF(change).adjusted(0.5, 0.5, -0.5, -0.5), kButtonHeight / 2.0, kButtonHeight / 2.0);
    const QColor textColor = enabled ? scheme.primary : scheme.outline;
    const QRect iconRect(change.left() + 14, change.center().y() - 9, 18, 18);
    if (index.data(ConnectionListModel::ChangingRole).toBool()) {
        painter->setPen(QPen(textColor, 2, Qt::SolidLine, Qt::RoundCap));
        // drawArc() counts in sixteenths of a degree, and positive angles run anticlockwise. The
        // negated start therefore turns the arc clockwise as spinnerAngle_ grows, and 270 * 16
        // leaves a quarter of the circle open.
        painter->drawArc(QRectF(iconRect).adjusted(2, 2, -2, -2), -spinnerAngle_ * 16, 270 * 16);
    } else {
        painter->drawPixmap(iconRect, sharingPixmap(blockedByMe ? SharingIcon::LockOpen : SharingIcon::Block, 18, textColor));
    }
    // The keyboard's place on the current card: a ring round the button that
    // Space or Enter presses.
    if (option.state & QStyle::State_HasFocus) {
        // Growing by 4 on each side turns the 38-pixel height into 46 and the radius into 23,
        // which makes the ring round the square report button a circle. None counts as the change
        // button here, as it does in buttonRect().
        const QRect ringed = (keyboardButton_ == Button::Report ? report : change).adjusted(-4, -4, 4, 4);
        paintKeyboardRing(*painter, QRectF(ringed).adjusted(1, 1, -1, -1), ringed.height() / 2.0);
    }
    QFont buttonFont = option.font;
    buttonFont.setWeight(QFont::DemiBold);
    painter->setFont(buttonFont);
    painter->setPen(textColor);
    // The text starts 18 + 20 = 38 pixels into the button, 6 after the icon, which takes up 14 to
    // 32.
    painter->drawText(change.adjusted(iconRect.width() + 20, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter,
                      blockedByMe ? QStringLiteral("Unblock") : QStringLiteral("Block"));
    painter->restore();
}

// The height is the same for each row, which setUniformItemSizes(true) in the view depends on.
QSize ConnectionDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), kRowHeight};
}

// ---- View -----------------------------------------------------------------------

ConnectionListView::ConnectionListView(QWidget* parent)
    : QListView(parent), model_(new ConnectionListModel(this)), delegate_(new ConnectionDelegate(this)) {
    setObjectName(QStringLiteral("connectionList"));
    setModel(model_);
    setItemDelegate(delegate_);
    setUniformItemSizes(true);
    // Without tracking, move events arrive only while a mouse button is held, and the cursor would
    // not change on hovering.
    setMouseTracking(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setStyleSheet(QStringLiteral("QListView { background: transparent; } QListView::item:selected { background: transparent; }"));
    spinner_.setInterval(16);
    connect(&spinner_, &QTimer::timeout, this, [this] {
        // 8 degrees every 16 ms makes a full turn in 45 ticks, about 0.7 seconds. The remainder
        // keeps the angle between 0 and 359.
        angle_ = (angle_ + 8) % 360;
        delegate_->setSpinnerAngle(angle_);
        viewport()->update();
    });
}

// The model reset forgets the current row, so its id is noted first and looked up among the new
// rows; if the account is no longer shown, no row is current. The scroll position is restored
// last, because setCurrentIndex() may scroll to the row it selects.
void ConnectionListView::showConnections(std::shared_ptr<const std::vector<SharingConnection>> all,
                                         std::vector<int> rows) {
    const int scroll = verticalScrollBar()->value();
    const QModelIndex current = currentIndex();
    const QString currentId = current.isValid() ? model_->at(current.row()).id : QString();
    model_->setConnections(std::move(all), std::move(rows));
    if (!currentId.isEmpty()) {
        for (int row = 0; row < model_->rowCount(); ++row) {
            if (model_->at(row).id == currentId) {
                setCurrentIndex(model_->index(row));
                break;
            }
        }
    }
    verticalScrollBar()->setValue(scroll);
}

// The flag is kept twice: the view's copy blocks requests and the hand cursor, the delegate's copy
// greys the buttons.
void ConnectionListView::setBusy(bool busy) {
    busy_ = busy;
    delegate_->setBusy(busy);
    viewport()->update();
}

// The timer runs only while an id is set, so an idle list does not repaint every 16 ms.
void ConnectionListView::setChangingId(const QString& id) {
    model_->setChangingId(id);
    if (id.isEmpty()) {
        spinner_.stop();
    } else if (!spinner_.isActive()) {
        spinner_.start();
    }
}

QRect ConnectionListView::buttonRect(int row, ConnectionDelegate::Button button) const {
    const QRect item = visualRect(model_->index(row));
    return button == ConnectionDelegate::Button::Report ? ConnectionDelegate::reportRect(item)
                                                        : ConnectionDelegate::changeRect(item);
}

void ConnectionListView::request(int row, ConnectionDelegate::Button button) {
    if (row < 0 || row >= model_->rowCount()) return;
    request(model_->at(row), button);
}

void ConnectionListView::request(const SharingConnection& connection, ConnectionDelegate::Button button) {
    // Mouse, keyboard and menu all pass here, which makes this one test enough for them.
    // Button::None matches neither line below and emits nothing.
    if (busy_) return;
    if (button == ConnectionDelegate::Button::Report) emit reportRequested(connection);
    if (button == ConnectionDelegate::Button::Change) emit changeRequested(connection);
}

// The row is looked up before the base class handles the release. The point of release decides
// which button is meant, and a release beside both buttons gives None and requests nothing.
void ConnectionListView::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !index.isValid()) return;
    request(index.row(), ConnectionDelegate::buttonAt(visualRect(index), point));
}

void ConnectionListView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    const bool overButton = !busy_ && index.isValid() &&
                            ConnectionDelegate::buttonAt(visualRect(index), point) != ConnectionDelegate::Button::None;
    viewport()->setCursor(overButton ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QListView::mouseMoveEvent(event);
}

void ConnectionListView::keyPressEvent(QKeyEvent* event) {
    using Button = ConnectionDelegate::Button;
    // The keypad flag is ignored so that Enter on the number pad works too. Other modifiers, or no
    // current row, leave the key to QListView.
    if (!(event->modifiers() & ~Qt::KeypadModifier) && currentIndex().isValid()) {
        switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
            // Left means Report because that button is drawn to the left of Change. The choice
            // belongs to the view, not to a row, so it stays when the current row moves.
            keyboardButton_ = event->key() == Qt::Key_Left ? Button::Report : Button::Change;
            delegate_->setKeyboardButton(keyboardButton_);
            viewport()->update(visualRect(currentIndex()));
            event->accept();
            return;
        case Qt::Key_Space:
        case Qt::Key_Select:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A held key requests once, but its repeats are still accepted, so they do not reach
            // QListView's own key handling.
            if (!HeldKeys::isRepeat(event)) request(currentIndex().row(), keyboardButton_);
            event->accept();
            return;
        default: break;
        }
    }
    QListView::keyPressEvent(event);
}

bool ConnectionListView::viewportEvent(QEvent* event) {
    // The drawn buttons name themselves, as real buttons would.
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        if (index.isValid()) {
            const auto button = ConnectionDelegate::buttonAt(visualRect(index), help->pos());
            if (button != ConnectionDelegate::Button::None) {
                const bool blockedByMe = index.data(ConnectionListModel::BlockedByMeRole).toBool();
                QToolTip::showText(help->globalPos(),
                                   button == ConnectionDelegate::Button::Report ? QStringLiteral("Report account")
                                   : blockedByMe                                ? QStringLiteral("Unblock")
                                                                                : QStringLiteral("Block"),
                                   viewport());
                // Returning true ends the handling, so the card's own tooltip does not replace the
                // button's. Elsewhere on the card the base class shows the text of
                // Qt::ToolTipRole.
                return true;
            }
        }
    }
    return QListView::viewportEvent(event);
}

void ConnectionListView::contextMenuEvent(QContextMenuEvent* event) {
    // A menu opened from the keyboard has no meaningful mouse position, so it applies to the
    // current row.
    const QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid() || busy_) return;
    // The menu belongs to the account, not to the row: a reload may land
    // while it is open. The account as last loaded is the one acted on.
    const QString id = model_->at(index.row()).id;
    const bool blockedByMe = index.data(ConnectionListModel::BlockedByMeRole).toBool();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("connectionMenu"));
    // popup() returns at once, so the menu has to delete itself when it closes. If the list
    // becomes busy while the menu is open, request() drops the choice.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto act = [this, id](ConnectionDelegate::Button button) {
        // An account gone from the pool meanwhile is left alone.
        if (const std::optional<SharingConnection> connection = model_->find(id)) request(*connection, button);
    };
    menu->addAction(QStringLiteral("Report account"), this, [act] { act(ConnectionDelegate::Button::Report); });
    menu->addAction(blockedByMe ? QStringLiteral("Unblock") : QStringLiteral("Block"), this,
                    [act] { act(ConnectionDelegate::Button::Change); });
    menu->popup(event->globalPos());
}

}  // namespace kavro::ui
