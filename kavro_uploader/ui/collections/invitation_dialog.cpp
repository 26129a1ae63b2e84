/*
 * Tells the user that an invitation was queued, shows the code to enter and offers the link for
 * copying. The constructor lays everything out from the values it is given, and nothing is
 * refreshed afterwards. Both buttons end the route without a result, and the caller of
 * showInvitationDialog() goes on once it is closed.
 */
#include "kavro_uploader/ui/collections/invitation_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_uploader/ui/collections/collections_icons.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

InvitationDialog::InvitationDialog(const std::optional<UploaderClient>& recipient,
                                   const ProjectClientAssignment& assignment, QWidget* parent)
    : Route(Route::Kind::Dialog, parent) {
    setObjectName(QStringLiteral("invitationDialog"));
    setMinimumWidth(380);
    setMaximumWidth(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 26, 28, 20);
    column->setSpacing(16);
    QLabel* title = makeLabel(QStringLiteral("Invitation email queued"), QStringLiteral("invitationDialogTitle"));
    QFont tf = title->font();
    tf.setPixelSize(22);
    tf.setWeight(QFont::Bold);
    title->setFont(tf);
    column->addWidget(title);
    // The address is named only when the recipient is known and has one; otherwise the wording
    // leaves it out instead of showing a gap.
    const QString text =
        recipient && !recipient->email.isEmpty()
            ? QStringLiteral("An invitation with the iPhone and Android download link was sent to ") + recipient->email +
                  QStringLiteral(". They can also enter this code in Kavro Haven:")
            : QStringLiteral("The invitation email includes the mobile app download link. The recipient can also "
                             "enter this code in Kavro Haven:");
    column->addWidget(makeLabel(text, QStringLiteral("invitationDialogText"), QStringLiteral("secondary")));
    QLabel* code = makeLabel(assignment.code, QStringLiteral("invitationDialogCode"));
    QFont cf = code->font();
    cf.setPixelSize(30);
    cf.setWeight(QFont::Black);
    cf.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    code->setFont(cf);
    code->setAlignment(Qt::AlignCenter);
    // A code broken over two lines could be misread as two.
    code->setWordWrap(false);
    // Selecting is the way to copy the code itself, since the button below copies the link.
    code->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(code);
    if (assignment.uploadInProgress)
        column->addWidget(makeLabel(QStringLiteral("The upload is still running. The recipient will be notified "
                                                   "automatically after every file finishes."),
                                    QStringLiteral("invitationDialogUploadNote"), QStringLiteral("secondary")));
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    QPushButton* copy = makeTextButton(QStringLiteral("Copy invitation link"), QStringLiteral("invitationCopyLink"));
    copy->setIcon(collectionIcon(CollectionGlyph::Copy, theme::scheme().primary));
    QPushButton* done = makeFilledButton(QStringLiteral("Done"), QStringLiteral("invitationDone"));
    done->setStyleSheet(QStringLiteral("QPushButton { padding: 10px 20px; }"));
    setPrimaryAction(done);
    // The handler needs its own copy: `assignment` is a reference to the caller's object, which
    // may be gone by the time of the click.
    const QString url = assignment.url;
    connect(copy, &QPushButton::clicked, this, [this, url] {
        QApplication::clipboard()->setText(url);
        // The link is copied in either case, but a route that has already finished isn't finished
        // twice.
        if (!isFinished()) finish();
    });
    connect(done, &QPushButton::clicked, this, [this] { finish(); });
    actions->addWidget(copy);
    actions->addWidget(done);
    column->addLayout(actions);
}

// The arguments are taken by value, so they live in the coroutine and don't depend on the caller's
// variables while the dialog is open.
QCoro::Task<void> showInvitationDialog(QWidget* context, std::optional<UploaderClient> recipient,
                                       ProjectClientAssignment assignment) {
    Navigator* navigator = Navigator::of(context);
    // Without a navigator nothing is shown and the caller goes on at once.
    if (!navigator) co_return;
    auto* dialog = new InvitationDialog(recipient, assignment);
    co_await navigator->push(dialog);
}

}  // namespace kavro::ui
