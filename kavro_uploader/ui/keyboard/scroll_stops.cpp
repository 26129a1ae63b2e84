/*
 * Decides by focus policy which scroll areas Tab stops at. An application-wide event filter clears
 * the policy when an area is polished, then recomputes it for the whole window on each Tab press.
 * The decision combines the scroll bars' range with a search for a focusable widget showing in the
 * viewport, so it changes with scrolling and resizing and holds only for the moment it is made.
 */
#include "kavro_uploader/ui/keyboard/scroll_stops.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextEdit>
#include <algorithm>

namespace kavro::ui {

namespace {

bool takesKeyboard(const QWidget* w) { return (w->focusPolicy() & Qt::TabFocus) && w->isEnabled(); }

bool isEnter(const QKeyEvent* key) { return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter; }

bool isTab(const QKeyEvent* key) {
    return (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
           !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
}

}  // namespace

bool shownWithin(const QWidget* w, const QWidget* ancestor) {
    if (!w->isVisibleTo(ancestor)) return false;
    // The rectangle is moved into each parent's coordinates and clipped there. A button 20 high at
    // y 300, in content scrolled by 100, lands at 200 in a viewport 200 high: nothing is left, so
    // it is not shown. Scrolled by 110, its upper 10 pixels show.
    QRect at = w->rect();
    for (const QWidget* p = w; p != ancestor; p = p->parentWidget()) {
        const QWidget* parent = p->parentWidget();
        // The top was reached without meeting `ancestor`, so `w` does not lie inside it.
        if (!parent) return false;
        at = at.translated(p->pos()).intersected(parent->rect());
        if (at.isEmpty()) return false;
    }
    return true;
}

bool isPlainScrollArea(const QWidget* w) {
    return qobject_cast<const QAbstractScrollArea*>(w) && !qobject_cast<const QAbstractItemView*>(w) &&
           !qobject_cast<const QTextEdit*>(w) && !qobject_cast<const QPlainTextEdit*>(w);
}

bool scrollAreaIsStop(const QWidget* w) {
    const auto* area = qobject_cast<const QAbstractScrollArea*>(w);
    if (!area) return false;
    // Content 500 high in a viewport of 300 gives a maximum of 200; content that fits gives 0.
    if (area->verticalScrollBar()->maximum() <= 0 && area->horizontalScrollBar()->maximum() <= 0) return false;
    const QWidget* viewport = area->viewport();
    const QList<QWidget*> inside = viewport->findChildren<QWidget*>();
    return std::none_of(inside.begin(), inside.end(),
                        [viewport](const QWidget* c) { return takesKeyboard(c) && shownWithin(c, viewport); });
}

void updateScrollStops(QWidget* root) {
    if (!root) return;
    QList<QAbstractScrollArea*> areas = root->findChildren<QAbstractScrollArea*>();
    if (auto* self = qobject_cast<QAbstractScrollArea*>(root)) areas.prepend(self);
    for (QAbstractScrollArea* area : areas) {
        if (!isPlainScrollArea(area)) continue;
        // Tab focus alone, so a click on the area does not take the keyboard from a control.
        const Qt::FocusPolicy wanted = scrollAreaIsStop(area) ? Qt::TabFocus : Qt::NoFocus;
        if (area->focusPolicy() != wanted) area->setFocusPolicy(wanted);
    }
}

// Installed on the application, the filter sees events of every window, so key presses are checked
// against the owner's.
ScrollStops::ScrollStops(QWidget* owner) : QObject(owner), owner_(owner) { qApp->installEventFilter(this); }

ScrollStops::~ScrollStops() { qApp->removeEventFilter(this); }

bool ScrollStops::inOwnersWindow(const QWidget* w) const {
    return owner_ && w && w->window() == owner_->window();
}

bool ScrollStops::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Polish: {
            // Before it first shows (often before it joins a window at all):
            // nothing to scroll yet, so no stop.
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && isPlainScrollArea(w)) w->setFocusPolicy(Qt::NoFocus);
            break;
        }
        case QEvent::KeyPress: {
            auto* w = qobject_cast<QWidget*>(watched);
            // Once per key, where it is first delivered (keys an ignoring
            // control passes on come through here again for its parents).
            if (!w || (QApplication::focusWidget() ? w != QApplication::focusWidget() : !w->isWindow()) ||
                !inOwnersWindow(w))
                break;
            const auto* key = static_cast<QKeyEvent*>(event);
            if (isEnter(key) && isPlainScrollArea(w)) return true;
            // Runs before the focused widget gets the key, so Qt picks the next stop by the fresh
            // policies; the key itself still goes on.
            if (isTab(key)) updateScrollStops(w->window());
            break;
        }
        default: break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace kavro::ui
