#pragma once
// Scroll areas as Tab stops. A page, dialog body or list that scrolls is no
// control: Tab should reach the controls in it, not the area itself. Only
// while an area must scroll and nothing in view inside it takes the
// keyboard is it a stop, so that the keys can scroll it (PageDown, the
// arrows); and Return there presses nothing, no dialog's primary action
// either. Lists and text fields (Qt's item views, text edits) are controls
// and keep their own keys.
#include <QObject>
#include <QPointer>

class QWidget;

namespace kavro::ui {

// Whether any part of `w` shows through its ancestors up to `ancestor`.
bool shownWithin(const QWidget* w, const QWidget* ancestor);

// Whether `w` is a scroll area that these rules govern.
bool isPlainScrollArea(const QWidget* w);
// Whether the scroll area should be a stop now: it has something to scroll
// and no control in its view takes the keyboard.
bool scrollAreaIsStop(const QWidget* area);
// Sets the focus policy of `root` and every plain scroll area in it by the
// rule above, as it stands now.
void updateScrollStops(QWidget* root);

// Keeps the rule in the window of `owner`: a scroll area starts as no stop,
// and the rule is read again the moment Tab or Shift+Tab is pressed;
// Return and keypad Enter on a scroll area holding the keyboard are taken
// and do nothing.
class ScrollStops : public QObject {
    Q_OBJECT
public:
    explicit ScrollStops(QWidget* owner);
    ~ScrollStops() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool inOwnersWindow(const QWidget* w) const;

    QPointer<QWidget> owner_;
};

}  // namespace kavro::ui
