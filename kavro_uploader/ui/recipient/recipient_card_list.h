#pragma once
// The recipient view's scrolling list: a block of widgets, the cards of the
// private collections, a second block, the cards of the shared collections,
// each set of cards flowing in rows at the list's width. A linked folder may
// bring 100,000 collections, so cards exist only for the rows in and near
// the view and are bound again to other collections as the list scrolls. A
// row is as tall as its tallest card: a card's height is measured once it
// was made, and until then it is that of a card of the same kind with one
// line per text; so the scroll bar spans every row from the start, and a
// card that grows keeps what is in view where it was, and so does a reload:
// the first collection in view stays where it was (when it is gone, the
// nearest one before it), and the card holding the keyboard keeps it.
#include <QAbstractScrollArea>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kavro_uploader/sorted_collections.h"

namespace kavro::ui {

class ProjectCard;
class UploaderWorkspaceScreen;

// Where a list is: what is at the top of its view, and which control of
// which card holds the keyboard. A reload that replaces the list hands it
// to the next one.
struct RecipientListPlace {
    struct Anchor {
        enum Piece { Top, TopBlock, Cards, MiddleBlock, End } piece = Top;
        // The first collection of the row at the top, then, nearest first,
        // a few before it: where the view stays when that one is gone.
        QStringList collections;
        qint64 within = 0;  // how far the view's top is into the piece (above it: less than 0)
    } anchor;
    // The control holding the keyboard, by object name, and the collection
    // of its card; both empty: the keyboard was elsewhere.
    QString focusedCollection;  // empty for a control around the cards
    QString focusedControl;
};

class RecipientCardList : public QAbstractScrollArea {
    Q_OBJECT
public:
    enum Grid { Private = 0, Shared = 1 };

    static constexpr int kGap = 16;  // between cards and between rows

    // `top` and `middle` become children of the list.
    RecipientCardList(UploaderWorkspaceScreen* screen, QWidget* top, QWidget* middle, QWidget* parent = nullptr);
    ~RecipientCardList() override;

    // The collections shown: the private ones in the first grid, the others
    // in the second, each in the order given. The same object again changes
    // nothing.
    void setCollections(std::shared_ptr<const SortedCollections> sorted);
    // Lets go of the collections (the list is hidden); the place in view is
    // kept for when they come back.
    void clear();
    // The place, for a list that takes over from this one; set on a list
    // before its collections, it is taken up once the list is shown.
    RecipientListPlace place() const;
    void setPlace(RecipientListPlace place);
    // Once the list shows again, the keyboard on the first control of a
    // collection's card, brought into view (back from the collection's page).
    void focusCardWhenShown(const QString& projectId);
    // The screen's state changed: the cards made follow it, and so do the
    // heights of the rows whose collections it names.
    void refreshCards();

    int count(Grid grid) const { return static_cast<int>(grids_[grid].entries.size()); }
    // The card made for a collection, or null (not near the view).
    ProjectCard* card(const QString& projectId) const;
    // Scrolls a collection's card into view; null when it is not listed.
    ProjectCard* scrollToCard(const QString& projectId);
    // Every card bound to a collection, in the list's order.
    std::vector<ProjectCard*> cards() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Entry {
        const UploaderProject* project = nullptr;
        int measured = 0;  // the height of its card once made, else 0
        std::uint8_t shape = 0;
        std::uint8_t measuredShape = 0;
    };
    struct Rows {
        std::vector<Entry> entries;
        int columns = 1;
        std::vector<qint64> rowTop;  // per row, from the grid's top; one more at the end
        qint64 top = 0;
        qint64 height = 0;
    };
    struct Made {
        ProjectCard* card = nullptr;
        int grid = 0;
        int index = 0;
    };
    // What is at the top of the view, found again after the rows change.
    using Anchor = RecipientListPlace::Anchor;

    int contentWidth() const;
    bool personal(int grid, const Entry& entry) const;
    bool canUseStorage() const;  // the workspace's, now
    int heightOf(const Entry& entry);
    int estimate(std::uint8_t shape);
    int measure(ProjectCard* card) const;
    std::optional<std::pair<int, int>> locate(const QString& projectId) const;
    void markState();
    // `keepEnd`: a view at the end stays at the end (as cards made grow).
    Anchor anchor(bool keepEnd = true) const;
    // The anchor with the collections before its own, for collections that change.
    Anchor lastingAnchor() const;
    void restore(const Anchor& anchor);
    void computeLayout();
    void updateRange();
    void relayout();
    bool placeCards();
    void release(ProjectCard* card);
    ProjectCard* takeCard(const QString& projectId);
    void applyTabOrder();
    // The control that Tab (`next`) or Shift+Tab reaches from `focused` in
    // the list's own order, the card it is on made and brought into view
    // (unless `mayScroll` is false); null when the order leaves the list.
    QWidget* stopBeside(QWidget* focused, bool next, bool mayScroll);
    // The controls of a piece of the list that take the keyboard, pieces
    // counted in Tab order: 0 the top block, then each private card, the
    // middle block, then each shared card. None when it is a card that is
    // not made and `mayScroll` is false. `keep` is listed even when it
    // takes the keyboard no more.
    std::optional<std::vector<QWidget*>> stopsOf(int piece, bool mayScroll, const QWidget* keep = nullptr);
    ProjectCard* madeAt(int grid, int index) const;
    // Gives the keyboard to the first control of the first card from
    // `piece` on (see stopsOf) that has one, going by `step`.
    bool focusCardFrom(int piece, int step);
    // The first piece (see stopsOf) in view.
    int pieceAtTop() const;
    bool holdsKeyboard(ProjectCard* card, QWidget* focused) const;
    void restoreFocus();
    void ensureVisible(QWidget* widget);
    // Scrolls as little as brings the span (list coordinates, with a margin) into view.
    void reveal(qint64 top, qint64 bottom);

    UploaderWorkspaceScreen* screen_;
    QWidget* top_;
    QWidget* middle_;
    qint64 topHeight_ = 0;
    qint64 middleTop_ = 0;
    qint64 middleHeight_ = 0;
    qint64 total_ = 0;
    std::array<Rows, 2> grids_;
    std::shared_ptr<const SortedCollections> sorted_;
    std::vector<int> indexInGrid_;  // per collection of `sorted_`
    std::vector<std::pair<int, int>> stateMarked_;
    std::vector<Made> made_;
    std::vector<ProjectCard*> spare_;
    ProjectCard* measuring_ = nullptr;
    std::array<int, 64> estimates_{};
    std::optional<Anchor> pendingAnchor_;
    // What gets the keyboard once the list is shown: (collection, control).
    std::optional<std::pair<QString, QString>> pendingFocus_;
    bool revealFocus_ = false;  // the card of the pending focus comes into view
    std::vector<QWidget*> tabChain_;
    bool placing_ = false;    // the cards are being changed: a scroll waits
    bool adjusting_ = false;  // the list sets its own range or position
    bool moved_ = false;      // scrolled while the cards were changed
};

}  // namespace kavro::ui
