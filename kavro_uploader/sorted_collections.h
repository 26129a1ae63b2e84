#pragma once
// A workspace's collections in the order the screens show them (newest
// first, none as the oldest, equal dates by id), sorted once and kept beside
// the workspace they point into, with the place of each id. A workspace may
// hold 100,000 linked collections: a load sorts them on a worker, and a large
// workspace that is let go is freed on a worker too, so that the UI thread
// neither sorts nor frees them.
#include <QCoroTask>
#include <QHash>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "kavro_common/lenient_json.h"
#include "kavro_uploader/workspace_models.h"

namespace kavro {

class SortedCollections {
public:
    using Order = std::vector<const UploaderProject*>;

    // Iterates the collections as `const UploaderProject&`.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = UploaderProject;
        using difference_type = std::ptrdiff_t;
        using pointer = const UploaderProject*;
        using reference = const UploaderProject&;

        Iterator() = default;
        explicit Iterator(Order::const_iterator at) : at_(at) {}
        reference operator*() const { return **at_; }
        pointer operator->() const { return *at_; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const Iterator&) const = default;

    private:
        Order::const_iterator at_;
    };

    explicit SortedCollections(std::shared_ptr<const UploaderWorkspace> workspace);
    // The same order over `renewed`, a copy of `order`'s workspace whose
    // collection lists are unchanged (a new plan): nothing is sorted again.
    SortedCollections(const SortedCollections& order, std::shared_ptr<const UploaderWorkspace> renewed);

    const UploaderWorkspace& workspace() const { return *workspace_; }
    const std::shared_ptr<const UploaderWorkspace>& sharedWorkspace() const { return workspace_; }

    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    const UploaderProject& operator[](std::size_t index) const { return *order_[index]; }
    const Order& order() const { return order_; }
    Iterator begin() const { return Iterator(order_.begin()); }
    Iterator end() const { return Iterator(order_.end()); }

    // The place of the first collection with this id, or -1.
    int indexOf(const QString& id) const { return index_.value(id, -1); }
    const UploaderProject* find(const QString& id) const;

    // What the screens tell collections apart by, read once per collection
    // along with the order, so that splitting 100,000 of them touches no
    // record again.
    enum Kind : std::uint8_t {
        Private = 0x1,   // `privateCollection`
        Personal = 0x2,  // in Personal Space
        Dated = 0x4,     // has `createdAt`
        Linked = 0x8,    // from a linked folder
    };
    std::uint8_t kindAt(std::size_t index) const { return kinds_[index]; }

private:
    void indexIds();

    std::shared_ptr<const UploaderWorkspace> workspace_;
    Order order_;
    std::vector<std::uint8_t> kinds_;
    QHash<QString, int> index_;
};

// A loaded workspace with its order, both made on a worker.
QCoro::Task<std::shared_ptr<const SortedCollections>> sortOnWorker(UploaderWorkspace workspace);

// `current`'s workspace with the plan of a "getCreatorEntitlement" reply
// (`withSubscription`) and the same order, made on a worker.
QCoro::Task<std::shared_ptr<const SortedCollections>> withSubscriptionOnWorker(
    std::shared_ptr<const SortedCollections> current, Json entitlement);

// Lets go of `owner`, a hold on a workspace of `collections` collections;
// when it was the last hold on a large one, the workspace is freed on a
// worker.
void releaseWorkspace(std::shared_ptr<const void> owner, std::size_t collections);
// The same for a hold on a workspace with its order.
void releaseWorkspace(std::shared_ptr<const SortedCollections> sorted);

}  // namespace kavro
