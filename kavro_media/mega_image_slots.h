#pragma once
// A fixed number of slots for image loads that touch the network. A load
// that finds every slot taken queues; a slot given back goes straight to the
// most recently queued load (the image most likely on screen), so no load
// that starts in between can take it first.
#include <coroutine>
#include <memory>
#include <vector>

namespace kavro {

class ImageSlots {
    struct Waiter {
        std::coroutine_handle<> handle;
        bool resumed = false;
    };

public:
    explicit ImageSlots(int capacity) : capacity_(capacity) {}

    class Take {
    public:
        explicit Take(ImageSlots& pool) : slots_(pool) {}
        bool await_ready() {
            if (slots_.held_ >= slots_.capacity_) return false;
            ++slots_.held_;
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) {
            auto waiter = std::make_shared<Waiter>();
            waiter->handle = handle;
            slots_.waiters_.push_back(std::move(waiter));
        }
        void await_resume() const {}

    private:
        ImageSlots& slots_;
    };

    // co_await take(): holds a slot afterwards; give it back exactly once.
    Take take() { return Take(*this); }
    void giveBack();

    int held() const { return held_; }
    int waiting() const { return static_cast<int>(waiters_.size()); }

private:
    int capacity_;
    int held_ = 0;
    std::vector<std::shared_ptr<Waiter>> waiters_;  // newest last
};

// Gives a taken slot back when the load's frame ends, on every path.
class HeldSlot {
public:
    explicit HeldSlot(ImageSlots& pool) : slots_(&pool) {}
    HeldSlot(const HeldSlot&) = delete;
    HeldSlot& operator=(const HeldSlot&) = delete;
    ~HeldSlot() {
        if (slots_) slots_->giveBack();
    }

private:
    ImageSlots* slots_;
};

}  // namespace kavro
