#pragma once
// Pieces the two settings editors share: the title bar with its back button
// and "Save settings" action, a card, and the editors' error text.
#include <QString>
#include <exception>

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace kavro::ui {

class Route;
class Spinner;

struct SettingsPageBar {
    QWidget* bar = nullptr;
    QPushButton* back = nullptr;
    QPushButton* save = nullptr;  // "Save settings" with a check icon
    Spinner* spinner = nullptr;   // shown beside it while saving
};

// `prefix` names the widgets (prefix + "BackButton", "SaveButton", ...).
// "Save settings" is the page's primary action.
SettingsPageBar makeSettingsPageBar(Route* page, const QString& title, const QString& prefix);
// Shows the bar's saving state: "Saving…", disabled, with the spinner.
void setSettingsBarSaving(const SettingsPageBar& bar, bool saving);

// A card for a group of controls; returns its layout.
QVBoxLayout* makeSettingsCard(QWidget* parent, const QString& objectName, QFrame** card = nullptr);
// A check box standing for a switch (title, subtitle under it).
QLabel* makeSubtitle(const QString& text, const QString& objectName, QWidget* parent);

// A failure's sentence: its text without the one label it starts with
// ("Bad state: ", "FormatException: ", ...) and the blanks after it.
QString editorErrorText(std::exception_ptr error);

}  // namespace kavro::ui
