/*
 * Assembles the card as a button with labels laid out inside it, so that focus, keyboard and click
 * handling come from QPushButton. The labels let the mouse through, and the button's click runs
 * the action given at construction.
 */
#include "kavro_uploader/ui/workspace/landing_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"
#include "kavro_uploader/ui/workspace/clipped_text.h"

namespace kavro::ui {

// An available width of 720 gives (720 - 18) / 2 = 351, while 719 gives a single card of 719. The
// division rounds down, so two cards and the 18 between them never exceed the available width.
int landingCardWidth(int available) { return available >= 720 ? (available - 18) / 2 : available; }

LandingCard::LandingCard(const QString& title, const QString& subtitle, Icon icon, std::function<void()> action,
                         const QString& objectName, QWidget* parent)
    : QPushButton(parent), title_(title) {
    setObjectName(objectName);
    setProperty("kavroKind", QStringLiteral("landingCard"));
    setAccessibleName(title + QStringLiteral(". ") + subtitle);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(190);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    const auto& s = theme::scheme();
    // The placeholders are filled by number, not by position in the text: %2 is the primary colour
    // of the hover and focus border, although %3, the outline, appears before it.
    setStyleSheet(QStringLiteral("QPushButton { background-color: %1; border: 1px solid %3; "
                                 "border-radius: 24px; text-align: left; } QPushButton:hover, QPushButton:focus "
                                 "{ border: 2px solid %2; }")
                      .arg(s.surfaceContainer.name(), s.primary.name(), s.outline.name()));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 22);
    column->setSpacing(12);
    auto* tile = new QLabel;
    tile->setObjectName(objectName + QStringLiteral("Icon"));
    tile->setFixedSize(52, 52);
    tile->setAlignment(Qt::AlignCenter);
    tile->setPixmap(iconPixmap(icon, 28, s.onPrimaryContainer));
    tile->setStyleSheet(QStringLiteral("background-color: %1; border-radius: 16px;").arg(s.primaryContainer.name()));
    column->addWidget(tile);
    column->addStretch();
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    QLabel* heading = makeLabel(title, objectName + QStringLiteral("Title"));
    heading->setWordWrap(false);
    QFont f = heading->font();
    f.setPixelSize(22);
    f.setWeight(QFont::Black);
    heading->setFont(f);
    titleRow->addWidget(heading);
    auto* arrow = new QLabel;
    arrow->setPixmap(iconPixmap(Icon::ArrowForward, 22, s.primary));
    titleRow->addWidget(arrow);
    titleRow->addStretch();
    column->addLayout(titleRow);
    subtitle_ = new ClippedText(subtitle, 2);
    subtitle_->setObjectName(objectName + QStringLiteral("Subtitle"));
    QPalette muted = subtitle_->palette();
    muted.setColor(QPalette::WindowText, s.onSurfaceVariant);
    subtitle_->setPalette(muted);
    column->addWidget(subtitle_);
    // Has to run after all labels are in the layout, because findChildren() sees just the widgets
    // that already belong to the card. Without it a press could land on a label instead of the
    // button.
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(this, &QPushButton::clicked, this, [action = std::move(action)] {
        // An empty action is allowed and makes the card do nothing when pressed.
        if (action) action();
    });
}

// Returns the whole subtitle, including what the two visible lines cut off. It is defined here
// because the header merely declares ClippedText.
QString LandingCard::subtitleText() const { return subtitle_->text(); }

}  // namespace kavro::ui
