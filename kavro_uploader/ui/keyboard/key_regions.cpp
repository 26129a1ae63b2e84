/*
 * Moves focus from one marked widget to the next within an area. The mark is a dynamic property on
 * the widget itself, so no list is kept: each move searches the area again and sees only regions
 * visible then. It sorts them by position, finds the one around the focused widget and steps on
 * until a region offers a control.
 */
#include "kavro_uploader/ui/keyboard/key_regions.h"

#include <QApplication>
#include <QScrollArea>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "kavro_uploader/ui/keyboard/modal_focus.h"
#include "kavro_uploader/ui/keyboard/scroll_stops.h"

namespace kavro::ui {

namespace {

const char* const kRegionProperty = "kavroKeyRegion";

// Where the keyboard goes in `region`: the control that last had it there,
// while in view; else the first in view; else the first.
QWidget* entryOf(QWidget* region) {
    const std::vector<QWidget*> controls = tabStopsIn(region);
    if (controls.empty()) return nullptr;
    // The region's own remembered focus child, kept while focus is elsewhere; it may be null or no
    // longer a tab stop.
    QWidget* last = region->focusWidget();
    if (last && std::find(controls.begin(), controls.end(), last) != controls.end() && shownWithin(last, region))
        return last;
    for (QWidget* w : controls)
        if (shownWithin(w, region)) return w;
    return controls.front();
}

// Walks up from `w`, so of nested regions the innermost wins; null when `w` is null or outside
// them all.
QWidget* regionAround(QWidget* w, const std::vector<QWidget*>& regions) {
    for (; w; w = w->parentWidget())
        if (std::find(regions.begin(), regions.end(), w) != regions.end()) return w;
    return nullptr;
}

}  // namespace

void markKeyRegion(QWidget* region) { region->setProperty(kRegionProperty, true); }

bool moveToNextKeyRegion(QWidget* area, bool forward) {
    if (!area || !area->isVisible()) return false;
    std::vector<QWidget*> regions;
    for (QWidget* w : area->findChildren<QWidget*>())
        if (w->property(kRegionProperty).toBool() && w->isVisible()) regions.push_back(w);
    if (regions.empty()) return false;
    // Reading order: top to bottom, then left to right.
    const QWidget* window = area->window();
    std::stable_sort(regions.begin(), regions.end(), [window](const QWidget* a, const QWidget* b) {
        const QPoint pa = a->mapTo(window, QPoint(0, 0)), pb = b->mapTo(window, QPoint(0, 0));
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    const int count = static_cast<int>(regions.size());
    QWidget* current = regionAround(QApplication::focusWidget(), regions);
    // With no current region, start just outside the list: forward, -1 + 1 gives the first;
    // backward, count - 1 the last.
    int at = current ? static_cast<int>(std::find(regions.begin(), regions.end(), current) - regions.begin())
                     : (forward ? -1 : count);
    for (int step = 1; step <= count; ++step) {
        // C++ remainders keep the sign: from 0 back among 3, -1 % 3 is -1, and adding 3 gives 2.
        QWidget* region = regions[static_cast<std::size_t>(((at + (forward ? step : -step)) % count + count) % count)];
        // Full circle: no other region had a control, so focus stays put.
        if (region == current) break;
        QWidget* entry = entryOf(region);
        if (!entry) continue;
        entry->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        // A control of a scrolling page comes into view, as Tab brings it.
        for (QWidget* p = entry->parentWidget(); p && p != region->parentWidget(); p = p->parentWidget())
            if (auto* scroll = qobject_cast<QScrollArea*>(p)) scroll->ensureWidgetVisible(entry);
        return true;
    }
    return false;
}

}  // namespace kavro::ui
