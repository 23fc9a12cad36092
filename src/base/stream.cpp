/*
 * Keeps a stream's one deadline and turns what is left of it into a poll timeout.
 */
#include "base/stream.hpp"

#include <algorithm>

namespace ovrin::base {

void FdStream::setDeadline(std::optional<SteadyTime> deadline) {
    deadline_ = deadline;
}

Result<int> FdStream::pollTimeout() const {
    if (!deadline_) return -1;
    // Rounded up, so 0.4 ms left waits 1 ms rather than counting as already passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now());
    if (left.count() <= 0) return fail(kDeadlineExceeded);
    // Capped to fit poll's int; await asks again after each timeout.
    return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

}  // namespace ovrin::base
