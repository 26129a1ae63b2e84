/*
 * Lays out a bold heading, a secondary text and a right-aligned row of buttons made from the given
 * actions, in their order. A click calls finish with that button's answer, which is how the choice
 * gets back to whoever pushed the dialog.
 */
#include "kavro_uploader/ui/workspace/message_dialog.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

MessageDialog::MessageDialog(const QString& title, const QString& text, std::vector<DialogAction> actions,
                             const QString& objectName, QWidget* parent)
    : Route(Route::Kind::Dialog, parent) {
    setObjectName(objectName);
    setMinimumWidth(360);
    setMaximumWidth(560);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 26, 28, 20);
    column->setSpacing(16);
    QLabel* heading = makeLabel(title, objectName + QStringLiteral("Title"));
    QFont f = heading->font();
    f.setPixelSize(22);
    f.setWeight(QFont::Bold);
    heading->setFont(f);
    column->addWidget(heading);
    QLabel* body = makeLabel(text, objectName + QStringLiteral("Text"), QStringLiteral("secondary"));
    column->addWidget(body);
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (const DialogAction& action : actions) {
        QPushButton* button = action.filled ? makeFilledButton(action.label, action.objectName)
                                            : makeTextButton(action.label, action.objectName);
        if (action.filled) button->setStyleSheet(QStringLiteral("QPushButton { padding: 10px 20px; }"));
        // The icon is drawn in the colour meant for its background: onPrimary on a filled button,
        // primary on a text button.
        if (action.icon)
            button->setIcon(makeIcon(*action.icon, action.filled ? theme::scheme().onPrimary : theme::scheme().primary));
        if (action.filled) setPrimaryAction(button);
        if (action.safe) setSafeAction(button);
        // Copied into the lambda because clicks come after the constructor has returned, when the
        // actions vector and the reference into it are gone.
        const QVariant answer = action.answer;
        connect(button, &QPushButton::clicked, this, [this, answer] { finish(answer); });
        row->addWidget(button);
    }
    column->addLayout(row);
}

}  // namespace kavro::ui
