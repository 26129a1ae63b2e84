/*
 * Asks for a replacement file name and closes with it only when it is acceptable. Save passes the
 * field's text through validate: a message is shown under the field and keeps the dialog open,
 * while no message finishes the route with the text. Cancel finishes it without a value. The
 * checks are static and use no widget, so they can be called without a dialog.
 */
#include "kavro_uploader/ui/browser/save_filename_dialog.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "kavro_media/file_names.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

_SaveFilenameDialog::_SaveFilenameDialog(QString problem, QString originalExtension, QWidget* parent)
    : Route(Kind::Dialog, parent), originalExtension_(std::move(originalExtension)) {
    setObjectName(QStringLiteral("saveFilenameDialog"));
    setFixedWidth(450);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 26, 28, 20);
    layout->setSpacing(12);
    QLabel* title = makeLabel(QStringLiteral("Save As"), QStringLiteral("saveAsTitle"), {}, this);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    layout->addWidget(title);
    layout->addWidget(makeLabel(problem + QStringLiteral(" The original cloud filename will stay unchanged."),
                                QStringLiteral("saveAsText"), QStringLiteral("secondary"), this));
    const QString fieldLabel = QStringLiteral("Download filename (include extension)");
    layout->addWidget(makeLabel(fieldLabel, QStringLiteral("saveAsFieldLabel"), QStringLiteral("secondary"), this));
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("saveAsField"));
    field_->setAccessibleName(fieldLabel);
    field_->setPlaceholderText(fieldLabel);
    layout->addWidget(field_);
    fieldError_ = makeLabel({}, QStringLiteral("saveAsError"), QStringLiteral("error"), this);
    fieldError_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::scheme().error.name()));
    fieldError_->hide();
    layout->addWidget(fieldError_);
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    QPushButton* cancel = makeTextButton(QStringLiteral("Cancel"), QStringLiteral("saveAsCancel"), this);
    QPushButton* save = makeTextButton(QStringLiteral("Save"), QStringLiteral("saveAsSave"), this);
    actions->addWidget(cancel);
    actions->addWidget(save);
    layout->addLayout(actions);
    // Finishing without a value is how the caller tells Cancel from a typed name.
    connect(cancel, &QPushButton::clicked, this, [this] { finish(); });
    connect(save, &QPushButton::clicked, this, &_SaveFilenameDialog::save);
    // Editing hides the old message, as it described the earlier text; the new text is not checked
    // until the next save.
    connect(field_, &QLineEdit::textChanged, fieldError_, &QLabel::hide);
    setPrimaryAction(save);
}

void _SaveFilenameDialog::showEvent(QShowEvent* event) {
    // The zero timer runs once control is back in the event loop. Passing field_ as its context
    // drops the call if the field is destroyed first.
    Route::showEvent(event);
    // After the navigator has placed its own focus.
    QTimer::singleShot(0, field_, [field = field_] { field->setFocus(Qt::OtherFocusReason); });
}

QString _SaveFilenameDialog::extensionOf(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Covers both no dot (-1) and a leading dot (0). "archive.tar.gz" gives ".gz", ".profile"
    // gives nothing, and "name." gives ".".
    if (dot <= 0) return {};
    return name.mid(dot);
}

std::optional<QString> _SaveFilenameDialog::validate(const QString& text, const QString& originalExtension) {
    // The name rules come first, so the extension message appears only for a name that is
    // otherwise valid.
    if (std::optional<QString> problem = filenameProblem(text, kSavePathNameMaximumBytes)) return problem;
    // Only the typed side is lowered, so originalExtension must already be lower case: "Photo.JPG"
    // passes against ".jpg". With an empty original, "report" passes and "report.txt" does not.
    if (extensionOf(text).toLower() != originalExtension)
        return QStringLiteral("Keep the original ") + originalExtension + QStringLiteral(" file extension.");
    return std::nullopt;
}

void _SaveFilenameDialog::save() {
    const QString text = field_->text();
    if (const std::optional<QString> message = validate(text, originalExtension_)) {
        fieldError_->setText(*message);
        fieldError_->show();
        return;
    }
    // Hands over the same string that was validated, with no trimming or other change in between.
    finish(text);
}

}  // namespace kavro::ui
