/*
 * Builds the abuse report form on the shared dialog frame and returns its answer by two routes.
 * finish() carries only true or false, while the draft itself goes into the shared outcome_ slot,
 * which other holders of the pointer can read once the dialog is gone. send() fills the slot
 * before it finishes; Cancel finishes with false and leaves the slot as it was.
 */
#include "kavro_uploader/ui/sharing/report_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "kavro_connections/sharing_pool.h"
#include "kavro_uploader/ui/character_limited_edits.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

_ReportDialog::_ReportDialog(const QString& displayName, Outcome outcome)
    : SharingDialog(QStringLiteral("reportDialog"), 520), outcome_(std::move(outcome)) {
    setTitle(QStringLiteral("Report ") + displayName);
    body()->addWidget(makeLabel(QStringLiteral("Reports are reviewed manually. Do not include passwords or attach "
                                               "intimate images."),
                                QStringLiteral("reportIntro"), QStringLiteral("secondary")));

    body()->addWidget(makeLabel(QStringLiteral("Reason"), QStringLiteral("reasonLabel"), QStringLiteral("secondary")));
    reason_ = new QComboBox;
    reason_->setObjectName(QStringLiteral("reportReason"));
    // The label is what the user sees; the key is stored as item data, and send() puts only that
    // key in the draft.
    for (const ReportReason& r : reportReasons())
        reason_->addItem(QString::fromUtf8(r.label), QString::fromUtf8(r.key));
    reason_->setCurrentIndex(0);
    body()->addWidget(reason_);

    body()->addWidget(makeLabel(QStringLiteral("Describe the concern"), QStringLiteral("descriptionLabel"),
                                QStringLiteral("secondary")));
    description_ = new LimitedPlainTextEdit(kMaxReportDescription);
    description_->setObjectName(QStringLiteral("reportDescription"));
    // Tab moves on to the buttons instead of typing a tab character into the text.
    description_->setTabChangesFocus(true);
    const int line = description_->fontMetrics().lineSpacing();
    const int chrome = 2 * 10 + 2 * 2 + 8;  // padding, border and document margin
    // The field grows between three and five lines. The chrome adds up to 20 + 4 + 8 = 32 pixels,
    // so a line spacing of 16 gives a range of 80 to 112.
    description_->setMinimumHeight(3 * line + chrome);
    description_->setMaximumHeight(5 * line + chrome);
    body()->addWidget(description_);

    QPushButton* cancel = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
    QPushButton* send = makeFilledButton(QStringLiteral("Send report"), QStringLiteral("sendReportButton"));
    connect(send, &QPushButton::clicked, this, [this] { this->send(); });
    setPrimaryAction(send);  // Enter in the description starts a new line
    actions()->addWidget(cancel);
    actions()->addWidget(send);
}

void _ReportDialog::send() {
    const QString description = description_->toPlainText().trimmed();
    // Measured after trimming, so padding with spaces does not help to reach the minimum. A
    // shorter text leaves the dialog open and the outcome untouched.
    if (description.size() < kMinReportDescription) return;
    *outcome_ = ReportDraft{reason_->currentData().toString(), description};
    finish(true);
}

}  // namespace kavro::ui
