#pragma once
// "Save As": asked when a stored file's own name cannot be a file name on
// this computer. Returns the typed name (exactly as typed) once it passes the
// save-path name rules and keeps the original extension; nothing on Cancel.
#include <QString>

#include "kavro_uploader/ui/navigator.h"

class QLabel;
class QLineEdit;

namespace kavro::ui {

class _SaveFilenameDialog : public Route {
    Q_OBJECT
public:
    // `problem`: why the original name cannot be used; `originalExtension`:
    // its lower-case extension with the dot, or empty.
    _SaveFilenameDialog(QString problem, QString originalExtension, QWidget* parent = nullptr);

    // The message that keeps the dialog open for `text`, or none.
    static std::optional<QString> validate(const QString& text, const QString& originalExtension);
    // The end of `name` from its last dot (dot included); empty when there is
    // no dot or the only dot is the first character.
    static QString extensionOf(const QString& name);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void save();

    QString originalExtension_;
    QLineEdit* field_ = nullptr;
    QLabel* fieldError_ = nullptr;
};

}  // namespace kavro::ui
