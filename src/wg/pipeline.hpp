// Batches in order through a pool of workers: a reader fills slots of a ring
// one after the other, workers process them in any order and on any thread,
// and each slot is emitted strictly in the order it was filled. With no
// workers the reader processes and emits each slot itself.
//
// A slot is emitted once per lane. Each lane keeps the ring order on its own
// and lanes emit in parallel, so work that only needs order within a lane
// (packets of one flow on one adapter queue) is not serialised behind the
// others'.
#pragma once

#include <algorithm>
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
    using EmitFn = std::function<void(Slot&, size_t lane)>;

    // Workers are named `name` (for profiles).
    Pipeline(size_t slots, int workers, std::function<Slot()> make, Fn work, EmitFn emit,
             std::string name = "wg-worker", size_t lanes = 1)
        : work_(std::move(work)),
          emit_(std::move(emit)),
          lanes_(std::max<size_t>(lanes, 1)),
          emitted_(lanes_, 0),
          emitting_(lanes_, false) {
        for (size_t i = 0; i < slots; ++i) ring_.push_back({make(), State::Free, 0, 0});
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
        e.seq = fill_;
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
            for (size_t l = 0; l < lanes_; ++l) emit_(*s, l);
            base::Lock lk(mu_);
            ring_[fill_ % ring_.size()].state = State::Free;
            ++fill_;
            for (auto& e : emitted_) ++e;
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
        size_t seq;        // its place in the fill order
        size_t lanesLeft;  // lanes that have not emitted it yet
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

    // Marks a slot done; per lane, the first thread to get here emits every
    // finished slot at that lane's head, in order, while the others go on to
    // a lane nobody emits or back to work. A slot is free once every lane
    // has emitted it.
    void finish(Entry* e) OVRIN_REQUIRES(mu_) {
        e->state = State::Done;
        e->lanesLeft = lanes_;
        for (size_t l = 0; l < lanes_; ++l) {
            if (emitting_[l]) continue;
            emitting_[l] = true;
            for (;;) {
                Entry& head = ring_[emitted_[l] % ring_.size()];
                if (head.state != State::Done || head.seq != emitted_[l]) break;
                mu_.unlock();
                emit_(head.slot, l);
                mu_.lock();
                ++emitted_[l];
                if (--head.lanesLeft == 0) {
                    head.state = State::Free;
                    freeCv_.notify_all();
                }
            }
            emitting_[l] = false;
        }
    }

    Fn work_;
    EmitFn emit_;
    const size_t lanes_;
    base::Mutex mu_;
    std::condition_variable freeCv_, workCv_;  // on mu_
    // The entries' states; a slot itself belongs to whoever moved it out of
    // Free or Queued.
    std::deque<Entry> ring_ OVRIN_GUARDED_BY(mu_);
    std::deque<Entry*> queue_ OVRIN_GUARDED_BY(mu_);
    std::vector<std::thread> workers_;  // changed only by the constructor and stop()
    size_t fill_ OVRIN_GUARDED_BY(mu_) = 0;
    std::vector<size_t> emitted_ OVRIN_GUARDED_BY(mu_);  // per lane: the next slot to emit
    std::vector<bool> emitting_ OVRIN_GUARDED_BY(mu_);   // per lane: a thread emits it
    bool stop_ OVRIN_GUARDED_BY(mu_) = false;
};

}  // namespace ovrin::wg
