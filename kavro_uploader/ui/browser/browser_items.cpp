/*
 * Shows a listing's folders or files as grid tiles or list rows. The model holds the items and
 * finds rows by key or file id, the delegate paints each row straight from the model's item, and
 * the view turns clicks and keys into itemChosen. Painting a file also asks the thumbnail store
 * for its image, which is how loads get started. In grid mode each model reset or resize
 * recomputes the tile width, which the view hands to the delegate before it sets the grid size.
 */
#include "kavro_uploader/ui/browser/browser_items.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextLayout>
#include <cmath>

#include "kavro_uploader/screen_helpers.h"
#include "kavro_uploader/ui/browser/browser_widgets.h"
#include "kavro_uploader/ui/keyboard/held_keys.h"
#include "kavro_uploader/ui/theme.h"

namespace kavro::ui {
namespace {

// Only a count of exactly 1 takes the singular, so an empty folder reads "0 files".
QString countLine(int count, qint64 bytes) {
    return QString::number(count) + (count == 1 ? QStringLiteral(" file") : QStringLiteral(" files")) +
           QStringLiteral(" \u00B7 ") + _formatBytes(bytes);
}

QFont boldFont(const QFont& base, int pixelSize) {
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Bold);
    return font;
}

QFont plainFont(const QFont& base, int pixelSize) {
    QFont font = base;
    font.setPixelSize(pixelSize);
    return font;
}

// Draws `text` in at most `maxLines` lines of `rect`'s width, the last one
// cut with an ellipsis; returns the height used.
qreal drawLines(QPainter& p, const QRectF& rect, const QString& text, const QFont& font, int maxLines) {
    const QFontMetricsF metrics(font);
    QTextLayout layout(text, font);
    layout.beginLayout();
    qreal y = rect.top();
    int lines = 0;
    p.setFont(font);
    while (lines < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width decides how much text the line takes, so it must be set before textStart and
        // textLength are used.
        line.setLineWidth(rect.width());
        QString part = text.mid(line.textStart(), line.textLength());
        // On the last allowed line with text left over, everything from that line's start is
        // elided, not just the line's own part. With maxLines 2 and text that needs three lines,
        // line one is drawn as broken and line two runs on into the third until the ellipsis cuts
        // it.
        if (++lines == maxLines && line.textStart() + line.textLength() < text.size())
            part = metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, rect.width());
        p.drawText(QRectF(rect.left(), y, rect.width(), metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   part.trimmed());
        y += metrics.lineSpacing();
    }
    layout.endLayout();
    return y - rect.top();
}

void drawOneLine(QPainter& p, const QRectF& rect, const QString& text, const QFont& font, QColor colour) {
    p.setFont(font);
    p.setPen(colour);
    p.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, QFontMetricsF(font).elidedText(text, Qt::ElideRight, rect.width()));
}

// Expects antialiasing to be set by the caller. When focused it leaves the painter's pen changed,
// so text drawn afterwards must set its own.
void drawCard(QPainter& p, const QRectF& rect, bool hovered, bool focused) {
    QPainterPath path;
    path.addRoundedRect(rect, 16, 16);
    QColor fill = theme::scheme().surfaceContainer;
    if (hovered) fill = fill.lighter(125);
    p.fillPath(path, fill);
    if (focused) {
        p.setPen(QPen(theme::scheme().primary, 2));
        p.drawPath(path);
    }
}

}  // namespace

// ---- model ------------------------------------------------------------------

void BrowserItemsModel::reset(const BrowserListing* listing, std::vector<BrowserItem> items) {
    // The listing and the folders the items point to are not copied, so they must stay alive until
    // the next reset. Row numbers are rebuilt before endResetModel, because slots on modelReset
    // may already look up files. If a file id occurs twice, the later row wins.
    beginResetModel();
    listing_ = listing;
    items_ = std::move(items);
    rowOfFile_.clear();
    for (int row = 0; row < static_cast<int>(items_.size()); ++row)
        if (!items_[static_cast<std::size_t>(row)].folder)
            rowOfFile_.insert(listing_->file(items_[static_cast<std::size_t>(row)].fileIndex).id, row);
    endResetModel();
}

// Rows have no children, so a valid parent has none to count.
int BrowserItemsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QString BrowserItemsModel::keyOf(int row) const {
    const BrowserItem& it = item(row);
    if (it.folder) return QStringLiteral("browser-folder-") + it.folder->id;
    return QStringLiteral("browser-file-") + listing_->file(it.fileIndex).id;
}

// The delegate paints from item() and not from these roles, which serve accessibility, tooltips
// and key lookups.
QVariant BrowserItemsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const BrowserItem& it = item(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return it.folder ? it.folder->label : listing_->file(it.fileIndex).name;
    case Qt::AccessibleTextRole:
        return it.folder ? it.folder->label + QStringLiteral(", ") + countLine(it.count, it.bytes)
                         : listing_->file(it.fileIndex).name + QStringLiteral(" thumbnail");
    case Qt::ToolTipRole:
        return it.folder ? QVariant() : QVariant(QStringLiteral("Preview and download"));
    case KeyRole:
        return keyOf(index.row());
    default:
        return {};
    }
}

QModelIndex BrowserItemsModel::indexForKey(const QString& key) const {
    static const QString filePrefix = QStringLiteral("browser-file-");
    // File keys go through the hash, so finding one among thousands needs no scan, and an unknown
    // file id gives an invalid index at once. Other keys are compared row by row.
    if (key.startsWith(filePrefix)) return indexForFile(key.mid(filePrefix.size()));
    for (int row = 0; row < rowCount(); ++row)
        if (keyOf(row) == key) return index(row);
    return {};
}

QModelIndex BrowserItemsModel::indexForFile(const QString& fileId) const {
    const auto found = rowOfFile_.constFind(fileId);
    return found == rowOfFile_.cend() ? QModelIndex() : index(*found);
}

// ---- delegate ---------------------------------------------------------------

QSize BrowserItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const auto* model = static_cast<const BrowserItemsModel*>(index.model());
    const bool folder = model->item(index.row()).folder != nullptr;
    if (grid_) return {tileWidth_, folder ? kFolderTileHeight : kFileTileHeight};
    return {0, folder ? 72 : 78};
}

void BrowserItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The cast is unchecked, so this delegate may only serve a view whose model is a
    // BrowserItemsModel itself, not a proxy around one.
    const auto* model = static_cast<const BrowserItemsModel*>(index.model());
    const BrowserItem& item = model->item(index.row());
    QPainter& p = *painter;
    // The view uses the same painter for the next item, so the pens, fonts and hints changed below
    // must be undone.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QRectF r = option.rect;
    // Trimming 3 pixels above and below leaves a 6 pixel gap between neighbouring cards, as the
    // list itself has no spacing.
    if (!grid_) r.adjust(0, 3, -4, -3);
    drawCard(p, r, option.state & QStyle::State_MouseOver, option.state & QStyle::State_HasFocus);
    if (item.folder) {
        grid_ ? paintGridFolder(p, r, item) : paintListFolder(p, r, item);
    } else {
        const DesktopDownloadFile& file = model->listing()->file(item.fileIndex);
        grid_ ? paintGridFile(p, r, file) : paintListFile(p, r, file);
    }
    p.restore();
}

// In a 170 pixel tile the margins leave 134. The icon takes 38 and a 14 pixel gap follows, so the
// text starts 52 down and has 82 pixels left.
void BrowserItemDelegate::paintGridFolder(QPainter& p, QRectF r, const BrowserItem& item) const {
    const QColor accent = accentColor();
    const QRectF inner = r.adjusted(18, 18, -18, -18);
    p.drawPixmap(inner.topLeft(), iconPixmap(item.folder->icon, 38, accent, p.device()->devicePixelRatioF()));
    const QRectF text(inner.left(), inner.top() + 52, inner.width(), inner.height() - 52);
    p.setPen(theme::scheme().onSurface);
    // The height really used places the count line, so it sits right under a label of one line or
    // two.
    const qreal used = drawLines(p, text, item.folder->label, boldFont(p.font(), 16), 2);
    drawOneLine(p, QRectF(text.left(), text.top() + used + 4, text.width(), 20), countLine(item.count, item.bytes),
                plainFont(p.font(), 13), theme::scheme().onSurfaceVariant);
}

// In a 230 pixel tile the margins leave 210. The thumbnail takes 140 and a gap 8, which leaves 62
// for the name and the size.
void BrowserItemDelegate::paintGridFile(QPainter& p, QRectF r, const DesktopDownloadFile& file) const {
    const QRectF inner = r.adjusted(10, 10, -10, -10);
    const QRectF thumb(inner.left(), inner.top(), inner.width(), 140);
    // Asking for the image is what queues its load. Until it arrives the thumbnail is painted from
    // the category and accent colour alone.
    const std::optional<QImage> image = thumbnails_ ? thumbnails_->image(file) : std::nullopt;
    paintThumbnail(p, thumb, image, file.category, accentColor());
    const QRectF text(inner.left() + 2, thumb.bottom() + 8, inner.width() - 4, inner.bottom() - thumb.bottom() - 8);
    p.setPen(theme::scheme().onSurface);
    const qreal used = drawLines(p, text, file.name, boldFont(p.font(), 14), 2);
    drawOneLine(p, QRectF(text.left(), text.top() + used + 2, text.width(), 18), _formatBytes(file.size),
                plainFont(p.font(), 12), theme::scheme().onSurfaceVariant);
}

// The label starts at 58, which is the 18 margin, the 24 icon and a 16 gap. It ends 48 before the
// right edge, 8 short of the chevron that starts at 40.
void BrowserItemDelegate::paintListFolder(QPainter& p, QRectF r, const BrowserItem& item) const {
    const QColor accent = accentColor();
    const qreal dpr = p.device()->devicePixelRatioF();
    p.drawPixmap(QPointF(r.left() + 18, r.center().y() - 12), iconPixmap(item.folder->icon, 24, accent, dpr));
    const QRectF text(r.left() + 58, r.top() + 12, r.width() - 58 - 48, r.height() - 24);
    drawOneLine(p, QRectF(text.left(), text.top(), text.width(), 24), item.folder->label, boldFont(p.font(), 15),
                theme::scheme().onSurface);
    drawOneLine(p, QRectF(text.left(), text.top() + 24, text.width(), 20), countLine(item.count, item.bytes),
                plainFont(p.font(), 13), theme::scheme().onSurfaceVariant);
    p.drawPixmap(QPointF(r.right() - 40, r.center().y() - 12),
                 iconPixmap(Icon::ChevronRight, 24, theme::scheme().onSurfaceVariant, dpr));
}

// The 54 pixel thumbnail is centred by starting 27 above the middle. The text stops 52 before the
// right edge, 12 short of the icon.
void BrowserItemDelegate::paintListFile(QPainter& p, QRectF r, const DesktopDownloadFile& file) const {
    const QRectF thumb(r.left() + 10, r.center().y() - 27, 54, 54);
    const std::optional<QImage> image = thumbnails_ ? thumbnails_->image(file) : std::nullopt;
    paintThumbnail(p, thumb, image, file.category, accentColor());
    const QRectF text(thumb.right() + 14, r.top() + 14, r.right() - thumb.right() - 14 - 52, r.height() - 28);
    drawOneLine(p, QRectF(text.left(), text.top(), text.width(), 24), file.name, boldFont(p.font(), 15),
                theme::scheme().onSurface);
    drawOneLine(p, QRectF(text.left(), text.top() + 24, text.width(), 20), _formatBytes(file.size),
                plainFont(p.font(), 13), theme::scheme().onSurfaceVariant);
    p.drawPixmap(QPointF(r.right() - 40, r.center().y() - 11),
                 iconPixmap(Icon::OpenInFull, 22, theme::scheme().onSurfaceVariant,
                               p.device()->devicePixelRatioF()));
}

// ---- view -------------------------------------------------------------------

BrowserItemsView::BrowserItemsView(bool grid, BrowserItemsModel* model, QWidget* parent)
    : QListView(parent), grid_(grid), model_(model), delegate_(new BrowserItemDelegate(grid, this)) {
    setObjectName(grid ? QStringLiteral("browser-grid") : QStringLiteral("browser-list"));
    setModel(model);
    setItemDelegate(delegate_);
    setFrameShape(QFrame::NoFrame);
    // Hover shading in drawCard needs mouse moves reported while no button is down.
    setMouseTracking(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    // Qt may then measure one item and apply its size to the rest, which holds only while the
    // model shows folders or files and not a mix, as their heights differ.
    setUniformItemSizes(true);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    viewport()->setAttribute(Qt::WA_Hover, true);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    if (grid) {
        setViewMode(QListView::IconMode);
        setFlow(QListView::LeftToRight);
        setWrapping(true);
        setResizeMode(QListView::Adjust);
        setMovement(QListView::Static);
    } else {
        setSpacing(0);
    }
    // A reset can swap folders for files, whose tiles have another height, so the grid size must
    // be worked out again.
    connect(model, &QAbstractItemModel::modelReset, this, &BrowserItemsView::relayoutTiles);
    connect(this, &QAbstractItemView::clicked, this, &BrowserItemsView::itemChosen);
    // A mouse activation follows a click that has already chosen the item.
    connect(this, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
        // Qt can emit both clicked and activated for one mouse action. The flag is set for the
        // length of the mouse handlers, so only activations from elsewhere, such as Return, pass
        // here.
        if (!handlingMouse_) emit itemChosen(index);
    });
}

void BrowserItemsView::keyPressEvent(QKeyEvent* event) {
    // Space opens the current tile as Return does (nothing is ever selected
    // here); held down, it opens it once.
    if (event->key() == Qt::Key_Space && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // Space is consumed even when it is a repeat or no item is current, so the base class
        // never applies its own handling to it.
        event->accept();
        if (!HeldKeys::isRepeat(event) && currentIndex().isValid()) emit itemChosen(currentIndex());
        return;
    }
    QListView::keyPressEvent(event);
}

void BrowserItemsView::mouseReleaseEvent(QMouseEvent* event) {
    // The base call emits its signals before it returns, so the flag must already be set. The
    // rollback restores the old value on every way out.
    const QScopedValueRollback<bool> mouse(handlingMouse_, true);
    QListView::mouseReleaseEvent(event);
}

void BrowserItemsView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QScopedValueRollback<bool> mouse(handlingMouse_, true);
    QListView::mouseDoubleClickEvent(event);
}

void BrowserItemsView::resizeEvent(QResizeEvent* event) {
    // The base class handles the new size first, then the tiles are fitted to the viewport.
    QListView::resizeEvent(event);
    relayoutTiles();
}

void BrowserItemsView::relayoutTiles() {
    if (!grid_) return;
    // Each grid cell is a tile plus one spacing, so one spacing is taken off here to let the last
    // cell's trailing gap fit. The lower bound of 1 keeps the sums valid for a viewport that is
    // still tiny.
    const int width = std::max(1, viewport()->width() - BrowserItemDelegate::kSpacing);
    const int spacing = BrowserItemDelegate::kSpacing;
    // Rounding up keeps tiles at or below kMaxTileWidth. For a viewport of 800 the width is 786,
    // and 800 / 264 rounds up to 4 columns. Each tile is (786 - 42) / 4 = 186, and four cells of
    // 200 fill the 800 exactly.
    const int columns =
        std::max(1, static_cast<int>(std::ceil(double(width + spacing) / (BrowserItemDelegate::kMaxTileWidth + spacing))));
    const int tile = std::max(1, (width - spacing * (columns - 1)) / columns);
    // The delegate must know the new width before the grid size changes, or its size hints would
    // still answer with the old one.
    delegate_->setTileWidth(tile);
    // The first row decides the height for all. An empty model counts as showing files.
    const int height = model_->showsFolders() ? BrowserItemDelegate::kFolderTileHeight : BrowserItemDelegate::kFileTileHeight;
    setGridSize(QSize(tile + spacing, height + spacing));
}

// A hidden view shows nothing, whatever its geometry says. A file that is not in the current model
// has no valid index and also gives false.
bool BrowserItemsView::showsFile(const QString& fileId) const {
    if (!isVisible()) return false;
    const QModelIndex index = model_->indexForFile(fileId);
    return index.isValid() && visualRect(index).intersects(viewport()->rect());
}

}  // namespace kavro::ui
