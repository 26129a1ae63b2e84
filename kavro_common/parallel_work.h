#pragma once
// Work on many items split over the cores, for the listings of linked folders
// (100,000 collections and more). Called from a worker; the calling thread
// takes part in the work and returns when all of it has run.
#include <QThread>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace kavro {

namespace detail {
inline std::size_t workerThreads() { return std::size_t(std::max(1, QThread::idealThreadCount())); }

// [first, last) cut into `pieces` stretches of nearly equal length.
inline std::vector<std::pair<std::size_t, std::size_t>> stretches(std::size_t count, std::size_t pieces) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(pieces);
    for (std::size_t i = 0; i < pieces; ++i) out.emplace_back(count * i / pieces, count * (i + 1) / pieces);
    return out;
}
}  // namespace detail

// Calls work(first, last) for stretches that together cover [0, count), on
// the global pool's threads. Below `alone` items all of it runs here.
template <typename Work>
void forEachStretch(std::size_t count, Work work, std::size_t alone = 64) {
    if (count == 0) return;
    if (count < alone) {
        work(std::size_t(0), count);
        return;
    }
    // A few stretches per thread, so that a slow one holds no other back.
    const auto ranges = detail::stretches(count, std::min(count, detail::workerThreads() * 4));
    QtConcurrent::blockingMap(ranges, [&work](const std::pair<std::size_t, std::size_t>& range) {
        work(range.first, range.second);
    });
}

// Writes to each page of `bytes` on the pool's threads. The first write to
// fresh memory is a page fault for every 4 KiB (several microseconds each on
// a virtual machine), which threads take side by side; a page written before
// costs nothing more.
inline void touchPagesOverCores(unsigned char* bytes, std::size_t length) {
    constexpr std::size_t kPage = 4096;
    const std::size_t pages = length / kPage;
    if (pages < 256) return;  // under a MiB: not worth the threads
    forEachStretch(pages, [bytes](std::size_t first, std::size_t last) {
        for (std::size_t page = first; page < last; ++page)
            reinterpret_cast<volatile unsigned char*>(bytes)[page * kPage] = 0;
    }, 1);
}

// Resizes `items` to `size` elements (with room for `room`), the new
// elements' pages first written on the pool's threads: a large listing's
// 100,000 records made in one place would otherwise fault in their memory on
// one thread, one page after another, before the work over the cores starts.
template <typename T>
void resizeOverCores(std::vector<T>& items, std::size_t size, std::size_t room = 0) {
    items.reserve(std::max(size, room));
    const std::size_t from = items.size();
    if (size > from)
        touchPagesOverCores(reinterpret_cast<unsigned char*>(items.data() + from), (size - from) * sizeof(T));
    items.resize(size);
}

// std::stable_sort over the cores: stretches sorted apart, then merged in
// pairs, each round's merges side by side.
template <typename Iterator, typename Less>
void parallelStableSort(Iterator first, Iterator last, Less less) {
    const std::size_t count = std::size_t(std::distance(first, last));
    const std::size_t pieces = std::min(detail::workerThreads() * 2, count / 2048);
    if (pieces < 2) {
        std::stable_sort(first, last, less);
        return;
    }
    std::vector<std::size_t> bounds;
    for (const auto& [from, to] : detail::stretches(count, pieces)) bounds.push_back(from);
    bounds.push_back(count);
    std::vector<std::size_t> sorting(pieces);
    for (std::size_t i = 0; i < pieces; ++i) sorting[i] = i;
    QtConcurrent::blockingMap(sorting, [&](std::size_t piece) {
        std::stable_sort(first + std::ptrdiff_t(bounds[piece]), first + std::ptrdiff_t(bounds[piece + 1]), less);
    });
    while (bounds.size() > 2) {
        std::vector<std::size_t> pairs;
        for (std::size_t i = 0; i + 2 < bounds.size(); i += 2) pairs.push_back(i);
        QtConcurrent::blockingMap(pairs, [&](std::size_t i) {
            std::inplace_merge(first + std::ptrdiff_t(bounds[i]), first + std::ptrdiff_t(bounds[i + 1]),
                               first + std::ptrdiff_t(bounds[i + 2]), less);
        });
        std::vector<std::size_t> merged;
        for (std::size_t i = 0; i < bounds.size(); i += 2) merged.push_back(bounds[i]);
        if (merged.back() != count) merged.push_back(count);
        bounds = std::move(merged);
    }
}

}  // namespace kavro
