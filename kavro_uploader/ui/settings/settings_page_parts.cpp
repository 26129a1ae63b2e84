/*
 * Builds the shared widgets of the settings editors and switches the title bar between idle and
 * saving. `makeSettingsPageBar` returns plain pointers to widgets that live under the page, and
 * `setSettingsBarSaving` later works on that same struct. Placing the bar and reacting to a click
 * on its save button are left to the caller.
 */
#include "kavro_uploader/ui/settings/settings_page_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "kavro_common/errors.h"
#include "kavro_uploader/ui/keyboard/key_regions.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/ui/settings/settings_icons.h"
#include "kavro_uploader/ui/theme.h"
#include "kavro_uploader/ui/widgets.h"

namespace kavro::ui {

SettingsPageBar makeSettingsPageBar(Route* page, const QString& title, const QString& prefix) {
    SettingsPageBar parts;
    parts.bar = new QWidget(page);
    parts.bar->setObjectName(prefix + QStringLiteral("AppBar"));
    markKeyRegion(parts.bar);
    auto* row = new QHBoxLayout(parts.bar);
    row->setContentsMargins(16, 12, 16, 12);
    parts.back = makeTextButton(QStringLiteral("‹ Back"), prefix + QStringLiteral("BackButton"), parts.bar);
    // The page is the connection's context object, so the handler is dropped once the page is
    // destroyed.
    QObject::connect(parts.back, &QPushButton::clicked, page, [page] { page->finish(); });
    row->addWidget(parts.back);
    QLabel* heading = makeLabel(title, prefix + QStringLiteral("Title"), {}, parts.bar);
    heading->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    // The stretch of 1 gives the heading the spare width, which pushes the spinner and save button
    // to the right edge.
    row->addWidget(heading, 1);
    parts.spinner = new Spinner(parts.bar, 18);
    parts.spinner->setObjectName(prefix + QStringLiteral("SaveProgress"));
    // Hidden explicitly, because a child widget otherwise appears together with its parent.
    parts.spinner->hide();
    row->addWidget(parts.spinner);
    parts.save = makeTextButton(QStringLiteral("Save settings"), prefix + QStringLiteral("SaveButton"), parts.bar);
    parts.save->setIcon(settingsIcon(SettingsGlyph::Check, theme::scheme().primary));
    row->addWidget(parts.save);
    page->setPrimaryAction(parts.save);  // Enter in a field saves
    return parts;
}

void setSettingsBarSaving(const SettingsPageBar& bar, bool saving) {
    bar.save->setText(saving ? QStringLiteral("Saving…") : QStringLiteral("Save settings"));
    // Disabling the button blocks a second click during a save, so the caller must pass false
    // after a failure too, or saving stays unavailable.
    bar.save->setEnabled(!saving);
    bar.spinner->setVisible(saving);
}

QVBoxLayout* makeSettingsCard(QWidget* parent, const QString& objectName, QFrame** out) {
    auto* card = new QFrame(parent);
    card->setObjectName(objectName);
    card->setProperty("kavroCard", true);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(10);
    // The card is also the returned layout's parent widget, so `out` may be null when the caller
    // has no need of the frame itself.
    if (out) *out = card;
    return layout;
}

QLabel* makeSubtitle(const QString& text, const QString& objectName, QWidget* parent) {
    QLabel* label = makeLabel(text, objectName, QStringLiteral("secondary"), parent);
    label->setContentsMargins(26, 0, 0, 4);
    return label;
}

QString editorErrorText(std::exception_ptr error) { return QString::fromStdString(errorSentence(error)); }

}  // namespace kavro::ui
