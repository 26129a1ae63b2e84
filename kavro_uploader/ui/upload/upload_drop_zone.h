#pragma once
// The drop zone: a header with the destination, "Choose files" and
// "Choose folder", the panel's error text and a list box that shows the
// rows of the running or last upload, the scan entries of files not yet
// ready and the stored files of the chosen category. The whole zone takes
// dropped files and folders. It keeps nothing of its own: every refresh
// reads the workspace state again.
#include <QColor>
#include <QLinearGradient>
#include <QPointer>
#include <optional>
#include <vector>

#include "kavro_uploader/ui/upload/tinted_frame.h"
#include "kavro_uploader/ui/upload/upload_list_composition.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace kavro::ui {

class Spinner;
class UploaderWorkspaceScreen;
class UploadFileList;
class UploadListRow;

class UploadDropZone : public TintedFrame {
    Q_OBJECT
public:
    UploadDropZone(UploaderWorkspaceScreen* screen, QColor accent, QWidget* parent = nullptr);

    // The zone's colour; the Instagram gradient tints it when given.
    void setAccent(QColor accent, std::optional<QLinearGradient> gradient = std::nullopt);
    void refresh();

    UploadFileList* list() const { return list_; }
    const std::vector<UploadListItem>& items() const { return items_; }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void refreshHeader();
    void refreshList();
    void bind(UploadListRow* row, int index);
    void bindRow(UploadListRow* row, int rowIndex);
    void bindScan(UploadListRow* row, int scanIndex);
    void bindStored(UploadListRow* row, int fileIndex);
    QString scrollKey() const;

    QPointer<UploaderWorkspaceScreen> screen_;
    QColor accent_;
    std::optional<QLinearGradient> gradient_;

    QLabel* badge_;
    QLabel* title_;
    QLabel* subtitle_;
    QWidget* busy_;
    QLabel* busyText_;
    QPushButton* chooseFiles_;
    QPushButton* chooseFolder_;
    QLabel* error_;
    QPushButton* errorRetry_;
    QStackedWidget* box_;
    QWidget* progressPage_;
    QLabel* progressText_;
    UploadFileList* list_;
    QWidget* emptyPage_;
    QLabel* emptyIcon_;
    QLabel* emptyTitle_;
    QLabel* emptySubtitle_;

    std::vector<UploadListItem> items_;
    std::vector<int> storedIndexes_;  // into the stored listing's files
    QString shownKey_;      // whose position the list now keeps
    QString restoringKey_;  // shown, its position not yet restored
};

}  // namespace kavro::ui
