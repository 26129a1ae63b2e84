#pragma once
// The collection browser's items as model/view: one model row per visible
// folder or file, drawn by a delegate as grid tiles or list rows, so a
// collection of 10,000 files creates no widget per file and draws only what
// is in view.
#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <vector>

#include "kavro_uploader/ui/browser/browser_thumbnails.h"
#include "kavro_uploader/ui/browser/client_folders.h"

namespace kavro::ui {

struct BrowserItem {
    const _ClientFolder* folder = nullptr;  // a folder, or
    int fileIndex = -1;                     // a file of the listing
    int count = 0;                          // folders: files inside
    qint64 bytes = 0;                       // folders: their total size
};

class BrowserItemsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { KeyRole = Qt::UserRole + 1 };

    explicit BrowserItemsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // Folders first, then files (the page shows one kind at a time).
    void reset(const BrowserListing* listing, std::vector<BrowserItem> items);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const BrowserItem& item(int row) const { return items_[static_cast<std::size_t>(row)]; }
    const BrowserListing* listing() const { return listing_; }
    bool showsFolders() const { return !items_.empty() && items_.front().folder; }
    // "browser-folder-" + id or "browser-file-" + id.
    QString keyOf(int row) const;
    QModelIndex indexForKey(const QString& key) const;
    QModelIndex indexForFile(const QString& fileId) const;

private:
    const BrowserListing* listing_ = nullptr;
    std::vector<BrowserItem> items_;
    QHash<QString, int> rowOfFile_;
};

class BrowserItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    BrowserItemDelegate(bool grid, QObject* parent = nullptr) : QStyledItemDelegate(parent), grid_(grid) {}
    void setThumbnails(BrowserThumbnails* thumbnails) { thumbnails_ = thumbnails; }
    void setTileWidth(int width) { tileWidth_ = width; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int kMaxTileWidth = 250;
    static constexpr int kFolderTileHeight = 170;
    static constexpr int kFileTileHeight = 230;
    static constexpr int kSpacing = 14;

private:
    void paintGridFolder(QPainter& p, QRectF r, const BrowserItem& item) const;
    void paintGridFile(QPainter& p, QRectF r, const DesktopDownloadFile& file) const;
    void paintListFolder(QPainter& p, QRectF r, const BrowserItem& item) const;
    void paintListFile(QPainter& p, QRectF r, const DesktopDownloadFile& file) const;

    bool grid_;
    int tileWidth_ = kMaxTileWidth;
    QPointer<BrowserThumbnails> thumbnails_;
};

// The grid or the list: a list view that sizes grid tiles to fill its width.
class BrowserItemsView : public QListView {
    Q_OBJECT
public:
    BrowserItemsView(bool grid, BrowserItemsModel* model, QWidget* parent = nullptr);
    BrowserItemDelegate* itemDelegate() const { return delegate_; }
    // Whether the file's tile is at least partly on screen.
    bool showsFile(const QString& fileId) const;
    void relayoutTiles();

signals:
    // An item was chosen: clicked, or activated from the keyboard. A click
    // chooses once, whether or not the desktop also activates items on a
    // single click.
    void itemChosen(const QModelIndex& index);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    bool grid_;
    bool handlingMouse_ = false;
    BrowserItemsModel* model_;
    BrowserItemDelegate* delegate_;
};

}  // namespace kavro::ui
