#pragma once
// The sharing dialog's list of pool contacts to choose from: a model of the
// choices and a delegate that draws a radio mark, the name and the e-mail,
// so a large pool never becomes a widget per contact.
#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <vector>

#include "kavro_uploader/workspace_models.h"

namespace kavro::ui {

class ChoiceListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { EmailRole = Qt::UserRole + 1, SelectedRole };

    using QAbstractListModel::QAbstractListModel;
    void setChoices(std::vector<UploaderClient> choices, QString selectedId);
    const std::vector<UploaderClient>& choices() const { return choices_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::vector<UploaderClient> choices_;
    QString selectedId_;
};

class ChoiceDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 72;
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The list view, sized 72 per choice, at least 72 and at most 216 high.
// From the keyboard, Up and Down move through the choices and Space or
// Enter chooses the current one or, when it is the chosen one, lets it go.
class ChoiceListView : public QListView {
    Q_OBJECT
public:
    explicit ChoiceListView(QWidget* parent = nullptr);
    ChoiceListModel* choiceModel() const { return model_; }
    // Keeps the current choice (the keyboard's place) where it still shows.
    void setChoices(std::vector<UploaderClient> choices, const QString& selectedId);

signals:
    void chosen(const UploaderClient& contact);
    void toggled(const UploaderClient& contact);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    ChoiceListModel* model_;
};

}  // namespace kavro::ui
