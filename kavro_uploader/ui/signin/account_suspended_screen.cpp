/*
 * Shows a centred card that explains the suspension and offers two ways on: writing to support or
 * running the caller's action. Support is reached through the mail program, with a snack bar
 * naming the address as the fallback. The page changes no account state itself.
 */
#include "kavro_uploader/ui/signin/account_suspended_screen.h"

#include <QUrl>
#include <QVBoxLayout>

#include "kavro_common/config.h"
#include "kavro_uploader/ui/icons.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/url_launcher.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

AccountSuspendedScreen::AccountSuspendedScreen(QString actionLabel, std::function<void()> action, QWidget* parent)
    : QWidget(parent), action_(std::move(action)) {
    setObjectName(QStringLiteral("suspendedScreen"));
    setProperty("kavroPage", true);
    // A QWidget subclass paints its style sheet background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground, true);
    QVBoxLayout* card = makeCenteredCard(this, 480, QStringLiteral("suspendedCard"));
    auto* icon = new QLabel(this);
    icon->setPixmap(glyphPixmap(Glyph::Block, 44, QColor::fromRgba(theme::kWarning)));
    card->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* message = makeLabel(
        QStringLiteral("Your Kavro Haven account has been suspended. Please contact support for help."),
        QStringLiteral("suspendedMessage"));
    message->setAlignment(Qt::AlignCenter);
    card->addWidget(message);
    card->addSpacing(8);
    QPushButton* contact = makeFilledButton(QStringLiteral("Contact support"), QStringLiteral("contactSupportButton"));
    connect(contact, &QPushButton::clicked, this, &AccountSuspendedScreen::contactSupport);
    card->addWidget(contact);
    QPushButton* act = makeTextButton(actionLabel, QStringLiteral("suspendedActionButton"));
    connect(act, &QPushButton::clicked, this, [this] {
        // An empty action leaves the button without effect instead of throwing.
        if (action_) action_();
    });
    card->addWidget(act, 0, Qt::AlignHCenter);
}

// The address is read from the configuration at each click. It is the path of a mailto URL, which
// has no host part.
void AccountSuspendedScreen::contactSupport() {
    const QString address = KavroConfig::current().supportEmail;
    QUrl mail;
    mail.setScheme(QStringLiteral("mailto"));
    mail.setPath(address);
    if (launchUrl(mail)) return;
    // Reached only when the launch failed; a hidden page stays quiet.
    if (isVisible())
        showSnackBar(this, QStringLiteral("Email ") + address + QStringLiteral(" for help."), std::chrono::seconds(4));
}

}  // namespace kavro::ui
