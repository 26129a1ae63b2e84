#pragma once
// The ladder of the collections page: one numbered entry per collection,
// threaded on a vertical rail. A model and a painting delegate, so that a
// professional with thousands of collections costs no widget per entry and
// changing the selection repaints only the two entries concerned.
#include <QAbstractListModel>
#include <QHash>
#include <QListView>
#include <QStyledItemDelegate>
#include <QVariantAnimation>
#include <memory>
#include <optional>

#include "kavro_uploader/workspace_models.h"

namespace kavro::ui {

// What one ladder entry shows.
struct _LadderEntry {
    QString number;    // "01", "02", … "10", …
    QString title;     // the collection's name
    QString subtitle;  // date · location, else the recipient, else a hint
    bool upperRail = false;
    bool lowerRail = false;
};

// The entry of `project`, at `index` (from 0) of `count` entries.
_LadderEntry _projectLadderItem(const UploaderProject& project, int index, int count);

class ProjectLadderModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { NumberRole = Qt::UserRole + 1, SubtitleRole, UpperRailRole, LowerRailRole, SelectedRole, IdRole };

    using QAbstractListModel::QAbstractListModel;

    // A new workspace object resets the model; the same object changes nothing.
    void setWorkspace(std::shared_ptr<const UploaderWorkspace> workspace);
    // Marks the entry of `id` selected; only the two entries concerned change.
    void setSelectedId(const std::optional<QString>& id);
    const std::optional<QString>& selectedId() const { return selectedId_; }
    int rowOf(const QString& id) const { return rows_.value(id, -1); }
    const UploaderProject* projectAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    std::shared_ptr<const UploaderWorkspace> workspace_;
    QHash<QString, int> rows_;
    std::optional<QString> selectedId_;
};

class ProjectLadderDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kEntryHeight = 106;
    static constexpr int kRailWidth = 50;
    static constexpr int kSelectedCircle = 38;
    static constexpr int kCircle = 32;

    explicit ProjectLadderDelegate(QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The circle size changes between two rows: `growing` becomes selected,
    // `shrinking` stops being, `progress` runs from 0 to 1.
    void setTransition(int growing, int shrinking, qreal progress);
    // The circle's diameter of `row` as painted now.
    qreal circleDiameter(int row, bool selected) const;

private:
    int growing_ = -1;
    int shrinking_ = -1;
    qreal progress_ = 1.0;
};

class ProjectLadder : public QListView {
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 180;

    explicit ProjectLadder(QWidget* parent = nullptr);
    ProjectLadderModel* ladderModel() const { return model_; }
    ProjectLadderDelegate* ladderDelegate() const { return delegate_; }
    // Shows `workspace` with `selectedId` selected; a changed selection
    // animates the two circles and keeps the new entry in view.
    void show(std::shared_ptr<const UploaderWorkspace> workspace, const std::optional<QString>& selectedId);
    // The view's area of the entry at `row`, for tests and the tour.
    QRect entryRect(int row) const;

signals:
    // The user pressed the card of the collection at `row`.
    void entryPressed(int row);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    ProjectLadderModel* model_;
    ProjectLadderDelegate* delegate_;
    QVariantAnimation animation_;
};

}  // namespace kavro::ui
