// Reading and writing framed records, and the desktop program's round trip.
#pragma once

#include "base/stream.hpp"
#include "ipc/framing.hpp"
#include "ipc/records.hpp"

namespace ovrin::ipc {

base::Status Read(base::Stream& s, Request& out);
base::Status Read(base::Stream& s, State& out);
base::Status Write(base::Stream& s, const Request& r);
base::Status Write(base::Stream& s, const State& st);

inline constexpr auto kCallDeadline = std::chrono::seconds(10);

// One request and its answer over a fresh connection, closed on every way out.
// A version other than 1 or the answer "invalid" fail with kInvalid; other
// answers, "busy" included, are returned.
base::Result<State> Call(base::Stream& conn, Request req);

}  // namespace ovrin::ipc
