#pragma once
// ClientProjectBrowserScreen: a full page that shows the stored files of one
// collection read-only, grouped into fixed category folders, with a folder
// tree on wide windows, breadcrumbs, a search over file names, an A–Z / Z–A
// order, a grid or a list, a count and total size of what is shown,
// thumbnails, and a preview of each file with previous/next and a download.
// It never changes the collection and returns nothing to its opener.
#include <QPointer>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "kavro_uploader/ui/browser/browser_items.h"
#include "kavro_uploader/ui/browser/client_folders.h"
#include "kavro_uploader/ui/browser/pending_address.h"
#include "kavro_uploader/ui/navigator.h"
#include "kavro_uploader/workspace_models.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace kavro {
class CreatorBackend;
}

namespace kavro::ui {

class ElidedLabel;

class ClientProjectBrowserScreen : public Route {
    Q_OBJECT
public:
    // `rootLabel`: the first breadcrumb ("Shared collections" or "Collections").
    ClientProjectBrowserScreen(std::shared_ptr<CreatorBackend> backend, UploaderProject project, QString rootLabel,
                               QWidget* parent = nullptr);
    ~ClientProjectBrowserScreen() override;

    // ---- state ------------------------------------------------------------
    const BrowserListing& listing() const { return listing_; }
    bool isLoading() const { return loading_; }
    const std::optional<QString>& error() const { return error_; }
    bool isGrid() const { return grid_; }
    bool isAscending() const { return ascending_; }
    const std::optional<QString>& currentFolder() const { return currentFolder_; }
    int generation() const { return generation_; }
    QString searchText() const;
    bool isPrivate() const { return project_.privateCollection; }

    // ---- operations ---------------------------------------------------------
    QCoro::Task<void> _load();
    // The state change that ends a successful load (benchmarks time it alone).
    void showLoadedFiles(std::vector<DesktopDownloadFile> files);
    std::vector<int> _folderFiles(const std::optional<QString>& folderId) const;
    std::vector<const _ClientFolder*> _visibleFolders() const;
    std::vector<int> _visibleFiles() const;
    void _openFolder(const std::optional<QString>& folderId);
    void _openFile(const DesktopDownloadFile& file);
    // The file's tile current in the view shown, brought into view.
    void showFileAsCurrent(const QString& fileId);
    std::shared_ptr<PendingAddress> _thumbnail(const DesktopDownloadFile& file);
    QPixmap _folderIcon(const _ClientFolder& row, int size = 24) const;

    // ---- views (tests and the screen tour) -----------------------------------
    BrowserItemsView* gridView() const { return gridView_; }
    BrowserItemsView* listView() const { return listView_; }
    BrowserItemsView* shownView() const { return grid_ ? gridView_ : listView_; }
    BrowserThumbnails* thumbnails() const { return thumbnails_; }
    // The on-screen rectangle (in the shown view's viewport) of the item with
    // identity key "browser-file-…" or "browser-folder-…"; scrolls it into view.
    QRect itemRect(const QString& key);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildTitleBar(QVBoxLayout* page);
    void buildHeader(QVBoxLayout* page);
    void buildToolRow(QVBoxLayout* page);
    void buildMainArea(QVBoxLayout* page);
    void rebuild();
    void rebuildBreadcrumbs();
    void rebuildTree();
    void updateTreeVisibility();
    void updateToolRow();
    void activate(const QModelIndex& index);
    void setGrid(bool grid);

    std::shared_ptr<CreatorBackend> backend_;
    UploaderProject project_;
    QString rootLabel_;

    BrowserListing listing_;
    QPointer<BrowserThumbnails> thumbnails_;
    std::optional<QString> currentFolder_;
    std::optional<QString> error_;
    bool loading_ = true;
    bool grid_ = true;
    bool ascending_ = true;
    int generation_ = 0;
    bool rebuilding_ = false;
    QString treeShownFor_;
    std::optional<bool> toolRowNarrow_;

    ElidedLabel* title_ = nullptr;
    QWidget* header_ = nullptr;
    QToolButton* upButton_ = nullptr;
    QPushButton* rootCrumb_ = nullptr;
    QPushButton* collectionCrumb_ = nullptr;
    QLabel* parentChevron_ = nullptr;
    QPushButton* parentCrumb_ = nullptr;
    QLabel* currentChevron_ = nullptr;
    QLabel* currentCrumb_ = nullptr;
    QWidget* toolRow_ = nullptr;
    QLineEdit* search_ = nullptr;
    QPushButton* sortButton_ = nullptr;
    QToolButton* gridButton_ = nullptr;
    QToolButton* listButton_ = nullptr;
    QWidget* mainArea_ = nullptr;
    QWidget* tree_ = nullptr;
    QVBoxLayout* treeLayout_ = nullptr;
    QStackedWidget* contents_ = nullptr;
    QLabel* errorText_ = nullptr;
    QLabel* emptyText_ = nullptr;
    BrowserItemsModel* model_ = nullptr;
    BrowserItemsView* gridView_ = nullptr;
    BrowserItemsView* listView_ = nullptr;
    QLabel* summary_ = nullptr;
};

}  // namespace kavro::ui
