/*
 * Runs a callback once its deadline passes, on the timer's own thread. start() and stop() change
 * deadline and callback under the mutex and wake the loop, which takes both out before it unlocks
 * and calls.
 */
#include "platform/timer.hpp"

namespace ovrin::platform {

Timer::Timer() : thread_([this](std::stop_token st) { loop(st); }) {}

Timer::~Timer() {
    thread_.request_stop();
    cv_.notify_all();
}

void Timer::start(std::chrono::steady_clock::duration d, std::function<void()> f) {
    std::lock_guard l(mu_);
    at_ = std::chrono::steady_clock::now() + d;
    fn_ = std::move(f);
    cv_.notify_all();
}

void Timer::stop() {
    std::lock_guard l(mu_);
    at_.reset();
    fn_ = nullptr;
    cv_.notify_all();
}

bool Timer::pending() {
    std::lock_guard l(mu_);
    return at_.has_value();
}

void Timer::loop(std::stop_token st) {
    std::unique_lock l(mu_);
    while (!st.stop_requested()) {
        if (!at_) {
            cv_.wait(l, st, [&] { return at_.has_value(); });
            continue;
        }
        auto at = *at_;
        // True means the deadline was moved or cleared during the wait, so the loop looks again; a
        // plain timeout yields false.
        if (cv_.wait_until(l, st, at, [&] { return !at_ || *at_ != at; })) continue;
        if (st.stop_requested() || !at_ || *at_ != at) continue;
        auto fn = std::move(fn_);
        fn_ = nullptr;
        at_.reset();
        l.unlock();
        if (fn) fn();
        l.lock();
    }
}

}  // namespace ovrin::platform
