#pragma once
// The abuse report dialog: a reason and a description of the concern. It
// answers only when the description is long enough to review.
#include <QString>
#include <memory>
#include <optional>

#include "kavro_uploader/ui/sharing/sharing_dialog.h"

class QComboBox;
class QPlainTextEdit;

namespace kavro::ui {

struct ReportDraft {
    QString reason;       // the key sent
    QString description;  // trimmed
};

class _ReportDialog : public SharingDialog {
    Q_OBJECT
public:
    using Outcome = std::shared_ptr<std::optional<ReportDraft>>;
    _ReportDialog(const QString& displayName, Outcome outcome);

    // "Send report": closes only with a description of 5 characters or more.
    void send();

private:
    Outcome outcome_;
    QComboBox* reason_;
    QPlainTextEdit* description_;
};

}  // namespace kavro::ui
