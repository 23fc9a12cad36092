// The service under the Windows service control manager: Execute takes the
// manager's change requests from a queue and tells it the service's states,
// so it runs the same with the real dispatcher and in a test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "run.hpp"

namespace ovrin::service {

// The listener could not be made: ERROR_PIPE_BUSY, the number the recovery
// actions see as a failure.
inline constexpr uint32_t kPipeFailed = 231;
inline constexpr uint32_t kStopHintMs = 20000;

// The change requests, in order; end() means no more will come.
class Changes {
  public:
    void push(uint32_t control);
    void end();
    // The next request, or nullopt once the queue has ended and is empty.
    std::optional<uint32_t> pop();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint32_t> q_;
    bool ended_ = false;
};

// What Execute tells the manager: the state, the controls accepted and the
// wait hint.
struct Reported {
    uint32_t state = 0;
    uint32_t accepts = 0;
    uint32_t waitHint = 0;
};
using Report = std::function<void(const Reported&)>;

// The states and controls are the service manager's (SERVICE_RUNNING,
// SERVICE_CONTROL_STOP, ...).
// Serves the pipe as the service until Stop or Shutdown; the exit code.
// makeServing is where the session comes from (tests bring their own).
uint32_t Execute(Changes& changes, const Report& status,
                 const std::function<Serving(std::function<void()> abort)>& makeServing);

}  // namespace ovrin::service
