#pragma once

#include "base/error.hpp"

namespace ovrin::stack {

// Terminal errors of a TCP connection.
extern const base::Error kReset;     // "connection reset"
extern const base::Error kTimedOut;  // "connection timed out"
// Ends of a connection the stack dialled (client use).
extern const base::Error kRefused;      // "connection refused"
extern const base::Error kUnreachable;  // "destination unreachable"
// Writing to (or reading from) a connection that was closed or has ended.
extern const base::Error kClosedPipe;  // "io: read/write on closed pipe"
// A UDP datagram larger than the buffer given to read it.
extern const base::Error kShortBuffer;  // "short buffer"

}  // namespace ovrin::stack
