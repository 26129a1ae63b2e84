/*
 * Walks nested layouts depth first, gathers the widgets that accept Tab, and links them in that
 * order; a widget that no layout holds is not reached.
 */
#include "kavro_uploader/ui/keyboard/tab_order.h"

#include <QLayout>
#include <QWidget>
#include <vector>

namespace kavro::ui {

namespace {

void collect(QWidget* w, std::vector<QWidget*>& order);

void collect(QLayout* layout, std::vector<QWidget*>& order) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget()) collect(w, order);
        else if (QLayout* inner = item->layout()) collect(inner, order);
    }
}

void collect(QWidget* w, std::vector<QWidget*>& order) {
    if (w->focusPolicy() & Qt::TabFocus) order.push_back(w);
    if (QLayout* layout = w->layout()) collect(layout, order);
}

}  // namespace

void orderTabStopsAsLaidOut(QWidget* root) {
    std::vector<QWidget*> order;
    collect(root, order);
    // Each pair continues from the last: for A, B, C it links A to B, then B to C.
    for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

}  // namespace kavro::ui
