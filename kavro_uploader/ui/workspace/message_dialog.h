#pragma once
// A small dialog with a title, a text and a row of actions; pressing an
// action finishes the dialog with that action's answer. Dismissing it (Escape,
// a click outside) answers nothing.
#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

#include "kavro_uploader/ui/icons.h"
#include "kavro_uploader/ui/navigator.h"

namespace kavro::ui {

struct DialogAction {
    DialogAction(QString label, QVariant answer, QString objectName, bool filled = false,
                 std::optional<Icon> icon = std::nullopt)
        : label(std::move(label)), answer(std::move(answer)), objectName(std::move(objectName)), filled(filled),
          icon(icon) {}

    // The choice the dialog opens on, where its filled (primary) action
    // destroys something.
    DialogAction&& safeChoice() && {
        safe = true;
        return std::move(*this);
    }

    QString label;
    QVariant answer;
    QString objectName;
    bool filled = false;  // the primary action: Return presses it from anywhere but another button
    std::optional<Icon> icon;
    bool safe = false;
};

class MessageDialog : public Route {
    Q_OBJECT
public:
    MessageDialog(const QString& title, const QString& text, std::vector<DialogAction> actions,
                  const QString& objectName, QWidget* parent = nullptr);
};

}  // namespace kavro::ui
