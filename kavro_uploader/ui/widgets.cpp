/*
 * Builds the shared widgets: a spinner turned by a timer, and factory functions for buttons,
 * labels, pages and cards. The factories attach object names and dynamic "kavro" properties for
 * styling to select on. makeProgressPage is assembled from makePage, Spinner and makeLabel, while
 * makeCenteredCard furnishes a page it is given. Widgets belong to their Qt parent; one made with
 * a null parent is the caller's to place or delete.
 */
#include "kavro_uploader/ui/widgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "kavro_uploader/ui/theme.h"

namespace kavro::ui {

Spinner::Spinner(QWidget* parent, int diameter) : QWidget(parent), diameter_(diameter) {
    setObjectName(QStringLiteral("spinner"));
    setFixedSize(diameter, diameter);
    // At 6 degrees per 16 ms tick a full turn takes 60 ticks, about 960 ms.
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 6) % 360;
        update();
    });
}

QSize Spinner::sizeHint() const { return {diameter_, diameter_}; }

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A tenth of the diameter, but at least 3: the default 36 gives 3, and 60 gives 6. The
    // rectangle is inset by this width because half the stroke lies outside it and would be cut
    // off at the widget's edge.
    const int pen = std::max(3, diameter_ / 10);
    QPen arc(QColor::fromRgba(theme::kSeed), pen, Qt::SolidLine, Qt::RoundCap);
    p.setPen(arc);
    const QRectF r(pen, pen, diameter_ - 2 * pen, diameter_ - 2 * pen);
    // drawArc counts in sixteenths of a degree and counter-clockwise, so the negated start angle
    // turns the arc clockwise. The 270 degree span leaves a quarter open.
    p.drawArc(r, -angle_ * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent*) { timer_.start(); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

QPushButton* makeFilledButton(const QString& text, const QString& objectName, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    b->setProperty("kavroKind", QStringLiteral("filled"));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QPushButton* makeTextButton(const QString& text, const QString& objectName, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    b->setProperty("kavroKind", QStringLiteral("text"));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QLabel* makeLabel(const QString& text, const QString& objectName, const QString& role, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(objectName);
    l->setWordWrap(true);
    l->setTextFormat(Qt::PlainText);  // outside text never becomes markup
    if (!role.isEmpty()) l->setProperty("kavroRole", role);
    return l;
}

QWidget* makePage(const QString& objectName, QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName(objectName);
    w->setProperty("kavroPage", true);
    w->setAttribute(Qt::WA_StyledBackground, true);
    return w;
}

QWidget* makeProgressPage(const QString& objectName, const QString& caption, QWidget* parent) {
    QWidget* page = makePage(objectName, parent);
    auto* layout = new QVBoxLayout(page);
    layout->addStretch();
    auto* spinner = new Spinner(page);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    if (!caption.isEmpty()) {
        layout->addSpacing(16);
        QLabel* label = makeLabel(caption, objectName + QStringLiteral("Caption"), QStringLiteral("secondary"), page);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
    }
    layout->addStretch();
    return page;
}

// The page must not have a layout yet, since Qt refuses a second one.
QVBoxLayout* makeCenteredCard(QWidget* page, int maxWidth, const QString& cardObjectName) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    // Created without a parent; setWidget below hands it to the scroll area, after its layout is
    // in place as Qt requires.
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(24, 24, 24, 24);
    column->addStretch();
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* card = new QFrame(holder);
    card->setObjectName(cardObjectName);
    card->setProperty("kavroCard", true);
    card->setMaximumWidth(maxWidth);
    // The card takes the row's width up to its maximum, and the stretches on both sides share what
    // is left.
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(card, 1);
    row->addStretch();
    column->addLayout(row);
    column->addStretch();
    scroll->setWidget(holder);
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(32, 32, 32, 32);
    inner->setSpacing(14);
    return inner;
}

}  // namespace kavro::ui
