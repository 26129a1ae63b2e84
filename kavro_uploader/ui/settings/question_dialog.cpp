/*
 * Builds a question dialog from a request and turns the way it is closed into an optional bool.
 * The constructor lays out the texts and buttons, and each button ends the route with its own
 * result. `askQuestion` pushes the dialog on the navigator and waits for that result, so its
 * caller sees one awaited call.
 */
#include "kavro_uploader/ui/settings/question_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

// Reads `request` only while building: the button handlers capture just `this`, so the request
// need not outlive the constructor.
QuestionDialog::QuestionDialog(const QuestionRequest& request, QWidget* parent) : Route(Kind::Dialog, parent) {
    setObjectName(QStringLiteral("confirmDialog"));
    setMinimumWidth(360);
    setMaximumWidth(480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 16);
    layout->setSpacing(12);
    QLabel* title = makeLabel(request.title, QStringLiteral("confirmTitle"), {}, this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    layout->addWidget(title);
    layout->addWidget(makeLabel(request.text, QStringLiteral("confirmText"), {}, this));
    if (!request.note.isEmpty())
        layout->addWidget(makeLabel(request.note, QStringLiteral("confirmNote"), QStringLiteral("secondary"), this));
    // Without a check text `check_` stays null, and an explanation given alone is not shown.
    if (!request.checkText.isEmpty()) {
        check_ = new QCheckBox(request.checkText, this);
        check_->setObjectName(QStringLiteral("confirmCheck"));
        layout->addWidget(check_);
        if (!request.checkExplanation.isEmpty()) {
            QLabel* explanation = makeLabel(request.checkExplanation, QStringLiteral("confirmCheckExplanation"),
                                            QStringLiteral("secondary"), this);
            explanation->setContentsMargins(26, 0, 0, 0);
            layout->addWidget(explanation);
        }
    }
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    QPushButton* cancel = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("confirmCancelButton"), this);
    QPushButton* confirm = makeFilledButton(request.confirmLabel, QStringLiteral("confirmButton"), this);
    confirm->setStyleSheet(QStringLiteral("padding: 10px 18px;"));
    if (request.destructive) {
        const theme::ColorScheme& s = theme::scheme();
        // A new style sheet replaces the earlier one instead of adding to it, so the padding is
        // repeated here.
        confirm->setStyleSheet(QStringLiteral("background-color: %1; color: %2; padding: 10px 18px;")
                                   .arg(s.error.name(), s.onError.name()));
    }
    actions->addWidget(cancel);
    actions->addWidget(confirm);
    layout->addLayout(actions);
    setPrimaryAction(confirm);
    setSafeAction(cancel);  // every question here comes before destroying or replacing something
    // An empty QVariant holds no bool, which keeps cancelling apart from confirming with the box
    // unticked.
    connect(cancel, &QPushButton::clicked, this, [this] { finish(QVariant()); });
    // False still means confirmed, so callers must test whether an answer exists before they look
    // at its value.
    connect(confirm, &QPushButton::clicked, this, [this] { finish(check_ ? check_->isChecked() : false); });
}

QCoro::Task<std::optional<bool>> askQuestion(QWidget* from, QuestionRequest request) {
    Navigator* navigator = Navigator::of(from);
    // With nowhere to show the question the result equals a cancel, so the caller does not take it
    // as consent.
    if (!navigator) co_return std::nullopt;
    auto* dialog = new QuestionDialog(request);
    const std::optional<bool> answer = co_await navigator->pushFor<bool>(dialog);
    co_return answer;
}

}  // namespace kavro::ui
