/*
 * Builds the notice shown before an upload and turns the user's choice into a bool. The
 * constructor fills the body and the row of actions, and both buttons end the dialog through
 * finish() with their answer. askAcceptableUse finds the navigator of a screen, pushes a dialog
 * made for the configured web site and suspends until the answer arrives.
 */
#include "kavro_uploader/ui/upload/acceptable_use_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_common/config.h"
#include "kavro_connections/acceptable_use.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

AcceptableUseDialog::AcceptableUseDialog(const QString& website, QWidget* parent)
    : SharingDialog(QStringLiteral("acceptableUseDialog"), 520, parent) {
    setTitle(QStringLiteral("Before you upload"));
    const QString blocks[] = {
        QStringLiteral("Upload only work you own or have permission to share. Respect copyright, consent and privacy."),
        QStringLiteral("Do not share illegal material, non-consensual intimate images, exploitation material, "
                       "threats, malware or disguised files. You can report concerns and block accounts in your "
                       "pool."),
        QStringLiteral("Files may be held privately for technical checks. A failed check does not publish the file. "
                       "Private photographs are not sent to public malware-scanning services."),
    };
    // Numbers the object names from 1 in the order of the array: acceptableUseBlock1 to
    // acceptableUseBlock3. Moving a paragraph therefore changes which name it carries.
    int index = 1;
    for (const QString& block : blocks)
        body()->addWidget(makeLabel(block, QStringLiteral("acceptableUseBlock%1").arg(index++)));
    // Copyable, never a link: the addresses are only shown.
    QLabel* links = makeLabel(QStringLiteral("Full terms: ") + acceptableUseTermsUrl(website) +
                                  QStringLiteral("\nPrivacy: ") + privacyPolicyUrl(website),
                              QStringLiteral("acceptableUseLinks"), QStringLiteral("secondary"));
    links->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body()->addWidget(links);

    QPushButton* cancel = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("acceptableUseCancelButton"));
    QPushButton* agree =
        makeFilledButton(QStringLiteral("Agree and continue"), QStringLiteral("acceptableUseAgreeButton"));
    setPrimaryAction(agree);
    connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
    connect(agree, &QPushButton::clicked, this, [this] { finish(true); });
    actions()->addWidget(cancel);
    actions()->addWidget(agree);
}

QCoro::Task<bool> askAcceptableUse(QPointer<QWidget> screen) {
    // The QPointer reads as null once the screen is destroyed. A screen that is gone or has no
    // navigator counts as a refusal, so a caller can't mistake it for consent.
    if (!screen) co_return false;
    Navigator* navigator = Navigator::of(screen);
    if (!navigator) co_return false;
    auto answer = navigator->pushFor<bool>(new AcceptableUseDialog(KavroConfig::current().websiteUrl));
    const std::optional<bool> agreed = co_await std::move(answer);
    // An empty optional means that the dialog ended without an answer, and that also counts as not
    // agreed.
    co_return agreed.value_or(false);
}

}  // namespace kavro::ui
