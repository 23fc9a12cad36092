/*
 * Ends each context once, through State::finish, whether the cause is a cancel function, a
 * deadline or the parent. finish records the error, wakes the waiters and then runs the callbacks
 * one by one. withDeadline links a child to its parent by registering a callback that finishes the
 * child, so an ending spreads down the tree. That callback, the cancel function and the timer
 * queue hold weak pointers and keep no context alive. Each State has its own mutex, which finish
 * releases before it calls a callback or drops the parent link.
 */
#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ovrin::base {

struct Context::State : std::enable_shared_from_this<Context::State> {
    std::mutex mu;
    std::condition_variable cv;
    // Set once and never changed; having a value is what "done" means.
    std::optional<Error> err;
    std::optional<SteadyTime> deadline;
    std::map<uint64_t, std::function<void()>> callbacks;
    // Starts at 1 so that 0 can mean no callback in `running`.
    uint64_t next = 1;
    uint64_t running = 0;  // id of the callback being run, 0 when none
    std::thread::id runner;
    // Signalled after each callback returns, for a Registration destructor waiting on that
    // callback.
    std::condition_variable idle;
    // The link to the parent, dropped once this context is done so that a
    // long-lived parent does not collect finished children.
    std::unique_ptr<Context::Registration> parentLink;

    void finish(const Error& e) {
        std::unique_lock lock(mu);
        // The first reason wins: a cancel after the deadline leaves kDeadlineExceeded in place.
        if (err) return;
        err = e;
        cv.notify_all();
        // Taken under the lock but destroyed after it is released: the link's destructor may wait
        // for the parent's callback, which itself needs this mutex.
        auto link = std::move(parentLink);
        // The map is read afresh on each pass because other callbacks may be unregistered while
        // the lock is released. Ids grow, so callbacks run in order of registration.
        while (!callbacks.empty()) {
            auto it = callbacks.begin();
            auto id = it->first;
            auto f = std::move(it->second);
            callbacks.erase(it);
            // Set before unlocking, so that a handle dropped on another thread sees the callback
            // as running and waits for it.
            running = id;
            runner = std::this_thread::get_id();
            lock.unlock();
            f();
            lock.lock();
            running = 0;
            idle.notify_all();
        }
        lock.unlock();
        link.reset();
    }
};

namespace {

// One process-wide timer thread fires deadlines.
class Timers {
  public:
    static Timers& get() {
        static Timers* t = new Timers();  // never destroyed: contexts may outlive statics
        return *t;
    }

    void add(SteadyTime when, std::weak_ptr<Context::State> s) {
        std::lock_guard lock(mu_);
        queue_.emplace(when, std::move(s));
        // The new deadline may be earlier than the one the thread is sleeping towards.
        cv_.notify_one();
    }

  private:
    Timers() : thread_([this] { loop(); }) { thread_.detach(); }

    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (queue_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto it = queue_.begin();
            if (SteadyClock::now() < it->first) {
                // After any wake-up the loop looks at the front again, as an earlier entry may
                // have arrived.
                cv_.wait_until(lock, it->first);
                continue;
            }
            // Entries are not removed on cancel. When their time comes the state is either gone,
            // or already done and finish returns at once.
            auto s = it->second.lock();
            queue_.erase(it);
            // finish runs callbacks, and one that creates a context with a deadline would need mu_
            // in add.
            lock.unlock();
            if (s) s->finish(kDeadlineExceeded);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_;
    std::thread thread_;
};

}  // namespace

struct Context::Registration::Impl {
    std::weak_ptr<State> state;
    uint64_t id;
};

Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        // The destructor of `old` unregisters the previous callback. Assigning impl_ alone would
        // free the handle but leave the callback in the map.
        Registration old(std::move(*this));
        impl_ = std::move(o.impl_);
    }
    return *this;
}

Context::Registration::~Registration() {
    if (!impl_) return;
    auto s = impl_->state.lock();
    // The state is gone, and its callbacks with it.
    if (!s) return;
    std::unique_lock lock(s->mu);
    s->callbacks.erase(impl_->id);
    // Wait for a running callback unless it is this thread dropping its own handle.
    s->idle.wait(
        lock, [&] { return s->running != impl_->id || s->runner == std::this_thread::get_id(); });
}

Context::Context() : state_(std::make_shared<State>()) {}

std::pair<Context, CancelFn> Context::withCancel(const Context& parent) {
    // SteadyTime::max() stands for no deadline of its own; the child still inherits the parent's.
    return withDeadline(parent, SteadyTime::max());
}

std::pair<Context, CancelFn> Context::withDeadline(const Context& parent, SteadyTime deadline) {
    auto child = std::make_shared<State>();
    {
        std::lock_guard lock(parent.state_->mu);
        // With a parent ending in 5 s, a child asking for 10 s gets 5 s.
        if (parent.state_->deadline) deadline = std::min(deadline, *parent.state_->deadline);
    }
    if (deadline != SteadyTime::max()) child->deadline = deadline;
    std::weak_ptr<State> weak = child;
    // If the parent is already done, onDone runs the lambda right here, so the child is finished
    // before it is returned and the link is empty.
    auto link = std::make_unique<Registration>(
        Context(parent.state_).onDone([weak, ps = std::weak_ptr<State>(parent.state_)] {
            auto c = weak.lock();
            auto p = ps.lock();
            if (c) c->finish(p && p->err ? *p->err : kCanceled);
        }));
    {
        std::lock_guard lock(child->mu);
        // A child that is already done has passed the point where finish drops its link, so the
        // link is left to die with this function, outside the lock.
        if (!child->err) child->parentLink = std::move(link);
    }
    if (child->deadline) {
        // A deadline already reached ends the child before the caller sees it, without the timer
        // thread.
        if (*child->deadline <= SteadyClock::now())
            child->finish(kDeadlineExceeded);
        else
            Timers::get().add(*child->deadline, child);
    }
    CancelFn cancel = [weak] {
        if (auto c = weak.lock()) c->finish(kCanceled);
    };
    return {Context(child), cancel};
}

std::pair<Context, CancelFn> Context::withTimeout(const Context& parent, Duration timeout) {
    return withDeadline(parent, SteadyClock::now() + timeout);
}

bool Context::done() const {
    std::lock_guard lock(state_->mu);
    return state_->err.has_value();
}

std::optional<Error> Context::err() const {
    std::lock_guard lock(state_->mu);
    return state_->err;
}

std::optional<SteadyTime> Context::deadline() const {
    std::lock_guard lock(state_->mu);
    return state_->deadline;
}

bool Context::waitUntil(SteadyTime t) const {
    std::unique_lock lock(state_->mu);
    // The predicate ignores spurious wake-ups and returns at once if the context is already done.
    return state_->cv.wait_until(lock, t, [&] { return state_->err.has_value(); });
}

bool Context::waitFor(Duration d) const {
    return waitUntil(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d));
}

void Context::wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

Context::Registration Context::onDone(std::function<void()> f) const {
    std::unique_lock lock(state_->mu);
    if (state_->err) {
        // Unlocked first, so f may use this same context.
        lock.unlock();
        f();
        return {};
    }
    uint64_t id = state_->next++;
    state_->callbacks.emplace(id, std::move(f));
    Registration r;
    r.impl_ = std::make_unique<Registration::Impl>(Registration::Impl{state_, id});
    return r;
}

}  // namespace ovrin::base
