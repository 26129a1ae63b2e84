/*
 * Builds a small modal offer whose two buttons each end the route with a boolean.
 * DesktopVersionGate pushes it on the navigator, awaits that result and opens the update page only
 * when it converts to true. The policy is read only during construction, to word the message.
 */
#include "kavro_uploader/ui/gates/optional_update_dialog.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "kavro_uploader/ui/gates/system_update_icon.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

OptionalUpdateDialog::OptionalUpdateDialog(const DesktopVersionPolicy& policy, QWidget* parent)
    : Route(Kind::Dialog, parent) {
    setObjectName(QStringLiteral("optionalUpdateDialog"));
    setMinimumWidth(440);
    setMaximumWidth(500);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 20);
    layout->setSpacing(14);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("optionalUpdateIcon"));
    icon->setPixmap(systemUpdatePixmap(36, QColor::fromRgba(theme::kSeed)));
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* title = makeLabel(QStringLiteral("Kavro Haven update available"), QStringLiteral("optionalUpdateTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    layout->addWidget(title);
    // A message published with the policy wins over the built-in sentence; with an empty one and
    // latest version 2.4.0 the label reads "Version 2.4.0 is ready to download."
    QLabel* message = makeLabel(policy.message.isEmpty() ? QStringLiteral("Version ") + policy.latestVersion +
                                                               QStringLiteral(" is ready to download.")
                                                         : policy.message,
                                QStringLiteral("optionalUpdateMessage"), QStringLiteral("secondary"));
    layout->addWidget(message);

    auto* actions = new QHBoxLayout;
    // The leading stretch takes the spare width and pushes both buttons to the right edge.
    actions->addStretch();
    QPushButton* later = makeTextButton(QStringLiteral("Later"), QStringLiteral("optionalUpdateLaterButton"));
    // Finishing with false leads the gate to the same outcome as a result that holds no value: the
    // update page stays closed.
    connect(later, &QPushButton::clicked, this, [this] { finish(false); });
    actions->addWidget(later);
    QPushButton* update = makeTextButton(QStringLiteral("Update"), QStringLiteral("optionalUpdateButton"));
    setPrimaryAction(update);
    connect(update, &QPushButton::clicked, this, [this] { finish(true); });
    actions->addWidget(update);
    layout->addLayout(actions);
}

}  // namespace kavro::ui
