// Batches in order through a pool of workers: a reader fills slots of a ring
// one after the other, workers process them in any order and on any thread,
// and each slot is emitted strictly in the order it was filled. With no
// workers the reader processes and emits each slot itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.hpp"
#include "base/thread.hpp"

namespace ovrin::wg {

template <typename Slot>
class Pipeline {
  public:
    using Fn = std::function<void(Slot&)>;

    // Workers are named `name` (for profiles).
    Pipeline(size_t slots, int workers, std::function<Slot()> make, Fn work, Fn emit,
             std::string name = "wg-worker")
        : work_(std::move(work)), emit_(std::move(emit)) {
        for (size_t i = 0; i < slots; ++i) ring_.push_back({make(), State::Free});
        for (int i = 0; i < workers; ++i)
            workers_.emplace_back([this, name] {
                base::nameThread(name);
                run();
            });
    }
    ~Pipeline() { stop(); }

    // The next slot to fill, in ring order; nullptr once stopped.
    Slot* acquire() {
        base::UniqueLock lk(mu_);
        Entry& e = ring_[fill_ % ring_.size()];
        while (!stop_ && e.state != State::Free) lk.wait(freeCv_);
        if (stop_) return nullptr;
        e.state = State::Filling;
        return &e.slot;
    }

    // Hands the slot last acquired on to processing. A small batch is better
    // done on the calling thread than worth waking a worker for; it still
    // leaves in order.
    void submit(Slot* s, bool small = false) {
        if (small && !workers_.empty()) {
            Entry* e;
            {
                base::Lock lk(mu_);
                e = &ring_[fill_ % ring_.size()];
                e->state = State::Queued;
                ++fill_;
            }
            work_(*s);
            base::Lock lk(mu_);
            finish(e);
            return;
        }
        if (workers_.empty()) {
            work_(*s);
            emit_(*s);
            base::Lock lk(mu_);
            ring_[fill_ % ring_.size()].state = State::Free;
            ++fill_;
            ++emitted_;
            return;
        }
        base::Lock lk(mu_);
        Entry& e = ring_[fill_ % ring_.size()];
        e.state = State::Queued;
        queue_.push_back(&e);
        ++fill_;
        workCv_.notify_one();
    }

    // Gives back a slot acquired but not filled.
    void release() {
        base::Lock lk(mu_);
        ring_[fill_ % ring_.size()].state = State::Free;
    }

    void stop() {
        {
            base::Lock lk(mu_);
            stop_ = true;
        }
        freeCv_.notify_all();
        workCv_.notify_all();
        for (auto& t : workers_)
            if (t.joinable()) t.join();
        workers_.clear();
    }

  private:
    enum class State { Free, Filling, Queued, Done };
    struct Entry {
        Slot slot;
        State state;
    };

    void run() {
        base::UniqueLock lk(mu_);
        for (;;) {
            while (!stop_ && queue_.empty()) lk.wait(workCv_);
            if (queue_.empty()) return;  // stopping, nothing left
            Entry* e = queue_.front();
            queue_.pop_front();
            lk.unlock();
            work_(e->slot);
            lk.lock();
            finish(e);
        }
    }

    // Marks a slot done; the first thread to get here emits every finished
    // slot at the head, in order, while the others go back to work.
    void finish(Entry* e) OVRIN_REQUIRES(mu_) {
        e->state = State::Done;
        if (emitting_) return;
        emitting_ = true;
        for (;;) {
            Entry& head = ring_[emitted_ % ring_.size()];
            if (head.state != State::Done) break;
            mu_.unlock();
            emit_(head.slot);
            mu_.lock();
            head.state = State::Free;
            ++emitted_;
            freeCv_.notify_all();
        }
        emitting_ = false;
    }

    Fn work_, emit_;
    base::Mutex mu_;
    std::condition_variable freeCv_, workCv_;  // on mu_
    // The entries' states; a slot itself belongs to whoever moved it out of
    // Free or Queued.
    std::deque<Entry> ring_ OVRIN_GUARDED_BY(mu_);
    std::deque<Entry*> queue_ OVRIN_GUARDED_BY(mu_);
    std::vector<std::thread> workers_;  // changed only by the constructor and stop()
    size_t fill_ OVRIN_GUARDED_BY(mu_) = 0;
    size_t emitted_ OVRIN_GUARDED_BY(mu_) = 0;
    bool stop_ OVRIN_GUARDED_BY(mu_) = false;
    bool emitting_ OVRIN_GUARDED_BY(mu_) = false;
};

}  // namespace ovrin::wg
