#include "kavro_common/memory_release.h"

#include <mutex>

namespace kavro {
namespace {

struct Releases {
    std::mutex mutex;
    int loads = 0;           // loads under way
    bool trimOwed = false;   // freed while a load ran: given back after it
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
        if (--releases().loads > 0 || !std::exchange(releases().trimOwed, false)) return;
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
        if (releases().loads > 0) {
            releases().trimOwed = true;
            return;
        }
    }
    giveBack();
}

void waitForReleases() { detail::releaser().waitForDone(); }

}  // namespace kavro
