#pragma once
// A question before a destructive step: a title, a text, an optional dimmed
// note, an optional check box, "Cancel" and the confirming action.
#include <QString>
#include <QCoroTask>
#include <optional>

#include "kavro_uploader/ui/navigator.h"

class QCheckBox;

namespace kavro::ui {

struct QuestionRequest {
    QString title;
    QString text;
    QString note;              // dimmed, under the text; none when empty
    QString checkText;         // a check box, off at first; none when empty
    QString checkExplanation;  // under the check box
    QString confirmLabel;
    bool destructive = false;  // the confirming action in the error colour
};

class QuestionDialog : public Route {
    Q_OBJECT
public:
    explicit QuestionDialog(const QuestionRequest& request, QWidget* parent = nullptr);

private:
    QCheckBox* check_ = nullptr;
};

// Pushes the dialog on the navigator around `from`. None when cancelled or
// dismissed (or when there is no navigator); otherwise whether the check box
// was ticked (false without one). Texts are shown as plain text.
QCoro::Task<std::optional<bool>> askQuestion(QWidget* from, QuestionRequest request);

}  // namespace kavro::ui
