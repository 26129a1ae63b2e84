/*
 * Builds the title and text that tell what a run's preparation left out, and shows them in a
 * dialog with one button. Both text functions depend only on the SkippedFiles they are given, and
 * the constructor calls them once, so a later change to that data does not reach an open dialog.
 */
#include "kavro_uploader/ui/upload/skipped_files_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/upload/upload_icons.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

namespace {

constexpr int kRenameLinesShown = 5;
constexpr int kCheckSentencesShown = 3;

}  // namespace

QString skippedFilesTitle(const SkippedFiles& files) {
    // Check errors outrank rename problems, and these outrank plain skips; the body still covers
    // each group that has entries.
    if (!files.checkErrors.isEmpty()) return QStringLiteral("Files could not be checked");
    if (!files.renameLines.isEmpty()) return QStringLiteral("Files need renaming");
    return QStringLiteral("Unsupported files skipped");
}

QString skippedFilesBody(const SkippedFiles& files) {
    QString body;
    if (files.skipped > 0) {
        body += QString::number(files.skipped) + QLatin1Char(' ') +
                (files.skipped == 1 ? QStringLiteral("file was") : QStringLiteral("files were")) +
                QStringLiteral(" skipped and will not be listed or uploaded.");
    }
    if (!files.checkErrors.isEmpty()) {
        if (!body.isEmpty()) body += QStringLiteral("\n\n");
        // Counts files, not distinct sentences: five files that failed with the same sentence give
        // "5 files could not be checked and were not uploaded." and that sentence once.
        const qsizetype count = files.checkErrors.size();
        body += QString::number(count) + QLatin1Char(' ') +
                (count == 1 ? QStringLiteral("file could") : QStringLiteral("files could")) +
                QStringLiteral(" not be checked and ") + (count == 1 ? QStringLiteral("was") : QStringLiteral("were")) +
                QStringLiteral(" not uploaded.\n\n");
        QStringList distinct;
        for (const QString& sentence : files.checkErrors)
            if (!distinct.contains(sentence)) distinct << sentence;
        // The first three distinct sentences in file order; further ones are left out.
        body += distinct.mid(0, kCheckSentencesShown).join(QStringLiteral("\n\n"));
    }
    if (!files.renameLines.isEmpty())
        body += QStringLiteral("\n\n") + files.renameLines.mid(0, kRenameLinesShown).join(QStringLiteral("\n\n"));
    // Five rename lines are shown in full without this hint; with six, the sixth is left out and
    // the hint stands in for it.
    if (files.renameLines.size() > kRenameLinesShown)
        body += QStringLiteral("\n\nRename the remaining invalid files before trying again.");
    return body;
}

SkippedFilesDialog::SkippedFilesDialog(const SkippedFiles& files, QWidget* parent)
    : SharingDialog(QStringLiteral("skippedFilesDialog"), 460, parent) {
    setTitle(skippedFilesTitle(files));
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("skippedFilesIcon"));
    icon->setPixmap(uploadIconPixmap(UploadIcon::Warning, 30, QColor::fromRgba(theme::kWarning)));
    body()->addWidget(icon);
    // File names and reasons come from outside: plain text only.
    QLabel* text = makeLabel(skippedFilesBody(files), QStringLiteral("skippedFilesText"), QStringLiteral("secondary"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body()->addWidget(text);
    QPushButton* proceed = makeFilledButton(QStringLiteral("Continue"), QStringLiteral("skippedFilesContinueButton"));
    setPrimaryAction(proceed);
    // The button closes the question through finish(true), the dialog's positive result.
    connect(proceed, &QPushButton::clicked, this, [this] { finish(true); });
    actions()->addWidget(proceed);
}

}  // namespace kavro::ui
