/*
 * Shows an explanatory text below a small icon button, after a hover delay or at once on a press.
 * The buttons share a single tooltip window, reached through openTooltip(), and its key records
 * which button's text it shows. Opening goes from InfoButton::open to InfoTooltip::showFor;
 * leaving or hiding a button stops its timer and calls hideFor with that button's key.
 */
#include "kavro_uploader/ui/upload/info_button.h"

#include <QEnterEvent>

#include "kavro_uploader/ui/upload/upload_icons.h"

namespace kavro::ui {

namespace {

// The slot for the shared tooltip. Closing the tooltip deletes it (WA_DeleteOnClose) and the
// QPointer turns null, so showFor makes a new one; hide() leaves the object here for reuse.
QPointer<InfoTooltip>& openTooltip() {
    static QPointer<InfoTooltip> tooltip;
    return tooltip;
}

}  // namespace

InfoTooltip::InfoTooltip() : QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("uploadInfoTooltip"));
    setAttribute(Qt::WA_DeleteOnClose);
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMaximumWidth(420);
    setStyleSheet(QStringLiteral("QLabel#uploadInfoTooltip { background-color: #161a19; color: #eef3ee;"
                                 " border: 1px solid rgba(255, 255, 255, 40); border-radius: 10px; padding: 10px 12px;"
                                 " font-size: 13px; }"));
}

// A hidden tooltip stays in the slot, so visibility has to be tested as well as existence.
InfoTooltip* InfoTooltip::current() {
    InfoTooltip* tooltip = openTooltip();
    return tooltip && tooltip->isVisible() ? tooltip : nullptr;
}

void InfoTooltip::showFor(QWidget* anchor, const TooltipKey& key, const InfoText& text) {
    QPointer<InfoTooltip>& slot = openTooltip();
    if (!slot) slot = new InfoTooltip;
    InfoTooltip* tooltip = slot;
    tooltip->key_ = key;
    tooltip->plain_ = text.plain();
    // The text is built from our own strings and escaped: rich text only
    // for the bold heading.
    tooltip->setText(text.html());
    // The width is fixed before adjustSize(), so that the height follows from the text wrapped at
    // that width.
    tooltip->setFixedWidth(420);
    tooltip->adjustSize();
    QPoint at = anchor->mapToGlobal(QPoint(0, anchor->height() + 6));
    tooltip->move(at);
    tooltip->show();
    tooltip->raise();
}

// The key is compared because another button may have taken over the tooltip meanwhile; a late
// call for the old key then leaves the new text open.
void InfoTooltip::hideFor(const TooltipKey& key) {
    InfoTooltip* tooltip = openTooltip();
    if (tooltip && tooltip->key_ == key) tooltip->hide();
}

InfoButton::InfoButton(const QString& label, InfoText text, TooltipKey key, int size, const QString& objectName,
                       QWidget* parent)
    : QToolButton(parent), text_(std::move(text)), key_(key) {
    setObjectName(objectName);
    setAccessibleName(label);
    setFixedSize(size, size);
    setIcon(uploadIcon(UploadIcon::Info, QColor(255, 255, 255, 190), 17));
    setIconSize(QSize(17, 17));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    hover_.setSingleShot(true);
    hover_.setInterval(kHoverDelayMs);
    connect(&hover_, &QTimer::timeout, this, &InfoButton::open);
    connect(this, &QToolButton::pressed, this, &InfoButton::open);
}

void InfoButton::open() {
    // A press during the hover delay opens the tooltip at once; without the stop, the timer would
    // open it a second time.
    hover_.stop();
    if (isVisible()) InfoTooltip::showFor(this, key_, text_);
}

void InfoButton::enterEvent(QEnterEvent* event) {
    QToolButton::enterEvent(event);
    hover_.start();
}

void InfoButton::leaveEvent(QEvent* event) {
    QToolButton::leaveEvent(event);
    hover_.stop();
    InfoTooltip::hideFor(key_);
}

bool InfoButton::event(QEvent* event) {
    // Our own tooltip replaces the toolkit's.
    if (event->type() == QEvent::ToolTip) return true;
    // The tooltip is a window without a parent, so it does not vanish along with the button and
    // has to be hidden here.
    if (event->type() == QEvent::Hide) {
        hover_.stop();
        InfoTooltip::hideFor(key_);
    }
    return QToolButton::event(event);
}

}  // namespace kavro::ui
