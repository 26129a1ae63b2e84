/*
 * Lays out the card that stands in for the application when an update is mandatory, and turns its
 * two buttons into signals. It neither checks versions nor opens links itself: DesktopVersionGate
 * connects the signals, does that work and pushes the outcome back through setPolicy() and
 * setChecking(). The widgets are built once, and later checks only change their text and state.
 */
#include "kavro_uploader/ui/gates/update_required_screen.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "kavro_uploader/ui/gates/system_update_icon.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

UpdateRequiredScreen::UpdateRequiredScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("updateScreen"));
    setProperty("kavroPage", true);
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground, true);
    QVBoxLayout* card = makeCenteredCard(this, 520, QStringLiteral("updateCard"));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("updateIcon"));
    icon->setPixmap(systemUpdatePixmap(52, QColor::fromRgba(theme::kSeed)));
    card->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* title = makeLabel(QStringLiteral("Update required"), QStringLiteral("updateTitle"), QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    card->addWidget(title);
    // Both this label and the versions label start empty. The gate calls setPolicy() before it
    // makes the screen current, so the blank state is not what the user meets.
    message_ = makeLabel(QString(), QStringLiteral("updateMessage"));
    message_->setAlignment(Qt::AlignCenter);
    card->addWidget(message_);
    versions_ = makeLabel(QString(), QStringLiteral("updateVersions"), QStringLiteral("secondary"));
    versions_->setAlignment(Qt::AlignCenter);
    card->addWidget(versions_);
    card->addSpacing(8);

    QPushButton* update = makeFilledButton(QStringLiteral("Update Kavro Haven"), QStringLiteral("updateButton"));
    connect(update, &QPushButton::clicked, this, &UpdateRequiredScreen::updateRequested);
    card->addWidget(update);

    auto* row = new QHBoxLayout;
    // Equal stretches on both sides keep the spinner and button centred, whether or not the
    // spinner is showing.
    row->addStretch();
    checkingSpinner_ = new Spinner(this, 18);
    checkingSpinner_->setObjectName(QStringLiteral("checkAgainSpinner"));
    checkingSpinner_->hide();
    row->addWidget(checkingSpinner_);
    checkAgain_ = makeTextButton(QStringLiteral("Check again"), QStringLiteral("checkAgainButton"));
    connect(checkAgain_, &QPushButton::clicked, this, &UpdateRequiredScreen::checkAgainRequested);
    row->addWidget(checkAgain_);
    row->addStretch();
    card->addLayout(row);
}

// Can be called repeatedly: each call replaces both texts, so a new check that returns another
// policy updates the open screen in place.
void UpdateRequiredScreen::setPolicy(const DesktopVersionPolicy& policy) {
    // The backend's message is outside text: the labels show it as plain text.
    message_->setText(policy.message.isEmpty() ? QStringLiteral("Install the latest Kavro Haven version to continue.")
                                               : policy.message);
    versions_->setText(QStringLiteral("Installed ") + policy.currentVersion + QStringLiteral(" \u00B7 Latest ") +
                       policy.latestVersion);
}

// Button and spinner change together, so a running check cannot be requested twice from here; the
// gate's checkAgain() also returns early while one is running.
void UpdateRequiredScreen::setChecking(bool checking) {
    checkAgain_->setEnabled(!checking);
    checkingSpinner_->setVisible(checking);
}

}  // namespace kavro::ui
