#include "kavro_uploader/sorted_collections.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QCoroFuture>

#include "kavro_common/memory_release.h"

namespace kavro {
namespace {

// Below this many collections a workspace is freed wherever its last hold
// goes: it takes no time worth a thread.
constexpr std::size_t kFreedOnWorkerFrom = 1000;

}  // namespace

SortedCollections::SortedCollections(std::shared_ptr<const UploaderWorkspace> workspace)
    : workspace_(std::move(workspace)), order_(workspace_->collectionOrder()) {
    indexIds();
}

SortedCollections::SortedCollections(const SortedCollections& order, std::shared_ptr<const UploaderWorkspace> renewed)
    : workspace_(std::move(renewed)), kinds_(order.kinds_), index_(order.index_) {
    const UploaderWorkspace& before = order.workspace();
    const std::vector<UploaderProject>* lists[][2] = {{&before.projects, &workspace_->projects},
                                                      {&before.sharedProjects, &workspace_->sharedProjects},
                                                      {&before.personalProjects, &workspace_->personalProjects}};
    for (const auto& [from, to] : lists) {
        if (from->size() != to->size()) {
            // Not the same collections after all: sorted afresh.
            order_ = workspace_->collectionOrder();
            index_.clear();
            indexIds();
            return;
        }
    }
    order_.reserve(order.size());
    for (const UploaderProject* project : order.order_) {
        for (const auto& [from, to] : lists) {
            if (!from->empty() && project >= from->data() && project < from->data() + from->size()) {
                order_.push_back(to->data() + (project - from->data()));
                break;
            }
        }
    }
}

void SortedCollections::indexIds() {
    kinds_.clear();
    kinds_.reserve(order_.size());
    for (const UploaderProject* project : order_) {
        std::uint8_t kind = 0;
        if (project->privateCollection) kind |= Private;
        if (project->isPersonal()) kind |= Personal;
        if (project->createdAt) kind |= Dated;
        if (project->isLinked()) kind |= Linked;
        kinds_.push_back(kind);
    }
    index_.reserve(static_cast<qsizetype>(order_.size()));
    // Backwards, so that the first of equal ids keeps the place.
    for (std::size_t i = order_.size(); i-- > 0;) index_.insert(order_[i]->id, static_cast<int>(i));
}

const UploaderProject* SortedCollections::find(const QString& id) const {
    const int index = indexOf(id);
    return index < 0 ? nullptr : order_[static_cast<std::size_t>(index)];
}

QCoro::Task<std::shared_ptr<const SortedCollections>> sortOnWorker(UploaderWorkspace workspace) {
    // Moved into the call: QtConcurrent hands stored arguments on as copies.
    // Made in a statement of its own: a temporary that owns something must
    // not live inside a co_await expression.
    QFuture<std::shared_ptr<const SortedCollections>> sorting =
        QtConcurrent::run([loaded = std::move(workspace)]() mutable {
            return std::make_shared<const SortedCollections>(
                std::make_shared<const UploaderWorkspace>(std::move(loaded)));
        });
    co_return co_await sorting;
}

QCoro::Task<std::shared_ptr<const SortedCollections>> withSubscriptionOnWorker(
    std::shared_ptr<const SortedCollections> current, Json entitlement) {
    co_return co_await QtConcurrent::run([](std::shared_ptr<const SortedCollections> order, Json reply) {
        auto renewed = std::make_shared<const UploaderWorkspace>(order->workspace().withSubscription(reply));
        return std::make_shared<const SortedCollections>(*order, std::move(renewed));
    }, std::move(current), std::move(entitlement));
}

void releaseWorkspace(std::shared_ptr<const void> owner, std::size_t collections) {
    // Every hold lives on the UI thread, so the count is exact here.
    if (!owner || owner.use_count() > 1 || collections < kFreedOnWorkerFrom) return;
    releaseInBackground(std::move(owner));
}

void releaseWorkspace(std::shared_ptr<const SortedCollections> sorted) {
    const std::size_t size = sorted ? sorted->size() : 0;
    releaseWorkspace(std::shared_ptr<const void>(std::move(sorted)), size);
}

}  // namespace kavro
