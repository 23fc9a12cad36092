// A cancellable context with an optional deadline, shared by a tree of tasks.
// Cancelling a context cancels its children; a child's deadline is never later
// than its parent's. Contexts are cheap handles to shared state and are safe to
// use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace ovrin::base {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

class Context;
using CancelFn = std::function<void()>;

class Context {
  public:
    // The background context: never done.
    Context();

    static std::pair<Context, CancelFn> withCancel(const Context& parent);
    static std::pair<Context, CancelFn> withDeadline(const Context& parent, SteadyTime deadline);
    static std::pair<Context, CancelFn> withTimeout(const Context& parent, Duration timeout);

    bool done() const;
    // kCanceled or kDeadlineExceeded once done.
    std::optional<Error> err() const;
    std::optional<SteadyTime> deadline() const;

    // Blocks until the context is done or the time passes; true when done.
    bool waitFor(Duration d) const;
    bool waitUntil(SteadyTime t) const;
    void wait() const;

    // Runs f once when the context becomes done (at once, on this thread, if it
    // already is). The callback runs without any context lock held. Dropping the
    // returned handle unregisters f; after that f is not running and never runs.
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        ~Registration();

      private:
        friend class Context;
        struct Impl;
        std::unique_ptr<Impl> impl_;
    };
    [[nodiscard]] Registration onDone(std::function<void()> f) const;

    struct State;

  private:
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace ovrin::base
