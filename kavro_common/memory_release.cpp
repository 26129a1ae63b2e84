#include "kavro_common/memory_release.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace kavro {
namespace {

using Clock = std::chrono::steady_clock;

struct Releases {
    std::mutex mutex;
    std::condition_variable changed;
    int loads = 0;                        // loads under way
    std::optional<Clock::time_point> due;  // of the next give-back, once idle
    std::chrono::milliseconds idle = kIdleBeforeGivingBack;
    bool watching = false;                // the idle watch has started
    std::uint64_t givenBack = 0;
    std::vector<std::function<void()>> drops;
};

// Lives as long as the process: the idle watch and late frees may need it
// at its end.
Releases& releases() {
    static Releases* r = new Releases;
    return *r;
}

void giveBack() {
    std::vector<std::function<void()>> drops;
    {
        const std::lock_guard lock(releases().mutex);
        drops = releases().drops;
    }
    for (const auto& drop : drops) drop();
    ::malloc_trim(0);
    const std::lock_guard lock(releases().mutex);
    ++releases().givenBack;
}

// Waits for the app to be idle for the idle time, then gives back on the
// releasing thread (after what was handed over before), and waits again.
void watchForIdle() {
    Releases& r = releases();
    std::unique_lock lock(r.mutex);
    for (;;) {
        r.changed.wait(lock, [&r] { return r.due.has_value(); });
        if (r.changed.wait_until(lock, *r.due, [&r] { return !r.due || Clock::now() >= *r.due; }) && r.due) {
            r.due.reset();
            (void)QtConcurrent::run(&detail::releaser(), &giveBack);
        }
    }
}

// Under the lock: the idle time starts again, unless a load is under way.
void restartIdleWait(Releases& r) {
    if (r.loads > 0) return;
    r.due = Clock::now() + r.idle;
    if (!r.watching) {
        r.watching = true;
        std::thread(&watchForIdle).detach();
    }
    r.changed.notify_all();
}

}  // namespace

LoadUnderWay::LoadUnderWay() {
    Releases& r = releases();
    const std::lock_guard lock(r.mutex);
    ++r.loads;
    r.due.reset();
    r.changed.notify_all();
}

LoadUnderWay::~LoadUnderWay() {
    Releases& r = releases();
    const std::lock_guard lock(r.mutex);
    --r.loads;
    restartIdleWait(r);
}

void setIdleBeforeGivingBack(std::chrono::milliseconds idle) {
    Releases& r = releases();
    const std::lock_guard lock(r.mutex);
    r.idle = idle;
}

void whenGivingBack(std::function<void()> drop) {
    Releases& r = releases();
    const std::lock_guard lock(r.mutex);
    r.drops.push_back(std::move(drop));
}

void giveBackSoon() { (void)QtConcurrent::run(&detail::releaser(), &giveBack); }

std::uint64_t timesGivenBack() {
    Releases& r = releases();
    const std::lock_guard lock(r.mutex);
    return r.givenBack;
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
    Releases& r = releases();
    const std::lock_guard lock(r.mutex);
    restartIdleWait(r);
}

void waitForReleases() { detail::releaser().waitForDone(); }

}  // namespace kavro
