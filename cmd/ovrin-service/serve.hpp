// The pipe server: one accept loop, one task per connection, at most
// kPerUser connections of one user at a time, one request and one answer per
// connection under a 2 s deadline for each direction. A user the pipe does
// not admit (pipe::Admitted) gets the answer "access denied" and nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ipc/ipc.hpp"
#include "pipe/pipe.hpp"

namespace ovrin::service {

inline constexpr int kPerUser = 8;
inline constexpr auto kConnDeadline = std::chrono::seconds(2);
inline constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// What a connection task asks with the decoded request and the peer: the
// user at the other end (pipe::Client) and the process that connected.
using Handler =
    std::function<ipc::State(const std::string& client, uint32_t pid, const ipc::Request& req)>;

// Accepts until the listener is closed; connections in progress finish on
// their own after that.
void serve(pipe::Listener& listener, Handler handler);

}  // namespace ovrin::service
