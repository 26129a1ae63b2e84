#include "kavro_common/memory_release.h"

#include <mutex>

namespace kavro {
namespace {

struct Releases {
    std::mutex mutex;
    int loads = 0;  // loads under way
};

Releases& releases() {
    static Releases r;
    return r;
}

void giveBack() { ::malloc_trim(0); }

}  // namespace

LoadUnderWay::LoadUnderWay() {
    const std::lock_guard lock(releases().mutex);
    ++releases().loads;
}

LoadUnderWay::~LoadUnderWay() {
    {
        const std::lock_guard lock(releases().mutex);
        // A load frees what it built on the way (the parsed listing, the
        // tree): given back after the last one, with what was freed meanwhile.
        if (--releases().loads > 0) return;
    }
    (void)QtConcurrent::run(&detail::releaser(), &giveBack);
}

QThreadPool& detail::releaser() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;  // lives as long as the process: frees may come at its end
        p->setMaxThreadCount(1);
        p->setObjectName(QStringLiteral("memoryReleaser"));
        return p;
    }();
    return *pool;
}

void detail::released() {
    {
        const std::lock_guard lock(releases().mutex);
        // Given back when the last load ends.
        if (releases().loads > 0) return;
    }
    giveBack();
}

void waitForReleases() { detail::releaser().waitForDone(); }

}  // namespace kavro
