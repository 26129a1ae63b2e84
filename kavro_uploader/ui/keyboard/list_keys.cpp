/*
 * One event filter watches both a search field and its list, and moves focus between them on a
 * plain Down or Up. A key whose move does not apply is left to the widget that received it.
 */
#include "kavro_uploader/ui/keyboard/list_keys.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>

namespace kavro::ui {

namespace {

class SearchListLink : public QObject {
public:
    // The field owns the link, and both pointers are guarded, so the list may be deleted first.
    SearchListLink(QLineEdit* field, QAbstractItemView* list) : QObject(field), field_(field), list_(list) {
        field->installEventFilter(this);
        list->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !field_ || !list_) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // Keypad arrows carry the keypad modifier, so it is let through; any other modifier leaves
        // the key to the widget.
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        if (watched == field_ && key->key() == Qt::Key_Down) return intoList();
        if (watched == list_ && key->key() == Qt::Key_Up) return backToField();
        return false;
    }

private:
    bool intoList() {
        QAbstractItemModel* model = list_->model();
        if (!model || model->rowCount(list_->rootIndex()) == 0 || !list_->isVisible() || !list_->isEnabled())
            return false;
        // A row that is already current stays current, so returning to the list resumes there.
        if (!list_->currentIndex().isValid())
            list_->setCurrentIndex(model->index(0, 0, list_->rootIndex()));
        list_->setFocus(Qt::TabFocusReason);
        return true;
    }

    bool backToField() {
        // Only from the top row (of a list, or of a grid of tiles).
        const QModelIndex current = list_->currentIndex();
        const QModelIndex first = list_->model() ? list_->model()->index(0, 0, list_->rootIndex()) : QModelIndex();
        // Compares heights rather than indexes: in a grid with four tiles to a row, the fourth
        // shares its top with the first and also leads back.
        if (current.isValid() && first.isValid() && list_->visualRect(current).top() > list_->visualRect(first).top())
            return false;
        if (!field_->isVisible() || !field_->isEnabled()) return false;
        field_->setFocus(Qt::BacktabFocusReason);
        return true;
    }

    QPointer<QLineEdit> field_;
    QPointer<QAbstractItemView> list_;
};

}  // namespace

void linkSearchFieldToList(QLineEdit* field, QAbstractItemView* list) { new SearchListLink(field, list); }

}  // namespace kavro::ui
